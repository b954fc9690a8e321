// Ad windows (the full-window ad, the banner slots of the main window) and the QML-facing objects
// "adsBackend" and "GmApi". Everything here runs on the main thread.
#include <QDesktopServices>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QScreen>
#include <QUrl>
#include <QVariant>

#include <cmath>

#include "conf/conf.h"
#include "gcall/gcall.h"
#include "plr/apps/plr_actions.h"
#include "plr/plr.h"
#include "plr/promotions/plr_ads.h"
#include "plr/windows/plr_backend.h"
#include "plr/windows/plr_window_geometry.h"
#include "plr/windows/plr_windows.h"
#include "ui/ui.h"
#include "utl/utl.h"
#include "xpl/xbuild.h"
#include "xpl/xpl.h"

// Puts ads on screen and answers the calls that come back from their pages. A full-window ad gets
// a window of its own, while a banner sits in a web view of the main window and is driven through
// QML functions and scripts. A banner's first show only asks for its page to be loaded; the page's
// size report later stores the slot's ratio in the ads backend and then asks for the slot to be
// unhidden, in that order, because the slot's size is computed from the ratio. Margins, the banner
// list and package titles live in the player context and are read under stateMutex.
static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

// Calls a QML function of the object at once; a missing function is only logged.
void callQml(QObject* target, const char* name, const QVariantList& args) {
  if (!target) return;
  // Functions written in QML take their parameters as QVariant, so each argument is passed under
  // that type; with another type Qt would not find the function. The callers here pass at most
  // four arguments, which the default branch serves.
  QVariant a[4];
  for (int i = 0; i < args.size() && i < 4; ++i) a[i] = args[i];
  bool ok = false;
  switch (args.size()) {
    case 0: ok = QMetaObject::invokeMethod(target, name); break;
    case 1: ok = QMetaObject::invokeMethod(target, name, Q_ARG(QVariant, a[0])); break;
    case 2: ok = QMetaObject::invokeMethod(target, name, Q_ARG(QVariant, a[0]), Q_ARG(QVariant, a[1])); break;
    case 3:
      ok = QMetaObject::invokeMethod(target, name, Q_ARG(QVariant, a[0]), Q_ARG(QVariant, a[1]), Q_ARG(QVariant, a[2]));
      break;
    default:
      ok = QMetaObject::invokeMethod(target, name, Q_ARG(QVariant, a[0]), Q_ARG(QVariant, a[1]), Q_ARG(QVariant, a[2]),
                                     Q_ARG(QVariant, a[3]));
  }
  if (!ok) XLOGF_D("Ads: the window has no function {}", name);
}

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Returns a shared copy of the current banner's pointer, so the object outlives the lock and stays
// alive during the caller's call even if the list changes meanwhile. An index that is negative or
// past the end gives null, which the callers treat as nothing to do.
std::shared_ptr<IPlrAds> shownBanner() {
  PlrContext* ctx = plrCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
  const int32_t index = ctx->currentBannerIndex;
  if (index < 0 || index >= static_cast<int32_t>(ctx->bannerAds.size())) return nullptr;
  return ctx->bannerAds[static_cast<size_t>(index)];
}

// Touches only A to Z, so bytes of UTF-8 text pass unchanged and the length stays the same.
// replaceIgnoringCase depends on that to use positions found in the lowered copy on the original
// text.
std::string lowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Replaces every occurrence of `macro` (letter case ignored) by `value`, inserted as it is.
void replaceIgnoringCase(std::string& text, const std::string& macro, const std::function<std::string()>& value) {
  const std::string needle = lowerAscii(macro);
  std::string lower = lowerAscii(text);
  size_t at = lower.find(needle);
  // The value is computed only once a match is known, so a macro that does not occur costs no
  // configuration lookup.
  if (at == std::string::npos) return;
  const std::string v = value();
  // Both strings get the same edit so that their positions keep matching. With "a={lkv_oem}&b" and
  // the value "xy", the match at 2 replaces 9 characters, giving "a=xy&b", and the search goes on
  // from 4. Resuming behind the inserted value keeps a value that contains its own macro from
  // looping forever.
  while (at != std::string::npos) {
    text.replace(at, macro.size(), v);
    lower.replace(at, macro.size(), lowerAscii(v));
    at = lower.find(needle, at + v.size());
  }
}

}  // namespace

// ---- Windows ----

IAdUi::IAdUi(std::shared_ptr<IPlrAdServer> s, std::shared_ptr<IPlrCreative> c)
    : server(std::move(s)), creative(std::move(c)) {}

// The members are cleared before the window is told to close, so a handler that runs during the
// close and calls back here finds no window and returns. Deletion waits for the event loop,
// because the window may still be on the call stack.
void IAdUi::close() {
  if (!window) return;
  QQuickWindow* w = window;
  window = nullptr;
  windowHandle = 0;
  w->close();
  w->deleteLater();
}

// Does nothing while a window is already up, so a repeated call neither opens a second ad nor
// counts a second impression. The package argument is not used for this kind of ad.
void FullWindowAdUi::show(QQuickWindow* parent, QRect rect, const std::string&) {
  if (window || !creative || !server) return;
  XLOGF_I("Showing cpi ad for title: {}", creative->appPackage);
  QQmlApplicationEngine* engine = uiGetQmlEngine();
  if (!engine) return;
  QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/PlrAdsWindow.qml")));
  // The properties are set during creation, so the QML bindings start with the parent and the
  // final geometry instead of defaults. The object returned belongs to the caller and does not
  // need the component after this function ends.
  QObject* object = component.createWithInitialProperties(
      {{"transientParent", QVariant::fromValue<QObject*>(parent)},
       {"width", rect.width()},
       {"height", rect.height()},
       {"x", rect.x()},
       {"y", rect.y()}});
  auto* created = qobject_cast<QQuickWindow*>(object);
  if (!created) {
    XLOGF_E("The full-window ad could not be made: {}", component.errorString().toStdString());
    // The object may exist and yet not be a window, in which case nothing else would free it;
    // deleting null is harmless.
    delete object;
    return;
  }
  window = created;
  // The cast to QWindow comes first so that the number is the address of the QWindow part, which
  // is what code turning the handle back into a QWindow pointer needs.
  windowHandle = reinterpret_cast<uintptr_t>(static_cast<QWindow*>(created));
  if (const auto* cpi = dynamic_cast<const CpiCreative*>(creative.get()))
    callQml(created, "fSetFlyerImage", {qs(cpi->imagePath), server->crossButtonDelay, false, qs(cpi->buttonText)});
  else if (dynamic_cast<const CpmStarCreative*>(creative.get()))
    callQml(created, "fSetFlyerImage", {qs(creative->imagePath), server->crossButtonDelay, true, QString()});
  created->show();
  // The ad follows its parent's stay-on-top state; without this, a parent kept on top could cover
  // it. With no parent the flag is cleared.
  created->setFlag(Qt::WindowStaysOnTopHint, parent && (parent->flags() & Qt::WindowStaysOnTopHint));
  // Counted last, so an ad whose window could not be created is not reported as seen.
  server->impression(creative);
}

// Lays the ad exactly over the render window. The rectangle comes as edges, so width and height
// are differences: left 100 and right 900 give a width of 800.
void FullWindowAdUi::resize() {
  QWindow* render = plrCtx()->renderWindow;
  if (!window || !render) return;
  const UiWindowRect r = uiGetWindowRect(render);
  window->setGeometry(r.left, r.top, r.right - r.left, r.bottom - r.top);
  window->requestUpdate();
}

// The script goes to the main window together with the slot's location name, since that one window
// serves the slots of all locations.
void BannerAdUi::runScript(const std::string& script) {
  callQml(plrCtx()->mainWindow, "fRunJsFunctionInWebView", {qs(script), qs(adLocationToString(location))});
}

// Recomputes the slot's size, then moves the margin on its side and the main window's outer size
// by the difference from the stored size. With reset the target size is 0, which takes back what
// was added before. Without an ads backend or a main window nothing changes.
void BannerAdUi::applyGeometry(bool reset, bool moveEdge) {
  PlrContext* ctx = plrCtx();
  PlrAdsBackend* ads = ctx->adsBackend.get();
  QQuickWindow* main = ctx->mainWindow;
  if (!ads || !main) return;
  int32_t left, top, right, bottom, minimumWidth;
  bool maximized, fullScreen;
  {
    // Copied in one go so that the four margins belong together; the lock is released before any
    // window or backend call is made.
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    left = ctx->renderMarginLeft, top = ctx->renderMarginTop, right = ctx->renderMarginRight;
    bottom = ctx->renderMarginBottom, minimumWidth = ctx->minimumWidth;
    maximized = ctx->maximized, fullScreen = ctx->fullScreen;
  }
  // Location 0 is left, 1 is right, 2 is top and anything else is bottom. Side slots vary in
  // width, the other two in height.
  const bool side = location == 0 || location == 1;
  int32_t& stored = side ? adWidth : adHeight;
  int32_t size;
  if (side) {
    const double ratio = location == 0 ? ads->leftAdRatio() : ads->rightAdRatio();
    const int offset = ads->verticalAdOffset();
    // The ratio is width divided by height, so a side slot's width is the free height times the
    // ratio. With a height of 700, offset 0, margins 40 and 20 and a ratio of 0.256, 640 * 0.256 =
    // 163.84 rounds to 164.
    size = offset + static_cast<int32_t>(std::round((main->height() - offset - top - bottom) * ratio));
  } else {
    const double ratio = location == 2 ? ads->topAdRatio() : ads->bottomAdRatio();
    const int offset = ads->horizontalAdOffset();
    // Here the width is known and the height wanted, so the ratio divides: width 1300, offset 0,
    // margins 10 and 10 and a ratio of 8 give 1280 / 8 = 160.
    size = offset + static_cast<int32_t>(std::round((main->width() - offset - left - right) / ratio));
  }
  // Full screen wins over reset: the size is taken as unchanged, so the difference is 0 and
  // neither margins nor window move.
  if (fullScreen)
    size = stored;
  else if (reset)
    size = 0;
  // Only the difference is applied, because the margin already contains the stored size. Going
  // from 164 to 180 adds 16; hiding a slot of 164 adds -164.
  const int32_t change = size - stored;
  switch (location) {
    case 0: left += change; break;
    case 1: right += change; break;
    case 2: top += change; break;
    default: bottom += change; break;
  }
  if (ctx->backend)
    ctx->backend->setBackendUiParams(left, top, right, bottom, minimumWidth);
  // A maximized or full-screen window keeps its outer size; in a maximized one the grown margin
  // takes its space from the area inside.
  if (!maximized && !fullScreen && change != 0) {
    PlrRect r{main->x(), main->y(), main->width(), main->height()};
    (side ? r.width : r.height) += change;
    // Growing to the left or top also moves the origin, so the opposite edge stays where it was: x
    // 300 and width 1280 with a change of 164 become x 136 and width 1444, and the right edge
    // remains at 1580.
    if (moveEdge && location == 0) r.x -= change;
    if (moveEdge && location == 2) r.y -= change;
    // A window near the screen's edge would be pushed past it: moved back, made smaller only when it
    // cannot fit.
    if (QScreen* screen = main->screen()) {
      const QRect area = screen->availableGeometry();
      r = plrClampToUsableArea(r, {area.x(), area.y(), area.width(), area.height()}, PlrOnArea::kWhole);
    }
    XLOGF_D("Banner {}: main window {}x{} at ({},{})", adLocationToString(location), r.width, r.height, r.x, r.y);
    main->setGeometry(r.x, r.y, r.width, r.height);
  }
  stored = fullScreen || reset ? 0 : size;
}

// Works in two stages. Until the banner is initialized it only hands the page address and a
// starting size to QML and returns; the slot appears later, through unhide. Once initialized, the
// loaded page is kept and is only told which game is now shown.
void BannerAdUi::show(QQuickWindow* parent, QRect, const std::string& package) {
  const auto* banner = dynamic_cast<const BannerAdCreative*>(creative.get());
  if (!banner || !server) return;
  location = banner->adLocation;
  XLOGF_I("Showing ad for provider: {}", server->adProvider);
  if (!initialized) {
    const bool side = location == 0 || location == 1;
    callQml(parent, "fSetAdUrlAndSize",
            {qs(banner->pageUrlForPackage(package)), side ? 160 : 728, side ? 625 : 115,
             qs(adLocationToString(location))});
    return;
  }
  // The package name stands in for the title until the cloud's title map has an entry for it.
  std::string title = package;
  {
    PlrContext* ctx = plrCtx();
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    const auto it = ctx->packageTitleMap.find(package);
    if (it != ctx->packageTitleMap.end()) title = it->second;
  }
  runScript("updateGameInfo(\"" + utlUrlEncode(title) + "\",\"" + utlUrlEncode(package) + "\")");
  unhide(false);
}

// With skipInitCheck the caller vouches that the page is ready, which also marks the banner
// initialized for later calls. That mark is set before the visibility checks, so a banner refused
// now, for example in full screen, can still be unhidden later without reloading its page.
void BannerAdUi::unhide(bool skipInitCheck) {
  if (shown || (!initialized && !skipInitCheck)) return;
  initialized = true;
  PlrContext* ctx = plrCtx();
  PlrAdsBackend* ads = ctx->adsBackend.get();
  if (!ads || !ads->currentBannerAdVisibile() || ctx->fullScreen || ads->editorWindowVisible()) {
    runScript("enableDisableRefreshCounter(false)");
    return;
  }
  // Room is made before the slot becomes visible, and the render window is laid out after both.
  // The shown flag guards this sequence: running it twice would repeat the side effects of one
  // show.
  applyGeometry(false, true);
  ads->setSideVisible(location, true);
  plrUpdateRenderWindowGeometry();
  runScript("enableDisableRefreshCounter(true)");
  shown = true;
}

// Acts only on a shown banner. The slot disappears before its space is given back, and the page's
// refresh counter is stopped so that it does not run for a banner nobody sees.
void BannerAdUi::hide() {
  if (!shown) return;
  PlrContext* ctx = plrCtx();
  if (ctx->adsBackend) ctx->adsBackend->setSideVisible(location, false);
  applyGeometry(true, true);
  plrUpdateRenderWindowGeometry();
  runScript("enableDisableRefreshCounter(false)");
  shown = false;
}

// A request to enable is honoured only while banners are allowed to be visible; otherwise the page
// is told to stop counting.
void BannerAdUi::enableRefreshCounter(bool enable) {
  PlrAdsBackend* ads = plrCtx()->adsBackend.get();
  const bool on = enable && ads && ads->currentBannerAdVisibile();
  runScript(on ? "enableDisableRefreshCounter(true)" : "enableDisableRefreshCounter(false)");
}

// The window's origin is left alone here, unlike in show and hide: a changed slot size only
// extends or shortens the window to the right or downwards.
void BannerAdUi::resize() {
  applyGeometry(false, false);
  plrUpdateRenderWindowGeometry();
}

// Hiding comes first because it gives back the margins and window size. Clearing initialized makes
// the next show load the page again.
void BannerAdUi::close() {
  hide();
  callQml(plrCtx()->mainWindow, "fCloseAdComponents", {});
  initialized = false;
}

// ---- adsBackend ----

PlrAdsBackend::PlrAdsBackend(QObject* parent) : QObject(parent) {}

// Each generated setter emits its change signal on every call, even when the value is the same, so
// QML bindings on the property are evaluated again each time.
#define PLR_ADS_SETTER(setter, field, signal) \
  void PlrAdsBackend::setter(decltype(field) v) { \
    field = v;                                      \
    emit signal();                                  \
  }
PLR_ADS_SETTER(setLeftAdVisible, leftAdVisible_, leftAdVisibleChanged)
PLR_ADS_SETTER(setRightAdVisible, rightAdVisible_, rightAdVisibleChanged)
PLR_ADS_SETTER(setTopAdVisible, topAdVisible_, topAdVisibleChanged)
PLR_ADS_SETTER(setBottomAdVisible, bottomAdVisible_, bottomAdVisibleChanged)
PLR_ADS_SETTER(setLeftAdRatio, leftAdRatio_, leftAdRatioChanged)
PLR_ADS_SETTER(setRightAdRatio, rightAdRatio_, rightAdRatioChanged)
PLR_ADS_SETTER(setTopAdRatio, topAdRatio_, topAdRatioChanged)
PLR_ADS_SETTER(setBottomAdRatio, bottomAdRatio_, bottomAdRatioChanged)
PLR_ADS_SETTER(setHorizontalAdOffset, horizontalAdOffset_, horizontalAdOffsetChanged)
PLR_ADS_SETTER(setVerticalAdOffset, verticalAdOffset_, verticalAdOffsetChanged)
PLR_ADS_SETTER(setEditorWindowVisible, editorWindowVisible_, editorWindowVisibleChanged)
PLR_ADS_SETTER(setCurrentBannerAdVisibile, currentBannerAdVisibile_, currentBannerAdVisibileChanged)
#undef PLR_ADS_SETTER

void PlrAdsBackend::setSideVisible(int32_t location, bool visible) {
  switch (location) {
    case 0: setLeftAdVisible(visible); break;
    case 1: setRightAdVisible(visible); break;
    case 2: setTopAdVisible(visible); break;
    default: setBottomAdVisible(visible); break;
  }
}

// The values are wrapped in functions so that only macros present in the address are looked up.
// Each name is listed twice, with plain braces and with percent-encoded ones, since an address may
// arrive in either form.
std::string PlrAdsBackend::expandClickMacros(const std::string& clickUrl) {
  const auto guid = [] { return confGetString("lkv.guid"); };
  const auto oem = [] { return std::string(LKV_EDITION); };
  const auto version = [] { return std::string(LKV_VERSION); };
  const auto image = [] { return UtlAndroidImageTraits::get(plrCtx()->instanceName).imageName; };
  const auto gaid = [] { return confGetInstanceString("android_google_ad_id"); };
  const auto aid = [] { return confGetInstanceString("android_id"); };
  const std::pair<const char*, std::function<std::string()>> macros[] = {
      {"{LKV_GUID}", guid},       {"{LKV_OEM}", oem},         {"{LKV_VERSION}", version},
      {"{LKV_IMAGE}", image},     {"{LKV_GAID}", gaid},       {"{LKV_AID}", aid},
      {"%7BLKV_GUID%7D", guid},   {"%7BLKV_OEM%7D", oem},     {"%7BLKV_VERSION%7D", version},
      {"%7BLKV_IMAGE%7D", image}, {"%7BLKV_GAID%7D", gaid},   {"%7BLKV_AID%7D", aid},
  };
  std::string url = clickUrl;
  for (const auto& [macro, value] : macros) replaceIgnoringCase(url, macro, value);
  return url;
}

void PlrAdsBackend::onAdResize() {
  if (std::shared_ptr<IPlrAds> ads = shownBanner()) ads->resizeAdUi();
}
void PlrAdsBackend::onAdClose() {
  if (std::shared_ptr<IPlrAds> ads = shownBanner()) ads->closeAdUi();
}
void PlrAdsBackend::onAdUnhide(bool skipInitCheck) {
  if (std::shared_ptr<IPlrAds> ads = shownBanner()) ads->unhideAdUi(skipInitCheck);
}
void PlrAdsBackend::onAdUnhide() { onAdUnhide(false); }
// As in the handlers above, the call goes to the ads object that is current now, and without one
// the signal is dropped.
void PlrAdsBackend::onAdHide() {
  if (std::shared_ptr<IPlrAds> ads = shownBanner()) ads->hideAdUi();
}

void PlrAdsBackend::onAdClicked(QString clickUrl) {
  // The expanded address carries the instance's identities: it is opened, never logged.
  const std::string url = expandClickMacros(clickUrl.toStdString());
  // An address with this target, its equals sign plain or encoded as %3D, is launched through
  // gcall instead of the host's browser.
  if (lowerAscii(url).find("lkv_click_target=lkv_gamedeck") != std::string::npos ||
      url.find("lkv_click_target%3Dlkv_gamedeck") != std::string::npos) {
    gcallLaunchUrlRpc(url.c_str());
  } else if (plrIsBrowserUrl(url)) {
    QDesktopServices::openUrl(QUrl(qs(url), QUrl::TolerantMode));
  } else {
    XLOG_W("Banner click: not an http or https URL, not opened");
  }
  // All three branches lead here, so a click is reported even when its address was not opened.
  if (std::shared_ptr<IPlrAds> ads = shownBanner()) ads->sendAdClickStats(url);
}

// ---- GmApi ----

PlrGmApi::PlrGmApi(QObject* parent) : QObject(parent) {}

// The strings come from the page, so they are escaped before logging. The log line is written in
// any case; the statistics depend on the feature switch.
void PlrGmApi::gmAdSlotRendered(bool adFilled, QString adProvider, QString adUnit, QString adLocation,
                                QString adPageUrl) {
  XLOGF_I("GmApi - {}: adFilled {}, adProvider: {}, adUnit: {}, adLocation: {}, adPageUrl: {}", "gmAdSlotRendered",
          adFilled ? "true" : "false", xlogEscape(adProvider.toStdString()), xlogEscape(adUnit.toStdString()),
          xlogEscape(adLocation.toStdString()), xlogEscape(adPageUrl.toStdString()));
  if (!confGetBool("lkv.feature.send_programmatic_ads_fill_stats")) return;
  if (PlrBackend* backend = plrCtx()->backend)
    backend->sendDisplayAdsStats(adFilled ? "ad_impression_fill" : "ad_impression_nofill", adProvider, adUnit,
                                 adLocation, adPageUrl);
}

// The page's report of its size, which also serves as its sign of being ready. The window size
// only yields the ratio, 160 by 625 giving 0.256, while width and height go on to the web view.
void PlrGmApi::gmAdAndWindowSize(QString location, QString type, int width, int height, int windowWidth,
                                 int windowHeight) {
  const std::string where = xlogEscape(location.toStdString());
  XLOGF_I("GmApi - {}: location {}, type {}, width {}, height {}, windowWidth {}, windowHeight {}",
          "gmAdAndWindowSize", where, xlogEscape(type.toStdString()), width, height, windowWidth, windowHeight);
  // A zero or absurd size would make the slot's ratio infinite or its window huge.
  for (int v : {width, height, windowWidth, windowHeight}) {
    if (v < 1 || v > 10000) {
      XLOGF_W("GmApi - gmAdAndWindowSize: size out of range for {}, ignored", where);
      return;
    }
  }
  PlrContext* ctx = plrCtx();
  const double ratio = static_cast<double>(windowWidth) / static_cast<double>(windowHeight);
  if (PlrAdsBackend* ads = ctx->adsBackend.get()) {
    if (location == "left") ads->setLeftAdRatio(ratio);
    if (location == "right") ads->setRightAdRatio(ratio);
    if (location == "top") ads->setTopAdRatio(ratio);
    if (location == "bottom") ads->setBottomAdRatio(ratio);
  }
  callQml(ctx->mainWindow, "fUpdateWebViewSize", {width, height, location});
  // Must follow the ratio setters, as unhiding computes the slot's size from the stored ratio.
  if (PlrAdsBackend* ads = ctx->adsBackend.get()) ads->onAdUnhide(true);
}

void PlrGmApi::gmAdIconClick() {
  XLOG_I("Ad icon clicked");
  callQml(plrCtx()->mainWindow, "fShowAdsInfoPrompt", {false});
}
