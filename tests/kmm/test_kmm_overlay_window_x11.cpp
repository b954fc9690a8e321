// The key overlay and the player's window on a virtual display: the guest may boot (key mapping
// starts) before or after the player's window is made; either way the overlay ends over that window,
// shows the active scheme's keys, lays the render area out once and follows the window's moves.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickWindow>
#include <QTest>
#include <boost/json.hpp>

#include <memory>
#include <mutex>
#include <string>

#include "conf/conf.h"
#include "kmm/kmm.h"
#include "kmm/kmm_cfg.h"
#include "kmm/kmm_internal.h"
#include "kmm/kmm_overlay.h"
#include "test_support.h"
#include "ui/ui.h"
#include "ui_test_support.h"
#include "xpl/xbuild.h"
#include "xpl/xpl.h"

namespace json = boost::json;

namespace {

constexpr char kPackage[] = "com.example.game";

class KmmOverlayWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lkvtest::uiTestApp();
    const std::string dir = lkvtest::makeTempDir("overlay_window");
    // Key mapping watches the scheme folders of the data folder.
    xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "UserDefinedDir", lkvtest::makeTempDir("data"));
    lkvtest::writeFile(dir + "/larkvale.conf", "");
    ASSERT_EQ(confInit(dir + "/larkvale.conf", false, false), 0);
    confSetBool("lkv.key_controls_overlay_enabled", true);
    uiInit();
  }

  void SetUp() override {
    // The overlay is made once per process: each test starts from none.
    KmmOverlayState& s = kmmOverlayState();
    delete s.overlayWindow;
    s = KmmOverlayState();
    KmmContext& k = kmmCtx();
    std::lock_guard<std::recursive_mutex> lock(k.lock);
    k.playerWindow = nullptr;
    k.package = kPackage;
    k.currentCfg = kmmCfgFromJson(
        kPackage, json::parse(lkvtest::schemeFileText(R"([{"Type": "Tap", "X": 50, "Y": 50, "Key": "A", "ShowOnOverlay": true}])")));
    k.gamepadControls[kPackage] = 0;
  }

  void TearDown() override { kmmSetPlayerWindow(nullptr); }

  // The player's main window, shown at (100, 100).
  static std::unique_ptr<QQuickWindow> makePlayer() {
    auto w = std::make_unique<QQuickWindow>();
    w->setGeometry(100, 100, 800, 450);
    EXPECT_TRUE(lkvtest::uiShowAndWait(w.get()));
    return w;
  }

  // kmmInit as the boot's worker calls it, its queued set-up run.
  void bootKeyMapping() {
    kmmInit(nullptr, [this] { ++relayouts; });
    ASSERT_TRUE(QTest::qWaitFor([] { return kmmOverlayState().overlayWindow != nullptr; }, 30000));
  }

  static QQuickWindow* overlay() { return kmmOverlayState().overlayWindow; }

  // The overlay over `player`, showing the scheme's item, the render area laid out once, following moves.
  void expectOverPlayer(QQuickWindow* player) {
    ASSERT_EQ(overlay()->transientParent(), player);
    EXPECT_EQ(kmmOverlayState().itemPlacements.size(), 1);
    EXPECT_TRUE(overlay()->isVisible());
    EXPECT_EQ(relayouts, 1);
    kmmOverlayMove(10, 40);
    player->setPosition(200, 120);
    // The X server confirms the move later.
    EXPECT_TRUE(QTest::qWaitFor([] { return overlay()->position() == QPoint(210, 160); }, 30000))
        << overlay()->position().x() << ", " << overlay()->position().y();
  }

  int relayouts = 0;
};

}  // namespace

TEST_F(KmmOverlayWindow, GuestBootsBeforeThePlayerWindowIsMade) {
  bootKeyMapping();
  kmmOverlayRebuild(kmmCtx().currentCfg);
  EXPECT_FALSE(overlay()->isVisible()) << "no window to stand over yet";
  EXPECT_EQ(relayouts, 0) << "nothing was shown";

  const std::unique_ptr<QQuickWindow> player = makePlayer();
  kmmSetPlayerWindow(player.get());
  expectOverPlayer(player.get());
  kmmSetPlayerWindow(player.get());
  EXPECT_EQ(relayouts, 1) << "the same window again changes nothing";
}

TEST_F(KmmOverlayWindow, PlayerWindowIsMadeBeforeTheGuestBoots) {
  const std::unique_ptr<QQuickWindow> player = makePlayer();
  kmmSetPlayerWindow(player.get());
  bootKeyMapping();
  expectOverPlayer(player.get());
}

TEST_F(KmmOverlayWindow, PlayerThatStartedHiddenShowsTheOverlayWhenShown) {
  auto player = std::make_unique<QQuickWindow>();
  player->setGeometry(100, 100, 800, 450);
  kmmSetPlayerWindow(player.get());
  bootKeyMapping();
  EXPECT_EQ(kmmOverlayState().itemPlacements.size(), 1);
  EXPECT_FALSE(overlay()->isVisible()) << "over a hidden player";
  EXPECT_EQ(relayouts, 0);
  ASSERT_TRUE(lkvtest::uiShowAndWait(player.get()));
  EXPECT_TRUE(overlay()->isVisible());
  EXPECT_EQ(relayouts, 1);
  player->hide();
  EXPECT_FALSE(overlay()->isVisible()) << "the overlay goes with the player";
}
