// Ad placements: for which apps and when an ad is due, the choice of the next creative, the show paths
// on their threads, clicks, closes and installs, and the window requests posted to the main thread.
#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QPointer>
#include <QQuickWindow>
#include <QThread>

#include <boost/json.hpp>

#include <system_error>
#include <thread>

#include "appc/appc.h"
#include "conf/conf.h"
#include "mns/mns.h"
#include "plr/plr.h"
#include "plr/promotions/plr_ads.h"
#include "plr/windows/plr_backend.h"
#include "utl/utl.h"
#include "xpl/xpl.h"

// Decides whether an ad is due for the app in front, picks a creative and brings its window up on
// the main thread. An interstitial checks launch count, interval and install day, takes the next
// pair of a weighted round robin and shows it after a pause on a detached thread. Banner
// placements are tried in order on one detached thread, and the first that yields a creative
// becomes the current banner. Window work passes through plrAdsRunOnGui. Two locks are used: the
// placement's own for the chosen position and the window pointer, and the player's state lock for
// the placement list and the current banner index.
static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

// Atomic because it may be set on one thread while the thread reporting an app coming to the front
// reads it.
std::atomic<bool> g_bannersAvailable{false};

// The local wall clock as a date and time (xtime keeps local time counted as UTC).
QDateTime localNow() { return QDateTime::fromMSecsSinceEpoch(xtimeNowUs() / 1000, Qt::UTC); }

// The quoted T is a literal in Qt's format syntax. 5 March 2024, 14:07:09 becomes
// "20240305T140709". The same format writes and reads the stored time, so a change here makes
// stamps already stored unreadable.
constexpr const char* kStampFormat = "yyyyMMdd'T'HHmmss";

// "yyyyMMddTHHmmss" read as a local time; invalid when it does not parse.
QDateTime parseStamp(const std::string& text) {
  QDateTime t = QDateTime::fromString(QString::fromStdString(text), kStampFormat);
  if (!t.isValid()) return {};
  // fromString gives a time in the machine's zone. The same digits are relabelled as UTC to match
  // localNow(); without this, secsTo between the two would be off by the zone's offset.
  return QDateTime(t.date(), t.time(), Qt::UTC);
}

// Text that does not fit the format gives an invalid QDate, so callers have to test isValid().
QDate parseDate(const std::string& text, const char* format) {
  return QDate::fromString(QString::fromStdString(text), QString::fromLatin1(format));
}

// The app's install day from the installed-apps cache; false when the cache does not hold the app.
bool appInstallDate(const std::string& package, QDate& date) {
  AppcInstance* apps = appcGetInstance();
  AppcAppInfo info;
  if (!apps || apps->getApp(package, info) != 0) return false;
  // True means only that the app is in the cache: the date can still be invalid when its text does
  // not parse. The interstitial check then ignores it, while withinDays fails on it.
  date = parseDate(info.installDate, "dd.MM.yyyy");
  return true;
}

// Both ends included; an unparsed date fails.
bool withinDays(const QDate& from, int32_t start, int32_t end, const QDate& today) {
  // The ends are day offsets from `from`. With from = 1 March, start = 2 and end = 5, the days 3
  // March to 6 March pass.
  return from.isValid() && from.addDays(start) <= today && from.addDays(end) >= today;
}

// The try covers only the creation of the thread: on failure fn is dropped with a log line and the
// caller is not told. fn itself must not throw, since an exception leaving a thread's function
// ends the process.
void startDetached(const char* what, std::function<void()> fn) {
  try {
    std::thread([fn = std::move(fn)] { xthrSetName("plr-ads"); fn(); }).detach();
  } catch (const std::system_error& e) {
    XLOGF_E("{}: no thread: {}", what, e.what());
  }
}

void fetchDetached(std::shared_ptr<IPlrAdServer> server) {
  startDetached("Ad fetch", [server = std::move(server)] { server->fetch(); });
}

// "com.foo.*" compares the first 8 characters, so "com.foo.bar" matches. A package shorter than
// the prefix is compared whole and fails. "*" alone has an empty prefix and matches everything.
// Letter case counts.
bool matchesPattern(const std::string& package, std::string_view pattern) {
  if (package == pattern) return true;
  return !pattern.empty() && pattern.back() == '*' &&
         std::string_view(package).substr(0, pattern.size() - 1) == pattern.substr(0, pattern.size() - 1);
}

void logChoice(size_t serverIndex, size_t creativeIndex) {
  XLOGF_I("Next ad fetched: serverIndex: {}, creativeIndex: {}", serverIndex, creativeIndex);
}

// The pair at a position of the round robin's sequence, or an empty pair past its end. `total` gets
// the sequence's length.
PlrAdPair roundRobinAt(const std::vector<std::shared_ptr<IPlrAdServer>>& servers, int64_t position, int64_t& total,
                       size_t* serverIndex = nullptr, size_t* creativeIndex = nullptr) {
  total = 0;
  PlrAdPair found;
  // Each server owns a run of creatives times weight positions. With A (3 creatives, weight 2) and
  // B (2 creatives, weight 1), A has 0 to 5 and B has 6 and 7. Position 4 is A's creative 4 % 3 =
  // 1; position 7 is B's creative (7 - 6) % 2 = 1. The loop goes on after a hit because `total`
  // must cover all servers.
  for (size_t s = 0; s < servers.size(); ++s) {
    const std::shared_ptr<IPlrAdServer>& server = servers[s];
    if (!server || server->weight < 1) continue;
    const int64_t count = static_cast<int64_t>(server->creativeCount());
    const int64_t run = count * server->weight;
    // A server without creatives has a run of 0, so this test fails for it and the modulo below
    // never divides by zero.
    if (!found.first && position >= total && position < total + run) {
      const size_t c = static_cast<size_t>((position - total) % count);
      found = {server, server->creativeAt(c)};
      if (serverIndex) *serverIndex = s;
      if (creativeIndex) *creativeIndex = c;
    }
    total += run;
  }
  // The list can be replaced between creativeCount and creativeAt, which leaves a server with a
  // null creative. Such a half pair is turned into an empty one, so callers need to test only one
  // member.
  return found.second ? found : PlrAdPair{};
}

// Null when the index names no placement. The shared pointer is copied under the lock, so the
// caller can use the placement after the lock is released.
std::shared_ptr<IPlrAds> shownBannerPlacement() {
  PlrContext* ctx = plrCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
  const int32_t index = ctx->currentBannerIndex;
  if (index < 0 || index >= static_cast<int32_t>(ctx->bannerAds.size())) return nullptr;
  return ctx->bannerAds[static_cast<size_t>(index)];
}

void setBannerVisibleFlag(bool visible) {
  std::shared_ptr<PlrAdsBackend> backend = plrCtx()->adsBackend;
  if (backend) plrAdsRunOnGui([backend, visible] { backend->setCurrentBannerAdVisibile(visible); });
}

}  // namespace

// On the main thread fn runs before this returns, so a caller must not hold a mutex that fn takes,
// such as a placement's mutex_. From other threads it runs later, so whatever fn captures must
// live until then. Without an application object fn is dropped.
void plrAdsRunOnGui(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  if (QThread::currentThread() == app->thread())
    fn();
  else
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void plrAdsSetBannersAvailable(bool available) { g_bannersAvailable = available; }
bool plrAdsBannersAvailable() { return g_bannersAvailable; }

// ---- Choosing the next ad ----

PlrAdPair IncrementalBehavior::findNext(const std::vector<std::shared_ptr<IPlrAdServer>>& servers,
                                        std::function<bool(std::shared_ptr<IPlrAdServer>)>) {
  // The caller holds the placement's mutex, which guards `index`. It starts at -1, so the first
  // choice is position 0. The accept argument is ignored here.
  int64_t total = 0;
  size_t s = 0, c = 0;
  PlrAdPair pair = roundRobinAt(servers, static_cast<int64_t>(index) + 1, total, &s, &c);
  if (total == 0) return {};
  int64_t position = static_cast<int64_t>(index) + 1;
  // Past the end the sequence starts over: with 8 positions and index 7, position 8 finds nothing
  // and 0 is taken. The same happens when shorter lists leave the old index beyond the end.
  if (!pair.second) {
    position = 0;
    pair = roundRobinAt(servers, 0, total, &s, &c);
    if (!pair.second) return {};  // a list shrank under us: nothing this time
  }
  index = static_cast<int32_t>(position);
  logChoice(s, c);
  return pair;
}

// Only the position is stored, so the pair is looked up again in the lists as they are now. It is
// empty when they no longer reach that position.
PlrAdPair IncrementalBehavior::current(const std::vector<std::shared_ptr<IPlrAdServer>>& servers) {
  if (index < 0) return {};
  int64_t total = 0;
  return roundRobinAt(servers, index, total);
}

PlrAdPair ConditionalBehavior::findNext(const std::vector<std::shared_ptr<IPlrAdServer>>& servers,
                                        std::function<bool(std::shared_ptr<IPlrAdServer>)> accept) {
  if (!accept) return {};
  for (size_t s = 0; s < servers.size(); ++s) {
    if (!servers[s] || !accept(servers[s])) continue;
    // The position here is the server's index, not a place in a sequence, and each search starts
    // again at the first server. An accepted server ends the search even if it has no creative;
    // the null second member then tells showAd that there is no ad.
    index = static_cast<int32_t>(s);
    logChoice(s, 0);
    return {servers[s], servers[s]->creativeAt(0)};
  }
  return {};
}

PlrAdPair ConditionalBehavior::current(const std::vector<std::shared_ptr<IPlrAdServer>>& servers) {
  if (index < 0 || index >= static_cast<int32_t>(servers.size()) || !servers[static_cast<size_t>(index)]) return {};
  const std::shared_ptr<IPlrAdServer>& server = servers[static_cast<size_t>(index)];
  return {server, server->creativeAt(0)};
}

// ---- Placements ----

IPlrAds::IPlrAds(const boost::json::value& patterns) {
  // The order is kept because isAllowed stops at the first match. A value that is not an array, or
  // an entry that is not a string, throws and the placement is not built.
  for (const boost::json::value& p : patterns.as_array()) showOnPackages.emplace_back(p.as_string());
}

IPlrAds::~IPlrAds() {
  for (const std::shared_ptr<IPlrAdServer>& server : servers)
    if (server) server->abandon();
}

// Exceptions must come before the wider pattern. With "~com.a.b" then "com.a.*", com.a.b is denied
// and com.a.c allowed; in the opposite order com.a.b would be allowed too.
bool IPlrAds::isAllowed(const std::string& package) {
  for (const std::string& pattern : showOnPackages) {
    if (pattern == "~*") return false;
    if (pattern == "*") return true;
    if (!pattern.empty() && pattern[0] == '~') {
      if (matchesPattern(package, std::string_view(pattern).substr(1))) return false;
    } else if (matchesPattern(package, pattern)) {
      return true;
    }
  }
  return false;
}

void IPlrAds::fetchAllOnce() {
  for (const std::shared_ptr<IPlrAdServer>& server : servers) fetchDetached(server);
}

PlrAdPair IPlrAds::currentPair() {
  std::lock_guard<std::mutex> lock(mutex_);
  return nextBehavior ? nextBehavior->current(servers) : PlrAdPair{};
}

std::shared_ptr<IAdUi> IPlrAds::currentAdUi() {
  std::lock_guard<std::mutex> lock(mutex_);
  return adUi_;
}

void IPlrAds::setAdUi(std::shared_ptr<IAdUi> ui) {
  std::lock_guard<std::mutex> lock(mutex_);
  adUi_ = std::move(ui);
}

void IPlrAds::handleAdsClick(bool close) {
  // The pair holds shared pointers, so the creative stays valid for the click even if a fetch
  // replaces the server's list meanwhile. The fetch starts after the click and on its own thread,
  // so the window's close does not wait for it.
  const PlrAdPair pair = currentPair();
  if (pair.second) {
    if (!close) pair.first->click(pair.second);
    fetchDetached(pair.first);
  }
  closeAdUi();
}

void IPlrAds::onAppInstalled(const std::string& package) {
  const PlrAdPair pair = currentPair();
  // Once the advertised app is installed, its server is asked again. The fetch is called directly
  // on the caller's thread, unlike the one after a click.
  if (pair.second && pair.second->appPackage == package) pair.first->fetch();
}

void IPlrAds::sendAdClickStats(const std::string& clickUrl) {
  const PlrAdPair pair = currentPair();
  // The cast gives null both for an empty pair and for a creative of another kind, so this one
  // test covers both.
  const auto* creative = dynamic_cast<const BannerAdCreative*>(pair.second.get());
  if (!creative || !confGetBool("lkv.feature.send_programmatic_ads_click_stats")) return;
  if (PlrBackend* backend = plrCtx()->backend)
    backend->sendDisplayAdsStats("ad_click", QString::fromStdString(pair.first->adProvider),
                                 QString::fromStdString(creative->adUnitType),
                                 QString::fromStdString(adLocationToString(creative->adLocation)),
                                 QString::fromStdString(clickUrl));
}

void IPlrAds::withAdUi(std::function<void(IAdUi&)> fn) {
  // Keeps the placement alive until the posted work has run. shared_from_this needs a shared
  // pointer that already owns the object, so window requests cannot be made from a constructor or
  // destructor.
  std::shared_ptr<IPlrAds> self = shared_from_this();
  plrAdsRunOnGui([self, fn = std::move(fn)] {
    // The local shared pointer keeps the ad window object alive during fn, and mutex_ is already
    // released by then, so fn may call back into the placement.
    if (std::shared_ptr<IAdUi> ui = self->currentAdUi()) fn(*ui);
  });
}

void IPlrAds::closeAdUi() {
  std::shared_ptr<IPlrAds> self = shared_from_this();
  plrAdsRunOnGui([self] {
    std::shared_ptr<IAdUi> ui = self->currentAdUi();
    if (!ui) return;
    ui->close();
    std::lock_guard<std::mutex> lock(self->mutex_);
    // close() ran without the mutex, so another window may have been set meanwhile. Only the one
    // just closed is dropped.
    if (self->adUi_ == ui) self->adUi_.reset();
  });
}

void IPlrAds::hideAdUi() {
  withAdUi([](IAdUi& ui) { ui.hide(); });
}
void IPlrAds::unhideAdUi(bool skipInitCheck) {
  withAdUi([skipInitCheck](IAdUi& ui) { ui.unhide(skipInitCheck); });
}
void IPlrAds::resizeAdUi() {
  withAdUi([](IAdUi& ui) { ui.resize(); });
}
void IPlrAds::enableAdUiRefreshCounter(bool enable) {
  withAdUi([enable](IAdUi& ui) { ui.enableRefreshCounter(enable); });
}
void IPlrAds::setAdUiStaysOnTop(bool onTop) {
  withAdUi([onTop](IAdUi& ui) {
    if (ui.window) ui.window->setFlag(Qt::WindowStaysOnTopHint, onTop);
  });
}

// ---- The full-window ad ----

InterstitialAds::InterstitialAds(const boost::json::value& patterns, const boost::json::value& serverData,
                                 int32_t launchCount, int32_t interval)
    : IPlrAds(patterns), appLaunchCount(launchCount), adsInterval(interval) {
  for (const boost::json::value& element : serverData.as_array()) {
    const std::string provider(element.as_object().at("ad_provider").as_string());
    std::shared_ptr<IPlrAdServer> server;
    if (provider == "cpmstar")
      server = std::make_shared<CpmStarAdServer>(element);
    else
      server = std::make_shared<CpiAdServer>(element);
    servers.push_back(server);
    // Fetching starts at once so creatives can be there by the first show. If a later element
    // throws, the base destructor still runs and abandons the servers already added.
    fetchDetached(server);
  }
  nextBehavior = std::make_shared<IncrementalBehavior>();
}

bool InterstitialAds::countAppLaunch() {
  const QDate today = localNow().date();
  const std::string stored = confGetInstanceString("launch_date");
  const QDate day = parseDate(stored, "dd/MM/yyyy");
  int32_t count = 1;
  // The first launch of a day, or an unreadable stored date, restarts the count at 1. Otherwise
  // the stored count goes up by one.
  if (stored.empty() || !day.isValid() || day < today)
    confSetInstanceString("launch_date", today.toString("dd/MM/yyyy").toStdString());
  else
    count = confGetInstanceI32("app_launch_count") + 1;
  confSetInstanceI32("app_launch_count", count);
  confCommitKeys({confGetInstanceKey("launch_date"), confGetInstanceKey("app_launch_count")});
  if (appLaunchCount < 1) return false;
  // With appLaunchCount 3, launches 1, 4 and 7 of the day are due. The value 1 needs its own test,
  // because count % 1 is 0 and would never equal 1. Values below 1 make no launch due, though
  // launches are still counted above.
  return appLaunchCount == 1 || count % appLaunchCount == 1;
}

bool InterstitialAds::isAllowed(const std::string& package) {
  // This check has a side effect: each call counts as a launch, even if a later test denies the
  // ad, so call it once per app start. A due launch skips the interval test but not the
  // install-day and pattern tests.
  if (!countAppLaunch()) {
    std::string stored = confGetInstanceString("ads_display_time");
    // With no time stored yet, the interval starts now: the elapsed time is about zero, so a
    // positive adsInterval denies this first attempt.
    if (stored.empty()) {
      confSetInstanceString("ads_display_time", localNow().toString(kStampFormat).toStdString());
      if (confCommitKeys({confGetInstanceKey("ads_display_time")}) != 0) return false;
      stored = confGetInstanceString("ads_display_time");
    }
    // A stored time that does not parse counts as long ago, so the next shown ad writes a good one.
    const QDateTime shownAt = parseStamp(stored);
    const QDateTime now = localNow();
    const int64_t elapsed = shownAt.isValid() ? shownAt.secsTo(now) : now.toSecsSinceEpoch();
    // With adsInterval 300 and an ad shown at 14:00:00, 14:04:59 gives 299 and is denied; 14:05:00
    // gives 300 and passes.
    if (elapsed < adsInterval) return false;
  }
  QDate installed;
  // No full-window ad on the day the app was installed. An app missing from the cache or with an
  // unreadable date is not held back.
  if (appInstallDate(package, installed) && installed.isValid() && installed >= localNow().date()) return false;
  return IPlrAds::isAllowed(package);
}

bool InterstitialAds::showAd(const std::string& package, QQuickWindow* window, QRect rect) {
  if (!isAllowed(package)) return false;
  PlrAdPair pair;
  {
    // The lock covers only the choice. findNext takes each server's list lock inside it, which is
    // the required order.
    std::lock_guard<std::mutex> lock(mutex_);
    pair = nextBehavior->findNext(servers, {});
  }
  if (!pair.second) return false;
  std::shared_ptr<InterstitialAds> self = std::static_pointer_cast<InterstitialAds>(shared_from_this());
  // The window can be destroyed during the wait; the QPointer then becomes null instead of
  // dangling.
  QPointer<QQuickWindow> parent(window);
  startDetached("Interstitial ad", [self, pair, parent, rect] {
    // The pause is taken on this detached thread, since sleeping on the main thread would freeze
    // the user interface.
    xtimeSleepUs(static_cast<int64_t>(xtimeSecToUs(2)));
    plrAdsRunOnGui([self, pair, parent, rect] { self->showOnGuiThread(pair, parent, rect); });
  });
  return true;
}

void InterstitialAds::showOnGuiThread(PlrAdPair pair, QQuickWindow* window, QRect rect) {
  auto ui = std::make_shared<FullWindowAdUi>(pair.first, pair.second);
  std::shared_ptr<IAdUi> replaced;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The new window is registered before it is shown, so close requests find it. The old one is
    // taken out under the lock and closed after the lock is released.
    replaced = std::exchange(adUi_, ui);
  }
  // A window left open would have no way to be closed any more.
  if (replaced) replaced->close();
  ui->show(window, rect, "");
  // Written after the show, so the interval runs from the display and not from the choice made
  // before the pause.
  confSetInstanceString("ads_display_time", localNow().toString(kStampFormat).toStdString());
  confCommitKeys({confGetInstanceKey("ads_display_time")});
}

// ---- Banners ----

BannerAds::BannerAds(const boost::json::value& patterns, const boost::json::value& serverConfig) : IPlrAds(patterns) {
  for (const boost::json::value& element : serverConfig.as_array()) {
    auto server = std::make_shared<BannerAdServer>(element);
    servers.push_back(server);
    fetchDetached(server);
  }
  // Servers are not rotated here: the first whose install-age ranges fit wins, so their order in
  // the configuration is their priority.
  nextBehavior = std::make_shared<ConditionalBehavior>();
}

bool BannerAds::isServerAllowed(const std::string& package, const std::shared_ptr<IPlrAdServer>& server) {
  const auto* banner = dynamic_cast<const BannerAdServer*>(server.get());
  if (!banner || !IPlrAds::isAllowed(package)) return false;
  const QDate today = localNow().date();
  QDate installed;
  // An app missing from the cache skips the app-age test, but a cached one with an unreadable date
  // fails it. The player's own install date below must parse, or no banner server is accepted.
  if (appInstallDate(package, installed) &&
      !withinDays(installed, banner->startFromAppInstallAge, banner->endOnAppInstallAge, today))
    return false;
  const QDate playerInstalled = parseDate(confGetString("lkv.install_date"), "dd/MM/yyyy");
  return withinDays(playerInstalled, banner->startFromPlayerInstallAge, banner->endOnPlayerInstallAge, today);
}

bool BannerAds::showAd(const std::string& package, QQuickWindow* window, QRect rect) {
  PlrAdPair pair;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The predicate runs while mutex_ is held, and that mutex is not recursive, so isServerAllowed
    // must not call anything that locks it, such as currentPair().
    pair = nextBehavior->findNext(servers, [this, &package](std::shared_ptr<IPlrAdServer> server) {
      return isServerAllowed(package, server);
    });
  }
  if (!pair.second) return false;
  std::shared_ptr<IPlrAds> self = shared_from_this();
  // Read before plrAdsShowBannerAds stores the new index, so this is the placement that was
  // current until now. It may be this same one.
  std::shared_ptr<IPlrAds> shown = shownBannerPlacement();
  QPointer<QQuickWindow> parent(window);
  // The window work, in order, on the main thread: a banner on another side goes first.
  plrAdsRunOnGui([self, shown, pair, parent, rect, package] {
    const auto* creative = dynamic_cast<const BannerAdCreative*>(pair.second.get());
    if (shown && creative) {
      const auto ui = std::dynamic_pointer_cast<BannerAdUi>(shown->currentAdUi());
      // Already on the main thread, so the close completes before the next line. If `shown` is
      // this placement, its window pointer is empty afterwards and a new window is made below.
      if (ui && ui->location != creative->adLocation) shown->closeAdUi();
    }
    std::shared_ptr<IAdUi> ui = self->currentAdUi();
    // An open banner of this placement is reused and shown again for the new package.
    if (!ui) {
      ui = std::make_shared<BannerAdUi>(pair.first, pair.second);
      self->setAdUi(ui);
    }
    // Set here, at once on this thread, so the show below sees it: a banner hidden while another app
    // had none comes back.
    setBannerVisibleFlag(true);
    ui->show(parent, rect, package);
  });
  return true;
}

void plrAdsShowBannerAds(std::string package) {
  PlrContext* ctx = plrCtx();
  std::vector<std::shared_ptr<IPlrAds>> placements;
  QQuickWindow* window = nullptr;
  {
    // The list is copied so that showAd runs without the state lock, which would otherwise be held
    // while a placement's mutex is taken.
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    placements = ctx->bannerAds;
    window = ctx->mainWindow;
  }
  for (size_t i = 0; i < placements.size(); ++i) {
    // Earlier placements take precedence: the first that shows a banner ends the loop, and the
    // later ones are not asked.
    if (!placements[i] || !placements[i]->showAd(package, window, QRect(0, 0, 0, 0))) continue;
    {
      std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
      ctx->currentBannerIndex = static_cast<int32_t>(i);
    }
    return;  // the placement's show sets the visible flag
  }
  setBannerVisibleFlag(false);
  // The last banner is hidden, not closed, and stays the current one.
  if (std::shared_ptr<IPlrAds> shown = shownBannerPlacement()) shown->hideAdUi();
}

// ---- Module functions ----

std::shared_ptr<IPlrAds> plrInterstitialAds() {
  // Returns a shared pointer copied under the lock, so the placement stays valid for the caller
  // even if the player state drops it.
  PlrContext* ctx = plrCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
  return ctx->interstitialAds;
}

void plrAdsInit(const std::string& instanceName) {
  const std::filesystem::path folder = utlDataDir() / "Engine" / instanceName / "Flyers";
  {
    AdsContext* ctx = plrAdsCtx();
    std::lock_guard<std::mutex> lock(ctx->mutex);
    ctx->instanceName = instanceName;
    ctx->flyersFolder = folder;
  }
  std::error_code ec;
  // Clears images left by an earlier run. A folder that does not exist is not an error for
  // remove_all, so the warning appears only when a removal really failed.
  std::filesystem::remove_all(folder, ec);
  if (ec) XLOGF_W("Ads folder {} not removed, Error code {}", folder.string(), ec.value());
  // create_directory makes just the last level, so the instance's folder must already exist,
  // otherwise this throws. The context above is set by then.
  if (!std::filesystem::exists(folder)) std::filesystem::create_directory(folder);
}

void plrAdsOnActivityDisplayed(const std::string& package) {
  // Returning here leaves a banner that is already up as it is; it is neither refreshed nor
  // hidden.
  if (!confGetBool("lkv.feature.programmatic_ads") || !confGetBool("lkv.enable_programmatic_ads") ||
      mnsIsSyncTarget() || package == "system" || !plrAdsBannersAvailable())
    return;
  startDetached("Banner ads", [package] { plrAdsShowBannerAds(package); });
}
