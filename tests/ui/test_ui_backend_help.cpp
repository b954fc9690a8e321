// Help articles, cloud pages, mail links and the sibling programs of the settings pages' backend. The
// desktop's URL handlers are replaced by a recorder; the sibling programs are the recording stand-ins
// of the install directory.
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QUrlQuery>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "conf/conf.h"
#include "log_capture.h"
#include "test_support.h"
#include "ui/ui_backend.h"
#include "ui_test_app.h"
#include "utl/utl.h"
#include "xpl/xpl.h"

namespace lkvtest {

// Every URL QDesktopServices would open is recorded instead.
class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  // Qt calls the handler by its name, so `open` has to stay a slot that takes one QUrl. Handlers
  // are registered for the whole process, one per scheme: two recorders alive at once would take
  // each other's URLs, and the first one destroyed would unregister both.
  UrlRecorder() {
    for (const char* scheme : kSchemes) QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
  }
  // Qt must not be left with a handler whose object is gone, so each scheme set in the constructor
  // is unset here.
  ~UrlRecorder() override {
    for (const char* scheme : kSchemes) QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
  }
  // In the order of opening and not cleared between calls: a test reads the size as the number of
  // URLs opened so far, and an unchanged size as a refusal.
  std::vector<QUrl> urls;

 public slots:
  void open(const QUrl& url) { urls.push_back(url); }

 private:
  // Holds schemes the backend has to refuse as well. A wrongly opened file or javascript URL then
  // turns up in `urls` and fails the test instead of reaching the desktop.
  static constexpr const char* kSchemes[] = {"http", "https", "file", "mailto", "ftp", "javascript"};
};

}  // namespace lkvtest

namespace {

using Items = std::vector<std::pair<QString, QString>>;

// One backend serves all tests of the process and is deliberately not deleted, so its destructor
// does not run during static teardown. What it remembers carries over from one test to the next.
UiBackend& backend() {
  lkvtest::uiTestApp();
  static UiBackend* b = new UiBackend(nullptr);
  return *b;
}

// `content` must be empty or end with a newline, or the appended key would join its last line.
// That key gives the configuration an entry for Pie64_2, which becomes the current instance and so
// the "vmname" the tests expect. A failed ASSERT returns from this function only, which is why
// callers wrap it in ASSERT_NO_FATAL_FAILURE.
void loadConf(const std::string& content) {
  const std::string path = lkvtest::makeTempDir("conf") + "/larkvale.conf";
  lkvtest::writeFile(path, content + "lkv.instance.Pie64_2.fb_width=\"1280\"\n");
  ASSERT_EQ(confInit(path, false, false), 0);
  ASSERT_EQ(confSetCurrentInstance("Pie64_2"), 0);
}

// A list of pairs rather than a map, so that comparing two of them also checks the order, repeated
// keys and keys with an empty value.
Items queryItems(const QUrl& url) {
  Items out;
  for (const auto& item : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) out.emplace_back(item.first, item.second);
  return out;
}

// The client query of the web pages with the locale it sends.
Items clientItems(const QString& guid, const QString& locale) {
  // The locale is a parameter because the pages differ: with "zh-CN" configured, a help article
  // sends "zh-TW" and openUrl sends "zh-CN".
  return {{"oem", "zyn"},           {"prod_ver", "5.11.40.1003"}, {"eng_ver", "5.11.40.1003"},
          {"guid", guid},           {"locale", locale},           {"launcher_version", ""},
          {"installation_type", "FullEdition"}};
}

Items concat(Items a, const Items& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(UiHelpPages, HelpArticleUrlCarriesTheIdentityInOrder) {
  UiBackend& b = backend();
  lkvtest::UrlRecorder recorder;
  ASSERT_NO_FATAL_FAILURE(
      loadConf("lkv.larkvale_cloud_url=\"https://cloud.example\"\nlkv.guid=\"g-1\"\nlkv.locale=\"zh-CN\"\n"));
  b.openHelpArticle("ABI_Help");
  ASSERT_EQ(recorder.urls.size(), 1u);
  EXPECT_EQ(recorder.urls[0].toString(QUrl::RemoveQuery), "https://cloud.example/rv3/help_articles");
  // Keys missing from the configuration are still sent, with an empty value.
  EXPECT_EQ(queryItems(recorder.urls[0]),
            concat(clientItems("g-1", "zh-TW"), {{"article", "ABI_Help"},
                                                 {"larkvale_account_id", ""},
                                                 {"country", ""},
                                                 {"machine_id", ""},
                                                 {"version_machine_id", ""},
                                                 {"campaign_hash", ""},
                                                 {"install_id", ""},
                                                 {"vmname", "Pie64_2"}}));

  // Values with query characters stay whole; the account id goes base64-encoded and never into the log.
  ASSERT_NO_FATAL_FAILURE(loadConf(
      "lkv.larkvale_cloud_url=\"http://cloud.example/base\"\nlkv.guid=\"a b&c\"\nlkv.locale=\"en-US\"\n"
      "lkv.larkvale_account_id=\"me+you@mail.example\"\nlkv.country=\"US\"\nlkv.machine_id=\"m=1\"\n"
      "lkv.version_machine_id=\"v#2\"\nlkv.campaign_hash=\"c?3\"\nlkv.install_id=\"i%4\"\n"));
  // Captures from the lowest level used here, because the checks below also look for text that
  // must not be logged.
  lkvtest::LogCapture log(XLOG_TAG_UI, XLOG_V);
  b.openHelpArticle("a&b");
  ASSERT_EQ(recorder.urls.size(), 2u);
  const std::string account = "me+you@mail.example";
  // The account has 19 bytes, so its base64 ends in "==", which percent-encoding turns into
  // "%3D%3D". The log check below therefore looks for both spellings.
  const QString encodedAccount = QString::fromStdString(
      utlBase64Encode(reinterpret_cast<const unsigned char*>(account.data()), unsigned(account.size())));
  // A path in the configured address is kept, and the page's own path is added after it.
  EXPECT_EQ(recorder.urls[1].toString(QUrl::RemoveQuery), "http://cloud.example/base/rv3/help_articles");
  EXPECT_EQ(queryItems(recorder.urls[1]),
            concat(clientItems("a b&c", "en-US"), {{"article", "a&b"},
                                                   {"larkvale_account_id", encodedAccount},
                                                   {"country", "US"},
                                                   {"machine_id", "m=1"},
                                                   {"version_machine_id", "v#2"},
                                                   {"campaign_hash", "c?3"},
                                                   {"install_id", "i%4"},
                                                   {"vmname", "Pie64_2"}}));
  EXPECT_TRUE(log.contains(XLOG_I, "larkvale_account_id=***&country=US"));
  // The plain account is sought by its start only, with "+" as written and as "%2B", so a match
  // does not depend on how the "@" is spelled.
  for (const QString& secret : {encodedAccount, QString(QUrl::toPercentEncoding(encodedAccount)),
                                QStringLiteral("me+you"), QStringLiteral("me%2Byou")})
    EXPECT_FALSE(log.contains(secret.toStdString())) << secret.toStdString();
}

TEST(UiHelpPages, CloudPagesKeepTheLocaleAndOpenOnlyWebAddresses) {
  UiBackend& b = backend();
  lkvtest::UrlRecorder recorder;
  ASSERT_NO_FATAL_FAILURE(
      loadConf("lkv.larkvale_cloud_url=\"https://cloud.example\"\nlkv.guid=\"g-1\"\nlkv.locale=\"zh-CN\"\n"));
  b.openUrl("survey");
  ASSERT_EQ(recorder.urls.size(), 1u);
  EXPECT_EQ(recorder.urls[0].toString(QUrl::RemoveQuery), "https://cloud.example/rv3/survey");
  EXPECT_EQ(queryItems(recorder.urls[0]), clientItems("g-1", "zh-CN"));

  for (const char* base : {"file:///home/user", "", "ftp://cloud.example", "javascript:alert(1)//", "https://",
                           "cloud.example"}) {
    ASSERT_NO_FATAL_FAILURE(loadConf(std::string("lkv.larkvale_cloud_url=\"") + base + "\"\n"));
    lkvtest::LogCapture log(XLOG_TAG_UI, XLOG_E);
    b.openHelpArticle("ABI_Help");
    b.openUrl("survey");
    EXPECT_EQ(recorder.urls.size(), 1u) << base;
    // One line from each of the two calls; the capture is new in each round, so the count starts
    // at zero.
    EXPECT_EQ(log.count(XLOG_E, "not opened, the cloud address is not an http or https URL"), 2) << base;
  }
}

// The numeric version decides when the major number is not 0: 10.0 from build 22000 on gets the
// Win11 article, and other values get the plain one although "6.3" alone would mean Win8. With
// major 0, CurrentVersion decides: 6.1 gives Win7, 6.2 and 6.3 give Win8, 6.4 the plain article. A
// build that is not wholly a number, "22000x", does not count as Win11.
TEST(UiHelpPages, RawModeArticleFollowsTheWindowsVersionInTheRegistry) {
  struct Case {
    int major, minor;
    const char* build;
    const char* currentVersion;
    const char* article;
  } cases[] = {
      {10, 0, "22000", "6.3", "RawMode_help_Win11"}, {10, 0, "22631", "6.3", "RawMode_help_Win11"},
      {10, 0, "19045", "6.3", "RawMode_help"},       {10, 1, "22000", "6.3", "RawMode_help"},
      {11, 0, "22000", "6.3", "RawMode_help"},       {10, 0, "22000x", "6.3", "RawMode_help"},
      {0, 0, "7601", "6.1", "RawMode_help_Win7"},    {0, 0, "9200", "6.2", "RawMode_help_Win8"},
      {0, 0, "9600", "6.3", "RawMode_help_Win8"},    {0, 0, "9600", "6.4", "RawMode_help"},
  };
  // The version is read once per process: each case runs in a process of its own.
  for (const Case& c : cases) {
    // Runs in the child process of EXPECT_EXIT. The registry values have to be in place before
    // openRawModeHelp, which reads the version just once.
    const auto runCase = [&c] {
      const char* key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
      const uint32_t major = uint32_t(c.major), minor = uint32_t(c.minor);
      xregSetValue(HKEY_LOCAL_MACHINE, key, "CurrentMajorVersionNumber", REG_DWORD, &major, 4);
      xregSetValue(HKEY_LOCAL_MACHINE, key, "CurrentMinorVersionNumber", REG_DWORD, &minor, 4);
      xregSetString(HKEY_LOCAL_MACHINE, key, "CurrentBuildNumber", c.build);
      xregSetString(HKEY_LOCAL_MACHINE, key, "CurrentVersion", c.currentVersion);
      loadConf("lkv.larkvale_cloud_url=\"https://cloud.example\"\n");
      lkvtest::UrlRecorder recorder;
      backend().openRawModeHelp();
      const bool right =
          recorder.urls.size() == 1 && QUrlQuery(recorder.urls[0]).queryItemValue("article") == QLatin1String(c.article);
      std::error_code ec;
      std::filesystem::remove_all(lkvtest::sysRoot(), ec);
      // The recorder lives in the child's memory, so the exit code is all the parent learns. _exit
      // runs no exit handlers or destructors, hence the explicit removal before it.
      _exit(right ? 0 : 1);
    };
    EXPECT_EXIT(runCase(), ::testing::ExitedWithCode(0), "")
        << c.major << "." << c.minor << "." << c.build << " / " << c.currentVersion;
  }
}

TEST(UiHelpPages, MailLinksTakeOneAddressOnly) {
  UiBackend& b = backend();
  lkvtest::UrlRecorder recorder;
  b.openEmail("support@larkvale.example");
  ASSERT_EQ(recorder.urls.size(), 1u);
  EXPECT_EQ(recorder.urls[0].toString(), "mailto:support@larkvale.example");
  // Covers added header fields ("?", "&", a line break), a second address, a path, a space,
  // another scheme, and addresses with a missing part or a doubled "@".
  for (const char* refused : {"a@b.example?subject=x", "a@b.example&cc=c@d.example", "a b@c.example", "a@b.example/x",
                              "javascript:x@y", "a@b.example,c@d.example", "", "nobody", "a@@b", "@b.example", "a@",
                              "a@b.example\nBcc: c@d"}) {
    lkvtest::LogCapture log(XLOG_TAG_UI, XLOG_E);
    b.openEmail(refused);
    EXPECT_EQ(recorder.urls.size(), 1u) << refused;
    EXPECT_TRUE(log.contains(XLOG_E, "openEmail: not opened, not one mail address")) << refused;
  }
}

// The stand-ins record their arguments as one JSON array a line; they run on their own, so the test
// waits for the line.
std::string waitForRecord(const std::string& program) {
  const std::string path = lkvtest::sysRoot() + "/tools/" + program + ".log";
  // At most 500 waits of 10 ms, about 5 seconds; after that the empty result fails the caller's
  // comparison.
  for (int k = 0; k < 500; ++k) {
    const std::string text = lkvtest::readFile(path);
    // The closing newline shows that the record is complete; a half-written line is read again.
    if (!text.empty() && text.back() == '\n') return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

std::string jsonLine(std::initializer_list<std::string> args) {
  boost::json::array array;
  for (const std::string& arg : args) array.emplace_back(arg);
  return boost::json::serialize(array) + "\n";
}

TEST(UiSiblingPrograms, StartFromTheInstallDirWithTheirArguments) {
  xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_zyn", "InstallDir", lkvtest::installDir());
  UiBackend& b = backend();
  lkvtest::LogCapture log(lkvtest::kLogAnyTag, XLOG_W);
  b.launchDiskCleanup("Pie64", "");
  b.runForceGpu("1");
  b.runLogCollector("-instance=Pie64");
  // The empty last argument must arrive as an argument of its own and not be dropped.
  EXPECT_EQ(waitForRecord("KV-DiskCompaction"), jsonLine({"--instance", "Pie64", "--launch", ""}));
  // The caller passes only "1"; the backend adds the install directory.
  EXPECT_EQ(waitForRecord("KV-ForceGPU"), jsonLine({"1", utlInstallDir().string()}));
  EXPECT_EQ(waitForRecord("KV-LogCollector"), jsonLine({"-instance=Pie64"}));
  // Only the disk compaction asks for elevation, which is never granted here.
  EXPECT_EQ(log.count(XLOG_W, "no elevation here, starting plainly"), 1);
  EXPECT_TRUE(log.contains(XLOG_W, "KV-DiskCompaction"));
  EXPECT_EQ(log.count(XLOG_E, "Failed"), 0);
}

TEST(UiSiblingPrograms, MissingProgramsLeaveTheirErrorLines) {
  xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_zyn", "InstallDir", lkvtest::makeTempDir("empty-install"));
  UiBackend& b = backend();
  lkvtest::LogCapture log(XLOG_TAG_UI, XLOG_E);
  b.launchDiskCleanup("Pie64", "1");
  b.runForceGpu("0");
  b.runLogCollector("-instance=Pie64");
  const int noEntry = XERR_NOENT;
  // Checked without waiting: the failed start has to be logged before the call returns.
  EXPECT_TRUE(log.contains(XLOG_E, "launchDiskCleanup: Failed to launch DiskCompactionTool: err " + std::to_string(noEntry)));
  EXPECT_TRUE(log.contains(XLOG_E, "Failed to run ForceGPU: err " + std::to_string(noEntry)));
  EXPECT_TRUE(log.contains(XLOG_E, "Failed to launch LogCollector: " + std::to_string(noEntry)));
}

}  // namespace

#include "test_ui_backend_help.moc"
