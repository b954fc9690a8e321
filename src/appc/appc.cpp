#include "appc/appc.h"

#include <atomic>
#include <cmath>
#include <regex>
#include <system_error>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include <sstream>

#include "utl/utl.h"
#include "utl/utl_picture.h"
#include "utl/utl_take_file.h"

#include <fcntl.h>
#include <unistd.h>

static constexpr int kLogTag = XLOG_TAG_APPC;

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr const char* kCacheFileName = "AppCache.json";
constexpr int64_t kDayUs = 86400LL * 1000000LL;

std::unique_ptr<AppcInstance> g_instance;

// "{2, No such file or directory}": the number and the system's text for it.
std::string errText(const std::error_code& ec) { return fmt::format("{{{}, {}}}", ec.value(), ec.message()); }

fs::path cacheDirOf(const std::string& instanceName) {
  return utlDataDir() / "Engine" / instanceName / "AppCache";
}

fs::path sharedFolder() { return utlDataDir() / "Engine" / "UserData" / "SharedFolder"; }

std::string mutexNameOf(const std::string& instanceName) {
  return utlGetGlobalObjectName("appc_" + instanceName);
}

std::string formatDate(int64_t localUs) {
  char buf[32];
  const size_t n = xtimeFormat(buf, sizeof(buf), "%d.%m.%Y", localUs);
  return std::string(buf, n);
}
std::string today() { return formatDate(xtimeNowUs()); }
std::string yesterday() { return formatDate(xtimeNowUs() - kDayUs); }

// Deletes a file, logging when it is not removed (absent included).
void removeLogged(const fs::path& path) {
  std::error_code ec;
  if (!fs::remove(path, ec)) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    XLOGF_W("File {} not removed, Error code {}", path.string(), errText(ec));
  }
}

// Reads a whole file; 0 or the Xerr of the failed step. `opened` tells an open failure apart.
int readWhole(const fs::path& path, std::string* text, bool* opened) {
  void* file = nullptr;
  *opened = false;
  int err = xfileOpen(&file, path.string(), XFILE_READ);
  if (err != 0) return err;
  *opened = true;
  uint64_t size = 0;
  err = xfileGetSize(&file, &size);
  if (err == 0) {
    text->resize(static_cast<size_t>(size));
    err = xfileReadAll(&file, text->data(), text->size());
  }
  xfileClose(&file);
  return err;
}

// Takes the icon the guest left as `sourceName` in the shared folder into the cache as `iconName`,
// through one descriptor (utlTakeFile: a link, a pipe, a second name of another file or a PNG that is
// not whole is refused), replacing the app's previous icon. 0 or an errno.
int takeGuestIcon(const std::string& sourceName, const fs::path& cacheDir, const std::string& iconName) {
  std::error_code ec;
  fs::create_directories(cacheDir, ec);
  const int from = ::open(sharedFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int err = from < 0 ? errno : 0;
  const int to = err ? -1 : ::open(cacheDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (err == 0 && to < 0) err = errno;
  if (err == 0) {
    UtlTakeRequest request;
    request.fromDir = from;
    request.name = sourceName;
    request.toDir = to;
    request.toName = "." + iconName + ".new";
    request.format = UtlFileFormat::Png;
    request.maxBytes = kAppcMaxIconBytes;
    // The guest reports the icon once it is written: nothing waits for it on the guest-call worker.
    request.settleUs = 0;
    request.waitUs = 0;
    std::string placed;
    err = utlTakeFile(request, &placed);
    // A few KiB of compressed rows can stand for a canvas of gigabytes: the copy's header says.
    if (err == 0) {
      char head[64];
      const int fd = ::openat(to, placed.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      const ssize_t n = fd < 0 ? -1 : ::pread(fd, head, sizeof head, 0);
      if (fd >= 0) ::close(fd);
      if (std::string why; n <= 0 || !utlPictureCanvasFits(head, size_t(n), kAppcMaxIconSide, &why)) {
        XLOGF_W("takeGuestIcon: the icon {} is refused: {}", xlogEscape(sourceName), n <= 0 ? "unreadable" : why);
        ::unlinkat(to, placed.c_str(), 0);
        err = EFBIG;
      }
    }
    // The cache folder is the player's own: the whole copy replaces the previous icon in one step.
    if (err == 0 && ::renameat(to, placed.c_str(), to, iconName.c_str()) != 0) {
      err = errno;
      ::unlinkat(to, placed.c_str(), 0);
    }
  }
  if (from >= 0) ::close(from);
  if (to >= 0) ::close(to);
  return err;
}

// The type numbers the cache's log lines have always used: 0 null, 1 bool, 2 number, 3 string,
// 4 array, 5 object.
int typeNumber(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return 0;
    case json::kind::bool_: return 1;
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return 2;
    case json::kind::string: return 3;
    case json::kind::array: return 4;
    case json::kind::object: return 5;
  }
  return 0;
}

// Member readers of one record. Each logs in the cache's format, with the line of its caller.
enum class Kind { String, Double, Bool };

const char* kindName(Kind k) { return k == Kind::String ? "String" : k == Kind::Double ? "Double" : "Bool"; }

bool kindMatches(const json::value& v, Kind k) {
  return k == Kind::String ? v.is_string() : k == Kind::Double ? v.is_number() : v.is_bool();
}

// The member, or null when it is missing or null.
const json::value* member(const json::object& obj, const char* key) {
  const json::value* v = obj.if_contains(key);
  return v && !v->is_null() ? v : nullptr;
}

bool checkRequired(const char* function, const json::object& obj, const char* key, Kind k,
                   int line = __builtin_LINE()) {
  const json::value* v = member(obj, key);
  if (!v) {
    XLOG_E("%s: %d: json value %s: Not defined", function, line, key);
    return false;
  }
  if (!kindMatches(*v, k)) {
    XLOG_E("%s: %d: json value %s: Invalid type %d expected %s", function, line, key, typeNumber(*v), kindName(k));
    return false;
  }
  return true;
}

// An optional member: true when absent (value left alone) or present with the right kind.
bool checkOptional(const char* function, const json::object& obj, const char* key, Kind k,
                   int line = __builtin_LINE()) {
  const json::value* v = member(obj, key);
  if (v && !kindMatches(*v, k)) {
    XLOG_E("%s: %d: json value %s: Invalid type %d expected %s", function, line, key, typeNumber(*v), kindName(k));
    return false;
  }
  return true;
}

std::string str(const json::value& v) { return std::string(v.get_string().c_str(), v.get_string().size()); }

}  // namespace

bool appcIsValidPackageName(const std::string& name) {
  static const std::regex grammar("^[A-Za-z][A-Za-z0-9_]*(\\.[A-Za-z0-9_]+)+$");
  return std::regex_match(name, grammar);
}

fs::path appcResolveInFolder(const fs::path& folder, const std::string& name) {
  if (!appcIsValidPackageName(name)) {
    XLOGF_W("Refused name \"{}\" for a file in {}", name, folder.string());
    return {};
  }
  // A link inside the folder must not lead out of it either.
  if (!utlStaysInFolder(folder, folder / name)) {
    XLOGF_W("Refused name \"{}\": it leads out of {}", name, folder.string());
    return {};
  }
  return folder / name;
}

AppcInstance::AppcInstance(const std::string& instanceName)
    : instanceName_(instanceName), cacheDir_(cacheDirOf(instanceName)) {
  fileMutex_.init(mutexNameOf(instanceName));
  loadFromFile();
}

fs::path AppcInstance::cacheFilePath() const { return cacheDir_ / kCacheFileName; }

void AppcInstance::loadFromFile() {
  const fs::path path = cacheFilePath();
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    XLOGF_W("File {} not present, Error code {}", path.string(), errText(ec));
    return;
  }
  std::lock_guard fileLock(fileMutex_);
  std::string text;
  bool opened = false;
  const int err = readWhole(path, &text, &opened);
  if (!opened) {
    // Possibly passing (another process, a scanner, a full descriptor table): the records are still
    // good, so the file stays and only this run starts empty.
    XLOGF_E("Could not open {}, error: {}, keeping the file", path.string(), xerrToString(err));
    return;
  }
  if (err != 0) {
    XLOGF_E("Could not read {}, error: {}, keeping the file", path.string(), xerrToString(err));
    return;
  }
  std::error_code parseEc;
  json::value doc = json::parse(text, parseEc);
  if (parseEc || !doc.is_array()) {
    XLOGF_E("Could not create JsonDocument from {} deleting the files", path.string());
    removeLogged(path);
    return;
  }
  if (readFromJsonObj(doc.get_array(), false) != 0) {
    XLOGF_E("Error in reading json object");
    removeLogged(path);
  }
}

int AppcInstance::getApp(const std::string& package, AppcAppInfo& info) {
  std::lock_guard lock(mutex_);
  auto it = apps_.find(package);
  if (it == apps_.end()) return -1;
  info = it->second;
  return 0;
}

std::map<std::string, AppcAppInfo> AppcInstance::getApps() {
  std::lock_guard lock(mutex_);
  return apps_;
}

int AppcInstance::readFromJsonObj(const json::array& array, bool keepLocalFields) {
  static constexpr const char* kFn = "AppcInstance::readFromJsonObj";
  std::lock_guard lock(mutex_);
  struct Local {
    std::string installDate;
    std::string orientation;
    bool isFullScreen;
  };
  std::map<std::string, Local> remembered;
  for (const auto& [package, app] : apps_) remembered[package] = {app.installDate, app.orientation, app.isFullScreen};
  apps_.clear();

  for (const json::value& element : array) {
    if (!element.is_object()) return -1;
    const json::object& obj = element.get_object();
    const bool ok = checkRequired(kFn, obj, "package", Kind::String) &&
                    checkRequired(kFn, obj, "activity", Kind::String) &&
                    checkRequired(kFn, obj, "appLabel", Kind::String) &&
                    checkRequired(kFn, obj, "versionCode", Kind::Double) &&
                    checkRequired(kFn, obj, "versionName", Kind::String) &&
                    checkOptional(kFn, obj, "isHomeApp", Kind::Bool) &&
                    checkOptional(kFn, obj, "installDate", Kind::String) &&
                    checkOptional(kFn, obj, "orientation", Kind::String) &&
                    checkOptional(kFn, obj, "isFullScreen", Kind::Bool);
    if (!ok) {
      apps_.clear();
      return -1;
    }
    AppcAppInfo app;
    app.package = str(obj.at("package"));
    // The package names the icon files; a name that is no package is refused, the others still count.
    if (!appcIsValidPackageName(app.package)) {
      XLOGF_W("{}: refused record of package \"{}\"", kFn, app.package);
      continue;
    }
    app.activity = str(obj.at("activity"));
    app.appLabel = str(obj.at("appLabel"));
    // Halves away from zero; out-of-range values clamp rather than overflow.
    const double code = std::round(obj.at("versionCode").to_number<double>());
    app.versionCode = code >= 2147483647.0 ? INT32_MAX : code <= -2147483648.0 ? INT32_MIN : static_cast<int32_t>(code);
    app.versionName = str(obj.at("versionName"));
    const json::value* v = member(obj, "isHomeApp");
    app.isHomeApp = v && v->get_bool();

    const auto local = remembered.find(app.package);
    const bool keep = keepLocalFields && local != remembered.end();
    v = member(obj, "installDate");
    app.installDate = v ? str(*v) : keep ? local->second.installDate : yesterday();
    v = member(obj, "orientation");
    app.orientation = v ? str(*v) : keep ? local->second.orientation : std::string();
    v = member(obj, "isFullScreen");
    app.isFullScreen = v ? v->get_bool() : keep ? local->second.isFullScreen : false;

    app.iconFileName = app.package + ".png";
    app.iconPath = cacheDir_ / app.iconFileName;
    apps_.emplace(app.package, std::move(app));  // the first entry of a package wins
  }
  return 0;
}

int AppcInstance::addPackage(const std::string& package, const std::string& activity, const std::string& appLabel,
                             int32_t versionCode, const std::string& versionName,
                             const std::string& iconSourceName, bool isHomeApp, bool isUpdate) {
  std::lock_guard fileLock(fileMutex_);
  const fs::path iconPath =
      appcIsValidPackageName(package) ? appcResolveInFolder(cacheDir_, package + ".png") : fs::path();
  if (iconPath.empty()) {
    XLOGF_E("addPackage: refused package \"{}\"", package);
    return -1;
  }
  {
    std::lock_guard lock(mutex_);
    AppcAppInfo app;
    app.package = package;
    app.activity = activity;
    app.appLabel = appLabel;
    app.versionCode = versionCode;
    app.versionName = versionName;
    app.iconFileName = package + ".png";
    app.iconPath = iconPath;
    app.isHomeApp = isHomeApp;
    const auto it = apps_.find(package);
    if (isUpdate && it != apps_.end()) {
      app.installDate = it->second.installDate;
      app.orientation = it->second.orientation;
      app.isFullScreen = it->second.isFullScreen;
    } else {
      app.installDate = today();
    }
    apps_[package] = std::move(app);
  }

  // The icon the guest left in the shared folder; a missing or refused one is only a warning.
  const int err = appcResolveInFolder(sharedFolder(), iconSourceName).empty()
                      ? EINVAL
                      : takeGuestIcon(iconSourceName, cacheDir_, iconPath.filename().string());
  if (err != 0)
    XLOGF_W("Error during addPackage {}, Error code {{{}, {}}}", iconPath.string(), err, utlTakeErrorText(err));
  return saveToFile();
}

int AppcInstance::removePackage(const std::string& package) {
  std::lock_guard fileLock(fileMutex_);
  fs::path iconPath;
  {
    std::lock_guard lock(mutex_);
    const auto it = apps_.find(package);
    if (it == apps_.end()) return 0;
    iconPath = it->second.iconPath;
  }
  removeLogged(iconPath);
  // Called on the guest-call worker, which must not unwind: a failure here keeps the record and the
  // file as they are and is reported as -1.
  const fs::path ico = cacheDir_ / (package + ".ico");
  std::error_code ec;
  fs::remove(ico, ec);
  if (ec) {
    XLOGF_E("removePackage: remove {} failed, Error code {}", ico.string(), errText(ec));
    return -1;
  }
  {
    std::lock_guard lock(mutex_);
    apps_.erase(package);
  }
  return saveToFile();
}

int AppcInstance::setFullScreen(const std::string& package, bool isFullScreen) {
  std::lock_guard fileLock(fileMutex_);
  {
    std::lock_guard lock(mutex_);
    const auto it = apps_.find(package);
    if (it != apps_.end()) it->second.isFullScreen = isFullScreen;
  }
  return saveToFile();
}

int AppcInstance::setOrientation(const std::string& package, const std::string& orientation) {
  std::lock_guard fileLock(fileMutex_);
  {
    std::lock_guard lock(mutex_);
    const auto it = apps_.find(package);
    if (it != apps_.end()) it->second.orientation = orientation;
  }
  return saveToFile();
}

int AppcInstance::setFullScreenForApps(const std::map<std::string, bool>& flags) {
  std::lock_guard fileLock(fileMutex_);
  {
    std::lock_guard lock(mutex_);
    for (const auto& [package, flag] : flags) {
      const auto it = apps_.find(package);
      if (it != apps_.end()) it->second.isFullScreen = flag;
    }
  }
  return saveToFile();
}

int AppcInstance::syncInstalledApps(const std::string& jsonText) {
  static constexpr const char* kFn = "AppcInstance::syncInstalledApps";
  std::lock_guard fileLock(fileMutex_);
  std::error_code parseEc;
  json::value parsed = json::parse(jsonText, parseEc);
  json::object message = !parseEc && parsed.is_object() ? std::move(parsed.get_object()) : json::object();
  if (!checkRequired(kFn, message, "filename", Kind::String)) return -1;

  const std::string fileName = str(message.at("filename"));
  if (!fileName.empty()) {
    const fs::path path = appcResolveInFolder(sharedFolder(), fileName);
    if (path.empty()) {
      XLOGF_E("{}: refused list file \"{}\"", kFn, fileName);
      return -1;
    }
    // The guest's file: read through one descriptor, without waiting for a pipe and within a bound.
    std::string text;
    const int err = utlReadBelow(sharedFolder().string(), path.string(), kAppcMaxListBytes, &text);
    if (err == ENOENT) {
      XLOGF_W("File {} not present, Error code {}", path.string(),
              errText(std::make_error_code(std::errc::no_such_file_or_directory)));
      return -1;
    }
    // Handed over once, whatever it holds: the name is removed, never what it may point to.
    removeLogged(path);
    if (err != 0) {
      XLOGF_E("{}: cannot read {}, error: {}", kFn, path.string(), utlReadBelowErrorText(err, kAppcMaxListBytes));
      return -1;
    }
    parsed = json::parse(text, parseEc);
    message = !parseEc && parsed.is_object() ? std::move(parsed.get_object()) : json::object();
  }

  const json::value* apps = message.if_contains("apps");
  if (!apps || !apps->is_array()) {
    XLOGF_E("{}: Error in reading appList as json array", kFn);
    return -1;
  }
  std::lock_guard lock(mutex_);
  // A list that cannot be read must not cost the records the cache already has.
  std::map<std::string, AppcAppInfo> previous = apps_;
  if (readFromJsonObj(apps->get_array(), true) != 0) {
    XLOGF_E("{}: Error in reading json object", kFn);
    apps_ = std::move(previous);
    return -1;
  }
  return saveToFile();
}

int AppcInstance::saveToFile() {
  // The machine-wide mutex first, as every operation takes it: holding the records' mutex while
  // waiting for it would deadlock against an operation that holds it and wants the records.
  std::lock_guard fileLock(fileMutex_);
  std::lock_guard lock(mutex_);
  json::array array;
  for (const auto& [package, app] : apps_) {
    json::object obj;
    obj["package"] = package;
    obj["activity"] = app.activity;
    obj["appLabel"] = app.appLabel;
    obj["versionCode"] = app.versionCode;
    obj["versionName"] = app.versionName;
    obj["iconFileName"] = app.iconPath.filename().string();
    obj["isHomeApp"] = app.isHomeApp;
    obj["installDate"] = app.installDate;
    obj["orientation"] = app.orientation;
    obj["isFullScreen"] = app.isFullScreen;
    array.push_back(std::move(obj));
  }

  std::error_code ec;
  if (!fs::is_directory(cacheDir_, ec)) {
    fs::create_directories(cacheDir_, ec);
    if (ec) {
      XLOGF_E("Failed to create dir {}, err: {}", cacheDir_.string(), errText(ec));
      return -1;
    }
  }
  const fs::path path = cacheFilePath();
  std::ostringstream out;
  xjsonPrettyPrint(json::value(std::move(array)), out);
  const std::string text = out.str();
  // The reader takes the whole file.
  if (xfileSaveWhole(path.string(), text.data(), text.size(), UINT64_MAX) != 0) {
    XLOGF_E("Error in writing to AppCache file {} failed", path.string());
    return -1;
  }
  return 0;
}

void appcInit(const std::string& instanceName) { g_instance = std::make_unique<AppcInstance>(instanceName); }

AppcInstance* appcGetInstance() { return g_instance.get(); }

int appcCopyInstance(const std::string& baseInstance, const std::string& newInstance) {
  // Instance names become folder names.
  static const std::regex instanceGrammar("^[A-Za-z0-9_]+$");
  if (!std::regex_match(baseInstance, instanceGrammar) || !std::regex_match(newInstance, instanceGrammar)) {
    XLOGF_E("appcCopyInstance: refused instance names \"{}\", \"{}\"", baseInstance, newInstance);
    return -1;
  }
  XmutexNamed baseMutex;
  baseMutex.init(mutexNameOf(baseInstance));
  const fs::path baseDir = cacheDirOf(baseInstance);
  const fs::path newDir = cacheDirOf(newInstance);
  std::error_code ec;
  if (!fs::is_directory(baseDir, ec)) {
    XLOGF_E("Base instance directory {} doesn't exist", baseDir.string());
    return -1;
  }
  fs::create_directory(newDir, ec);
  if (ec) {
    XLOGF_E("Failed to create directory {} for new instance {}", newDir.string(), newInstance);
    return -1;
  }
  std::lock_guard lock(baseMutex);
  return utlCopyRecursive(baseDir.string(), newDir.string()) == 0 ? 0 : -1;
}
