// Files that move between the guest and the host through the shared folder: screenshots, exports,
// imports and staged APKs. Every name the guest gives is checked to be one entry of the shared folder
// before anything is moved, copied or deleted.
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QMimeDatabase>
#include <QQuickWindow>

#include <climits>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "bridge/client/bridge_client.h"
#include "cld/cld.h"
#include "conf/conf.h"
#include "gcall/gcall.h"
#include "plr/guest/plr_guest.h"
#include "plr/plr.h"
#include "plr/guest/plr_handlers.h"
#include "ui/ui_backend.h"
#include "utl/utl.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace fs = std::filesystem;

namespace {

std::mutex g_seamMutex;
PlrChooser g_chooser;

std::string plrBaseName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The user's answer from the native chooser (or the test's), on the main thread.
QStringList plrChoose(const PlrChooserRequest& request) {
  PlrChooser chooser;
  {
    std::lock_guard<std::mutex> lock(g_seamMutex);
    chooser = g_chooser;
  }
  if (chooser) return chooser(request);
  switch (request.kind) {
    case PlrChooserRequest::Folder: {
      const QString dir = QFileDialog::getExistingDirectory(
          nullptr, request.title, request.startDir, QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
      return dir.isEmpty() ? QStringList() : QStringList{dir};
    }
    case PlrChooserRequest::File: {
      const QString file = QFileDialog::getOpenFileName(nullptr, request.title, request.startDir, request.nameFilter);
      return file.isEmpty() ? QStringList() : QStringList{file};
    }
    case PlrChooserRequest::Files:
      return QFileDialog::getOpenFileNames(nullptr, request.title, request.startDir, request.nameFilter);
  }
  return {};
}

void plrActivateMainWindow() {
  if (QQuickWindow* window = plrCtx()->mainWindow) window->requestActivate();
}

// A new staging folder "Lkv-<seconds>" in the shared folder, "_1", "_2" ... appended while the name is
// taken, so that no other export or import loses its folder. Empty (logged) when none could be made.
std::string plrMakeExchangeFolder(const char* caller) {
  const fs::path shared = plrGetSharedFolderPath();
  const auto seconds = [] { return std::to_string(xtimeUtcUs() / 1000000); };
  std::string name = "Lkv-" + seconds();
  std::error_code ec;
  for (int i = 1; fs::exists(shared / name, ec) && i < INT_MAX; ++i) name = "Lkv-" + seconds() + "_" + std::to_string(i);
  if (fs::exists(shared / name, ec)) {
    XLOG_E("ERROR: Folder %s already exists.", name.c_str());
    return {};
  }
  if (!fs::create_directories(shared / name, ec) || ec) {
    XLOGF_E("{}: folder {} not made: {}", caller, (shared / name).string(), ec.message());
    return {};
  }
  return name;
}

}  // namespace

void plrSetChooserForTest(PlrChooser chooser) {
  std::lock_guard<std::mutex> lock(g_seamMutex);
  g_chooser = std::move(chooser);
}

bool plrIsExchangeFolderName(const std::string& name) {
  static const std::regex grammar("^Lkv-[0-9]+(_[0-9]+)?$");
  return std::regex_match(name, grammar);
}

bool plrIsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

fs::path plrSharedFolderEntry(const char* caller, const std::string& name, bool (*valid)(const std::string&),
                              bool folder) {
  const fs::path shared = plrGetSharedFolderPath();
  std::error_code ec;
  if (valid(name)) {
    const fs::path entry = shared / name;
    const fs::file_status status = fs::symlink_status(entry, ec);
    const bool kindFits = !ec && (folder ? fs::is_directory(status) : fs::is_regular_file(status));
    const fs::path base = fs::weakly_canonical(shared, ec);
    if (kindFits && !ec && fs::weakly_canonical(entry, ec).parent_path() == base && !ec) return entry;
    if (!fs::exists(status)) {
      XLOGF_E("{}: no {} named \"{}\" in the shared folder", caller, folder ? "folder" : "file", name);
      return {};
    }
  }
  XLOGF_E("{}: refused \"{}\": not a {} of the shared folder", caller, name, folder ? "folder" : "plain file");
  return {};
}

// ---- Screenshots ----

int plrOnScreenshotSavedHcall(const char* filename) {
  const std::string name = plrBaseName(filename ? filename : "");
  const fs::path source = plrSharedFolderEntry(__func__, name, plrIsPlainFileName, false);
  if (source.empty()) return 0;
  std::string media = confGetString("lkv.media_folder");
  if (media.empty()) media = (fs::path(utlGetMyPicturesDir()) / "Larkvale").string();
  const fs::path target = fs::path(media) / name;
  std::error_code ec;
  fs::create_directories(media, ec);
  if (!ec) fs::rename(source, target, ec);
  if (ec == std::errc::cross_device_link) {
    // The media folder lies on another volume: copy, then remove the original.
    ec.clear();
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::remove(source, ec);
  }
  if (ec) {
    XLOGF_E("{}: screenshot {} not moved to {}: {}", __func__, source.string(), media, ec.message());
    return 0;
  }
  plrHandlersCallQml(plrCtx()->mainWindow, "sidebar", "fOpenScreenshotSavedPopup", {QString::fromStdString(name)});
  return 0;
}

// ---- Export from the guest ----

int plrOnStartExportFilesClickedHcall() {
  const std::string name = plrMakeExchangeFolder(__func__);
  if (!name.empty()) gcallExportFilesRpc(name.c_str());
  return 0;
}

int plrExportFilesHcall(const char* folder) {
  std::string name = folder ? folder : "";
  std::thread([name] { plrExportFilesToUserFolder(name); }).detach();
  return 0;
}

void plrExportFilesToUserFolder(const std::string& folder) {
  const fs::path source = plrSharedFolderEntry(__func__, folder, plrIsExchangeFolderName, true);
  if (source.empty()) return;
  // A chooser belongs to the main thread; this thread waits for the user's answer.
  auto answer = std::make_shared<std::promise<QStringList>>();
  std::future<QStringList> chosen = answer->get_future();
  plrHandlersPostToMain([answer] {
    PlrChooserRequest request;
    request.kind = PlrChooserRequest::Folder;
    request.title = QCoreApplication::translate("QObject", "Choose a Folder");
    request.startDir = QDir::homePath();
    answer->set_value(plrChoose(request));
    plrActivateMainWindow();
  });
  const QStringList destination = chosen.get();
  if (!destination.isEmpty() && utlCopyRecursive(source.string(), destination.first().toStdString()) != 0)
    XLOGF_W("{}: some files of {} were not copied to {}", __func__, folder, destination.first().toStdString());
  std::error_code ec;
  fs::remove_all(source, ec);
  if (ec) XLOGF_E("{}: staging folder {} not removed: {}", __func__, source.string(), ec.message());
}

// ---- Import into the guest ----

int plrOnStartImportFilesClickedHcall(const char* fileFilter, bool multiple) {
  const QString mimeType = QString::fromUtf8(fileFilter ? fileFilter : "");
  plrHandlersPostToMain([mimeType, multiple] { plrChooseAndCopyImportFiles(mimeType, multiple); });
  return 0;
}

QString plrImportNameFilter(const QString& mimeType) {
  if (mimeType.isEmpty() || mimeType == QLatin1String("*/*")) return QStringLiteral("All Files (*)");
  QMimeDatabase database;
  QStringList patterns;
  if (mimeType.endsWith(QLatin1String("/*"))) {
    const QString prefix = mimeType.left(mimeType.size() - 1);  // "image/"
    for (const QMimeType& type : database.allMimeTypes())
      if (type.name().startsWith(prefix)) patterns += type.globPatterns();
    patterns.removeDuplicates();
  } else {
    const QMimeType type = database.mimeTypeForName(mimeType);
    if (!type.isValid()) return {};
    patterns = type.globPatterns();
  }
  return patterns.join(QLatin1Char(' '));
}

void plrChooseAndCopyImportFiles(const QString& mimeType, bool multiple) {
  const QString filter = plrImportNameFilter(mimeType);
  if (filter.isEmpty()) {
    // The guest waits for an answer: nothing comes for a type no file can be chosen by.
    XLOGF_W("{}: unknown MIME type \"{}\"", __func__, mimeType.toStdString());
    gcallImportFilesRpc("");
    return;
  }
  PlrChooserRequest request;
  request.kind = multiple ? PlrChooserRequest::Files : PlrChooserRequest::File;
  request.title = multiple ? QCoreApplication::translate("QObject", "Choose File(s)")
                           : QCoreApplication::translate("QObject", "Choose File");
  request.startDir = QDir::homePath();
  request.nameFilter = filter;
  const QStringList files = plrChoose(request);
  plrActivateMainWindow();
  if (files.isEmpty()) {
    gcallImportFilesRpc("");
    return;
  }
  std::error_code ec;
  uintmax_t total = 0;
  for (const QString& file : files) {
    const uintmax_t size = fs::file_size(file.toStdString(), ec);
    if (ec) {
      XLOGF_E("{}: size of {} not read: {}", __func__, file.toStdString(), ec.message());
      gcallImportFilesRpc("");
      return;
    }
    total += size;
  }
  const long long available = plrAvailableDataBytes();
  if (available < 0) {
    XLOGF_E("{}: free space of the data folder not read", __func__);
    gcallImportFilesRpc("");
    return;
  }
  if (uintmax_t(available) < 2 * total) {
    plrShowLowDiskSpaceForFiles(false);
    gcallImportFilesRpc("");
    return;
  }
  std::vector<std::string> paths;
  for (const QString& file : files) paths.push_back(file.toStdString());
  // The guest waits for an answer: an import that could not be staged tells it nothing comes.
  if (!plrImportFilesToGuest(paths)) gcallImportFilesRpc("");
}

int plrOnImportFilesCompletedHcall(int status, const char* folder) {
  const char* popup = status == 0    ? "fShowImportSuccessPopup"
                      : status == 11 ? "fShowPartialImportFailedPopup"
                                     : "fShowAllImportFailedPopup";
  plrHandlersCallQml(plrCtx()->mainWindow, nullptr, popup);
  const fs::path staging = plrSharedFolderEntry(__func__, folder ? folder : "", plrIsExchangeFolderName, true);
  if (staging.empty()) return 0;
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (ec)
    XLOGF_E("{}: Failed to recursively delete folder: {}, error: {}, code: {}", "plrOnImportFilesCompletedHcall",
            staging.string(), ec.message(), ec.value());
  return 0;
}

// ---- End of an APK install ----

int plrOnInstallApkCompletedHcall(int status, const char* apkFileName, const char* errorString, const char* attemptId,
                                  const char* packageName) {
  PlrContext* ctx = plrCtx();
  const std::string guestPath = apkFileName ? apkFileName : "";
  const std::string error = errorString ? errorString : "";
  const std::string attempt = attemptId ? attemptId : "";
  const std::string package = packageName ? packageName : "";
  const std::string name = plrBaseName(guestPath);

  const fs::path staged = plrSharedFolderEntry(__func__, name, plrIsPlainFileName, false);
  std::error_code ec;
  if (staged.empty() || !fs::remove(staged, ec))
    XLOGF_E("Failed to delete apk file from path {}. Err = {}", (fs::path(plrGetSharedFolderPath()) / name).string(),
            ec.value());

  PlrPendingApkInstall record{guestPath, false};
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    if (auto found = ctx->pendingApkInstalls.find(name); found != ctx->pendingApkInstalls.end()) {
      record = found->second;
      ctx->pendingApkInstalls.erase(found);
    }
  }
  plrNotifyLauncher([instance = ctx->instanceName, status, apkPath = record.apkPath, error, package](IpcClient* bridge) {
    bridgeOnApkInstallCompletedRpc(bridge, instance.c_str(), status, apkPath.c_str(), error.c_str(), package.c_str());
  });

  if (status >= 0) {
    cldSendAppInstallStatsV2("apk_install_success", package, 0, "", "", "", plrBaseName(record.apkPath), attempt,
                             error.empty() ? "success" : error, std::to_string(status), "", "");
    return 0;
  }
  const long long available = plrAvailableDataBytes();
  if (available < 0) XLOGF_W("{}: free space of the data folder not read", __func__);
  cldSendAppInstallStatsV2("apk_install_failed", package, 0, "", "", "", plrBaseName(record.apkPath), attempt, error,
                           std::to_string(status), "", available < 0 ? std::string() : std::to_string(available));
  if (status == -113) {
    // No matching ABI: the user needs the article whoever asked for the install.
    PlrDialogParams params;
    params.dialogType = 1;
    params.title = QCoreApplication::translate("QObject", "Cannot install APK");
    params.description = QCoreApplication::translate(
                             "QObject",
                             "This APK is not compatible with the %1 version you are using currently. The article "
                             "below provides a solution for this.")
                             .arg(QStringLiteral("Larkvale"));
    params.primaryText = QCoreApplication::translate("QObject", "View article");
    params.onPrimary = [] {
      if (UiBackend* backend = plrCtx()->uiBackend) backend->openHelpArticle(QStringLiteral("apk_incompatible_version"));
    };
    params.secondaryColor = QStringLiteral("secondary");
    plrShowDialog(params);
  } else if (!record.fromBridge) {
    plrHandlersCallQml(ctx->mainWindow, nullptr, "fShowInstallApkFailureMsg");
  }
  return 0;
}
