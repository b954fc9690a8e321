// Ads: the servers that supply creatives, the creatives with their images in the instance's "Flyers"
// folder, the placements (the full-window ad after an app comes to the front, the banners beside the
// render area), the choice of the next creative, impressions and clicks, the ad windows and the two
// QML-facing objects "adsBackend" and "GmApi".
//
// Threads: placements and servers are built on the cloud thread, fetch replies and image downloads are
// answered there, a placement's show runs on a detached thread of its caller, and every window is made,
// shown, hidden and closed on the main thread (other threads post to it). Each server guards its own
// creative list; each placement guards its behaviour's position and its window with its own mutex
// (taken before a server's, never the other way round).
#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>

#include <boost/json/fwd.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class QQuickWindow;
class IPlrAdServer;
class IPlrCreative;
class IAdUi;

// ---- Module context ----

struct AdsContext {
  std::mutex mutex;  // guards the two fields
  std::string instanceName;
  std::filesystem::path flyersFolder;  // <data dir>/Engine/<instance>/Flyers
};
AdsContext* plrAdsCtx();

// Largest reply of an ad server that is parsed, and its deepest nesting.
constexpr size_t kPlrAdsMaxReplyBytes = 1024 * 1024;
constexpr unsigned kPlrAdsMaxReplyDepth = 32;

// ---- Creatives ----

// One ad of a server. Its image, when it has one, is "<serial>.png" in the sub-folder of its kind: the
// name never comes from outside, so no two creatives share a file and the destructor removes only its own.
class IPlrCreative : public std::enable_shared_from_this<IPlrCreative> {
 public:
  virtual ~IPlrCreative();
  std::string appPackage;
  std::string imageUrl;
  std::string imagePath;
  std::string clickAction;
  std::string clickActionValue;
  std::string promotionId;

  // Fetches the image into imagePath (nothing when imageUrl is empty). Called by whoever made the
  // creative once a shared pointer owns it: the download holds a weak pointer only, so a creative that
  // goes first simply drops its late image.
  void downloadCreativeImage();
  // The image answer (cloud thread): a checked image (at most 4 MiB, 2048 pixels a side) is written
  // through a temporary file; anything else removes the file. Never throws.
  void onImage(int error, const std::string& body);

 protected:
  // The image's path in the sub-folder of the Flyers folder, with a serial number of the process.
  void assignImagePath(const char* subFolder);
};

class CpiCreative : public IPlrCreative {
 public:
  explicit CpiCreative(const boost::json::value& creative);
  std::string buttonText;
};

class CpmStarCreative : public IPlrCreative {
 public:
  CpmStarCreative(const boost::json::value& creative, const std::string& promotionId);
  std::string trackingPixelUrl;
};

class BannerAdCreative : public IPlrCreative {
 public:
  // Throws on a mismatch, and when the page address is not https on a host of the product's cloud
  // (with a W line).
  explicit BannerAdCreative(const boost::json::value& server);
  int32_t refreshAdsInterval = 0;
  std::string adPageUrl;
  std::string userAgent;
  int32_t adLocation = 0;  // 0 left, 1 right, 2 top, 3 bottom
  std::string adUnitType;
  // The page address for the app in front: the page address with its game, package and the
  // machine's public addresses, each value encoded on its own.
  std::string pageUrlForPackage(const std::string& package) const;
};

// 0 "left", 1 "right", 2 "top", 3 "bottom"; anything else is an impossible state (fatal stop).
std::string adLocationToString(int32_t location);

// ---- Servers ----

class IPlrAdServer : public std::enable_shared_from_this<IPlrAdServer> {
 public:
  explicit IPlrAdServer(const boost::json::value& server);
  virtual ~IPlrAdServer() = default;
  // A copy of the creative list.
  virtual std::vector<std::shared_ptr<IPlrCreative>> creatives();
  virtual void fetch() = 0;
  virtual void impression(std::shared_ptr<IPlrCreative> creative);
  virtual void click(std::shared_ptr<IPlrCreative> creative);

  // The size of the list and one entry (null past its end), without copying the list.
  size_t creativeCount();
  std::shared_ptr<IPlrCreative> creativeAt(size_t index);
  // A fetch answer (cloud thread): on success the parsed creatives replace the list; a failed request
  // or a reply that does not parse leaves it as it was (the latter with one E line).
  void onFetchReply(int error, const std::string& body);
  // The ads object that holds this server is gone: a reply that comes after is dropped. (A fetch
  // thread keeps the server alive while it sends, so a reply can find it alive after its owner.)
  void abandon() { abandoned_.store(true); }

  std::string adProvider;
  int32_t weight = 1;
  std::string url;
  int32_t crossButtonDelay = -1;

 protected:
  // The creatives of a parsed reply, in reply order; throws on a mismatch.
  virtual std::vector<std::shared_ptr<IPlrCreative>> parseCreatives(const boost::json::value& reply);
  void setCreatives(std::vector<std::shared_ptr<IPlrCreative>> list);

  std::mutex listMutex_;
  std::vector<std::shared_ptr<IPlrCreative>> creativeList_;
  std::atomic<bool> abandoned_{false};
};

class CpiAdServer : public IPlrAdServer {
 public:
  explicit CpiAdServer(const boost::json::value& server);
  void fetch() override;
  void impression(std::shared_ptr<IPlrCreative> creative) override;
  void click(std::shared_ptr<IPlrCreative> creative) override;

 protected:
  std::vector<std::shared_ptr<IPlrCreative>> parseCreatives(const boost::json::value& reply) override;
};

class CpmStarAdServer : public IPlrAdServer {
 public:
  explicit CpmStarAdServer(const boost::json::value& server);
  void fetch() override;
  void impression(std::shared_ptr<IPlrCreative> creative) override;
  void click(std::shared_ptr<IPlrCreative> creative) override;
  // The cloud's redirect page that records the click and forwards to the ad.
  std::string redirectUrl(const IPlrCreative& creative) const;
  std::string userAgent;
  std::string promotionId;

 protected:
  std::vector<std::shared_ptr<IPlrCreative>> parseCreatives(const boost::json::value& reply) override;
};

class BannerAdServer : public IPlrAdServer {
 public:
  explicit BannerAdServer(const boost::json::value& server);
  void fetch() override {}
  void impression(std::shared_ptr<IPlrCreative>) override {}
  int32_t startFromAppInstallAge = 0;
  int32_t endOnAppInstallAge = 9999;
  int32_t startFromPlayerInstallAge = 0;
  int32_t endOnPlayerInstallAge = 9999;
};

// ---- Choosing the next ad ----

using PlrAdPair = std::pair<std::shared_ptr<IPlrAdServer>, std::shared_ptr<IPlrCreative>>;

class INextBehavior {
 public:
  virtual ~INextBehavior() = default;
  virtual PlrAdPair findNext(const std::vector<std::shared_ptr<IPlrAdServer>>& servers,
                             std::function<bool(std::shared_ptr<IPlrAdServer>)> accept) = 0;
  virtual PlrAdPair current(const std::vector<std::shared_ptr<IPlrAdServer>>& servers) = 0;
  int32_t index = -1;
};

// Weighted round robin over every server's creatives (each server's run repeated `weight` times).
class IncrementalBehavior : public INextBehavior {
 public:
  PlrAdPair findNext(const std::vector<std::shared_ptr<IPlrAdServer>>& servers,
                     std::function<bool(std::shared_ptr<IPlrAdServer>)> accept) override;
  PlrAdPair current(const std::vector<std::shared_ptr<IPlrAdServer>>& servers) override;
};

// The first server `accept` accepts, with its first creative.
class ConditionalBehavior : public INextBehavior {
 public:
  PlrAdPair findNext(const std::vector<std::shared_ptr<IPlrAdServer>>& servers,
                     std::function<bool(std::shared_ptr<IPlrAdServer>)> accept) override;
  PlrAdPair current(const std::vector<std::shared_ptr<IPlrAdServer>>& servers) override;
};

// ---- Placements ----

class IPlrAds : public std::enable_shared_from_this<IPlrAds> {
 public:
  explicit IPlrAds(const boost::json::value& showOnPackages);
  virtual ~IPlrAds();
  // Tries to show an ad for the app now in front; true when one was chosen and its showing started.
  virtual bool showAd(const std::string& package, QQuickWindow* window, QRect rect) = 0;
  // The package patterns, tried in order: "~*" denies all, "*" allows all, "~p" and "~p*" deny,
  // "p" and "p*" allow; no match (or no pattern) denies.
  virtual bool isAllowed(const std::string& package);

  // The user clicked the shown ad (close false) or its close control (close true): a click runs the
  // creative's action; both make the server fetch again and close the window.
  void handleAdsClick(bool close);
  void onAppInstalled(const std::string& package);
  void sendAdClickStats(const std::string& clickUrl);

  // Window requests: from any thread; the work runs on the main thread on the window the placement
  // has then (nothing when it has none).
  void closeAdUi();
  void hideAdUi();
  void unhideAdUi(bool skipInitCheck);
  void resizeAdUi();
  void enableAdUiRefreshCounter(bool enable);
  void setAdUiStaysOnTop(bool onTop);

  // The pair the behaviour chose last (empty before the first choice).
  PlrAdPair currentPair();
  std::shared_ptr<IAdUi> currentAdUi();
  void setAdUi(std::shared_ptr<IAdUi> ui);

  std::vector<std::string> showOnPackages;
  std::vector<std::shared_ptr<IPlrAdServer>> servers;
  std::shared_ptr<INextBehavior> nextBehavior;

 protected:
  // Starts one detached fetch per server.
  void fetchAllOnce();
  void withAdUi(std::function<void(IAdUi&)> fn);
  std::mutex mutex_;  // guards nextBehavior's position and adUi_
  std::shared_ptr<IAdUi> adUi_;
};

class InterstitialAds : public IPlrAds {
 public:
  InterstitialAds(const boost::json::value& showOnPackages, const boost::json::value& serverData,
                  int32_t appLaunchCount, int32_t adsInterval);
  bool showAd(const std::string& package, QQuickWindow* window, QRect rect) override;
  // The launch count, the interval since the last shown ad, the app's install day, then the patterns.
  bool isAllowed(const std::string& package) override;
  // Counts this launch of the day; true when it makes an ad due.
  bool countAppLaunch();
  // The main-thread step of a show: a new full-window ad (an open one is closed), shown over `rect`,
  // and the display time stored.
  void showOnGuiThread(PlrAdPair pair, QQuickWindow* window, QRect rect);
  int32_t appLaunchCount = 0;
  int32_t adsInterval = 0;
};

class BannerAds : public IPlrAds {
 public:
  BannerAds(const boost::json::value& showOnPackages, const boost::json::value& serverConfig);
  bool showAd(const std::string& package, QQuickWindow* window, QRect rect) override;
  bool isServerAllowed(const std::string& package, const std::shared_ptr<IPlrAdServer>& server);
};

// ---- Module functions ----

// The interstitial placement of the player state (null when there is none), read under its lock.
std::shared_ptr<IPlrAds> plrInterstitialAds();

// The instance's Flyers folder, emptied (a failed removal is logged) and created; throws
// std::filesystem::filesystem_error when it cannot be created.
void plrAdsInit(const std::string& instanceName);
// An app came to the front: with programmatic ads on (feature and user setting), banners available,
// no input mirroring from another instance and a package other than "system", a detached thread
// runs plrAdsShowBannerAds.
void plrAdsOnActivityDisplayed(const std::string& package);
void plrAdsShowBannerAds(std::string package);
// Whether the web view module is there to show banners (set once by the user-interface start-up).
void plrAdsSetBannersAvailable(bool available);
bool plrAdsBannersAvailable();
// Runs fn on the main thread: at once there, else queued on the application object.
void plrAdsRunOnGui(std::function<void()> fn);

// ---- Ad windows ----

class IAdUi {
 public:
  IAdUi(std::shared_ptr<IPlrAdServer> server, std::shared_ptr<IPlrCreative> creative);
  virtual ~IAdUi() = default;
  virtual void show(QQuickWindow* parent, QRect rect, const std::string& package) = 0;
  virtual void resize() {}
  virtual void enableRefreshCounter(bool) {}
  virtual void unhide(bool) {}
  virtual void hide() {}
  virtual void close();

  QPointer<QQuickWindow> window;
  uintptr_t windowHandle = 0;
  std::shared_ptr<IPlrAdServer> server;
  std::shared_ptr<IPlrCreative> creative;
};

class FullWindowAdUi : public IAdUi {
 public:
  using IAdUi::IAdUi;
  void show(QQuickWindow* parent, QRect rect, const std::string& package) override;
  void resize() override;
};

class BannerAdUi : public IAdUi {
 public:
  using IAdUi::IAdUi;
  void show(QQuickWindow* parent, QRect rect, const std::string& package) override;
  void resize() override;
  void enableRefreshCounter(bool enable) override;
  void unhide(bool skipInitCheck) override;
  void hide() override;
  void close() override;

  int32_t adWidth = 0;
  int32_t adHeight = 0;
  bool shown = false;
  bool initialized = false;
  int32_t location = 0;

 private:
  // Grows (or with reset gives back) the main window and the render margins by the banner's size; with
  // `moveEdge` a left or top slot moves that edge of the window, else the right or bottom edge moves.
  // The whole window stays on its screen's usable area.
  void applyGeometry(bool reset, bool moveEdge);
  void runScript(const std::string& script);
};

// ---- QML-facing objects ----

// The "adsBackend" context property: what the main window needs to lay out its four ad slots.
class PlrAdsBackend : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool leftAdVisible READ leftAdVisible WRITE setLeftAdVisible NOTIFY leftAdVisibleChanged)
  Q_PROPERTY(bool rightAdVisible READ rightAdVisible WRITE setRightAdVisible NOTIFY rightAdVisibleChanged)
  Q_PROPERTY(bool topAdVisible READ topAdVisible WRITE setTopAdVisible NOTIFY topAdVisibleChanged)
  Q_PROPERTY(bool bottomAdVisible READ bottomAdVisible WRITE setBottomAdVisible NOTIFY bottomAdVisibleChanged)
  Q_PROPERTY(double leftAdRatio READ leftAdRatio WRITE setLeftAdRatio NOTIFY leftAdRatioChanged)
  Q_PROPERTY(double rightAdRatio READ rightAdRatio WRITE setRightAdRatio NOTIFY rightAdRatioChanged)
  Q_PROPERTY(double topAdRatio READ topAdRatio WRITE setTopAdRatio NOTIFY topAdRatioChanged)
  Q_PROPERTY(double bottomAdRatio READ bottomAdRatio WRITE setBottomAdRatio NOTIFY bottomAdRatioChanged)
  Q_PROPERTY(int horizontalAdOffset READ horizontalAdOffset WRITE setHorizontalAdOffset NOTIFY horizontalAdOffsetChanged)
  Q_PROPERTY(int verticalAdOffset READ verticalAdOffset WRITE setVerticalAdOffset NOTIFY verticalAdOffsetChanged)
  Q_PROPERTY(bool editorWindowVisible READ editorWindowVisible WRITE setEditorWindowVisible NOTIFY editorWindowVisibleChanged)
  Q_PROPERTY(bool currentBannerAdVisibile READ currentBannerAdVisibile WRITE setCurrentBannerAdVisibile
                 NOTIFY currentBannerAdVisibileChanged)
 public:
  explicit PlrAdsBackend(QObject* parent = nullptr);

  bool leftAdVisible() const { return leftAdVisible_; }
  bool rightAdVisible() const { return rightAdVisible_; }
  bool topAdVisible() const { return topAdVisible_; }
  bool bottomAdVisible() const { return bottomAdVisible_; }
  double leftAdRatio() const { return leftAdRatio_; }
  double rightAdRatio() const { return rightAdRatio_; }
  double topAdRatio() const { return topAdRatio_; }
  double bottomAdRatio() const { return bottomAdRatio_; }
  int horizontalAdOffset() const { return horizontalAdOffset_; }
  int verticalAdOffset() const { return verticalAdOffset_; }
  bool editorWindowVisible() const { return editorWindowVisible_; }
  bool currentBannerAdVisibile() const { return currentBannerAdVisibile_; }

  // Every setter stores and signals, also when the value is unchanged.
  void setLeftAdVisible(bool v);
  void setRightAdVisible(bool v);
  void setTopAdVisible(bool v);
  void setBottomAdVisible(bool v);
  void setLeftAdRatio(double v);
  void setRightAdRatio(double v);
  void setTopAdRatio(double v);
  void setBottomAdRatio(double v);
  void setHorizontalAdOffset(int v);
  void setVerticalAdOffset(int v);
  void setEditorWindowVisible(bool v);
  void setCurrentBannerAdVisibile(bool v);
  // The visibility property of a side (0 left, 1 right, 2 top, 3 bottom).
  void setSideVisible(int32_t location, bool visible);

  // The click URL with its macros expanded (letter case of the macro ignored).
  static std::string expandClickMacros(const std::string& clickUrl);

 signals:
  void leftAdVisibleChanged();
  void rightAdVisibleChanged();
  void topAdVisibleChanged();
  void bottomAdVisibleChanged();
  void rightAdRatioChanged();
  void leftAdRatioChanged();
  void topAdRatioChanged();
  void bottomAdRatioChanged();
  void horizontalAdOffsetChanged();
  void verticalAdOffsetChanged();
  void editorWindowVisibleChanged();
  void currentBannerAdVisibileChanged();

 public slots:
  void onAdResize();
  void onAdClose();
  void onAdUnhide(bool skipInitCheck);
  void onAdUnhide();
  void onAdHide();
  void onAdClicked(QString clickUrl);

 private:
  bool leftAdVisible_ = false;
  bool rightAdVisible_ = false;
  bool topAdVisible_ = false;
  bool bottomAdVisible_ = false;
  double leftAdRatio_ = 0.256;
  double rightAdRatio_ = 0.256;
  double topAdRatio_ = 728.0 / 115.0;
  double bottomAdRatio_ = 728.0 / 115.0;
  int horizontalAdOffset_ = 8;
  int verticalAdOffset_ = 8;
  bool editorWindowVisible_ = false;
  bool currentBannerAdVisibile_ = false;
};

// The QML type "GmApi" (module "PlrGmApi" 1.0) that each banner slot publishes to its page.
class PlrGmApi : public QObject {
  Q_OBJECT
 public:
  explicit PlrGmApi(QObject* parent = nullptr);
  Q_INVOKABLE void gmAdSlotRendered(bool adFilled, QString adProvider, QString adUnit, QString adLocation,
                                    QString adPageUrl);
  // A size outside 1..10000 changes nothing (W line).
  Q_INVOKABLE void gmAdAndWindowSize(QString location, QString type, int width, int height, int windowWidth,
                                     int windowHeight);
  Q_INVOKABLE void gmAdIconClick();
};
