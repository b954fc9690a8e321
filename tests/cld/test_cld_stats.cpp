// Statistics events as the fake cloud received them: every sender's path, headers, identity items and own
// items in order; and the queue in front of the cloud thread while the cloud refuses, hangs and returns.
#include <QByteArray>
#include <QDateTime>
#include <QSysInfo>
#include <QUrl>
#include <QUrlQuery>
#include <chrono>

#include "cld/cld_context.h"
#include "cld_fixture.h"
#include "log_capture.h"

using cldtest::Items;
using cldtest::kCampaign;
using cldtest::kEmail;
using cldtest::kGuid;

namespace {

// The version the senders report. It is expected plain in player_version and in arg2 or arg4 of
// client events, and Base64 encoded in client_ver of the install reports, so one change here
// covers both forms.
constexpr const char* kVer = "5.11.40.1003";
// Stands for a Base64 text of the current time, checked by decoding it.
constexpr const char* kBase64Now = "<base64 now>";

// Standard Base64 with padding, Qt's default. An empty text encodes to an empty text, which is why
// the tables below write "" for items such as apk_type that are sent empty.
std::string b64(const std::string& text) { return QByteArray::fromStdString(text).toBase64().toStdString(); }

// Takes the list by value, so the shared identity lists stay as they are. Every item whose key is
// named goes, the rest keep their order, and a key that is not there changes nothing. Order
// matters because the forms are compared by position.
Items without(Items items, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    items.erase(std::remove_if(items.begin(), items.end(), [key](const auto& i) { return i.first == key; }),
                items.end());
  }
  return items;
}

// Asked of Qt at run time, so the expected "os" item follows the machine the test runs on.
std::string os() { return QSysInfo::prettyProductName().toStdString(); }

class CldStats : public cldtest::CloudFixture {
 protected:
  // The base set-up has to run first, since the instance setters below need a current instance to
  // name their property. The values come back in expected items: "hyperv" as hypervisor, 4 as cpu,
  // 4096 as ram.
  void SetUp() override {
    CloudFixture::SetUp();
    confSetString("lkv.status.hypervisor", "hyperv");
    confSetString("lkv.launcher_version", "3.2 beta");
    // With this switch off cldSendAppInstallStatsV2 sends nothing and returns -1, so the "install
    // flow" case would wait for a request in vain.
    confSetBool("lkv.feature.app_install_stats", true);
    confSetInstanceI32("fb_width", 1920);
    confSetInstanceI32("fb_height", 1080);
    confSetInstanceI32("cpus", 4);
    confSetInstanceI32("ram", 4096);
  }

  // Runs `send` and returns the one request the cloud received for it.
  boost::json::object sent(const std::function<void()>& send) {
    // The fake cloud keeps the requests of the whole test, so the new one is found by counting.
    // With 3 received before, the wait ends at 4, and the exact check below fails if a fifth has
    // already come in.
    const size_t before = cloud->requests().size();
    send();
    EXPECT_TRUE(lkvtest::waitUntil([&] { return cloud->requests().size() >= before + 1; }));
    const auto all = cloud->requests();
    EXPECT_EQ(all.size(), before + 1);
    // After a timeout this is an older request, or an empty object when the cloud received none.
    // The checks above have recorded the failure by then, and at() on the empty object throws.
    return all.empty() ? boost::json::object() : all.back();
  }

  // Cuts the query off at the first '?'. Without one, find gives npos and substr returns the whole
  // path, so "/x?a=1" and "/x" both give "/x".
  static std::string pathOf(const boost::json::object& r) {
    const std::string p(r.at("path").as_string());
    return p.substr(0, p.find('?'));
  }

  // The form compared item by item; kBase64Now matches a Base64 text of a time within the test's span.
  void expectForm(const Items& got, const Items& want, int64_t from, int64_t to) {
    // A different count ends the comparison here, before the loop could index past the shorter
    // list. ASSERT leaves only this function, so the caller goes on to its next case.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(want[i].first);
      EXPECT_EQ(got[i].first, want[i].first);
      if (want[i].second == kBase64Now) {
        // The item holds whole seconds since the epoch as decimal text. A text that is no number
        // reads as 0 and fails the first check. Both ends belong to the span, as a fast send can
        // have all three times equal.
        const int64_t t = QByteArray::fromBase64(QByteArray::fromStdString(got[i].second)).toLongLong();
        EXPECT_GE(t, from);
        EXPECT_LE(t, to);
      } else {
        EXPECT_EQ(got[i].second, want[i].second);
      }
    }
  }
};

// Runs one table of senders through the fake cloud. Each form must be the identity items of its
// group followed by the sender's own items, equal in order and value, so a reordered, renamed,
// added or lost item fails the case that names it.
TEST_F(CldStats, EverySenderSendsItsPathHeadersAndItems) {
  const Items client = clientItems();
  const Items player = playerItems();
  // The third identity group, next to client and player, spelled out here. Only the two "mim" rows
  // use it, and both go out with the common headers.
  const Items launcher = {{"larkvale_account_id", kEmail}, {"campaign_hash", cldtest::kHash},
                          {"country", cldtest::kCountry},  {"guid", kGuid},
                          {"hypervisor", "hyperv"},        {"install_id", "inst-1"},
                          {"locale", "pt-BR"},             {"launcher_guid", "lg-1"},
                          {"launcher_version", "3.2 beta"}, {"machine_id", "mach-1"},
                          {"oem", "zyn"},                  {"player_version", kVer},
                          {"version_machine_id", "vm-1"}};
  const std::string gpu = cldCtx().gpuName;
  // For events that send an e-mail of their own. The identity's item is taken out, so the form
  // holds one e-mail, placed among the own items: "sign-in" sends the address it was given,
  // "click" sends kEmail in Base64.
  const Items clickReplaced = without(client, {"email"});
  // Install and uninstall reports send these three in Base64 among their own items, so the plain
  // ones must not appear in the identity part as well.
  const Items installReplaced = without(client, {"email", "utm_campaign", "client_ver"});
  // The usage report is one item whose value is JSON text: an array of one record, indented by
  // four spaces, keys in alphabetical order, with a newline at the end. The comparison is by
  // character, so a change in the writer's layout fails here even when the data is the same.
  const Items usageJson = {
      {"usage_report",
       "[\n    {\n        \"action_trigger\": \"app_switch\",\n        \"app_package\": \"com.a.b\",\n"
       "        \"record_active_duration_secs\": 60,\n        \"record_inactive_duration_secs\": 5,\n"
       "        \"record_type\": \"app_usage\"\n    }\n]\n"}};
  // Install and uninstall post to the same path and are told apart by is_install; a version of -1
  // is sent as the text "-1". Empty arguments are sent as empty items rather than left out, as the
  // misc rows show.
  struct Case {
    const char* name;
    std::function<void()> send;
    std::string path;
    // Chooses the expected headers: instanceHeaders() when true, commonHeaders() when false. It
    // does not depend on the identity group, as player items occur with both.
    bool instance;
    Items identity;
    Items own;
  } cases[] = {
      {"airplane", [] { cldSendAirplaneModeStats("com.a.b", "enable"); }, "/game_deck/miscellaneousstats", true, player,
       {{"tag", "sidebar_stats"}, {"event_type", "airplane_mode_changed"}, {"sub_event_type", "enable"},
        {"app_pkg", "com.a.b"}}},
      // Base64 items; the one e-mail comes last.
      {"click", [] { cldSendAppClickStats("Game", "com.example.game", 12); }, "/stats/appclickstats", true,
       clickReplaced,
       {{"app_name", b64("Game")}, {"app_pkg", b64("com.example.game")}, {"app_ver", b64("12")},
        {"user_time", kBase64Now}, {"app_type", b64("app")}, {"app_ver_name", ""},
        {"home_app_ver", b64("HomeVersionNotKnown")}, {"hypervisor", b64("hyperv")}, {"email", b64(kEmail)}}},
      {"install", [] { cldSendAppInstallStats("Game", "com.g", 3, "play store", false, "att-1"); },
       "/stats/appinstallstats", true, installReplaced,
       {{"app_name", b64("Game")}, {"app_pkg", b64("com.g")}, {"app_ver", b64("3")}, {"is_install", b64("true")},
        {"is_update", b64("false")}, {"user_time", kBase64Now}, {"install_source", b64("play store")},
        {"apk_type", ""}, {"app_ver_name", ""}, {"email", b64(kEmail)}, {"utm_campaign", b64(kCampaign)},
        {"client_ver", b64(kVer)}, {"hypervisor", b64("hyperv")}, {"attempt_id", b64("att-1")}}},
      {"uninstall", [] { cldSendAppUninstallStats("", "com.g", -1); }, "/stats/appinstallstats", true,
       installReplaced,
       {{"app_name", ""}, {"app_pkg", b64("com.g")}, {"app_ver", b64("-1")}, {"is_install", b64("false")},
        {"is_update", b64("false")}, {"user_time", kBase64Now}, {"install_source", ""}, {"apk_type", ""},
        {"app_ver_name", ""}, {"hypervisor", b64("hyperv")}, {"email", b64(kEmail)},
        {"utm_campaign", b64(kCampaign)}, {"client_ver", b64(kVer)}}},
      {"install flow",
       [] { cldSendAppInstallStatsV2("apk_install_start", "com.g", 0, "1.0", "G", "src", "x.apk", "att", "success", "0",
                                     "apk", "a1"); },
       "/game_deck/appinstall_stats_v2", true, player,
       {{"app_package", "com.g"}, {"app_versionCode", "0"}, {"app_versionName", "1.0"}, {"app_install_type", "apk"},
        {"source", "src"}, {"event_type", "apk_install_start"}, {"app_label", "G"}, {"attempt_id", "att"},
        {"event_status", "success"}, {"event_status_code", "0"}, {"source_extra_data", "x.apk"},
        {"launcher_version", "3.2 beta"}, {"launcher_guid", "lg-1"}, {"arg1", "a1"}, {"campaign_name", kCampaign}}},
      // The package comes last, and only when there is one.
      {"misc with package", [] { cldSendMiscStats("com.p", "t", "1", "2", "3", "4", "5", "6", "7", "8"); },
       "/game_deck/miscellaneousstats", true, player,
       {{"tag", "t"}, {"arg1", "1"}, {"arg2", "2"}, {"arg3", "3"}, {"arg4", "4"}, {"arg5", "5"}, {"arg6", "6"},
        {"arg7", "7"}, {"arg8", "8"}, {"app_package", "com.p"}}},
      {"misc without package", [] { cldSendMiscStats("", "conf_stats", "k", "v", "", "", "", "", "", ""); },
       "/game_deck/miscellaneousstats", true, player,
       {{"tag", "conf_stats"}, {"arg1", "k"}, {"arg2", "v"}, {"arg3", ""}, {"arg4", ""}, {"arg5", ""}, {"arg6", ""},
        {"arg7", ""}, {"arg8", ""}}},
      {"gamepad", [] { cldSendGamepadStats("Home", "XBox", "x"); }, "/game_deck/miscellaneousstats", true, player,
       {{"tag", "gamepad_stats"}, {"arg1", "XBox"}, {"arg2", "gamepad_activity"}, {"arg3", "x"}, {"arg4", ""},
        {"arg5", ""}, {"arg6", ""}, {"arg7", ""}, {"arg8", ""}, {"app_package", "Home"}}},
      {"usage", [] { cldSendAppUsageStats("com.a.b", 60, 5, "app_switch"); }, "/game_deck/send_usage_stats", true,
       player,
       {{"android_google_ad_id", "gaid-1"}, {"os", os()}, {"campaign_name", kCampaign}, usageJson[0]}},
      {"sign-in", [] { cldSendLarkvaleLoginCompletedStats("a+b@x.org"); }, "/rv3/stats/unified_install_stats", true,
       clickReplaced,
       {{"event", "larkvale_login_completed"}, {"os", os()}, {"email", "a+b@x.org"}, {"hypervisor", "hyperv"}}},
      {"google sign-in", [] { cldSendGoogleLoginCompletedStats("g@x.org"); }, "/rv3/stats/unified_install_stats", true,
       clickReplaced,
       {{"event", "google_login_completed"}, {"os", os()}, {"email", "g@x.org"}, {"hypervisor", "hyperv"}}},
      {"silent boot", [] { cldSendSilentBootTimerStats(90); }, "/rv3/stats/unified_install_stats", true, client,
       {{"event", "install_silentboot_shutdown_timer_expired"}, {"os", os()}, {"duration", "90"},
        {"hypervisor", "hyperv"}}},
      // An empty arg2 carries the product version.
      {"client misc", [] { cldSendClientMiscStats("settings", "", "3", "4", "5", "6", "7", "8", "att"); },
       "/stats/miscellaneousstats", true, client,
       {{"tag", "settings"}, {"arg1", kGuid}, {"arg2", kVer}, {"arg3", "3"}, {"arg4", "4"}, {"arg5", "5"},
        {"arg6", "6"}, {"arg7", "7"}, {"arg8", "8"}, {"attempt_id", "att"}}},
      {"boot promotion", [] { cldSendBootPromotionStats(QStringLiteral("{\"a\":1}"), "att"); },
       "/stats/miscellaneousstats", true, client,
       {{"tag", "BootPromotion"}, {"arg1", kGuid}, {"arg2", kVer}, {"arg3", "{\"a\":1}"}, {"arg4", ""}, {"arg5", ""},
        {"arg6", ""}, {"arg7", ""}, {"arg8", ""}, {"attempt_id", "att"}}},
      {"boot promotion impression", [] { cldSendBootPromotionImpressionStats(QStringLiteral("[1,2]")); },
       "/rv4/stats/client_boot_promotion_stats", true, client,
       {{"campaign_json", "{\"campaign_name\":\"" + kCampaign + "\",\"exit_utm_campaign\":\"" + kCampaign + "\"}"},
        {"boot_banners", "[1,2]"}}},
      {"camera", [] { cldSendCameraStats("e", "s", "com.c", "7", "1", "2", "3", "4", "5", "6", "7"); },
       "/game_deck/camera_stats", false, player,
       {{"event_type", "e"}, {"sub_event_type", "s"}, {"app_package", "com.c"}, {"app_versionCode", "7"},
        {"arg1", "1"}, {"arg2", "2"}, {"arg3", "3"}, {"arg4", "4"}, {"arg5", "5"}, {"arg6", "6"}, {"arg7", "7"}}},
      {"engine boot with extra", [] { cldSendEngineBootStats("first_app_displayed", "com.g"); },
       "/rv3/stats/engine_activity", true, client,
       {{"op", "first_app_displayed"}, {"status", "success"}, {"arg1", "engine_mode_plus"}, {"arg2", "user_boot"},
        {"hypervisor", "hyperv"}, {"arg3", "com.g"}}},
      {"engine boot without extra", [] { cldSendEngineBootStats("kernel_boot_completed", "ignored"); },
       "/rv3/stats/engine_activity", true, client,
       {{"op", "kernel_boot_completed"}, {"status", "success"}, {"arg1", "engine_mode_plus"}, {"arg2", "user_boot"},
        {"hypervisor", "hyperv"}}},
      {"custom resolution", [] { cldSendCustomResolutionStats("1920 x 1080", "Pie64"); }, "/stats/miscellaneousstats",
       false, client,
       {{"tag", "CustomResolution"}, {"arg1", kGuid}, {"arg2", "Display"}, {"arg3", "1920 x 1080"}, {"arg4", kVer},
        {"arg5", "zyn"}, {"arg6", cldtest::kCountry}, {"arg7", "Pie64"}}},
      {"disk optimise", [] { cldSendDiskOptimiseStats("done", "vdi"); }, "/game_deck/miscellaneousstats", true, player,
       {{"tag", "disk_format_optimise"}, {"event_type", "disk_optimise_done"}, {"old_disk_format", "vdi"},
        {"os", os()}}},
      {"display ad", [] { cldSendDisplayAdStats("ev", "com.d", "1", "2", "3", "4"); }, "/game_deck/display_ad_stats",
       false, player,
       {{"event_type", "ev"}, {"app_pkg", "com.d"}, {"arg1", "1"}, {"arg2", "2"}, {"arg3", "3"}, {"arg4", "4"}}},
      {"exit promotion", [] { cldSendExitPromotionStats("s", "#h", "e", "pa", "4", "pv", "pt", "img", "L"); },
       "/game_deck/promotionstats", true, player,
       {{"source", "s"}, {"hash_tags", "#h"}, {"event_type", "e"}, {"promotion_action", "pa"}, {"app_position", "4"},
        {"promotion_action_value", "pv"}, {"promotion_type_id", "pt"}, {"app_image_url", "img"}, {"app_label", "L"}}},
      // The second argument is sent fourth.
      {"promotion", [] { cldSendPromotionStats("e", "type", "action", "value", "L", "com.p"); },
       "/game_deck/promotionstats", false, player,
       {{"event_type", "e"}, {"promotion_action", "action"}, {"promotion_action_value", "value"},
        {"promotion_type_id", "type"}, {"app_label", "L"}, {"app_package", "com.p"}}},
      {"orientation", [] { cldSendOrientationChangedStats("com.o", "portrait", "x"); }, "/game_deck/miscellaneousstats",
       false, player,
       {{"tag", "sidebar_stats"}, {"event_type", "orientation_changed"}, {"sub_event_type", "portrait"},
        {"app_pkg", "com.o"}, {"arg1", "x"}}},
      {"mim folder", [] { cldSendMimFolderStats("f"); }, "/game_deck/miscellaneousstats", false, launcher,
       {{"tag", "gamedeck_mimstats"}, {"event_type", "mim_folder"}, {"arg1", "f"}}},
      // An empty arg1 names the multi-instance manager.
      {"mim", [] { cldSendMimStats("e", "Pie64", "x86", "Pie64_1", "", "2", "3", "4"); },
       "/game_deck/miscellaneousstats", false, launcher,
       {{"tag", "gamedeck_mimstats"}, {"event_type", "e"}, {"android_image", "Pie64"}, {"instance_abi", "x86"},
        {"instance", "Pie64_1"}, {"arg1", "multiinstancemanager"}, {"arg2", "2"}, {"arg3", "3"}, {"arg4", "4"}}},
      {"macro playback", [] { cldSendMacroPlaybackStats("m", "pause running macro", "Pie64_2", "com.g", true); },
       "/game_deck/miscellaneousstats", true, player,
       {{"tag", "gamedeck_macrostats"}, {"event_type", "pause running macro"}, {"app_pkg", "com.g"},
        {"macro_name", "m"}, {"instance", "Pie64_2"}, {"arg1", "shortcut"}}},
      {"schedule macro", [] { cldSendScheduleMacroStats("schedulemacro_create", "m", "Pie64_2", "1", "2"); },
       "/game_deck/miscellaneousstats", true, player,
       {{"tag", "gamedeck_macrostats"}, {"event_type", "schedulemacro_create"}, {"macro_name", "m"},
        {"instance", "Pie64_2"}, {"arg1", "1"}, {"arg2", "2"}}},
      {"macro", [] { cldSendMacroStats("m", "Pie64_2", "com.g", "manual"); }, "/game_deck/miscellaneousstats", true,
       player,
       {{"tag", "gamedeck_macrostats"}, {"event_type", "macro_play"}, {"app_pkg", "com.g"}, {"macro_name", "m"},
        {"instance", "Pie64_2"}, {"arg1", "manual"}}},
      {"macro manager", [] { cldSendMacroManagerStats("macro_folder", "a,b"); }, "/game_deck/miscellaneousstats", true,
       player, {{"tag", "gamedeck_macrostats"}, {"event_type", "macro_folder"}, {"arg1", "a,b"}}},
      {"notification", [] { cldSendNotificationStats("n", "com.n", "p1", "", "{}"); }, "/game_deck/miscellaneousstats",
       false, player,
       {{"tag", "gamedeck_zu5notificationstats"}, {"event_type", "n"}, {"package_name", "com.n"},
        {"promotion_id", "p1"}, {"arg1", ""}, {"arg2", "{}"}}},
      {"onboarding", [] { cldSendOnboardingStats("onboarding_shown", "o1", "a"); }, "/game_deck/miscellaneousstats",
       false, player,
       {{"tag", "game_onboarding"}, {"event_type", "onboarding_shown"}, {"onboarding_id", "o1"},
        {"onboarding_action", "a"}}},
      {"popup", [] { cldSendPopupStats("fle_gp", "impression", "com.g", "u", "a"); }, "/game_deck/miscellaneousstats",
       true, player,
       {{"tag", "popup_stats"}, {"popup_type", "fle_gp"}, {"event_type", "impression"}, {"app_pkg", "com.g"},
        {"popup_url", "u"}, {"arg1", "a"}}},
      {"quest button", [] { cldSendQuestButtonStats("zu5_rewards_center_topbar_icon_clicked"); },
       "/game_deck/miscellaneousstats", true, player,
       {{"tag", "quest_button_clicked"}, {"event_type", "zu5_rewards_center_topbar_icon_clicked"}}},
      {"setting", [] { cldSendSettingStats("e", "s", "1", "2", "3", "4", "5"); }, "/game_deck/setting_stats", false,
       player,
       {{"event_type", "e"}, {"sub_event_type", "s"}, {"arg1", "1"}, {"arg2", "2"}, {"arg3", "3"}, {"arg4", "4"},
        {"arg5", "5"}}},
      {"sync", [] { cldSendSyncStats("com.g", "Pie64_2", "Pie64_3,Pie64_4"); }, "/game_deck/miscellaneousstats", true,
       player,
       {{"tag", "gamedeck_syncstats"}, {"event_type", "sync_start"}, {"app_pkg", "com.g"},
        {"source_instance", "Pie64_2"}, {"target_instances", "Pie64_3,Pie64_4"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the send and, below, after the arrival, so the sender's own time must fall
    // between them even when the second changes in the middle.
    const int64_t from = QDateTime::currentSecsSinceEpoch();
    const boost::json::object r = sent(c.send);
    const int64_t to = QDateTime::currentSecsSinceEpoch();
    EXPECT_EQ(std::string(r.at("method").as_string()), "POST");
    EXPECT_EQ(pathOf(r), c.path);
    EXPECT_EQ(identityHeaders(r), c.instance ? instanceHeaders() : commonHeaders());
    expectForm(lkvtest::FakeCloud::form(r), plus(c.identity, c.own), from, to);
  }
}

// The boot event describes the frame buffer and the machine, then adds items that depend on the
// step, and closes with arg2. The sizes are set anew before each send, and the form must show the
// new ones.
TEST_F(CldStats, ClientBootStatsNameTheFrameBufferAndCarryTheItemsOfTheirStep) {
  const Items common = {{"status", "success"}};
  struct Case {
    int width, height;
    // Selects the step items: "init" sends the two numbers passed to the call, "vm_started" the
    // engine mode, and "other" nothing more.
    const char* op;
    const char* resolution;
    // A height above the width is portrait. Of the wide ones 2560x1080, a ratio of about 2.37, is
    // ultrawide while 2560x1280, exactly 2, is still landscape, and so is the square 1000x1000.
    const char* type;
    Items stepItems;  // between "hypervisor" and the final "arg2"
  } cases[] = {
      {1080, 1920, "init", "1080x1920", "portrait", {{"glMode", "2"}, {"glRenderMode", "5"}}},
      {1280, 720, "vm_started", "1280x720", "landscape", {{"arg1", "engine_mode_plus"}}},
      {2560, 1080, "other", "2560x1080", "ultrawide", {}},
      {2560, 1280, "other", "2560x1280", "landscape", {}},
      {1000, 1000, "other", "1000x1000", "landscape", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resolution);
    confSetInstanceI32("fb_width", c.width);
    confSetInstanceI32("fb_height", c.height);
    // The 2 and 5 go into each call, but only the "init" form shows them, as glMode and
    // glRenderMode.
    const auto r = sent([&] { cldSendClientBootStats(c.op, 2, 5); });
    EXPECT_EQ(pathOf(r), "/rv3/stats/emulator_activity");
    Items own = {{"op", c.op}, {"status", "success"}, {"resolution", c.resolution}, {"resolution_type", c.type},
                 {"cpu", "4"},  {"ram", "4096"},       {"gpu", cldCtx().gpuName}, {"hypervisor", "hyperv"}};
    own.insert(own.end(), c.stepItems.begin(), c.stepItems.end());
    own.emplace_back("arg2", "user_boot");
    EXPECT_EQ(lkvtest::FakeCloud::form(r), plus(clientItems(), own));
  }
  confSetBool("lkv.status.raw_mode", true);
  const auto raw = sent([] { cldSendClientBootStats("vm_started", 0, 1); });
  // Eight own items come before the step items, from op at 0 to hypervisor at 7, so index 8 after
  // the identity is arg1.
  EXPECT_EQ(lkvtest::FakeCloud::form(raw)[clientItems().size() + 8], (std::pair<std::string, std::string>{"arg1", "engine_mode_raw"}));
}

TEST_F(CldStats, InstallFlowEventsStayHomeWhileTheirSwitchIsOff) {
  confSetBool("lkv.feature.app_install_stats", false);
  // Counted before the refused call, so a request from it would make the total at the end one too
  // many.
  const size_t before = cloud->requests().size();
  EXPECT_EQ(cldSendAppInstallStatsV2("apk_install_start", "com.g", 0, "", "", "", "", "", "", "", "", ""), -1);
  // The install report of the other family still goes; it arrives alone.
  const auto r = sent([] { cldSendAppInstallStats("G", "com.g", 1, "s", true, "a"); });
  EXPECT_EQ(pathOf(r), "/stats/appinstallstats");
  EXPECT_EQ(cloud->requests().size(), before + 1);
}

// Two requests that differ from the events: the tracking request goes to a full URL given by the
// caller, and the quest report is a GET whose items travel in the query.
TEST_F(CldStats, OwnRequestsCarryNoIdentityAndQuestValuesStayWhole) {
  const auto track = sent([&] { cldSendTrackingRequest(cloud->url() + "/imp?id=1&x=2", "AdAgent/2"); });
  EXPECT_EQ(std::string(track.at("path").as_string()), "/imp?id=1&x=2");
  EXPECT_EQ(identityHeaders(track), (Items{{"Content-Type", "application/x-www-form-urlencoded"}, {"User-Agent", "AdAgent/2"}}));
  EXPECT_EQ(std::string(track.at("body").as_string()), "");

  cldtest::Answer answer;
  // The usage data holds '&', '=' and '#', which would start a new item or end the query if they
  // were sent unencoded; the quest name has an '&' for the same reason.
  const auto quest = sent([&] {
    cldSendQuestRuleComplete("/quests/done", "Spring & Summer", "r1", "com.g", "60", "3",
                             "{\"com.g\" : 60,\"TotalUsage\" : 60} &guid=evil#x", answer.callback());
  });
  ASSERT_TRUE(answer.wait());
  EXPECT_EQ(answer.error, 0);
  EXPECT_EQ(std::string(quest.at("method").as_string()), "GET");
  EXPECT_EQ(pathOf(quest), "/quests/done");
  EXPECT_EQ(identityHeaders(quest), commonHeaders());
  const std::string raw(quest.at("path").as_string());
  QUrlQuery query(QString::fromStdString(raw.substr(raw.find('?') + 1)));
  Items got;
  // The pairs are split while still encoded and decoded afterwards, so an encoded '&' inside a
  // value stays part of it.
  for (const auto& [k, v] : query.queryItems(QUrl::FullyDecoded)) got.emplace_back(k.toStdString(), v.toStdString());
  // guid occurs once, last, with the configured value; the "&guid=evil#x" inside usage_data must
  // not have become an item of its own.
  EXPECT_EQ(got, (Items{{"prod_ver", kVer},
                        {"email", kEmail},
                        {"quest_name", "Spring & Summer"},
                        {"rule_id", "r1"},
                        {"app_pkg", "com.g"},
                        {"usage_time", "60"},
                        {"user_interactions", "3"},
                        {"usage_data", "{\"com.g\" : 60,\"TotalUsage\" : 60} &guid=evil#x"},
                        {"guid", kGuid}}));
}

// The path is joined to the cloud's URL, so most of these would bend the result: ".evil.example/x"
// can lengthen a host name, "@evil.example/x" turns the cloud's host into user information, '?'
// and '#' open a query or fragment, and ".." climbs out of a folder. The empty path names no
// report at all.
TEST_F(CldStats, QuestReportPathsThatLeaveTheCloudAreRefused) {
  lkvtest::LogCapture log(XLOG_TAG_CLD, XLOG_W);
  for (const char* path : {".evil.example/x", "@evil.example/x", "/x?email=a", "//evil.example/x", "/a/../b", "",
                           "/x#y", "/x y"}) {
    SCOPED_TRACE(path);
    cldtest::Answer answer;
    cldSendQuestRuleComplete(path, "q", "r", "p", "1", "1", "{}", answer.callback());
    // A refused call still answers, with -1, so a caller that waits for its callback is not left
    // hanging.
    ASSERT_TRUE(answer.wait(1000));
    EXPECT_EQ(answer.error, -1);
  }
  // One line for each of the eight paths; a path refused without a log line would make this fall
  // short.
  EXPECT_EQ(log.count(XLOG_W, "refused the report path"), 8);
  const size_t before = cloud->requests().size();
  cldtest::Answer ok;
  cldSendQuestRuleComplete("/tolvi_points/quest_rule_accomplished", "q", "r", "p", "1", "1", "{}", ok.callback());
  ASSERT_TRUE(ok.wait());
  EXPECT_EQ(cloud->requests().size(), before + 1);
}

// An event queued while the queue is empty and the most events are in flight waits for no wake of its
// own: it goes out when one of those ends.
TEST_F(CldStats, AnEventQueuedBehindEventsInFlightGoesOutWhenOneEnds) {
  lkvtest::FakeCloud hanging(true);
  hanging.setScenario({{"method", "POST"}, {"path", "/game_deck/setting_stats"}, {"hang", true}});
  confSetString("lkv.larkvale_cloud_url", hanging.url());
  // Four is the most events in flight; the bound of 256 + 4 in the next test counts the same four.
  for (int i = 0; i < 4; ++i) cldSendSettingStats("held", std::to_string(i), "", "", "", "", "");
  // All four must have reached the cloud, and the queue must be empty, before the next event is
  // sent. Otherwise that event could start at once or find others ahead of it, and the case in
  // question would not arise.
  ASSERT_TRUE(hanging.waitForRequests("/game_deck/setting_stats", 4, 30000));
  ASSERT_EQ(cldGetQueuedStats(), 0);

  lkvtest::FakeCloud back(true);
  // The URL changes while the four still hang with the old cloud. The event queued next must go to
  // the new one.
  confSetString("lkv.larkvale_cloud_url", back.url());
  cldSendSettingStats("behind", "", "", "", "", "", "");
  // Nothing is sent after the waiting event, so only the end of these four can set it going.
  hanging.stop();  // the four end with an error
  ASSERT_TRUE(back.waitForRequests("/game_deck/setting_stats", 1, 30000));
  // The own items start right after the identity items, and the first of them is event_type, here
  // "behind".
  EXPECT_EQ(lkvtest::FakeCloud::form(back.requestsTo("/game_deck/setting_stats").at(0))[playerItems().size()].second,
            "behind");
  EXPECT_TRUE(lkvtest::waitUntil([] { return cldGetPendingRequests() == 0; }));
}

// A cloud that refuses, then one that never answers: callers never wait, at most 256 events queue, drops
// are logged at most once a second with their count, and the queue empties into a cloud that answers.
TEST_F(CldStats, TheQueueStaysBoundedAndNeverBlocksWhileTheCloudIsDown) {
  lkvtest::LogCapture log(XLOG_TAG_CLD, XLOG_W);
  // Sends count events and returns the longest queue seen and the seconds taken. The queue is read
  // after each send, so the peak is noticed even if the queue drains before the burst ends.
  auto burst = [](int count) {
    int maxQueued = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      cldSendSettingStats("burst", std::to_string(i), "", "", "", "", "");
      maxQueued = std::max(maxQueued, cldGetQueuedStats());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return std::make_pair(maxQueued, seconds);
  };
  auto dropLines = [&log] { return log.count(XLOG_W, "Statistics queue full"); };

  cloud->stop();  // refusing
  // Refused connections can end while the burst still runs and make room in the queue, so the peak
  // is only bounded here; with the hanging cloud below it must reach exactly 256.
  auto [refusedMax, refusedSeconds] = burst(10000);
  EXPECT_LE(refusedMax, 256);
  // 20 seconds for 10000 calls is 2 ms a call: generous for queueing, far too little if each call
  // sat out a network timeout.
  EXPECT_LT(refusedSeconds, 20.0) << "a caller waited for the network";
  // The events of the first phase must be done, or they would mix with the counts of the second.
  ASSERT_TRUE(lkvtest::waitUntil([] { return cldGetPendingRequests() == 0; }));
  // The refused burst logged its drops a moment ago: the next line may come a second after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  lkvtest::FakeCloud hanging(true);
  hanging.setScenario({{"method", "POST"}, {"path", "/game_deck/setting_stats"}, {"hang", true}});
  confSetString("lkv.larkvale_cloud_url", hanging.url());
  // Read after the pause, so the lines of the refused burst are not counted with the next ones.
  const int linesBefore = dropLines();
  const auto start = std::chrono::steady_clock::now();
  auto [hungMax, hungSeconds] = burst(10000);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // With four events hanging and none finishing, 10000 sends offer far more than the queue holds,
  // so it fills to its limit and stays there.
  EXPECT_EQ(hungMax, 256);
  EXPECT_LT(hungSeconds, 20.0) << "a caller waited for the network";
  const int lines = dropLines() - linesBefore;
  EXPECT_GE(lines, 1);
  // One line at the start and one for each full second: a burst of 0.4 s allows 1 line, one of 2.3
  // s allows 3.
  EXPECT_LE(lines, int(elapsed) + 1);
  EXPECT_TRUE(log.contains(XLOG_W, "oldest events dropped"));
  // Pending counts the queued events, at most 256, together with those in flight, at most four.
  EXPECT_LE(cldGetPendingRequests(), 256 + 4);

  // The cloud answers again: what waited reaches it, and so does what comes after.
  lkvtest::FakeCloud back(true);
  // The new URL is set before the hanging cloud stops, so the events set going by the stop find a
  // cloud that answers.
  confSetString("lkv.larkvale_cloud_url", back.url());
  hanging.stop();  // the hung requests end with an error
  // Those in flight when the hanging cloud went are lost with it; the others all arrive.
  EXPECT_TRUE(back.waitForRequests("/game_deck/setting_stats", 256 - 4, 60000));
  cldSendSettingStats("after", "", "", "", "", "", "");
  ASSERT_TRUE(lkvtest::waitUntil([&] {
    for (const auto& r : back.requestsTo("/game_deck/setting_stats")) {
      if (lkvtest::FakeCloud::form(r)[playerItems().size()].second == "after") return true;
    }
    return false;
  }));
  EXPECT_TRUE(lkvtest::waitUntil([] { return cldGetPendingRequests() == 0; }));
}

}  // namespace
