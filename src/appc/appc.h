// Installed-apps cache of the instance this process runs: the apps of the Android guest with their
// launch activity, label, version, icon, install date and the per-app choices of the user, kept in
// "AppCache.json" (with one "<package>.png" icon per app) in the folder "AppCache" of the instance's
// folder under "Engine", so that they are known before the guest has booted.
//
// Every write of the file happens under the instance's machine-wide mutex ("appc_" + instance
// name), which other processes of the product take as well. Lock order: that mutex before the
// in-process one.
//
// Names the guest hands over become file names only when they are one path component of the
// package grammar (^[A-Za-z][A-Za-z0-9_]*(\.[A-Za-z0-9_]+)+$) and the resulting path stays inside
// its folder (the shared folder or the cache folder); anything else is refused with a log line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/json/fwd.hpp>

#include "xpl/xpl.h"

// One cached app. A default record has empty strings, versionCode -1 and both flags false.
struct AppcAppInfo {
  std::string package;
  std::string activity;
  std::string appLabel;
  int32_t versionCode = -1;
  std::string versionName;
  std::string iconFileName;        // package + ".png"
  std::string installDate;         // "dd.MM.yyyy"
  std::filesystem::path iconPath;  // cache directory / iconFileName
  bool isHomeApp = false;
  std::string orientation;  // as the guest last reported it; empty when none
  bool isFullScreen = false;
};

// The cache of one instance. Operations returning int give 0 on success and -1 on failure.
class AppcInstance {
 public:
  // Builds the paths and mutexes and loads "AppCache.json". A file that cannot be parsed is deleted
  // (the next save writes a new one); one that merely cannot be opened is kept.
  explicit AppcInstance(const std::string& instanceName);
  AppcInstance(const AppcInstance&) = delete;
  AppcInstance& operator=(const AppcInstance&) = delete;

  const std::string& instanceName() const { return instanceName_; }
  const std::filesystem::path& cacheDir() const { return cacheDir_; }
  std::filesystem::path cacheFilePath() const;

  // 0 and a copy of the record in `info`, or -1 with `info` unchanged.
  int getApp(const std::string& package, AppcAppInfo& info);
  std::map<std::string, AppcAppInfo> getApps();

  // Records an installed or updated app, moves its icon (`iconSourceName` in the shared folder) into
  // the cache and saves. An update keeps the install date, orientation and full-screen choice.
  int addPackage(const std::string& package, const std::string& activity, const std::string& appLabel,
                 int32_t versionCode, const std::string& versionName, const std::string& iconSourceName,
                 bool isHomeApp, bool isUpdate);
  // Forgets an uninstalled app and deletes its icons; 0 without change when it is not cached. Never
  // throws: a failure leaves the record in place and gives -1.
  int removePackage(const std::string& package);
  int setFullScreen(const std::string& package, bool isFullScreen);
  int setOrientation(const std::string& package, const std::string& orientation);
  int setFullScreenForApps(const std::map<std::string, bool>& flags);
  // Replaces the records with the guest's list ({"filename": ..., "apps": [...]}, or the content of
  // the shared-folder file "filename" names) and saves. On failure the records stay as they were.
  int syncInstalledApps(const std::string& jsonText);
  // Replaces the records with those of `array`; with keepLocalFields an absent "installDate",
  // "orientation" or "isFullScreen" keeps the value of the record it replaces.
  int readFromJsonObj(const boost::json::array& array, bool keepLocalFields);
  // Writes every record to "AppCache.json" through a temporary file that replaces it on commit.
  int saveToFile();

 private:
  void loadFromFile();

  std::string instanceName_;
  std::filesystem::path cacheDir_;
  XmutexNamed fileMutex_;
  std::recursive_mutex mutex_;
  std::map<std::string, AppcAppInfo> apps_;
};

// Makes a new cache for the instance the process-wide one, replacing (and destroying) any earlier.
void appcInit(const std::string& instanceName);
// The process-wide cache; null before appcInit.
AppcInstance* appcGetInstance();
// Prepares the cache of `newInstance` as a copy of `baseInstance`'s; 0, or -1 when the base cache is
// missing, the new folder cannot be made or any file of the copy failed.
int appcCopyInstance(const std::string& baseInstance, const std::string& newInstance);

// Files the guest hands over in the shared folder: larger ones are refused unread.
inline constexpr uint64_t kAppcMaxIconBytes = 4ull << 20;
// An icon's canvas, read from its header before any decoder sees it: larger icons are refused.
inline constexpr int64_t kAppcMaxIconSide = 1024;
inline constexpr uint64_t kAppcMaxListBytes = 16ull << 20;

// Support for callers that turn guest names into paths (see above).
bool appcIsValidPackageName(const std::string& name);
// `folder` / `name` when `name` passes the grammar and the canonical result lies directly inside
// `folder`; otherwise logs and returns an empty path.
std::filesystem::path appcResolveInFolder(const std::filesystem::path& folder, const std::string& name);
