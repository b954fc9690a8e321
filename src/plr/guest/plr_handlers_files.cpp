// Files that move between the guest and the host through the shared folder: screenshots, exports,
// imports and staged APKs. Every name the guest gives is checked to be one entry of the shared folder
// before anything is moved, copied or deleted.
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QMimeDatabase>
#include <QQuickWindow>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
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

// ---- Screenshots ----

namespace {

// A screenshot that must be copied to another volume, handed from the guest-call worker to the mover.
struct PlrScreenshotCopy {
  int fd = -1;  // the guest's file, opened without following a link
  fs::path source;
  fs::path media;
  std::string name;
};

// One thread copies screenshots across volumes, so that a large file never holds the guest-call worker.
struct PlrScreenshotMover {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<PlrScreenshotCopy> queue;
  std::thread thread;
  bool busy = false;
  std::atomic<bool> stopping{false};
  bool forceCopy = false;
  std::function<void(const std::atomic<bool>&)> chunkHook;
};

PlrScreenshotMover& mover() {
  static PlrScreenshotMover* m = new PlrScreenshotMover;
  return *m;
}

constexpr size_t kPlrScreenshotCopyChunk = 1 << 20;
constexpr size_t kPlrScreenshotQueueMax = 4;

bool plrWriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

// A hidden name of the media folder for a copy being made: the owner's name is kept short enough for any
// file system, the process and a counter keep it apart from others.
std::string plrScreenshotTempName(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  return "." + name.substr(0, 200) + "." + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".part";
}

// The name a file placed in the media folder takes at its `attempt`: the guest's name first, then
// "<stem>_<n><ext>", so that nothing of the user's is ever replaced.
std::string plrScreenshotCandidate(const std::string& name, int attempt) {
  if (attempt == 0) return name;
  const size_t dot = name.rfind('.');
  return name.substr(0, dot) + "_" + std::to_string(attempt) + name.substr(dot);
}

// Gives `from` (relative to fromDir) a name in the media folder `dir` that nothing holds yet, a link or
// a dangling link included; `name` becomes the name taken. 0, else an errno.
int plrPlaceNoReplace(int fromDir, const char* from, int dir, std::string& name) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string candidate = plrScreenshotCandidate(name, attempt);
    int rc = ::renameat2(fromDir, from, dir, candidate.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
      // A file system without the no-replace rename: a new link never replaces either.
      rc = ::linkat(fromDir, from, dir, candidate.c_str(), 0);
      if (rc == 0) ::unlinkat(fromDir, from, 0);
    }
    if (rc == 0) {
      name = candidate;
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

// Whether the bytes copied are a whole image of the name's format: a PNG from its signature to its end
// chunk, a JPEG from its start to its end mark. A file the guest is still writing ends elsewhere.
bool plrIsWholeImage(const std::string& name, std::string_view head, std::string_view tail) {
  const QString ext = QString::fromStdString(name.substr(name.rfind('.') + 1)).toLower();
  if (ext == QLatin1String("png")) {
    static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
    static constexpr std::string_view kEnd("\0\0\0\0IEND\xae\x42\x60\x82", 12);
    return head.starts_with(kSignature) && tail.ends_with(kEnd);
  }
  return head.starts_with("\xff\xd8\xff") && tail.ends_with("\xff\xd9");
}

// Copies the open file into the media folder under `name`, or a new name when that is taken (`name`
// becomes the name used): into a file of the folder that has no name until it is whole (a named
// temporary file where the volume has no such files), then given a name nothing holds. Nothing
// partial stays behind when the copy fails, exceeds the bound, is not the whole image or is stopped.
// 0, else an errno (ECANCELED when stopped, EFBIG over the bound, EAGAIN when the file changed during
// the copy or what was read is not a whole image).
int plrCopyScreenshot(PlrScreenshotCopy& job, const std::atomic<bool>& stopping) {
  const int dir = ::open(job.media.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  std::string tempName;
  int out = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  for (int attempt = 0; out < 0 && attempt < 100; ++attempt) {
    tempName = plrScreenshotTempName(job.name);
    out = ::openat(dir, tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) {
    const int err = errno;
    ::close(dir);
    return err;
  }
  int err = 0;
  // The guest may report the file before it has finished writing it: a copy during which the file
  // changed is not the screenshot, and is made again once the file has settled.
  struct stat before {};
  if (::fstat(job.fd, &before) != 0) err = errno;
  std::vector<char> buffer(kPlrScreenshotCopyChunk);
  uint64_t copied = 0;
  std::string head, tail;  // the first and the last bytes read, for the check that the image is whole
  while (err == 0) {
    if (stopping) {
      err = ECANCELED;
      break;
    }
    const ssize_t n = ::read(job.fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    copied += uint64_t(n);
    if (head.size() < 16) head.append(buffer.data(), std::min<size_t>(16 - head.size(), size_t(n)));
    tail.append(buffer.data() + size_t(n) - std::min<size_t>(size_t(n), 16), std::min<size_t>(size_t(n), 16));
    if (tail.size() > 16) tail.erase(0, tail.size() - 16);
    // The guest may still be writing the file: the bound holds for what is read, not only for its size.
    if (copied > kPlrScreenshotMaxBytes) err = EFBIG;
    else if (!plrWriteAll(out, buffer.data(), size_t(n))) err = errno ? errno : EIO;
    PlrScreenshotMover& m = mover();
    std::function<void(const std::atomic<bool>&)> hook;
    {
      std::lock_guard<std::mutex> lock(m.mutex);
      hook = m.chunkHook;
    }
    if (hook && err == 0) hook(stopping);
  }
  if (err == 0) {
    struct stat after {};
    if (::fstat(job.fd, &after) != 0) err = errno;
    else if (uint64_t(after.st_size) != copied || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
             after.st_mtim.tv_nsec != before.st_mtim.tv_nsec || !plrIsWholeImage(job.name, head, tail))
      err = EAGAIN;
  }
  if (err == 0 && tempName.empty()) {
    // Give the unnamed file a temporary name in the folder; it is then moved to a free name.
    const std::string self = "/proc/self/fd/" + std::to_string(out);
    for (int attempt = 0; attempt < 100; ++attempt) {
      tempName = plrScreenshotTempName(job.name);
      if (::linkat(AT_FDCWD, self.c_str(), dir, tempName.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
      err = errno;
      tempName.clear();
      if (err != EEXIST) break;
    }
    if (!tempName.empty()) err = 0;
  }
  if (::close(out) != 0 && err == 0) err = errno;
  if (err == 0) err = plrPlaceNoReplace(dir, tempName.c_str(), dir, job.name);
  if (err != 0 && !tempName.empty()) ::unlinkat(dir, tempName.c_str(), 0);
  ::close(dir);
  return err;
}

// Waits until the file's size and modification time have stayed the same for kPlrScreenshotSettleUs
// of steady time, up to `deadlineUs`. The stat it settled on, or nothing when the deadline passed or the
// stop began.
std::optional<struct stat> plrWaitScreenshotSettled(int fd, int64_t deadlineUs, const std::atomic<bool>& stopping) {
  struct stat last {};
  if (::fstat(fd, &last) != 0) return std::nullopt;
  int64_t stableSince = xtimeSteadyUs();
  for (;;) {
    if (stopping) return std::nullopt;
    const int64_t now = xtimeSteadyUs();
    if (now - stableSince >= kPlrScreenshotSettleUs) return last;
    if (now >= deadlineUs) return std::nullopt;
    xtimeSleepUs(std::min<int64_t>(20000, kPlrScreenshotSettleUs - (now - stableSince)));
    struct stat now_ {};
    if (::fstat(fd, &now_) != 0) return std::nullopt;
    if (now_.st_size != last.st_size || now_.st_mtim.tv_sec != last.st_mtim.tv_sec ||
        now_.st_mtim.tv_nsec != last.st_mtim.tv_nsec) {
      last = now_;
      stableSince = xtimeSteadyUs();
    }
  }
}

void plrFinishScreenshotCopy(PlrScreenshotCopy& job, const std::atomic<bool>& stopping) {
  // The guest may report the file before it has finished writing it, and may pause between its
  // blocks: the copy begins once the file has settled and counts only when it holds the whole image.
  // A file that is not whole in time stays where the guest put it, rather than a part of it reaching
  // the media folder and the rest being lost.
  const int64_t deadline = xtimeSteadyUs() + kPlrScreenshotWholeWaitUs;
  int err = EAGAIN;
  std::optional<struct stat> tried;
  while (err == EAGAIN) {
    const std::optional<struct stat> settled = plrWaitScreenshotSettled(job.fd, deadline, stopping);
    if (stopping) {
      err = ECANCELED;
      break;
    }
    // Settled as it was at the last try: the guest has finished, and what it wrote is not an image.
    if (!settled || (tried && tried->st_size == settled->st_size && tried->st_mtim.tv_sec == settled->st_mtim.tv_sec &&
                     tried->st_mtim.tv_nsec == settled->st_mtim.tv_nsec))
      break;
    tried = settled;
    if (::lseek(job.fd, 0, SEEK_SET) != 0) {
      err = errno;
      break;
    }
    err = plrCopyScreenshot(job, stopping);
  }
  ::close(job.fd);
  if (err == EAGAIN) {
    XLOGF_W("plrOnScreenshotSavedHcall: screenshot {} not moved: it was still being written or is not a whole image",
            job.source.string());
    return;
  }
  if (err == EFBIG) {
    XLOGF_W("plrOnScreenshotSavedHcall: screenshot {} refused: larger than {} bytes", job.source.string(),
            kPlrScreenshotMaxBytes);
  } else if (err == ECANCELED) {
    XLOGF_W("plrOnScreenshotSavedHcall: screenshot {} not moved: the player is stopping", job.source.string());
  } else if (err != 0) {
    XLOGF_E("plrOnScreenshotSavedHcall: screenshot {} not moved to {}: {}", job.source.string(), job.media.string(),
            std::strerror(err));
  }
  if (err != 0) return;
  std::error_code ec;
  fs::remove(job.source, ec);
  plrHandlersCallMainWindow("sidebar", "fOpenScreenshotSavedPopup", {QString::fromStdString(job.name)});
}

void plrScreenshotMoverLoop() {
  PlrScreenshotMover& m = mover();
  std::unique_lock<std::mutex> lock(m.mutex);
  for (;;) {
    m.wake.wait(lock, [&] { return m.stopping || !m.queue.empty(); });
    if (m.stopping) break;
    PlrScreenshotCopy job = std::move(m.queue.front());
    m.queue.pop_front();
    m.busy = true;
    lock.unlock();
    plrFinishScreenshotCopy(job, m.stopping);
    lock.lock();
    m.busy = false;
    m.wake.notify_all();
  }
  for (PlrScreenshotCopy& job : m.queue) ::close(job.fd);
  m.queue.clear();
  m.wake.notify_all();
}

// Hands a copy to the mover; false (logged) when too many wait already.
bool plrQueueScreenshotCopy(PlrScreenshotCopy job) {
  PlrScreenshotMover& m = mover();
  std::lock_guard<std::mutex> lock(m.mutex);
  if (m.stopping || m.queue.size() >= kPlrScreenshotQueueMax) {
    XLOGF_W("plrOnScreenshotSavedHcall: screenshot {} not moved: {}", job.source.string(),
            m.stopping ? "the player is stopping" : "too many screenshots wait to be copied");
    return false;
  }
  if (!m.thread.joinable()) m.thread = std::thread(plrScreenshotMoverLoop);
  m.queue.push_back(std::move(job));
  m.wake.notify_all();
  return true;
}

}  // namespace

void plrFiniScreenshotMoves() {
  PlrScreenshotMover& m = mover();
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    m.stopping = true;
    thread = std::move(m.thread);
  }
  m.wake.notify_all();
  if (thread.joinable()) thread.join();
  std::lock_guard<std::mutex> lock(m.mutex);
  m.stopping = false;
}

void plrWaitScreenshotMovesForTest() {
  PlrScreenshotMover& m = mover();
  std::unique_lock<std::mutex> lock(m.mutex);
  m.wake.wait(lock, [&] { return m.queue.empty() && !m.busy; });
}

void plrSetScreenshotCopyForTest(bool always, std::function<void(const std::atomic<bool>&)> chunkHook) {
  PlrScreenshotMover& m = mover();
  std::lock_guard<std::mutex> lock(m.mutex);
  m.forceCopy = always;
  m.chunkHook = std::move(chunkHook);
}

int plrOnScreenshotSavedHcall(const char* filename) {
  const std::string name = plrBaseName(filename ? filename : "");
  const fs::path source = plrSharedFolderEntry(__func__, name, plrIsScreenshotName, false);
  if (source.empty()) return 0;
  std::string media = confGetString("lkv.media_folder");
  if (media.empty()) media = (fs::path(utlGetMyPicturesDir()) / "Larkvale").string();
  std::error_code ec;
  fs::create_directories(media, ec);
  bool copy = false;
  {
    PlrScreenshotMover& m = mover();
    std::lock_guard<std::mutex> lock(m.mutex);
    copy = m.forceCopy;
  }
  std::string placed = name;
  int err = ec ? ec.value() : 0;
  if (!ec && !copy) {
    // Moved under a name nothing in the media folder holds: a file of the user's, a link included, is
    // never replaced.
    const int dir = ::open(media.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    err = dir < 0 ? errno : plrPlaceNoReplace(AT_FDCWD, source.c_str(), dir, placed);
    if (dir >= 0) ::close(dir);
  }
  if (copy || err == EXDEV) {
    // The media folder lies on another volume: the mover copies the file, then removes the original.
    PlrScreenshotCopy job{::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC), source, media, name};
    struct stat st {};
    if (job.fd < 0 || ::fstat(job.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      XLOGF_E("{}: screenshot {} not opened: {}", __func__, source.string(), std::strerror(errno));
      if (job.fd >= 0) ::close(job.fd);
      return 0;
    }
    if (uint64_t(st.st_size) > kPlrScreenshotMaxBytes) {
      XLOGF_W("{}: screenshot {} refused: {} bytes, larger than {} bytes", __func__, source.string(),
              uint64_t(st.st_size), kPlrScreenshotMaxBytes);
      ::close(job.fd);
      return 0;
    }
    const int fd = job.fd;
    if (!plrQueueScreenshotCopy(std::move(job))) ::close(fd);
    return 0;
  }
  if (err != 0) {
    XLOGF_E("{}: screenshot {} not moved to {}: {}", __func__, source.string(), media, std::strerror(err));
    return 0;
  }
  if (placed != name) XLOGF_I("{}: {} holds \"{}\" already: saved as \"{}\"", __func__, media, name, placed);
  plrHandlersCallQml(plrCtx()->mainWindow, "sidebar", "fOpenScreenshotSavedPopup", {QString::fromStdString(placed)});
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
