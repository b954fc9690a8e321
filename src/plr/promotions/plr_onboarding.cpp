// Onboarding presentation: which onboarding of a package is shown and when (a foreground report or the
// images image detection found), the overlay window over the render area, its clicks and actions.
#include "plr/plr.h"
#include "plr/plr_onboarding.h"

#include <QDate>
#include <QDateTime>
#include <QDesktopServices>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QUrl>
#include <QVariant>


#include <charconv>
#include <thread>

#include "appc/appc.h"
#include "conf/conf.h"
#include "gcall/gcall.h"
#include "imap/imap.h"
#include "kmm/kmm.h"
#include "mns/mns.h"
#include "plr/apps/plr_actions.h"
#include "plr/promotions/plr_promotions.h"
#include "ui/ui.h"
#include "utl/utl.h"

// Chooses an onboarding for a package, shows it in a QML window over the render area and carries
// out what its buttons ask for. A foreground report or a set of detected images leads to
// plrOnboardingSelect, which records the choice in the context under the onboarding lock; the show
// is then posted and checks the choice again, because it may have changed by then. Mouse positions
// become percentages of the window, are matched to the buttons of the current image and end in
// plrOnboardingPerformAction. The lock is recursive, since selection, eligibility and detection
// take it inside each other.
static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {


// Under the onboarding lock.
void clearCurrentPackage(PlrOnboardingContext* ctx) {
  // The package keeps its currentIndex, so the next selection goes on from there and does not
  // start over.
  ctx->currentPackage = nullptr;
  ctx->active = false;
}

// The onboarding at currentIndex of the current package, or null. Under the onboarding lock.
std::shared_ptr<PlrOnboarding> currentOnboarding(PlrOnboardingContext* ctx) {
  const std::shared_ptr<PlrPackageOnboardings>& package = ctx->currentPackage;
  // The upper bound matters: a selection that finds nothing can leave currentIndex equal to the
  // number of onboardings. The shared pointer lets callers keep using the onboarding after they
  // release the lock.
  if (!package || package->currentIndex < 0 || static_cast<size_t>(package->currentIndex) >= package->onboardings.size())
    return nullptr;
  return package->onboardings[static_cast<size_t>(package->currentIndex)];
}

bool orientationMatches(const PlrOnboarding& onboarding) {
  int32_t orientation = 0;
  {
    // Callers hold the onboarding lock here, so the order is onboarding lock first, then
    // stateMutex. Taking them the other way round elsewhere could deadlock.
    std::lock_guard<std::recursive_mutex> lock(plrCtx()->stateMutex);
    orientation = plrCtx()->orientation;
  }
  // Orientations 1 and 3 count as portrait, every other value as landscape; a trigger of "*"
  // accepts both.
  const char* current = orientation == 1 || orientation == 3 ? "Portrait" : "Landscape";
  return onboarding.trigger.orientation == "*" || onboarding.trigger.orientation == current;
}

void postShowWindow(const std::string& packageName) {
  XLOGF_D("{}: an onboarding of {} is due", __func__, packageName);
  // A window: a hidden or minimized player shows it when the user shows the player. A later close of
  // the window stands in for a show that still waits.
  plrRunWhenShown("onboarding window", [packageName] { plrOnboardingShowWindow(packageName); });
}

// The first record of the pair, or null. Under the onboarding lock.
const PlrOnboardingData* findRecord(PlrOnboardingContext* ctx, const std::string& package, const std::string& id) {
  // The pointer goes into ctx->records and is good only while the lock is held.
  for (const std::shared_ptr<PlrOnboardingData>& r : ctx->records)
    if (r->package == package && r->onboardingId == id) return r.get();
  return nullptr;
}

// The leading decimal integer of a text (0 when it has none; saturated to 32 bits).
int64_t leadingInteger(const std::string& text) {
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    // Capping at each digit also keeps the 64-bit product from overflowing on a long digit string.
    // "12.3" gives 12, "v2" gives 0 and "99999999999" gives 2147483647.
    value = std::min<int64_t>(value * 10 + (c - '0'), INT32_MAX);
  }
  return value;
}

// The install-day window and the version rule of an installed app.
bool installedAppPasses(const PlrOnboarding& onboarding, const AppcAppInfo& app) {
  const QDate installed = QDate::fromString(QString::fromStdString(app.installDate), QStringLiteral("dd.MM.yyyy"));
  // An install date that does not read as dd.MM.yyyy fails the check, so the onboarding is not
  // shown.
  if (!installed.isValid()) return false;
  // xtimeNowUs is the local wall time written as if it were UTC.
  const QDate today = QDateTime::fromMSecsSinceEpoch(xtimeNowUs() / 1000, Qt::UTC).date();
  // Both ends of the window count. Installed on the 10th with start 2 and end 5, the app passes
  // from the 12th through the 15th.
  if (installed.addDays(onboarding.trigger.startDayFromAppInstall) > today) return false;
  if (installed.addDays(onboarding.trigger.endDayFromAppInstall) < today) return false;
  const int64_t v = leadingInteger(onboarding.versionRule.version);
  const int64_t code = app.versionCode;
  // With version "120", rule 1 wants code 120 exactly, rule 2 wants 120 or higher, and any other
  // rule wants a code below 120.
  switch (onboarding.versionRule.rule) {
    case 1: return code == v;
    case 2: return code >= v;
    default: return code < v;
  }
}

bool schemeRulesPass(const std::string& packageName, const std::set<std::string>& rules) {
  if (rules.empty() || rules.count("*")) return true;
  const std::string name = kmmGetSelectedSchemeName(packageName);
  for (const std::string& rule : rules) {
    if (rule == name) return true;
    const size_t star = rule.find('*');
    // Only the text before the first star is compared: "Moba*" accepts "Moba 2" but not "Mob",
    // which is shorter than the prefix.
    if (star != std::string::npos && name.compare(0, star, rule, 0, star) == 0) return true;
  }
  return false;
}

// The window's drawing of one image: fSetOnboardingImage with the image's values.
void showImageInWindow(QObject* window, const PlrOnboardingImage& image) {
  const bool close = image.showCloseButton;
  // The QML function is found by name and argument count at run time, so a changed parameter list
  // must be changed in the QML file too; the compiler does not notice a mismatch. Without a close
  // button, its position and timer are all sent as -1.
  QMetaObject::invokeMethod(
      window, "fSetOnboardingImage", Q_ARG(QVariant, QString::fromStdString(image.localPath)),
      Q_ARG(QVariant, QString::fromStdString(image.fillType)),
      Q_ARG(QVariant, QString::fromStdString(image.horizontalAlignment)),
      Q_ARG(QVariant, QString::fromStdString(image.verticalAlignment)),
      Q_ARG(QVariant, QString::fromStdString(image.bandTransparency)), Q_ARG(QVariant, image.doNotShowAgain),
      Q_ARG(QVariant, close ? static_cast<int>(image.closeX) : -1),
      Q_ARG(QVariant, close ? static_cast<int>(image.closeY) : -1),
      Q_ARG(QVariant, close ? image.closeButtonTimer : -1));
}

// The render window's rectangle in logical screen pixels (where the overlay lies).
QRect renderArea() {
  PlrContext* pc = plrCtx();
  // Before there is a render window the main window's area is used; with neither, the rectangle is
  // empty.
  QWindow* render = pc->renderWindow ? pc->renderWindow : pc->mainWindow;
  if (!render) return {};
  return QRect(render->mapToGlobal(QPoint(0, 0)), render->size());
}

void releaseShowOnce(PlrOnboardingContext* ctx) {
  // The flag makes a second call harmless and covers onboardings that may show in several
  // instances, which never take the mutex.
  if (!ctx->showOnceHeld) return;
  ctx->showOnceMutex.unlock();
  ctx->showOnceHeld = false;
}

void launchOrOpenStore(const std::string& package, const std::string& store, const std::string& extras,
                       const std::string& source) {
  // The store opens only when the cached app could not be launched.
  if (!plrLaunchCachedApp(package)) plrLaunchAppStore(store, package, extras, source, false);
}

}  // namespace

// ---- Selection ----

bool plrOnboardingIsEligible(const std::string& packageName, PlrOnboarding& onboarding,
                             const PlrOnboardingDetection& detection) {
  PlrOnboardingContext* ctx = plrOnboardingCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx->lock);
  const PlrOnboardingTrigger& t = onboarding.trigger;
  // Two limits apply: the stored record's show count and, below, the count of this session. With
  // maxShowCount 3, a record that has reached 3 shows refuses the next one. A pair without a
  // record passes this step.
  if (const PlrOnboardingData* record = findRecord(ctx, packageName, onboarding.onboardingId))
    if (record->doNotShowAgain || record->showCount >= t.maxShowCount) return false;
  if (onboarding.sessionShowCount >= t.maxSessionCount) return false;
  const int32_t pads = plrCtx()->gamepadCount.load();
  // A trigger value of 0 needs at least one gamepad, 1 needs none connected, and any other value
  // ignores gamepads.
  if ((t.gamepad == 0 && pads == 0) || (t.gamepad == 1 && pads > 0)) return false;
  AppcAppInfo app;
  AppcInstance* apps = appcGetInstance();
  // The install-day and version rules apply only to an app found in the installed list; for one
  // that is not found they are skipped.
  if (apps && apps->getApp(packageName, app) == 0 && !installedAppPasses(onboarding, app)) return false;
  if (!schemeRulesPass(packageName, t.schemeRules)) return false;
  if (!t.countries.empty() && !t.countries.count("ALL") && !t.countries.count(confGetString("lkv.country")))
    return false;
  // This step comes after all the other rules, so image detection is given work only for an
  // onboarding that could otherwise be shown now.
  if (!detection.fromDetection) {
    if (t.smartImages.empty()) return true;
    // Shown only once image detection finds them: ask it to look again.
    plrOnboardingGiveSmartImages(packageName, onboarding);
    return false;
  }
  // Every smart image must be among the detected ones; a single missing id refuses the onboarding.
  for (const ImgdTrackedImage& image : t.smartImages)
    if (!detection.detectedIds.count(image.ImageId)) return false;
  return true;
}

// Makes the first eligible onboarding of the package current, or clears the current package when
// there is none. With forForeground it also waits out the launch delay and posts the window. That
// path must be called without the onboarding lock held: unlocking gives up only one level of a
// recursive mutex, so an outer hold would block other threads for the whole wait.
void plrOnboardingSelect(const std::string& packageName, const PlrOnboardingDetection& detection, bool forForeground) {
  PlrOnboardingContext* ctx = plrOnboardingCtx();
  std::unique_lock<std::recursive_mutex> lock(ctx->lock);
  if (packageName.empty() || mnsIsPlayingOrSyncing()) return clearCurrentPackage(ctx);
  const auto it = ctx->packages.find(packageName);
  if (it == ctx->packages.end() || it->second->doNotShowOnboardings) return clearCurrentPackage(ctx);
  // This copy keeps the package alive if a reload replaces the map's entry during the delay.
  const std::shared_ptr<PlrPackageOnboardings> package = it->second;
  const auto count = static_cast<int32_t>(package->onboardings.size());
  // Order 0 moves on by one at each selection; any other order stays with the current onboarding
  // while it is eligible. The index -1 means nothing was chosen yet and becomes 0 in both cases.
  if (package->order == 0 || package->currentIndex == -1) ++package->currentIndex;
  bool found = false;
  // At most one full round. With three onboardings, order 0 and index 2, the index becomes 3,
  // wraps to 0, and goes on to 1 if the first is refused. A package without onboardings finds
  // nothing.
  for (int32_t tries = 0; tries < count && !found; ++tries) {
    if (package->currentIndex < 0 || package->currentIndex >= count) package->currentIndex = 0;
    found = plrOnboardingIsEligible(packageName, *package->onboardings[static_cast<size_t>(package->currentIndex)],
                                    detection);
    if (!found) ++package->currentIndex;
  }
  if (!found) return clearCurrentPackage(ctx);
  ctx->currentPackage = package;
  ctx->active = true;
  // The detection path stops here, as plrOnboardingOnImagesDetected checks orientation and the
  // enabling condition itself.
  if (!forForeground) return;
  const std::shared_ptr<PlrOnboarding> onboarding = package->onboardings[static_cast<size_t>(package->currentIndex)];
  // The delay comes from the onboarding's data and is capped, because the calling thread sleeps
  // through it. Zero or a negative value means no wait.
  const int32_t delay = std::min(onboarding->launchDelaySeconds, kOnboardingMaxLaunchDelaySeconds);
  if (delay > 0) {
    // Saves, reloads and detection go on meanwhile; afterwards this selection must still be the one.
    const uint64_t generation = ctx->generation;
    lock.unlock();
    xtimeSleepUs(static_cast<int64_t>(delay) * 1000000);
    lock.lock();
    // On a mismatch the context is left untouched: it now belongs to a later selection or to a
    // window already up, and clearing it would undo that.
    if (ctx->generation != generation || ctx->currentPackage != package || ctx->windowShown.load() ||
        currentOnboarding(ctx) != onboarding)
      return;
  }
  if (orientationMatches(*onboarding)) postShowWindow(packageName);
  else clearCurrentPackage(ctx);
}

void plrOnboardingOnImagesDetected(const std::unordered_set<std::string>& detectedIds, const std::string& packageName) {
  PlrOnboardingContext* ctx = plrOnboardingCtx();
  // A cheap early exit without the lock. It need not be exact, since plrOnboardingShowWindow looks
  // for an existing window again.
  if (ctx->windowShown.load(std::memory_order_relaxed)) return;
  // Held across the selection and the checks after it, so the onboarding tested below is the one
  // just selected.
  std::lock_guard<std::recursive_mutex> lock(ctx->lock);
  plrOnboardingSelect(packageName, PlrOnboardingDetection{detectedIds, true}, false);
  const std::shared_ptr<PlrOnboarding> onboarding = currentOnboarding(ctx);
  if (!onboarding) return;
  if (!orientationMatches(*onboarding)) return clearCurrentPackage(ctx);
  // The condition is an expression over image ids. The tree belongs to this function and is freed
  // right after evaluation, before the result is used.
  ImapExprNode* tree = createExprTree(onboarding->trigger.enableCondition);
  const bool enabled = evaluateExpr(tree, detectedIds);
  deleteExprTree(tree);
  if (enabled) postShowWindow(packageName);
}

// ---- The window ----

void plrOnboardingShowWindow(const std::string& packageName) {
  PlrOnboardingContext* ctx = plrOnboardingCtx();
  PlrContext* pc = plrCtx();
  std::shared_ptr<PlrOnboarding> onboarding;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->lock);
    // The show was posted earlier, so the selection is read anew; if it is gone or a window
    // already exists, nothing happens.
    onboarding = currentOnboarding(ctx);
    if (!onboarding || ctx->window) return;
  }
  QQuickWindow* main = pc->mainWindow;
  if (!main || main->visibility() == QWindow::Hidden) return;
  // A package other than the launcher must still be in front. A package launched from the command
  // line stands in for that check once: the name is cleared here, so later shows need the
  // foreground match.
  if (packageName != kPlrLauncherPackage) {
    std::lock_guard<std::recursive_mutex> state(pc->stateMutex);
    if (pc->cmdLaunchedPackage.empty() && pc->foregroundPackage != packageName) return;
    pc->cmdLaunchedPackage.clear();
  }
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->lock);
    // The lock was released since the first look, so the package is compared again. Images that
    // are not ready also end the show here, before anything is counted or locked.
    if (onboarding->images.empty() || !onboarding->imagesReady || !ctx->currentPackage ||
        ctx->currentPackage->packageName != packageName)
      return;
  }
  if (!onboarding->showMultipleInstances) {
    // The mutex has a global name made of package and onboarding id, so instances exclude each
    // other per onboarding and different onboardings do not get in each other's way. It stays held
    // until the window closes.
    if (ctx->showOnceMutex.init(utlGetGlobalObjectName("plr_onboarding_" + packageName + "_" + onboarding->onboardingId)) != 0)
      return;
    ctx->showOnceHeld = ctx->showOnceMutex.try_lock();
    if (!ctx->showOnceHeld) return;  // another instance shows it
  }
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->lock);
    // Counted before the window is built; the failure branch below takes the count back and also
    // frees the show-once mutex, so a failed show uses up nothing.
    ++onboarding->sessionShowCount;
  }
  XLOGF_I("Showing onboarding for package : {}", packageName);
  const QRect area = renderArea();
  QQmlComponent component(uiGetQmlEngine(), QUrl(QStringLiteral("qrc:/PlrOnboardingWindow.qml")));
  // Passing the geometry as initial properties places the window before the QML finishes loading,
  // so it does not start elsewhere and jump.
  QObject* window = component.isReady() ? component.createWithInitialProperties(
                                              {{"transientParent", QVariant::fromValue(static_cast<QObject*>(main))},
                                               {"width", area.width()},
                                               {"height", area.height()},
                                               {"x", area.x()},
                                               {"y", area.y()}})
                                        : nullptr;
  // The component's root must be a window. The cast also gives null for a null object, so one test
  // covers a component that is not ready and a wrong root type.
  auto* handle = qobject_cast<QQuickWindow*>(window);
  if (!handle) {
    XLOGF_E("{}: the onboarding window was not made: {}", __func__, component.errorString().toStdString());
    delete window;
    releaseShowOnce(ctx);
    std::lock_guard<std::recursive_mutex> lock(ctx->lock);
    --onboarding->sessionShowCount;
    return;
  }
  // These fields must be set before the calls below: plrOnboardingSetImage draws into ctx->window,
  // and plrOnboardingPostReposition does nothing until windowShown is true.
  ctx->window = window;
  ctx->windowHandle = handle;
  ctx->windowShown = true;
  // Drawn before show(), so the window does not appear without its first image.
  plrOnboardingSetImage(0);
  handle->show();
  handle->setFlag(Qt::WindowStaysOnTopHint, main->flags().testFlag(Qt::WindowStaysOnTopHint));
  plrOnboardingPostReposition();
  const std::string id = onboarding->onboardingId;
  // The thread is detached and outlives this call, so it takes its own copies of both strings.
  std::thread([id, packageName] {
    xthrSetName("plr-onboarding"); plrOnboardingCountShow(id, packageName); }).detach();
  plrOnboardingHooks().sendStats("onboarding_shown", id, "");
}

void plrOnboardingSetImage(int32_t index) {
  PlrOnboardingContext* ctx = plrOnboardingCtx();
  PlrOnboardingImage image;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->lock);
    if (!ctx->currentPackage) return;
    const std::shared_ptr<PlrOnboarding> onboarding = currentOnboarding(ctx);
    if (!onboarding) return;
    // An index outside the list keeps the image now on screen; cloud data can name any number
    // through GoToOnboardingImage.
    if (index < 0 || static_cast<size_t>(index) >= onboarding->images.size()) {
      XLOGF_W("{}: onboarding {} has no image {}", __func__, onboarding->onboardingId, index);
      return;
    }
    // Remembered because clicks are matched to the buttons of this image.
    onboarding->currentImage = index;
    image = onboarding->images[static_cast<size_t>(index)];
  }
  // Drawing works on the copy after the lock is released, so QML code does not run while other
  // threads wait for it.
  if (ctx->window) showImageInWindow(ctx->window, image);
}

bool plrOnboardingOnNativeMouseEvent(QWindow* nativeHandle, uint32_t message, uintptr_t, intptr_t lParam) {
  PlrOnboardingContext* ctx = plrOnboardingCtx();
  if (!nativeHandle || nativeHandle != ctx->windowHandle || message != 514) return false;
  const int width = nativeHandle->width();
  const int height = nativeHandle->height();
  // Guards the divisions below.
  if (width <= 0 || height <= 0) return false;
  // The low 16 bits hold x and the high 16 bits y, both signed, so a point left of or above the
  // window stays negative. For 0x00F00140 that is x 320 and y 240; in a window of 1280 by 960 both
  // become 25 percent.
  const auto x = static_cast<int16_t>(static_cast<uint32_t>(lParam) & 0xFFFF);
  const auto y = static_cast<int16_t>((static_cast<uint32_t>(lParam) >> 16) & 0xFFFF);
  const float yPercent = static_cast<float>(y) * 100.0f / static_cast<float>(height);
  const float xPercent = static_cast<float>(x) * 100.0f / static_cast<float>(width);
  return plrOnboardingHandleClick(xPercent, yPercent);
}

bool plrOnboardingHandleClick(float xPercent, float yPercent) {
  PlrOnboardingContext* ctx = plrOnboardingCtx();
  // The actions are copied and run after the lock is released, since one of them may switch the
  // image or start a launch.
  std::vector<PlrOnboardingAction> actions;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->lock);
    const std::shared_ptr<PlrOnboarding> onboarding = currentOnboarding(ctx);
    if (!onboarding || onboarding->currentImage < 0 ||
        static_cast<size_t>(onboarding->currentImage) >= onboarding->images.size())
      return false;
    const PlrOnboardingImage& image = onboarding->images[static_cast<size_t>(onboarding->currentImage)];
    // The close button: 32 pixels of the main window, in percent.
    if (QQuickWindow* main = plrCtx()->mainWindow; main && main->width() > 0 && main->height() > 0) {
      // 3200 is 32 pixels times 100 percent: a main window of 1280 by 800 gives a square of 2.5 by
      // 4 percent. A hit there returns false, so no button beneath it reacts.
      const double w = 3200.0 / main->width(), h = 3200.0 / main->height();
      if (image.closeX <= xPercent && xPercent <= image.closeX + w && image.closeY <= yPercent &&
          yPercent <= image.closeY + h)
        return false;
    }
    const PlrOnboardingButton* hit = nullptr;
    // Edges count as inside, and where buttons overlap the first in the list wins.
    for (const PlrOnboardingButton& b : image.buttons)
      if (b.left <= xPercent && xPercent <= b.right && b.top <= yPercent && yPercent <= b.bottom) {
        hit = &b;
        break;
      }
    if (!hit) return false;
    actions = hit->actions;
  }
  for (const PlrOnboardingAction& action : actions) plrOnboardingPerformAction(action);
  return true;
}

// Carries out one action by its name and then reports it with the id of the current onboarding. A
// name that matches no branch does nothing but is still reported.
void plrOnboardingPerformAction(const PlrOnboardingAction& action) {
  PlrOnboardingContext* ctx = plrOnboardingCtx();
  const std::string& name = action.action;
  const std::string& data = action.actionData;
  if (name == "SetScheme") {
    kmmSetSelectedScheme(data);
  } else if (name == "OpenPlayStore") {
    // The tracking call goes out before the launch, with the same source name that the store
    // launch carries.
    gcallAffiliateTrackingForPackageRpc(data.c_str(), "game_onboarding", "");
    launchOrOpenStore(data, "com.android.vending", "", "game_onboarding");
  } else if (name == "OpenPlayHub") {
    // One attempt id goes into both the tracking call and the install extras, so the two can be
    // matched.
    const std::string attemptId = plrNewAttemptId();
    gcallAffiliateTrackingForPackageRpc(data.c_str(), "PlayHubApkInstallationGameOnboarding", attemptId.c_str());
    launchOrOpenStore(data, "com.larkvale.playhub", plrPlayHubInstallExtras(attemptId, false),
                      "PlayHubApkInstallationGameOnboarding");
  } else if (name == "UserBrowser") {
    // The address comes from the cloud: only a web page goes to the host.
    if (plrIsBrowserUrl(data)) QDesktopServices::openUrl(QUrl(QString::fromStdString(data), QUrl::TolerantMode));
    else XLOGF_W("{}: not an http or https URL, not opened: {}", __func__, xlogEscape(data));
  } else if (name == "ApplicationBrowser") {
    gcallLaunchUrlRpc(data.c_str());
  } else if (name == "CloseOnboarding") {
    plrOnboardingPostCloseWindow();
  } else if (name == "GoToOnboardingImage") {
    int32_t index = -1;
    const auto [end, ec] = std::from_chars(data.data(), data.data() + data.size(), index);
    // The whole text must be the number: "2" is taken, while "2a" is refused because parsing stops
    // before its end.
    if (ec != std::errc() || end != data.data() + data.size() || data.empty())
      XLOGF_W("{}: GoToOnboardingImage names no image: {}", __func__, xlogEscape(data));
    else
      plrOnboardingSetImage(index);
  } else if (name == "DoNotShowAgain") {
    {
      std::lock_guard<std::recursive_mutex> lock(ctx->lock);
      // A negative currentImage turns into a huge unsigned value in the cast and so fails the
      // bounds test as well.
      if (const std::shared_ptr<PlrOnboarding> onboarding = currentOnboarding(ctx);
          onboarding && static_cast<size_t>(onboarding->currentImage) < onboarding->images.size())
        onboarding->images[static_cast<size_t>(onboarding->currentImage)].doNotShowAgain = true;
    }
    // False, because this click is already reported as onboarding_clicked at the end of the
    // function.
    plrOnboardingDoNotShowAgain(false);
    plrOnboardingPostCloseWindow();
  }
  std::string id;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->lock);
    if (const std::shared_ptr<PlrOnboarding> onboarding = currentOnboarding(ctx)) id = onboarding->onboardingId;
  }
  plrOnboardingHooks().sendStats("onboarding_clicked", id, name);
}

void plrOnboardingDoNotShowAgain(bool sendStats) {
  PlrOnboardingContext* ctx = plrOnboardingCtx();
  std::string id, package;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->lock);
    const std::shared_ptr<PlrOnboarding> onboarding = currentOnboarding(ctx);
    if (!onboarding) return;
    // A non-null onboarding implies a current package, so the next line needs no test of its own.
    // Both strings are copied for the thread below.
    id = onboarding->onboardingId;
    package = ctx->currentPackage->packageName;
  }
  if (sendStats) plrOnboardingHooks().sendStats("do_not_show_again_clicked", id, "");
  // The file mutex may be held by another instance: the file is changed off the calling (main) thread.
  std::thread([id, package] {
    xthrSetName("plr-onboarding"); plrOnboardingSetDoNotShowAgain(id, package); }).detach();
}

void plrOnboardingPostCloseWindow() {
  plrRunWhenShown("onboarding window", [] { plrPostToMainKeyed("onboarding window", plrOnboardingCloseWindow); });
}

void plrOnboardingCloseWindow() {
  PlrOnboardingContext* ctx = plrOnboardingCtx();
  // Closing twice, or closing before any window came up, does nothing.
  if (!ctx->window) return;
  releaseShowOnce(ctx);
  QObject* window = ctx->window;
  if (auto* quick = qobject_cast<QQuickWindow*>(window)) quick->close();
  // Deleted later through the event loop, not at once, so a handler of the window that is still
  // running can finish.
  window->deleteLater();
  ctx->window = nullptr;
  ctx->windowHandle = nullptr;
  // From here on detected images can lead to a new window again.
  ctx->windowShown = false;
}

void plrOnboardingPostReposition() {
  PlrOnboardingContext* ctx = plrOnboardingCtx();
  // Reads only the atomic flag; the window itself is left to the posted function.
  if (!ctx->windowShown.load()) return;
  plrPostToMainKeyed("onboarding reposition", plrOnboardingReposition);
}

void plrOnboardingReposition() {
  PlrOnboardingContext* ctx = plrOnboardingCtx();
  // The window may have closed between the post and this call.
  if (!ctx->windowHandle) return;
  ctx->windowHandle->setGeometry(renderArea());
}

// True from a successful selection until the current package is cleared, even while the window is
// still waiting to be shown.
bool plrOnboardingIsActive() { return plrOnboardingCtx()->active.load(); }
