// The cloud web-page query and the test seam that other modules' tests answer requests through.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "cld/cld.h"
#include "conf/conf.h"
#include "log_capture.h"
#include "test_support.h"

namespace {

// ASSERT ends only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
void loadConf(const std::string& content) {
  const std::string path = lkvtest::makeTempDir("conf") + "/larkvale.conf";
  lkvtest::writeFile(path, content);
  ASSERT_EQ(confInit(path, false, false), 0);
}

TEST(CldClientQuery, ItemsInOrderEachValueEncodedAndChineseMapped) {
  // With map set, zh-CN in upper or lower case becomes zh-TW; without it, and for the other
  // locales here, the text goes out as configured.
  struct Case {
    const char* locale;
    bool map;
    const char* sent;
  } cases[] = {
      {"zh-CN", true, "zh-TW"}, {"ZH-cn", true, "zh-TW"}, {"ZH-cn", false, "ZH-cn"},
      {"zh-TW", true, "zh-TW"}, {"en-US", true, "en-US"}, {"", true, ""},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(loadConf(std::string("lkv.guid=\"g-1\"\nlkv.locale=\"") + c.locale + "\"\n"));
    // Unset values stay in the query as empty items, here launcher_version.
    EXPECT_EQ(cldGetClientQueryString("https://h/rv3/x", c.map),
              std::string("https://h/rv3/x?oem=zyn&prod_ver=5.11.40.1003&eng_ver=5.11.40.1003&guid=g-1&locale=") +
                  c.sent + "&launcher_version=&installation_type=FullEdition")
        << c.locale << " " << c.map;
  }
  // A value with query characters stays one value.
  ASSERT_NO_FATAL_FAILURE(loadConf("lkv.guid=\"a b&c=d+e\"\n"));
  // Space, '&', '=' and '+' become %20, %26, %3D and %2B, so the guid cannot start another item.
  EXPECT_NE(cldGetClientQueryString("", false).find("&guid=a%20b%26c%3Dd%2Be&locale="), std::string::npos);
}

struct Recorded {
  std::mutex mutex;
  std::vector<std::string> urls;
};

TEST(CldGet, RequestsGoToTheTestHandlerOrAnswerAnErrorWithoutOne) {
  ASSERT_NO_FATAL_FAILURE(loadConf("lkv.larkvale_cloud_url=\"https://cloud.example\"\nlkv.country=\"US\"\n"
                                   "lkv.locale=\"pt-BR\"\n"));
  Recorded recorded;
  // Takes the place of the network. The handler holds a reference to the local list, so it has to
  // be removed before the test returns.
  cldSetGetHandlerForTest([&recorded](const std::string& url, CldResponseCallback callback) {
    {
      std::lock_guard<std::mutex> lock(recorded.mutex);
      recorded.urls.push_back(url);
    }
    if (callback) callback(0, "body of " + url);
  });
  std::string body;
  cldGetAppInfoAsync("com.example.game", [&body](int error, const std::string& b) { body = error ? "" : b; });
  cldGetAppInfoAsync("a&b=c", nullptr);
  cldGetUrlAsync("https://cdn.example/p.png?x=1", nullptr);
  // No wait is needed: the handler has run by the time each call returns.
  ASSERT_EQ(recorded.urls.size(), 3u);
  EXPECT_EQ(recorded.urls[0],
            "https://cloud.example/app/info?pkg=com.example.game&country=US&include_fields=banner&locale=pt-BR");
  EXPECT_EQ(body, "body of " + recorded.urls[0]);
  // The package is encoded as one value, while cldGetUrlAsync passes its URL on unchanged.
  EXPECT_EQ(recorded.urls[1], "https://cloud.example/app/info?pkg=a%26b%3Dc&country=US&include_fields=banner&locale=pt-BR");
  EXPECT_EQ(recorded.urls[2], "https://cdn.example/p.png?x=1");

  cldSetGetHandlerForTest(nullptr);
}

}  // namespace
