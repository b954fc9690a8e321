// Desktop shortcuts to the guest's apps and the icon files they show. The shortcuts are launcher
// files; the player finds its own again by their arguments, so a user may rename them freely.
#include "plr/apps/plr_desktop_shortcuts.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QStandardPaths>
#include <QtEndian>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "appc/appc.h"
#include "conf/conf.h"
#include "plr/plr.h"
#include "utl/utl_qfile.h"
#include "utl/utl.h"
#include "xpl/xpl.h"
#include "utl/utl_picture.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

constexpr const char* kShortcutSuffix = ".desktop";
// App icons are at most a few hundred pixels a side; anything far beyond is not decoded.
constexpr int kMaxIconSide = 2048;
constexpr qint64 kMaxIconFileBytes = 16 << 20;

std::string plrText(const char* text) { return text ? text : ""; }

// The user's desktop; made for a new shortcut when it does not exist yet (a fresh account has none on
// many desktops).
QString plrDesktopDir(bool make) {
  const QString dir = QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::DesktopLocation));
  if (make) QDir().mkpath(dir);
  return dir;
}

QStringList plrShortcutFiles(const QString& desktop) {
  return QDir(desktop).entryList({QStringLiteral("*") + kShortcutSuffix}, QDir::Files | QDir::Hidden, QDir::Name);
}

// Characters no file name may hold on the product's other platform, removed so that shortcut names
// stay the same everywhere; "/" is among them, so the label stays one path component. Controls and
// bidirectional controls go too (a name shown reversed or broken is not the app's), and so do leading
// dots and blanks: a launcher is never a hidden file.
std::string plrFileNameFromLabel(const std::string& label) {
  QString out;
  for (const uint cp : QString::fromStdString(label).toUcs4())
    if (!xlogIsEscapedCodePoint(cp) && (cp > 0x7f || std::string_view("\\/|?*<>:\"").find(char(cp)) == std::string_view::npos))
      out += QString::fromUcs4(&cp, 1);
  int lead = 0;
  while (lead < out.size() && (out[lead] == QLatin1Char('.') || out[lead].isSpace())) ++lead;
  return out.mid(lead).trimmed().toStdString();
}

// The first free name among label.desktop, label (1).desktop, label (2).desktop ...
QString plrFreeShortcutName(const QString& desktop, const QString& label) {
  const QStringList taken = plrShortcutFiles(desktop);
  QString name = label + kShortcutSuffix;
  for (int n = 1; taken.contains(name, Qt::CaseSensitive); ++n)
    name = QStringLiteral("%1 (%2)%3").arg(label).arg(n).arg(kShortcutSuffix);
  return name;
}

// The one image of an icon file from the guest, size-checked before it is decoded.
QImage plrLoadIcon(const QString& path) {
  if (QFileInfo(path).size() > kMaxIconFileBytes) {
    XLOGF_W("{}: {} is too large for an icon", __func__, path.toStdString());
    return {};
  }
  // Read once; the whole canvas is checked on those bytes before the reader sees them.
  QFile file(path);
  QByteArray bytes;
  if (file.open(QIODevice::ReadOnly)) bytes = file.read(kMaxIconFileBytes + 1);
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, "png");
  const QSize size = reader.size();
  if (bytes.size() > kMaxIconFileBytes || !utlPictureCanvasFits(bytes.constData(), size_t(bytes.size()), kMaxIconSide, nullptr) ||
      !size.isValid() || size.width() > kMaxIconSide || size.height() > kMaxIconSide) {
    XLOGF_W("{}: {} is not an icon of at most {} pixels a side", __func__, path.toStdString(), kMaxIconSide);
    return {};
  }
  return reader.read();
}

bool plrShortcutMatches(const std::vector<std::string>& args, const std::string& instance, const std::string& package) {
  auto valueOf = [&args](const char* option) -> const std::string* {
    const auto it = std::find(args.begin(), args.end(), option);
    return (it == args.end() || it + 1 == args.end()) ? nullptr : &*(it + 1);
  };
  const std::string* i = valueOf("--instance");
  const std::string* p = valueOf("--package");
  return i && p && *i == instance && *p == package;
}

// This instance's launchers of the package on the desktop, by the arguments they carry (their names
// may have been changed by the user); with `ofInstance` also how many launchers of any app the
// instance has there.
QStringList plrOwnShortcuts(const QString& desktop, const std::string& instance, const std::string& package,
                            int* ofInstance = nullptr) {
  QStringList own;
  if (ofInstance) *ofInstance = 0;
  for (const QString& name : plrShortcutFiles(desktop)) {
    const QString path = desktop + QLatin1Char('/') + name;
    const std::vector<std::string> args = utlGetShortcutArguments(path.toStdString());
    if (plrShortcutMatches(args, instance, package)) own += path;
    const auto it = std::find(args.begin(), args.end(), "--instance");
    if (ofInstance && it != args.end() && it + 1 != args.end() && *(it + 1) == instance) ++*ofInstance;
  }
  return own;
}

}  // namespace

bool plrWriteIconFile(const QList<QImage>& images, const QString& path) {
  // Each entry's PNG data first: the directory gives every entry's size and offset before the data.
  std::vector<QByteArray> pngs;
  for (const QImage& image : images) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) return false;
    pngs.push_back(png);
  }
  QByteArray ico;
  auto put16 = [&ico](quint16 v) { ico.append(char(v & 0xff)).append(char(v >> 8)); };
  auto put32 = [&](quint32 v) {
    put16(quint16(v & 0xffff));
    put16(quint16(v >> 16));
  };
  put16(0);  // reserved
  put16(1);  // icon
  put16(quint16(images.size()));
  quint32 offset = 6 + 16 * quint32(images.size());
  for (int i = 0; i < images.size(); ++i) {
    ico.append(char(images[i].width() & 0xff)).append(char(images[i].height() & 0xff));
    ico.append(char(0)).append(char(0));  // colour count, reserved
    put16(1);                             // colour planes
    put16(quint16(images[i].depth()));
    put32(quint32(pngs[size_t(i)].size()));
    put32(offset);
    offset += quint32(pngs[size_t(i)].size());
  }
  for (const QByteArray& png : pngs) ico.append(png);

  return utlSaveFile(path, ico, UINT64_MAX) == 0;
}

void plrCreateDesktopShortcut(const char* packageText, const char* labelText, const char* iconText) {
  const std::string package = plrText(packageText);
  if (package.empty()) return;
  // The package becomes a launcher argument: only a real package name is passed on.
  if (!appcIsValidPackageName(package)) {
    XLOGF_W("{}: not a package name: {}", __func__, package);
    return;
  }
  AppcInstance* cache = appcGetInstance();
  std::string label = plrText(labelText);
  std::string iconFileName = plrText(iconText);
  if (label.empty() || iconFileName.empty()) {
    AppcAppInfo info;
    if (!cache || cache->getApp(package, info) != 0) return;
    label = info.appLabel;
    iconFileName = info.iconFileName;
  }
  if (!cache) return;

  const PlrContext* ctx = plrCtx();
  std::string fileLabel = plrFileNameFromLabel(label);
  // A label of forbidden characters only would make a hidden file.
  if (fileLabel.empty()) fileLabel = package;
  const std::vector<std::string> images = confGetList("lkv.installed_images");
  if (images.empty() || images.front() != ctx->instanceName) {
    std::string displayName = confGetInstanceString("display_name");
    fileLabel += " - " + plrFileNameFromLabel(displayName.empty() ? ctx->instanceName : displayName);
  }

  // One launcher per app: a repeat (the guest asking again, an install of the same app) refreshes the
  // launcher there is, under the name it has, and leaves no second one.
  const QString desktop = plrDesktopDir(true);
  int launchers = 0;
  QStringList own = plrOwnShortcuts(desktop, ctx->instanceName, package, &launchers);
  // The guest asks for them: its launchers on the user's desktop are bounded in all.
  if (own.isEmpty() && launchers >= kPlrMaxDesktopShortcuts) {
    XLOGF_W("{}: {} has {} launchers on the desktop already; none is made for {}", __func__, ctx->instanceName,
            launchers, package);
    return;
  }
  const QString link = own.isEmpty() ? desktop + QLatin1Char('/') +
                                           plrFreeShortcutName(desktop, QString::fromStdString(fileLabel))
                                     : own.takeFirst();
  for (const QString& extra : own) xfileDelete(extra.toStdString());

  // The icon name came from the guest: one name inside the cache folder, or no shortcut.
  const std::filesystem::path iconSource = appcResolveInFolder(cache->cacheDir(), iconFileName);
  if (iconSource.empty()) return;
  XLOG_I("Shortcut icon file path: %s", iconSource.c_str());
  const QFileInfo source(QString::fromStdString(iconSource.string()));
  const QString iconTarget = QString::fromStdString(cache->cacheDir().string()) + QLatin1Char('/') +
                             source.completeBaseName() + QStringLiteral(".ico");
  if (source.suffix() == QLatin1String("png")) {
    const QImage icon = plrLoadIcon(source.filePath());
    // Without an icon file the shortcut still works; it shows the desktop's default icon.
    if (!icon.isNull()) plrWriteIconFile({icon}, iconTarget);
  }

  std::vector<std::string> args = {"--instance", ctx->instanceName};
  if (confGetBool("lkv.enable_lvx_app_shortcuts")) {
    args.insert(args.end(), {"--hidden", "--cmd", "launchAppWithLvx"});
  } else {
    args.insert(args.end(), {"--cmd", "launchApp"});
  }
  args.insert(args.end(), {"--package", package});

  const std::string target = (utlInstallDir() / "KV-Player").string();
  if (utlCreateShortcut(target, link.toStdString(), args, iconTarget.toStdString()) == 0) {
    XLOGF_I("Shortcut created for app: {}", plrText(labelText));
  } else {
    XLOGF_E("Shortcut creation failed for app: {}", plrText(labelText));
  }
}

void plrRemoveDesktopShortcuts(const char* packageText) {
  for (const QString& path : plrOwnShortcuts(plrDesktopDir(false), plrCtx()->instanceName, plrText(packageText)))
    xfileDelete(path.toStdString());
}
