// The key-mapping QML backend; the overlay and the editor window in their first form.
#include <QClipboard>
#include <QGuiApplication>
#include <QString>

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

void kmmOverlaySetStaysOnTop(bool onTop) { XLOGF_D("{}({}): no overlay yet", __func__, onTop); }

void kmmOverlayMove(int x, int y) { XLOGF_D("{}({}, {}): no overlay yet", __func__, x, y); }

void kmmOverlaySetGeometry(int x, int y, int width, int height) {
  XLOGF_D("{}({}, {}, {}, {}): no overlay yet", __func__, x, y, width, height);
}

void kmmOverlayUpdateVisibility(bool show) { XLOGF_D("{}({}): no overlay yet", __func__, show); }

void kmmEditorRelayoutWindow() { XLOG_D("%s: no editor window yet", __func__); }

void kmmEditorClose() { XLOG_D("%s: no editor window yet", __func__); }

void kmmOverlayInit(QQuickWindow*, std::function<void()>) { XLOG_D("kmmOverlayInit: no overlay yet"); }

void kmmOverlayRebuild(const KmmCfg& cfg) {
  XLOGF_D("kmmOverlayRebuild({}): no overlay yet", cfg.package);
}

void kmmEditorCreateComponents(QQuickWindow*) { XLOG_D("kmmEditorCreateComponents: no editor window yet"); }

void kmmEditorSetDirty() { XLOG_D("kmmEditorSetDirty: no editor window yet"); }
