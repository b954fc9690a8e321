// The settings pages' actions through PlrBackend's slots: key combinations as shown, the shared
// folders, the gamepad page's guest calls, the audio pick, restoring shortcuts, the sign-in and
// scaling statistics, and the cloud answers that reach the pages on the main thread.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>

#include <memory>
#include <mutex>

#include "aud/aud.h"
#include "cld/cld.h"
#include "conf/conf.h"
#include "guest_calls.h"
#include "log_capture.h"
#include "plr/plr.h"
#include "plr/guest/plr_handlers.h"
#include "plr/windows/plr_backend.h"
#include "plr/windows/plr_shortcuts.h"
#include "plr_test_data.h"
#include "settings_test.h"
#include "test_support.h"
#include "ui_test_app.h"
#include "stats_recorder.h"

namespace {

struct SettingsTest : settingstest::PageTest {
  lkvtest::StatsRecorder stats;
  void SetUp() override { setUpPage("lkv.country=\"FR\"\nlkv.instance.Pie64.display_name=\"Pie64\"\n", "Pie64"); }
};

TEST_F(SettingsTest, NameCombinationsShowAsTheUserReadsThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"ctrl + shift + a", "Ctrl + Shift + A"},
      {"Alt+F4", "Alt + F4"},
      {"a", "A"},
      {"", ""},
      {" Ctrl + + ", "Ctrl"},  // empty pieces are dropped
      {"Ctrl + NoSuchKey", "Ctrl + Undefined"},
      // Read as a press matches it: the modifiers in their order, the last key part the key.
      {"Shift + X + Ctrl", "Ctrl + Shift + X"},
      {"F5 + Alt + A", "Alt + A"},
      {"Ctrl + Shift", "Ctrl + Shift"},
  };
  for (const auto& [names, shown] : cases)
    EXPECT_EQ(backend->getDisplayComboFromNameCombo(QString::fromUtf8(names)).toStdString(), shown) << names;
}

TEST_F(SettingsTest, WindowsFoldersAreTheTwoUserFoldersInExactCase) {
  const std::pair<const char*, bool> cases[] = {
      {"documents,InputMapper,LkvSharedFolder", false},
      {"InputMapper,LkvSharedFolder", false},
      {"InputMapper,Pictures", true},
      {"Documents", true},
  };
  for (const auto& [folders, access] : cases) {
    ASSERT_EQ(confSetListString("lkv.shared_folders", folders), 0);
    EXPECT_EQ(backend->canAccessWindowsFolder(), access) << folders;
  }
  ASSERT_EQ(confCommit(), 0);
  backend->setAccessWindowsFolder(false);
  EXPECT_EQ(confGetList("lkv.shared_folders"), (std::vector<std::string>{"InputMapper", "LkvSharedFolder"}));
  EXPECT_TRUE(confIsPropModified("lkv.shared_folders")) << "the page commits on Save";
  backend->setAccessWindowsFolder(true);
  EXPECT_EQ(confGetListString("lkv.shared_folders"), "Documents,Pictures,InputMapper,LkvSharedFolder");
  EXPECT_TRUE(backend->canAccessWindowsFolder());
}

TEST_F(SettingsTest, GamepadPageSendsTheStateOnlyWhenDetectionAllowsIt) {
  const auto calls = [&](const std::function<void()>& fn) { return lkvtest::guestCallsDuring(log, fn); };
  using Calls = std::vector<std::string>;
  ASSERT_EQ(confSetBool("lkv.enable_gamepad_detection", false), 0);
  EXPECT_EQ(calls([&] { backend->plrSetNativeGamepadMode(1); }), Calls{});
  // Detection off: the state is off, whatever the mode.
  ASSERT_EQ(confSetI32("lkv.enable_native_gamepad", 1), 0);
  EXPECT_EQ(calls([&] { backend->plrGamepadDetectionToggle(false); }), Calls{"1024(0)"});
  EXPECT_EQ(calls([&] { backend->plrGamepadDetectionToggle(true); }), Calls{"1024(1)"});
  // Mode 2 follows the app's own flag.
  ASSERT_EQ(confSetBool("lkv.enable_gamepad_detection", true), 0);
  plrCtx()->nativeGamepadMode = false;
  EXPECT_EQ(calls([&] { backend->plrSetNativeGamepadMode(2); }), Calls{"1024(0)"});
  plrCtx()->nativeGamepadMode = true;
  EXPECT_EQ(calls([&] { backend->plrSetNativeGamepadMode(2); }), Calls{"1024(1)"});
  EXPECT_EQ(calls([&] { backend->plrSetNativeGamepadMode(0); }), Calls{"1024(0)"});
}

TEST_F(SettingsTest, AudioRowsMapToDeviceIdsAlikeForSpeakerAndMicrophone) {
  // Row 0 is the default device (-1), row 1 the first device (0), for both lists.
  for (const auto& [row, id] : {std::pair{0, -1}, std::pair{1, 0}}) {
    audCaptureSetDeviceId(7);
    audPlaybackSetDeviceId(7);
    backend->setMicrophoneDevice(row);
    backend->setSpeakerDevice(row);
    EXPECT_EQ(audCaptureGetDeviceId(), id) << row;
    EXPECT_EQ(audPlaybackGetDeviceId(), id) << row;
  }
}

TEST_F(SettingsTest, RestoringShortcutsDiscardsRestoresCommitsAndRebuilds) {
  ASSERT_EQ(confSetString("lkv.shortcut.go_home", "Ctrl + H"), 0);
  ASSERT_EQ(confSetString("lkv.shortcut.rotate", "Ctrl + R"), 0);
  ASSERT_EQ(confCommit(), 0);
  ASSERT_EQ(confSetString("lkv.country", "DE"), 0);              // an unsaved edit of another page
  ASSERT_EQ(confSetString("lkv.shortcut.rotate", "Ctrl + T"), 0);  // and of this one
  plrShortcutCtx()->shortcutItems.clear();

  backend->revertDefaultShortcuts({QStringLiteral("lkv.shortcut.go_home")});
  EXPECT_TRUE(log.contains(XLOG_I, "revertDefaultShortcuts: Restoring default shortcuts"));
  EXPECT_FALSE(confIsModified()) << "every pending change is gone";
  EXPECT_EQ(confGetString("lkv.country"), "FR");
  EXPECT_EQ(confGetString("lkv.shortcut.rotate"), "Ctrl + R");
  EXPECT_EQ(confGetString("lkv.shortcut.go_home"), "Ctrl + Shift + 1");
  // Committed: the file says so once it is read again.
  ASSERT_EQ(confReload(), 0);
  EXPECT_EQ(confGetString("lkv.shortcut.go_home"), "Ctrl + Shift + 1");
  EXPECT_EQ(confGetString("lkv.shortcut.rotate"), "Ctrl + R");
  EXPECT_FALSE(plrShortcutCtx()->shortcutItems.empty()) << "the list was built again";
}

TEST_F(SettingsTest, SignInToggleSendsItsStatisticsThenTheGuestCall) {
  const std::vector<std::string> calls = lkvtest::guestCallsDuring(log, [&] { backend->toggleSignInOnGameLaunchPopup(true); });
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::to_string(GCALL_ENABLE_SIGN_IN_POPUP) + "(1)");
  EXPECT_TRUE(log.contains(XLOG_D, "stats /stats/miscellaneousstats: settings, ")) << log.text(lkvtest::kLogAnyTag);
  EXPECT_TRUE(log.contains(XLOG_D, ", Preferences, ToggleSignInWithGoogle_ON, 5.11.40.1003, zyn, FR, , , "));
}

// The input-debugging flags the advanced page shows are the guest's: the ones asked for once it took
// them, the ones before when it refused.
TEST_F(SettingsTest, InputDebuggingFlagsFollowTheGuestsAnswer) {
  const struct {
    int status;
    bool taps, pointer;
  } answers[] = {{0, true, false}, {7, false, false}};
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.status);
    plrInitInputDebuggingStatusHcall(false, false);
    const std::vector<std::string> calls =
        lkvtest::guestCallsDuring(log, [&] { backend->setEnableInputDebugging(true, false); });
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::to_string(GCALL_ENABLE_INPUT_DEBUGGING) + "(1, 0)");
    EXPECT_TRUE(backend->getShowGuestTouchPoints());
    plrOnEnableInputDebuggingCompletedHcall(answer.status);
    EXPECT_EQ(backend->getShowGuestTouchPoints(), answer.taps);
    EXPECT_EQ(backend->getShowGuestPointerLocation(), answer.pointer);
  }
}

TEST_F(SettingsTest, InterfaceScalingRecordCarriesTheScaledScreenAndRatio) {
  QQuickWindow window;
  plrCtx()->mainWindow = &window;
  ASSERT_EQ(confSetString("lkv.ui_scale_factor", "1.25"), 0);
  backend->sendInterfaceScalingStat(QStringLiteral("2"));
  const QRect available = window.screen()->availableGeometry();
  const std::string expected = fmt::format("display_settings, interface_scaling, 1.25, {:f}, {:f}, {:f}, ",
                                           available.width() * 2.0, available.height() * 2.0,
                                           window.devicePixelRatio() / 2.0);
  EXPECT_TRUE(log.contains(XLOG_D, expected)) << expected << "\n" << log.text(lkvtest::kLogAnyTag);
  // The old factor divides the ratio: zero or a text that is no number gives no record.
  log.clear();
  backend->sendInterfaceScalingStat(QStringLiteral("0"));
  backend->sendInterfaceScalingStat(QStringLiteral("big"));
  EXPECT_FALSE(log.contains("interface_scaling"));
}

// A settings window of QML pages that note the calls the player makes on them.
struct SettingsWindowTest : SettingsTest {
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QObject> settings;
  std::mutex urlMutex;
  std::vector<std::string> urls;
  CldResponseCallback answer;

  void SetUp() override {
    SettingsTest::SetUp();
    engine = std::make_unique<QQmlEngine>();
    QQmlComponent component(engine.get());
    component.setData(R"(
        import QtQuick 2.15
        Item {
          objectName: "settingsWindow"
          property var calls: []
          Item {
            objectName: "deviceProfile"
            function fSetDeviceProfile(body) { calls.push("profiles " + body) }
            function fDeviceProfileReceiveFailed() { calls.push("profiles failed") }
          }
          Item {
            objectName: "aboutSettings"
            function fCheckForUpdateCallback(error, body) { calls.push("update " + error + " " + body) }
          }
        })",
                      QUrl());
    settings.reset(component.create());
    ASSERT_TRUE(settings) << component.errorString().toStdString();
    plrCtx()->settingsWindow = settings.get();
    ASSERT_EQ(confSetString("lkv.larkvale_cloud_url", "https://cloud.test"), 0);
    cldSetGetHandlerForTest([this](const std::string& url, CldResponseCallback callback) {
      std::lock_guard<std::mutex> lock(urlMutex);
      urls.push_back(url);
      answer = std::move(callback);
    });
  }
  void TearDown() override {
    SettingsTest::TearDown();
    settings.reset();
  }
  std::vector<std::string> pageCalls() {
    QCoreApplication::processEvents();
    std::vector<std::string> out;
    for (const QVariant& v : settings->property("calls").toList()) out.push_back(v.toString().toStdString());
    return out;
  }
  // Answers the pending request on a thread of its own, as the cloud thread would.
  void answerFromCloudThread(int error, const std::string& body) {
    std::thread([&] { answer(error, body); }).join();
  }
};

TEST_F(SettingsWindowTest, DeviceProfilesReachTheirPageAfterThePause) {
  using Calls = std::vector<std::string>;
  backend->getDeviceProfileList();
  ASSERT_EQ(urls, (std::vector<std::string>{"https://cloud.test/rv4/get_device_profile_list"}));
  const std::string body = R"({"success": true, "device_profile_list": []})";
  answerFromCloudThread(0, body);
  settingstest::waitForTimerSleep();
  EXPECT_EQ(pageCalls(), Calls{}) << "nothing before 200 ms";
  settingstest::virtualClock().advanceUs(199000);
  settingstest::waitForTimerSleep();
  EXPECT_EQ(pageCalls(), Calls{});
  settingstest::virtualClock().advanceUs(1000);
  EXPECT_TRUE(settingstest::waitFor([&] { return pageCalls().size() == 1; }));
  EXPECT_EQ(pageCalls(), Calls{"profiles " + body});

  // A failed request, or a "success" that is not true, tells the page it failed (each answer before
  // the next request: the page's calls wait on the main thread, where one still waiting stands for the
  // next of its kind).
  size_t told = 1;
  for (const auto& [error, text] : {std::pair{0, std::string(R"({"success": "true"})")}, std::pair{0, std::string("[")},
                                    std::pair{7, std::string()}}) {
    backend->getDeviceProfileList();
    answerFromCloudThread(error, text);
    settingstest::waitForTimerSleep();
    settingstest::virtualClock().advanceUs(200000);
    ++told;
    EXPECT_TRUE(settingstest::waitFor([&] { return pageCalls().size() == told; })) << text;
  }
  EXPECT_EQ(pageCalls(), (Calls{"profiles " + body, "profiles failed", "profiles failed", "profiles failed"}));

  // With the settings window closed the answer is dropped.
  backend->getDeviceProfileList();
  plrCtx()->settingsWindow = nullptr;
  answerFromCloudThread(0, body);
  settingstest::waitForTimerSleep();
  settingstest::virtualClock().advanceUs(200000);
  EXPECT_TRUE(settingstest::waitForTimerIdle());
  EXPECT_EQ(pageCalls().size(), 4u);
}

TEST_F(SettingsWindowTest, UpdateCheckAnswerReachesTheAboutPage) {
  backend->checkForUpdate();
  ASSERT_EQ(urls, (std::vector<std::string>{"https://cloud.test/rv3/check_upgrade"}));
  answerFromCloudThread(0, R"({"update_available": "false"})");
  EXPECT_TRUE(log.contains(XLOG_I, "check for update in plr11 0 "));
  EXPECT_TRUE(settingstest::waitFor([&] { return !pageCalls().empty(); }));
  EXPECT_EQ(pageCalls(), (std::vector<std::string>{R"(update 0 {"update_available": "false"})"}));
}

TEST_F(SettingsWindowTest, SettingsWindowIsFoundUnderTheMainWindow) {
  QQuickWindow main;
  plrCtx()->mainWindow = &main;
  plrCtx()->settingsWindow = nullptr;
  backend->setSettingsWindowObject();
  EXPECT_EQ(plrCtx()->settingsWindow, nullptr);
  EXPECT_TRUE(log.contains(XLOG_E, "setSettingsWindowObject: settings window object not found!!"));
  auto* window = new QWindow(&main);  // freed with the main window
  window->setObjectName(QStringLiteral("settingsWindow"));
  backend->setSettingsWindowObject();
  EXPECT_EQ(plrCtx()->settingsWindow, window);
  backend->clearSettingsWindowObject();
  EXPECT_EQ(plrCtx()->settingsWindow, nullptr);
}

}  // namespace
