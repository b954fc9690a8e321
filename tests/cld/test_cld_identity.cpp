// What reaches the cloud: identity headers and form items of every endpoint, byte for byte as the fake
// cloud received them, with values that a form body easily corrupts ("+", "&", spaces, UTF-8).
#include <QCryptographicHash>
#include <QNetworkRequest>
#include <QUrlQuery>
#include <cstring>

#include "cld_fixture.h"
#include "log_capture.h"

using cldtest::Answer;
using lkvtest::FakeCloud;

namespace {

using cldtest::Items;
using cldtest::kCampaign;
using cldtest::kCountry;
using cldtest::kEmail;
using cldtest::kGuid;
using cldtest::kHash;
using CldIdentity = cldtest::CloudFixture;

// Each identity set is posted through the real client and compared as an ordered list after the
// form has been decoded, so a missing, repeated or moved item fails the test just as a wrong value
// does.
TEST_F(CldIdentity, IdentitySetsDecodeBackExactly) {
  // The launcher set is the player set without android_id, android_image, instance and session_id,
  // and with launcher_guid and launcher_version added. Here launcher_version carries the
  // configured "3.2 beta", while the client set sends an item of that name empty.
  const Items launcher = {{"larkvale_account_id", kEmail}, {"campaign_hash", kHash},
                          {"country", kCountry},           {"guid", kGuid},
                          {"hypervisor", "hyperv"},        {"install_id", "inst-1"},
                          {"locale", "pt-BR"},             {"launcher_guid", "lg-1"},
                          {"launcher_version", "3.2 beta"}, {"machine_id", "mach-1"},
                          {"oem", "zyn"},                  {"player_version", kVer},
                          {"version_machine_id", "vm-1"}};
  struct Case {
    const char* name;
    // Holds the function that builds the query rather than a built query: the query is made during
    // the send and passed to cldPostAsync as a raw pointer, which the test does not free.
    std::function<QUrlQuery*()> query;
    Items items;
  } cases[] = {{"client", cldGetClientQuery, clientItems()},
               {"player", cldGetPlayerQuery, playerItems()},
               {"launcher", cldGetLauncherQuery, launcher}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing the loop's variables by reference works because roundTrip calls the lambda and
    // waits for the answer before it returns. It also checks that exactly one request was
    // received.
    const auto r = roundTrip([&](CldResponseCallback cb) { cldPostAsync(cldCreateRequest("/p"), c.query(), cb); });
    EXPECT_EQ(FakeCloud::form(r), c.items);
    EXPECT_EQ(r.at("method"), "POST");
    EXPECT_EQ(r.at("path"), "/p");
    // The headers come from cldCreateRequest and do not depend on which identity set is in the
    // body, so all three cases expect the same list.
    EXPECT_EQ(identityHeaders(r), commonHeaders());
  }
  // The raw body: "+" of a value is %2B (a server reads a bare "+" as a space).
  const auto r = roundTrip([](CldResponseCallback cb) { cldPostAsync(cldCreateRequest("/p"), cldGetClientQuery(), cb); });
  const std::string body(r.at("body").as_string());
  // The guid "g+1 &=2" shows each escape: "+" becomes %2B, the space %20, "&" %26 and "=" %3D,
  // while the "@" of the address stays as it is. The "&" at both ends of the searched text proves
  // that the two items are neighbours and complete.
  EXPECT_NE(body.find("&email=first%2Blast@example.org&engine_guid=g%2B1%20%26%3D2&"), std::string::npos) << body;
  // Inside a value "=" has to be escaped, but "/" is left alone: "aGFzaA+/=" goes out as
  // "aGFzaA%2B/%3D".
  EXPECT_NE(body.find("campaign_md5=aGFzaA%2B/%3D&"), std::string::npos) << body;
}

// An instance request carries the seven common headers followed by four that describe the
// instance. The form's Content-Type is among them even though this is a GET without a body.
TEST_F(CldIdentity, InstanceRequestsCarryTheInstanceHeaders) {
  const auto r = roundTrip([](CldResponseCallback cb) { cldGetAsync(cldCreateInstanceRequest("/i"), cb); });
  EXPECT_EQ(identityHeaders(r), instanceHeaders());
}

TEST_F(CldIdentity, EmptyValuesAreSentEmpty) {
  // Both values are changed after the fixture's SetUp and before the request is built, so the
  // request has to read the configuration when it is created. TearDown discards the changes.
  confSetString("lkv.larkvale_account_id", "");
  confSetInstanceString("android_id", "");
  const auto r = roundTrip([](CldResponseCallback cb) {
    cldPostAsync(cldCreateInstanceRequest("/i"), cldGetPlayerQuery(), cb);
  });
  EXPECT_EQ(FakeCloud::header(r, "x_email"), "");
  EXPECT_EQ(FakeCloud::header(r, "x_android_id"), "");
  const auto items = FakeCloud::form(r);
  // The indexes are places in playerItems(): android_id is first and larkvale_account_id third. If
  // an empty item were left out instead of sent empty, the later ones would move up and these
  // checks would fail.
  EXPECT_EQ(items[0], (std::pair<std::string, std::string>{"android_id", ""}));
  EXPECT_EQ(items[2], (std::pair<std::string, std::string>{"larkvale_account_id", ""}));
}

TEST_F(CldIdentity, BareRequestsCarryNoIdentity) {
  const auto get = roundTrip([&](CldResponseCallback cb) { cldGetUrlAsync(cloud->url() + "/file.json?x=1", cb); });
  // The network layer's own "Mozilla/5.0" User-Agent is skipped by identityHeaders, so the form
  // Content-Type is all that remains of a plain address fetch.
  EXPECT_EQ(identityHeaders(get), (Items{{"Content-Type", "application/x-www-form-urlencoded"}}));
  EXPECT_EQ(get.at("path"), "/file.json?x=1");
  // This request differs from the plain fetch: it takes the caller's User-Agent and carries no
  // Content-Type. Its Accept-Language is the full configured locale.
  const auto cpm = roundTrip([&](CldResponseCallback cb) { cldFetchCpmStarAdsAsync(cloud->url() + "/ad", "AdAgent/1", cb); });
  EXPECT_EQ(identityHeaders(cpm), (Items{{"User-Agent", "AdAgent/1"}}));
  EXPECT_EQ(FakeCloud::header(cpm, "Accept-Language"), "pt-BR");
  EXPECT_EQ(FakeCloud::header(cpm, "Connection"), "keep-alive");
}

TEST_F(CldIdentity, EndpointsSendTheirPathsAndItems) {
  struct Case {
    const char* path;
    // Endpoints that take only a callback are stored directly; the others are wrapped in a lambda
    // that supplies their arguments. The fixture's cloud is used by the /cpi row because that
    // endpoint is given a whole address and accepts only one on the cloud's host.
    std::function<void(CldResponseCallback)> send;
    // The endpoint's own items must follow the identity set, in this order. Several are derived:
    // lvx_version is the configured launcher version, ca_code the instance's device_country_code,
    // and days_since_install is sent as given, so -3 arrives as "-3" and is not raised to 0.
    Items items;
    Items headers;
  } cases[] = {
      {"/game_deck/get_conf_updates", cldGetConfUpdatesAsync, playerItems(), commonHeaders()},
      {"/game_deck/get_apps_image_preference", cldGetAppsImagePreferenceAsync,
       plus(playerItems(), {{"lvx_version", "3.2 beta"}}), commonHeaders()},
      {"/rv3/check_upgrade", cldCheckUpgradeAsync,
       plus(clientItems(), {{"installer_arch", "amd64"}, {"manual_check", "true"}}), instanceHeaders()},
      {"/game_deck/get_default_home_layout", cldGetDefaultHomeLayoutAsync,
       plus(playerItems(), {{"location", "game_deck_topbar"}}), commonHeaders()},
      {"/game_deck/get_boot_time_data",
       [](CldResponseCallback cb) { cldGetBootTimeDataAsync("[\"a.b\"]", -3, "Agent & Co", cb); },
       plus(playerItems(),
            {{"installed_apps", "[\"a.b\"]"}, {"host_user_agent", "Agent & Co"}, {"days_since_install", "-3"}}),
       commonHeaders()},
      {"/game_deck/mim_cloud_instance_specs", cldGetCloudInstanceSpecsAsync, clientItems(), commonHeaders()},
      {"/rv4/get_device_profile_list", cldGetDeviceProfileListAsync,
       plus(clientItems(), {{"ca_code", "BR"}, {"country", kCountry}}), instanceHeaders()},
      {"/game_deck/app_package_custom_info", cldGetAppPackageCustomInfoAsync, playerItems(), commonHeaders()},
      {"/game_deck/get_exit_popup_apps", [](CldResponseCallback cb) { cldGetExitPopupAppsAsync("[{\"p\":\"L\"}]", cb); },
       plus(playerItems(), {{"installed_apps", "[{\"p\":\"L\"}]"}, {"campaign_type", "exit_popup"}}),
       commonHeaders()},
      {"/cpi", [this](CldResponseCallback cb) { cldFetchCpiAdsAsync(cloud->url() + "/cpi", "[]", cb); },
       plus(playerItems(), {{"installed_apps", "[]"}, {"campaign_type", "interstitial_ads"}}), commonHeaders()},
  };
  // The test sets up no answers for these paths, and roundTrip accepts any outcome as long as the
  // callback runs. What is checked here is the request, not how its answer is handled.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = roundTrip(c.send);
    EXPECT_EQ(r.at("method"), "POST");
    EXPECT_EQ(r.at("path"), c.path);
    EXPECT_EQ(FakeCloud::form(r), c.items);
    // Only check_upgrade and get_device_profile_list are sent with the instance headers; the other
    // rows use the common ones. Moving an endpoint to the other kind of request shows up here.
    EXPECT_EQ(identityHeaders(r), c.headers);
  }
}

TEST_F(CldIdentity, CaCodeSendsTheGivenImageNameOnceAndLast) {
  const auto r = roundTrip([](CldResponseCallback cb) { cldGetCaCodeAsync("Nougat32", cb); });
  // The client set normally holds image_name "Pie64" in eighth place. This endpoint has to take
  // that item out and append the caller's value at the end, so sending both, or replacing it in
  // place, fails the comparison.
  Items expected = clientItems();
  // The pair must match an entry of clientItems() exactly, because erase needs an element that was
  // found. Keep the two in step if the fixture's instance or image name changes.
  expected.erase(std::find(expected.begin(), expected.end(), std::pair<std::string, std::string>("image_name", "Pie64")));
  expected.emplace_back("image_name", "Nougat32");
  EXPECT_EQ(r.at("path"), "/api/getcacode");
  EXPECT_EQ(FakeCloud::form(r), expected);
}

TEST_F(CldIdentity, PromotionsSendJsonWrittenByASerializer) {
  struct Case {
    int height, width;
    const char* resolution;
    const char* type;
  } cases[] = {{720, 1280, "1280x720", "landscape"}, {1280, 720, "720x1280", "portrait"}, {800, 800, "800x800", "portrait"}};
  // The height comes first in the call but the width comes first in the resolution: 720 and 1280
  // give "1280x720". Landscape needs a width greater than the height, so the square 800 by 800
  // counts as portrait.
  for (const Case& c : cases) {
    const auto r = roundTrip([&](CldResponseCallback cb) {
      // The package passed in the list does not appear in the request: installed_apps is sent as
      // an empty JSON array, while the last argument goes out unchanged as "package".
      cldGetPromotionsAsync(c.height, c.width, {"com.not.installed"}, "com.front", cb);
    });
    EXPECT_EQ(r.at("path"), "/rv3/promotions");
    EXPECT_EQ(identityHeaders(r), instanceHeaders());
    // The campaign name contains quotation marks, which must arrive escaped with a backslash
    // inside campaign_json, while its UTF-8 character stays as raw bytes. JSON glued together from
    // plain strings would break at the first quotation mark.
    EXPECT_EQ(FakeCloud::form(r),
              plus(clientItems(), {{"campaign_json", "{\"campaign_name\":\"spring \\\"sale\\\" \xC3\xBC\","
                                                     "\"exit_utm_campaign\":\"spring \\\"sale\\\" \xC3\xBC\"}"},
                                   {"installed_apps", "[]"},
                                   {"all_installed_apps", ""},
                                   {"resolution", c.resolution},
                                   {"resolution_type", c.type},
                                   {"discord_version", ""},
                                   {"samsung_store_present", "false"},
                                   {"package", "com.front"}}));
  }
}

TEST_F(CldIdentity, TranslationUploadIsAMultipartFormWithItsToken) {
  // The length is given because the data has a zero byte in eleventh place: without it the string
  // would end there. The 17 bytes are 4 of header, 6 of " jpeg ", the zero and 6 of " bytes".
  const std::string jpeg("\xFF\xD8\xFF\xE0 jpeg \x00 bytes", 17);
  const auto r = roundTrip([&](CldResponseCallback cb) { cldTranslateImageAsync(jpeg, cb); });
  EXPECT_EQ(r.at("path"), "/translate/postimage");
  const std::string type = FakeCloud::header(r, "Content-Type");
  // Searching backwards from position 0 tests for a prefix. The boundary after it is not compared,
  // since it is not a fixed value.
  EXPECT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
  EXPECT_EQ(FakeCloud::header(r, "vmname"), "Pie64_2");
  // The expected token is computed here independently of the client: the MD5, in lower-case hex,
  // of the picture in Base64, then the guid as it stands, then a fixed suffix. The order of the
  // three and the unescaped guid both matter.
  const std::string token =
      QCryptographicHash::hash(QByteArray::fromStdString(jpeg).toBase64() + QByteArray::fromStdString(kGuid) +
                                   "lkvTranslate",
                               QCryptographicHash::Md5)
          .toHex()
          .toStdString();
  // Each part is reduced to its headers, written as "name: value|" one after another, and its
  // body. Comparing the whole list thus checks the order of parts and headers and that there are
  // no extra ones.
  std::vector<std::pair<std::string, std::string>> parts;
  for (const boost::json::value& p : r.at("parts").as_array()) {
    std::string head;
    for (const boost::json::value& h : p.at("headers").as_array())
      head += std::string(h.as_array()[0].as_string()) + ": " + std::string(h.as_array()[1].as_string()) + "|";
    // The fake cloud reports bodies in Base64, so the picture can be compared byte for byte,
    // including its zero byte.
    parts.emplace_back(head, QByteArray::fromBase64(QByteArray::fromStdString(std::string(p.at("body_base64").as_string())))
                                 .toStdString());
  }
  // The locale part holds only the language, "pt", where the form bodies of the other endpoints
  // send "pt-BR".
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Content-Disposition: form-data; name=\"inputImage\"; filename=\"image.jpg\"|Content-Type: image/jpg|", jpeg},
      {"Content-Disposition: form-data; name=\"locale\"|", "pt"},
      {"Content-Disposition: form-data; name=\"oem\"|", "zyn"},
      {"Content-Disposition: form-data; name=\"guid\"|", kGuid},
      {"Content-Disposition: form-data; name=\"prod_ver\"|", kVer},
      {"Content-Disposition: form-data; name=\"token\"|", token},
  };
  EXPECT_EQ(parts, expected);
}

TEST_F(CldIdentity, SchemeFileIsFetchedOnlyWhenNewer) {
  // The answer is logged at I, as the player logs it: neither a query nor a user part reaches the log.
  ASSERT_EQ(xlogSetLevels("CLD:I"), 0);
  // The word "secret" is planted in the query so that the log can be searched for it after each
  // case.
  const std::string file = cloud->url() + "/cfg/com.game.cfg?sig=secret";
  const std::string hostAndPort = cloud->url().substr(std::strlen("https://"));
  cloud->answer("GET", "/cfg/com.game.cfg", 200, "scheme bytes");
  // The date is written as a JSON string, one second after the 1700000000 that the "one second
  // newer" case passes. A date given as a JSON number is not accepted as newer, even against 0.
  const auto newer = [](const std::string& url) {
    return R"({"success":true,"cfg_file_url":{"normal":")" + url + R"(","last_updated_at":"1700000001"}})";
  };
  struct Case {
    const char* name;
    std::string answer;
    // Chosen so that one condition decides each case. For "no file" it is -5: the answer's date
    // "0" is then newer, and only the empty address keeps the client from fetching.
    int64_t lastUpdate;
    // An error of 0 with an empty body means there is nothing newer to fetch; -1 means that the
    // answer could not be used or its address was refused.
    int error;
    const char* body;
    bool fetched;
    bool refused = false;  // the address is not the cloud's: a W line, and the answer fails as a failed fetch
  } cases[] = {
      {"equal", R"({"success":true,"cfg_file_url":{"normal":")" + file + R"(","last_updated_at":"1700000000"}})",
       1700000000, 0, "", false},
      {"one second newer", newer(file), 1700000000, 0, "scheme bytes", true},
      {"date as a number", R"({"success":true,"cfg_file_url":{"normal":")" + file + R"(","last_updated_at":1700000001}})",
       0, 0, "", false},
      {"no file", R"({"success":true,"cfg_file_url":{"normal":"","last_updated_at":"0"}})", -5, 0, "", false},
      {"unsuccessful", R"({"success":false})", 0, -1, "", false},
      {"no JSON", "<html>", 0, -1, "", false},
      {"over http", newer("http://" + hostAndPort + "/cfg/com.game.cfg?sig=secret"), 0, -1, "", false, true},
      {"on another host", newer("https://elsewhere.test/cfg/com.game.cfg?sig=secret"), 0, -1, "", false, true},
      {"with a user part", newer("https://me:secret@" + hostAndPort + "/cfg/com.game.cfg"), 0, -1, "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud->answer("POST", "/get_cfg_info", 200, c.answer);
    // Requests pile up in the fake cloud over the loop, so each case compares the count after it
    // with the count before it.
    const size_t fetchedBefore = cloud->requestsTo("/cfg/com.game.cfg").size();
    lkvtest::LogCapture log(XLOG_TAG_CLD, XLOG_I);
    Answer answer;
    cldGetPackageCfgAsync(7, "com.not.installed", c.lastUpdate, answer.callback());
    ASSERT_TRUE(answer.wait());
    EXPECT_EQ(answer.error, c.error);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(log.contains(XLOG_W, "Key mapping scheme file: address refused"), c.refused);
    const auto asked = cloud->requestsTo("/get_cfg_info");
    // The first argument, 7, is sent as parser_version. No version is known for this package, and
    // its package_version_code goes out as "-1".
    EXPECT_EQ(FakeCloud::form(asked.back()),
              plus(clientItems(), {{"country", kCountry},
                                   {"parser_version", "7"},
                                   {"package_name", "com.not.installed"},
                                   {"package_version_code", "-1"}}));
    const auto fetched = cloud->requestsTo("/cfg/com.game.cfg");
    EXPECT_EQ(fetched.size() - fetchedBefore, c.fetched ? 1u : 0u);
    if (c.fetched) {
      // The file itself is fetched by a bare request: the identity goes to the cloud's endpoint
      // but not along with the download.
      EXPECT_EQ(identityHeaders(fetched.back()), (Items{{"Content-Type", "application/x-www-form-urlencoded"}}));
    }
    EXPECT_EQ(log.count("secret"), 0);
    if (std::string(c.name) == "equal") {
      EXPECT_TRUE(log.contains(XLOG_I, "Not fetching cfg as existing cfg already updated at 1700000000"));
    }
    // The address is logged with its query cut down to "?...", which keeps the line useful without
    // showing the signature.
    if (c.fetched) EXPECT_TRUE(log.contains(XLOG_I, "/cfg/com.game.cfg?...")) << log.text(XLOG_TAG_CLD);
  }
  xlogSetLevels("CLD:W");
}

// Every endpoint whose address comes from outside (named by a cloud answer, or by an ad server the cloud
// named) reaches it only over https on a host of the cloud with no user part. A refused address gets a
// W line naming the endpoint, without its user part or query; it reaches no server, and a callback gets -1.
TEST_F(CldIdentity, AddressesFromOutsideAreFetchedOnlyFromTheCloud) {
  const std::string hostAndPort = cloud->url().substr(std::strlen("https://"));
  struct Endpoint {
    // The label with which the refusal's log line must begin; two endpoints share "Ad server".
    const char* what;
    const char* path;  // where the endpoint's request goes when the address is the cloud's
    bool answers;      // whether the endpoint takes a callback
    std::function<void(const std::string& url, CldResponseCallback)> send;
  };
  const Endpoint endpoints[] = {
      {"Ad server", "/out/cpi", true,
       [](const std::string& url, CldResponseCallback cb) { cldFetchCpiAdsAsync(url, "[]", std::move(cb)); }},
      {"Ad server", "/out/cpm", true,
       [](const std::string& url, CldResponseCallback cb) { cldFetchCpmStarAdsAsync(url, "AdAgent/1", std::move(cb)); }},
      {"Key mapping scheme file", "/out/scheme.cfg", true,
       [this](const std::string& url, CldResponseCallback cb) {
         // This endpoint takes no address directly, so the address is placed in the cloud's
         // answer. The date "5" is newer than the 0 passed below, which makes the client go on to
         // the address check.
         cloud->answer("POST", "/get_cfg_info", 200,
                       R"({"success":true,"cfg_file_url":{"normal":")" + url + R"(","last_updated_at":"5"}})");
         cldGetPackageCfgAsync(7, "com.not.installed", 0, std::move(cb));
       }},
      {"Ad tracking address", "/out/track", false,
       [](const std::string& url, CldResponseCallback) { cldSendTrackingRequest(url, "AdAgent/1"); }},
  };
  for (const Endpoint& e : endpoints) {
    SCOPED_TRACE(e.path);
    // Each address breaks one rule: the scheme, the host, or the ban on a user part. The secret
    // sits in the query of the first two and in the user part of the third.
    const std::string refused[] = {"http://" + hostAndPort + e.path + "?sig=secret",
                                   std::string("https://elsewhere.test") + e.path + "?sig=secret",
                                   "https://me:secret@" + hostAndPort + e.path};
    for (const std::string& url : refused) {
      SCOPED_TRACE(url);
      // Lines of any tag are captured, so neither the refusal nor a leaked secret can be missed
      // because another part of the client logged it.
      lkvtest::LogCapture log(lkvtest::kLogAnyTag, XLOG_W);
      Answer answer;
      e.send(url, answer.callback());
      // The tracking endpoint has no callback to wait for, so its refusal must be logged before
      // the call returns. For the others the line must be there by the time the callback has run.
      if (e.answers) {
        ASSERT_TRUE(answer.wait());
        EXPECT_EQ(answer.error, -1);
      }
      EXPECT_TRUE(log.contains(XLOG_W, std::string(e.what) + ": address refused")) << ::testing::PrintToString(log.at(XLOG_W));
      EXPECT_EQ(log.count("secret"), 0);
    }
    // The cloud's own address is asked; once it arrived and nothing waits, it is the only request there.
    e.send(cloud->url() + e.path + "?sig=secret", nullptr);
    ASSERT_TRUE(cloud->waitForRequests(e.path, 1));
    // Both counters must reach zero, since a request may be waiting in the statistics queue
    // without yet being pending.
    EXPECT_TRUE(lkvtest::waitUntil([] { return cldGetQueuedStats() == 0 && cldGetPendingRequests() == 0; }));
    // The refused address with a user part leads to this same host and path, so if it had been
    // fetched as well the count would be above one.
    EXPECT_EQ(cloud->requestsTo(e.path).size(), 1u);
  }
}

// With no callback to report to, every way the exchange can end has to cope with an empty one: a
// failed request, an unusable answer, nothing newer, and a file that is fetched after all.
TEST_F(CldIdentity, SchemeFileRequestTakesAnEmptyCallback) {
  const std::string file = cloud->url() + "/cfg/empty.cfg";
  cloud->answer("GET", "/cfg/empty.cfg", 200, "scheme bytes");
  struct Case {
    const char* name;
    std::string answer;
    int status;
    size_t fetched;  // requests for the file after the case
  } cases[] = {
      {"unsuccessful", R"({"success":false})", 200, 0},
      {"failed", "", 500, 0},
      {"nothing newer", R"({"success":true,"cfg_file_url":{"normal":""}})", 200, 0},
      {"newer file", R"({"success":true,"cfg_file_url":{"normal":")" + file + R"(","last_updated_at":"5"}})", 200, 1},
  };
  // waitForRequests takes a running total, so the number is raised by one before each wait.
  size_t asked = cloud->requestsTo("/get_cfg_info").size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud->answer("POST", "/get_cfg_info", c.status, c.answer);
    cldGetPackageCfgAsync(7, "com.not.installed", 0, nullptr);
    ASSERT_TRUE(cloud->waitForRequests("/get_cfg_info", ++asked));
    // The answer was taken and dropped: the process lives on and nothing stays pending.
    EXPECT_TRUE(lkvtest::waitUntil([] { return cldGetPendingRequests() == 0; }));
    // The counts are totals over the loop, not per case: 0, 0, 0 and then 1. The case that fetches
    // is last; a case added after it would have to include its request.
    EXPECT_EQ(cloud->requestsTo("/cfg/empty.cfg").size(), c.fetched);
  }
}

TEST_F(CldIdentity, PublicAddressesComeFromTheFirstServiceOrItsFallback) {
  struct Case {
    const char* name;
    int firstStatus;
    std::string firstBody;
    int fallbackStatus;
    std::string fallbackBody;
    std::string expected;
    int fallbackAsked;
    int noteLines;     // the first service failed: an I line, its fallback asked
    int warningLines;  // the fallback failed too: a W line, no address
  } cases[] = {
      {"first answers", 200, "203.0.113.7\n", 200, "198.51.100.1", "203.0.113.7", 0, 0, 0},
      {"fallback answers", 503, "", 200, "198.51.100.1", "198.51.100.1", 1, 1, 0},
      {"both fail", 503, "", 404, "", "", 1, 1, 1},
      {"no address", 200, "<html>203.0.113.7</html>", 200, "198.51.100.1", "", 0, 0, 0},
      {"another family", 200, "2001:db8::1", 200, "198.51.100.1", "", 0, 0, 0},
  };
  // A server of its own stands in for the address services, so their requests stay apart from
  // those of the fixture's cloud.
  FakeCloud echo(true);
  const std::string before = std::getenv("LKV_IP_ECHO_URLS") ? std::getenv("LKV_IP_ECHO_URLS") : "";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate path for each case, "/0", "/1" and so on, lets the request counts below start
    // from zero every time.
    const std::string p = "/" + std::to_string(n++);
    // The four addresses are separated by ";" in a fixed order: IPv4, its fallback, IPv6, its
    // fallback. The client has to read the variable at each lookup, as it changes from case to
    // case.
    setenv("LKV_IP_ECHO_URLS",
           (echo.url() + p + "v4;" + echo.url() + p + "v4b;" + echo.url() + p + "v6;" + echo.url() + p + "v6b").c_str(),
           1);
    // The fallback is asked only when the first request fails. A 200 whose body is not an IPv4
    // address, such as the HTML page or "2001:db8::1", ends the search with no address. A trailing
    // line break is allowed and removed.
    echo.answer("GET", p + "v4", c.firstStatus, c.firstBody);
    echo.answer("GET", p + "v4b", c.fallbackStatus, c.fallbackBody);
    echo.answer("GET", p + "v6", 200, "2001:db8::42\n");
    lkvtest::LogCapture log(XLOG_TAG_CLD, XLOG_I);
    cldGetIpv4();
    cldGetIpv6();
    ASSERT_TRUE(echo.waitForRequests(p + "v4", 1));
    ASSERT_TRUE(echo.waitForRequests(p + "v6", 1));
    // Once the fallback's request has arrived, the wait for zero pending requests cannot end in a
    // gap between the first failure and the second request.
    if (c.fallbackAsked) {
      ASSERT_TRUE(echo.waitForRequests(p + "v4b", 1));
    }
    ASSERT_TRUE(lkvtest::waitUntil([] { return cldGetPendingRequests() == 0; }));
    EXPECT_EQ(cldGetPublicIpv4(), c.expected);
    EXPECT_EQ(cldGetPublicIpv6(), "2001:db8::42");
    EXPECT_EQ(echo.requestsTo(p + "v4b").size(), size_t(c.fallbackAsked));
    EXPECT_TRUE(echo.requestsTo(p + "v6b").empty());
    // The address only fills a field of the ad requests: not finding it is no error.
    EXPECT_EQ(log.count(XLOG_I, "Error in receiving ipv4 from "), c.noteLines);
    EXPECT_EQ(log.count(XLOG_W, "Error in receiving ipv4 from "), c.warningLines);
    EXPECT_EQ(log.count(XLOG_E, "Error in receiving"), 0);
  }
  // These services get no identity at all, not even the form Content-Type that a plain address
  // fetch carries.
  for (const auto& r : echo.requests()) EXPECT_TRUE(identityHeaders(r).empty());
  setenv("LKV_IP_ECHO_URLS", before.c_str(), 1);
}

}  // namespace

// A redirect is checked as the address it leads to: a picture, scheme file or download at the cloud's
// address, fetched without identity, is not fetched from a host outside the cloud when the cloud's
// answer redirects there.
TEST_F(CldIdentity, ARedirectFromTheCloudLeadsOnlyToTheCloud) {
  lkvtest::FakeCloud other(true);
  // The other server would answer successfully, so if the redirect were followed the body
  // "elsewhere" and the recorded request would both show it.
  other.answer("GET", "/landing", 200, "elsewhere");
  const std::string port = std::to_string(QUrl(QString::fromStdString(other.url())).port());
  // Another host, and the cloud's own host on another port (another server there).
  for (const std::string& elsewhere : {"https://localhost:" + port + "/landing", "https://127.0.0.1:" + port + "/landing"}) {
    SCOPED_TRACE(elsewhere);
    cloud->setScenario({{"method", "GET"},
                        {"path", "/picture"},
                        {"status", 302},
                        {"headers", boost::json::array{boost::json::array{"Location", elsewhere}}}});
    lkvtest::LogCapture log(XLOG_TAG_CLD, XLOG_W);
    Answer answer;
    cldGetUrlAsync(cloud->url() + "/picture", answer.callback());
    ASSERT_TRUE(answer.wait());
    EXPECT_NE(answer.error, 0);
    EXPECT_EQ(answer.body, "");
    EXPECT_TRUE(other.requestsTo("/landing").empty());
    EXPECT_TRUE(log.contains(XLOG_W, "is not https on a host and port of the product's cloud"));
  }
}

// A redirect from the cloud stays on the cloud's host and port: the identity goes only there, and a
// redirect to another server (here the cloud's host on another port) is refused, for every method and
// status, before anything reaches that server.
TEST_F(CldIdentity, IdentityHeadersGoToTheCloudsHostOnly) {
  lkvtest::FakeCloud other(true);
  other.answer("GET", "/landing", 200, "elsewhere");
  // Both methods are answered because a 303 is followed with a GET while a 307 repeats the POST.
  // Either would reach /landing and be recorded.
  other.answer("POST", "/landing", 200, "posted elsewhere");
  cloud->answer("GET", "/home", 200, "home");
  const auto redirect = [](lkvtest::FakeCloud& from, const char* method, const std::string& path, int status,
                           const std::string& to) {
    from.setScenario({{"method", method},
                      {"path", path},
                      {"status", status},
                      {"headers", boost::json::array{boost::json::array{"Location", to}}}});
  };
  // The same path "/away" has one answer for GET and another for POST, so the method decides which
  // redirect a case meets.
  redirect(*cloud, "GET", "/away", 302, other.url() + "/landing");
  redirect(*cloud, "POST", "/away", 303, other.url() + "/landing");
  redirect(*cloud, "POST", "/away-kept", 307, other.url() + "/landing");
  redirect(*cloud, "GET", "/stay", 301, cloud->url() + "/home");
  struct Case {
    const char* name;
    bool post;
    const char* path;
  };
  const Case refused[] = {{"GET elsewhere", false, "/away"}, {"303 POST elsewhere", true, "/away"}, {"307 POST elsewhere", true, "/away-kept"}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Answer answer;
    if (c.post)
      cldPostAsync(cldCreateInstanceRequest(c.path), cldGetPlayerQuery(), answer.callback());
    else
      cldGetAsync(cldCreateInstanceRequest(c.path), answer.callback());
    ASSERT_TRUE(answer.wait());
    EXPECT_NE(answer.error, 0);
    EXPECT_EQ(answer.body, "");
  }
  // Checked for the whole server and not only for /landing, after all three cases have finished.
  EXPECT_TRUE(other.requests().empty());
  // Within the cloud the request is followed with its identity.
  Answer answer;
  cldGetAsync(cldCreateInstanceRequest("/stay"), answer.callback());
  ASSERT_TRUE(answer.wait());
  EXPECT_EQ(answer.error, 0);
  EXPECT_EQ(answer.body, "home");
  const auto received = cloud->requestsTo("/home");
  ASSERT_EQ(received.size(), 1u);
  // Qt drops the form's Content-Type from a request it follows to a redirect's target.
  Items expected = instanceHeaders();
  // Of the eleven instance headers the other ten must arrive at /home, unchanged and in the same
  // order.
  expected.erase(std::remove_if(expected.begin(), expected.end(), [](const auto& h) { return h.first == "Content-Type"; }),
                 expected.end());
  EXPECT_EQ(identityHeaders(received.back()), expected);
}
