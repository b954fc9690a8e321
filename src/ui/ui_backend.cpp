// The settings pages' backend: thin wrappers over the configuration store, the guest images' traits
// and a few machine facts and actions.
#include "ui/ui_backend.h"

#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QQmlEngine>
#include <QQmlFile>
#include <QThread>

#include "bridge/client/bridge_client.h"
#include "cld/cld.h"
#include "conf/conf.h"
#include "ipc/ipc.h"
#include "ui/ui.h"
#include "utl/utl.h"
#include "utl/utl_picture.h"
#include "xpl/xbuild.h"
#include "xpl/xpl.h"

// Gives QML callable methods over process-wide C++ functions: the configuration calls turn QString
// arguments into std::string, forward to a global function and convert the answer back. The
// constructor sets up the shared launcher client and copies the trait records into QObjects, which
// the list property, getImageTrait and isGraphicsEngineSupported then read. Configuration changes
// stay pending until a commit stores them or a discard drops them. confSetInstance has to run
// before instanceConfigChanged, because the notice carries the name remembered there. Two further
// methods read picture files, one for a decode size and one for click hits.
static constexpr int kLogTag = XLOG_TAG_UI;

namespace {

UiBackendContext g_uiBackendContext;

QStringList uiToStringList(const std::vector<std::string>& items) {
  QStringList out;
  for (const std::string& item : items) out << QString::fromStdString(item);
  return out;
}

// Returns a UTF-8 copy, so the result does not depend on the QString staying alive.
std::string uiStd(const QString& text) { return text.toStdString(); }

// Pixels at least this opaque take a click.
constexpr int kUiOpaqueAlpha = 10;

}  // namespace

UiBackendContext* uiBackendCtx() { return &g_uiBackendContext; }

UiAndroidImageTrait::UiAndroidImageTrait(QString imageName, bool is64Bit, QString guestOs, QString displayName,
                                         QString shortDisplayName, QStringList supportedHypervisors,
                                         QStringList supportedGraphicsEngines)
    : imageName_(std::move(imageName)),
      is64Bit_(is64Bit),
      guestOs_(std::move(guestOs)),
      displayName_(std::move(displayName)),
      shortDisplayName_(std::move(shortDisplayName)),
      supportedHypervisors_(std::move(supportedHypervisors)),
      supportedGraphicsEngines_(std::move(supportedGraphicsEngines)) {
  // getImageTrait hands these objects to QML as return values, and the engine may claim and
  // collect a returned object that has no parent. Explicit C++ ownership rules that out.
  QQmlEngine::setObjectOwnership(this, QQmlEngine::CppOwnership);
}

UiBackend::UiBackend(QObject* parent, const QString&) : QObject(parent) {
  UiBackendContext* ctx = uiBackendCtx();
  // One client for the process: a second backend (tests) reuses the first one's.
  if (!ctx->launcherBridge) {
    // The pointer is stored before the init call, so init is tried once per process; a failure is
    // logged and the backend is still constructed.
    ctx->launcherBridge = new IpcClient();
    if (int rc = ipcClientInit(ctx->launcherBridge, utlGetObjectName("launcher_bridge")); rc != 0)
      XLOG_E("Ui IPC client init failed: err %d", rc);
  }
  // The function-local static makes the registration run once, however many backends are
  // constructed. QML can then name the type but not create one; the last argument is the error
  // text it gets if it tries.
  static const int traitType = qmlRegisterUncreatableType<UiAndroidImageTrait>(
      "UiAndroidImageTrait", 1, 0, "UiAndroidImageTrait", QStringLiteral("image traits come from uiBackend"));
  (void)traitType;
  for (const UtlAndroidImageTrait& t : UtlAndroidImageTraits::all()) {
    imageTraits_.push_back(new UiAndroidImageTrait(
        QString::fromStdString(t.imageName), t.is64Bit, QString::fromStdString(t.guestOs),
        QString::fromStdString(t.displayName), QString::fromStdString(t.shortDisplayName),
        uiToStringList(t.supportedHypervisors), uiToStringList(t.supportedGraphicsEngines)));
    // Parenting ties each trait's lifetime to this backend, so the raw pointers in imageTraits_
    // need no delete of their own.
    imageTraits_.back()->setParent(this);
  }
}

// The property keeps plain function pointers, so the lambdas capture nothing and get the vector
// back through list->data. With just a count and an element callback supplied, QML can read the
// list but not append to it or clear it.
QQmlListProperty<UiAndroidImageTrait> UiBackend::imageTraitList() {
  return QQmlListProperty<UiAndroidImageTrait>(
      this, &imageTraits_,
      [](QQmlListProperty<UiAndroidImageTrait>* list) {
        return int(static_cast<std::vector<UiAndroidImageTrait*>*>(list->data)->size());
      },
      [](QQmlListProperty<UiAndroidImageTrait>* list, int index) {
        auto* traits = static_cast<std::vector<UiAndroidImageTrait*>*>(list->data);
        return index >= 0 && size_t(index) < traits->size() ? (*traits)[size_t(index)] : nullptr;
      });
}

QString UiBackend::productName() const { return QStringLiteral(LKV_PRODUCT_NAME); }
QString UiBackend::oem() const { return QStringLiteral(LKV_EDITION); }

void UiBackend::setFlickableMoving(bool moving) {
  if (pFlickableMoving == moving) return;
  // The new value is stored before the signal goes out, so a handler that reads the property sees
  // the new state.
  pFlickableMoving = moving;
  emit flickableMovingChanged();
}

void UiBackend::confSetInstance(const QString& vmName) {
  ::confSetCurrentInstance(uiStd(vmName));
  // A separate copy from the store's current instance: instanceConfigChanged sends this one, even
  // if other code has since switched the store to another instance.
  uiBackendCtx()->rememberedInstance = uiStd(vmName);
}

// QML cannot use a standard string: the name comes back as text it can read.
QString UiBackend::confGetInstance() { return QString::fromStdString(::confGetCurrentInstance()); }
// The leading :: is essential here and in the wrappers below: an unqualified name would find the
// member itself and recurse without end. The store reports success as 0, which becomes true for
// QML.
bool UiBackend::confCommit() { return ::confCommit() == 0; }
void UiBackend::confDiscard() { ::confDiscard(); }
// With instanceProps set, each property name is first expanded to its full store key by
// confGetInstanceKey; global keys pass through unchanged. The names are gathered first and handed
// over in one call.
static void discardPendingKeys(const QStringList& keys, bool instanceProps) {
  std::vector<std::string> names;
  for (const QString& key : keys) names.push_back(instanceProps ? ::confGetInstanceKey(uiStd(key)) : uiStd(key));
  ::confDiscardKeys(names);
}
void UiBackend::confDiscardKeys(const QStringList& keys) { discardPendingKeys(keys, false); }
static bool commitPendingKeys(const QStringList& keys, bool instanceProps) {
  std::vector<std::string> names;
  for (const QString& key : keys) names.push_back(instanceProps ? ::confGetInstanceKey(uiStd(key)) : uiStd(key));
  return ::confCommitKeys(names) == 0;
}
bool UiBackend::confCommitKeys(const QStringList& keys) { return commitPendingKeys(keys, false); }
bool UiBackend::confCommitInstanceKeys(const QStringList& keys) { return commitPendingKeys(keys, true); }
void UiBackend::confDiscardInstanceKeys(const QStringList& keys) { discardPendingKeys(keys, true); }
void UiBackend::confReload() { ::confReload(); }
bool UiBackend::confIsModified() { return ::confIsModified(); }
bool UiBackend::confIsPropModified(const QString& key) { return ::confIsPropModified(uiStd(key)); }
bool UiBackend::confIsInstancePropModified(const QString& key) { return ::confIsInstancePropModified(uiStd(key)); }
QString UiBackend::confGetString(const QString& key) { return QString::fromStdString(::confGetString(uiStd(key))); }
QString UiBackend::confGetInstanceString(const QString& key) {
  return QString::fromStdString(::confGetInstanceString(uiStd(key)));
}
void UiBackend::confSetString(const QString& key, const QString& value) { ::confSetString(uiStd(key), uiStd(value)); }
void UiBackend::confSetInstanceString(const QString& key, const QString& value) {
  ::confSetInstanceString(uiStd(key), uiStd(value));
}
bool UiBackend::confGetBool(const QString& key) { return ::confGetBool(uiStd(key)); }
bool UiBackend::confGetBoolDefaultWhenEmpty(const QString& key, bool value) {
  return ::confGetBoolDefaultWhenEmpty(uiStd(key), value);
}
bool UiBackend::confGetInstanceBool(const QString& key) { return ::confGetInstanceBool(uiStd(key)); }
void UiBackend::confSetBool(const QString& key, bool value) { ::confSetBool(uiStd(key), value); }
void UiBackend::confSetInstanceBool(const QString& key, bool value) { ::confSetInstanceBool(uiStd(key), value); }
int UiBackend::confGetI32(const QString& key) { return ::confGetI32(uiStd(key)); }
int UiBackend::confGetInstanceI32(const QString& key) { return ::confGetInstanceI32(uiStd(key)); }
void UiBackend::confSetI32(const QString& key, int value) { ::confSetI32(uiStd(key), value); }
void UiBackend::confSetInstanceI32(const QString& key, int value) { ::confSetInstanceI32(uiStd(key), value); }

int UiBackend::getMachineRAM() { return int(utlGetMachineRamMb()); }
int UiBackend::getMachineLogicalCpuCount() { return QThread::idealThreadCount(); }
// A fixed answer, as in is64BitOs; neither looks at the machine.
bool UiBackend::isEcoModeAvailable() { return true; }
bool UiBackend::is64BitOs() { return true; }

// Builds a readable list in the order of the configured entries, not of the table; names missing
// from the table are skipped. For example, x64 then arm gives "x86 64-bit, ARM 32-bit, ", and the
// final two characters are then cut off.
QString UiBackend::getAbiList() {
  static const std::pair<const char*, const char*> kAbiTexts[] = {
      {"x86", "x86 32-bit, "}, {"x64", "x86 64-bit, "}, {"arm", "ARM 32-bit, "}, {"arm64", "ARM 64-bit, "}};
  std::string text;
  for (const std::string& abi : ::confGetInstanceList("abi_list"))
    for (const auto& [name, readable] : kAbiTexts)
      if (abi == name) text += readable;
  // The empty check matters: size() is unsigned, so 0 - 2 would wrap to a huge length and resize
  // would throw.
  if (!text.empty()) text.resize(text.size() - 2);
  return QString::fromStdString(text);
}

void UiBackend::instanceConfigChanged() {
  UiBackendContext* ctx = uiBackendCtx();
  bridgeOnInstanceConfigurationChangedRpc(ctx->launcherBridge, ctx->rememberedInstance.c_str());
}

UiAndroidImageTrait* UiBackend::getImageTrait(const QString& instance) {
  // The image name is the part of the instance name before the first underscore: "img64_2" gives
  // "img64". A name without an underscore is used whole.
  const QString image = instance.section(QLatin1Char('_'), 0, 0);
  for (UiAndroidImageTrait* trait : imageTraits_)
    if (trait->imageName() == image) return trait;
  // Null is a normal result for an unknown image, so callers must test for it.
  return nullptr;
}

QSize UiBackend::pictureCanvas(const QUrl& source, int maxSide) const {
  // A default QSize is -1 by -1, hence invalid, which keeps "no source" distinct from the 1x1
  // given for a rejected picture.
  if (source.isEmpty()) return {};
  // The pictures shown are kept files of at most a few MiB; an SVG's root lies near its start.
  constexpr qint64 kMaxReadBytes = 8 << 20;
  // Maps file and qrc URLs to paths QFile can open; a remote URL gives an empty path, so nothing
  // is fetched and the open fails.
  QFile file(QQmlFile::urlToLocalFileOrQrc(source));
  const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.read(kMaxReadBytes) : QByteArray();
  int64_t width = 0, height = 0;
  // This test comes first because it bounds both sides by maxSide, an int, so the narrowing casts
  // below lose nothing. A file that failed to open arrives here as zero bytes.
  if (!utlPictureCanvasFits(bytes.constData(), size_t(bytes.size()), maxSide, nullptr)) return QSize(1, 1);
  utlPictureCanvas(bytes.constData(), size_t(bytes.size()), &width, &height);
  return QSize(int(width), int(height));
}

// Maps a point in the item to a pixel of the image, taking the image as stretched over the whole
// item, and tests that pixel's opacity. A 200-pixel-wide image in an item 50 wide puts x = 10 at
// column 200 * 10 / 50 = 40. The file is decoded again on each call.
bool UiBackend::isTransparentClickAccepted(const QUrl& source, int parentWidth, int parentHeight, int x, int y) {
  // An item without size has no pixel under any point.
  if (parentWidth == 0 || parentHeight == 0) return false;
  const QImage image(QQmlFile::urlToLocalFileOrQrc(source));
  if (image.isNull()) return false;
  // 64-bit products, so a large image and coordinate cannot overflow; division truncates toward zero.
  const int64_t px = int64_t(image.width()) * x / parentWidth;
  const int64_t py = int64_t(image.height()) * y / parentHeight;
  // The far edge lies outside: x equal to parentWidth maps to image.width(), one past the last
  // column.
  if (px < 0 || px >= image.width() || py < 0 || py >= image.height()) return false;
  // Alpha runs from 0 to 255, so 10 is accepted and 9 is not.
  return qAlpha(image.pixel(int(px), int(py))) >= kUiOpaqueAlpha;
}

bool UiBackend::isDirect3D11RhiSupported() { return uiCheckD3D11Support(); }
bool UiBackend::isOsShuttingDown() { return uiCtx()->osShuttingDown; }

QString UiBackend::translateFolderName(const QString& name) {
  static const QString kNewFolder = QStringLiteral("New folder");
  // The match is on the English text, case-sensitive, whatever the interface language is.
  if (!name.contains(kNewFolder)) return name;
  QString out = name;
  // Replaces just the matched words, so "New folder (2)" keeps its " (2)". Without an installed
  // translation, translate returns the source text and the name comes out unchanged.
  return out.replace(kNewFolder, QCoreApplication::translate("QObject", "New folder"));
}

bool UiBackend::isGraphicsEngineSupported(const QString& vmName, const QString& graphicsEngine) {
  // An image without a trait record supports no engine (the process goes on).
  const UiAndroidImageTrait* trait = getImageTrait(vmName);
  // The engine name must match a list entry exactly, including case.
  return trait && trait->supportedGraphicsEngines().contains(graphicsEngine);
}

void UiBackend::sendSettingStats(const QString& eventType, const QString& subEventType, const QString& arg1) {
  cldSendSettingStats(uiStd(eventType), uiStd(subEventType), uiStd(arg1), "", "", "", "");
}
