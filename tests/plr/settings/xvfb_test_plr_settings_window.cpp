// The settings window as the player shows it: the player's interface made in this process by
// plrInitUi over a temporary configuration, the side bar's way in (the main window's
// fOpenSettingsWindow), then each of the player's nine pages in turn, each drawn and saved as
// build/screenshots/settings-<page>.png for a person to look at.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "appc/appc.h"
#include "gcall/gcall.h"
#include "conf/conf.h"
#include "plr/plr.h"
#include "plr/windows/plr_backend.h"
#include "plr/settings/plr_devices_model.h"
#include "plr/guest/plr_handlers.h"
#include "plr_test_data.h"
#include "test_support.h"
#include "ui/ui.h"
#include "ui_test_support.h"
#include "ui/ui_types.h"

namespace {

constexpr int kWaitMs = 30000;

// A widget application: the folder pickers of the pages are widget dialogs.
QApplication& app() {
  static int argc = 1;
  static char name[] = "test_plr_settings_window";
  static char* argv[] = {name, nullptr};
  static QApplication* a = new QApplication(argc, argv);
  return *a;
}

// "Game settings" -> "game-settings".
QString fileStem(QString text) { return text.toLower().replace(QLatin1Char(' '), QLatin1Char('-')); }

// The player's interface over a configuration of its own, made once for the program.
struct PlayerUi {
  std::string dataDir;
  QQuickWindow* main = nullptr;

  PlayerUi() {
    app();
    plrtest::makeDataDir(
        "lkv.locale=\"en-US\"\n"
        "lkv.instance.Pie64.display_name=\"Pie64\"\n"
        "lkv.instance.Pie64.fb_width=\"1280\"\n"
        "lkv.instance.Pie64.fb_height=\"720\"\n"
        "lkv.instance.Pie64.abi_list=\"x86,x64\"\n"
        "lkv.instance.Pie64.status.adb_port=\"5555\"\n"
        // No gamepad detection: a saved gamepad mode then sends nothing to the guest this test lacks.
        "lkv.enable_gamepad_detection=\"0\"\n"
        "lkv.enable_native_gamepad=\"0\"\n",
        &dataDir);
    if (confSetCurrentInstance("Pie64") != 0) return;
    plrCtx()->instanceName = "Pie64";
    uiInit();
    if (plrInitUi(1280, 720) != 0) return;
    // The host's devices, scripted: two speakers, one microphone, one camera and no default camera.
    PlrDeviceSource devices;
    devices.audioDevices = [](bool output) {
      return output ? QStringList{"Speakers (Built-in Audio)", "Headphones (USB)"} : QStringList{"Microphone (Built-in)"};
    };
    devices.cameras = [] { return std::vector<PlrCameraDevice>{{"Front Camera", "/dev/video0"}}; };
    devices.defaultCamera = [] { return PlrCameraDevice{}; };
    plrSetDeviceSource(devices);
    // The device lists follow the interface as in the player's start.
    plrInitDevicesViewModels();
    // Two installed apps for the game settings.
    appcGetInstance()->syncInstalledApps(R"({"filename": "", "apps": [
        {"package": "com.example.racer", "activity": "A", "appLabel": "Street Racer", "versionCode": 1,
         "versionName": "1", "isFullScreen": true},
        {"package": "com.example.puzzle", "activity": "A", "appLabel": "Puzzle Garden", "versionCode": 1,
         "versionName": "1", "isFullScreen": false}]})");
    main = plrCtx()->mainWindow;
  }
};

PlayerUi* g_playerUi = nullptr;

PlayerUi& playerUi() {
  if (!g_playerUi) g_playerUi = new PlayerUi();
  return *g_playerUi;
}

// The player's window stays up for the whole program; at its end it is hidden, so the scene graph's
// render thread stops drawing it before the process's static objects go.
struct HideThePlayerAtTheEnd : ::testing::Environment {
  void TearDown() override {
    if (!g_playerUi || !g_playerUi->main) return;
    g_playerUi->main->hide();
    QCoreApplication::processEvents();
  }
};
const auto* const g_hideAtEnd = ::testing::AddGlobalTestEnvironment(new HideThePlayerAtTheEnd);

QQuickWindow* settingsWindowOf(QQuickWindow* main) {
  return main->findChild<QQuickWindow*>(QStringLiteral("settingsWindow"));
}

TEST(PlrSettingsWindow, EveryPlayerPageOpensAndIsDrawn) {
  PlayerUi& ui = playerUi();
  ASSERT_NE(ui.main, nullptr) << "the player's interface was not made";
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return ui.main->isExposed(); }));

  ASSERT_TRUE(QMetaObject::invokeMethod(ui.main, "fOpenSettingsWindow"));
  QQuickWindow* settings = settingsWindowOf(ui.main);
  ASSERT_NE(settings, nullptr);
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return settings->isExposed(); }));
  // It opens over the player, centred on it.
  EXPECT_EQ(settings->transientParent(), ui.main);
  const QPoint offset = settings->geometry().center() - ui.main->geometry().center();
  EXPECT_LE(offset.manhattanLength(), 2) << offset.x() << "," << offset.y();

  auto* items = qobject_cast<UiSettingElementModelList*>(settings->property("pSettingsItems").value<QObject*>());
  ASSERT_NE(items, nullptr);
  const std::vector<UiSettingElementModel*> elements = items->settingElements();
  ASSERT_EQ(elements.size(), 12u);
  QDir().mkpath(QString::fromUtf8(LKV_SCREENSHOTS_DIR));
  // The first three are the framework's pages; the player's nine follow.
  for (int index = 3; index < static_cast<int>(elements.size()); ++index) {
    UiSettingElementModel* element = elements[static_cast<size_t>(index)];
    const QString text = element->buttonText();
    SCOPED_TRACE(text.toStdString());
    ASSERT_TRUE(QMetaObject::invokeMethod(settings, "fOpenTab", Q_ARG(QVariant, index)));
    // Leaving a page never asks: opening pages makes no pending change.
    EXPECT_EQ(settings->property("pActiveDialog").value<QObject*>(), nullptr);
    ASSERT_EQ(settings->property("pCurrentIndex").toInt(), index);
    ASSERT_TRUE(lkvtest::uiWaitFor([&] { return element->componentObj() != nullptr; }));
    auto* page = qobject_cast<QQuickItem*>(element->componentObj());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->property("pTitle").toString(), text);
    EXPECT_TRUE(page->isVisible());
    EXPECT_FALSE(confIsModified());
    ASSERT_TRUE(lkvtest::uiWaitForFrame(settings));
    const QImage shot = settings->grabWindow();
    const QString path = (QString::fromUtf8(LKV_SCREENSHOTS_DIR) + QStringLiteral("/settings-")) + fileStem(text) + ".png";
    ASSERT_TRUE(shot.save(path)) << path.toStdString();
    // The page's side of the window shows more than a plain background.
    const QImage pageArea = shot.copy(QRect(page->mapToScene(QPointF(0, 0)).toPoint(), page->size().toSize()));
    EXPECT_GT(lkvtest::uiColourCount(pageArea), 8u) << path.toStdString() << " looks blank";
  }
  ASSERT_TRUE(QMetaObject::invokeMethod(settings, "fCloseWindow"));
  EXPECT_TRUE(lkvtest::uiWaitFor([&] { return settingsWindowOf(ui.main) == nullptr; }));
}

// Opens the settings window on a tab (by button id or index) and gives back that tab's page.
QQuickItem* openSettingsOn(QQuickWindow* main, const QVariant& tab, QQuickWindow** settingsOut) {
  if (!settingsWindowOf(main)) QMetaObject::invokeMethod(main, "fOpenSettingsWindow");
  QQuickWindow* settings = settingsWindowOf(main);
  if (!settings) return nullptr;
  *settingsOut = settings;
  QMetaObject::invokeMethod(settings, "fOpenTab", Q_ARG(QVariant, tab));
  auto* items = qobject_cast<UiSettingElementModelList*>(settings->property("pSettingsItems").value<QObject*>());
  const int index = settings->property("pCurrentIndex").toInt();
  if (!items || index < 0) return nullptr;
  UiSettingElementModel* element = items->settingElements().at(static_cast<size_t>(index));
  if (!lkvtest::uiWaitFor([&] { return element->componentObj() != nullptr; })) return nullptr;
  return qobject_cast<QQuickItem*>(element->componentObj());
}

// Saves the settings window as it is drawn into the screenshots folder, then closes it.
void saveShotAndClose(QQuickWindow* main, QQuickWindow* settings, const char* file) {
  ASSERT_TRUE(lkvtest::uiWaitForFrame(settings));
  settings->grabWindow().save((QString::fromUtf8(LKV_SCREENSHOTS_DIR) + QStringLiteral("/")) + QLatin1String(file));
  QMetaObject::invokeMethod(settings, "fCloseWindow");
  EXPECT_TRUE(lkvtest::uiWaitFor([&] { return settingsWindowOf(main) == nullptr; }));
}

// The devices page shows the host's lists, each starting with the system's default device, which the
// empty configuration selects.
TEST(PlrSettingsWindow, DevicesPageListsStartWithTheDefaultDevice) {
  PlayerUi& ui = playerUi();
  ASSERT_NE(ui.main, nullptr) << "the player's interface was not made";
  QQuickWindow* settings = nullptr;
  QQuickItem* page = openSettingsOn(ui.main, 4, &settings);
  ASSERT_NE(page, nullptr);
  ASSERT_EQ(page->objectName(), "audioSettings");
  const struct {
    const char* combo;
    int rows;
    const char* second;
  } lists[] = {{"speakerDevice", 3, "Speakers (Built-in Audio)"},
               {"microphoneDevice", 2, "Microphone (Built-in)"},
               {"cameraDevice", 2, "Front Camera"}};
  for (const auto& list : lists) {
    SCOPED_TRACE(list.combo);
    auto* combo = page->findChild<QQuickItem*>(QString::fromLatin1(list.combo));
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo->property("count").toInt(), list.rows);
    EXPECT_EQ(combo->property("currentIndex").toInt(), 0);
    EXPECT_EQ(combo->property("currentText").toString(), "System default");
    QString second;
    ASSERT_TRUE(QMetaObject::invokeMethod(combo, "textAt", Q_RETURN_ARG(QString, second), Q_ARG(int, 1)));
    EXPECT_EQ(second, list.second);
  }
  EXPECT_FALSE(page->property("pEnableSave").toBool());
  saveShotAndClose(ui.main, settings, "settings-devices-lists.png");
}

// The gamepad page as a user uses it: vibration switched off with its switch and "Auto" chosen in
// the combo box, saved with the page's button: both reach the configuration file.
TEST(PlrSettingsWindow, GamepadPageSaveReachesTheConfigurationFile) {
  PlayerUi& ui = playerUi();
  ASSERT_NE(ui.main, nullptr) << "the player's interface was not made";
  QQuickWindow* settings = nullptr;
  QQuickItem* page = openSettingsOn(ui.main, 5, &settings);
  ASSERT_NE(page, nullptr);
  ASSERT_EQ(page->objectName(), "gamepadSettings");
  ASSERT_TRUE(lkvtest::uiWaitForFrame(settings));
  auto* vibration = page->findChild<QQuickItem*>(QStringLiteral("gamepadVibration"));
  ASSERT_NE(vibration, nullptr);
  ASSERT_TRUE(vibration->property("checked").toBool());
  lkvtest::uiClickItem(settings, vibration->property("indicator").value<QQuickItem*>());
  EXPECT_FALSE(vibration->property("checked").toBool());
  // The stored "Off" shows as row 2; "Auto" is row 0, picked as the combo box's activation does.
  auto* native = page->findChild<QQuickItem*>(QStringLiteral("nativeGamepad"));
  ASSERT_NE(native, nullptr);
  EXPECT_EQ(native->property("currentIndex").toInt(), 2);
  native->setProperty("currentIndex", 0);
  ASSERT_TRUE(QMetaObject::invokeMethod(native, "activated", Q_ARG(int, 0)));
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return page->property("pEnableSave").toBool(); }));
  const std::string conf = ui.dataDir + "/larkvale.conf";
  EXPECT_NE(lkvtest::readFile(conf).find("lkv.enable_native_gamepad=\"0\""), std::string::npos);
  lkvtest::uiClickItem(settings, page->property("pSaveButton").value<QQuickItem*>());
  EXPECT_TRUE(lkvtest::uiWaitFor([&] { return !confIsModified(); }));
  const std::string text = lkvtest::readFile(conf);
  EXPECT_NE(text.find("lkv.enable_native_gamepad=\"2\""), std::string::npos) << text;
  EXPECT_NE(text.find("lkv.enable_gamepad_vibration=\"0\""), std::string::npos) << text;
  EXPECT_NE(text.find("lkv.enable_gamepad_detection=\"0\""), std::string::npos) << text;
  EXPECT_FALSE(page->property("pEnableSave").toBool());
  saveShotAndClose(ui.main, settings, "settings-gamepad-saved.png");
}

// The item of that object name drawn under root (items a repeater makes are not its objects' children).
QQuickItem* itemNamed(QQuickItem* root, const QString& name) {
  if (!root) return nullptr;
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems())
    if (QQuickItem* found = itemNamed(child, name)) return found;
  return nullptr;
}

// The first text drawn under root ("" when none).
QString firstText(QQuickItem* root) {
  const QVariant text = root->property("text");
  if (text.isValid() && !text.toString().isEmpty()) return text.toString();
  for (QQuickItem* child : root->childItems()) {
    const QString found = firstText(child);
    if (!found.isEmpty()) return found;
  }
  return QString();
}

// The text of the settings window's toast while it shows ("" when hidden).
QString toastText(QQuickWindow* settings) {
  QQuickItem* toast = itemNamed(settings->contentItem(), QStringLiteral("toast"));
  return toast && toast->isVisible() ? firstText(toast) : QString();
}

// The advanced page's ADB switch, saved: the page asks the guest and leaves nothing pending, so a click
// on another tab before the guest answers asks no question; the answer, arriving on a thread of the
// guest-call pool, has the player store the switch, and the page tells the user.
TEST(PlrSettingsWindow, AdvancedPageSaveLeavesNothingToDiscardAndTheGuestsAnswerStoresIt) {
  PlayerUi& ui = playerUi();
  ASSERT_NE(ui.main, nullptr) << "the player's interface was not made";
  QQuickWindow* settings = nullptr;
  QQuickItem* page = openSettingsOn(ui.main, 10, &settings);
  ASSERT_NE(page, nullptr);
  ASSERT_EQ(page->objectName(), "advanceSetting");
  // The window the guest's answers go to, as the window told the backend when it opened.
  ASSERT_EQ(plrCtx()->settingsWindow, settings);
  ASSERT_TRUE(lkvtest::uiWaitForFrame(settings));
  auto* adb = page->findChild<QQuickItem*>(QStringLiteral("adbSwitch"));
  ASSERT_NE(adb, nullptr);
  QQuickItem* indicator = adb->property("indicator").value<QQuickItem*>();
  ASSERT_NE(indicator, nullptr);
  lkvtest::uiClickItem(settings, indicator);
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return page->property("pEnableSave").toBool(); }));
  EXPECT_TRUE(confIsPropModified("lkv.enable_adb_access"));
  auto* save = page->property("pSaveButton").value<QQuickItem*>();
  ASSERT_NE(save, nullptr);
  // The guest's side of the channel: one request posted, which the ADB call is written into.
  static std::vector<uint8_t> reply(kGcallBufferSize);  // a posted request outlives the test
  uint32_t replyLength = 0;
  gcallOnRequest(7, nullptr, 0, reply.data(), &replyLength);
  lkvtest::uiClickItem(settings, save);
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return !page->property("pEnableSave").toBool(); }));
  EXPECT_EQ(page->property("pAnswersExpected").toInt(), 1);
  EXPECT_TRUE(adb->property("checked").toBool());
  EXPECT_FALSE(confIsModified());
  const std::string conf = ui.dataDir + "/larkvale.conf";
  EXPECT_EQ(lkvtest::readFile(conf).find("lkv.enable_adb_access=\"1\""), std::string::npos);

  // Preferences, clicked before the guest answers: no question, the tab shows.
  QQuickItem* preferencesTab = itemNamed(settings->contentItem(), QStringLiteral("tab_3"));
  ASSERT_NE(preferencesTab, nullptr);
  lkvtest::uiClickItem(settings, preferencesTab);
  EXPECT_TRUE(lkvtest::uiWaitFor([&] { return settings->property("pCurrentIndex").toInt() == 3; }, 5000));
  EXPECT_EQ(settings->property("pActiveDialog").value<QObject*>(), nullptr) << "a question after a save";

  std::thread([] { plrOnEnableAdbCompletedHcall(0); }).join();
  EXPECT_TRUE(lkvtest::uiWaitFor([&] { return page->property("pAnswersExpected").toInt() == 0; }));
  EXPECT_NE(lkvtest::readFile(conf).find("lkv.enable_adb_access=\"1\""), std::string::npos);
  EXPECT_FALSE(confIsModified());
  EXPECT_TRUE(lkvtest::uiWaitFor([&] { return toastText(settings) == "Changes saved"; }));
  EXPECT_TRUE(adb->property("checked").toBool());
  saveShotAndClose(ui.main, settings, "settings-advanced-saved.png");
  EXPECT_EQ(plrCtx()->settingsWindow, nullptr);
}

// The guest's report that it cleared app data reaches the open advanced page, which tells the user; a
// report while the window is closed goes nowhere.
TEST(PlrSettingsWindow, AppDataClearedReachesTheAdvancedPage) {
  PlayerUi& ui = playerUi();
  ASSERT_NE(ui.main, nullptr) << "the player's interface was not made";
  std::thread([] { plrOnClearAppDataCompletedHcall(0); }).join();
  QCoreApplication::processEvents();
  const struct {
    int status;
    const char* shown;
  } reports[] = {{0, "App data cleared"}, {5, "Failed to clear app data"}};
  QQuickWindow* settings = nullptr;
  QQuickItem* page = openSettingsOn(ui.main, 10, &settings);
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(lkvtest::uiWaitForFrame(settings));
  for (const auto& report : reports) {
    SCOPED_TRACE(report.shown);
    std::thread([status = report.status] { plrOnClearAppDataCompletedHcall(status); }).join();
    EXPECT_TRUE(lkvtest::uiWaitFor([&] { return toastText(settings) == report.shown; }))
        << toastText(settings).toStdString();
  }
  saveShotAndClose(ui.main, settings, "settings-advanced-app-data-cleared.png");
}

// The settings entry of the top bar's menu, clicked: the player holds the main window's loss of the
// keyboard for no deactivation while the settings window comes, and no longer once it is up.
TEST(PlrSettingsWindow, TopBarMenuOpensSettingsAndTheInitializingFlagEndsOnceItIsUp) {
  PlayerUi& ui = playerUi();
  ASSERT_NE(ui.main, nullptr) << "the player's interface was not made";
  PlrBackend* backend = plrCtx()->backend;
  ASSERT_NE(backend, nullptr);
  ASSERT_EQ(settingsWindowOf(ui.main), nullptr);
  std::vector<bool> seen;
  QObject watcher;
  QObject::connect(backend, &PlrBackend::settingWindowInitializingChanged, &watcher,
                   [&] { seen.push_back(backend->property("pSettingWindowInitializing").toBool()); });
  ASSERT_TRUE(lkvtest::uiWaitForFrame(ui.main));
  QQuickItem* menuButton = itemNamed(ui.main->contentItem(), QStringLiteral("topbar_menu"));
  ASSERT_NE(menuButton, nullptr);
  lkvtest::uiClickItem(ui.main, menuButton);
  QQuickWindow* menu = nullptr;
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return (menu = lkvtest::uiFindWindow(QStringLiteral("hamburgerMenu"))) != nullptr; }));
  ASSERT_TRUE(lkvtest::uiWaitForFrame(menu));
  QQuickItem* entry = itemNamed(menu->contentItem(), QStringLiteral("menu_settings"));
  ASSERT_NE(entry, nullptr);
  lkvtest::uiClickItem(menu, entry);
  QQuickWindow* settings = nullptr;
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return (settings = settingsWindowOf(ui.main)) != nullptr; }));
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return settings->isExposed() && settings->isActive(); }));
  EXPECT_TRUE(lkvtest::uiWaitFor([&] { return !backend->property("pSettingWindowInitializing").toBool(); }));
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  saveShotAndClose(ui.main, settings, "settings-from-the-menu.png");
  EXPECT_FALSE(backend->property("pSettingWindowInitializing").toBool());
}

}  // namespace
