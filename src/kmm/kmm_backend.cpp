// The key-mapping QML backend; the editor window in its first form.
#include <QClipboard>
#include <QGuiApplication>
#include <QString>

#include <mutex>

#include "conf/conf.h"
#include "imap/imap.h"
#include "kmm/kmm.h"
#include "kmm/kmm_backend.h"
#include "kmm/kmm_cfg.h"
#include "kmm/kmm_internal.h"
#include "ui/ui.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_KMM;

void KmmBackend::setClipboardText(const QString& text) {
  clipboardText_ = text;
  emit clipboardTextChanged();
}

bool KmmBackend::gamepadConnectedState() const { return kmmCtx().gamepadConnected; }

bool KmmBackend::gamepadControlsSelected() const {
  KmmContext& k = kmmCtx();
  std::lock_guard<std::recursive_mutex> lock(k.lock);
  if (!k.currentCfg.isValid) return false;
  return k.gamepadControls.try_emplace(k.currentCfg.package, 0).first->second == 1;
}

void KmmBackend::setGamepadControlsSelected(bool selected) {
  {
    KmmContext& k = kmmCtx();
    std::lock_guard<std::recursive_mutex> lock(k.lock);
    k.gamepadControls[k.currentCfg.package] = selected ? 1 : 0;
    kmmApplyActiveScheme();
  }
  emit gamepadControlsSelectedChanged();
}

bool KmmBackend::hasGamepadControls() const {
  KmmContext& k = kmmCtx();
  std::lock_guard<std::recursive_mutex> lock(k.lock);
  if (!k.currentCfg.isValid || k.currentCfg.activeSchemeIndex == -1) return false;
  return kmmCfgActiveScheme(k.currentCfg).hasGamepadBindings;
}

void KmmBackend::saveOverlayOpacityInConf(int opacity) {
  confSetI32("lkv.key_controls_overlay_opacity", opacity);
  confCommitKeys({"lkv.key_controls_overlay_opacity"});
}

void KmmBackend::toggleOverlayVisibility(bool show, bool persist) { kmmOverlayToggleVisibility(show, persist); }

void KmmBackend::setOverlayTransparency(int opacity) { kmmOverlaySetTransparency(opacity); }

void KmmBackend::setKeyMappingState(bool enable) {
  imapSetKeyMappingEnabled(enable);
  kmmCtx().keyMappingEnabled = enable;
}

QString KmmBackend::keyToUnicodeKey(const QString& key) {
  return QString::fromStdString(kmmKeyToUnicodeKey(key.toStdString()));
}

QString KmmBackend::getKeyList(const QString& key) { return kmmGetKeyList(key); }

QString KmmBackend::getCurrentCombo() { return kmmGetCurrentCombo(); }

void KmmBackend::isEditing(bool isEditing) { kmmSetEditing(isEditing); }

void kmmCreateBackend() {
  // Made once and kept for the process's life, as the QML engine holds on to it.
  KmmContext& k = kmmCtx();
  if (!k.backend) {
    k.backend = new KmmBackend();
    k.backend->setObjectName(QStringLiteral("kmmBackend"));
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
      k.backend->setClipboardText(QGuiApplication::clipboard()->text(QClipboard::Clipboard));
  }
  uiSetContextProperty(QStringLiteral("kmmBackend"), k.backend);
}

void kmmSetClipboardText(const std::string& text) {
  if (KmmBackend* backend = kmmCtx().backend) backend->setClipboardText(QString::fromStdString(text));
}

void kmmEditorRelayoutWindow() { XLOG_D("%s: no editor window yet", __func__); }

void kmmEditorClose() { XLOG_D("%s: no editor window yet", __func__); }

void kmmEditorCreateComponents(QQuickWindow*) { XLOG_D("kmmEditorCreateComponents: no editor window yet"); }

void kmmEditorSetDirty() { XLOG_D("kmmEditorSetDirty: no editor window yet"); }
