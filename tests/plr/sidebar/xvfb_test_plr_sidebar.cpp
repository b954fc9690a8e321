// The side bar's actions: eco mode and the saved mute state, airplane mode and its Restart dialog on
// the virtual clock, screenshots and the media folder, the memory-trim toast and screen translation.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTest>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "conf/conf.h"
#include "gcall/gcall.h"
#include "log_capture.h"
#include "plr/apps/plr_apps.h"
#include "plr/plr.h"
#include "plr/windows/plr_backend.h"
#include "plr_test_data.h"
#include "test_support.h"
#include "ui/ui.h"
#include "ui/ui_types.h"
#include "ui_test_support.h"
#include "stats_recorder.h"

namespace fs = std::filesystem;

// The main window: records the toasts and answers called on it.
class SidebarMainWindow : public QQuickWindow {
  Q_OBJECT
 public:
  std::vector<std::string> calls;
  Q_INVOKABLE void fShowMemoryTrimmedToast(const QVariant& a) { note("fShowMemoryTrimmedToast", a); }
  Q_INVOKABLE void fShowAirplaneSettingChangedToast(const QVariant& a) { note("fShowAirplaneSettingChangedToast", a); }
  Q_INVOKABLE void fShowAirplaneSettingNotSavedToast(const QVariant& a) { note("fShowAirplaneSettingNotSavedToast", a); }
  Q_INVOKABLE void fShowToast(const QVariant& a) { note("fShowToast", a); }
  Q_INVOKABLE void fTranslatedImageResponse(const QVariant& a) { note("fTranslatedImageResponse", a); }

 private:
  void note(const char* name, const QVariant& a) { calls.push_back(std::string(name) + "(" + a.toString().toStdString() + ")"); }
};

namespace {

// The buffer is never freed: a call of the main thread that found no request posted is written into it
// by the guest-call module's own sender thread, which is never joined, so a buffer destroyed at the
// program's exit could still be written (and the tool sees that thread's last write unordered with it).
void guestReady() {
  static uint8_t reply[kGcallBufferSize];
  uint32_t length = 0;
  gcallOnRequest(7, nullptr, 0, reply, &length);
}

// A guest that takes every call: posts its request again and again while the test runs.
class GuestFeeder {
 public:
  GuestFeeder() : thread_([this] {
      while (!stop_) {
        guestReady();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }) {}
  ~GuestFeeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class SidebarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lkvtest::uiTestApp();
    ASSERT_NO_FATAL_FAILURE(plrtest::makeDataDir(
        "lkv.instance.Pie64.display_name=\"Pie64\"\nlkv.instance.Pie64.max_fps=\"60\"\n", &dataDir_));
    ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
    ASSERT_EQ(uiInit(), 0);
    backend_ = std::make_unique<PlrBackend>(nullptr, nullptr);
    main_ = std::make_unique<SidebarMainWindow>();
    main_->setColor(QColor("#1b1e2b"));
    main_->setGeometry(60, 60, 900, 560);
    ASSERT_TRUE(lkvtest::uiShowAndWait(main_.get()));
    PlrContext* ctx = plrCtx();
    ctx->instanceName = "Pie64";
    ctx->mainWindow = main_.get();
    ctx->hidden = false;
    ctx->muted = false;
    ctx->volume = 7;
  }
  void TearDown() override {
    for (QWindow* w : QGuiApplication::topLevelWindows())
      if (auto* d = qobject_cast<UiDialogWindow*>(w)) d->close();
    QTest::qWait(20);
    xtimeSetClock(nullptr);
    plrCtx()->mainWindow = nullptr;
  }
  std::vector<std::string> taken() {
    QTest::qWait(20);
    std::vector<std::string> out;
    out.swap(main_->calls);
    return out;
  }
  static UiDialogWindow* waitForDialog(int ms = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
      for (QWindow* w : QGuiApplication::topLevelWindows())
        if (auto* d = qobject_cast<UiDialogWindow*>(w); d && d->isExposed()) {
          QTest::qWait(150);
          return d;
        }
      QTest::qWait(10);
    }
    return nullptr;
  }
  std::string dataDir_;
  std::unique_ptr<SidebarMainWindow> main_;
  std::unique_ptr<PlrBackend> backend_;
  GuestFeeder guest_;
};

// Eco mode mutes an unmuted guest; off again, the guest gets the sound the user has then: the one from
// before, or the one the user set meanwhile. Eco mode's own mute, the guest's report of it and the
// eco pop-up's sound switch are not the user's.
TEST_F(SidebarTest, EcoModeOffGivesBackTheSoundTheUserHas) {
  struct Case {
    const char* what;
    bool mutedOn;                        // the player's mute when eco mode goes on
    std::function<void()> meanwhile;     // what happens while it is on
    const char* onVolume;                // the volume call going on, or null
    const char* offVolume;               // the volume call going off, or null
  } cases[] = {
      {"muted", true, nullptr, nullptr, nullptr},
      {"sound on", false, nullptr, "gcallSetVolumeRpc(1, 7)", "gcallSetVolumeRpc(0, 7)"},
      {"sound on, the guest reports the mute", false, [] { plrCtx()->muted = true; }, "gcallSetVolumeRpc(1, 7)",
       "gcallSetVolumeRpc(0, 7)"},
      {"muted, the user unmutes", true, [] { plrSetGuestVolume(false, 7, 15); }, nullptr, nullptr},
      {"sound on, the user mutes", false, [] { plrSetGuestVolume(true, 7, 15); }, "gcallSetVolumeRpc(1, 7)", nullptr},
      {"sound on, the sound switch on", false, [this] { backend_->forceMuteUnmute(false); }, "gcallSetVolumeRpc(1, 7)",
       nullptr},
      {"muted, the sound switch on", true, [this] { backend_->forceMuteUnmute(false); }, nullptr,
       "gcallSetVolumeRpc(1, 7)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plrCtx()->muted = c.mutedOn;
    plrCtx()->volume = 7;
    lkvtest::LogCapture on(XLOG_TAG_GCALL, XLOG_I);
    backend_->enableEcoMode(true, 12);
    EXPECT_EQ(on.contains(XLOG_I, "gcallSetVolumeRpc"), c.onVolume != nullptr);
    if (c.onVolume) {
      EXPECT_TRUE(on.contains(XLOG_I, c.onVolume));
    }
    EXPECT_TRUE(on.contains(XLOG_I, "gcallSetMaxFpsRpc(12)"));
    EXPECT_TRUE(plrCtx()->ecoMode);
    EXPECT_EQ(backend_->getEcoModeMaxFps(), 12);
    EXPECT_NE(lkvtest::readFile(dataDir_ + "/larkvale.conf").find("eco_mode_max_fps=\"12\""), std::string::npos);
    if (c.meanwhile) c.meanwhile();
    lkvtest::LogCapture off(XLOG_TAG_GCALL, XLOG_I);
    backend_->enableEcoMode(false, 0);
    EXPECT_EQ(off.contains(XLOG_I, "gcallSetVolumeRpc"), c.offVolume != nullptr);
    if (c.offVolume) {
      EXPECT_TRUE(off.contains(XLOG_I, c.offVolume));
    }
    EXPECT_TRUE(off.contains(XLOG_I, "gcallSetMaxFpsRpc(60)"));
    EXPECT_FALSE(plrCtx()->ecoMode);
  }
}

// A side-bar setting that cannot be written is in use all the same, and the window says it is not saved.
TEST_F(SidebarTest, ASideBarSettingThatCannotBeSavedIsInUseAndToldSo) {
  struct Row {
    const char* what;
    std::function<void()> act;
    const char* told;
    const char* inUse;  // the guest's call
  };
  const Row rows[] = {
      {"airplane mode", [this] { backend_->setAirplaneModeSetting(true); }, "fShowAirplaneSettingNotSavedToast(true)",
       "gcallSetAirplaneModeRpc(1)"},
      {"eco mode's frame rate as eco mode goes on", [this] { backend_->enableEcoMode(true, 13); },
       "fShowToast(The setting could not be saved.)", "gcallSetMaxFpsRpc(13)"},
      {"eco mode's frame rate from its popup", [this] { EXPECT_FALSE(backend_->setEcoModeMaxFps(14)); }, nullptr,
       "gcallSetMaxFpsRpc(14)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    lkvtest::LogCapture log(lkvtest::kLogAnyTag, XLOG_I);
    // A folder where the configuration's temporary file goes: the commit fails.
    const std::string blocked = dataDir_ + "/larkvale.conf-temp";
    std::filesystem::create_directories(blocked);
    row.act();
    std::filesystem::remove_all(blocked);
    EXPECT_EQ(taken(), row.told ? std::vector<std::string>{row.told} : std::vector<std::string>{});
    EXPECT_TRUE(log.contains(XLOG_I, row.inUse));
    confDiscard();
  }
  backend_->enableEcoMode(false, 0);
  taken();
}

TEST_F(SidebarTest, AirplaneModeOffAfterMoreThanSevenDaysOffersARestart) {
  XtimeManualClock clock(xtimeSecToUs(1700000000), 0);
  xtimeSetClock(&clock);
  for (int64_t seconds : {604800, 604801}) {
    lkvtest::LogCapture log(lkvtest::kLogAnyTag, XLOG_D);
    lkvtest::StatsRecorder stats;
    backend_->setAirplaneModeSetting(true);
    EXPECT_TRUE(confGetInstanceBool("airplane_mode_active"));
    clock.advanceUs(xtimeSecToUs(seconds));
    backend_->setAirplaneModeSetting(false);
    EXPECT_FALSE(confGetInstanceBool("airplane_mode_active"));
    EXPECT_TRUE(log.contains(XLOG_I, "Last airplane mode active time: " + std::to_string(seconds)));
    EXPECT_TRUE(log.contains(XLOG_I, "gcallSetAirplaneModeRpc(1)"));
    EXPECT_TRUE(log.contains(XLOG_I, "gcallSetAirplaneModeRpc(0)"));
    EXPECT_TRUE(log.contains("stats /game_deck/miscellaneousstats: sidebar_stats, airplane_mode_changed, disable, "));
    EXPECT_EQ(taken(), (std::vector<std::string>{"fShowAirplaneSettingChangedToast(true)",
                                                 "fShowAirplaneSettingChangedToast(false)"}));
    UiDialogWindow* dialog = waitForDialog(seconds > 604800 ? 5000 : 300);
    ASSERT_EQ(dialog != nullptr, seconds > 604800);
    if (dialog) {
      EXPECT_EQ(dialog->dialogType(), 4);
      EXPECT_TRUE(log.contains(XLOG_I, "Restart required"));
      const QImage shot = lkvtest::uiGrab(dialog, QStringLiteral("plr_airplane_restart_dialog"));
      QDir().mkpath(LKV_SCREENSHOTS_DIR);
      shot.save((QString::fromUtf8(LKV_SCREENSHOTS_DIR) + QStringLiteral("/plr_airplane_restart_dialog.png")));
      ASSERT_FALSE(shot.isNull());
      EXPECT_GT(shot.pixelColor(shot.width() / 2, shot.height() / 2).alpha(), 0);
      dialog->close();
    }
  }
  // The time is written only when the mode goes on: a second switch-off measures from the same moment.
  EXPECT_NE(lkvtest::readFile(dataDir_ + "/larkvale.conf").find("airplane_mode_active_time=\""), std::string::npos);
}

TEST_F(SidebarTest, ScreenshotStoresTheDefaultFolderBeforeAskingTheGuest) {
  const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation) + "/Larkvale";
  EXPECT_EQ(backend_->getMediaFolder(), pictures);
  confSetString("lkv.media_folder", "");
  lkvtest::LogCapture log(XLOG_TAG_GCALL, XLOG_I);
  backend_->takeScreenshot("");
  EXPECT_TRUE(log.contains(XLOG_I, "gcallTakeScreenshotRpc()"));
  EXPECT_EQ(confGetString("lkv.media_folder"), pictures.toStdString());
  EXPECT_NE(lkvtest::readFile(dataDir_ + "/larkvale.conf").find("lkv.media_folder=\"" + pictures.toStdString()),
            std::string::npos);
  EXPECT_TRUE(fs::is_directory(pictures.toStdString()));
  confSetString("lkv.media_folder", "/srv/shots/");
  EXPECT_EQ(backend_->getMediaFolder(), "/srv/shots/");
}

TEST_F(SidebarTest, MemoryTrimToastOnlyFromOneMegabyte) {
  lkvtest::LogCapture log(XLOG_TAG_PLR, XLOG_W);
  plrSidebarShowTrimmedMemory(1048575);
  // Less than a megabyte is not called negative.
  EXPECT_TRUE(log.contains(XLOG_W, "Memory trimmed is below 1 MB! Not showing toast"));
  EXPECT_FALSE(log.contains(XLOG_W, "Memory trimmed is negative! Not showing toast"));
  plrSidebarShowTrimmedMemory(-5 * 1048576);
  EXPECT_TRUE(log.contains(XLOG_W, "Memory trimmed is negative! Not showing toast"));
  plrSidebarShowTrimmedMemory(3 * 1048576 + 5);
  EXPECT_EQ(taken(), std::vector<std::string>{"fShowMemoryTrimmedToast(3)"});
}

TEST_F(SidebarTest, TranslationAnswersReachTheImageProviderAndTheWindow) {
  // No cloud here: the request fails and the window shows its error state.
  plrSidebarOnTranslatedImage(101, "");
  QImage small(40, 30, QImage::Format_RGB32);
  small.fill(Qt::red);
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  small.save(&buffer, "JPEG");
  plrSidebarOnTranslatedImage(0, jpeg.toStdString());
  QTest::qWait(20);
  EXPECT_EQ(plrSidebarImageProvider()->image().size(), QSize(40, 30));
  // A body that is no JPEG stores an empty picture and still answers success.
  plrSidebarOnTranslatedImage(0, "not a picture");
  QTest::qWait(20);
  EXPECT_TRUE(plrSidebarImageProvider()->image().isNull());
  EXPECT_EQ(taken(), (std::vector<std::string>{"fTranslatedImageResponse(false)", "fTranslatedImageResponse(true)",
                                               "fTranslatedImageResponse(true)"}));
}

}  // namespace

#include "xvfb_test_plr_sidebar.moc"
