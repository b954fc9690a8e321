// The store-install popup's window type: fetches the app's store card and its pictures.
#include "ui/ui_launch_app_window.h"

#include <QCoreApplication>
#include <QPointer>
#include <QUrl>

#include <boost/json.hpp>

#include <regex>
#include <utility>

#include "appc/appc.h"
#include "cld/cld.h"
#include "utl/utl.h"
#include "xpl/xpl.h"
#include "utl/utl_picture.h"

static constexpr int kLogTag = XLOG_TAG_UI;

namespace fs = std::filesystem;

namespace {

bool uiIsValidInstanceName(const std::string& name) {
  static const std::regex grammar("^[A-Za-z0-9_]+$");
  return std::regex_match(name, grammar);
}

// Cloud answers arrive on the cloud thread; the window belongs to the main thread. The answer is
// posted there and handled only while the window still exists and has not been closed.
template <class Handle>
CldResponseCallback uiOnMainWhileOpen(UiLaunchAppWindow* window, Handle handle) {
  QPointer<UiLaunchAppWindow> guard(window);
  return [guard, handle = std::move(handle)](int error, const std::string& body) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [guard, handle, error, body] {
          if (guard && !guard->isClosed()) handle(guard.data(), error, body);
        },
        Qt::QueuedConnection);
  };
}

const char* uiPictureSuffix(bool banner) { return banner ? "_bannerurl.png" : "_iconurl.png"; }

}  // namespace

UiLaunchAppWindow::UiLaunchAppWindow(QWindow* parent) : QQuickWindow(parent) {
  // The popup opens on the screen of the player window it belongs to.
  connect(
      this, &QWindow::visibleChanged, this,
      [this] {
        if (QWindow* owner = transientParent()) setScreen(owner->screen());
      },
      Qt::DirectConnection);
}

void UiLaunchAppWindow::store(QString& member, const QString& value, void (UiLaunchAppWindow::*changed)()) {
  member = value;
  emit(this->*changed)();
}

void UiLaunchAppWindow::setAppName(const QString& value) { store(appName_, value, &UiLaunchAppWindow::appNameChanged); }
void UiLaunchAppWindow::setAppCategory(const QString& value) {
  store(appCategory_, value, &UiLaunchAppWindow::appCategoryChanged);
}
void UiLaunchAppWindow::setCoverImage(const QString& value) {
  store(coverImage_, value, &UiLaunchAppWindow::coverImageChanged);
}
void UiLaunchAppWindow::setAppIconImage(const QString& value) {
  store(appIconImage_, value, &UiLaunchAppWindow::appIconImageChanged);
}
void UiLaunchAppWindow::setAppPackage(const QString& value) {
  store(appPackage_, value, &UiLaunchAppWindow::appPackageChanged);
}

fs::path UiLaunchAppWindow::cacheFolder(const std::string& instance) {
  return utlDataDir() / "Engine" / instance / "Promotions" / "FleAppCache";
}

bool UiLaunchAppWindow::event(QEvent* event) {
  if (event->type() == QEvent::Close) {
    closed_ = true;
    emit closed();
  }
  // An exposure that arrives after the window was hidden again (shown and put away at once) is no sight.
  const bool firstSight = event->type() == QEvent::Expose && !seen_ && isVisible() && isExposed();
  const bool handled = QQuickWindow::event(event);
  if (firstSight) {
    seen_ = true;
    emit seen();
  }
  return handled;
}

void UiLaunchAppWindow::loadWindow(const QString& package, const QString& instance) {
  std::string cleaned = package.toStdString();
  std::erase(cleaned, '"');
  const std::string instanceName = instance.toStdString();
  setAppPackage(QString::fromStdString(cleaned));
  // Both names become parts of file paths: a package or instance outside its grammar fetches nothing.
  if (!appcIsValidPackageName(cleaned) || !uiIsValidInstanceName(instanceName)) {
    XLOGF_W("{}: no store card for package \"{}\" of instance \"{}\": not a valid name", __func__, cleaned,
            instanceName);
    return;
  }
  const fs::path cacheDir = cacheFolder(instanceName);
  cldGetAppInfoAsync(cleaned, uiOnMainWhileOpen(this, [cacheDir, cleaned](UiLaunchAppWindow* window, int error,
                                                                          const std::string& body) {
                       if (error == 0) window->onAppInfo(body, cacheDir, cleaned);
                     }));
}

void UiLaunchAppWindow::onAppInfo(const std::string& body, const fs::path& cacheDir, const std::string& package) {
  boost::system::error_code ec;
  const boost::json::value root = boost::json::parse(body, ec);
  const boost::json::value* appInfo = !ec && root.is_object() ? root.as_object().if_contains("app_info") : nullptr;
  if (!appInfo || !appInfo->is_object()) {
    XLOGF_W("{}: the store card of {} has no app_info object, the popup keeps its defaults", __func__, package);
    return;
  }
  setAppName(QString::fromStdString(xjsonTryGetString(*appInfo, "title", "")));
  setAppCategory(QString::fromStdString(xjsonTryGetString(*appInfo, "localised_category", "")));
  if (appCategory_.isEmpty()) setAppCategory(QString::fromStdString(xjsonTryGetString(*appInfo, "category", "")));

  // Only the pictures of the latest card stay in the cache.
  std::error_code fsError;
  fs::remove_all(cacheDir, fsError);
  if (!fsError) fs::create_directories(cacheDir, fsError);
  if (fsError) {
    XLOGF_W("{}: cache folder {} not renewed: {}", __func__, cacheDir.string(), fsError.message());
    return;
  }
  fetchPicture(Picture::Banner, xjsonTryGetString(*appInfo, "banner_url", ""), cacheDir, package);
  fetchPicture(Picture::Icon, xjsonTryGetString(*appInfo, "icon_url", ""), cacheDir, package);
}

void UiLaunchAppWindow::fetchPicture(Picture picture, const std::string& url, const fs::path& cacheDir,
                                     const std::string& package) {
  if (url.empty()) return;
  // Pictures come from the product's cloud; an address of another kind (a local file, another host)
  // is not read.
  if (!cldIsCloudFileUrl(url, "Store card picture")) return;
  try {
    cldGetUrlAsync(url, uiOnMainWhileOpen(this, [picture, cacheDir, package](UiLaunchAppWindow* window, int error,
                                                                            const std::string& body) {
                     if (error == 0) window->onPicture(picture, body, cacheDir, package);
                   }));
  } catch (const std::exception&) {
    // A download that cannot be started leaves the default picture; the other one is still fetched.
  }
}

void UiLaunchAppWindow::onPicture(Picture picture, const std::string& body, const fs::path& cacheDir,
                                  const std::string& package) {
  const bool banner = picture == Picture::Banner;
  try {
    if (body.size() > kMaxPictureBytes) {
      XLOGF_W("{}: {} picture of {} not kept: {} bytes", __func__, banner ? "banner" : "icon", package, body.size());
      return;
    }
    // The picture is shown by the interface's reader: its whole canvas is checked here first.
    if (std::string why; !utlPictureCanvasFits(body.data(), body.size(), kMaxPictureSide, &why)) {
      XLOGF_W("{}: {} picture of {} not kept: {}", __func__, banner ? "banner" : "icon", package, why);
      return;
    }
    int64_t width = 0, height = 0;
    utlPictureCanvas(body.data(), body.size(), &width, &height);
    const fs::path path = cacheDir / (package + uiPictureSuffix(banner));
    // Written beside the target and renamed over it, so a picture is never seen half written.
    if (xfileSaveWhole(path.string(), body.data(), body.size(), kMaxPictureBytes) != 0) return;
    const QString location = QUrl::fromLocalFile(QString::fromStdString(path.string())).toString();
    (banner ? coverSize_ : appIconSize_) = QSize(static_cast<int>(width), static_cast<int>(height));
    if (banner)
      setCoverImage(location);
    else
      setAppIconImage(location);
  } catch (const std::exception& e) {
    XLOGF_W("Error in downloading fle popup {} url for package: {}, exception: {}", banner ? "banner" : "icon",
            package, e.what());
  }
}
