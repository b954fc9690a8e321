// The rule dialog's buttons: settings written and committed, the final restart or launch, the
// launcher hand-over, pages opened, the graphics check tool, the machine restart question, and
// programs downloaded and started, against recording player hooks, the tool stand-ins and the fake cloud.
#include <sys/stat.h>

#include <QCryptographicHash>
#include <QDesktopServices>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <signal.h>

#include "appc/appc.h"
#include "conf_outside_walk.h"
#include "grm_cloud_test.h"
#include "guest_calls.h"
#include "url_recorder.h"

using namespace grmcloudtest;

namespace {

// Feeds hand-built action lists to grmPerformAction and checks what each leaves behind: stored
// settings, guest calls, player hook calls, opened addresses and started tools. The fixture resets
// the state and points the hooks and the URL handlers at its own recorders. Its perform() runs a
// list, returns the guest calls and keeps the log lines for the test to search. Tests that loop
// over cases put fresh hooks in place for each one, so counts do not add up. Work that ends later,
// in a tool or a download, has to be waited for before its result is checked.
constexpr const char* kPackage = "com.example.game";

// Stands in for the player and counts what the rule module asks of it. The installed hooks hold a
// pointer to this object, so it must stay at its address while they can be called; assigning a
// fresh RecordingHooks to it clears the counts in place.
struct RecordingHooks {
  int restarts = 0;
  int notices = 0;
  std::vector<std::string> lvx;
  std::vector<std::string> questions;
  // Read through the captured pointer when the question is asked, not when install() runs.
  bool answer = false;

  void install() {
    GrmPlayerHooks hooks;
    hooks.restartPlayer = [this] { ++restarts; };
    hooks.notifyInstanceConfigChanged = [this] { ++notices; };
    hooks.launchLvx = [this](const std::string& argument) { lvx.push_back(argument); };
    // Replies before returning, so the user's decision is made inside the call and no test has to
    // wait for a dialog.
    hooks.askUser = [this](const std::string& title, const std::string&, std::function<void(bool)> reply) {
      questions.push_back(title);
      reply(answer);
    };
    grmSetPlayerHooks(hooks);
  }
};

using Actions = std::vector<std::pair<const char*, std::map<std::string, std::string>>>;

// Keeps the order of the spec, which matters because some actions end the list. Names go through
// grmParseActionType, so the spellings used in the tests are parsed as well.
std::list<std::unique_ptr<GrmAction>> makeActions(const Actions& spec) {
  std::list<std::unique_ptr<GrmAction>> out;
  for (const auto& [name, dictionary] : spec) {
    auto action = std::make_unique<GrmAction>();
    action->actionType = grmParseActionType(name);
    action->actionDictionary = dictionary;
    out.push_back(std::move(action));
  }
  return out;
}

// A tool that has not run reads as an empty string, since SetUp clears the folder; the shutdown
// test relies on that.
std::string toolLog(const std::string& tool) { return lkvtest::readFile(lkvtest::sysRoot() + "/tools/" + tool + ".log"); }

// Each test gets a new fixture with its own cloud, hooks and URL recorder, while the registered
// package lasts for the whole process.
class GrmActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Vsync starts switched on so that the fps cases can tell a switch left alone (60) from one
    // turned off (61).
    ASSERT_NO_FATAL_FAILURE(resetState(cloud_.url(), "lkv.instance.Pie64.enable_vsync=\"1\"\n"));
    // The static runs once per process, in the first test. Its result is kept, so a failed
    // registration fails every later test at the assertion too. The activity given here is the one
    // kLaunch expects.
    static const bool appsReady = [] {
      appcInit("Pie64");
      return appcGetInstance()->addPackage(kPackage, "com.example.game.Main", "Game", 1, "1.0", "", false, false) == 0;
    }();
    ASSERT_TRUE(appsReady);
    hooks_.install();
    QDesktopServices::setUrlHandler("https", &urls_, "open");
    QDesktopServices::setUrlHandler("http", &urls_, "open");
    // Local files are recorded like web pages, so a file address that slipped through would show
    // up in urls_.opened instead of reaching the desktop.
    QDesktopServices::setUrlHandler("file", &urls_, "open");
    std::error_code ec;
    // Removes the logs and .hang files of earlier tests. The error_code form keeps a failed
    // removal from throwing.
    std::filesystem::remove_all(lkvtest::sysRoot() + "/tools", ec);
  }
  void TearDown() override {
    // The handlers point at urls_, which dies with the fixture, so they are withdrawn while it
    // still exists.
    for (const char* scheme : {"https", "http", "file"}) QDesktopServices::unsetUrlHandler(scheme);
  }

  // Runs the button's actions; the host-to-guest calls they make, as "opcode(args)". The rule module's
  // lines logged meanwhile (I and more severe) are kept in log_, the cloud module's in cloudLog_.
  std::vector<std::string> perform(const Actions& spec, bool dontShowAgain = false, const std::string& option = "",
                                   const std::string& messageType = "Error") {
    // The defaults describe a plain dialog with no option chosen. Only what happens before
    // grmPerformAction returns is captured; lines logged later by another thread are not in log_
    // or cloudLog_.
    const auto actions = makeActions(spec);
    // One capture of all tags serves guestCallsDuring as well as the texts of both modules taken
    // below.
    lkvtest::LogCapture capture(lkvtest::kLogAnyTag, XLOG_I);
    std::vector<std::string> calls = lkvtest::guestCallsDuring(capture, [&] {
      grmPerformAction(kPackage, actions, dontShowAgain, "rule-7", option, messageType);
    });
    log_ = capture.text(XLOG_TAG_GRM);
    cloudLog_ = capture.text(XLOG_TAG_CLD);
    return calls;
  }
  // Reads the file on disk, so it shows what was committed and not what is only set in memory.
  std::string confFile() { return lkvtest::readFile(dataDir() + "/larkvale.conf"); }

  lkvtest::FakeCloud cloud_{true};
  RecordingHooks hooks_;
  lkvtest::UrlRecorder urls_;
  std::string log_;
  std::string cloudLog_;  // the cloud module's lines of the same time (addresses it refused)
};

// The expected launch call: opcode 1010 with package, activity and an empty third argument.
const std::string kLaunch = std::string("1010(") + kPackage + ", com.example.game.Main, )";

TEST_F(GrmActionTest, SettingsAreCommittedKeyByKeyAndThePlayerRestartsOnce) {
  confSetInstanceI32("fb_width", 999);  // a user's unsaved edit
  // No guest call is expected: with a restart due, the app is not launched.
  EXPECT_TRUE(perform({{"UpdateRam", {{"actionValue", "4096"}}}, {"cpucores", {{"actionValue", "4"}}}}).empty());
  EXPECT_EQ(hooks_.restarts, 1);
  // One notice for each of the two settings, against a single restart for the whole list.
  EXPECT_EQ(hooks_.notices, 2);
  const std::string conf = confFile();
  EXPECT_NE(conf.find("lkv.instance.Pie64.ram=\"4096\""), std::string::npos) << conf;
  EXPECT_NE(conf.find("lkv.instance.Pie64.cpus=\"4\""), std::string::npos);
  // The edit of fb_width lives only in memory. A commit of the whole configuration would write it
  // out here, saving something the user had not saved.
  EXPECT_EQ(conf.find("fb_width=\"999\""), std::string::npos) << "only the actions' keys are committed";
}

// Each case starts from a fresh state and compares the complete list of guest calls, the restart
// count and the stored values, so an extra effect fails as surely as a missing one.
TEST_F(GrmActionTest, EachActionChangesWhatItNames) {
  struct Case {
    const char* name;
    Actions actions;
    std::map<std::string, std::string> conf;  // instance property -> value afterwards
    // A refused or unusable value expects 0 here: the player restarts only for a setting that was
    // stored, or for an explicit restart action.
    int restarts;
    std::vector<std::string> guestCalls;
    // Null where no log line is checked.
    const char* logged;
  };
  // Values are cut down before they are stored: "2048MB" gives 2048, "1920x1080,portrait" gives
  // 1920 and 1080, "tab9,extra" gives tab9. "1920" alone has no height, so the width is not stored
  // either. At 60 fps high fps stays 0 and vsync stays 1; at 61 they become 1 and 0. In "dpi then
  // continue" the restart replaces the launch although ContinueAnyway comes first. In the last
  // case the restart comes from RestartLarkvale alone, as DPI has no value.
  const Case cases[] = {
      {"ram with a unit", {{"UpdateRam", {{"actionValue", "2048MB"}}}}, {{"ram", "2048"}}, 1, {}, nullptr},
      {"ram not a number", {{"UpdateRam", {{"actionValue", "abc"}}}}, {{"ram", "1024"}}, 0, {},
       "Could not set RAM : abc for ruleId : rule-7"},
      {"fps 60", {{"Fps", {{"actionValue", "60"}}}}, {{"max_fps", "60"}, {"enable_high_fps", "0"}, {"enable_vsync", "1"}}, 1, {}, nullptr},
      {"fps 61", {{"Fps", {{"actionValue", "61"}}}}, {{"max_fps", "61"}, {"enable_high_fps", "1"}, {"enable_vsync", "0"}}, 1, {}, nullptr},
      {"resolution", {{"Resolution", {{"actionValue", "1920x1080,portrait"}}}}, {{"fb_width", "1920"}, {"fb_height", "1080"}}, 1, {}, nullptr},
      {"resolution without height", {{"Resolution", {{"actionValue", "1920"}}}}, {{"fb_width", ""}}, 0, {},
       "Could not set height :  and width : 1920 for ruleId : rule-7"},
      {"edit this instance's dpi", {{"EditConf", {{"param", "lkv.instance.{instance}.dpi"}, {"actionValue", "320"}}}}, {{"dpi", "320"}}, 1, {}, nullptr},
      {"edit an unlisted key", {{"EditConf", {{"param", "lkv.instance.{instance}.no_such"}, {"actionValue", "1"}}}}, {}, 0, {}, nullptr},
      {"edit with a line break", {{"EditConf", {{"param", "lkv.instance.{instance}.libc_mem_allocator"}, {"actionValue", "a\nlkv.x=\"1\""}}}},
       {{"libc_mem_allocator", ""}}, 0, {}, "refused"},
      {"edit outside lkv", {{"EditConf", {{"param", "other.instance.{instance}.dpi"}, {"actionValue", "100"}}}}, {{"dpi", "240"}}, 0, {}, nullptr},
      {"dpi then continue", {{"ContinueAnyway", {}}, {"DPI", {{"actionValue", "160"}}}}, {{"dpi", "160"}}, 1, {}, nullptr},
      {"continue alone launches", {{"ContinueAnyway", {}}}, {}, 0, {kLaunch}, nullptr},
      {"clear data", {{"ClearAppData", {}}}, {}, 0, {std::string("1017(") + kPackage + ")"}, nullptr},
      {"device profile", {{"DeviceProfile", {{"pCode", "tab9,extra"}}}}, {{"device_profile_code", "tab9"}}, 0, {"1000(tab9, )"}, nullptr},
      {"allocator", {{"MemAllocator", {{"actionValue", "jemalloc"}}}}, {{"libc_mem_allocator", "jemalloc"}}, 1, {}, nullptr},
      {"a missing key does nothing", {{"DPI", {}}, {"RestartLarkvale", {}}}, {{"dpi", "240"}}, 1, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this a value stored by one case would still be there for the next, and the cases
    // that expect the default (ram 1024, dpi 240) would depend on the order.
    ASSERT_NO_FATAL_FAILURE(resetState(cloud_.url(), "lkv.instance.Pie64.enable_vsync=\"1\"\n"));
    hooks_ = RecordingHooks();
    hooks_.install();
    EXPECT_EQ(perform(c.actions), c.guestCalls);
    EXPECT_EQ(hooks_.restarts, c.restarts);
    // The stored text (the default while unset).
    for (const auto& [property, value] : c.conf)
      EXPECT_EQ(confGetStringInternal(confGetInstanceKey(property), confGetPropType(property, true)), value) << property;
    if (c.logged) {
      EXPECT_NE(log_.find(c.logged), std::string::npos) << log_;
    }
  }
}

// Rules come from the cloud: a setting they edit by name grants nothing. Each one that would turn an
// access right on, name a folder the player writes into or choose a macro to run is refused with a W
// line naming its key, and nothing is committed.
TEST_F(GrmActionTest, EditedSettingsGrantNothing) {
  // The values are ones that would have an effect if they were taken, so a refusal cannot be
  // mistaken for a setting that already had that value.
  const std::pair<const char*, const char*> granting[] = {
      {"lkv.enable_adb_access", "true"},
      {"lkv.enable_adb_remote_access", "true"},
      {"lkv.feature.rooting", "true"},
      {"lkv.instance.{instance}.enable_root_access", "true"},
      {"lkv.media_folder", "/root/.ssh"},
      {"lkv.shared_folders", "Documents"},
      {"lkv.startup_macro", "A"},
  };
  for (const auto& [param, value] : granting) {
    SCOPED_TRACE(param);
    // Starts from an empty configuration text, so that a key found in the file afterwards can only
    // come from the rule.
    ASSERT_NO_FATAL_FAILURE(resetState(cloud_.url(), ""));
    hooks_ = RecordingHooks();
    hooks_.install();
    perform({{"EditConf", {{"param", param}, {"actionValue", value}}}});
    EXPECT_EQ(hooks_.restarts, 0);
    std::string key = param;
    // The log and the file name the real instance: lkv.instance.{instance}.enable_root_access is
    // searched as lkv.instance.Pie64.enable_root_access. The placeholder is 10 characters long.
    if (const size_t at = key.find("{instance}"); at != std::string::npos) key.replace(at, 10, "Pie64");
    EXPECT_NE(log_.find(" refused: "), std::string::npos) << log_;
    EXPECT_NE(log_.find(key), std::string::npos) << log_;
    EXPECT_EQ(confFile().find(key + "="), std::string::npos) << confFile();
    // The file alone is not enough: a value left unsaved in memory would be written by a later
    // commit of that key.
    EXPECT_FALSE(confIsPropModified(key));
  }
}

// The whole configuration directory, key by key, edited by a rule: a rule passes the same gate as every
// value from outside, so each property takes what its kind allows; a refusal names the key, changes
// nothing and does not restart the player.
TEST_F(GrmActionTest, EveryPropertyEditedByARuleTakesWhatItsKindAllows) {
  const std::string url = cloud_.url();
  const std::string host = url.substr(8, url.find_first_of(":/", 8) - 8);
  // Done once and not for each probe, so accepted values pile up in the file; each probe is
  // therefore compared with the text read just before it.
  ASSERT_NO_FATAL_FAILURE(resetState(url, lkvtest::confOutsideWalkFile("Pie64", url)));
  const std::string instanceKeys = "lkv.instance.Pie64.";
  for (const lkvtest::OutsideProbe& p : lkvtest::confOutsideProbes("Pie64", host)) {
    SCOPED_TRACE(p.key + "=" + p.value);
    std::string param = p.key;
    // "lkv.instance." is 13 characters long, so the 5 replaced are "Pie64". The rule thus names
    // the instance by its placeholder, as the other EditConf cases do.
    if (param.starts_with(instanceKeys)) param.replace(13, 5, "{instance}");
    // Rules write switches as true and false.
    const ConfPropInfo* info = confFindPropInfo(confCtx(), p.key);
    // A key without property info is not treated as a switch, and its value goes through as it is.
    const bool isSwitch = info && info->type == CONF_PROP_BOOL;
    // Only "1" and "0" are translated. Any other value of a switch is passed on unchanged, so that
    // a badly written one is tried too.
    const std::string value = !isSwitch ? p.value : p.value == "1" ? "true" : p.value == "0" ? "false" : p.value;
    hooks_ = RecordingHooks();
    hooks_.install();
    const std::string before = confFile();
    perform({{"EditConf", {{"param", param}, {"actionValue", value}}}});
    EXPECT_EQ(hooks_.restarts, p.accepted ? 1 : 0);
    // Holds either way: an accepted value is already committed, a refused one was never set.
    EXPECT_FALSE(confIsPropModified(p.key));
    if (p.accepted) {
      // The file holds the probe's own spelling, so a switch written by the rule as true is
      // expected as "1". The closing quote and line break rule out a longer value that merely
      // starts the same.
      EXPECT_NE(confFile().find(p.key + "=\"" + p.value + "\"\n"), std::string::npos) << confFile();
    } else {
      // A rule's numbers are 32 bits wide: a larger one is refused before the gate, with a line of its own.
      EXPECT_TRUE(log_.find("setting \"" + p.key + "\" refused: ") != std::string::npos ||
                  log_.find("Could not set conf value : " + param + " to " + value) != std::string::npos)
          << log_;
      // Compares the whole file, so a refusal that touched some other key fails as well.
      EXPECT_EQ(confFile(), before);
    }
  }
}

// The rule's id is added to the instance's ignored rules and committed to the file at once, so
// that it outlasts this run; the actions are still carried out.
TEST_F(GrmActionTest, DoNotShowAgainStoresTheRuleAndTheLaunchFollows) {
  EXPECT_EQ(perform({{"ContinueAnyway", {}}}, true), std::vector<std::string>{kLaunch});
  EXPECT_EQ(confGetInstanceList("grm_ignored_rules"), std::vector<std::string>{"rule-7"});
  EXPECT_NE(confFile().find("grm_ignored_rules=\"rule-7\""), std::string::npos) << confFile();
}

TEST_F(GrmActionTest, TheHandOverEndsTheListAndARestartBeforeItStillCounts) {
  // Ends inside the package value, so each expectation below adds the closing quote and its own
  // instance: empty for ChangeAndroidImage, Pie64 for UpgradeEngine.
  const std::string lvx = std::string("LarkvaleX:{\"event\":\"changeAndroidImage\",\"data\":{\"package\":\"") + kPackage;
  // The restart is listed first but only noted, then done when the list ends. Ending the list at
  // the hand-over must not lose it.
  EXPECT_TRUE(perform({{"RestartLarkvale", {}}, {"ChangeAndroidImage", {}}, {"DPI", {{"actionValue", "100"}}}}, false,
                      "primary", "changeAndroidImage")
                  .empty());
  EXPECT_EQ(hooks_.lvx, std::vector<std::string>{lvx + "\",\"instance\":\"\"}}"});
  EXPECT_EQ(hooks_.restarts, 1);
  EXPECT_EQ(confGetInstanceI32("dpi"), 240) << "nothing after the hand-over runs";

  hooks_ = RecordingHooks();
  hooks_.install();
  // The same for a launch: ContinueAnyway before the hand-over still starts the app.
  EXPECT_EQ(perform({{"ContinueAnyway", {}}, {"UpgradeEngine", {}}}, false, "primary", "upgradeEngine"),
            std::vector<std::string>{kLaunch});
  EXPECT_EQ(hooks_.lvx, std::vector<std::string>{lvx + "\",\"instance\":\"Pie64\"}}"});

  // The plain dialog has no option: nothing is handed over and the list still ends.
  hooks_ = RecordingHooks();
  hooks_.install();
  // The empty result shows that ContinueAnyway, listed after the image change, was not reached.
  EXPECT_TRUE(perform({{"ChangeAndroidImage", {{"url", "https://example.com/images"}}}, {"ContinueAnyway", {}}}).empty());
  EXPECT_TRUE(hooks_.lvx.empty());
  EXPECT_TRUE(urls_.opened.empty());

  // The secondary option opens the action's page where the primary one hands over to the launcher.
  perform({{"ChangeAndroidImage", {{"url", "https://example.com/images"}}}}, false, "secondary", "changeAndroidImage");
  EXPECT_EQ(urls_.opened, std::vector<std::string>{"https://example.com/images"});
}

// A refused address does not end the list: the help page listed after the file address is still
// opened, and it is the only one recorded.
TEST_F(GrmActionTest, OnlyWebPagesAreOpened) {
  perform({{"UserBrowser", {{"click_action_value", "file:///etc/passwd"}}},
           {"UserBrowser", {{"click_action_value", "https://example.com/help"}}},
           {"ChangeAndroidImage", {{"url", "javascript:alert(1)"}}}},
          false, "secondary", "changeAndroidImage");
  EXPECT_EQ(urls_.opened, std::vector<std::string>{"https://example.com/help"});
}

TEST_F(GrmActionTest, TheMachineRestartsOnlyWhenTheUserSaysYes) {
  perform({{"RestartMachine", {}}});
  EXPECT_EQ(hooks_.questions.size(), 1u);
  // With the answer no, the question is asked and the tool is not started.
  EXPECT_EQ(toolLog("shutdown"), "");
  hooks_.answer = true;
  hooks_.install();
  perform({{"RestartMachine", {}}});
  // The tool is a process of its own, so its log may appear only after perform() has returned.
  EXPECT_TRUE(waitUntil([] { return !toolLog("shutdown").empty(); }));
  EXPECT_EQ(toolLog("shutdown"), "[\"-r\",\"-t\",\"0\"]\n");
  // A restart of the machine is not counted as a restart of the player.
  EXPECT_EQ(hooks_.restarts, 0);
}

// The graphics check runs off the main thread; what follows it runs afterwards, on the main thread.
TEST_F(GrmActionTest, TheGraphicsModeIsCheckedByTheToolThenStored) {
  // The mode is read without regard to case and cut at the comma, then split at the underscore:
  // "aga_dx,more" is stored as engine aga and renderer dx, and the tool is given 4 and 2.
  struct Case {
    const char* value;
    const char* toolArgs;
    const char* engine;
    const char* renderer;
  };
  for (const Case& c : {Case{"PGA_GL", "[\"1\",\"1\"]\n", "pga", "gl"}, Case{"aga_dx,more", "[\"4\",\"2\"]\n", "aga", "dx"}}) {
    SCOPED_TRACE(c.value);
    ASSERT_NO_FATAL_FAILURE(resetState(cloud_.url()));
    hooks_ = RecordingHooks();
    hooks_.install();
    // toolLog returns the whole file, so the line of the previous case would break the comparison
    // below.
    std::filesystem::remove_all(lkvtest::sysRoot() + "/tools");
    const auto actions = makeActions({{"GlMode", {{"actionValue", c.value}}}, {"Fps", {{"actionValue", "61"}}}});
    grmPerformAction(kPackage, actions, false, "rule-7", "", "Error");
    EXPECT_EQ(hooks_.restarts, 0) << "the list waits for the tool";
    ASSERT_TRUE(waitUntil([&] { return hooks_.restarts > 0; }));
    // The mode and the fps are both stored, yet the player restarts once, after the last action.
    EXPECT_EQ(hooks_.restarts, 1);
    EXPECT_EQ(toolLog("KV-GLCheck"), c.toolArgs);
    EXPECT_EQ(confGetInstanceString("graphics_engine"), c.engine);
    EXPECT_EQ(confGetInstanceString("graphics_renderer"), c.renderer);
    EXPECT_EQ(confGetInstanceI32("max_fps"), 61);
  }
}

// A check that never ends is killed and reaped after its time-out, and the mode counts as unsupported.
TEST_F(GrmActionTest, AGraphicsToolThatHangsIsKilledAndLeavesTheModeAlone) {
  const std::string tools = lkvtest::sysRoot() + "/tools";
  std::filesystem::create_directories(tools);
  lkvtest::writeFile(tools + "/KV-GLCheck.hang", "600");
  grmSetGlCheckTimeoutForTest(300);
  // Debug lines too: the start's line names the pid, also of a stand-in killed before it wrote its own.
  lkvtest::LogCapture log(lkvtest::kLogAnyTag, XLOG_D);
  // RestartLarkvale follows the check so that the restart count shows when the rest of the list
  // has run.
  const auto actions = makeActions({{"GlMode", {{"actionValue", "aga_dx"}}}, {"RestartLarkvale", {}}});
  grmPerformAction(kPackage, actions, false, "rule-7", "", "Error");
  const bool restarted = waitUntil([&] { return hooks_.restarts > 0; });
  // The limit is global. It is put back before the first ASSERT, which would leave the test and
  // let later tests run with 300 ms.
  grmSetGlCheckTimeoutForTest(60000);
  pid_t pid = 0;
  // If no line matches, pid stays 0 and the assertion below stops the test before kill() is called
  // with it: signalling pid 0 would address the test's own process group.
  for (const lkvtest::LogEntry& e : log.entries())
    if (e.text.find("KV-GLCheck") != std::string::npos) std::sscanf(e.text.c_str(), "started pid %d", &pid);
  ASSERT_GT(pid, 0) << "the stand-in was started";
  // Gone, not a zombie: a child not yet reaped would still take signal 0.
  const bool reaped = waitUntil([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; });
  if (!reaped) ::kill(pid, SIGKILL);
  EXPECT_TRUE(reaped) << "the stand-in still runs or was not reaped";
  ASSERT_TRUE(restarted) << "the rest of the list runs after the time-out";
  EXPECT_TRUE(log.contains(XLOG_W, "KV-GLCheck.exe for mode aga_dx (rule rule-7) did not end within 300 ms: killed"))
      << log.text(XLOG_TAG_GRM);
  EXPECT_EQ(confGetInstanceString("graphics_engine"), "");
}

// Gives the digest as lower-case hex, the form toHex() writes.
std::string sha256Of(const std::string& bytes) {
  return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

// Each refused case breaks one condition and leaves the others in order, so the expected log line
// shows which check stopped it. The last download meets them all and must run.
TEST_F(GrmActionTest, ADownloadedProgramRunsOnlyWhenItsHashMatches) {
  const std::string marker = lkvtest::sysRoot() + "/setup-ran.txt";
  // Writes one argument per line to the marker file, so the marker proves that the program ran and
  // shows how its arguments were split.
  const std::string program = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + marker + "\"\n";
  cloud_.answer("GET", "/setup.exe", 200, program);
  const std::string url = cloud_.url() + "/setup.exe";
  // The addresses built below cut off this prefix by length: "http" + url.substr(5) drops the five
  // letters of https and keeps "://" and the rest.
  ASSERT_EQ(url.rfind("https://", 0), 0u);
  const std::string hostAndPort = cloud_.url().substr(std::strlen("https://"));
  const std::string refusedAddress = "address refused, not https on a host of the product's cloud";
  struct Case {
    const char* name;
    std::map<std::string, std::string> dictionary;
    const char* logged;
  };
  const Case refused[] = {
      {"hash mismatch", {{"url", url}, {"fileName", "setup.exe"}, {"sha256", sha256Of("other")}}, "is not the rule's"},
      {"no hash", {{"url", url}, {"fileName", "setup.exe"}}, "gives no sha256"},
      // The program's host is the cloud's as the rule file's is: a hash named by whoever serves the rule
      // proves nothing about the program.
      {"http", {{"url", "http" + url.substr(5)}, {"fileName", "setup.exe"}, {"sha256", sha256Of(program)}}, refusedAddress.c_str()},
      {"another host", {{"url", "https://elsewhere.test/setup.exe"}, {"fileName", "setup.exe"}, {"sha256", sha256Of(program)}},
       refusedAddress.c_str()},
      {"a user part", {{"url", "https://me:secret@" + hostAndPort + "/setup.exe"}, {"fileName", "setup.exe"},
                       {"sha256", sha256Of(program)}}, refusedAddress.c_str()},
      {"a path", {{"url", url}, {"fileName", "../x /S"}, {"sha256", sha256Of(program)}}, "not a single name"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    lkvtest::LogCapture log(XLOG_TAG_GRM, XLOG_W);  // the hash is checked on the cloud thread
    perform({{"DownloadFileAndExecute", c.dictionary}});
    // perform() runs a capture of its own, so this one is installed again to catch what the cloud
    // thread logs after it.
    log.install();
    ASSERT_TRUE(waitForCloud());
    // A refusal can be logged during perform(), by the rule or the cloud module, or later on the
    // cloud thread, so all three texts are searched.
    const std::string lines = log.text(XLOG_TAG_GRM) + log_ + cloudLog_;
    EXPECT_NE(lines.find(c.logged), std::string::npos) << lines;
    // The password in the user part's address must not reach the log, not even in the line that
    // refuses it.
    EXPECT_EQ(lines.find("secret"), std::string::npos) << lines;
    EXPECT_FALSE(std::filesystem::exists(xprocResolveProgram(engineDir() + "/setup.exe")));
    // Where "../x" would land if the name were allowed to climb out of the engine folder.
    EXPECT_FALSE(std::filesystem::exists(dataDir() + "/x"));
  }
  // The other five cases are refused before any request is made, even the one whose address is
  // right but which has no hash.
  EXPECT_EQ(cloud_.requestsTo("/setup.exe").size(), 1u) << "only the mismatch was downloaded";
  EXPECT_FALSE(std::filesystem::exists(marker));

  perform({{"DownloadFileAndExecute", {{"url", url}, {"fileName", "setup.exe /S /D"}, {"sha256", sha256Of(program)}}}});
  // Waits for the complete text and not just for the file, because the shell creates the marker
  // before it writes to it.
  ASSERT_TRUE(waitUntil([&] { return lkvtest::readFile(marker) == "/S\n/D\n"; })) << lkvtest::readFile(marker);
  struct stat st {};
  ASSERT_EQ(stat(xprocResolveProgram(engineDir() + "/setup.exe").c_str(), &st), 0);
  // Only the owner may read, write or run the stored program. The mask removes the file type bits
  // from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
