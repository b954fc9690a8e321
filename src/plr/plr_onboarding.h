// Game onboardings: per-game overlays the cloud's boot-time data describes ("game_onboardings"), their
// images fetched into the instance's "Onboardings" folder, the records of showings and of the user's
// "do not show again" kept in "Onboardings.json" that every instance of the machine shares, and the
// overlay window laid over the render area with its clickable areas and their actions.
//
// Locks: the onboarding lock (recursive, in-process) guards the package table, currentPackage, the
// records and the download counters. Onboardings.json changes only under the machine-wide mutex
// kOnboardingFileMutex, taken before the onboarding lock: the file is read again, this instance's
// change applied and the whole file written through a save file, so no instance's counts are lost.
// The window, its handle and the show-once state belong to the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/json/fwd.hpp>

#include "imgd/imgd.h"
#include "xpl/xpl.h"

class QObject;
class QWindow;

// The launcher's own package: its onboardings are the player's own.
inline constexpr const char* kPlrLauncherPackage = "com.larkvale.launcher";

struct PlrOnboardingAction {
  std::string action;
  std::string actionData;
};

// A clickable area, in percent of the window.
struct PlrOnboardingButton {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
  std::vector<PlrOnboardingAction> actions;
};

struct PlrOnboardingImage {
  std::unordered_map<std::string, std::string> urlByLocale;
  std::string localPath;  // set by the download
  bool onDisk = false;    // counted in downloadedCount
  int32_t index = 0;
  std::vector<PlrOnboardingButton> buttons;
  bool doNotShowAgain = false;
  bool showCloseButton = false;
  int32_t closeButtonTimer = 0;
  double closeX = 0;  // percent of the window
  double closeY = 0;
  std::string horizontalAlignment;
  std::string verticalAlignment;
  std::string fillType;
  std::string bandTransparency;
};

struct PlrOnboardingVersionRule {
  std::string version;
  int32_t rule = 0;  // 2 "GreaterOrEqualTo", 1 "EqualTo", 0 any other text (less than)
};

struct PlrOnboardingTrigger {
  int32_t gamepad = 2;  // 0 "true", 1 "false", 2 no condition
  std::string enableCondition;
  int32_t startDayFromAppInstall = 0;
  int32_t endDayFromAppInstall = 0;
  int32_t maxShowCount = 0;
  int32_t maxSessionCount = 1;
  std::string fromProductVersion;
  std::string toProductVersion;
  std::string orientation = "*";
  std::vector<ImgdTrackedImage> smartImages;
  std::set<std::string> schemeRules;
  std::set<std::string> countries;
};

struct PlrOnboarding {
  std::string onboardingId;
  bool showMultipleInstances = false;
  int32_t launchDelaySeconds = 2;
  PlrOnboardingVersionRule versionRule;
  std::vector<PlrOnboardingImage> images;
  PlrOnboardingTrigger trigger;
  uint32_t downloadedCount = 0;
  bool imagesReady = false;
  int32_t currentImage = 0;
  int32_t sessionShowCount = 0;
};

struct PlrPackageOnboardings {
  std::string packageName;
  bool doNotShowOnboardings = false;
  std::vector<std::shared_ptr<PlrOnboarding>> onboardings;
  int32_t order = 1;  // 0 circular
  int32_t currentIndex = -1;
};

// One record of Onboardings.json; the first record of a (package, onboardingId) pair counts.
struct PlrOnboardingData {
  std::string onboardingId;
  std::string package;
  bool doNotShowAgain = false;
  int32_t showCount = 0;
};

// What a selection is told about the guest's screen.
struct PlrOnboardingDetection {
  std::unordered_set<std::string> detectedIds;
  bool fromDetection = false;
};

// What the onboardings call outside the player's own state; tests replace single entries.
struct PlrOnboardingHooks {
  std::function<void(const std::vector<ImgdTrackedImage*>&, const std::string&, ImgdFoundCallback, int32_t)>
      imgdUpdateTrackedImageInfo;
  std::function<void(const std::unordered_set<std::string>&)> imgdSetTrackedImageIds;
  // The other instances of the machine (names); each is told of a saved Onboardings.json.
  std::function<std::vector<std::string>()> otherInstances;
  std::function<void(const std::string& instance)> notifyDataChanged;
  std::function<void(const std::string& eventType, const std::string& onboardingId, const std::string& action)>
      sendStats;
};
PlrOnboardingHooks& plrOnboardingHooks();

struct PlrOnboardingContext {
  std::string imageDir;
  std::string metaDir;
  std::unordered_map<std::string, std::shared_ptr<PlrPackageOnboardings>> packages;
  std::shared_ptr<PlrPackageOnboardings> currentPackage;
  std::vector<std::shared_ptr<PlrOnboardingData>> records;
  std::string instanceName;
  QObject* window = nullptr;
  QWindow* windowHandle = nullptr;
  std::recursive_mutex lock;
  XmutexNamed showOnceMutex;
  bool showOnceHeld = false;
  // The smart images image detection holds now (it keeps pointers to them).
  std::vector<std::unique_ptr<ImgdTrackedImage>> trackedImages;
  // Each handing-over of game_onboardings gets a new number; an older parse stops storing.
  uint64_t generation = 0;
  // Mirrors of currentPackage != null and window != null, read without the lock.
  std::atomic<bool> active{false};
  std::atomic<bool> windowShown{false};
};
PlrOnboardingContext* plrOnboardingCtx();

// The machine-wide mutex under which Onboardings.json is changed.
inline constexpr const char* kOnboardingFileMutex = "plr_onboarding_metadata";
// Limits on cloud values: longer ids or more smart images fail the onboarding.
inline constexpr size_t kOnboardingMaxIdBytes = 128;
inline constexpr size_t kOnboardingMaxSmartImages = 64;
// Downloaded images: bytes and pixels a side.
inline constexpr int64_t kOnboardingMaxImageBytes = 8 * 1024 * 1024;
inline constexpr int kOnboardingMaxImageSide = 4096;
// The launch delay is never longer.
inline constexpr int32_t kOnboardingMaxLaunchDelaySeconds = 60;

// ---- Data: parsing, images, records ----
void plrOnboardingInit(const std::string& instanceName);
// Closes the window, empties the table and parses a copy of the array on a detached thread (then the
// records are loaded).
void plrOnboardingSetGameOnboardings(const boost::json::array& gameOnboardings);
// Empties the package table and clears currentPackage; the number of the new handing-over.
uint64_t plrOnboardingResetTable();
// Builds the package table (the caller's generation: a newer handing-over makes this one stop).
void plrOnboardingParseFromJson(const boost::json::array& gameOnboardings, uint64_t generation);
// One package element; throws XjsonParseError after its E lines when a package key is bad.
std::shared_ptr<PlrPackageOnboardings> plrOnboardingParsePackage(const boost::json::value& element);
// One onboarding; throws the reader's error.
std::shared_ptr<PlrOnboarding> plrOnboardingParseOnboarding(const boost::json::value& value);
int32_t plrOnboardingCompareVersions(const std::string& a, const std::string& b);
// The file name of an image URL: SHA-256 of the URL in hex + its extension when that is 1-5 letters or
// digits, else ".jpg". Empty for a URL that is not http or https.
std::string plrOnboardingImageFileName(const std::string& url);
void plrOnboardingDownloadImages(const std::string& packageName, const std::shared_ptr<PlrOnboarding>& onboarding);
void plrOnboardingDownloadImagesForPackage(const std::string& packageName);
// The download callback (cloud thread).
void plrOnboardingOnImageDownloaded(const std::string& localPath, const std::shared_ptr<PlrOnboarding>& onboarding,
                                    size_t imageIndex, int error, const std::string& body);
// Hands the onboarding's smart images to image detection (request 1).
void plrOnboardingGiveSmartImages(const std::string& packageName, const PlrOnboarding& onboarding);
// The records of an Onboardings.json text; `problem` (when given) says why a text is no JSON array.
std::vector<std::shared_ptr<PlrOnboardingData>> plrOnboardingParseRecords(std::string_view text, std::string* problem);
void plrOnboardingLoadMetaData();
void plrOnboardingReloadMetaData();
// Counts one showing of the pair, or switches it off for good, in Onboardings.json (read again under
// the file mutex, changed, written whole) and tells the other instances.
void plrOnboardingCountShow(const std::string& onboardingId, const std::string& package);
void plrOnboardingSetDoNotShowAgain(const std::string& onboardingId, const std::string& package);

// ---- Presentation ----
void plrOnboardingSelect(const std::string& packageName, const PlrOnboardingDetection& detection, bool forForeground);
bool plrOnboardingIsEligible(const std::string& packageName, PlrOnboarding& onboarding,
                             const PlrOnboardingDetection& detection);
void plrOnboardingOnImagesDetected(const std::unordered_set<std::string>& detectedIds, const std::string& packageName);
void plrOnboardingShowWindow(const std::string& packageName);
void plrOnboardingSetImage(int32_t index);
// A native message of a window: 514 (left button released) on the overlay, lParam holding the
// position (low word x, high word y) in the window's logical pixels. True consumes it.
bool plrOnboardingOnNativeMouseEvent(QWindow* nativeHandle, uint32_t message, uintptr_t wParam, intptr_t lParam);
bool plrOnboardingHandleClick(float xPercent, float yPercent);
void plrOnboardingPerformAction(const PlrOnboardingAction& action);
void plrOnboardingDoNotShowAgain(bool sendStats);
void plrOnboardingPostCloseWindow();
void plrOnboardingCloseWindow();
void plrOnboardingPostReposition();
void plrOnboardingReposition();
bool plrOnboardingIsActive();
