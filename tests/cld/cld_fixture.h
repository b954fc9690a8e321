// A cloud thread for the instance Pie64_2, a TLS fake cloud as its base URL and a configuration whose
// identity values a form body easily corrupts ("+", "&", spaces, UTF-8); the identity sets and headers
// every request is expected to carry with them.
#pragma once

#include <QUrlQuery>
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "cld_test.h"

namespace cldtest {

using Items = std::vector<std::pair<std::string, std::string>>;

inline const std::string kGuid = "g+1 &=2";
inline const std::string kEmail = "first+last@example.org";
inline const std::string kHash = "aGFzaA+/=";
inline const std::string kCampaign = "spring \"sale\" \xC3\xBC";
inline const std::string kCountry = "\xC3\x9Cnited";

class CloudFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    cldtest::startCloudThread();
    cloud = std::make_unique<lkvtest::FakeCloud>(true);
    ASSERT_NO_FATAL_FAILURE(cldtest::loadConf(
        "lkv.instance.Pie64_2.display_name=\"Pie64_2\"\n"
        "lkv.locale=\"pt-BR\"\nlkv.install_id=\"inst-1\"\nlkv.machine_id=\"mach-1\"\n"
        "lkv.version_machine_id=\"vm-1\"\nlkv.status.hypervisor=\"hyperv\"\nlkv.launcher_guid=\"lg-1\"\n"
        "lkv.launcher_version=\"3.2 beta\"\n"
        "lkv.instance.Pie64_2.android_id=\"aid-1\"\nlkv.instance.Pie64_2.android_google_ad_id=\"gaid-1\"\n"
        "lkv.instance.Pie64_2.status.session_id=\"42\"\nlkv.instance.Pie64_2.device_country_code=\"BR\"\n"
        // In the file, as the machine names its cloud: addresses a cloud answer names on its host pass the
        // check the product makes before fetching them.
        "lkv.larkvale_cloud_url=\"" + cloud->url() + "\"\n"));
    ASSERT_EQ(confSetCurrentInstance("Pie64_2"), 0);
    confSetString("lkv.guid", kGuid);
    confSetString("lkv.larkvale_account_id", kEmail);
    confSetString("lkv.campaign_hash", kHash);
    confSetString("lkv.campaign_name", kCampaign);
    confSetString("lkv.country", kCountry);
  }
  // The values set here are pending changes, which outlive a new configuration file.
  void TearDown() override { confDiscard(); }

  // Sends with `send`, waits for its answer and returns the one request the cloud received.
  boost::json::object roundTrip(const std::function<void(CldResponseCallback)>& send) {
    const size_t before = cloud->requests().size();
    cldtest::Answer answer;
    send(answer.callback());
    EXPECT_TRUE(answer.wait());
    const auto all = cloud->requests();
    EXPECT_EQ(all.size(), before + 1);
    return all.empty() ? boost::json::object() : all.back();
  }

  static Items clientItems() {
    return {{"campaign_name", kCampaign}, {"utm_campaign", kCampaign}, {"campaign_md5", kHash},
            {"campaign_hash", kHash},     {"email", kEmail},           {"engine_guid", kGuid},
            {"guid", kGuid},              {"image_name", "Pie64"},     {"install_id", "inst-1"},
            {"lang", "pt-BR"},            {"locale", "pt-BR"},         {"oem", "zyn"},
            {"client_ver", kVer},         {"client_version", kVer},    {"eng_ver", kVer},
            {"engine_ver", kVer},         {"engine_version", kVer},    {"prod_ver", kVer},
            {"product_version", kVer},    {"version", kVer},           {"installation_type", "FullEdition"},
            {"launcher_version", ""},     {"token", ""}};
  }
  static Items playerItems() {
    return {{"android_id", "aid-1"}, {"android_image", "Pie64"},   {"larkvale_account_id", kEmail},
            {"campaign_hash", kHash}, {"country", kCountry},        {"guid", kGuid},
            {"hypervisor", "hyperv"}, {"install_id", "inst-1"},     {"instance", "Pie64_2"},
            {"locale", "pt-BR"},      {"machine_id", "mach-1"},     {"oem", "zyn"},
            {"player_version", kVer}, {"session_id", "42"},         {"version_machine_id", "vm-1"}};
  }
  static Items plus(Items items, const Items& more) {
    items.insert(items.end(), more.begin(), more.end());
    return items;
  }
  // Our headers of a request, in the order sent (the network layer adds its own around them, and its
  // own User-Agent when we set none).
  static Items identityHeaders(const boost::json::object& request) {
    static const std::vector<std::string> ours = {"User-Agent",   "Content-Type", "x_email",
                                                  "x_google_aid", "x_machine_id", "x_oem",
                                                  "x_version_machine_id", "vmname", "x_android_image",
                                                  "x_android_id", "x_session_id"};
    Items out;
    for (const boost::json::value& h : request.at("headers").as_array()) {
      const std::string name(h.as_array()[0].as_string());
      const std::string value(h.as_array()[1].as_string());
      if (name == "User-Agent" && value == "Mozilla/5.0") continue;
      if (std::find(ours.begin(), ours.end(), name) != ours.end()) out.emplace_back(name, value);
    }
    return out;
  }
  static Items commonHeaders() {
    return {{"User-Agent", "Larkvale/" + std::string(kVer) + "/" + kGuid + " gzip"},
            {"Content-Type", "application/x-www-form-urlencoded"},
            {"x_email", kEmail},
            {"x_google_aid", "gaid-1"},
            {"x_machine_id", "mach-1"},
            {"x_oem", "zyn"},
            {"x_version_machine_id", "vm-1"}};
  }
  static Items instanceHeaders() {
    return plus(commonHeaders(),
                {{"vmname", "Pie64_2"}, {"x_android_image", "Pie64"}, {"x_android_id", "aid-1"}, {"x_session_id", "42"}});
  }

  static constexpr const char* kVer = "5.11.40.1003";
  std::unique_ptr<lkvtest::FakeCloud> cloud;
};

}  // namespace cldtest
