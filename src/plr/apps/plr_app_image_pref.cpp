// The apps the instance's Android image does not run. The cloud lists them per group of images; the
// player keeps those of the groups that none of the instance's images matches, stores the last answer
// that read, hands the guest the package list as a file in the shared folder and, when the user asks
// for such an app, shows the window that offers another way to get it (plr_dialogs.cpp).
#include <QPointer>
#include <QQuickWindow>

#include <boost/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "appc/appc.h"
#include "cld/cld.h"
#include "conf/conf.h"
#include "gcall/gcall.h"
#include "plr/apps/plr_apps.h"
#include "plr/plr.h"
#include "utl/utl.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPackageListFile = ".package_image_pref.json";

using PlrAppImagePreferences = std::map<std::string, std::shared_ptr<const PlrAppImagePreferenceData>>;

struct PlrAppImagePreferenceContext {
  std::string imageName;
  uint32_t abiMask = 0;
  std::mutex mutex;  // preferences
  // The package list file and its guest call, in the order the lists were made. Apart from `mutex`, so
  // a look-up (the main thread's store request) never waits for a guest that is slow to take a call.
  std::mutex fileMutex;
  fs::path filePath;
  PlrAppImagePreferences preferences;
};

PlrAppImagePreferenceContext& prefs() {
  static PlrAppImagePreferenceContext* context = new PlrAppImagePreferenceContext;
  return *context;
}

void plrLogBadPreferenceEntry(const std::exception& e, const json::value& entry) {
  std::ostringstream text;
  xjsonPrint(entry, text);
  XLOGF_W("Error in parsing supported image error: {}, json: {}", e.what(), text.str());
}

// Whether the image object names the instance's image: its name, and "abi_value" (a decimal integer
// as text, "0" when missing) 0 or the instance's ABI flags. A value that is no number throws.
bool plrImageMatches(const json::value& image, const PlrAppImagePreferenceContext& c) {
  const json::object& object = image.as_object();
  const json::value* abiText = object.if_contains("abi_value");
  const long long abi = std::stoll(abiText ? std::string(abiText->as_string()) : std::string("0"));
  const std::string name(object.at("android_image").as_string());
  return name == c.imageName && (abi == 0 || abi == static_cast<long long>(c.abiMask));
}

// An app object; its package names a file of the guest's and is a launcher argument, so only names of
// the package grammar pass.
std::shared_ptr<const PlrAppImagePreferenceData> plrReadPreferenceApp(const json::value& app) {
  const json::object& object = app.as_object();
  auto data = std::make_shared<PlrAppImagePreferenceData>();
  data->appPackage = object.at("app_package").as_string();
  data->appName = object.at("app_name").as_string();
  const json::value* website = object.if_contains("website_url");
  data->websiteUrl = website ? std::string(website->as_string()) : std::string(kPlrAppImageDefaultWebsite);
  if (!appcIsValidPackageName(data->appPackage)) throw std::invalid_argument("app_package is not a package name");
  return data;
}

// The groups of an answer or of the stored file; the structural errors throw and change nothing.
void plrParseAppImagePreferenceData(const json::value& groups) {
  PlrAppImagePreferenceContext& c = prefs();
  PlrAppImagePreferences next;
  for (const json::value& group : groups.as_array()) {
    const json::object& object = group.as_object();
    bool supported = false;
    for (const json::value& image : object.at("supported_android_images").as_array()) {
      try {
        if ((supported = plrImageMatches(image, c))) break;
      } catch (const std::exception& e) {
        plrLogBadPreferenceEntry(e, image);
      }
    }
    if (supported) continue;
    for (const json::value& app : object.at("allowed_apps").as_array()) {
      try {
        std::shared_ptr<const PlrAppImagePreferenceData> data = plrReadPreferenceApp(app);
        next[data->appPackage] = std::move(data);
      } catch (const std::exception& e) {
        plrLogBadPreferenceEntry(e, app);
      }
    }
  }

  json::array packages;
  for (const auto& entry : next) packages.emplace_back(json::string_view(entry.first));
  std::lock_guard<std::mutex> fileLock(c.fileMutex);
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    c.preferences = std::move(next);
  }
  // The guest reads the list from the shared folder: it is told only of a file that was written.
  const fs::path listPath = fs::path(plrGetSharedFolderPath()) / kPackageListFile;
  try {
    fs::create_directories(listPath.parent_path());
    xjsonWriteToFile(packages, listPath.string());
  } catch (const std::exception& e) {
    XLOGF_E("{}: {} not written: {}", __func__, listPath.string(), e.what());
    return;
  }
  gcallSetDifferentImagesPkgRpc(kPackageListFile);
}

}  // namespace

void plrLoadAppImagePreference(const std::string& imageName, uint32_t abiMask) {
  PlrAppImagePreferenceContext& c = prefs();
  c.imageName = imageName;
  c.abiMask = abiMask;
  c.filePath = utlDataDir() / "Engine" / "AppImagePreference.json";
  std::error_code ec;
  if (fs::exists(c.filePath, ec)) {
    try {
      plrParseAppImagePreferenceData(xjsonReadFromFile(c.filePath.string()));
    } catch (const std::exception& e) {
      XLOGF_W("{}: stored image preferences {} not used: {}", __func__, c.filePath.string(), e.what());
    }
  }
  plrGetAppImagePreferenceFromCloud();
}

void plrLoadInstanceAppImagePreference(const std::string& instanceName) {
  const std::vector<std::string> abis = confGetInstanceList("abi_list");
  const std::vector<std::string> parts = xstrSplit(instanceName, "_");
  plrLoadAppImagePreference(parts.empty() ? instanceName : parts.front(),
                            static_cast<uint32_t>(utlAbiListToMask({abis.begin(), abis.end()})));
}

void plrGetAppImagePreferenceFromCloud() {
  cldGetAppsImagePreferenceAsync([](int error, const std::string& body) {
    if (error != 0) return;
    // A malformed answer leaves the list, the guest's file and the stored answer as they were.
    json::value groups;
    try {
      groups = json::parse(body);
      plrParseAppImagePreferenceData(groups);
    } catch (const std::exception& e) {
      XLOGF_W("plrGetAppImagePreferenceFromCloud: image preference answer not used: {}", e.what());
      return;
    }
    // The answer is in use; a copy that cannot be stored only means the next start asks the cloud
    // again with the older copy in the meantime, and the writer has said why.
    const fs::path stored = prefs().filePath;
    if (stored.empty()) return;
    try {
      xjsonWriteToFile(groups, stored.string());
    } catch (const std::exception& e) {
      XLOGF_E("plrGetAppImagePreferenceFromCloud: image preference answer used but not stored in {}: {}",
              stored.string(), e.what());
    }
  });
}

std::shared_ptr<const PlrAppImagePreferenceData> plrFindAppImagePreference(const std::string& package) {
  PlrAppImagePreferenceContext& c = prefs();
  std::lock_guard<std::mutex> lock(c.mutex);
  const auto it = c.preferences.find(package);
  return it == c.preferences.end() ? nullptr : it->second;
}

bool plrCheckAppImagePreference(const std::string& package, QQuickWindow* parent) {
  if (!plrFindAppImagePreference(package)) return false;
  // A window: a hidden or minimized player shows it when the user shows the player.
  plrRunWhenShown("app image preference", [package, parent = QPointer<QQuickWindow>(parent)] {
    plrShowAppImagePreferenceWindow(package, parent);
  });
  return true;
}
