// Files that move between the guest and the host through the shared folder: screenshots, exports,
// imports and staged APKs. Every name the guest gives is checked to be one entry of the shared folder
// before anything is moved, copied or deleted, and every file of the guest's that reaches a folder of
// the user's is taken through one descriptor (utl/utl_take_file.h) by the guest-file worker.
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMimeDatabase>
#include <QQuickWindow>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <regex>
#include <thread>
#include <utility>

#include "bridge/client/bridge_client.h"
#include "cld/cld.h"
#include "conf/conf.h"
#include "gcall/gcall.h"
#include "plr/guest/plr_guest.h"
#include "plr/plr.h"
#include "plr/guest/plr_handlers.h"
#include "ui/ui_backend.h"
#include "utl/utl.h"
#include "utl/utl_take_file.h"
#include "xpl/xlog_limit.h"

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
  // Transient for the main window: it follows the player (away while the player is hidden or
  // minimized) and opens over it.
  QFileDialog dialog(nullptr, request.title, request.startDir, request.nameFilter);
  switch (request.kind) {
    case PlrChooserRequest::Folder:
      dialog.setFileMode(QFileDialog::Directory);
      dialog.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
      break;
    case PlrChooserRequest::File:
      dialog.setFileMode(QFileDialog::ExistingFile);
      break;
    case PlrChooserRequest::Files:
      dialog.setFileMode(QFileDialog::ExistingFiles);
      break;
  }
  if (QQuickWindow* main = plrCtx()->mainWindow) {
    dialog.winId();
    if (QWindow* handle = dialog.windowHandle()) handle->setTransientParent(main);
  }
  if (dialog.exec() != QDialog::Accepted) return {};
  return dialog.selectedFiles();
}

// The focus goes back to the main window from the chooser that had it; not from another program the
// user went to meanwhile.
void plrActivateMainWindow() {
  if (QGuiApplication::applicationState() != Qt::ApplicationActive) return;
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

bool plrIsScreenshotName(const std::string& name) {
  if (!plrIsPlainFileName(name) || name.front() == '.' || name.size() > 200) return false;
  const size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string::npos) return false;
  const QString ext = QString::fromStdString(name.substr(dot + 1)).toLower();
  return ext == QLatin1String("png") || ext == QLatin1String("jpg") || ext == QLatin1String("jpeg");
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

// ---- The guest-file worker ----

namespace {

// One thread does the file work the guest's calls ask for (screenshots taken), so a guest that repeats
// its calls gets a bounded queue and one thread, never a thread per call. The exports a user chose a
// folder for have a worker of their own: the guest filling its queue never drops or delays them.
struct PlrFileWorker {
  std::mutex mutex;
  std::condition_variable wake;
  struct Job {
    std::string what;  // for the log line of a job given up
    // The log limit of the guest call that queued the job (its source and lane): the call's budget
    // holds on the worker too.
    std::pair<int64_t, uint64_t> logLimit;
    std::function<void(const std::atomic<bool>& stopping)> run;
    std::function<void()> dropped;  // when the job never runs
  };
  std::deque<Job> queue;
  std::thread thread;
  bool busy = false;
  std::atomic<bool> stopping{false};
};

PlrFileWorker& guestWorker() {
  static PlrFileWorker* w = new PlrFileWorker;
  return *w;
}

PlrFileWorker& exportWorker() {
  static PlrFileWorker* w = new PlrFileWorker;
  return *w;
}

// The tests' hooks, for the copies of both workers.
std::mutex g_hookMutex;
std::function<void(const std::atomic<bool>&)> g_afterBlock;
std::function<void()> g_afterNotWhole;

void plrFileWorkerLoop(PlrFileWorker& w) {
  xthrSetName("plr-files");
  std::unique_lock<std::mutex> lock(w.mutex);
  for (;;) {
    w.wake.wait(lock, [&] { return w.stopping || !w.queue.empty(); });
    if (w.stopping) break;
    PlrFileWorker::Job job = std::move(w.queue.front());
    w.queue.pop_front();
    w.busy = true;
    lock.unlock();
    {
      XlogLimitScope limit(job.logLimit.first, job.logLimit.second);
      job.run(w.stopping);
    }
    job = {};
    lock.lock();
    w.busy = false;
    w.wake.notify_all();
  }
  std::deque<PlrFileWorker::Job> left;
  left.swap(w.queue);
  lock.unlock();
  for (PlrFileWorker::Job& job : left)
    if (job.dropped) job.dropped();
  lock.lock();
  w.wake.notify_all();
}

// Hands a job to a worker; false (logged, `dropped` run) when the player stops or too many wait.
bool plrQueueFileWork(PlrFileWorker& w, PlrFileWorker::Job job) {
  std::unique_lock<std::mutex> lock(w.mutex);
  if (w.stopping || w.queue.size() >= kPlrGuestFileQueueMax) {
    const bool stopping = w.stopping;
    lock.unlock();
    XLOGF_W("{} given up: {}", job.what, stopping ? "the player is stopping" : "too much file work waits");
    if (job.dropped) job.dropped();
    return false;
  }
  if (!w.thread.joinable()) w.thread = std::thread(plrFileWorkerLoop, std::ref(w));
  w.queue.push_back(std::move(job));
  w.wake.notify_all();
  return true;
}

void plrStopFileWorker(PlrFileWorker& w) {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    w.stopping = true;
    thread = std::move(w.thread);
  }
  w.wake.notify_all();
  if (thread.joinable()) thread.join();
  std::lock_guard<std::mutex> lock(w.mutex);
  for (PlrFileWorker::Job& job : w.queue)
    if (job.dropped) job.dropped();
  w.queue.clear();
  w.stopping = false;
}

// A folder open for the worker, closed with it.
struct PlrDirFd {
  int fd = -1;
  PlrDirFd() = default;
  explicit PlrDirFd(int f) : fd(f) {}
  PlrDirFd(const PlrDirFd&) = delete;
  PlrDirFd& operator=(const PlrDirFd&) = delete;
  ~PlrDirFd() {
    if (fd >= 0) ::close(fd);
  }
};

int plrOpenDir(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

UtlTakeRequest plrTakeRequest(int fromDir, const std::string& name, int toDir, const std::atomic<bool>& stopping) {
  UtlTakeRequest r;
  r.fromDir = fromDir;
  r.name = name;
  r.toDir = toDir;
  r.toName = name;
  r.settleUs = kPlrScreenshotSettleUs;
  r.waitUs = kPlrScreenshotWholeWaitUs;
  r.stop = &stopping;
  std::lock_guard<std::mutex> lock(g_hookMutex);
  if (g_afterBlock) r.afterBlock = [hook = g_afterBlock, &stopping] { hook(stopping); };
  r.afterNotWhole = g_afterNotWhole;
  return r;
}

}  // namespace

void plrFiniScreenshotMoves() {
  plrStopFileWorker(guestWorker());
  plrStopFileWorker(exportWorker());
}

void plrWaitGuestFileWorkForTest() {
  for (PlrFileWorker* w : {&guestWorker(), &exportWorker()}) {
    std::unique_lock<std::mutex> lock(w->mutex);
    w->wake.wait(lock, [&] { return w->queue.empty() && !w->busy; });
  }
}

void plrSetGuestFileHooksForTest(std::function<void(const std::atomic<bool>&)> afterBlock,
                                 std::function<void()> afterNotWhole) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_afterBlock = std::move(afterBlock);
  g_afterNotWhole = std::move(afterNotWhole);
}

// ---- Screenshots ----

int plrOnScreenshotSavedHcall(const char* filename) {
  const std::string name = plrBaseName(filename ? filename : "");
  if (!plrIsScreenshotName(name)) {
    XLOGF_E("{}: refused \"{}\": not a screenshot's name", __func__, name);
    return 0;
  }
  // The file is opened here, once, and everything after reads that descriptor: whatever the guest puts
  // under the name later (a named pipe, a link, another file) is never read.
  const PlrDirFd shared(plrOpenDir(plrGetSharedFolderPath()));
  int fd = -1;
  const int err = shared.fd < 0 ? errno : utlOpenOutsideEntry(shared.fd, name, false, &fd);
  if (err == ENOENT) {
    XLOGF_E("{}: no file named \"{}\" in the shared folder", __func__, name);
    return 0;
  }
  if (err != 0) {
    XLOGF_E("{}: refused \"{}\": {}", __func__, name, utlTakeErrorText(err));
    return 0;
  }
  std::string media = confGetString("lkv.media_folder");
  if (media.empty()) media = (fs::path(utlGetMyPicturesDir()) / "Larkvale").string();
  auto owned = std::make_shared<int>(fd);
  PlrFileWorker::Job job;
  job.what = "screenshot " + name;
  job.logLimit = xlogLimitCurrent();
  job.dropped = [owned] {
    if (*owned >= 0) ::close(std::exchange(*owned, -1));
  };
  job.run = [owned, name, media, sharedPath = plrGetSharedFolderPath()](const std::atomic<bool>& stopping) {
    std::error_code ec;
    fs::create_directories(media, ec);
    const PlrDirFd from(plrOpenDir(sharedPath));
    const PlrDirFd to(plrOpenDir(media));
    if (from.fd < 0 || to.fd < 0) {
      XLOGF_E("plrOnScreenshotSavedHcall: screenshot {} not moved to {}: {}", name, media, std::strerror(errno));
      ::close(std::exchange(*owned, -1));
      return;
    }
    UtlTakeRequest request = plrTakeRequest(from.fd, name, to.fd, stopping);
    request.fd = std::exchange(*owned, -1);
    request.format = utlFileFormatOfName(name);
    request.maxBytes = kPlrScreenshotMaxBytes;
    std::string placed;
    const int taken = utlTakeFile(request, &placed);
    const std::string source = (fs::path(sharedPath) / name).string();
    if (taken == EAGAIN) {
      XLOGF_W("plrOnScreenshotSavedHcall: screenshot {} not moved: it was still being written or is not a whole image",
              source);
    } else if (taken == EFBIG) {
      XLOGF_W("plrOnScreenshotSavedHcall: screenshot {} refused: larger than {} bytes", source, kPlrScreenshotMaxBytes);
    } else if (taken == ECANCELED) {
      XLOGF_W("plrOnScreenshotSavedHcall: screenshot {} not moved: the player is stopping", source);
    } else if (taken != 0) {
      XLOGF_E("plrOnScreenshotSavedHcall: screenshot {} not moved to {}: {}", source, media, utlTakeErrorText(taken));
    } else {
      if (placed != name) XLOGF_I("plrOnScreenshotSavedHcall: {} holds \"{}\" already: saved as \"{}\"", media, name, placed);
      plrHandlersCallMainWindow("sidebar", "fOpenScreenshotSavedPopup", {QString::fromStdString(placed)});
    }
  };
  plrQueueFileWork(guestWorker(), std::move(job));
  return 0;
}

// ---- Export from the guest ----

namespace {

// Staging folders made for exports that the guest has not handed back yet, oldest first.
std::mutex g_exportMutex;
std::deque<std::string> g_pendingExports;

// One chooser at a time: a guest asking again while one is open (or about to open) is answered busy,
// rather than choosers opening inside each other's event loops.
std::atomic<bool> g_chooserOpen{false};

bool plrTakeChooser(const char* caller) {
  bool expected = false;
  if (g_chooserOpen.compare_exchange_strong(expected, true)) return true;
  XLOGF_W("{}: a file chooser is open already: answered busy", caller);
  return false;
}

// Removes a staging folder of the shared folder through descriptors (utlRemoveTree): the guest may
// swap any folder in it for a link meanwhile, and nothing the link points to goes. 0 or an errno.
int plrRemoveSharedTree(const std::string& name) {
  const PlrDirFd shared(plrOpenDir(plrGetSharedFolderPath()));
  return shared.fd < 0 ? errno : utlRemoveTree(shared.fd, name);
}

void plrRemoveStagingFolder(const char* caller, const fs::path& folder) {
  if (const int err = plrRemoveSharedTree(folder.filename().string()))
    XLOGF_E("{}: staging folder {} not removed: {}", caller, folder.string(), utlTakeErrorText(err));
}

// A name of the guest's that a file or folder may take in a user's folder: one plain component, not
// hidden.
bool plrIsExportName(const std::string& name) { return plrIsPlainFileName(name) && name.front() != '.'; }

// Copies the content of the staging folder open as `from` into the folder open as `to`, each file
// taken through its own descriptor; links, pipes and hidden names stay behind. Nothing of the user's is
// replaced: a name that is taken gets "_<n>". The files copied take their bytes from *budget, and each
// file and folder made one of *entries; a file larger than what is left, and every entry once none is
// left, stays behind. The number of entries left behind.
int plrExportTree(int from, int to, int depth, uint64_t* budget, int* entries, const std::atomic<bool>& stopping) {
  int left = 0;
  const int listFd = ::dup(from);
  DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
  if (!dir) {
    if (listFd >= 0) ::close(listFd);
    return 1;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    if (stopping) return left + 1;
    struct stat st {};
    if (*entries <= 0 || !plrIsExportName(name) || ::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ++left;
      continue;
    }
    --*entries;
    if (S_ISDIR(st.st_mode)) {
      int sub = -1;
      if (depth >= kPlrExportMaxDepth || utlOpenOutsideEntry(from, name, true, &sub) != 0) {
        ++left;
        continue;
      }
      const PlrDirFd source(sub);
      std::string made;
      for (int attempt = 0; attempt < 1000 && made.empty(); ++attempt) {
        const std::string candidate = utlFreeNameCandidate(name, attempt);
        if (::mkdirat(to, candidate.c_str(), 0755) == 0) made = candidate;
        else if (errno != EEXIST) break;
      }
      const PlrDirFd target(made.empty() ? -1 : ::openat(to, made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (target.fd < 0) {
        ++left;
        continue;
      }
      left += plrExportTree(source.fd, target.fd, depth + 1, budget, entries, stopping);
      continue;
    }
    UtlTakeRequest request = plrTakeRequest(from, name, to, stopping);
    request.removeSource = false;  // the staging folder goes as a whole
    request.maxBytes = *budget;
    std::string placed;
    struct stat copied {};
    if (const int err = utlTakeFile(request, &placed)) {
      XLOGF_W("plrExportFilesHcall: {} not exported: {}", name,
              err == EFBIG ? "larger than the " + std::to_string(*budget) + " bytes the export may still write"
                           : utlTakeErrorText(err));
      ++left;
    } else if (::fstatat(to, placed.c_str(), &copied, AT_SYMLINK_NOFOLLOW) == 0) {
      *budget -= std::min<uint64_t>(*budget, uint64_t(copied.st_size));
    }
  }
  return left;
}

// What one export may write into the folder `to`: at most kPlrExportMaxBytes, and never the space the
// folder's volume keeps free for the user.
uint64_t plrExportBudget(int to) {
  struct statvfs st {};
  if (::fstatvfs(to, &st) != 0) return 0;
  const uint64_t available = uint64_t(st.f_bavail) * st.f_frsize;
  return std::min<uint64_t>(kPlrExportMaxBytes, available - std::min<uint64_t>(available, kPlrExportKeepFreeBytes));
}

}  // namespace

int plrOnStartExportFilesClickedHcall() {
  const std::string name = plrMakeExchangeFolder(__func__);
  if (name.empty()) return 0;
  std::string oldest;
  {
    std::lock_guard<std::mutex> lock(g_exportMutex);
    g_pendingExports.push_back(name);
    if (g_pendingExports.size() > kPlrPendingExportFoldersMax) {
      oldest = g_pendingExports.front();
      g_pendingExports.pop_front();
    }
  }
  if (!oldest.empty()) {
    // A guest that starts exports and never finishes them costs a few folders, not one per call.
    const fs::path folder = plrSharedFolderEntry(__func__, oldest, plrIsExchangeFolderName, true);
    if (!folder.empty()) plrRemoveStagingFolder(__func__, folder);
  }
  gcallExportFilesRpc(name.c_str());
  return 0;
}

int plrExportFilesHcall(const char* folder) {
  plrExportFilesToUserFolder(folder ? folder : "");
  return 0;
}

void plrExportFilesToUserFolder(const std::string& folder) {
  const fs::path source = plrSharedFolderEntry(__func__, folder, plrIsExchangeFolderName, true);
  if (source.empty()) return;
  {
    std::lock_guard<std::mutex> lock(g_exportMutex);
    std::erase(g_pendingExports, folder);
  }
  if (!plrTakeChooser(__func__)) {
    plrRemoveStagingFolder(__func__, source);
    return;
  }
  // The chooser belongs to the main thread; the copy, once a folder is chosen, to the file worker. A
  // hidden or minimized player opens it when the user shows it; until then the chooser is taken.
  const bool taken = plrRunWhenShown("export chooser", [folder, source] {
    PlrChooserRequest request;
    request.kind = PlrChooserRequest::Folder;
    request.title = QCoreApplication::translate("QObject", "Choose a Folder");
    request.startDir = QDir::homePath();
    const QStringList chosen = plrChoose(request);
    g_chooserOpen = false;
    plrActivateMainWindow();
    PlrFileWorker::Job job;
    job.what = "export of " + folder;
    job.logLimit = xlogLimitCurrent();
    job.dropped = [source] { plrRemoveStagingFolder("plrExportFilesHcall", source); };
    job.run = [source, folder, destination = chosen.isEmpty() ? std::string() : chosen.first().toStdString()](
                  const std::atomic<bool>& stopping) {
      if (!destination.empty()) {
        const PlrDirFd shared(plrOpenDir(source.parent_path().string()));
        int from = -1;
        const int err = shared.fd < 0 ? errno : utlOpenOutsideEntry(shared.fd, folder, true, &from);
        const PlrDirFd staging(from);
        const PlrDirFd to(plrOpenDir(destination));
        if (err != 0 || to.fd < 0) {
          XLOGF_E("plrExportFilesHcall: {} not copied to {}: {}", folder, destination,
                  err ? utlTakeErrorText(err) : std::string(std::strerror(errno)));
        } else {
          uint64_t budget = plrExportBudget(to.fd);
          int entries = kPlrExportMaxEntries;
          if (const int left = plrExportTree(staging.fd, to.fd, 0, &budget, &entries, stopping))
            XLOGF_W("plrExportFilesHcall: {} entries of {} were not copied to {}", left, folder, destination);
        }
      }
      plrRemoveStagingFolder("plrExportFilesHcall", source);
    };
    plrQueueFileWork(exportWorker(), std::move(job));
  });
  if (!taken) {
    g_chooserOpen = false;
    plrRemoveStagingFolder(__func__, source);
  }
}

// ---- Import into the guest ----

int plrOnStartImportFilesClickedHcall(const char* fileFilter, bool multiple) {
  if (!plrTakeChooser(__func__)) {
    // The guest waits for an answer: nothing comes for this request. Sent from the main thread, which
    // never waits for the guest, so busy answers cost the guest-call worker nothing.
    plrPostToMainKeyed("import answered busy", [] { gcallImportFilesRpc(""); });
    return 0;
  }
  const QString mimeType = QString::fromUtf8(fileFilter ? fileFilter : "");
  // A hidden or minimized player opens the chooser when the user shows it; until then the chooser is
  // taken.
  const bool taken = plrRunWhenShown("chooser", [mimeType, multiple] {
    plrChooseAndCopyImportFiles(mimeType, multiple);
    g_chooserOpen = false;
  });
  if (!taken) g_chooserOpen = false;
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
  if (const int err = plrRemoveSharedTree(staging.filename().string()))
    XLOGF_E("{}: Failed to recursively delete folder: {}, error: {}, code: {}", "plrOnImportFilesCompletedHcall",
            staging.string(), utlTakeErrorText(err), err);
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
    // No matching ABI: the user needs the article whoever asked for the install (one such dialog at a
    // time, as for every dialog).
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
