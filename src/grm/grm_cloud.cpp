// Keeping the stored rule files current: the cloud names the current files, changed or damaged ones are
// downloaded, a pair that parses is installed and saved, and only then is the download record written.
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QUrl>

#include <boost/json/value.hpp>

#include <chrono>
#include <cmath>
#include <thread>

#include "cld/cld.h"
#include "conf/conf.h"
#include "grm/grm_context.h"
#include "xpl/xbuild.h"
#include "utl/utl_qfile.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_GRM;

namespace {

constexpr auto kRecordLockWait = std::chrono::seconds(2);

// The record lock, held for the life of the object when it could be taken within kRecordLockWait. A
// flock: a player killed while holding it never keeps the others waiting.
class GrmRecordLock {
 public:
  explicit GrmRecordLock(const char* function) {
    if (mutex_.init(grmRecordLockName()) != 0) {
      XLOGF_W("{}: the grm record lock {} cannot be made", function, grmRecordLockName());
      return;
    }
    const auto end = std::chrono::steady_clock::now() + kRecordLockWait;
    while (!(held_ = mutex_.try_lock())) {
      if (std::chrono::steady_clock::now() >= end) {
        XLOGF_W("{}: the grm record lock {} stayed held by another player", function, grmRecordLockName());
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~GrmRecordLock() {
    if (held_) mutex_.unlock();
  }
  GrmRecordLock(const GrmRecordLock&) = delete;
  GrmRecordLock& operator=(const GrmRecordLock&) = delete;
  bool held() const { return held_; }

 private:
  XmutexNamed mutex_;
  bool held_ = false;
};

std::filesystem::path grmMetadataPath() { return grmEngineDir() / "grm_metadata.json"; }

// The two rule files: their document slot, the texts of their log lines.
struct GrmFileKind {
  std::unique_ptr<QJsonDocument> GrmContext::*slot;
  const char* fetching;
  const char* fetchFailed;
};
constexpr GrmFileKind kTranslations{&GrmContext::translationsDocument, "Fetching grm translations file",
                                    "Error in fetching grm translations File"};
constexpr GrmFileKind kRequirements{&GrmContext::requirementsDocument, "Fetching grm config file",
                                    "Error in fetching grm config File"};

// The rules on disk, when nothing is installed yet.
void grmFallBackToStoredFiles() {
  GrmContext& ctx = grmCtx();
  std::unique_lock<std::recursive_mutex> lock(ctx.mutex);
  const bool installed = ctx.currentData != nullptr;
  lock.unlock();
  if (!installed) grmLoadFromFile();
}

// One downloaded rule file. The last of the `started` downloads installs the pair, saves the files and
// then records the addresses, so a failed download or save leaves the record naming the files on disk.
void grmOnFileReply(const GrmFileKind& kind, uint32_t started, const std::string& translationsUrl,
                    const std::string& requirementsUrl, int error, const std::string& body) try {
  GrmContext& ctx = grmCtx();
  std::unique_lock<std::recursive_mutex> lock(ctx.mutex);
  ++ctx.filesReceived;
  if (error != 0) {
    ctx.fetchFailed = true;
    XLOG_W("%s", kind.fetchFailed);
  } else if (int64_t(body.size()) > kGrmMaxFileBytes) {
    ctx.fetchFailed = true;
    XLOGF_W("{}: {} bytes, more than {}", kind.fetchFailed, body.size(), kGrmMaxFileBytes);
  } else {
    ctx.*kind.slot = std::make_unique<QJsonDocument>(QJsonDocument::fromJson(QByteArray::fromStdString(body)));
  }
  if (ctx.filesReceived != started) return;
  const bool failed = ctx.fetchFailed;
  QJsonDocument* translations = ctx.translationsDocument.get();
  QJsonDocument* requirements = ctx.requirementsDocument.get();
  lock.unlock();
  // The slots change only on the cloud thread, which runs this handler.
  if (!failed && grmUpdate(translations, requirements) == 0) {
    if (grmSaveDataToFile(translations, requirements)) grmSaveMetadata(translationsUrl, requirementsUrl);
    return;
  }
  grmFallBackToStoredFiles();
} catch (const std::exception& e) {
  XLOGF_E("{}: {}", __func__, e.what());
  grmFallBackToStoredFiles();
}

bool grmReadMember(const QJsonObject& object, const char* key, int type, QJsonValue* out) {
  return GRM_JSON_MEMBER(object, key, type, out);
}

// The cloud's answer naming the current files, with the addresses of the last recorded download.
void grmOnFilesInfo(const std::string& previousTranslations, const std::string& previousRequirements, int error,
                    const std::string& body) try {
  if (error != 0) return grmFallBackToStoredFiles();
  // No files for this installation: the cloud answers with nothing, which is no fault of either side.
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) {
    XLOG_W("%s: %d: json value %s: Not defined", "grmReadMember", __LINE__, "code");
    return grmFallBackToStoredFiles();
  }
  const QJsonObject answer = QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
  QJsonValue code, data, files, translations, requirements;
  if (!grmReadMember(answer, "code", QJsonValue::Double, &code)) return grmFallBackToStoredFiles();
  if (std::lround(code.toDouble()) != 200) {
    XLOG_W("Error in fetching Grm files info");
    return grmFallBackToStoredFiles();
  }
  if (!grmReadMember(answer, "data", QJsonValue::Object, &data) ||
      !grmReadMember(data.toObject(), "files", QJsonValue::Object, &files) ||
      !grmReadMember(files.toObject(), "translations_file", QJsonValue::String, &translations) ||
      !grmReadMember(files.toObject(), "config_file", QJsonValue::String, &requirements))
    return grmFallBackToStoredFiles();
  const std::string translationsUrl = translations.toString().toStdString();
  const std::string requirementsUrl = requirements.toString().toStdString();
  // A stored file counts only when it came from the same address and still parses; the check leaves
  // the stored document in its slot for a fetch of the other file alone.
  const bool fetchTranslations = previousTranslations.empty() || previousTranslations != translationsUrl ||
                                 !grmIsTranslationsFileValid();
  const bool fetchRequirements = previousRequirements.empty() || previousRequirements != requirementsUrl ||
                                 !grmIsRequirementsFileValid();
  if (!fetchTranslations && !fetchRequirements) {
    XLOG_I("Grm files are up to date");
    grmLoadFromFile();
    return;
  }
  // Rule files carry programs to download and run with their hashes: whoever serves them chooses
  // what runs. Both come over https from the product's own cloud, whichever of them is fetched.
  for (const std::string* url : {&translationsUrl, &requirementsUrl}) {
    if (!confIsCloudUrl(*url)) {
      XLOGF_W("Grm file address refused, not https on a host of the product's cloud: \"{}\"", xlogEscape(*url));
      return grmFallBackToStoredFiles();
    }
  }
  const uint32_t started = uint32_t(fetchTranslations) + uint32_t(fetchRequirements);
  {
    GrmContext& ctx = grmCtx();
    std::lock_guard<std::recursive_mutex> lock(ctx.mutex);
    ctx.filesReceived = 0;
    ctx.fetchFailed = false;
  }
  auto fetch = [&](const GrmFileKind& kind, const std::string& url, int level) {
    XLOG_AT(kLogTag, level, "%s", kind.fetching);
    cldGetUrlAsync(url, [&kind, started, translationsUrl, requirementsUrl](int e, const std::string& b) {
      grmOnFileReply(kind, started, translationsUrl, requirementsUrl, e, b);
    });
  };
  if (fetchTranslations) fetch(kTranslations, translationsUrl, XLOG_I);
  if (fetchRequirements) fetch(kRequirements, requirementsUrl, XLOG_W);
} catch (const std::exception& e) {
  XLOGF_E("{}: {}", __func__, e.what());
  grmFallBackToStoredFiles();
}

// Writes one document whole; the previous file stays unless the new one is whole on disk. Compact when
// the indented text would be more than the reader takes back.
bool grmSaveDocument(const QJsonDocument* document, const std::filesystem::path& path, const char* what) {
  if (!document) {
    XLOG_E("Could not open grm %s file %s for writing", what, path.c_str());
    return false;
  }
  if (const int rc = utlSaveFile(path.string(), utlJsonBytesWithin(*document, kGrmMaxFileBytes), kGrmMaxFileBytes)) {
    XLOG_E("Write to grm %s file %s failed: err %d", what, path.c_str(), rc);
    return false;
  }
  return true;
}

}  // namespace

std::string grmRecordLockName() { return "LkvGrmShm_" LKV_VERSION "_zyn"; }

int grmInit(const std::string& instanceName) {
  {
    GrmContext& ctx = grmCtx();
    std::lock_guard<std::recursive_mutex> lock(ctx.mutex);
    ctx.instanceName = instanceName;
  }
  grmGetFromCloudAsync();
  return 0;
}

void grmGetFromCloudAsync() {
  std::string previousTranslations, previousRequirements;
  grmReadFromMetadata(previousTranslations, previousRequirements);
  cldGetUrlAsync(cldGetBaseUrl() + "/grm/files",
                 [previousTranslations, previousRequirements](int error, const std::string& body) {
                   grmOnFilesInfo(previousTranslations, previousRequirements, error, body);
                 });
}

void grmReadFromMetadata(std::string& translationsUrl, std::string& requirementsUrl) {
  GrmRecordLock lock(__func__);
  if (!lock.held()) return;
  const std::filesystem::path path = grmMetadataPath();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  try {
    const boost::json::value record = xjsonReadFromFile(path.string());
    translationsUrl = xjsonGetString(record, "translations_file");
    requirementsUrl = xjsonGetString(record, "requirements_file");
  } catch (const std::exception& e) {
    XLOGF_E("Could not parse grm metadata file: {}", e.what());
    std::filesystem::remove(path, ec);
  }
}

bool grmSaveMetadata(const std::string& translationsUrl, const std::string& requirementsUrl) {
  GrmRecordLock lock(__func__);
  if (!lock.held()) return false;
  const std::filesystem::path path = grmMetadataPath();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  QJsonObject record;
  record.insert(QStringLiteral("translations_file"), QString::fromStdString(translationsUrl));
  record.insert(QStringLiteral("requirements_file"), QString::fromStdString(requirementsUrl));
  const QByteArray bytes = QJsonDocument(record).toJson(QJsonDocument::Indented);
  if (utlSaveFile(path.string(), bytes, kGrmMaxFileBytes) != 0) {
    XLOGF_W("{}: Failed to commit grm metadata changes to file", __func__);
    return false;
  }
  return true;
}

bool grmSaveDataToFile(const QJsonDocument* translations, const QJsonDocument* requirements) {
  const std::filesystem::path engine = grmEngineDir();
  std::error_code ec;
  std::filesystem::create_directories(engine, ec);
  return grmSaveDocument(translations, engine / "translations.json", "translations") &&
         grmSaveDocument(requirements, engine / "requirements.json", "requirements");
}
