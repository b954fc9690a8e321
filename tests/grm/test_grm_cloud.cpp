// Rule updates against the fake cloud: which files are downloaded, what is installed, saved and
// recorded, the fallback to the stored files, and the record's machine-wide lock.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <boost/json.hpp>

#include "child_guard.h"
#include "grm_cloud_test.h"

using namespace grmcloudtest;

namespace {

// Runs rule updates from the cloud's answer to the installed rules and checks what is left on
// disk. One start() asks for the two file addresses, downloads what is new or damaged, installs
// the rules, saves them and records the addresses; it returns when the cloud work is over. The
// next start compares the cloud's answer with that record, so tests run several starts on the same
// engine folder. They clear the installed rules in between, under the context's mutex, so that
// installed() shows what the last start did. Other tests call the record and file functions
// directly, without a start.
std::string readRecord(const char* member) {
  const boost::json::value record = boost::json::parse(lkvtest::readFile(engineDir() + "/grm_metadata.json"));
  return std::string(record.at(member).as_string());
}

// Takes the context's mutex because rules are installed from another thread. With nothing
// installed the pointer is null and the answer is false.
bool installed(const std::string& package) {
  GrmContext& ctx = grmCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx.mutex);
  return ctx.currentData && ctx.currentData->requirements.count(package) == 1;
}

// The members are public because the lambdas in a test's case table reach them through a
// GrmCloudTest&, which a derived test class may not do with protected ones.
class GrmCloudTest : public ::testing::Test {
 public:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(resetState(cloud_.url())); }

  std::string fileUrl(const std::string& name) const { return cloud_.url() + "/files/" + name; }
  // The cloud names translations `t` and requirements `r` (files under /files/).
  void nameFiles(const std::string& t, const std::string& r) {
    // The code inside the body is separate from the HTTP status. The requirements' address is
    // called config_file here but requirements_file in the record.
    const boost::json::object answer{{"code", 200},
                                     {"data", {{"files", {{"translations_file", fileUrl(t)}, {"config_file", fileUrl(r)}}}}}};
    cloud_.answer("GET", "/grm/files", 200, boost::json::serialize(answer));
  }
  void serve(const std::string& name, const std::string& fixtureName, int status = 200) {
    // An empty fixture name gives an empty body, as for an answer that only carries an error
    // status.
    cloud_.answer("GET", "/files/" + name, status, fixtureName.empty() ? "" : fixture(fixtureName));
  }
  // Counts from the start of the test, over all its starts. A repeated download therefore shows as
  // 2, or as one more than a count taken before.
  size_t downloads(const std::string& name) const { return cloud_.requestsTo("/files/" + name).size(); }
  // One start of the player's rule module, waited for to its end.
  void start() {
    // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    ASSERT_EQ(grmInit("Pie64"), 0);
    ASSERT_TRUE(waitForCloud());
  }
  // Files and record as a first start with t1 and r1 leaves them, and nothing installed.
  void startedOnceBefore() {
    nameFiles("t1.json", "r1.json");
    serve("t1.json", "translations.json");
    serve("r1.json", "requirements_v1.json");
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(installed("com.example.rules1"));
    std::lock_guard<std::recursive_mutex> lock(grmCtx().mutex);
    // Files and record stay. With the rules of this start gone, installed() can be true later only
    // through what the next start loads.
    grmCtx().currentData.reset();
  }

  lkvtest::FakeCloud cloud_{true};
};

TEST_F(GrmCloudTest, AFirstStartDownloadsBothFilesInstallsAndSavesThemThenRecordsTheirAddresses) {
  lkvtest::LogCapture log(XLOG_TAG_GRM, XLOG_I);
  ASSERT_NO_FATAL_FAILURE(startedOnceBefore());
  EXPECT_EQ(cloud_.requestsTo("/grm/files").size(), 1u);
  EXPECT_EQ(downloads("t1.json"), 1u);
  EXPECT_EQ(downloads("r1.json"), 1u);
  EXPECT_TRUE(log.contains(XLOG_I, "Fetching grm translations file"));
  EXPECT_TRUE(log.contains(XLOG_W, "Fetching grm config file"));
  EXPECT_EQ(readRecord("translations_file"), fileUrl("t1.json"));
  EXPECT_EQ(readRecord("requirements_file"), fileUrl("r1.json"));
  // The stored files are the installed documents, written anew.
  EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(lkvtest::readFile(engineDir() + "/requirements.json"))),
            QJsonDocument::fromJson(QByteArray::fromStdString(fixture("requirements_v1.json"))));
  // Both stored files can be loaded without the cloud, not just the one compared above.
  EXPECT_EQ(grmLoadFromFile(), 0);
}

TEST_F(GrmCloudTest, UnchangedAddressesAndValidFilesAreNotDownloadedAgain) {
  ASSERT_NO_FATAL_FAILURE(startedOnceBefore());
  // Created after the first start, so the line found below belongs to the second.
  lkvtest::LogCapture log(XLOG_TAG_GRM, XLOG_I);
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(log.contains(XLOG_I, "Grm files are up to date"));
  EXPECT_EQ(downloads("t1.json"), 1u);
  EXPECT_EQ(downloads("r1.json"), 1u);
  // Nothing was downloaded, so these rules were read from the stored files.
  EXPECT_TRUE(installed("com.example.rules1"));
}

TEST_F(GrmCloudTest, AChangedAddressOrADamagedStoredFileDownloadsThatFileAlone) {
  ASSERT_NO_FATAL_FAILURE(startedOnceBefore());
  // Only the requirements get a new address; the translations keep the recorded one.
  nameFiles("t1.json", "r2.json");
  serve("r2.json", "requirements_v2.json");
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(downloads("t1.json"), 1u) << "the translations came from disk";
  EXPECT_EQ(downloads("r2.json"), 1u);
  EXPECT_TRUE(installed("com.example.rules2"));
  EXPECT_EQ(readRecord("requirements_file"), fileUrl("r2.json"));

  // Same addresses, but the stored translations no longer parse.
  lkvtest::writeFile(engineDir() + "/translations.json", "{broken");
  ASSERT_NO_FATAL_FAILURE(start());
  // The first start's download plus this one. The address is unchanged, so it was the damaged file
  // that caused it.
  EXPECT_EQ(downloads("t1.json"), 2u);
  EXPECT_EQ(downloads("r2.json"), 1u);
  EXPECT_EQ(grmLoadFromFile(), 0) << "both files written anew";
}

// A fetch that installs nothing: the stored rules are loaded, the record still names the stored files,
// and the next start downloads again.
TEST_F(GrmCloudTest, AFailedFetchLoadsTheStoredRulesAndKeepsTheRecord) {
  // In each case the translations arrive intact and only the requirements fail. Neither file may
  // be replaced then, or the stored pair would come from two different answers.
  struct Case {
    const char* name;
    std::function<void(GrmCloudTest&)> serveFiles;
    const char* logged;
  };
  const Case cases[] = {
      {"one download fails", [](GrmCloudTest& t) { t.serve("r2.json", "", 500); }, "Error in fetching grm config File"},
      {"a file that is not JSON", [](GrmCloudTest& t) { t.cloud_.answer("GET", "/files/r2.json", 200, "<html>"); },
       "Could not parse grm requirements"},
      {"a file over 8 MiB",
       [](GrmCloudTest& t) {
         // One byte over the limit: 8 << 20 is 8388608, so the body has 8388609 bytes.
         t.cloud_.setScenario({{"method", "GET"}, {"path", "/files/r2.json"}, {"status", 200}, {"body_size", (8 << 20) + 1}});
       },
       "Error in fetching grm config File"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the files and the record of the previous case, but the fake cloud lives on with its
    // request counts, hence the count taken before the second start.
    ASSERT_NO_FATAL_FAILURE(resetState(cloud_.url()));
    ASSERT_NO_FATAL_FAILURE(startedOnceBefore());
    const std::string storedRequirements = lkvtest::readFile(engineDir() + "/requirements.json");
    nameFiles("t2.json", "r2.json");
    serve("t2.json", "translations.json");
    c.serveFiles(*this);
    lkvtest::LogCapture log(XLOG_TAG_GRM, XLOG_W);
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_TRUE(log.contains(c.logged)) << log.text(XLOG_TAG_GRM);
    EXPECT_TRUE(installed("com.example.rules1")) << "the stored rules";
    // The old address has to stay: had r2 been recorded, the next start would find its address
    // unchanged and might not fetch it again.
    EXPECT_EQ(readRecord("requirements_file"), fileUrl("r1.json"));
    EXPECT_EQ(readRecord("translations_file"), fileUrl("t1.json"));
    EXPECT_EQ(lkvtest::readFile(engineDir() + "/requirements.json"), storedRequirements);

    // Replaces the failing answer. The address stays the same, so the download that follows is due
    // to the record still naming r1.
    serve("r2.json", "requirements_v2.json");
    const size_t before = downloads("r2.json");
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(downloads("r2.json"), before + 1);
    EXPECT_TRUE(installed("com.example.rules2"));
    EXPECT_EQ(readRecord("requirements_file"), fileUrl("r2.json"));
  }
}

TEST_F(GrmCloudTest, AFileThatCannotBeSavedLeavesTheRecordUnwritten) {
  // A folder of that name makes the save of the requirements fail while the download and the
  // parsing succeed.
  std::filesystem::create_directories(engineDir() + "/requirements.json");  // a folder where the file goes
  nameFiles("t1.json", "r1.json");
  serve("t1.json", "translations.json");
  serve("r1.json", "requirements_v1.json");
  lkvtest::LogCapture log(XLOG_TAG_GRM, XLOG_E);
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(installed("com.example.rules1")) << "the rules of the fetch stay installed";
  EXPECT_TRUE(log.contains("requirements file")) << log.text(XLOG_TAG_GRM);
  // Without a record the next start has no addresses to compare with, so it cannot take the
  // unsaved file for up to date.
  EXPECT_FALSE(std::filesystem::exists(engineDir() + "/grm_metadata.json"));
}

TEST_F(GrmCloudTest, TheCloudsAnswerIsCheckedBeforeAnythingIsDownloaded) {
  // Every case starts with version 1 of the requirements on disk and version 2 on the cloud, so
  // the package found installed tells where the rules came from.
  struct Case {
    std::string body;
    const char* logged;
    bool downloads;
  };
  // The rule files' addresses as the cloud may hand them over: the cloud's file over plain http, on
  // another host, with a user part. Each is refused, the one fetched alone included.
  const std::string https = fileUrl("r.json");
  const std::string plain = "http://" + https.substr(8);
  const std::string userPart = "https://user@" + https.substr(8);
  const std::string otherHost = "https://files.example.com/r.json";
  auto named = [](const std::string& t, const std::string& r) {
    return R"({"code": 200, "data": {"files": {"translations_file": ")" + t + R"(", "config_file": ")" + r + R"("}}})";
  };
  const char* refused = "not https on a host of the product's cloud";
  // The code is read as a number and cut to a whole one: 200.4 passes as 200, while the string
  // "200" is refused for its type, 3 being Qt's number for a string.
  const Case cases[] = {
      {R"({"code": 200.4, "data": {"files": {"translations_file": "T", "config_file": "R"}}})", "Fetching grm", true},
      {R"({"code": "200", "data": {}})", "json value code: Invalid type 3 expected Double", false},
      {R"({"code": 503})", "Error in fetching Grm files info", false},
      {"<html>busy</html>", "json value code: Not defined", false},
      {R"({"code": 200, "data": {"files": {"translations_file": "T"}}})", "json value config_file: Not defined", false},
      {R"({"code": 200, "data": {"files": {"translations_file": "file:///etc/passwd", "config_file": "R"}}})",
       refused, false},
      {named("T", plain), refused, false},
      {named("T", userPart), refused, false},
      {named("T", otherHost), refused, false},
      {named(fileUrl("t.json").replace(0, 5, "http"), "R"), refused, false},
  };
  serve("t.json", "translations.json");
  serve("r.json", "requirements_v2.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string body = c.body;  // "T" and "R" stand for the cloud's own addresses of the files
    // The quotes are part of the search, so only a whole value T or R is replaced. Bodies without
    // them go out unchanged.
    for (const auto& [from, to] : {std::pair{"\"T\"", "\"" + fileUrl("t.json") + "\""}, {"\"R\"", "\"" + fileUrl("r.json") + "\""}})
      if (const size_t at = body.find(from); at != std::string::npos) body.replace(at, std::strlen(from), to);
    cloud_.answer("GET", "/grm/files", 200, body);
    {
      std::lock_guard<std::recursive_mutex> lock(grmCtx().mutex);
      grmCtx().currentData.reset();
    }
    // With no record the addresses cannot count as unchanged, so an accepted answer leads to a
    // download even though valid files are on disk.
    std::filesystem::remove(engineDir() + "/grm_metadata.json");
    lkvtest::writeFile(engineDir() + "/translations.json", fixture("translations.json"));
    lkvtest::writeFile(engineDir() + "/requirements.json", fixture("requirements_v1.json"));
    const size_t before = downloads("r.json");
    lkvtest::LogCapture log(XLOG_TAG_GRM, XLOG_I);
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_TRUE(log.contains(c.logged)) << log.text(XLOG_TAG_GRM);
    // The requirements are the file counted. When the translations' address is the bad one, the
    // good requirements are not fetched either.
    EXPECT_EQ(downloads("r.json"), before + (c.downloads ? 1 : 0));
    EXPECT_TRUE(installed(c.downloads ? "com.example.rules2" : "com.example.rules1"));
  }
}

TEST_F(GrmCloudTest, AnUnreadableRecordIsDeletedAndCountsAsAbsent) {
  // The second member is missing, so reading fails after the translations' address has been taken.
  lkvtest::writeFile(engineDir() + "/grm_metadata.json", R"({"translations_file": "t"})");
  lkvtest::LogCapture log(XLOG_TAG_GRM, XLOG_E);
  // Preset so that a value left untouched can be told from one that was emptied.
  std::string t = "kept", r = "kept";
  grmReadFromMetadata(t, r);
  EXPECT_TRUE(log.contains(XLOG_E, "Could not parse grm metadata file"));
  EXPECT_FALSE(std::filesystem::exists(engineDir() + "/grm_metadata.json"));
  EXPECT_EQ(t, "t") << "a member read before the failure keeps its value";
  EXPECT_EQ(r, "kept");
}

// Another player holding the record lock: a child process that holds the lock file's flock.
bool takeRecordLock() {
  // The descriptor is left open on purpose: an flock lasts until its open file is closed, here
  // when the child process ends. O_CREAT covers a lock file that does not exist yet.
  const int fd = open(xmutexGetLockPath(grmRecordLockName()).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  return fd >= 0 && flock(fd, LOCK_EX) == 0;
}

TEST_F(GrmCloudTest, TheRecordLockGivesUpAfterTwoSecondsAndAKilledHolderHangsNobody) {
  // Writes a valid record first, so that empty values further down can only come from the lock and
  // not from a missing file.
  ASSERT_TRUE(grmSaveMetadata("https://t", "https://r"));
  lkvtest::HoldingChild holder(takeRecordLock);
  ASSERT_TRUE(holder.holds());

  lkvtest::LogCapture log(XLOG_TAG_GRM, XLOG_W);
  std::string t, r;
  auto begin = std::chrono::steady_clock::now();
  grmReadFromMetadata(t, r);
  const auto waited = std::chrono::steady_clock::now() - begin;
  // Slightly under two seconds to allow for timer rounding. The upper bound is wide, as it only
  // has to show that the wait ends on a slow machine too.
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_LT(waited, std::chrono::seconds(20));
  EXPECT_TRUE(t.empty() && r.empty()) << "the record counts as absent";
  EXPECT_TRUE(log.contains(XLOG_W, "stayed held by another player"));
  EXPECT_FALSE(grmSaveMetadata("https://t2", "https://r2")) << "nothing written without the lock";

  // The system releases the flock when its holder dies, so no clean-up by the killed process is
  // needed.
  holder.kill();  // killed while holding it
  begin = std::chrono::steady_clock::now();
  grmReadFromMetadata(t, r);
  // Shorter than the two-second limit, so passing means the lock was taken and not given up on.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1500));
  // The first addresses are still there, which confirms that the refused save wrote nothing.
  EXPECT_EQ(t, "https://t");
  EXPECT_EQ(r, "https://r");
}

}  // namespace

// A rule file from the cloud whose indented text would pass the reader's 8 MiB is saved compact, so that
// a start without the cloud reads it back.
TEST_F(GrmCloudTest, ARuleFileNearTheReadersLimitIsSavedSoThatItReadsBack) {
  // A real entry from the fixture is copied many times, so that each copy is one the reader
  // accepts.
  const QJsonObject entry =
      QJsonDocument::fromJson(QByteArray::fromStdString(fixture("requirements_v1.json"))).array().first().toObject();
  const qint64 one = QJsonDocument(QJsonArray{entry}).toJson(QJsonDocument::Compact).size();
  // Aims at 7.5 MiB of compact text, which is 7864320 bytes: an entry of 400 bytes would give
  // 19660 copies. The half MiB left below the limit makes room for package names that are longer
  // than the fixture's.
  const int count = static_cast<int>(7.5 * (1 << 20) / double(one));
  QJsonArray many;
  for (int i = 0; i < count; ++i) {
    QJsonObject copy = entry;
    // Replaces the name in the copy. Each package needs its own, because the installed rules are
    // looked up by package.
    copy.insert("pkgName", QString("com.example.big%1").arg(i));
    many.append(copy);
  }
  const QJsonDocument requirements(many);
  const QJsonDocument translations = QJsonDocument::fromJson(QByteArray::fromStdString(fixture("translations.json")));
  // Checks the premise: if the indented text fitted within the limit, the test would pass without
  // the compact form being needed.
  ASSERT_GT(requirements.toJson(QJsonDocument::Indented).size(), kGrmMaxFileBytes);
  ASSERT_TRUE(grmSaveDataToFile(&translations, &requirements));
  EXPECT_LE(static_cast<int64_t>(std::filesystem::file_size(engineDir() + "/requirements.json")), kGrmMaxFileBytes);
  EXPECT_EQ(grmLoadFromFile(), 0);
  // The last package is looked up because a file cut short or partly read would lack it.
  EXPECT_TRUE(installed("com.example.big" + std::to_string(count - 1)));
}
