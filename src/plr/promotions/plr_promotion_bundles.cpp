// Boot promotions: while the guest boots, the boot screen shows pictures with a button, fetched from the
// cloud as one bundle and kept with their pictures in the instance's "Promotions" folder for the next
// run. A bundle becomes current only when every picture arrived; the stored one shows at start until the
// reply decides. A click runs the promotion's action at once or when the boot ends, and the showings of
// every promotion go to the cloud when the boot ends. When the player was started for an app, the
// cloud may also describe that app, shown as a banner while no promotion is.
#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTime>

#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "appc/appc.h"
#include "cld/cld.h"
#include "plr/plr.h"
#include "plr/promotions/plr_cloud_data.h"
#include "plr/promotions/plr_promotions.h"
#include "utl/utl.h"
#include "utl/utl_qfile.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace fs = std::filesystem;

namespace {

struct PlrPromotionsContext {
  std::string instanceName;
  fs::path folder;
  std::recursive_mutex mutex;
  std::unique_ptr<PlrBootPromotionBundle> current;
  std::unique_ptr<PlrAction> shownAction;
  bool clicked = false;
  size_t next = 0;
  bool deferred = false;
  std::map<const PlrBootPromotion*, uint32_t> showCounts;
};

PlrPromotionsContext& promotions() {
  static PlrPromotionsContext* c = new PlrPromotionsContext;
  return *c;
}

// The downloads of one reply: the bundle's images and the launched app's banner picture. The bundle
// becomes current when its last image has answered and no download of the reply failed.
struct PlrBundleDownload {
  std::unique_ptr<PlrBootPromotionBundle> bundle;
  size_t answered = 0;
  bool failed = false;
};

constexpr const char* kPromotionsFile = "Promotions.json";

// One member of a promotion object (the cloud's or the file's): false, with the JSON lines every Qt
// reader of the player logs, when it is required and missing or null, or present with another type.
// A missing optional member leaves `out` undefined.
bool readMember(const char* function, int line, const QJsonObject& object, const char* key, QJsonValue::Type type,
                bool required, QJsonValue& out) {
  out = object.value(QLatin1String(key));
  if (out.isUndefined() || out.isNull()) {
    out = QJsonValue(QJsonValue::Undefined);
    if (!required) return true;
  }
  return plrCheckJsonValue(function, line, key, out, type);
}

bool readString(const char* function, int line, const QJsonObject& object, const char* key, bool required,
                std::string& out) {
  QJsonValue v;
  if (!readMember(function, line, object, key, QJsonValue::String, required, v)) return false;
  out = v.toString().toStdString();
  return true;
}

// Local wall time on the process clock, in seconds, and a Qt date-time of local time in seconds.
int64_t localNowSeconds() { return xtimeNowUs() / 1000000; }
int64_t localSeconds(const QDateTime& t) { return QDateTime(t.date(), t.time(), Qt::UTC).toSecsSinceEpoch(); }
QString localTextDate(int64_t seconds) {
  const QDateTime utc = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
  return QDateTime(utc.date(), utc.time(), Qt::LocalTime).toString(Qt::TextDate);
}

std::string orientationNow() {
  PlrContext* ctx = plrCtx();
  const int32_t w = ctx->fbWidth, h = ctx->fbHeight;
  return h > 0 && static_cast<double>(w) / h > 1.0 ? "landscape" : "portrait";
}

// A name read from Promotions.json must stay a plain file of the folder.
bool isPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

void removeFile(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) XLOGF_E("Cannot remove {}: {}", path.string(), ec.message());
}

// The extension of the image URL: from its last "." to its end, none without one.
std::string urlExtension(const std::string& url) {
  const size_t dot = url.rfind('.');
  return dot == std::string::npos ? std::string() : url.substr(dot);
}

// Writes a downloaded picture into the folder after its size check; false, logged, when it cannot be.
bool writeImage(const fs::path& path, const std::string& body, const char* kind) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const std::string refused = plrCheckPromotionImage(body);
  if (!refused.empty()) {
    XLOGF_E("{} image {} refused: {}", kind, path.string(), refused);
    return false;
  }
  return plrWritePromotionImage(path, body, kind);
}

// Builds the JSON object of one promotion for the file and for the impression statistics.
QJsonObject promotionObject(const PlrBootPromotion& p) {
  return QJsonObject{{"id", QString::fromStdString(p.id)},
                     {"button_text", QString::fromStdString(p.buttonText)},
                     {"image_url", QString::fromStdString(p.image)},
                     {"order", QString::fromStdString(p.order)}};
}

// Starts showing the bundle that became current (cloud thread), saves it and removes the pictures of
// the bundle it replaced that it does not use.
void afterSwitch(const PlrBootPromotionBundle& bundle, std::unique_ptr<PlrBootPromotionBundle> previous) {
  if (!previous) plrRotateBootPromotion();
  plrSavePromotionBundleToFile(bundle);
  if (!previous) return;
  std::set<std::string> used;
  for (const auto& p : bundle.promotions) used.insert(p->image);
  for (const auto& p : previous->promotions)
    if (!used.count(p->image) && isPlainFileName(p->image)) removeFile(promotions().folder / p->image);
}

void onImage(const std::shared_ptr<PlrBundleDownload>& download, PlrBootPromotion* promotion, int error,
             const std::string& body) {
  PlrPromotionsContext& c = promotions();
  bool written = false;
  if (error == 0) {
    const std::string extension = urlExtension(promotion->image);
    if (!extension.empty() && !plrIsPromotionImageExtension(extension)) {
      XLOGF_E("Cannot open boot promotion image file {} for writing: unusable file-name ending",
              "BootPromotion_" + promotion->id + extension);
    } else {
      promotion->image = "BootPromotion_" + promotion->id + extension;
      written = writeImage(c.folder / promotion->image, body, "boot promotion");
    }
  }
  std::unique_ptr<PlrBootPromotionBundle> previous;
  const PlrBootPromotionBundle* switched = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(c.mutex);
    ++download->answered;
    if (!written) download->failed = true;
    if (download->answered != download->bundle->promotions.size()) return;
    if (download->failed) {
      XLOGF_W("Boot promotions {} dropped: an image was not downloaded", download->bundle->id);
      download->bundle.reset();
      return;
    }
    c.showCounts.clear();
    previous = std::move(c.current);
    c.current = std::move(download->bundle);
    c.next = 0;
    switched = c.current.get();
  }
  // The current bundle is replaced only by another reply, and one run asks once.
  afterSwitch(*switched, std::move(previous));
}

void onAppBanner(const std::shared_ptr<PlrBundleDownload>& download, const std::string& package,
                 const std::string& name, const std::string& details, int error, const std::string& body) {
  PlrPromotionsContext& c = promotions();
  const fs::path path = c.folder / ("BootPromoApp_" + package);
  if (error != 0) XLOGF_W("Boot promotion app image of {} not downloaded: error {}", package, error);
  const bool written = error == 0 && writeImage(path, body, "boot promotion app");
  bool show = false;
  {
    std::lock_guard<std::recursive_mutex> lock(c.mutex);
    // A failed banner is a failed download of the reply: its bundle does not switch either.
    if (!written) {
      download->failed = true;
      return;
    }
    show = !c.current || c.current->promotions.empty();
  }
  if (show) plrSetDefaultAppSpecificBootBanner(path.string(), name, details);
}

// Clears the boot screen and every stored promotion: the bundle shown and its files, or with none, every
// file of the folder.
void clearPromotions() {
  PlrPromotionsContext& c = promotions();
  plrClearBootPromotion();
  std::lock_guard<std::recursive_mutex> lock(c.mutex);
  if (c.current) {
    for (const auto& p : c.current->promotions)
      if (isPlainFileName(p->image)) removeFile(c.folder / p->image);
    removeFile(c.folder / kPromotionsFile);
    c.current.reset();
    c.showCounts.clear();
    return;
  }
  std::error_code ec;
  if (!fs::is_directory(c.folder, ec)) return;
  for (fs::directory_iterator it(c.folder, ec), end; !ec && it != end; it.increment(ec))
    if (!it->is_directory(ec)) removeFile(it->path());
  if (ec) XLOGF_E("Cannot list {}: {}", c.folder.string(), ec.message());
}

// Asks for the images of a new bundle; the last answer decides the switch. A bundle without
// promotions clears them.
void downloadImagesAndSwitchBundle(const std::shared_ptr<PlrBundleDownload>& download,
                                   std::unique_ptr<PlrBootPromotionBundle> bundle) {
  if (bundle->promotions.empty() || bundle->id.empty() || bundle->displayTimeMs == -1) {
    clearPromotions();
    return;
  }
  std::vector<std::pair<std::string, PlrBootPromotion*>> requests;
  for (const auto& p : bundle->promotions) {
    // A bundle with an image from elsewhere is not taken: the one shown stays.
    if (!cldIsCloudFileUrl(p->image, "Boot promotion image")) {
      XLOGF_W("Boot promotions {} dropped: an image was not downloaded", bundle->id);
      return;
    }
    requests.emplace_back(p->image, p.get());
  }
  {
    std::lock_guard<std::recursive_mutex> lock(promotions().mutex);
    download->bundle = std::move(bundle);
  }
  for (const auto& [url, promotion] : requests)
    cldGetUrlAsync(url, [download, promotion = promotion](int error, const std::string& body) {
      onImage(download, promotion, error, body);
    });
}

}  // namespace

bool plrIsPromotionImageExtension(const std::string& extension) {
  static const QRegularExpression kExtension(QStringLiteral("^\\.[A-Za-z0-9]{1,5}$"));
  return kExtension.match(QString::fromStdString(extension)).hasMatch();
}

bool plrIsPromotionId(const std::string& id) {
  static const QRegularExpression kId(QStringLiteral("^[A-Za-z0-9_.-]{1,64}$"));
  return kId.match(QString::fromStdString(id)).hasMatch();
}

fs::path plrPromotionsFolder() { return promotions().folder; }

void plrPromotionsInit(const std::string& instanceName) {
  PlrPromotionsContext& c = promotions();
  c.instanceName = instanceName;
  c.folder = utlDataDir() / "Engine" / instanceName / "Promotions";
  std::thread([] {
    xthrSetName("plr-bundles");
    const std::string cmd = plrOption("cmd");
    const std::string package = cmd == "installApp" || cmd == "launchApp" ? plrOption("package") : std::string();
    if (package.empty()) {
      if (std::unique_ptr<PlrBootPromotionBundle> bundle = plrLoadPromotionBundleFromFile()) {
        PlrPromotionsContext& ctx = promotions();
        bool show = false;
        {
          std::lock_guard<std::recursive_mutex> lock(ctx.mutex);
          ctx.current = std::move(bundle);
          ctx.next = 0;
          show = !ctx.current->promotions.empty();
        }
        if (show) plrRotateBootPromotion();
      }
    }
    plrGetPromotionsFromCloudAsync(package);
  }).detach();
}

void plrGetPromotionsFromCloudAsync(const std::string& package) {
  std::vector<std::string> packages;
  if (AppcInstance* apps = appcGetInstance())
    for (const auto& entry : apps->getApps()) packages.push_back(entry.first);
  PlrContext* ctx = plrCtx();
  cldGetPromotionsAsync(ctx->fbHeight, ctx->fbWidth, packages, package,
                        [package](int error, const std::string& body) { plrOnPromotionsReply(package, error, body); });
}

void plrOnPromotionsReply(const std::string& package, int error, const std::string& body) {
  static const char* kFunction = "plrGetPromotionsFromCloudAsync";
  if (error != 0) return;
  if (body.size() > kPlrMaxBootReplyBytes) {
    XLOGF_E("{}: reply of {} bytes refused", kFunction, body.size());
    return;
  }
  // No promotions for this installation: the cloud answers with nothing.
  if (plrCloudAnswerIsEmpty(body)) {
    XLOG_I("%s: the cloud has no promotions for this installation", kFunction);
    return;
  }
  const QJsonObject root = QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
  QJsonValue v;
  if (!readMember(kFunction, __LINE__, root, "success", QJsonValue::Bool, true, v)) return;
  if (!v.toBool()) {
    XLOG_W("%s: Promotions call returned failure", kFunction);
    return;
  }
  if (!readMember(kFunction, __LINE__, root, "auto_gen_boot_banner", QJsonValue::Object, false, v)) return;
  auto download = std::make_shared<PlrBundleDownload>();
  if (!v.isUndefined()) {
    const QJsonObject banner = v.toObject();
    std::string name, category, developer, iconUrl;
    if (!readString(kFunction, __LINE__, banner, "app_name", true, name) ||
        !readString(kFunction, __LINE__, banner, "app_category", true, category) ||
        !readString(kFunction, __LINE__, banner, "developer_name", true, developer) ||
        !readString(kFunction, __LINE__, banner, "app_icon_url", true, iconUrl))
      return;
    // The package names the banner's file.
    if (!cldIsCloudFileUrl(iconUrl, "Boot promotion app image")) {
      // As a failed download of it: the reply's bundle does not switch either.
      onAppBanner(download, package, name, category + " | " + developer, -1, std::string());
    } else if (plrIsValidPackageName(package)) {
      cldGetUrlAsync(iconUrl, [download, package, name, details = category + " | " + developer](int e,
                                                                                                const std::string& b) {
        onAppBanner(download, package, name, details, e, b);
      });
    } else {
      XLOGF_W("{}: app banner of \"{}\" not shown: not a package name", kFunction, xlogEscape(package));
    }
  }
  if (!readMember(kFunction, __LINE__, root, "boot_promotion_obj", QJsonValue::Object, false, v)) return;
  std::string id;
  if (!readString(kFunction, __LINE__, v.toObject(), "boot_promotion_id", false, id)) return;
  {
    PlrPromotionsContext& c = promotions();
    std::lock_guard<std::recursive_mutex> lock(c.mutex);
    if (c.current && c.current->id == id) {
      plrSavePromotionBundleToFile(*c.current);
      XLOG_I("%s: Boot Promotions already downloaded: id %s", kFunction, id.c_str());
      return;
    }
  }
  if (std::unique_ptr<PlrBootPromotionBundle> bundle = plrGetPromotionBundleFromJsonObj(root))
    downloadImagesAndSwitchBundle(download, std::move(bundle));
}

std::unique_ptr<PlrBootPromotionBundle> plrGetPromotionBundleFromJsonObj(const QJsonObject& root) {
  static const char* kFunction = __func__;
  QJsonValue v;
  if (!readMember(kFunction, __LINE__, root, "boot_promotion_obj", QJsonValue::Object, false, v)) return nullptr;
  const QJsonObject obj = v.toObject();
  auto bundle = std::make_unique<PlrBootPromotionBundle>();
  if (!readString(kFunction, __LINE__, obj, "boot_promotion_id", false, bundle->id)) return nullptr;
  if (!readMember(kFunction, __LINE__, obj, "boot_promotion_display_time", QJsonValue::Double, false, v)) return nullptr;
  const double displayTime = v.isUndefined() ? 0.0 : std::round(v.toDouble());
  // Below -1 the rotation would wait for ages; such a bundle is as malformed as a mistyped one.
  if (!(displayTime >= -1.0 && displayTime <= std::numeric_limits<int32_t>::max())) {
    XLOGF_E("{}: boot_promotion_display_time {} out of range", kFunction, v.toDouble());
    return nullptr;
  }
  bundle->displayTimeMs = static_cast<int32_t>(displayTime);
  std::string modified;
  if (!readString(kFunction, __LINE__, obj, "last_modified_time", false, modified)) return nullptr;
  if (!modified.empty()) {
    const QDateTime saved = QDateTime::fromString(QString::fromStdString(modified), Qt::TextDate);
    if (saved.isValid()) {
      const int64_t age = localNowSeconds() - localSeconds(saved);
      XLOGF_I("Last modified time diff {}", age);
      if (age > kPlrMaxPromotionBundleAgeSeconds) return nullptr;
    }
  }
  if (!readMember(kFunction, __LINE__, obj, "boot_promotion_images", QJsonValue::Array, false, v)) return nullptr;
  for (const QJsonValue element : v.toArray()) {
    if (!element.isObject()) {
      XLOG_W("boot_promotion_images does not contain object");
      return nullptr;
    }
    const QJsonObject e = element.toObject();
    auto p = std::make_unique<PlrBootPromotion>();
    QJsonValue payload;
    if (!readString(kFunction, __LINE__, e, "id", true, p->id) ||
        !readString(kFunction, __LINE__, e, "image_url", true, p->image) ||
        !readString(kFunction, __LINE__, e, "button_text", true, p->buttonText) ||
        !readString(kFunction, __LINE__, e, "promo_button_click_status_text", true, p->clickStatusText) ||
        !readString(kFunction, __LINE__, e, "order", false, p->order) ||
        !readMember(kFunction, __LINE__, e, "extra_payload", QJsonValue::Object, true, payload) ||
        !readString(kFunction, __LINE__, payload.toObject(), "hash_tags", false, p->hashTags))
      return nullptr;
    // The id becomes part of a file name.
    if (!plrIsPromotionId(p->id)) {
      XLOGF_E("{}: promotion id \"{}\" cannot name a file", kFunction, xlogEscape(p->id));
      return nullptr;
    }
    p->action.reset(plrPromotionActionParseFromJson(payload.toObject()));
    if (!p->action) continue;  // a promotion without an action is left out
    bundle->promotions.push_back(std::move(p));
  }
  return bundle;
}

void plrPromotionsDownloadImagesAndSwitchBundle(std::unique_ptr<PlrBootPromotionBundle> bundle) {
  downloadImagesAndSwitchBundle(std::make_shared<PlrBundleDownload>(), std::move(bundle));
}

void plrSavePromotionBundleToFile(const PlrBootPromotionBundle& bundle) {
  PlrPromotionsContext& c = promotions();
  QJsonArray images;
  for (const auto& p : bundle.promotions) {
    QJsonObject payload;
    if (p->action) p->action->fillStatsJson(payload);
    payload.insert("hash_tags", QString::fromStdString(p->hashTags));
    QJsonObject element = promotionObject(*p);
    element.insert("promo_button_click_status_text", QString::fromStdString(p->clickStatusText));
    element.insert("extra_payload", payload);
    images.append(element);
  }
  const QJsonObject obj{{"boot_promotion_id", QString::fromStdString(bundle.id)},
                        {"boot_promotion_display_time", bundle.displayTimeMs},
                        {"last_modified_time", localTextDate(localNowSeconds())},
                        {"boot_promotion_images", images}};
  const QJsonObject root{{"boot_promotion_obj", obj},
                         {"boot_promotion_orientation", QString::fromStdString(orientationNow())}};
  std::error_code ec;
  fs::create_directories(c.folder, ec);
  const fs::path path = c.folder / kPromotionsFile;
  // Written whole or not at all: a cut file would lose the stored bundle.
  const QByteArray text = QJsonDocument(root).toJson(QJsonDocument::Indented);
  if (utlSaveFile(path.string(), text, UINT64_MAX) != 0) XLOG_E("Write to promotions file %s failed", path.string().c_str());
}

std::unique_ptr<PlrBootPromotionBundle> plrLoadPromotionBundleFromFile() {
  const fs::path path = promotions().folder / kPromotionsFile;
  QFile file(QString::fromStdString(path.string()));
  if (!file.open(QIODevice::ReadOnly)) {
    XLOG_W("Could not open Promotions.json");
    return nullptr;
  }
  const QJsonDocument doc = QJsonDocument::fromJson(file.read(static_cast<qint64>(kPlrMaxBootReplyBytes) + 1));
  if (!doc.isObject()) {
    XLOG_E("Could not read data from promotions.json");
    return nullptr;
  }
  const QJsonObject root = doc.object();
  std::string orientation;
  if (!readString(__func__, __LINE__, root, "boot_promotion_orientation", true, orientation)) return nullptr;
  if (orientation != orientationNow()) return nullptr;
  std::unique_ptr<PlrBootPromotionBundle> bundle = plrGetPromotionBundleFromJsonObj(root);
  if (!bundle) return nullptr;
  for (const auto& p : bundle->promotions)
    if (!isPlainFileName(p->image)) {
      XLOGF_E("{}: image \"{}\" is not a file of the promotions folder", __func__, xlogEscape(p->image));
      return nullptr;
    }
  return bundle;
}

int plrPromotionsGetNextPromotion(std::string& imagePath, std::string& buttonText, std::string& clickMessage,
                                  uint32_t& displayTimeMs) {
  PlrPromotionsContext& c = promotions();
  std::lock_guard<std::recursive_mutex> lock(c.mutex);
  if (!c.current || c.clicked || c.current->promotions.empty()) return -1;
  if (c.next >= c.current->promotions.size()) c.next = 0;
  const PlrBootPromotion& p = *c.current->promotions[c.next];
  c.shownAction.reset(p.action->clone());
  imagePath = (c.folder / p.image).string();
  buttonText = p.buttonText;
  clickMessage = p.clickStatusText;
  displayTimeMs = static_cast<uint32_t>(c.current->displayTimeMs);
  ++c.showCounts[&p];
  c.next = (c.next + 1) % c.current->promotions.size();
  return 0;
}

void plrPromotionsOnButtonClicked() {
  PlrPromotionsContext& c = promotions();
  std::lock_guard<std::recursive_mutex> lock(c.mutex);
  if (!c.shownAction) return;
  c.clicked = true;
  const PlrActionType type = c.shownAction->type();
  c.deferred = type == PlrActionType::InstallPlay || type == PlrActionType::OpenPlayHub ||
               type == PlrActionType::OpenGuestUrl;
  if (type != PlrActionType::None) {
    QJsonObject stats;
    c.shownAction->fillStatsJson(stats);
    cldSendBootPromotionStats(QString::fromUtf8(QJsonDocument(stats).toJson(QJsonDocument::Compact)),
                              c.shownAction->attemptId);
  }
  if (!c.deferred) {
    c.shownAction->perform();
  } else {
    // The action waits for the boot; the home screen's onboarding would cover what it opens.
    plrCtx()->homeOnboardingAllowed = false;
  }
}

void plrPromotionsSendBootPromoImpressionStats() {
  PlrPromotionsContext& c = promotions();
  std::lock_guard<std::recursive_mutex> lock(c.mutex);
  try {
    QJsonArray banners;
    for (const auto& [promotion, count] : c.showCounts) {
      QJsonObject o = promotionObject(*promotion);
      o.insert("frequency", QString::number(count));
      o.insert("hash_tags", QString::fromStdString(promotion->hashTags));
      QJsonObject action;
      promotion->action->fillStatsJson(action);
      for (auto it = action.begin(); it != action.end(); ++it) o.insert(it.key(), it.value());
      banners.append(o);
    }
    cldSendBootPromotionImpressionStats(QString::fromUtf8(QJsonDocument(banners).toJson(QJsonDocument::Compact)));
  } catch (const std::exception& e) {
    XLOGF_W("Error in sending boot impression stats, Ex: {}", e.what());
  }
}

void plrPromotionsOnBootCompleted() {
  PlrPromotionsContext& c = promotions();
  std::lock_guard<std::recursive_mutex> lock(c.mutex);
  if (c.deferred && c.shownAction) c.shownAction->perform();
  c.deferred = false;
  c.shownAction.reset();
}

void plrPromotionsResetForTest(const std::string& instanceName) {
  PlrPromotionsContext& c = promotions();
  std::lock_guard<std::recursive_mutex> lock(c.mutex);
  c.instanceName = instanceName;
  c.folder = utlDataDir() / "Engine" / instanceName / "Promotions";
  c.current.reset();
  c.shownAction.reset();
  c.clicked = c.deferred = false;
  c.next = 0;
  c.showCounts.clear();
}
