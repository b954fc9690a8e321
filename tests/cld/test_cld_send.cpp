// Sending over the cloud thread to a fake cloud, plain and over TLS: what each kind of answer gives the
// callback, the pending count, size limits, refused schemes and downloads into files.
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrlQuery>
#include <filesystem>
#include <sys/resource.h>

#include "cld_test.h"
#include "log_capture.h"
#include "sanitizer_slowdown.h"

using cldtest::Answer;
using lkvtest::FakeCloud;

namespace {

QNetworkRequest* formRequest(const std::string& url) {
  auto* r = new QNetworkRequest(QUrl(QString::fromStdString(url)));
  r->setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
  return r;
}

class CldSend : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    cldtest::startCloudThread();
    cloud = std::make_unique<FakeCloud>(GetParam());
  }
  std::string url(const std::string& path) const { return cloud->url() + path; }
  static QNetworkRequest* request(const std::string& url) { return formRequest(url); }
  static QUrlQuery* form() {
    auto* f = new QUrlQuery;
    f->addQueryItem("k", "v");
    return f;
  }
  std::unique_ptr<FakeCloud> cloud;
};

TEST_P(CldSend, AnswersReachTheCallbackAsTheNetworkLayerClassesThem) {
  struct Case {
    int status;
    int getError;
    int postError;
    const char* body;  // delivered on success
  } cases[] = {
      {200, 0, 0, "hello"},
      {200, 0, 0, ""},
      {204, 0, 0, ""},
      {300, 0, 0, "choose one"},  // a 3xx without Location: nothing to follow
      {302, 0, 0, "moved, but where?"},  // success too, but the network layer drops this body
      {404, QNetworkReply::ContentNotFoundError, -1, ""},
      {500, QNetworkReply::InternalServerError, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string body = c.status == 204 ? "" : c.body;
    cloud->setScenario({{"method", "GET"}, {"path", "/a"}, {"status", c.status}, {"body", body}});
    cloud->setScenario({{"method", "POST"}, {"path", "/a"}, {"status", c.status}, {"body", body}});
    Answer get, post;
    cldGetAsync(request(url("/a")), get.callback());
    cldPostAsync(request(url("/a")), form(), post.callback());
    ASSERT_TRUE(get.wait());
    ASSERT_TRUE(post.wait());
    EXPECT_EQ(get.error, c.getError);
    EXPECT_EQ(post.error, c.postError);
    const std::string delivered = c.getError || c.status == 302 ? "" : body;
    EXPECT_EQ(get.body, delivered);
    EXPECT_EQ(post.body, delivered);
  }
}

TEST_P(CldSend, ConnectionFailuresTakeTheErrorPathWithAnUrlWithoutQuery) {
  const std::string refused = url("/x");
  cloud->stop();  // nothing listens on its port now
  lkvtest::LogCapture log(XLOG_TAG_CLD, XLOG_W);
  Answer get, post;
  cldGetAsync(request(refused + "?email=someone@example.org"), get.callback());
  cldPostAsync(request(refused), form(), post.callback());
  ASSERT_TRUE(get.wait());
  ASSERT_TRUE(post.wait());
  EXPECT_EQ(get.error, QNetworkReply::ConnectionRefusedError);
  EXPECT_EQ(post.error, -1);
  EXPECT_EQ(get.body, "");
  EXPECT_EQ(log.count(XLOG_W, "Cloud request failed: error Connection refused, url " + refused), 2);
  EXPECT_EQ(log.count("someone@example.org"), 0);
}

TEST_P(CldSend, AConnectionClosedUnansweredFails) {
  cloud->setScenario({{"method", "GET"}, {"path", "/closed"}, {"close", true}});
  Answer get;
  cldGetAsync(request(url("/closed")), get.callback());
  ASSERT_TRUE(get.wait());
  EXPECT_EQ(get.error, QNetworkReply::RemoteHostClosedError);
}

TEST_P(CldSend, EmptyCallbackDropsTheReplyAndLowersPending) {
  cloud->setScenario({{"method", "GET"}, {"path", "/slow"}, {"delay_ms", 100}, {"body", "unread"}});
  cldGetAsync(request(url("/slow")), nullptr);
  cldPostAsync(request(url("/slow")), form(), nullptr);
  EXPECT_GE(cldGetPendingRequests(), 1);
  ASSERT_TRUE(cloud->waitForRequests("/slow", 2));
  EXPECT_TRUE(lkvtest::waitUntil([] { return cldGetPendingRequests() == 0; }));
}

TEST_P(CldSend, AChainedRequestIsCountedBeforeTheFirstEnds) {
  cloud->answer("GET", "/first", 200, "1");
  cloud->answer("GET", "/second", 200, "2");
  Answer second;
  int pendingInFirst = -1, pendingInSecond = -1;
  second.inCallback = [&] { pendingInSecond = cldGetPendingRequests(); };
  Answer first;
  first.inCallback = [&] {
    cldGetAsync(request(url("/second")), second.callback());
    pendingInFirst = cldGetPendingRequests();
  };
  cldGetAsync(request(url("/first")), first.callback());
  ASSERT_TRUE(second.wait());
  EXPECT_EQ(second.body, "2");
  EXPECT_EQ(pendingInFirst, 2);
  EXPECT_EQ(pendingInSecond, 1);
  EXPECT_TRUE(lkvtest::waitUntil([] { return cldGetPendingRequests() == 0; }));
}

TEST_P(CldSend, RepliesInMemoryStopAtSixteenMebibytes) {
  constexpr int64_t kMax = kCldMaxReplyBytes;
  struct Case {
    const char* name;
    boost::json::object scenario;
    bool ok;
  } cases[] = {
      {"exactly the limit", {{"body_size", kMax}}, true},
      {"one byte over", {{"body_size", kMax + 1}}, false},
      {"over once inflated", {{"body_size", kMax + 4096}, {"gzip", true}}, false},
      {"declared length over", {{"body", "short"}, {"content_length", kMax + 1}}, false},
      // No declared length: only the bytes as they come tell, and Qt must not take them all in first.
      {"1 GiB chunked", {{"stream_size", int64_t(1) << 30}}, false},
      {"1 GiB chunked, inflated", {{"stream_size", int64_t(1) << 30}, {"gzip", true}}, false},
  };
  const auto peakBytes = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return int64_t(usage.ru_maxrss) * 1024;
  };
  const int64_t peakBefore = peakBytes();
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.scenario["method"] = "GET";
    c.scenario["path"] = "/big";
    cloud->setScenario(c.scenario);
    lkvtest::LogCapture log(XLOG_TAG_CLD, XLOG_W);
    Answer get;
    cldGetAsync(request(url("/big")), get.callback());
    // Every request ends by its whole-transfer deadline; the inflated cases take tens of seconds in a
    // sanitizer build on a loaded machine before the limit ends them.
    ASSERT_TRUE(get.wait(kCldReplyDeadlineMs + 30000));
    EXPECT_EQ(get.error == 0, c.ok);
    EXPECT_EQ(get.body.size(), c.ok ? size_t(kMax) : 0u);
    EXPECT_EQ(log.count(XLOG_W, "reply larger than 16777216 bytes"), c.ok ? 0 : 1);
  }
  // Well below the 1 GiB the network layer would otherwise have taken in. AddressSanitizer keeps up
  // to 256 MiB of freed memory in its quarantine, which counts as resident too; the thread
  // sanitizer counts what is held again in its shadow.
#if defined(__SANITIZE_ADDRESS__)
  constexpr int64_t kQuarantine = int64_t(256) << 20;
#else
  constexpr int64_t kQuarantine = 0;
#endif
  EXPECT_LT(peakBytes() - peakBefore, lkvtest::kSanitizerHeldMemoryFactor * (int64_t(256) << 20) + kQuarantine);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, CldSend, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

TEST(CldTls, AnUnknownCertificateAuthorityFailsWithoutBody) {
  cldtest::startCloudThread();
  FakeCloud stranger(true, lkvtest::makeTempDir("other-ca"));
  stranger.answer("GET", "/x", 200, "secret");
  Answer get;
  cldGetUrlAsync(stranger.url() + "/x", get.callback());
  ASSERT_TRUE(get.wait());
  EXPECT_EQ(get.error, QNetworkReply::SslHandshakeFailedError);
  EXPECT_EQ(get.body, "");
  EXPECT_TRUE(stranger.requestsTo("/x").empty());
}

TEST(CldTls, ARedirectFromHttpsToHttpIsNotFollowed) {
  cldtest::startCloudThread();
  FakeCloud secure(true), plain(false);
  plain.answer("GET", "/landing", 200, "insecure");
  secure.setScenario({{"method", "GET"},
                      {"path", "/moved"},
                      {"status", 302},
                      {"headers", boost::json::array{boost::json::array{"Location", plain.url() + "/landing"}}}});
  // A redirect that stays on https is followed.
  secure.answer("GET", "/landing", 200, "safe");
  secure.setScenario({{"method", "GET"},
                      {"path", "/moved-safely"},
                      {"status", 301},
                      {"headers", boost::json::array{boost::json::array{"Location", secure.url() + "/landing"}}}});
  Answer insecure, safe;
  cldGetUrlAsync(secure.url() + "/moved", insecure.callback());
  cldGetUrlAsync(secure.url() + "/moved-safely", safe.callback());
  ASSERT_TRUE(insecure.wait());
  ASSERT_TRUE(safe.wait());
  EXPECT_NE(insecure.error, 0);
  EXPECT_EQ(insecure.body, "");
  EXPECT_EQ(safe.error, 0);
  EXPECT_EQ(safe.body, "safe");
  EXPECT_TRUE(plain.requests().empty());
}

TEST(CldSchemes, OnlyWebUrlsReachTheNetwork) {
  cldtest::startCloudThread();
  const std::string file = lkvtest::makeTempDir("local") + "/secret.txt";
  lkvtest::writeFile(file, "local file");
  for (const std::string& url : {"file://" + file, std::string("qrc:/something"), std::string("data:,hello")}) {
    SCOPED_TRACE(url);
    lkvtest::LogCapture log(XLOG_TAG_CLD, XLOG_W);
    Answer get, post;
    cldGetUrlAsync(url, get.callback());
    cldPostAsync(formRequest(url), new QUrlQuery, post.callback());
    ASSERT_TRUE(get.wait());
    ASSERT_TRUE(post.wait());
    EXPECT_EQ(get.error, QNetworkReply::ProtocolUnknownError);
    EXPECT_EQ(post.error, -1);
    EXPECT_EQ(get.body, "");
    EXPECT_EQ(log.count(XLOG_W, "Cloud request failed"), 2);
  }
  EXPECT_TRUE(lkvtest::waitUntil([] { return cldGetPendingRequests() == 0; }));
}

// Downloads into files.
struct Download {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::array<int64_t, 3>> calls;  // status, total, received
  int abandonAt = -1;                         // progress call that answers non-zero

  CldDownloadCallback callback() {
    return [this](int status, int64_t total, int64_t received) {
      std::lock_guard<std::mutex> lock(mutex);
      calls.push_back({status, total, received});
      cv.notify_all();
      return status == XERR_INPROGRESS && int(calls.size()) - 1 == abandonAt ? 1 : 0;
    };
  }
  // The final call.
  std::array<int64_t, 3> end() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(30),
                [this] { return !calls.empty() && calls.back()[0] != XERR_INPROGRESS; });
    return calls.empty() ? std::array<int64_t, 3>{99, 99, 99} : calls.back();
  }
  int finalCalls() {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (const auto& c : calls) n += c[0] != XERR_INPROGRESS;
    return n;
  }
};

using Result = std::array<int64_t, 3>;

TEST(CldDownload, TheFileIsReplacedOnlyByAWholeBody) {
  cldtest::startCloudThread();
  FakeCloud cloud(true);
  const std::string dir = lkvtest::makeTempDir("downloads");
  const std::string target = dir + "/rules.json";
  cloud.answer("GET", "/ok", 200, "new content");
  cloud.answer("GET", "/missing", 404, "not here");
  cloud.setScenario({{"method", "GET"}, {"path", "/big"}, {"body_size", 5000}});
  struct Case {
    const char* path;
    int64_t cap;
    int abandonAt;
    Result result;
    const char* content;
  } cases[] = {
      {"/missing", kCldDefaultDownloadMaxBytes, -1, {-1, 0, 0}, "old"},
      {"/big", 4999, -1, {-1, 0, 0}, "old"},
      {"/big", kCldDefaultDownloadMaxBytes, 0, {-1, 0, 0}, "old"},
      {"/ok", kCldDefaultDownloadMaxBytes, -1, {0, 11, 11}, "new content"},
      {"/big", 5000, -1, {0, 5000, 5000}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " cap " + std::to_string(c.cap) + " abandon " + std::to_string(c.abandonAt));
    lkvtest::writeFile(target, "old");
    Download d;
    d.abandonAt = c.abandonAt;
    cldDownloadToFileAsync(cloud.url() + c.path, target, d.callback(), c.cap);
    EXPECT_EQ(d.end(), c.result);
    EXPECT_TRUE(lkvtest::waitUntil([] { return cldGetPendingRequests() == 0; }));
    EXPECT_EQ(d.finalCalls(), 1);
    EXPECT_EQ(lkvtest::readFile(target), c.content ? std::string(c.content) : std::string(5000, 'x'));
    // Nothing of the save-file is left beside the target.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  }
}

TEST(CldDownload, AFolderThatDoesNotExistGivesOneErrorLine) {
  cldtest::startCloudThread();
  FakeCloud cloud;
  cloud.answer("GET", "/ok", 200, "content");
  lkvtest::LogCapture log(XLOG_TAG_CLD, XLOG_E);
  Download d;
  const std::string path = lkvtest::makeTempDir("downloads") + "/no/such/folder/file.bin";
  cldDownloadToFileAsync(cloud.url() + "/ok", path, d.callback());
  EXPECT_EQ(d.end(), (Result{-1, 0, 0}));
  EXPECT_TRUE(lkvtest::waitUntil([] { return cldGetPendingRequests() == 0; }));
  EXPECT_EQ(d.finalCalls(), 1);
  EXPECT_EQ(log.count(XLOG_E, "Could not open " + path + " for writing: "), 1);
  EXPECT_EQ(log.entries().size(), 1u);
  EXPECT_TRUE(cloud.requests().empty());
}

// A cloud that takes the request and never answers: once no data has moved for the transfer time-out,
// a request and a download end with an error, and the old file stays.
TEST(CldTransferTimeout, WhatTheCloudNeverAnswersEndsWithAnError) {
  cldtest::startCloudThread();
  FakeCloud cloud;
  cloud.setScenario({{"method", "GET"}, {"path", "/hang"}, {"hang", true}});
  cloud.setScenario({{"method", "POST"}, {"path", "/hang"}, {"hang", true}});
  cldSetTransferTimeoutForTest(300);
  const std::string target = lkvtest::makeTempDir("downloads") + "/rules.json";
  lkvtest::writeFile(target, "old");
  Answer get, post;
  Download d;
  cldGetAsync(formRequest(cloud.url() + "/hang"), get.callback());
  auto* form = new QUrlQuery;
  form->addQueryItem("k", "v");
  cldPostAsync(formRequest(cloud.url() + "/hang"), form, post.callback());
  cldDownloadToFileAsync(cloud.url() + "/hang", target, d.callback());
  ASSERT_TRUE(get.wait());
  EXPECT_EQ(get.error, QNetworkReply::OperationCanceledError);
  ASSERT_TRUE(post.wait());
  EXPECT_EQ(post.error, -1);  // a POST's failure is one code, whatever ended it
  EXPECT_EQ(d.end(), (Result{-1, 0, 0}));
  EXPECT_EQ(lkvtest::readFile(target), "old");
  EXPECT_TRUE(lkvtest::waitUntil([] { return cldGetPendingRequests() == 0; }));
  EXPECT_EQ(cloud.requestsTo("/hang").size(), 3u);
  cldSetTransferTimeoutForTest(0);
}

// A cloud that sends a byte every so often never lets the no-data time-out fire. Each request ends at
// its whole-transfer deadline, read on the process clock (a test's clock here, so the trickle's pace only
// has to beat the no-data time-out), with the time-out's error: a typed reply at 60 s, a download of at
// most 1 MiB at 64 s, a file held in memory at 180 s.
TEST(CldTransferTimeout, ATricklingCloudEndsEachRequestAtItsDeadline) {
  cldtest::startCloudThread();
  FakeCloud cloud;
  for (const char* path : {"/reply", "/file", "/download"})
    cloud.setScenario({{"method", "GET"}, {"path", path}, {"body_size", 100000}, {"trickle_ms", 200}});
  const std::string target = lkvtest::makeTempDir("downloads") + "/rules.json";
  lkvtest::writeFile(target, "old");
  static XtimeManualClock clock(xtimeSecToUs(1700000000), 0);
  xtimeSetClock(&clock);
  struct RestoreClock {
    ~RestoreClock() { xtimeSetClock(nullptr); }
  } restore;
  lkvtest::LogCapture log(XLOG_TAG_CLD, XLOG_W);
  Answer reply, file;
  Download d;
  cldGetAsync(formRequest(cloud.url() + "/reply"), reply.callback());
  cldGetUrlAsync(cloud.url() + "/file", file.callback());
  cldDownloadToFileAsync(cloud.url() + "/download", target, d.callback(), 1 << 20);
  for (const char* path : {"/reply", "/file", "/download"}) ASSERT_TRUE(cloud.waitForRequests(path, 1)) << path;
  // Two more bytes of the download after the clock moved: every request has seen the new time by then.
  auto twoMoreBytes = [&d] {
    std::unique_lock<std::mutex> lock(d.mutex);
    const size_t seen = d.calls.size();
    return d.cv.wait_for(lock, std::chrono::seconds(30), [&] { return d.calls.size() >= seen + 2; });
  };
  auto ended = [](Answer& a) {
    std::lock_guard<std::mutex> lock(a.mutex);
    return a.done;
  };
  clock.advanceUs(xtimeSecToUs(59));
  ASSERT_TRUE(twoMoreBytes());
  EXPECT_FALSE(ended(reply));
  clock.advanceUs(xtimeSecToUs(2));
  ASSERT_TRUE(reply.wait());
  EXPECT_EQ(reply.error, QNetworkReply::OperationCanceledError);
  ASSERT_TRUE(twoMoreBytes());
  EXPECT_EQ(d.finalCalls(), 0);
  clock.advanceUs(xtimeSecToUs(4));
  EXPECT_EQ(d.end(), (Result{-1, 0, 0}));
  EXPECT_EQ(lkvtest::readFile(target), "old");
  EXPECT_FALSE(ended(file));
  clock.advanceUs(xtimeSecToUs(120));
  ASSERT_TRUE(file.wait());
  EXPECT_EQ(file.error, QNetworkReply::OperationCanceledError);
  EXPECT_TRUE(lkvtest::waitUntil([] { return cldGetPendingRequests() == 0; }));
  EXPECT_EQ(log.count(XLOG_W, "past its whole-transfer deadline"), 3);
}

}  // namespace
