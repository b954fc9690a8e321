// The scheme activation runtime: where a package's scheme files live, which copy wins, when they are
// read, written and installed, and under which lock.
#include "kmm/kmm.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileSystemWatcher>
#include <QTimer>
#include <QMetaObject>
#include <QQuickWindow>
#include <QTimeZone>
#include <QVariant>
#include <boost/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <chrono>
#include <optional>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <vector>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "appc/appc.h"
#include "effect/effect.h"
#include "imap/imap.h"
#include "imap/imap_key_members.h"
#include "imgd/imgd.h"
#include "kmm/kmm_backend.h"
#include "kmm/kmm_cfg.h"
#include "kmm/kmm_internal.h"
#include "ui/ui.h"
#include "utl/utl.h"
#include "utl/utl_qfile.h"
#include "xpl/xjson_arena.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_KMM;

namespace fs = std::filesystem;

namespace {

using KmmLock = std::lock_guard<std::recursive_mutex>;

// The guest can write the scheme folder: a larger file is refused before it is read.
constexpr uintmax_t kKmmMaxFileBytes = 8u << 20;
constexpr int64_t kKmmRecentlyDisplayedMs = 10000;

fs::path kmmSchemeFolder() { return utlDataDir() / "Engine" / "UserData" / "InputMapper"; }

// The ".cfg" file of a package; the name itself must be a package name ("x" is none, "x.cfg" would be).
fs::path kmmSchemeFile(const fs::path& folder, const std::string& package) {
  if (!appcIsValidPackageName(package)) return {};
  return appcResolveInFolder(folder, package + ".cfg");
}

// Only a regular file of at most kKmmMaxFileBytes is read (the reader logs what it refuses): the
// caller holds the kmm lock, which a FIFO's open or a huge file would hold for as long.
KmmCfg kmmCfgReadFile(const std::string& package, const fs::path& file) {
  // The tree's nodes come from one arena, made and freed in one step (made and freed node by node, or
  // copied node by node off the arena, they cost a package switch about as much as the parse itself).
  // The tree stays as the data's file base, which a later save merges against, and the arena lives as
  // long as it: the base is only read (a copy of it must name its own storage, as the arena serves one
  // thread at a time).
  struct Tree {
    Tree() : json(boost::json::storage_ptr(&arena)) {}
    boost::json::monotonic_resource arena;
    // On the arena, so that the parsed tree is moved in, not copied; destroyed before its arena.
    boost::json::value json;
  };
  auto tree = std::make_shared<Tree>();
  tree->json = xjsonReadFromFileIn(file.string(), &tree->arena, kKmmMaxFileBytes);
  KmmCfg cfg = kmmCfgFromJson(package, tree->json);
  cfg.fileBase = std::shared_ptr<const boost::json::value>(tree, &tree->json);
  return cfg;
}

// The file as this program writes it (its members in its order): the same data reads and compares the
// same whoever wrote it. Raises what the reader raises.
boost::json::value kmmNormalizedFile(const std::string& package, const boost::json::value& json) {
  return kmmCfgToJson(kmmCfgFromJson(package, json));
}

// The package's user copy, or its base file when there is no user copy or it cannot be read; the
// caller resolved both paths and looked for the user copy once (a switch reads the file right after).
KmmCfg kmmCfgReadPackageFiles(const std::string& package, const fs::path& user, const fs::path& base,
                              bool userExists) {
  KmmCfg cfg;
  if (!userExists) {
    // The package the user never edited: its base file is the scheme.
    XLOGF_I("{}: no user copy {}, reading {}", "kmmCfgLoadForPackage", user.string(), base.string());
    cfg = kmmCfgReadFile(package, base);
  } else {
    try {
      cfg = kmmCfgReadFile(package, user);
    } catch (const std::exception& e) {
      XLOGF_E("{}: failed to parse cfg file: filename {}, exc {}", "kmmCfgLoadForPackage", user.string(), e.what());
      cfg = kmmCfgReadFile(package, base);
    }
  }
  cfg.package = package;
  return cfg;
}


// The effects' images of the package; none for a value that is no object.
std::vector<KmmImage> kmmLoadEffectImages(const std::string& package) {
  std::vector<KmmImage> images;
  const boost::json::value value = effectResLoadImages(package);
  if (value.is_null()) return images;
  if (!value.is_object()) {
    XLOGF_E("{}: effect images of {} are not an object", __func__, package);
    return images;
  }
  const boost::json::value* list = value.as_object().if_contains("Images");
  if (!list) return images;
  try {
    for (const boost::json::value& image : list->as_array()) images.push_back(kmmImageFromJson(image));
  } catch (const std::exception& e) {
    XLOGF_E("{}: effect images of {} not read: {}", __func__, package, e.what());
    images.clear();
  }
  return images;
}

int64_t kmmLastCloudUpdate(const KmmCfg& cfg) {
  const QString& text = cfg.MetaData.CloudUpdateTimeUTC;
  const int64_t seconds = kmmCloudTimeSecs(text);
  if (!kmmCloudTimeValid(text)) {
    XLOGF_I("CloudUpdateTimeUTC not found, epoch time for cfg {} {} ", cfg.package, seconds);
  } else {
    XLOGF_I("Parsed epoch time for cfg {} {} not parsed string {}", cfg.package, seconds, text.toStdString());
  }
  return seconds;
}

// Data that a new installation replaced, freed on a thread of its own: freeing the thousands of objects
// of a large scheme file, and the allocator's tidying after them, took a third of a package switch,
// with the kmm lock held and key input waiting for it.
class KmmReleaser {
 public:
  void release(KmmCfg&& current, KmmCfg&& saved) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::make_unique<KmmCfg>(std::move(current)));
      queue_.push_back(std::make_unique<KmmCfg>(std::move(saved)));
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    wake_.notify_one();
  }

 private:
  void run() {
    xthrSetName("kmm-release");
#ifdef __linux__
    // Background work (SCHED_BATCH): woken by a switch, it waits for the switching thread's time slice
    // to end rather than taking its processor at once, freeing while the switch still reads.
    const sched_param param{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
#endif
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !queue_.empty(); });
      std::vector<std::unique_ptr<KmmCfg>> batch;
      batch.swap(queue_);
      lock.unlock();
      batch.clear();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::unique_ptr<KmmCfg>> queue_;
  bool started_ = false;
};

KmmReleaser& kmmReleaser() {
  static KmmReleaser* releaser = new KmmReleaser();  // never freed: its thread runs until the process ends
  return *releaser;
}

// Makes `cfg` current (the saved copy follows) and installs it; the previous data, which the input
// mapping runtime points into, lives until the new installation is in. The caller holds the kmm lock.
void kmmReplaceCurrentCfg(KmmCfg cfg) {
  KmmContext& k = kmmCtx();
  KmmCfg previous = std::move(k.currentCfg);
  KmmCfg previousSaved = std::move(k.savedCfg);
  k.currentCfg = std::move(cfg);
  k.savedCfg = kmmCfgCopy(k.currentCfg);
  kmmApplyActiveScheme();
  kmmReleaser().release(std::move(previous), std::move(previousSaved));
  // Told on the GUI thread once the caller's work under the lock is done (the app's gamepad choice
  // follows the new data).
  if (KmmBackend* backend = k.backend) {
    QMetaObject::invokeMethod(
        backend,
        [backend] {
          emit backend->hasGamepadControlsChanged();
          emit backend->gamepadControlsSelectedChanged();
        },
        Qt::QueuedConnection);
  }
}

// The package's gamepad-controls choice after a switch to it.
void kmmUpdateGamepadControls(KmmContext& k, const std::string& package) {
  auto [entry, added] = k.gamepadControls.try_emplace(package, 0);
  if (added)
    entry->second = k.gamepadConnected ? 1 : 0;
  else if (entry->second == 3)
    entry->second = 1;
  if (k.currentCfg.activeSchemeIndex != -1 && !kmmCfgActiveScheme(k.currentCfg).hasGamepadBindings)
    entry->second = 0;
}

}  // namespace

KmmContext& kmmCtx() {
  static KmmContext* context = new KmmContext();  // never freed: installed data points into it
  return *context;
}

namespace {

QDateTime kmmCloudTime(const QString& text) {
  QDateTime time = QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  time.setTimeZone(QTimeZone::utc());
  return time;
}

}  // namespace

bool kmmCloudTimeValid(const QString& text) { return !text.isEmpty() && kmmCloudTime(text).isValid(); }

int64_t kmmCloudTimeSecs(const QString& text) {
  return kmmCloudTimeValid(text) ? kmmCloudTime(text).toSecsSinceEpoch() : kKmmDefaultCloudTime;
}

// The package's data, or default data when neither file can be read.
KmmCfg kmmCfgLoadOrDefault(const std::string& package) {
  const fs::path user = kmmUserFilePath(package);
  const fs::path base = user.empty() ? fs::path() : kmmBaseFilePath(package);
  if (user.empty() || base.empty()) return kmmCfgLoadForPackage(package);  // refused, with its log line
  // A package nobody made a scheme for has neither file: that is no error.
  std::error_code ec;
  const bool userExists = fs::exists(user, ec);
  if (!userExists && !fs::exists(base, ec)) {
    XLOGF_I("{}: package {} has no scheme file, default data used", "kmmCfgLoadForPackage", package);
    KmmCfg cfg;
    cfg.package = package;
    return cfg;
  }
  try {
    return kmmCfgReadPackageFiles(package, user, base, userExists);
  } catch (const std::exception& e) {
    XLOGF_E("{}: failed to parse cfg file: filename {}, exc {}", "kmmCfgLoadForPackage", base.string(), e.what());
  }
  KmmCfg cfg;
  cfg.package = package;
  return cfg;
}

// The renderer's thread writes positions into the installed definitions under the
// input mapping runtime's lock, so a copy of the current data holds that lock (after the kmm lock).
KmmCfg kmmCfgCopy(const KmmCfg& cfg) {
  KmmContext& k = kmmCtx();
  if (&cfg != &k.currentCfg) return cfg;
  KmmLock lock(k.lock);
  ImapLockGuard imapLock(imapCtx()->imapLock);
  return cfg;
}

// ---- Start-up and per-app

int kmmInit(QQuickWindow* playerWindow, std::function<void()> relayout) {
  KmmContext& k = kmmCtx();
  {
    KmmLock lock(k.lock);
    // The guest can boot before the player's window is made: a null window keeps the one already set.
    if (playerWindow) k.playerWindow = playerWindow;
    k.parserVersion = QStringLiteral("17");
  }
  k.keyMappingEnabled = true;
  kmmRunAfterFirstFrame([relayout = std::move(relayout)] {
    // The window as it stands when the GUI thread runs this; a later one comes by kmmSetPlayerWindow.
    QQuickWindow* window = nullptr;
    {
      KmmContext& c = kmmCtx();
      KmmLock lock(c.lock);
      window = c.playerWindow;
    }
    kmmOverlayInit(window, relayout);
    kmmEditorCreateComponents(window);
    kmmWatchSchemeFiles();
  });
  return 0;
}

namespace {

// The selected scheme of a file as this program writes it, or null.
const boost::json::value* kmmSelectedSchemeOf(const boost::json::value& file) {
  const boost::json::value* list = file.as_object().if_contains("ControlSchemes");
  if (!list || !list->is_array()) return nullptr;
  for (const boost::json::value& scheme : list->get_array())
    if (const boost::json::value* sel = scheme.is_object() ? scheme.get_object().if_contains("Selected") : nullptr;
        sel && sel->is_bool() && sel->get_bool())
      return &scheme;
  return nullptr;
}

// A toast on the player's window, called on the window's thread; nothing here waits for it.
void kmmTellOnPlayerWindow(const QString& text) {
  QQuickWindow* window = kmmCtx().playerWindow;
  if (!window) {
    XLOGF_W("kmm: no player's window tells: {}", text.toStdString());
    return;
  }
  XLOGF_I("kmm: the player's window tells: {}", text.toStdString());
  QMetaObject::invokeMethod(
      window,
      [window, text] {
        if (!QMetaObject::invokeMethod(window, "fShowToast", Q_ARG(QVariant, QVariant(text))))
          XLOG_W("kmm: fShowToast of the player's window not called");
      },
      Qt::QueuedConnection);
}

// A choice of scheme the file could not take is not in use: the user learns it on the player's window.
void kmmTellNotSaved() {
  kmmTellOnPlayerWindow(QCoreApplication::translate("QObject", "Game controls could not be saved. Choose them again."));
}

}  // namespace

void kmmWatchSchemeFiles() {
  static QFileSystemWatcher* watcher = nullptr;
  if (watcher || !QCoreApplication::instance()) return;
  watcher = new QFileSystemWatcher(QCoreApplication::instance());
  // The folders, not the file: a save replaces the file by a rename, which ends a watch on the file.
  // The scheme folder tells when the folder of the users' copies is made.
  const auto watchFolders = [] {
    for (const fs::path& folder : {kmmSchemeFolder(), kmmUserFilesFolder()}) {
      const QString path = QString::fromStdString(folder.string());
      std::error_code ec;
      if (fs::is_directory(folder, ec) && !watcher->directories().contains(path)) watcher->addPath(path);
    }
  };
  watchFolders();
  static bool queued = false;
  QObject::connect(watcher, &QFileSystemWatcher::directoryChanged, watcher, [watchFolders] {
    if (std::exchange(queued, true)) return;
    // A burst of changes (the temporary file made, renamed) is read once.
    QTimer::singleShot(100, QCoreApplication::instance(), [watchFolders] {
      queued = false;
      watchFolders();
      kmmReloadIfChangedElsewhere();
    });
  });
}

bool kmmReloadIfChangedElsewhere() {
  KmmContext& k = kmmCtx();
  KmmLock lock(k.lock);
  if (k.package.empty()) return false;
  const fs::path user = kmmUserFilePath(k.package);
  std::error_code ec;
  if (user.empty() || !fs::exists(user, ec)) return false;
  try {
    KmmCfg now = kmmCfgReadFile(k.package, user);
    const boost::json::value nowJson = kmmCfgToJson(now);
    std::optional<boost::json::value> wasJson;
    if (k.currentCfg.fileBase) {
      try {
        wasJson = kmmNormalizedFile(k.package, *k.currentCfg.fileBase);
        if (*wasJson == nowJson) return false;
      } catch (const std::exception&) {
      }
    }
    XLOGF_I("{}: {} was saved by another instance; its schemes are installed", __func__, user.string());
    // The user learns when the controls in use change under them: another scheme selected, or the
    // selected one changed.
    const boost::json::value* wasActive = wasJson ? kmmSelectedSchemeOf(*wasJson) : nullptr;
    const boost::json::value* nowActive = kmmSelectedSchemeOf(nowJson);
    if (wasActive && (!nowActive || *wasActive != *nowActive)) {
      const QString name = QString::fromStdString(std::string(wasActive->at("Name").as_string()));
      XLOGF_W("{}: another instance changed the controls in use (scheme \"{}\")", __func__, name.toStdString());
      kmmTellOnPlayerWindow(
          QCoreApplication::translate("QObject", "Another instance changed the controls in use (%1); its version is now in use.")
              .arg(name));
    }
    now.package = k.package;
    kmmReplaceCurrentCfg(std::move(now));
    return true;
  } catch (const std::exception& e) {
    XLOGF_W("{}: {} cannot be read: {}", __func__, user.string(), e.what());
    return false;
  }
}

void kmmSetPlayerWindow(QQuickWindow* playerWindow) {
  KmmContext& k = kmmCtx();
  {
    KmmLock lock(k.lock);
    k.playerWindow = playerWindow;
  }
  kmmOverlaySetPlayerWindow(playerWindow);
}

int kmmOnActivityDisplayed(const std::string& package) {
  KmmContext& k = kmmCtx();
  KmmLock lock(k.lock);
  if (package == k.package) return 0;
  k.package = package;
  k.recentlyDisplayed = true;
  const uint64_t count = ++k.switchCount;
  xtimerAdd(xtimeMsToUs(kKmmRecentlyDisplayedMs), [count] {
    KmmContext& c = kmmCtx();
    if (c.switchCount == count) c.recentlyDisplayed = false;
  });
  kmmReplaceCurrentCfg(kmmCfgLoadOrDefault(package));
  kmmUpdateGamepadControls(k, package);

  AppcAppInfo info;
  AppcInstance* apps = appcGetInstance();
  if (!apps || apps->getApp(package, info) != 0) return 0;
  if (std::find(k.cloudCheckedPackages.begin(), k.cloudCheckedPackages.end(), package) != k.cloudCheckedPackages.end())
    return 0;
  kmmFetchCfgForPackage(package, false, kmmLastCloudUpdate(k.currentCfg));
  return 0;
}

int kmmOnUpgradeEffect(const std::string& package) {
  XLOGF_I("[{}] package={}", __func__, package);
  KmmContext& k = kmmCtx();
  {
    KmmLock lock(k.lock);
    if (package == k.package) {
      kmmApplyActiveScheme();
      return 0;
    }
  }
  return kmmOnActivityDisplayed(package);
}

// ---- Scheme data

fs::path kmmBaseFilePath(const std::string& package) { return kmmSchemeFile(kmmSchemeFolder(), package); }

fs::path kmmUserFilesFolder() { return kmmSchemeFolder() / "UserFiles"; }

fs::path kmmUserFilePath(const std::string& package) { return kmmSchemeFile(kmmUserFilesFolder(), package); }

KmmCfg kmmCfgLoadForPackage(const std::string& package) {
  const fs::path user = kmmUserFilePath(package);
  const fs::path base = user.empty() ? fs::path() : kmmBaseFilePath(package);
  if (user.empty() || base.empty()) {
    XLOGF_W("{}: package \"{}\" refused, default data used", __func__, package);
    KmmCfg cfg;
    cfg.package = package;
    return cfg;
  }
  std::error_code ec;
  return kmmCfgReadPackageFiles(package, user, base, fs::exists(user, ec));
}

namespace {

// The file's JSON of `cfg`, with this program's parser version when asked.
boost::json::value kmmCfgJsonForSave(const KmmCfg& cfg, bool setParserVersion) {
  KmmContext& k = kmmCtx();
  // Converting the current data holds the locks a copy of it needs.
  std::unique_lock<std::recursive_mutex> lock(k.lock, std::defer_lock);
  std::unique_lock<std::recursive_mutex> imapLock(imapCtx()->imapLock, std::defer_lock);
  if (&cfg == &k.currentCfg || setParserVersion) lock.lock();
  const QString parserVersion = k.parserVersion;
  if (&cfg == &k.currentCfg) {
    imapLock.lock();
  } else if (lock.owns_lock()) {
    lock.unlock();
  }
  boost::json::value json = kmmCfgToJson(cfg);
  if (setParserVersion) {
    boost::json::value& meta = json.as_object()["MetaData"];
    if (!meta.is_object()) meta = boost::json::object();
    meta.as_object()["ParserVersion"] = parserVersion.toStdString();
  }
  return json;
}

// Every process saves scheme files under this lock, so that each save merges into what the last left.
XmutexNamed& kmmSchemeFilesMutex() {
  static XmutexNamed* mutex = [] {
    auto* m = new XmutexNamed;
    m->init(utlGetObjectName("kmm_schemes"));
    return m;
  }();
  return *mutex;
}

constexpr int kKmmLockWaitMs = 2000;

bool kmmLockSchemeFiles() {
  XmutexNamed& mutex = kmmSchemeFilesMutex();
  // Between processes: a real bounded wait, never the injectable clock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kKmmLockWaitMs);
  while (!mutex.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The names under which the last save on this thread kept another instance's version of a scheme both
// changed (kmmTakeMergedCopies).
thread_local std::vector<std::string> tMergedCopies;

// What a save of `cfg`, converted to `ours`, writes to the user copy `user`: when another instance
// changed the file since `cfg` was read, the changes merged into it by scheme. A user copy that cannot
// be read counts as none; with `setAside` it is moved aside first (never replaced by a save: what it
// holds may still be recovered from the copy), its new name in `keptAside`. Raises what the
// conversions raise.
boost::json::value kmmUserCopyToWrite(boost::json::value ours, const KmmCfg& cfg, const std::string& package,
                                      const fs::path& user, bool setAside, std::string* keptAside) {
  // What the user copy holds now: another instance may have saved it since this data was read.
  std::error_code ec;
  if (!fs::exists(user, ec)) return ours;
  std::optional<boost::json::value> theirs;
  try {
    theirs = kmmNormalizedFile(package, xjsonReadFromFileIn(user.string(), {}, kKmmMaxFileBytes));
  } catch (const std::exception& e) {
    if (setAside) {
      XLOGF_W("{}: the user copy {} cannot be read ({}); it is set aside", "kmmCfgSaveForPackage", user.string(),
              e.what());
      const std::string aside = utlKeepUnusableFile(user.string(), "kmmCfgSaveForPackage");
      if (keptAside) *keptAside = aside;
    }
  }
  std::optional<boost::json::value> was;
  try {
    if (cfg.fileBase) {
      was = kmmNormalizedFile(package, *cfg.fileBase);
    } else if (const fs::path provider = kmmBaseFilePath(package); !provider.empty() && fs::exists(provider, ec)) {
      // Data that came from no file read here (the provider's file as the cloud sent it) was the
      // provider's file: both instances' first user copies are changes to it.
      was = kmmNormalizedFile(package, xjsonReadFromFileIn(provider.string(), {}, kKmmMaxFileBytes));
    }
  } catch (const std::exception&) {
  }
  if (theirs && (!was || *theirs != *was)) {
    if (setAside)
      XLOGF_I("{}: {} was changed by another instance; the changes are merged by scheme", "kmmCfgSaveForPackage",
              user.string());
    ours = kmmNormalizedFile(package,
                             kmmMergeSchemeFiles(was ? &*was : nullptr, ours, *theirs, setAside ? &tMergedCopies : nullptr));
  }
  return ours;
}

}  // namespace

int kmmCfgSaveToFile(const KmmCfg& cfg, const fs::path& file, bool setParserVersion) {
  try {
    boost::json::value json = kmmCfgJsonForSave(cfg, setParserVersion);
    if (file.empty()) throw std::invalid_argument("no file name");
    xjsonWriteToFile(json, file.string(), kKmmMaxFileBytes);
    return 0;
  } catch (const std::exception& e) {
    XLOGF_E("{}: failed to write cfg to file: filename {}, exc {}", __func__, file.string(), e.what());
    return -1;
  }
}

int kmmCfgSaveForPackage(const KmmCfg& cfg, const std::string& package) { return kmmCfgSaveMerged(cfg, package, nullptr); }

std::vector<std::string> kmmTakeMergedCopies() { return std::exchange(tMergedCopies, {}); }

int kmmCfgSaveMerged(const KmmCfg& cfg, const std::string& package, KmmCfg* nowInFile, std::string* keptAside) {
  if (keptAside) keptAside->clear();
  tMergedCopies.clear();
  const fs::path user = kmmUserFilePath(package);
  const fs::path base = user.empty() ? fs::path() : kmmBaseFilePath(package);
  if (user.empty() || base.empty()) {
    XLOGF_W("{}: package \"{}\" refused, nothing written", "kmmCfgSaveForPackage", package);
    return -1;
  }
  // Converted before the machine-wide lock is taken: the conversion takes the kmm lock, which callers
  // may hold already, and no lock is taken under the machine-wide one.
  boost::json::value ours;
  try {
    ours = kmmCfgJsonForSave(cfg, true);
  } catch (const std::exception& e) {
    XLOGF_E("{}: failed to write cfg to file: filename {}, exc {}", "kmmCfgSaveToFile", user.string(), e.what());
    return -1;
  }
  if (!kmmLockSchemeFiles()) {
    XLOGF_W("{}: the scheme files are locked by another instance; {} not saved", "kmmCfgSaveForPackage", package);
    return -1;
  }
  int result = -1;
  try {
    ours = kmmUserCopyToWrite(std::move(ours), cfg, package, user, true, keptAside);
    std::error_code ec;
    // A user copy that cannot be made would leave the user's schemes in the base file, where the next
    // cloud update overwrites them: the base file is written only when the folder cannot be made.
    fs::create_directories(user.parent_path(), ec);
    if (ec) XLOGF_E("{}: cannot make {}: {}", "kmmCfgSaveInSchemeFolder", user.parent_path().string(), ec.message());
    const fs::path target = ec ? base : user;
    xjsonWriteToFile(ours, target.string(), kKmmMaxFileBytes);
    // The new base is the file as written, read back under the lock: the text keeps fewer digits than
    // the data in memory, and a base taken from memory would make the next save of the same copy (or
    // the folder watcher) take this save for another instance's.
    if (nowInFile) *nowInFile = kmmCfgReadFile(package, target);
    result = 0;
  } catch (const std::exception& e) {
    XLOGF_E("{}: failed to write cfg to file: filename {}, exc {}", "kmmCfgSaveToFile", user.string(), e.what());
  }
  kmmSchemeFilesMutex().unlock();
  return result;
}

bool kmmCfgSaveTooLarge(const KmmCfg& cfg, uint64_t* bytes) {
  if (bytes) *bytes = 0;
  const fs::path user = kmmUserFilePath(cfg.package);
  if (user.empty()) return false;
  try {
    // Read without the machine-wide lock: every save replaces the file whole, so the read sees one
    // save's file, and the save itself merges again with what is there by then.
    const boost::json::value json =
        kmmUserCopyToWrite(kmmCfgJsonForSave(cfg, true), cfg, cfg.package, user, false, nullptr);
    // The writer writes compact what would pass the limit indented: the file fits when its compact
    // text does.
    const uint64_t size = boost::json::serialize(json).size();
    if (bytes) *bytes = size;
    return size > kKmmMaxFileBytes;
  } catch (const std::exception& e) {
    XLOGF_W("{}: {}: {}", __func__, user.string(), e.what());
    return false;
  }
}

int kmmCfgSaveInSchemeFolder(const KmmCfg& cfg, const fs::path& file, bool setParserVersion) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) XLOGF_E("{}: cannot make {}: {}", __func__, file.parent_path().string(), ec.message());
  try {
    const boost::json::value json = kmmCfgJsonForSave(cfg, setParserVersion);
    if (!kmmLockSchemeFiles()) {
      XLOGF_W("{}: the scheme files are locked by another instance; {} not saved", __func__, file.string());
      return -1;
    }
    try {
      xjsonWriteToFile(json, file.string(), kKmmMaxFileBytes);
    } catch (...) {
      kmmSchemeFilesMutex().unlock();
      throw;
    }
    kmmSchemeFilesMutex().unlock();
    return 0;
  } catch (const std::exception& e) {
    XLOGF_E("{}: failed to write cfg to file: filename {}, exc {}", "kmmCfgSaveToFile", file.string(), e.what());
    return -1;
  }
}

KmmCfg kmmGetSavedCfg() {
  KmmContext& k = kmmCtx();
  KmmLock lock(k.lock);
  return k.savedCfg;
}

int kmmSetActiveCfg(KmmCfg& cfg, bool save, std::string* keptAside) {
  KmmContext& k = kmmCtx();
  // Data that could not be written is not installed: the game stays on what the file holds, and the
  // caller keeps the change as unsaved (the window says so). Once written, what the file now holds is
  // installed (another instance's changes merged in).
  KmmCfg inFile;
  if (keptAside) keptAside->clear();
  const bool saved = !save || kmmCfgSaveMerged(cfg, cfg.package, &inFile, keptAside) == 0;
  if (!saved) {
    XLOGF_W("{}: the data of {} is not saved; the installed controls stay as the file holds them", __func__,
            cfg.package);
    return kKmmNotSaved;
  }
  // The saving side takes the new base: a later save of the same copy (the editor's working copy)
  // then tells its own earlier save from another instance's change.
  if (save) cfg.fileBase = inFile.fileBase;
  KmmLock lock(k.lock);
  if (cfg.package != k.package) {
    XLOGF_W("{}: package in front is {}, data of {} ignored", __func__, k.package, cfg.package);
    return -1;
  }
  // Built aside first: `cfg` may be the current data itself.
  kmmReplaceCurrentCfg(save ? std::move(inFile) : kmmCfgCopy(cfg));
  return 0;
}

void kmmApplyActiveScheme() {
  KmmContext& k = kmmCtx();
  KmmLock lock(k.lock);
  KmmCfg& cfg = k.currentCfg;
  KmmScheme* scheme = cfg.activeSchemeIndex != -1 ? &kmmCfgActiveScheme(cfg) : nullptr;
  std::vector<ImapControl*> definitions;
  if (scheme) {
    // A control bound to a key name the vocabulary does not know would never fire: it is left out, and
    // the log says which one.
    for (size_t i = 0; i < scheme->GameControls.size(); ++i) {
      ImapControl* control = scheme->GameControls[i]->getImapControl();
      if (const std::string member = imapUnknownKeyMember(*control); !member.empty()) {
        XLOGF_W("{}: package {} scheme \"{}\": control {} ({}) has an unknown key name in {}, not installed", __func__,
                cfg.package, scheme->Name.toStdString(), i, imapControlTypeName(*control), member);
        continue;
      }
      definitions.push_back(control);
    }
  }
  imapSetControls(definitions, scheme ? cfg.package : std::string());

  // The records image detection is given; the old ones stay alive until it has the new ones.
  std::vector<KmmImage> schemeImages;
  std::vector<KmmImage> effectImages;
  const bool detection = imapIsImageDetectionEnabled();
  if (detection) {
    if (scheme) {
      ImapLockGuard imapLock(imapCtx()->imapLock);
      schemeImages = scheme->Images;
    }
    effectImages = kmmLoadEffectImages(cfg.package);
    std::vector<ImgdTrackedImage*> list;
    for (std::vector<KmmImage>* part : {&schemeImages, &effectImages}) {
      for (KmmImage& image : *part) {
        image.wantPosition = imapIsImageUsedInPositions(image.ImageId);
        imapAddTrackedImage(&image);
        list.push_back(&image);
      }
    }
    imgdUpdateTrackedImageInfo(
        list, cfg.package,
        [](const std::unordered_set<std::string>& found, const std::string&) { imapSetTags(found); }, 0);
    std::swap(k.installedImages, schemeImages);
    std::swap(k.effectImages, effectImages);
  }
  XLOGF_I("{}: package {} scheme \"{}\": {} controls installed, {} images, {} effect images", __func__, cfg.package,
          scheme ? scheme->Name.toStdString() : std::string(), definitions.size(), k.installedImages.size(),
          k.effectImages.size());
}

std::string kmmGetSelectedSchemeName(const std::string& package) {
  KmmCfg cfg = kmmCfgLoadOrDefault(package);
  return cfg.activeSchemeIndex != -1 ? kmmCfgActiveScheme(cfg).Name.toStdString() : std::string();
}

// ---- Scheme selection

void kmmSelectSchemeByName(KmmCfg& cfg, const QString& name) {
  KmmLock lock(kmmCtx().lock);
  KmmScheme* chosen = nullptr;
  int32_t position = 0;
  for (KmmScheme& scheme : cfg.ControlSchemes) {
    if (scheme.Name != name) {
      scheme.Selected = false;
    } else if (!chosen) {
      scheme.Selected = true;
      chosen = &scheme;
      cfg.activeSchemeIndex = position;
    } else if (!scheme.BuiltIn) {
      scheme.Selected = true;
      chosen->Selected = false;
      chosen = &scheme;
      cfg.activeSchemeIndex = position;
    }
    ++position;
  }
}

void kmmSetSelectedScheme(const std::string& name) {
  KmmContext& k = kmmCtx();
  KmmLock lock(k.lock);
  // The selection changes the installed data in place: the renderer's thread may write into it.
  KmmCfg cfg = kmmCfgCopy(k.currentCfg);
  kmmSelectSchemeByName(cfg, QString::fromStdString(name));
  if (kmmSetActiveCfg(cfg, true) == kKmmNotSaved) kmmTellNotSaved();
}

void kmmSelectBuiltInScheme(const std::string& name) {
  KmmContext& k = kmmCtx();
  KmmLock lock(k.lock);
  if (k.currentCfg.activeSchemeIndex == -1 || !kmmCfgActiveScheme(k.currentCfg).BuiltIn) return;
  const QString wanted = QString::fromStdString(name);
  const auto& schemes = k.currentCfg.ControlSchemes;
  const auto found = std::find_if(schemes.begin(), schemes.end(), [&](const KmmScheme& s) { return s.Name == wanted; });
  if (found == schemes.end()) return;
  const auto position = static_cast<int32_t>(std::distance(schemes.begin(), found));
  // Changed on a copy: the installed data stays as it is until the copy is installed.
  KmmCfg cfg = kmmCfgCopy(k.currentCfg);
  kmmCfgActiveScheme(cfg).Selected = false;
  std::next(cfg.ControlSchemes.begin(), position)->Selected = true;
  cfg.activeSchemeIndex = position;
  if (kmmSetActiveCfg(cfg, true) == kKmmNotSaved) kmmTellNotSaved();
}

QString kmmMakeUniqueSchemeName(const QStringList& names, const QString& base) {
  const int n = base.size();
  bool found = false;
  int highest = 0;
  for (const QString& name : names) {
    if (!name.startsWith(base, Qt::CaseInsensitive)) continue;
    found = true;
    if (name.size() > n + 3 && name.at(n) == QLatin1Char(' ') && name.at(n + 1) == QLatin1Char('(') &&
        name.endsWith(QLatin1Char(')'))) {
      bool ok = false;
      const int value = name.mid(n + 2, name.size() - n - 3).toInt(&ok);
      if (ok) highest = std::max(highest, value);
    }
  }
  return found ? QStringLiteral("%1 (%2)").arg(base).arg(highest + 1) : base;
}

bool kmmSchemeNameTaken(const QStringList& names, const QString& name) {
  const QString wanted = name.trimmed();
  return std::any_of(names.begin(), names.end(),
                     [&wanted](const QString& n) { return n.trimmed().compare(wanted, Qt::CaseInsensitive) == 0; });
}

// ---- Flags and forwarding

bool kmmToggleKeyMapping() {
  KmmContext& k = kmmCtx();
  const bool enabled = !k.keyMappingEnabled;
  imapSetKeyMappingEnabled(enabled);
  k.keyMappingEnabled = enabled;
  XLOGF_I("kmmToggleKeyMapping: key mapping {}", enabled ? "on" : "off");
  // The chips show what the keys do: none while the keys go to the game as they are.
  kmmOverlayFollowKeyMapping();
  return enabled;
}

bool kmmIsKeyMappingEnabled() { return kmmCtx().keyMappingEnabled; }

bool kmmIsRecentlyDisplayed() { return kmmCtx().recentlyDisplayed; }

void kmmPostOverlayUpdate() {
  KmmContext& k = kmmCtx();
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || k.overlayUpdatePending.exchange(true)) return;
  QMetaObject::invokeMethod(
      app,
      [] {
        KmmContext& c = kmmCtx();
        c.overlayUpdatePending = false;
        // The rebuild copies what it shows under the locks and makes the items with none held.
        kmmOverlayRebuild(c.currentCfg);
      },
      Qt::QueuedConnection);
}

void kmmCloseEditor() { kmmEditorClose(); }
void kmmRelayoutEditor() { kmmEditorRelayoutWindow(); }
void kmmSetEditorDirty() {
  ++kmmCtx().editorDirtyMarks;
  kmmEditorSetDirty();
}

void kmmSetGamepadConnected(bool connected) {
  KmmContext& k = kmmCtx();
  KmmLock lock(k.lock);
  if (connected != k.gamepadConnected) {
    if (!connected && k.playerWindow) {
      // Queued: nothing waits for the GUI thread under the kmm lock.
      QMetaObject::invokeMethod(
          k.playerWindow,
          [window = k.playerWindow] {
            QObject* sidebar = window->findChild<QObject*>(QStringLiteral("sidebar"));
            if (!sidebar || !QMetaObject::invokeMethod(sidebar, "fToggleGamepadControlsState",
                                                       Q_ARG(QVariant, QVariant(false))))
              XLOG_W("kmmSetGamepadConnected: the side bar's fToggleGamepadControlsState not called");
          },
          Qt::QueuedConnection);
    }
    for (auto& [package, value] : k.gamepadControls) value = !connected ? 0 : package == k.package ? 3 : 1;
  }
  k.gamepadConnected = connected;
}

bool kmmIsGamepadConnected() { return kmmCtx().gamepadConnected; }
