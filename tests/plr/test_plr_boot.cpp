// The guest's boot calls as the player handles them, and the single-instance protocol's files and
// hand-over check.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "conf/conf.h"
#include "plr/core/plr_core.h"
#include "plr/plr.h"
#include "plr/windows/plr_callbacks.h"
#include "plr/guest/plr_handlers.h"
#include "core_app.h"
#include "plr_test_data.h"
#include "test_support.h"
#include "utl/utl.h"
#include "xpl/xpl.h"

namespace fs = std::filesystem;

namespace {

// A player past its start-up as far as the boot handlers look: a data folder, a configuration with
// the instance set, the instance name in the context.
struct BootFixture : ::testing::Test {
  std::string dataDir;
  void SetUp() override {
    lkvtest::coreApp();
    ASSERT_NO_FATAL_FAILURE(plrtest::makeDataDir("lkv.instance.Pie64.display_name=\"Pie64\"\n", &dataDir));
    ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
    PlrContext* ctx = plrCtx();
    ctx->instanceName = "Pie64";
    ctx->confInstanceSet = true;
    ctx->hidden = true;
    // No guest takes calls here: the boot work's gamepad-mode call would wait for one.
    savedGamepadState_ = plrInputServices().gcallSetGamepadStateRpc;
    plrInputServices().gcallSetGamepadStateRpc = [](bool) { guestWork().push_back("gamepad"); };
    plrBootSetAccountRefresh([] { guestWork().push_back("accounts"); });
    guestWork().clear();
  }
  void TearDown() override {
    plrInputServices().gcallSetGamepadStateRpc = savedGamepadState_;
    plrBootSetAccountRefresh(nullptr);
  }
  void (*savedGamepadState_)(bool) = nullptr;
  // What the boot work handed to the guest, in order.
  static std::vector<std::string>& guestWork() {
    static std::vector<std::string> work;
    return work;
  }
  static int props() {
    std::vector<uint8_t> buffer(16384);
    int length = 0;
    return plrGetPropsHcall(buffer.data(), static_cast<int>(buffer.size()), &length);
  }
  static void shown(const char* package) { plrOnActivityDisplayedHcall(package, "Main", ""); }
};

}  // namespace

TEST_F(BootFixture, BootCallsCarryThePlayerToReadyAndTheFirstActivityWorkRunsOnce) {
  std::future<int> firstActivity = plrCtx()->firstActivityPromise.get_future();
  ASSERT_EQ(plrGetState(), PLR_STATE_INITIALIZING);
  ASSERT_EQ(props(), 0);
  EXPECT_EQ(plrGetState(), PLR_STATE_STARTING_ANDROID);

  // System packages come first in a real boot: none of them is the boot's first activity.
  for (const char* system : {"com.android.systemui", "android", "com.android.settings"}) {
    shown(system);
    EXPECT_EQ(plrGetState(), PLR_STATE_STARTING_ANDROID) << system;
    EXPECT_EQ(plrCtx()->foregroundPackage, system);
  }
  EXPECT_EQ(firstActivity.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_TRUE(confGetInstanceBool("first_boot")) << "the per-package work waits for Ready";

  shown("com.larkvale.launcher");
  EXPECT_EQ(plrGetState(), PLR_STATE_READY);
  ASSERT_EQ(firstActivity.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(firstActivity.get(), 1);
  EXPECT_FALSE(confGetInstanceBool("first_boot"));
  EXPECT_NE(lkvtest::readFile(dataDir + "/larkvale.conf").find("lkv.instance.Pie64.first_boot=\"0\""), std::string::npos);
  // The account goes to the guest once, behind the boot work's own guest call.
  EXPECT_EQ(guestWork(), (std::vector<std::string>{"gamepad", "accounts"}));
  // A player started hidden boots muted, remembering what to restore.
  EXPECT_TRUE(plrCtx()->mutedForHide);

  // Android restarts inside the running machine: the properties call again, then a new first app.
  // The state follows; the one-shot promise is not set a second time (that would throw here).
  ASSERT_EQ(props(), 0);
  EXPECT_EQ(plrGetState(), PLR_STATE_STARTING_ANDROID);
  shown("com.android.systemui");
  EXPECT_NO_THROW(shown("com.larkvale.launcher"));
  EXPECT_EQ(plrGetState(), PLR_STATE_READY);
}

TEST_F(BootFixture, RepeatedReportOfTheForegroundPackageChangesNothing) {
  ASSERT_EQ(props(), 0);
  shown("com.android.systemui");
  shown("com.android.systemui");
  EXPECT_EQ(plrGetState(), PLR_STATE_STARTING_ANDROID);
  // The home app was already in front before the state allowed Ready: a repeat does not make it the
  // first activity, only a different package does.
  plrSetState(PLR_STATE_STARTING_KERNEL);
  shown("com.game.one");
  ASSERT_EQ(props(), 0);
  shown("com.game.one");
  EXPECT_EQ(plrGetState(), PLR_STATE_STARTING_ANDROID);
  shown("com.game.two");
  EXPECT_EQ(plrGetState(), PLR_STATE_READY);
}

TEST_F(BootFixture, LaunchSemaphoreFollowsTheForegroundPackage) {
  ASSERT_EQ(props(), 0);
  shown("com.example.game");
  ASSERT_EQ(plrGetState(), PLR_STATE_READY);
  // A launch of the game took its unit; switching away gives it up, coming back takes it again.
  plrAcquirePackageSemaphore("com.example.game");
  ASSERT_EQ(plrHeldPackageSemaphore(), "com.example.game");
  shown("com.larkvale.launcher");
  EXPECT_EQ(plrHeldPackageSemaphore(), "");
  shown("com.example.game");
  EXPECT_EQ(plrHeldPackageSemaphore(), "com.example.game");
  shown("com.other.app");
  EXPECT_EQ(plrHeldPackageSemaphore(), "") << "a package without game rules takes no unit";
}

// The backend slots the boot work calls on the main thread, recorded in order; the app "com.game"
// asks for full screen.
struct BootServicesFixture : BootFixture {
  static std::vector<std::string>& calls() {
    static std::vector<std::string> list;
    return list;
  }
  void SetUp() override {
    BootFixture::SetUp();
    calls().clear();
    PlrBootServices& s = plrBootServices();
    s.checkQuestAvailability = [] { calls().push_back("quest"); };
    s.sendSettingStats = [](const QString& type, const QString& sub, const QString& arg) {
      calls().push_back(QStringLiteral("stats %1 %2 %3").arg(type, sub, arg).toStdString());
    };
    s.getFullScreenSettingForApp = [](const QString& package) { return package == QLatin1String("com.game"); };
    s.onFullscreenClicked = [](bool popup) { calls().push_back(popup ? "fullscreen popup" : "fullscreen"); };
  }
  void TearDown() override {
    plrBootServicesReset();
    plrCtx()->fullScreen = false;
    BootFixture::TearDown();
  }
};

struct BootServicesCase {
  const char* name;
  const char* conf;            // configuration lines
  bool fullScreen;             // the player is in full screen already
  const char* callingPackage;  // the app that brought "com.game" up
  std::vector<std::string> calls;
};

void PrintTo(const BootServicesCase& c, std::ostream* os) { *os << c.name; }

class BootServices : public BootServicesFixture, public ::testing::WithParamInterface<BootServicesCase> {};

TEST_P(BootServices, QuestAdsStatisticAndFullScreenPerApp) {
  const BootServicesCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(plrtest::makeDataDir(std::string("lkv.instance.Pie64.display_name=\"Pie64\"\n") + c.conf, &dataDir));
  ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
  plrCtx()->fullScreen = c.fullScreen;
  ASSERT_EQ(props(), 0);
  shown("com.larkvale.launcher");
  ASSERT_EQ(plrGetState(), PLR_STATE_READY);
  plrOnActivityDisplayedHcall("com.game", "Main", c.callingPackage);
  // Android restarts inside the machine: its new first app runs no second boot work.
  ASSERT_EQ(props(), 0);
  shown("com.other.app");
  QCoreApplication::processEvents();
  EXPECT_EQ(calls(), c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BootServices,
    ::testing::Values(
        BootServicesCase{"AdsStatisticOff", "lkv.feature.send_programmatic_ads_boot_stats=\"0\"\n", false, "", {"quest", "fullscreen popup"}},
        BootServicesCase{"AdsEnabled",
                         "lkv.feature.send_programmatic_ads_boot_stats=\"1\"\nlkv.enable_programmatic_ads=\"1\"\n", false,
                         "", {"quest", "stats programmatic_ads_preference allow_ads enabled", "fullscreen popup"}},
        BootServicesCase{"AdsDisabled",
                         "lkv.feature.send_programmatic_ads_boot_stats=\"1\"\nlkv.enable_programmatic_ads=\"0\"\n", false,
                         "com.larkvale.launcher",
                         {"quest", "stats programmatic_ads_preference allow_ads disabled", "fullscreen popup"}},
        BootServicesCase{"BroughtUpByItself", "", false, "com.game", {"quest"}},
        BootServicesCase{"AlreadyFullScreen", "", true, "", {"quest"}}),
    [](const ::testing::TestParamInfo<BootServicesCase>& info) { return std::string(info.param.name); });

TEST_F(BootFixture, PropertiesNeverLeaveStopping) {
  // Without the instance set, Stopping writes no macro-log entry from a thread that would outlive the
  // test's system root.
  plrCtx()->confInstanceSet = false;
  plrSetState(PLR_STATE_STOPPING);
  EXPECT_EQ(props(), 0);
  EXPECT_EQ(plrGetState(), PLR_STATE_STOPPING);
  shown("com.larkvale.launcher");
  EXPECT_EQ(plrGetState(), PLR_STATE_STOPPING);
  // A region too small for the properties is the guest's error: the state stays as it was.
  plrSetState(PLR_STATE_STARTING_KERNEL);
  uint8_t tiny[4];
  int length = 0;
  EXPECT_EQ(plrGetPropsHcall(tiny, sizeof tiny, &length), 27);
  EXPECT_EQ(plrGetState(), PLR_STATE_STARTING_KERNEL);
}

TEST_F(BootFixture, InitialVolumeKeepsTheMaximum) {
  plrInitVolumeHcall(true, 3, 25);
  EXPECT_EQ(plrCtx()->maxVolume, 25);
  EXPECT_EQ(plrGetGuestFacts().maxVolume, 25);
  EXPECT_TRUE(plrGetGuestFacts().volumeMute);
}

TEST(PlrTimeZone, IdThatDoesNotFitGivesTheDefaultOrNothing) {
  setenv("TZ", "America/Argentina/ComodRivadavia", 1);
  const std::string id = plrGetHostTimeZoneId();
  ASSERT_EQ(id, "America/Argentina/ComodRivadavia");
  struct Case {
    int size;
    std::string expected;
  } cases[] = {{64, id}, {int(id.size()) + 1, id}, {int(id.size()), "Asia/Calcutta"}, {14, "Asia/Calcutta"}, {13, ""}};
  for (const Case& c : cases) {
    std::vector<char> buffer(c.size + 4, 'x');
    plrGetTimeZoneHcall(buffer.data(), c.size);
    EXPECT_EQ(std::string(buffer.data()), c.expected) << c.size;
    EXPECT_EQ(buffer[c.size], 'x') << "nothing written past the region";
  }
}

// ---- Interprocess files ----------------------------------------------------------------------------

TEST(PlrInterprocess, StaleCleanupDeletesOnlyPlayerFilesAtAnyDepth) {
  const std::string dir = plrGetInterprocessDir();
  EXPECT_EQ(dir, lkvtest::sysRoot() + "/shm");
  for (const char* f : {"plr_com.a_launch", "sub/plr_x", "sub/deeper/plr_y", "LkvShm_5.11.40.1003_zyn", "Plr_upper",
                        "other_plr_z"})
    lkvtest::writeFile(dir + "/" + f, "1");
  fs::create_directories(dir + "/plr_folder");
  plrRemoveBoostInterprocessFiles();
  for (const char* gone : {"plr_com.a_launch", "sub/plr_x", "sub/deeper/plr_y"}) EXPECT_FALSE(fs::exists(dir + "/" + gone)) << gone;
  for (const char* kept : {"LkvShm_5.11.40.1003_zyn", "Plr_upper", "other_plr_z", "plr_folder"})
    EXPECT_TRUE(fs::exists(dir + "/" + kept)) << kept;
}

TEST(PlrInterprocess, MarkerIsFourZeroBytesMadeAnew) {
  const std::string path = plrGetInterprocessDir() + "/LkvShm_5.11.40.1003_zyn";
  lkvtest::writeFile(path, "stale content of another size");
  plrCreateSharedMemory("LkvShm_5.11.40.1003_zyn");
  EXPECT_EQ(lkvtest::readFile(path), std::string(4, '\0'));
}

TEST(PlrInterprocess, OtherInstanceRunsWhileItsLifetimeMutexIsHeld) {
  std::string dataDir;
  ASSERT_NO_FATAL_FAILURE(plrtest::makeDataDir(
      "lkv.instance.Pie64.display_name=\"a\"\nlkv.instance.Rvc64.display_name=\"b\"\n", &dataDir));
  plrCtx()->instanceName = "Pie64";
  EXPECT_FALSE(plrIsOtherInstanceRunning());

  // The owner of the other instance is another thread here (another process in life).
  std::promise<void> held, release;
  std::thread owner([&] {
    XmutexNamed lifetime;
    lifetime.init(utlGetGlobalObjectName("plr_Rvc64"));
    lifetime.lock();
    held.set_value();
    release.get_future().wait();
    lifetime.unlock();
  });
  held.get_future().wait();
  EXPECT_TRUE(plrIsOtherInstanceRunning());
  // The own instance's lifetime mutex does not count.
  plrCtx()->instanceName = "Rvc64";
  EXPECT_FALSE(plrIsOtherInstanceRunning());
  release.set_value();
  owner.join();
}

TEST(PlrHandOver, OwnerWithoutServerFailsInsteadOfPretending) {
  lkvtest::coreApp();
  PlrContext* ctx = plrCtx();
  ctx->instanceName = "Pie64";
  plrAddCmdLineOptions(ctx->cmdLineParser);
  ctx->cmdLineParser.process(QStringList{"KV-Player", "--cmd", "launchUrl", "--url", "https://example.test/"});
  plrMarkCmdLineParsed();
  QElapsedTimer timer;
  timer.start();
  EXPECT_EQ(plrHandOverCommand(300), XERR_CONNREFUSED);
  EXPECT_GE(timer.elapsed(), 300);
  EXPECT_LT(timer.elapsed(), 5000);
}
