// The main window's state in the test process, on a virtual X display: orientation changes and the
// sizes they restore, another instance's resize request, the shake on the virtual clock, the cursor
// clip and lock, maximizing and restoring, the game orientation's JSON and the resize the player
// drives from the window's edges; the host cursor that the input-mapping runtime's pan and free look
// hide, show and put back, as the X server shows it.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>
#include <QTest>
#include <QWindow>
#include <qpa/qwindowsysteminterface.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "conf/conf.h"
#include "imap/imap.h"
#include "plr/plr.h"
#include "plr/windows/plr_callbacks.h"
#include "plr/windows/plr_window_state.h"
#include "plr/windows/plr_windows.h"
#include "plr_test_data.h"
#include "x_pointer.h"
#include "ui_test_support.h"

namespace {

// A main window of the test's own with the player's frame (margins 1, 33, 33, 1; 16:9 guest), a render
// window inside it and a recording pointer grab.
struct StateFixture : ::testing::Test {
  std::unique_ptr<QQuickWindow> window;
  QWindow* render = nullptr;
  std::string dataDir;
  std::vector<std::string> grabs;

  void SetUp() override {
    lkvtest::uiTestApp();
    ASSERT_NO_FATAL_FAILURE(plrtest::makeDataDir("lkv.instance.Pie64.display_name=\"Pie64\"\n", &dataDir));
    ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
    window = std::make_unique<QQuickWindow>();
    render = new QWindow(window.get());
    plrtest::useStandardFrame(window.get());
    PlrContext* ctx = plrCtx();
    ctx->renderWindow = render;
    ctx->orientation = 0;
    ctx->cursorLocked = false;
    ctx->sizeBeforeRotation = ctx->sizeAfterRotation = QSize();
    window->setGeometry(100, 100, 1314, 754);
    plrSetPointerGrabForTest({[this](QWindow* w) {
                                grabs.push_back(w == render ? "confine render" : "confine other");
                                return true;
                              },
                              [this] { grabs.push_back("release"); }});
  }
  void TearDown() override {
    plrSetPointerGrabForTest({});
    PlrContext* ctx = plrCtx();
    ctx->mainWindow = nullptr;
    ctx->renderWindow = nullptr;
    window.reset();
    plrSetState(PLR_STATE_INITIALIZING);
  }
};

TEST_F(StateFixture, PortraitAndBackRestoresTheSizeAfterAResizeTheHeightLeads) {
  plrOnOrientationChanged(1, false);
  // 720 rows of render area at 9:16 with the frame: 439 wide, centred on the old window.
  EXPECT_EQ(window->geometry(), QRect(100 + (1314 - 439) / 2, 100, 439, 754));
  EXPECT_FLOAT_EQ(plrCtx()->aspectRatio, 720.0f / 1280.0f);
  EXPECT_EQ(plrCtx()->resizeEdge, 1);
  plrOnOrientationChanged(0, false);
  EXPECT_EQ(window->size(), QSize(1314, 754)) << "straight back: the earlier size exactly";

  plrOnOrientationChanged(1, false);
  window->resize(400, 700);
  plrOnOrientationChanged(0, false);
  // Resized in between: the width comes from the height, (700 - 34) x 16 / 9 + 34.
  EXPECT_EQ(window->size(), QSize(1218, 700));
  // The same orientation again (restoring after full screen) keeps the size.
  plrOnOrientationChanged(0, false);
  EXPECT_EQ(window->size(), QSize(1218, 700));
}

TEST_F(StateFixture, OrientationWhileMaximizedOnlyLaysOutAndALockedCursorIsClippedAgain) {
  plrCtx()->maximized = true;
  plrOnOrientationChanged(3, true);
  EXPECT_EQ(window->size(), QSize(1314, 754)) << "a maximized window keeps its size";
  EXPECT_EQ(plrCtx()->orientation, 3);
  EXPECT_TRUE(grabs.empty());
  plrCtx()->maximized = false;
  plrCtx()->cursorLocked = true;
  plrOnOrientationChanged(0, false);
  EXPECT_EQ(grabs, std::vector<std::string>{"confine render"});
}

TEST_F(StateFixture, ResizeRequestOfAPortraitWindowKeepsTheHeightAndIsApplied) {
  plrOnOrientationChanged(1, false);
  window->resize(400, 700);
  std::thread([] { plrResizeMainWindow(10, 20, 800, 600); }).join();
  QCoreApplication::processEvents();
  // (600 - 34) x 9 / 16 + 34 = 352.4 -> 352.
  EXPECT_EQ(window->geometry(), QRect(10, 20, 352, 600));
  plrOnOrientationChanged(0, false);
  std::thread([] { plrResizeMainWindow(30, 40, 800, 600); }).join();
  QCoreApplication::processEvents();
  EXPECT_EQ(window->geometry(), QRect(30, 40, 800, 600)) << "a landscape window takes the request as it is";
}

TEST_F(StateFixture, ShakeMovesTheRenderWindowTwentyTimesThenLaysItOut) {
  plrUpdateRenderWindowGeometry();
  const int base = render->x();
  XtimeManualClock clock(0, 0);
  xtimeSetClock(&clock);
  std::vector<int> xs;
  QObject::connect(render, &QWindow::xChanged, render, [&xs](int x) { xs.push_back(x); });
  std::atomic<bool> done{false};
  std::thread shaker([&done] {
    plrShakeRenderWindow();
    done = true;
  });
  // Each sleep ends when the clock moves past it; the moves are queued for this thread meanwhile.
  while (!done) {
    if (clock.waiterCount() > 0) clock.advanceUs(30000);
    else std::this_thread::yield();
  }
  shaker.join();
  EXPECT_GE(clock.steadyUs(), 20 * 30000);
  xtimeSetClock(nullptr);
  QCoreApplication::processEvents();
  std::vector<int> expected;
  const int d = static_cast<int>(window->screen()->devicePixelRatio() * 4);
  for (int i = 0; i < 20; ++i) expected.push_back(base + (i % 2 == 0 ? d : -d));
  expected.push_back(base);
  EXPECT_EQ(xs, expected);
}

TEST_F(StateFixture, ClipAndLockFollowTheLockRules) {
  // A release the runtime asks for keeps the user's lock.
  plrCtx()->cursorLocked = true;
  plrClipCursorToWindow(true, false);
  plrClipCursorToWindow(false, false);
  EXPECT_TRUE(plrPointerConfined());
  plrClipCursorToWindow(false, true);
  EXPECT_FALSE(plrCtx()->cursorLocked);
  EXPECT_FALSE(plrPointerConfined());
  EXPECT_EQ(grabs, (std::vector<std::string>{"confine render", "release"}));

  // The user's lock works only once the guest is ready.
  grabs.clear();
  plrToggleMouseCursorLock();
  EXPECT_FALSE(plrCtx()->cursorLocked);
  EXPECT_TRUE(grabs.empty());
  plrSetState(PLR_STATE_READY);
  plrToggleMouseCursorLock();
  EXPECT_TRUE(plrCtx()->cursorLocked);
  EXPECT_TRUE(plrPointerConfined());
  plrToggleMouseCursorLock();
  EXPECT_FALSE(plrPointerConfined());
  // Hiding the window drops a grab whatever the lock says.
  plrToggleMouseCursorLock();
  plrHideMainWindow(false);
  EXPECT_FALSE(plrPointerConfined());
  EXPECT_TRUE(plrCtx()->cursorLocked);
  EXPECT_EQ(grabs, (std::vector<std::string>{"confine render", "release", "confine render", "release"}));
  plrCtx()->hidden = false;
}

TEST_F(StateFixture, FullScreenTogglesBackToTheWindowStateAndReclipsTheCursor) {
  plrSetState(PLR_STATE_READY);
  plrToggleMouseCursorLock();
  grabs.clear();
  plrToggleFullScreen(false);
  EXPECT_TRUE(plrCtx()->fullScreen);
  plrToggleFullScreen(false);
  EXPECT_FALSE(plrCtx()->fullScreen);
  EXPECT_EQ(grabs, (std::vector<std::string>{"confine render", "confine render"}));
  plrToggleMouseCursorLock();
  grabs.clear();
  plrToggleFullScreen(true);
  plrToggleFullScreen(true);
  EXPECT_EQ(grabs, std::vector<std::string>{}) << "no lock: nothing to confine, nothing held";
}

TEST_F(StateFixture, RestoreFromMaximizedOnlyOnceAndTheCursorStyleComesBack) {
  plrShowMaximized();
  EXPECT_TRUE(plrCtx()->maximized);
  EXPECT_TRUE(plrRestoreFromMaximized());
  EXPECT_FALSE(plrRestoreFromMaximized());
  plrCtx()->appCursorType = "moba";
  plrHideMouseCursor(true);
  EXPECT_EQ(plrCtx()->cursorStyle, "blank");
  plrHideMouseCursor(false);
  EXPECT_EQ(plrCtx()->cursorStyle, "moba");
}

TEST(PlrGameOrientation, JsonIsOneObjectWithoutSpacesAndEscapesItsTexts) {
  EXPECT_EQ(plrGameOrientationJson("com.example.game", "Portrait"),
            R"([{"packageName":"com.example.game","orientation":"Portrait"}])");
  EXPECT_EQ(plrGameOrientationJson("a\"b", "L\\"), R"([{"packageName":"a\"b","orientation":"L\\"}])");
}

// The resize the player drives: a drag from a band of the window, through the aspect lock.
struct DragCase {
  const char* name;
  QPoint press;  // in the window
  QPoint delta;
  QRect expected;
};

// The window system's answer to a size asked for comes late and may keep the size the window had (a
// window manager in the middle of its own resize): the render window ends where the size the window has
// puts it, the render area inside the player's frame (1, 33), not where the size asked for would.
TEST_F(StateFixture, TheRenderWindowEndsWhereTheWindowsLastSizePutsIt) {
  plrCtx()->mainWindow = window.get();
  plrInstallWindowResize(window.get(), render);
  ASSERT_TRUE(lkvtest::uiShowAndWait(window.get()));
  const QRect start(100, 100, 1314, 754);
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->geometry() == start && render->geometry() == QRect(1, 33, 1280, 720); }, 5000));
  // A size asked for, the render area laid out for it while the request is on its way, and the window
  // system keeping the size the window had: the render area goes back to that size.
  window->setGeometry(QRect(100, 100, 1434, 821));
  plrUpdateRenderWindowGeometry();
  ASSERT_EQ(render->geometry(), QRect(1, 33, 1400, 787));
  QWindowSystemInterface::handleGeometryChange<QWindowSystemInterface::SynchronousDelivery>(window.get(), start);
  EXPECT_EQ(render->geometry(), QRect(1, 33, 1280, 720)) << "laid out for a size the window never got";
}

TEST_F(StateFixture, DragsFromTheBandsKeepTheRatioAndTheOppositeEdge) {
  plrInstallWindowResize(window.get(), render);
  ASSERT_TRUE(lkvtest::uiShowAndWait(window.get()));
  const QRect start(100, 100, 1314, 754);
  const DragCase cases[] = {
      // The right edge leads: the height follows, (1214 - 34) x 9 / 16 + 34 = 697.75 -> 698.
      {"right", QPoint(1312, 300), QPoint(-100, 0), QRect(100, 100, 1214, 698)},
      // The bottom edge leads: the width follows, (654 - 34) x 16 / 9 + 34 = 1136.2 -> 1136.
      {"bottom", QPoint(600, 752), QPoint(0, -100), QRect(100, 100, 1136, 654)},
      // Top-left: the height leads, the bottom-right corner stays at (1414, 854).
      {"top-left", QPoint(1, 1), QPoint(100, 100), QRect(1414 - 1136, 854 - 654, 1136, 654)},
  };
  // The X server applies each new geometry and tells the window so in its own time (under a sanitizer on
  // a loaded machine, after the test's next step): every check waits for the one it expects.
  const auto settlesAt = [&](const QRect& expected) {
    return QTest::qWaitFor([&] { return window->geometry() == expected; }, 5000);
  };
  for (const DragCase& c : cases) {
    window->setGeometry(start);
    settlesAt(start);
    ASSERT_EQ(window->geometry(), start) << c.name;
    QTest::mousePress(window.get(), Qt::LeftButton, {}, c.press);
    EXPECT_EQ(plrCtx()->resizeEdge == 1, false) << c.name;
    // Moves count from the press on the screen, wherever the window went meanwhile.
    QTest::mouseMove(window.get(), window->mapFromGlobal(start.topLeft() + c.press + c.delta / 2));
    const QPoint endGlobal = start.topLeft() + c.press + c.delta;
    QTest::mouseMove(window.get(), window->mapFromGlobal(endGlobal));
    QTest::mouseRelease(window.get(), Qt::LeftButton, {}, window->mapFromGlobal(endGlobal));
    settlesAt(c.expected);
    EXPECT_EQ(window->geometry(), c.expected) << c.name;
    EXPECT_EQ(plrCtx()->resizeEdge, 1) << c.name;
  }
  // With the size fixed by the configuration nothing moves.
  window->setGeometry(start);
  settlesAt(start);
  confSetBool("lkv.fixed_window_size", true);
  QTest::mousePress(window.get(), Qt::LeftButton, {}, QPoint(1312, 300));
  QTest::mouseMove(window.get(), QPoint(1212, 300));
  QTest::mouseRelease(window.get(), Qt::LeftButton, {}, QPoint(1212, 300));
  (void)QTest::qWaitFor([&] { return window->geometry() != start; }, 300);  // time for a wrong move to show
  EXPECT_EQ(window->geometry(), start);
  confDiscard();
  // The limits: at least the frame's minimum width, at most the available area.
  EXPECT_EQ(window->minimumSize(), QSize(244, 152));
  EXPECT_EQ(window->maximumSize(), window->screen()->availableGeometry().size());
}


// ---- The host cursor of the input-mapping runtime ----

// The runtime with the player's services, a pan on P and a free look on V over the shown render window.
struct HostCursorFixture : StateFixture {
  ImapServices saved = imapServices();
  ImapControlPan pan;
  ImapControlFreeLook look;
  plrtest::XPointer x;
  double dpr = 1;

  void SetUp() override {
    StateFixture::SetUp();
    ASSERT_TRUE(x.open()) << "no X server with the cursor extension";
    render->setGeometry(1, 33, 1280, 720);
    render->show();
    ASSERT_TRUE(lkvtest::uiShowAndWait(window.get()));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(render, 5000));
    dpr = render->devicePixelRatio();
    plrInstallImapServices();
    {
      ImapContext& c = *imapCtx();
      ImapLockGuard lock(c.imapLock);
      c.windowActive = c.keyMappingEnabled = c.leftButtonTouch = true;
      c.textEditMode = c.nativeMouseMode = false;
      c.fbWidth = 1280;
      c.fbHeight = 720;
    }
    imapSetGlWindowParams(0, 0, int32_t(1280 * dpr), int32_t(720 * dpr));
    pan.X = pan.Y = 50;
    pan.Sensitivity = pan.SensitivityRatioY = 1;
    pan.Speed = 10;
    pan.KeyStartStop = imapMakeKeyList("P", "");
    look.X = look.Y = 50;
    look.DeviceType = 1;
    look.Sensitivity = 1;
    look.Speed = 100;
    look.Key = imapMakeKeyList("V", "");
    imapSetControls({&pan, &look}, "com.example.game");
  }
  void TearDown() override {
    imapSetControls({}, "");
    imapServices() = saved;
    uiShowCursor(true);
    StateFixture::TearDown();
  }
  // A render-window point (physical pixels) on the screen, as the X server counts.
  QPoint onScreen(int cx, int cy) const { return render->mapToGlobal(QPoint(int(cx / dpr), int(cy / dpr))) * dpr; }
  // The user's pointer comes to a point of the render window: the X server moves it and the runtime
  // hears of it.
  void pointTo(int cx, int cy) {
    QCursor::setPos(render->screen(), render->mapToGlobal(QPoint(int(cx / dpr), int(cy / dpr))));
    ASSERT_TRUE(lkvtest::uiWaitFor([&] { return x.place() == onScreen(cx, cy); }));
    UiMousePoint p;
    p.clientX = cx;
    p.clientY = cy;
    imapHandleHostMouseEvent(3, &p, 0);
  }
  static void key(uint32_t action, const char* name) { imapHandleKeyEvent(action, uiKeyCodeFromName(name), 0); }
  // The key goes down: the cursor hides. The mouse moves, then the key goes up: the cursor shows again,
  // at `back` (render-window pixels).
  void hiddenWhileHeld(const char* name, QPoint back) {
    key(1, name);
    EXPECT_TRUE(lkvtest::uiWaitFor([&] { return x.hidden(); })) << name << " hides the cursor";
    QCursor::setPos(render->screen(), render->mapToGlobal(QPoint(900, 600)));
    QTest::qWait(50);
    key(2, name);
    cursorShowsAt(back);
  }
  void cursorShowsAt(QPoint back) {
    const QPoint where = onScreen(back.x(), back.y());
    EXPECT_TRUE(lkvtest::uiWaitFor([&] { return x.place() == where && !x.hidden(); }))
        << x.place().x() << "," << x.place().y() << " hidden " << x.hidden();
  }
};

// A pan held on its key (hold mode) takes the mouse while the key is down and gives the cursor back
// where it was when the key went down; one started and stopped by presses gives it back at the centre.
TEST_F(HostCursorFixture, APanHidesTheCursorAndGivesItBack) {
  pan.Tweaks = 0x20;
  imapSetControls({&pan, &look}, "com.example.game");
  ASSERT_NO_FATAL_FAILURE(pointTo(200, 150));
  ASSERT_FALSE(x.hidden()) << "the cursor shows before the pan";
  hiddenWhileHeld("P", QPoint(200, 150));

  pan.Tweaks = 0;
  imapSetControls({&pan, &look}, "com.example.game");
  key(1, "P");
  key(2, "P");
  EXPECT_TRUE(lkvtest::uiWaitFor([&] { return x.hidden(); })) << "the pan hides the cursor";
  key(1, "P");
  key(2, "P");
  cursorShowsAt(QPoint(int32_t(1280 * dpr) * 50 / 100, int32_t(720 * dpr) * 50 / 100));
}

// A started pan holds the mouse for its raw movement and confines the pointer to the render window,
// both through the X server's one pointer grab: a warp outside the render window ends inside it, and
// once the pan stops the pointer goes anywhere again.
TEST_F(HostCursorFixture, APanConfinesThePointerToTheRenderWindow) {
  plrSetPointerGrabForTest({});
  ASSERT_NO_FATAL_FAILURE(pointTo(200, 150));
  const QRect area(onScreen(0, 0), onScreen(int(1280 * dpr) - 1, int(720 * dpr) - 1));
  const QPoint outside = area.bottomRight() + QPoint(40, 40);
  key(1, "P");
  key(2, "P");
  EXPECT_TRUE(lkvtest::uiWaitFor([&] { return x.hidden(); })) << "the pan hides the cursor";
  EXPECT_TRUE(plrPointerConfined()) << "the confining grab was refused";
  QPoint at;
  EXPECT_TRUE(lkvtest::uiWaitFor([&] {
    x.warp(outside);
    at = x.place();
    return area.contains(at);
  })) << at.x() << "," << at.y() << " outside " << area.x() << "," << area.y() << " " << area.width() << "x" << area.height();
  key(1, "P");
  key(2, "P");
  EXPECT_FALSE(plrPointerConfined());
  EXPECT_TRUE(lkvtest::uiWaitFor([&] {
    x.warp(outside);
    return x.place() == outside;
  })) << "the pan stopped: the pointer goes anywhere";
}

// The guest's pan mode (its native mouse, then "enablePan") holds the pointer inside the render window
// only while the player is active: another program taking the activation frees it, and the player
// active again confines it again, the mode still on. (A user's timeline that needs the real pointer on
// a display; the others are in the input sources' table.)
TEST_F(HostCursorFixture, TheGuestsPanModeLetsThePointerGoWhileThePlayerIsInactive) {
  plrSetPointerGrabForTest({});
  imapServices().enableNativeMouse = [](bool, bool) {};  // the guest's side of it is not under test
  plrCtx()->mainWindow = window.get();
  ASSERT_NO_FATAL_FAILURE(pointTo(200, 150));
  const QRect area(onScreen(0, 0), onScreen(int(1280 * dpr) - 1, int(720 * dpr) - 1));
  const QPoint outside = area.bottomRight() + QPoint(40, 40);
  const auto confined = [&] {
    QPoint at;
    return lkvtest::uiWaitFor([&] {
      x.warp(outside);
      at = x.place();
      return plrPointerConfined() && area.contains(at);
    });
  };
  const auto free = [&] {
    return lkvtest::uiWaitFor([&] {
      x.warp(outside);
      return !plrPointerConfined() && x.place() == outside;
    });
  };
  {
    ImapLockGuard lock(imapCtx()->imapLock);
    imapCtx()->nativeMouseMode = true;
  }
  imapSetRelativeMouseMode(true, true);
  EXPECT_TRUE(confined()) << "the pan mode confines the pointer";
  for (int round = 0; round < 2; ++round) {
    plrOnWindowActivate(window.get(), false);  // another program is activated
    EXPECT_TRUE(free()) << "round " << round << ": the pointer stays in the render window of an inactive player";
    plrOnWindowActivate(window.get(), true);
    EXPECT_TRUE(confined()) << "round " << round << ": the active player's pan mode took the pointer again";
  }
  imapSetRelativeMouseMode(false, true);
  EXPECT_TRUE(free());
  {
    ImapLockGuard lock(imapCtx()->imapLock);
    imapCtx()->nativeMouseMode = false;
  }
  plrCtx()->mainWindow = nullptr;
}

TEST_F(HostCursorFixture, FreeLookPutsTheCursorBackWhereItWas) {
  ASSERT_NO_FATAL_FAILURE(pointTo(300, 200));
  hiddenWhileHeld("V", QPoint(300, 200));
  const QPoint where = onScreen(300, 200);
  // Without a render window the cursor stays where it is, with a W line.
  PlrContext* ctx = plrCtx();
  ctx->renderWindow = nullptr;
  EXPECT_EQ(plrSetMouseCursorPos(10, 10), 0);
  ctx->renderWindow = render;
  EXPECT_EQ(x.place(), where);
}

}  // namespace
