// The key-mapping QML backend.
#include <QClipboard>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QUrl>
#include <QString>

#include <mutex>

#include "conf/conf.h"
#include "imap/imap.h"
#include "kmm/kmm.h"
#include "kmm/kmm_backend.h"
#include "kmm/kmm_cfg.h"
#include "kmm/kmm_editor.h"
#include "kmm/kmm_editor_schemes.h"
#include "kmm/kmm_internal.h"
#include "kmm/kmm_popup.h"
#include "ui/ui.h"
#include "xpl/xpl.h"

// Hands calls from the key-mapping QML on to the module's free functions and gives their results
// back, with strings converted between Qt's type and the standard one where the function needs it.
// The gamepad-controls getters and setter work on the shared context directly and take its
// recursive lock, because they read or change the current scheme data. kmmCreateBackend makes the
// one object, stores it in the context under the same lock and then publishes it to QML. Other
// code reaches it through that context pointer, which is null until then.
static constexpr int kLogTag = XLOG_TAG_KMM;

void KmmBackend::setClipboardText(const QString& text) {
  clipboardText_ = text;
  emit clipboardTextChanged();
}

bool KmmBackend::gamepadConnectedState() const { return kmmCtx().gamepadConnected; }

// The choice is kept per package as a number, and only 1 reads as on. try_emplace adds a 0 for a
// package asked about for the first time, so this getter can change the map and needs the lock for
// more than reading.
bool KmmBackend::gamepadControlsSelected() const {
  KmmContext& k = kmmCtx();
  std::lock_guard<std::recursive_mutex> lock(k.lock);
  // Leaving here also keeps an entry from being made for data that belongs to no loaded package.
  if (!k.currentCfg.isValid) return false;
  return k.gamepadControls.try_emplace(k.currentCfg.package, 0).first->second == 1;
}

void KmmBackend::setGamepadControlsSelected(bool selected) {
  {
    KmmContext& k = kmmCtx();
    std::lock_guard<std::recursive_mutex> lock(k.lock);
    k.gamepadControls[k.currentCfg.package] = selected ? 1 : 0;
    // Called inside the locked block because kmmApplyActiveScheme expects its caller to hold the
    // kmm lock. The choice is stored first, so the installation already sees it.
    kmmApplyActiveScheme();
  }
  // Emitted after the inner block, so this call's hold on the lock has ended before the bindings
  // that answer the signal run.
  emit gamepadControlsSelectedChanged();
}

bool KmmBackend::hasGamepadControls() const {
  KmmContext& k = kmmCtx();
  std::lock_guard<std::recursive_mutex> lock(k.lock);
  // An index of -1 means that no scheme is selected. kmmCfgActiveScheme steps an iterator by the
  // index without a check, so -1 must not get that far.
  if (!k.currentCfg.isValid || k.currentCfg.activeSchemeIndex == -1) return false;
  return kmmCfgActiveScheme(k.currentCfg).hasGamepadBindings;
}

bool KmmBackend::gamepadTabSelected() const { return kmmEditorGetGamepadTabSelected(); }

void KmmBackend::setGamepadTabSelected(bool selected) {
  kmmEditorSetGamepadTabSelected(selected);
  emit gamepadTabSelectedChanged();
}

double KmmBackend::mouseSensitivityX() const { return kmmGetMouseSensitivityX(); }
double KmmBackend::mouseSensitivityY() const { return kmmGetMouseSensitivityY(); }
QVariantList KmmBackend::popupSchemes() const { return kmmGetPopupSchemes(); }
bool KmmBackend::setActiveScheme(const QString& schemeName) { return ::kmmSetActiveScheme(schemeName); }
// The leading :: is needed here and in the slots below that share their name with a free function:
// without it the name finds the method itself, and the call would never end.
void KmmBackend::kmmPopupStart() { ::kmmPopupStart(); }
// Only kKmmNotSaved, a failed write, answers false; every other result, 0 or -1 alike, answers
// true.
bool KmmBackend::kmmPopupCommit() { return ::kmmPopupCommit() != kKmmNotSaved; }
bool KmmBackend::hasPanControl() { return kmmHasPanControl(); }
void KmmBackend::setMouseSensitivity(double x, double y) { kmmSetMouseSensitivity(x, y); }

QVariantList KmmBackend::editorSchemes() const { return kmmGetEditorSchemes(); }

QVariantList KmmBackend::exportSchemesModel() const { return kmmGetExportSchemesModel(); }
void KmmBackend::schemeChanged(const QString& name) { kmmOnSchemeChanged(name); }
QVariantList KmmBackend::cloneScheme(const QString& name) { return kmmCloneScheme(name); }
QVariantList KmmBackend::onSchemeNameChanged(const QString& name, const QString& newName) {
  return kmmRenameScheme(name, newName);
}
bool KmmBackend::isSchemeNameTaken(const QString& name, const QString& except) {
  return kmmIsSchemeNameTaken(name, except);
}
// The list comes in by value, so QML's own list stays as it is and the caller has to take over the
// returned one.
QStringList KmmBackend::deleteScheme(QStringList schemeModel, const QString& schemeName, int index) {
  // The index only serves the list. With an index of -1, or one equal to the list's size, the list
  // stays whole, yet the scheme is still passed on for deletion by its name.
  if (index >= 0 && index < schemeModel.size()) schemeModel.removeAt(index);
  kmmDeleteScheme(schemeName);
  return schemeModel;
}
void KmmBackend::onSchemesExport(const QUrl& dest, const QVariantList& schemes) { kmmExportSchemes(dest, schemes); }
bool KmmBackend::getImportSchemesModel(const QUrl& src) { return kmmGetImportSchemesModel(src); }
bool KmmBackend::onImportClick(const QVariantList& schemes) { return kmmImportSchemes(schemes); }

void KmmBackend::kmmEditorStart() { ::kmmEditorStart(true); }

void KmmBackend::kmmEditorDeleteControl(QObject* control) { ::kmmEditorDeleteControl(control); }

void KmmBackend::getNewControl(QQuickItem* visualItem, const QString& type) { kmmEditorGetNewControl(visualItem, type); }

void KmmBackend::onOpenUserfilesFolderClick() { kmmOpenUserFilesFolder(); }

bool KmmBackend::kmmEditorSave() { return ::kmmEditorSave(); }

bool KmmBackend::kmmEditorSaveAndReload() { return ::kmmEditorSaveAndReload(); }

void KmmBackend::kmmEditorClose() { ::kmmEditorClose(); }

bool KmmBackend::kmmEditorResetAndReload() { return ::kmmEditorResetAndReload(); }

QQuickItem* KmmBackend::kmmEditorCreateVisualItem(const QString& type, const QVariant& kmmControl) {
  return ::kmmEditorCreateVisualItem(type, kmmControl);
}

void KmmBackend::kmmEditorDeleteVisualItem(QQuickItem* visualItem) { ::kmmEditorDeleteVisualItem(visualItem); }

void KmmBackend::onUpdateCfgClicked() { kmmOnUpdateCfgClicked(); }

bool KmmBackend::saveOverlayOpacityInConf(int opacity) { return kmmOverlaySaveOpacity(opacity).ok(); }

void KmmBackend::toggleOverlayVisibility(bool show, bool persist) { kmmOverlayToggleVisibility(show, persist); }

void KmmBackend::setOverlayTransparency(int opacity) { kmmOverlaySetTransparency(opacity); }

// The runtime is switched and the flag stored before the overlay is told, so the overlay finds the
// new state in the context when it looks there.
void KmmBackend::setKeyMappingState(bool enable) {
  imapSetKeyMappingEnabled(enable);
  kmmCtx().keyMappingEnabled = enable;
  kmmOverlayFollowKeyMapping();
}

QString KmmBackend::keyToUnicodeKey(const QString& key) {
  return QString::fromStdString(kmmKeyToUnicodeKey(key.toStdString()));
}

QString KmmBackend::getKeyList(const QString& key) { return kmmGetKeyList(key); }

QString KmmBackend::getCurrentCombo() { return kmmGetCurrentCombo(); }

void KmmBackend::isEditing(bool isEditing) { kmmSetEditing(isEditing); }

void KmmBackend::kmmEditorSetVisibility(bool visible) { ::kmmEditorSetVisibility(visible); }

void KmmBackend::kmmEditorHideScriptTooltip() { ::kmmEditorHideScriptTooltip(); }

void KmmBackend::kmmEditorValidateScriptCommands(const QString& commands) { ::kmmEditorValidateScriptCommands(commands); }

void KmmBackend::setFocusedVisualItem(QQuickItem* visualItem) { kmmEditorSetFocusedVisualItem(visualItem); }

void KmmBackend::setFocusedWindow(QQuickWindow* focusedWindow) { kmmEditorSetFocusedWindow(focusedWindow); }

void kmmCreateBackend() {
  // Made once and kept for the process's life, as the QML engine holds on to it.
  KmmContext& k = kmmCtx();
  // A second call keeps the object together with its clipboard text, but still sets both context
  // properties below again.
  if (!k.backend) {
    // QML hands visual items to the editor's slots.
    qRegisterMetaType<QQuickItem*>("QQuickItem*");
    qRegisterMetaType<QQuickWindow*>("QQuickWindow*");
    // Made without a parent, so no QObject tree deletes it while QML and the context still point
    // to it.
    auto* backend = new KmmBackend();
    backend->setObjectName(QStringLiteral("kmmBackend"));
    // The clipboard exists only with a QGuiApplication. Under a plain QCoreApplication, or with no
    // application at all, the cast gives null and the text starts out empty.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
      backend->setClipboardText(QGuiApplication::clipboard()->text(QClipboard::Clipboard));
    // Published under the kmm lock: a scheme installed for a displayed app (on the guest's call thread,
    // under that lock) tells the backend, and the guest may boot while the window is made.
    std::lock_guard<std::recursive_mutex> lock(k.lock);
    k.backend = backend;
  }
  uiSetContextProperty(QStringLiteral("kmmBackend"), k.backend);
  // The script editor's guide link: a build setting, handed to QML only as a web address.
  const QUrl guide(QStringLiteral(LKV_KMM_SCRIPT_GUIDE_URL));
  // A file URL without a host fails the second test and a bare path has no scheme for the third.
  // QUrl keeps schemes in lower case, so an address written with HTTPS passes too.
  const bool web = guide.isValid() && !guide.host().isEmpty() &&
                   (guide.scheme() == QLatin1String("http") || guide.scheme() == QLatin1String("https"));
  if (!web) XLOGF_E("kmmCreateBackend: the script guide address is not an http or https URL: {}", LKV_KMM_SCRIPT_GUIDE_URL);
  // A refused address is published as an empty QUrl, so the name still resolves in QML bindings
  // instead of being undefined.
  if (QQmlApplicationEngine* engine = uiGetQmlEngine())
    engine->rootContext()->setContextProperty(QStringLiteral("kmmScriptGuideUrl"), web ? guide : QUrl());
}

void kmmSetClipboardText(const std::string& text) {
  // Before kmmCreateBackend has run the text is dropped. In a GUI application that loses nothing,
  // as the backend reads the clipboard itself when it is made.
  if (KmmBackend* backend = kmmCtx().backend) backend->setClipboardText(QString::fromStdString(text));
}
