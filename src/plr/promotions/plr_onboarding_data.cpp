// Onboarding data: the reader of the cloud's "game_onboardings", the package table, the images fetched
// into the instance's folder and the shared records of Onboardings.json.
#include "plr/plr.h"
#include "plr/plr_onboarding.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <boost/json.hpp>

#include <filesystem>
#include <thread>

#include "appc/appc.h"
#include "cld/cld.h"
#include "conf/conf.h"
#include "csm/csm.h"
#include "ipc/ipc.h"
#include "plr/client/plr_client.h"
#include "utl/utl.h"
#include "utl/utl_qfile.h"
#include "utl/utl_picture.h"

// Turns a JSON array of per-package onboardings into an in-memory table, hands smart images to
// detection, fetches the pictures for the configured locale and keeps show counts in a file shared
// between instances. New data empties the table and raises a generation number; a detached thread
// then parses it and stores packages only while that number is current. Table, records and image
// state sit behind one recursive lock. The file has a named mutex as well, taken before that lock.
// Parse helpers report bad input by throwing, and the package and onboarding levels decide how
// much a failure discards.
static constexpr int kLogTag = XLOG_TAG_PLR;

namespace json = boost::json;

namespace {


// A missing key or a value of another kind throws instead of giving an empty list, so a list read
// through here is mandatory. The reference points into value, which must outlive it.
const json::array& arrayAt(const json::value& value, const char* key) { return value.as_object().at(key).as_array(); }

// Checks the kind at once so that a wrong one fails here and not in a later getter. It returns the
// value and not the object because the xjson getters take a value.
const json::value& objectAt(const json::value& value, const char* key) {
  const json::value& member = value.as_object().at(key);
  (void)member.as_object();  // "not an object"
  return member;
}

std::set<std::string> stringSetAt(const json::value& value, const char* key) {
  std::set<std::string> out;
  // Going through c_str() ends the copy at an embedded NUL. Repeated texts collapse into one
  // entry, and an element that is no string throws.
  for (const json::value& element : arrayAt(value, key)) out.insert(std::string(element.as_string().c_str()));
  return out;
}

// A standard conversion whose failures carry the error texts the cloud's tools know.
template <typename Convert>
auto convertText(const char* name, Convert convert) {
  try {
    return convert();
  } catch (const std::invalid_argument&) {
    // The exception type stays the same and only its text is replaced: for "zz", std::stoul fails
    // and the caller reads "invalid stoul argument".
    throw std::invalid_argument(fmt::format("invalid {} argument", name));
  } catch (const std::out_of_range&) {
    throw std::out_of_range(fmt::format("{} argument out of range", name));
  }
}

uint32_t hexToU32(const std::string& text) {
  return convertText("stoul", [&text] {
    // Base 16 accepts an optional 0x prefix and stops at the first character that is no hex digit,
    // so "1Fg" reads as 31.
    const unsigned long value = std::stoul(text, nullptr, 16);
    // Where unsigned long has 64 bits, std::stoul accepts "100000000" as 4294967296, and the cast
    // below would turn that into 0. Throwing inside the lambda lets convertText reword this
    // failure like the library's own.
    if (value > 0xFFFFFFFFul) throw std::out_of_range(text);
    return static_cast<uint32_t>(value);
  });
}

double textToDouble(const std::string& text) {
  // std::stod also stops at the first character that does not fit, so "12px" reads as 12; text
  // without a leading number throws.
  return convertText("stod", [&text] { return std::stod(text); });
}

// "x, y": the first two numbers of a comma-separated text (blank pieces dropped).
std::pair<double, double> locationAt(const json::value& value, const char* key) {
  std::vector<double> numbers;
  for (const std::string& piece : xstrSplit(xjsonGetString(value, key), ",")) {
    const std::string text = xstrTrim(piece);
    if (text.empty()) continue;
    numbers.push_back(textToDouble(text));
    // Stops before later pieces are converted, so "10, 20, x" is accepted as 10 and 20 although
    // "x" alone would throw.
    if (numbers.size() == 2) break;
  }
  if (numbers.size() < 2) throw std::invalid_argument(std::string(key) + ": two numbers required");
  return {numbers[0], numbers[1]};
}

std::vector<float> floatsAt(const json::value& value, const char* key) {
  std::vector<float> out;
  // as_double takes only a value held as a double: 1.0 is read, while a plain 1 is held as an
  // integer and throws.
  for (const json::value& element : arrayAt(value, key)) out.push_back(static_cast<float>(element.as_double()));
  return out;
}

ImgdTrackedImage parseSmartImage(const json::value& value) {
  ImgdTrackedImage image;
  image.ImageId = xjsonGetString(value, "ImageId");
  image.ImageType = xjsonGetString(value, "ImageType");
  image.TextureCRC = hexToU32(xjsonGetString(value, "TextureCRC"));
  image.TextureIndex = xjsonGetInt(value, "TextureIndex");
  image.VertexIndex = xjsonGetInt(value, "VertexIndex");
  image.TextureCoord = floatsAt(value, "TextureCoord");
  image.VertexRect = floatsAt(value, "VertexRect");
  image.DetectColor = xjsonGetBool(value, "DetectColor", false);
  // The cast keeps the bit pattern, so a negative number such as -1 becomes 0xFFFFFFFF.
  image.MatchColor = static_cast<uint32_t>(xjsonGetInt(value, "MatchColor", 0));
  return image;
}

PlrOnboardingTrigger parseTrigger(const json::value& value) {
  PlrOnboardingTrigger t;
  t.enableCondition = xjsonGetString(value, "enable_condition");
  t.startDayFromAppInstall = xjsonGetInt(value, "start_day_from_app_install");
  t.endDayFromAppInstall = xjsonGetInt(value, "end_day_from_app_install");
  t.maxShowCount = xjsonGetInt(value, "max_show_count");
  t.maxSessionCount = xjsonGetInt(value, "max_session_count", 1);
  t.fromProductVersion = xjsonGetString(value, "from_product_version");
  t.toProductVersion = xjsonGetString(value, "to_product_version");
  t.orientation = xjsonGetString(value, "orientation", "*");
  const std::string gamepad = xjsonGetString(value, "gamepad_connected");
  // Three states: "true" gives 0, "false" gives 1, and other text, the empty one included, gives
  // 2.
  t.gamepad = gamepad == "true" ? 0 : gamepad == "false" ? 1 : 2;
  const json::array& smart = arrayAt(value, "smart_images");
  // Too many smart images fail the whole trigger, and with it the onboarding, instead of cutting
  // the list short. The count is checked before the first one is parsed.
  if (smart.size() > kOnboardingMaxSmartImages)
    throw std::length_error(fmt::format("{} smart images, at most {}", smart.size(), kOnboardingMaxSmartImages));
  for (const json::value& element : smart) t.smartImages.push_back(parseSmartImage(element));
  t.schemeRules = stringSetAt(value, "scheme_rules");
  t.countries = stringSetAt(value, "country");
  return t;
}

PlrOnboardingButton parseButton(const json::value& value) {
  PlrOnboardingButton b;
  // Each corner is one text holding two numbers: "10, 20" here sets left to 10 and top to 20. A
  // corner with fewer than two numbers throws.
  std::tie(b.left, b.top) = locationAt(value, "location_top_left");
  std::tie(b.right, b.bottom) = locationAt(value, "location_bottom_right");
  for (const json::value& element : arrayAt(value, "actions"))
    b.actions.push_back({xjsonGetString(element, "action"), xjsonGetString(element, "action_data")});
  return b;
}

// Nothing is caught here: an exception from one button or location climbs up to
// plrOnboardingParsePackage, which then drops the whole onboarding and not just this image.
PlrOnboardingImage parseImage(const json::value& value) {
  PlrOnboardingImage image;
  image.index = xjsonGetInt(value, "img_idx");
  image.doNotShowAgain = xjsonGetBool(value, "do_not_show_again");
  image.showCloseButton = xjsonGetBool(value, "show_close_button");
  image.closeButtonTimer = xjsonGetInt(value, "close_button_timer");
  image.horizontalAlignment = xjsonGetString(value, "horizontal_alignment");
  image.verticalAlignment = xjsonGetString(value, "vertical_alignment");
  image.fillType = xjsonGetString(value, "fill_type");
  image.bandTransparency = xjsonGetString(value, "band_transparency");
  for (const auto& [locale, url] : xjsonGetStringMap(value, "img_url")) image.urlByLocale.emplace(locale, url);
  std::tie(image.closeX, image.closeY) = locationAt(value, "close_button_location");
  for (const json::value& element : arrayAt(value, "buttons")) image.buttons.push_back(parseButton(element));
  return image;
}

// The range includes both ends, and both must be given. With a product version of 5.9, the range
// "5.0" to "5.10" keeps the onboarding: the lower end compares as -1 and the upper as 1, since 10
// is above 9.
bool keepsForProduct(const PlrOnboarding& o) {
  const PlrOnboardingTrigger& t = o.trigger;
  return !t.fromProductVersion.empty() && !t.toProductVersion.empty() &&
         plrOnboardingCompareVersions(t.fromProductVersion, LKV_VERSION) != 1 &&
         plrOnboardingCompareVersions(t.toProductVersion, LKV_VERSION) != -1;
}

bool isInstalled(const std::string& package) {
  AppcAppInfo app;
  AppcInstance* apps = appcGetInstance();
  // Without an instance to ask, the package counts as not installed. Only the result code matters;
  // the filled app record is dropped.
  return apps && apps->getApp(package, app) == 0;
}

// Counts one image of the onboarding as on disk (once per image). Under the onboarding lock.
void countFetched(PlrOnboarding& onboarding, size_t imageIndex) {
  // The same image can arrive twice, once found on disk and once from a download still under way.
  // The flag keeps the second arrival from raising the counter, which would otherwise pass the
  // number of images and break the equality test below.
  if (imageIndex < onboarding.images.size() && !onboarding.images[imageIndex].onDisk) {
    onboarding.images[imageIndex].onDisk = true;
    ++onboarding.downloadedCount;
  }
  // With three images the third one counted makes 3 equal 3 and sets the flag. An onboarding
  // without images is not marked ready here.
  if (!onboarding.images.empty() && onboarding.downloadedCount == onboarding.images.size()) onboarding.imagesReady = true;
}

// Why downloaded bytes are not an image to keep; empty when they are.
std::string imageProblem(const std::string& body) {
  if (static_cast<int64_t>(body.size()) > kOnboardingMaxImageBytes)
    return fmt::format("{} bytes, at most {}", body.size(), kOnboardingMaxImageBytes);
  // The whole canvas, from the header bytes, before any reader sees them.
  if (std::string why; !utlPictureCanvasFits(body.data(), body.size(), kOnboardingMaxImageSide, &why)) return why;
  // fromRawData wraps the bytes without copying them, so body must stay alive and unchanged while
  // the buffer and the reader use it.
  QByteArray bytes = QByteArray::fromRawData(body.data(), static_cast<int>(body.size()));
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // size() asks for the dimensions without decoding the picture, so the limit below is applied
  // before memory for the pixels is needed.
  const QSize size = reader.size();
  if (!reader.canRead() || !size.isValid()) return "not an image";
  // Applies the side limit again to the size Qt reports, so that both readings of the header have
  // to fit.
  if (size.width() > kOnboardingMaxImageSide || size.height() > kOnboardingMaxImageSide)
    return fmt::format("{}x{} pixels, at most {} a side", size.width(), size.height(), kOnboardingMaxImageSide);
  return {};
}

// The folder is set by plrOnboardingInit, which must therefore run before records are read or
// written.
std::string metaFilePath() { return plrOnboardingCtx()->metaDir + "/Onboardings.json"; }

// Reads Onboardings.json into the records. Under the file mutex and the onboarding lock. A file that
// cannot be opened keeps the records; one that is no JSON array is set aside as ".bad" and empties them.
void loadRecordsLocked() {
  PlrOnboardingContext* ctx = plrOnboardingCtx();
  const QString path = QString::fromStdString(metaFilePath());
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return;
  const QByteArray text = file.readAll();
  // Closed before the possible rename below, because some platforms refuse to rename a file that
  // is still open.
  file.close();
  std::string problem;
  // Replaces the whole list with new objects. A record pointer taken before this call no longer
  // belongs to the list, so look records up again after loading.
  ctx->records = plrOnboardingParseRecords(std::string_view(text.constData(), static_cast<size_t>(text.size())), &problem);
  if (!problem.empty()) {
    XLOGF_E("{}: {} is no JSON array ({}); kept as {}.bad", __func__, path.toStdString(), problem, path.toStdString());
    // QFile::rename does not overwrite an existing target, so an earlier ".bad" has to go first.
    // Only the latest rejected file is kept.
    QFile::remove(path + ".bad");
    QFile::rename(path, path + ".bad");
  }
}

// Writes the records; false when the file could not be written whole (nobody is told then).
bool saveRecordsLocked() {
  PlrOnboardingContext* ctx = plrOnboardingCtx();
  std::error_code ec;
  // The error code is not looked at because a folder that could not be made shows up as a failed
  // save below.
  std::filesystem::create_directories(ctx->metaDir, ec);
  QJsonArray array;
  // The file is rebuilt from these four fields, so other members that a record had in the file do
  // not survive a save.
  for (const std::shared_ptr<PlrOnboardingData>& r : ctx->records)
    array.append(QJsonObject{{"onboarding_id", QString::fromStdString(r->onboardingId)},
                             {"package", QString::fromStdString(r->package)},
                             {"do_not_show_again", r->doNotShowAgain},
                             {"show_count", r->showCount}});
  if (utlSaveFile(metaFilePath(), QJsonDocument(array).toJson(QJsonDocument::Indented), UINT64_MAX) != 0) {
    XLOGF_W("{}: Failed to commit changes to file", "plrOnboardingSaveMetaData");
    return false;
  }
  return true;
}

void notifyOtherInstances() {
  PlrOnboardingHooks& hooks = plrOnboardingHooks();
  for (const std::string& instance : hooks.otherInstances()) hooks.notifyDataChanged(instance);
}

// Reads Onboardings.json again, applies the change to this pair's first record and writes the whole
// file, all under the machine-wide file mutex; then tells the other instances.
void updateRecord(const std::string& onboardingId, const std::string& package, bool countShow) {
  PlrOnboardingContext* ctx = plrOnboardingCtx();
  bool notify = false;
  {
    XmutexNamed fileMutex;
    // Without the mutex nothing is changed, neither in memory nor on disk, and nobody is notified.
    if (fileMutex.init(utlGetGlobalObjectName(kOnboardingFileMutex)) != 0) return;
    std::lock_guard<XmutexNamed> fileLock(fileMutex);
    // The file mutex comes first and the onboarding lock second, as in plrOnboardingLoadMetaData.
    // Taking them in the opposite order in one place could deadlock two threads.
    std::lock_guard<std::recursive_mutex> lock(ctx->lock);
    // Reading again under the mutex keeps what other instances wrote since the last load. If this
    // one remembers a count of 2 and the file already says 3, the result is 4 and not 3.
    loadRecordsLocked();
    std::shared_ptr<PlrOnboardingData> record;
    for (const std::shared_ptr<PlrOnboardingData>& r : ctx->records)
      if (r->package == package && r->onboardingId == onboardingId) {
        record = r;
        break;
      }
    // The first event for a pair creates its record with a count of 0, so a first show is saved as
    // 1.
    if (!record) {
      record = std::make_shared<PlrOnboardingData>(PlrOnboardingData{onboardingId, package, false, 0});
      ctx->records.push_back(record);
    }
    // One call makes one change: it either counts a show or sets the flag, and leaves the other
    // field as it was loaded.
    if (countShow) ++record->showCount;
    else record->doNotShowAgain = true;
    notify = saveRecordsLocked();
  }
  // Sent after the block has released both locks, so that other processes are not kept waiting for
  // the file mutex while the calls run.
  if (notify) notifyOtherInstances();
}

void notifyInstance(const std::string& instance) {
  IpcClient client;
  const std::string server = utlGetObjectName("plr_" + instance);
  // A failure is logged and goes no further, so one unreachable instance does not stop
  // notifyOtherInstances from reaching the next.
  if (int err = ipcClientInit(&client, server); err != 0) {
    XLOG_W("IPC client for %s init failed: err %d", server.c_str(), err);
    return;
  }
  plrOnboardingOnDataChangedRpc(&client);
}

PlrOnboardingHooks defaultHooks() {
  PlrOnboardingHooks h;
  h.imgdUpdateTrackedImageInfo = imgdUpdateTrackedImageInfo;
  h.imgdSetTrackedImageIds = imgdSetTrackedImageIds;
  h.otherInstances = [] {
    std::vector<std::string> names;
    // Takes each name in the table whatever its state; an instance that cannot be reached is
    // handled by notifyInstance.
    for (const auto& [name, state] : csmGetInstanceStates()) names.push_back(name);
    return names;
  };
  h.notifyDataChanged = notifyInstance;
  h.sendStats = [](const std::string& eventType, const std::string& onboardingId, const std::string& action) {
    cldSendOnboardingStats(eventType, onboardingId, action);
  };
  return h;
}

}  // namespace

// Returns a reference to one shared set, so an entry assigned through it replaces the default for
// later calls. No lock guards it, so replace entries before other threads use them.
PlrOnboardingHooks& plrOnboardingHooks() {
  static PlrOnboardingHooks hooks = defaultHooks();
  return hooks;
}

PlrOnboardingContext* plrOnboardingCtx() {
  static PlrOnboardingContext* ctx = new PlrOnboardingContext();  // never freed: detached threads use it
  return ctx;
}

void plrOnboardingInit(const std::string& instanceName) {
  PlrOnboardingContext* ctx = plrOnboardingCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx->lock);
  ctx->instanceName = instanceName;
  const std::filesystem::path data = utlDataDir();
  // Images get a folder per instance, while the records folder below has no instance name in it.
  // That sharing is why Onboardings.json needs a machine-wide mutex.
  ctx->imageDir = (data / "Engine" / instanceName / "Onboardings").string();
  ctx->metaDir = (data / "Engine" / "UserData").string();
}

// ---- Parsing ----

int32_t plrOnboardingCompareVersions(const std::string& a, const std::string& b) {
  // Versions are compared number by number, not as text: "5.10" against "5.9" ties on 5, then 10
  // beats 9 and the result is 1. The result is 1, 0 or -1.
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    int32_t x = 0, y = 0;
    // The unsigned sums wrap like the signed ones would, without undefined behaviour.
    for (; i < a.size() && a[i] != '.'; ++i) x = static_cast<int32_t>(static_cast<uint32_t>(x) * 10u + static_cast<uint32_t>(a[i] - '0'));
    for (; j < b.size() && b[j] != '.'; ++j) y = static_cast<int32_t>(static_cast<uint32_t>(y) * 10u + static_cast<uint32_t>(b[j] - '0'));
    if (x != y) return x > y ? 1 : -1;
    // Steps over the dot. A text that has run out stays at its end and supplies 0 for the
    // remaining pieces, so "5.1" equals "5.1.0".
    if (i < a.size()) ++i;
    if (j < b.size()) ++j;
  }
  return 0;
}

std::shared_ptr<PlrOnboarding> plrOnboardingParseOnboarding(const json::value& value) {
  auto o = std::make_shared<PlrOnboarding>();
  o->onboardingId = xjsonGetString(value, "onboarding_id");
  if (o->onboardingId.size() > kOnboardingMaxIdBytes)
    throw std::length_error(fmt::format("onboarding_id of {} bytes, at most {}", o->onboardingId.size(), kOnboardingMaxIdBytes));
  o->showMultipleInstances = xjsonGetBool(value, "show_multiple_instances");
  o->launchDelaySeconds = xjsonGetInt(value, "launch_delay_seconds", 2);
  const json::value& rule = objectAt(value, "app_version_rule");
  o->versionRule.version = xjsonGetString(rule, "version");
  const std::string ruleText = xjsonGetString(rule, "rule");
  // "GreaterOrEqualTo" gives 2 and "EqualTo" gives 1; an unknown rule is no error and gives 0.
  o->versionRule.rule = ruleText == "GreaterOrEqualTo" ? 2 : ruleText == "EqualTo" ? 1 : 0;
  o->trigger = parseTrigger(objectAt(value, "trigger_data"));
  for (const json::value& element : arrayAt(value, "images")) o->images.push_back(parseImage(element));
  return o;
}

std::shared_ptr<PlrPackageOnboardings> plrOnboardingParsePackage(const json::value& element) {
  auto package = std::make_shared<PlrPackageOnboardings>();
  // Declared outside the try block so that failures in the package's own fields and failures in
  // single onboardings are treated differently. It points into element, which the caller keeps
  // alive.
  const json::array* onboardings = nullptr;
  try {
    package->packageName = xjsonGetString(element, "package_name");
    package->doNotShowOnboardings = xjsonGetBool(element, "do_not_show_onboardings");
    package->order = xjsonGetString(element, "order_behaviour") == "circular" ? 0 : 1;
    onboardings = &arrayAt(element, "onboardings");
  } catch (const std::exception& e) {
    XLOGF_E("{} : Failed to parse package onboardings : err {}", "PlrPackageOnboardings", e.what());
    // Narrows different failures to the one type that plrOnboardingParseFromJson catches, so that
    // a bad package is skipped and the next one is still read.
    XPL_THROW(XjsonParseError());
  }
  for (const json::value& value : *onboardings) {
    std::shared_ptr<PlrOnboarding> onboarding;
    try {
      onboarding = plrOnboardingParseOnboarding(value);
    } catch (const std::exception& e) {
      XLOGF_E("Failed to parse onboarding for pkg {}: {}", package->packageName, e.what());
      // Drops this onboarding only; its siblings in the package are kept.
      continue;
    } catch (...) {
      XLOGF_E("Failed to parse onboarding for pkg {}: {}", package->packageName, "Unknown exception");
      continue;
    }
    // An onboarding outside the product's version range is left out without a log line. The list
    // can end up empty, which the caller treats as no onboardings.
    if (keepsForProduct(*onboarding)) package->onboardings.push_back(std::move(onboarding));
  }
  return package;
}

void plrOnboardingGiveSmartImages(const std::string& packageName, const PlrOnboarding& onboarding) {
  PlrOnboardingContext* ctx = plrOnboardingCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx->lock);
  // Heap copies keep their addresses when this vector grows or is swapped, which the raw pointers
  // in list rely on. They also outlive the table entry when plrOnboardingResetTable clears it.
  std::vector<std::unique_ptr<ImgdTrackedImage>> copies;
  std::vector<ImgdTrackedImage*> list;
  for (const ImgdTrackedImage& image : onboarding.trigger.smartImages) {
    copies.push_back(std::make_unique<ImgdTrackedImage>(image));
    list.push_back(copies.back().get());
  }
  // The previous images must live until this call has handed over the new list, hence the swap
  // afterwards. They are then freed with copies when the function returns.
  plrOnboardingHooks().imgdUpdateTrackedImageInfo(list, packageName, plrOnboardingOnImagesDetected, 1);
  // Detection keeps pointers to the request it holds; the one it held before is no longer used.
  ctx->trackedImages.swap(copies);
}

void plrOnboardingParseFromJson(const json::array& gameOnboardings, uint64_t generation) {
  PlrOnboardingContext* ctx = plrOnboardingCtx();
  std::unordered_set<std::string> smartPackages;
  for (const json::value& element : gameOnboardings) {
    std::shared_ptr<PlrPackageOnboardings> package;
    try {
      package = plrOnboardingParsePackage(element);
    } catch (const XjsonParseError&) {
      continue;
    }
    if (package->onboardings.empty()) {
      XLOGF_I("No onboardings available for package : {}", package->packageName);
      continue;
    }
    // Taken for each package and not for the whole loop, so other threads can get in between two
    // packages, and a reset can happen there too.
    std::lock_guard<std::recursive_mutex> lock(ctx->lock);
    // If this thread started with generation 4 and a reset has since made it 5, it stops here and
    // stores nothing more in the new table.
    if (ctx->generation != generation) return;  // newer data took over
    // A later element with the same package name replaces the earlier one.
    ctx->packages[package->packageName] = package;
    // A package that fails this test is still stored; plrOnboardingDownloadImagesForPackage can
    // fetch its images later, unless its onboardings are switched off. The launcher is exempt from
    // the installed check.
    const bool fetch = !package->doNotShowOnboardings &&
                       (package->packageName == kPlrLauncherPackage || isInstalled(package->packageName));
    for (const std::shared_ptr<PlrOnboarding>& onboarding : package->onboardings) {
      if (!onboarding->trigger.smartImages.empty()) {
        smartPackages.insert(package->packageName);
        plrOnboardingGiveSmartImages(package->packageName, *onboarding);
      }
      // Takes the same lock again on this thread, which works because the mutex is recursive.
      if (fetch) plrOnboardingDownloadImages(package->packageName, onboarding);
    }
  }
  std::lock_guard<std::recursive_mutex> lock(ctx->lock);
  // Checked once more because a reset may have come after the last package. The ids are passed on
  // even when the set is empty.
  if (ctx->generation == generation) plrOnboardingHooks().imgdSetTrackedImageIds(smartPackages);
}

uint64_t plrOnboardingResetTable() {
  PlrOnboardingContext* ctx = plrOnboardingCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx->lock);
  // Only the table's references go. A download under way holds its own shared pointer and finishes
  // on an onboarding that is no longer listed.
  ctx->packages.clear();
  ctx->currentPackage = nullptr;
  ctx->active = false;
  // Returns the raised number, which the parsing thread must carry to prove that its data is still
  // the newest.
  return ++ctx->generation;
}

void plrOnboardingSetGameOnboardings(const json::array& gameOnboardings) {
  plrOnboardingPostCloseWindow();
  const uint64_t generation = plrOnboardingResetTable();
  // The thread is detached and may outlive the caller's array, so it works on a copy of its own.
  auto copy = std::make_shared<json::array>(gameOnboardings);
  std::thread([copy, generation] {
    xthrSetName("plr-onboarding");
    plrOnboardingParseFromJson(*copy, generation);
    // Runs even when parsing stopped early because of newer data, since the records do not depend
    // on the generation.
    plrOnboardingLoadMetaData();
  }).detach();
}

// ---- Images ----

std::string plrOnboardingImageFileName(const std::string& url) {
  const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
  const QString scheme = parsed.scheme().toLower();
  if (!parsed.isValid() || (scheme != "http" && scheme != "https") || parsed.host().isEmpty()) return {};
  // path() leaves out the query, so for "/img/a.PNG?v=2" the last piece is "a.PNG" and the
  // extension ends up as "png".
  const QString last = parsed.path().section('/', -1);
  const int dot = last.lastIndexOf('.');
  QString extension = dot >= 0 ? last.mid(dot + 1) : QString();
  // The extension goes into a file name, so it must be 1 to 5 ASCII letters or digits. Anything
  // else, or none, becomes "jpg"; the name after the dot does not prove the format.
  bool plain = extension.size() >= 1 && extension.size() <= 5;
  for (QChar c : extension) plain = plain && c.unicode() < 128 && c.isLetterOrNumber();
  // Hashes the full URL with its query, so "?v=1" and "?v=2" get separate files while an unchanged
  // URL finds the file fetched before.
  const QByteArray hash = QCryptographicHash::hash(QByteArray::fromStdString(url), QCryptographicHash::Sha256).toHex();
  return hash.toStdString() + "." + (plain ? extension.toLower().toStdString() : std::string("jpg"));
}

void plrOnboardingDownloadImages(const std::string& packageName, const std::shared_ptr<PlrOnboarding>& onboarding) {
  (void)packageName;
  PlrOnboardingContext* ctx = plrOnboardingCtx();
  const std::string locale = confGetString("lkv.locale");
  std::lock_guard<std::recursive_mutex> lock(ctx->lock);
  for (size_t i = 0; i < onboarding->images.size(); ++i) {
    PlrOnboardingImage& image = onboarding->images[i];
    // The locale must match exactly; there is no fallback to another language.
    const auto it = image.urlByLocale.find(locale);
    if (it == image.urlByLocale.end()) return;  // this and later images stay missing
    const std::string& url = it->second;
    // Leaving the loop here keeps the counter below the number of images, so the onboarding does
    // not become ready through this pass.
    if (url.empty() || url.find('/') == std::string::npos) return;
    if (!cldIsCloudFileUrl(url, "Onboarding image")) return;
    const std::string fileName = plrOnboardingImageFileName(url);
    if (fileName.empty()) {
      XLOGF_W("{}: onboarding {}: refusing image URL {} (http and https only)", __func__, onboarding->onboardingId, url);
      return;
    }
    // Set before the file exists. A path alone says nothing about the download; onDisk does.
    image.localPath = ctx->imageDir + "/" + fileName;
    if (QFile::exists(QString::fromStdString(image.localPath))) {
      countFetched(*onboarding, i);
      continue;
    }
    if (image.onDisk) continue;
    const std::string localPath = image.localPath;
    // The callback holds the shared pointer and an index instead of a reference to the image, so
    // the onboarding stays alive if the table is reset meanwhile.
    cldGetUrlAsync(url, [localPath, onboarding, i](int error, const std::string& body) {
      plrOnboardingOnImageDownloaded(localPath, onboarding, i, error, body);
    });
  }
}

void plrOnboardingOnImageDownloaded(const std::string& localPath, const std::shared_ptr<PlrOnboarding>& onboarding,
                                    size_t imageIndex, int error, const std::string& body) {
  PlrOnboardingContext* ctx = plrOnboardingCtx();
  bool written = false;
  // After a failed or refused download the image stays uncounted, so a later call for the package
  // requests it again.
  if (error == 0) {
    if (const std::string problem = imageProblem(body); !problem.empty()) {
      XLOGF_E("Onboarding image {} refused: {}", localPath, problem);
    } else {
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(localPath).parent_path(), ec);
      if (xfileSaveWhole(localPath, body.data(), body.size(), UINT64_MAX) != 0) {
        XLOGF_E("Write to onboarding image file {} failed", localPath);
      } else {
        written = true;
      }
    }
  }
  // Checking and writing the file happen before the lock is taken, so slow disk work does not hold
  // up other users of the table.
  std::lock_guard<std::recursive_mutex> lock(ctx->lock);
  if (written) countFetched(*onboarding, imageIndex);
}

void plrOnboardingDownloadImagesForPackage(const std::string& packageName) {
  if (packageName.empty()) return;
  PlrOnboardingContext* ctx = plrOnboardingCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx->lock);
  const auto it = ctx->packages.find(packageName);
  // Unlike the first pass, this does not ask whether the package is installed; the caller decides
  // when to fetch.
  if (it == ctx->packages.end() || it->second->doNotShowOnboardings) return;
  for (const std::shared_ptr<PlrOnboarding>& onboarding : it->second->onboardings)
    plrOnboardingDownloadImages(packageName, onboarding);
}

// ---- Records ----

std::vector<std::shared_ptr<PlrOnboardingData>> plrOnboardingParseRecords(std::string_view text, std::string* problem) {
  std::vector<std::shared_ptr<PlrOnboardingData>> records;
  boost::system::error_code ec;
  // The error code overload reports malformed text without throwing, so a damaged file ends in the
  // problem text. The caller may pass null for problem.
  json::value document = json::parse(text, ec);
  if (ec || !document.is_array()) {
    if (problem) *problem = ec ? ec.message() : std::string("another value");
    return records;
  }
  for (const json::value& element : document.as_array()) {
    // Reading ends at the first element that is no object, and problem stays untouched: [{...}, 5,
    // {...}] gives one record.
    if (!element.is_object()) break;
    auto record = std::make_shared<PlrOnboardingData>();
    record->onboardingId = xjsonTryGetString(element, "onboarding_id", "");
    record->package = xjsonTryGetString(element, "package", "");
    const json::value* dns = element.as_object().if_contains("do_not_show_again");
    record->doNotShowAgain = dns && dns->is_bool() && dns->get_bool();
    const json::value* count = element.as_object().if_contains("show_count");
    // A missing count or one of another kind, such as "3" or 2.5, starts again at 0 and does not
    // reject the record.
    record->showCount = count && count->is_int64() ? static_cast<int32_t>(count->get_int64()) : 0;
    records.push_back(std::move(record));
  }
  return records;
}

void plrOnboardingLoadMetaData() {
  PlrOnboardingContext* ctx = plrOnboardingCtx();
  XmutexNamed fileMutex;
  // If the mutex cannot be set up, the records already in memory stay as they are.
  if (fileMutex.init(utlGetGlobalObjectName(kOnboardingFileMutex)) != 0) return;
  std::lock_guard<XmutexNamed> fileLock(fileMutex);
  std::lock_guard<std::recursive_mutex> lock(ctx->lock);
  loadRecordsLocked();
}

void plrOnboardingReloadMetaData() { plrOnboardingLoadMetaData(); }

void plrOnboardingCountShow(const std::string& onboardingId, const std::string& package) {
  updateRecord(onboardingId, package, true);
}

void plrOnboardingSetDoNotShowAgain(const std::string& onboardingId, const std::string& package) {
  // The flag can only be set this way, not cleared, and the show count is left alone.
  updateRecord(onboardingId, package, false);
}
