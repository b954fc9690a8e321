// APK installs and file imports through the folder shared with the guest, and files dropped on the
// render window. Files are staged with a hard link where the volume allows it (no copy, no space) and
// copied otherwise; both paths guard the host disk before anything is sent to the guest.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QQuickWindow>
#include <QUuid>
#include <QVariant>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge/client/bridge_client.h"
#include "cld/cld.h"
#include "gcall/gcall.h"
#include "plr/guest/plr_guest.h"
#include "plr/plr.h"
#include "plr/guest/plr_handlers.h"
#include "ui/ui_backend.h"
#include "utl/utl.h"
#include "utl/utl_take_file.h"
#include "xpl/xlog_limit.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace fs = std::filesystem;

namespace {

constexpr uintmax_t kMinFreeForInstall = 2147483648ULL;  // 2 GiB

std::mutex g_freeSpaceMutex;
std::function<long long()> g_freeSpaceQuery;

std::string baseName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string stagingStamp() { return "Lkv-" + std::to_string(xtimeSteadyUs() / 1000); }

// The main window's QML function without arguments, queued to the main thread.
void callMainWindow(const char* function) {
  plrPostToMain([function] {
    if (QQuickWindow* window = plrCtx()->mainWindow) QMetaObject::invokeMethod(window, function);
  });
}

// Available bytes, or "enough" when the volume cannot be asked: a failed query must not block installs.
uintmax_t availableOr(uintmax_t fallback) {
  const long long available = plrAvailableDataBytes();
  if (available < 0) {
    XLOGF_W("free space of {} not known", utlDataDir().string());
    return fallback;
  }
  return static_cast<uintmax_t>(available);
}

bool hasApkExtension(const std::string& path) {
  const std::string ext = fs::path(path).extension().string();
  auto lower = [](std::string s) {
    for (char& c : s) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    return s;
  };
  return lower(ext) == ".apk" || lower(ext) == ".xapk";
}

// A staged APK's name: "Lkv-" + milliseconds + the APK's own name.
bool plrIsStagedApkName(const std::string& name) {
  if (name.rfind("Lkv-", 0) != 0) return false;
  size_t k = 4;
  while (k < name.size() && name[k] >= '0' && name[k] <= '9') ++k;
  return k > 4 && hasApkExtension(name.substr(k));
}

// Removes the staged APKs named (a plain name each) from the shared folder, through the folder's
// descriptor and only when each is a file: a guest cannot make this remove anything else.
void plrUnlinkStagedApks(const std::vector<std::string>& names) {
  if (names.empty()) return;
  const int shared = ::open(plrGetSharedFolderPath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (shared < 0) return;
  for (const std::string& name : names) {
    struct stat st {};
    if (name.find('/') != std::string::npos || ::fstatat(shared, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
      continue;
    if (::unlinkat(shared, name.c_str(), 0) != 0)
      XLOGF_E("Failed to delete apk file from path {}. Err = {}", name, errno);
  }
  ::close(shared);
}

// Forgets installs the guest has not completed within kPlrApkInstallExpiryUs, with their staged files.
// stateMutex is held.
void plrExpirePendingApkInstalls(PlrContext* ctx, int64_t now) {
  std::vector<std::string> expired;
  for (auto it = ctx->pendingApkInstalls.begin(); it != ctx->pendingApkInstalls.end();) {
    if (now - it->second.stagedUs < kPlrApkInstallExpiryUs) {
      ++it;
      continue;
    }
    XLOGF_W("{}: the guest never completed the install of {}, its staged copy is removed", "plrInstallApk",
            xlogEscape(it->second.apkPath));
    expired.push_back(it->first);
    it = ctx->pendingApkInstalls.erase(it);
  }
  plrUnlinkStagedApks(expired);
}

void sendInstallStats(const std::string& eventType, const std::string& apkPath, const std::string& source,
                      const std::string& attemptId, const std::string& status, const std::string& code,
                      const std::string& arg1) {
  cldSendAppInstallStatsV2(eventType, "", 0, "", "", source, baseName(apkPath), attemptId, status, code, "", arg1);
}

void notifyLauncherFailure(const std::string& apkPath, const char* reason) {
  plrNotifyLauncher([instance = plrCtx()->instanceName, apkPath, reason](IpcClient* bridge) {
    bridgeOnApkInstallCompletedRpc(bridge, instance.c_str(), -1, apkPath.c_str(), reason, "");
  });
}

}  // namespace

long long plrAvailableDataBytes() {
  {
    std::lock_guard<std::mutex> lock(g_freeSpaceMutex);
    if (g_freeSpaceQuery) return g_freeSpaceQuery();
  }
  struct statvfs fs {};
  if (statvfs(utlDataDir().c_str(), &fs) != 0) return -1;
  return static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize);
}

void plrSetFreeSpaceQueryForTest(std::function<long long()> query) {
  std::lock_guard<std::mutex> lock(g_freeSpaceMutex);
  g_freeSpaceQuery = std::move(query);
}

void plrShowLowDiskSpaceForFiles(bool forApkInstall) {
  const QString product = plrGetProductName();
  PlrDialogParams params;
  params.dialogType = 3;
  params.title = QCoreApplication::translate("QObject", "Low disk space");
  params.description =
      forApkInstall
          ? QCoreApplication::translate("QObject", "Your PC is out of disk space. Please free up some space to install the APK.")
          : QCoreApplication::translate("QObject",
                                        "Your PC is out of disk space. Please free up disk space to continue using %1.")
                .arg(product);
  params.imageSource = QStringLiteral("ErrorBanner");
  params.primaryText = QCoreApplication::translate("QObject", "Okay");
  params.secondaryText = QCoreApplication::translate("QObject", "Exit %1").arg(product);
  params.onSecondary = [] { plrStopPlayer(false, "exit_on_low_disk", false); };
  params.secondaryColor = QStringLiteral("secondary");
  params.hyperlinkText = QCoreApplication::translate("QObject", "Learn more");
  params.onHyperlink = [] {
    if (UiBackend* backend = plrCtx()->uiBackend) backend->openHelpArticle(QStringLiteral("low_disk_space"));
  };
  plrShowDialog(params);
}

std::string plrNewAttemptId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(); }

void plrInstallApk(const std::string& apkPath, bool notifyLauncher, const std::string& attemptId,
                   const std::string& source) {
  PlrContext* ctx = plrCtx();
  // Paths arrive from peers and the command line: only a plain APK or XAPK file is staged.
  std::error_code ec;
  const fs::file_status status = fs::status(apkPath, ec);
  if (ec || !fs::is_regular_file(status) || !hasApkExtension(apkPath)) {
    XLOGF_E("{}: refused \"{}\": not a regular .apk or .xapk file", __func__, apkPath);
    return;
  }
  // Installs waiting for the guest are bounded per outside source (the guest; all peers together count
  // as one). The user's own are not.
  const int64_t limitSource = xlogLimitCurrent().first;
  const int64_t asker = xlogLimitIsPeer(limitSource) ? kXlogLimitSourceAllPeers : limitSource;
  const int64_t now = xtimeSteadyUs();
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    plrExpirePendingApkInstalls(ctx, now);
    size_t waiting = 0;
    for (const auto& [name, record] : ctx->pendingApkInstalls) waiting += record.source == asker;
    if (asker != kXlogLimitNone && waiting >= kPlrMaxPendingApkInstalls) {
      XLOGF_W("{}: {} installs of this source wait for the guest, \"{}\" refused", __func__, waiting,
              xlogEscape(apkPath));
      return;
    }
  }
  const uintmax_t size = fs::file_size(apkPath, ec);
  if (ec) {
    XLOGF_E("{}: size of {} not read: {}", __func__, xlogEscape(apkPath), ec.message());
    return;
  }
  // Each install has a name of its own: a name taken (an install staged in the same millisecond, by
  // this player or another) moves on to the next millisecond.
  const fs::path shared = plrGetSharedFolderPath();
  int64_t stamp = now / 1000;
  std::string stagedName;
  fs::path target;
  // Every name taken reads as a link that failed, and so as a copy that fails.
  std::error_code linkError = std::make_error_code(std::errc::file_exists);
  for (int attempt = 0; attempt < kPlrStagedApkNameAttempts; ++attempt, ++stamp) {
    stagedName = "Lkv-" + std::to_string(stamp) + baseName(apkPath);
    target = shared / stagedName;
    std::error_code existsError;
    if (fs::exists(fs::symlink_status(target, existsError))) continue;
    fs::create_hard_link(apkPath, target, linkError);
    if (linkError != std::errc::file_exists) break;
  }
  const bool linked = !linkError;
  if (!linked) XLOGF_I("Hardlink creation failed doubling req free space, ec: {}", linkError.value());
  const uintmax_t required = std::max<uintmax_t>((linked ? 2 : 3) * size, kMinFreeForInstall);

  uintmax_t available = availableOr(required);
  if (available < required) {
    plrShowLowDiskSpaceForFiles(true);
    available = availableOr(required);
  }
  if (available < required) {
    XLOGF_I("apk install failed low disk space available space in byte:{} required: {}", available, required);
    if (notifyLauncher) notifyLauncherFailure(apkPath, "low_disk_space");
    sendInstallStats("apk_install_failed", apkPath, source, attemptId, "low_disk_space", "-1", std::to_string(available));
    if (linked && !fs::remove(target, ec))
      XLOGF_E("Failed to delete apk file from path {}. Err = {}", target.string(), ec.value());
    return;
  }
  if (!linked) {
    XLOGF_I("Hardlink creation failed copying file, ec: {}", linkError.value());
    fs::copy_file(apkPath, target, fs::copy_options::none, ec);
    if (ec) {
      XLOGF_E("Failed to copy apk file {} from {}. ec: {}", target.string(), apkPath, ec.value());
      fs::remove(target, ec);  // a partial copy helps nobody
      if (notifyLauncher) notifyLauncherFailure(apkPath, "hardlink_copy_fail");
      sendInstallStats("apk_install_failed", apkPath, source, attemptId, "hardlink_copy_fail", "-1",
                       std::to_string(available));
      return;
    }
  }
  sendInstallStats("apk_install_start", apkPath, source, attemptId, "success", "0", "");
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    ctx->pendingApkInstalls[stagedName] = PlrPendingApkInstall{apkPath, notifyLauncher, asker, now};
  }
  gcallInstallApkRpc(stagedName.c_str(), attemptId.c_str(), source.c_str());
}

namespace {

// Puts the user's file `path` into the staging folder open as `staging`: a hard link where the volume
// allows it, else a copy, both from one descriptor of the file, opened without waiting (a pipe chosen
// or dropped must not hold the main thread) and only when it is a regular file. The name is the file's
// own, or "<stem>_<n><ext>" when an earlier file of the import took it. 0, else an errno.
int plrStageImportFile(int staging, const std::string& path) {
  const int src = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (src < 0) return errno;
  struct stat st {};
  int err = ::fstat(src, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : ENODEV;
  const std::string self = "/proc/self/fd/" + std::to_string(src);
  const std::string name = baseName(path);
  for (int attempt = 0; err == 0 && attempt < 1000; ++attempt) {
    const std::string candidate = utlFreeNameCandidate(name, attempt);
    if (::linkat(AT_FDCWD, self.c_str(), staging, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
    if (errno == EEXIST) continue;
    XLOG_I("Failed to create hardlink %s from %s. Err = %d", candidate.c_str(), path.c_str(), errno);
    const int out = ::openat(staging, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
      if (errno == EEXIST) continue;
      err = errno;
      break;
    }
    uint64_t copied = 0;
    err = utlCopyDescriptor(src, out, UINT64_MAX, nullptr, nullptr, &copied);
    if (::close(out) != 0 && err == 0) err = errno;
    if (err != 0) ::unlinkat(staging, candidate.c_str(), 0);
    break;
  }
  ::close(src);
  return err;
}

}  // namespace

void plrRemoveStagedApks(bool everyone) {
  PlrContext* ctx = plrCtx();
  std::vector<std::string> names;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    for (const auto& [name, record] : ctx->pendingApkInstalls) names.push_back(name);
    ctx->pendingApkInstalls.clear();
  }
  if (everyone) {
    std::error_code ec;
    for (fs::directory_iterator it(plrGetSharedFolderPath(), ec), end; !ec && it != end; it.increment(ec))
      if (plrIsStagedApkName(it->path().filename().string())) names.push_back(it->path().filename().string());
  }
  if (!names.empty()) XLOGF_I("{}: removing {} staged APKs", __func__, names.size());
  plrUnlinkStagedApks(names);
}

bool plrImportFilesToGuest(const std::vector<std::string>& paths) {
  const std::string name = stagingStamp();
  const fs::path shared = plrGetSharedFolderPath();
  const fs::path folder = shared / name;
  std::error_code ec;
  fs::remove_all(folder, ec);  // a folder left over from an earlier request of the same name
  // The guest can change its shared folder at any moment: the staging folder is made and filled
  // through descriptors, so a link put in its place never takes the user's files elsewhere.
  const int sharedFd = ::open(shared.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int staging = -1;
  if (sharedFd >= 0 && ::mkdirat(sharedFd, name.c_str(), 0755) == 0)
    staging = ::openat(sharedFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int madeErr = errno;
  if (sharedFd >= 0) ::close(sharedFd);
  if (staging < 0) {
    XLOGF_E("{}: create_directory {}: {}", __func__, folder.string(), std::strerror(madeErr));
    callMainWindow("fShowAllImportFailedPopup");
    return false;
  }
  for (const std::string& path : paths) {
    if (const int err = plrStageImportFile(staging, path)) {
      XLOG_E("Failed to copy file %s from %s. Err = %d", (folder / baseName(path)).c_str(), path.c_str(), err);
      ::close(staging);
      callMainWindow("fShowAllImportFailedPopup");
      fs::remove_all(folder, ec);
      return false;
    }
  }
  ::close(staging);
  gcallImportFilesRpc(name.c_str());
  return true;
}

void plrInstallDroppedFiles(const std::vector<std::string>& paths) {
  std::vector<std::string> collected;
  uintmax_t total = 0;
  for (const std::string& path : paths) {
    // One file that vanished or cannot be read costs only itself.
    try {
      std::error_code ec;
      if (hasApkExtension(path)) {
        XLOGF_I("Installing apk from drop file {}", path);
        const std::string attempt = plrNewAttemptId();
        cldSendAppInstallStatsV2("apk_dragdrop", "", 0, "", "", "apk_dragdrop", baseName(path), attempt, "success", "0",
                                 "", "");
        plrInstallApk(path, false, attempt, "apk_dragdrop");
      } else if (fs::is_directory(path, ec)) {
        collected.clear();
        total = 0;
        callMainWindow("fShowImportFolderUnsupportedPopup");
        break;
      } else {
        const uintmax_t size = fs::file_size(path);
        collected.push_back(path);
        total += size;
      }
    } catch (const std::exception& e) {
      XLOGF_E("{}: dropped file {} skipped: {}", __func__, path, e.what());
    }
    xtimeSleepUs(10000);
  }
  if (collected.empty()) return;
  if (availableOr(2 * total) >= 2 * total)
    plrImportFilesToGuest(collected);
  else
    plrShowLowDiskSpaceForFiles(false);
}

void plrGetDropFiles(std::vector<std::string> paths) {
  std::thread([paths = std::move(paths)] {
    xthrSetName("plr-install");
    try {
      plrInstallDroppedFiles(paths);
    } catch (const std::exception& e) {
      XLOGF_E("plrInstallDroppedFiles: {}", e.what());
    }
  }).detach();
}
