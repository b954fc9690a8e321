/*
 * Exercises the UI framework on a test display: the coordinate maps, the way of Qt's messages into
 * the log, the published theme, the live image item and the choice of Qt renderer. Tests that need
 * the running framework begin with uiStarted(), which makes the application object and then calls
 * uiInit(). The image test follows a picture through a window made from QML to the pixels grabbed
 * back from it. The renderer test changes state of the whole process, so its place at the end
 * matters.
 */
#include <gtest/gtest.h>

#include <QMessageLogger>
#include <QOpenGLContext>
#include <QPainter>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>

#include <memory>

#include "log_capture.h"
#include "ui/ui.h"
#include "ui/ui_backend.h"
#include "ui/ui_types.h"
#include "ui_test_support.h"

namespace {

// The framework as the player starts it: one application, uiInit once.
void uiStarted() {
  // Several tests call this, so when they run in one process uiInit() is reached repeatedly and
  // has to bear that.
  lkvtest::uiTestApp();
  uiInit();
}

TEST(UiStart, CoordinateMapsInvertEachOther) {
  struct MapCase {
    double v;
    int a, b, c, d;
    double scale;
    double guest;
  };
  // The expected values fit (v - a - b) / scale + c + d: the third row is (110 - 4 - 6) / 2 + 3 +
  // 7 = 60. In the last row a + b is one more than an int holds, so the sum has to be made in
  // double.
  const MapCase cases[] = {
      {100, 0, 0, 0, 0, 1.0, 100},        {110, 10, 0, 0, 0, 2.0, 50},      {110, 4, 6, 3, 7, 2.0, 60},
      {-25.5, -8, 3, 100, -40, 0.5, 19}, {1919, 37, 0, 0, 12, 1.6, 1188.25}, {0, 2147483647, 1, 0, 0, 1.0, -2147483648.0},
  };
  for (const MapCase& c : cases) {
    const double guest = uiMapWindowToGuest(c.v, c.a, c.b, c.c, c.d, c.scale);
    EXPECT_DOUBLE_EQ(guest, c.guest) << c.v;
    EXPECT_NEAR(uiMapGuestToWindow(guest, c.a, c.b, c.c, c.d, c.scale), c.v, 1e-9) << c.v;
    // The other way round: c.v is now taken as a guest coordinate. The tolerance allows for
    // rounding in the division and multiplication by the scale.
    EXPECT_NEAR(uiMapWindowToGuest(uiMapGuestToWindow(c.v, c.a, c.b, c.c, c.d, c.scale), c.a, c.b, c.c, c.d, c.scale),
                c.v, 1e-9)
        << c.v;
  }
}

TEST(UiStart, QtMessagesReachTheLogWithQtsPlace) {
  uiStarted();
  struct LevelCase {
    QtMsgType type;
    int level;
  };
  // QtFatalMsg has no row because Qt ends the process after a fatal message.
  const LevelCase cases[] = {
      {QtDebugMsg, XLOG_D}, {QtInfoMsg, XLOG_I}, {QtWarningMsg, XLOG_W}, {QtCriticalMsg, XLOG_E},
  };
  for (const LevelCase& c : cases) {
    lkvtest::LogCapture log(lkvtest::kLogAnyTag, XLOG_V);
    // File, line and function are given by hand, so the expected place does not depend on where
    // this test's own code stands.
    QMessageLogger logger("qml/Page.qml", 42, "Page::onCompleted");
    switch (c.type) {
      case QtDebugMsg: logger.debug("seen %d", 1); break;
      case QtInfoMsg: logger.info("seen %d", 1); break;
      case QtWarningMsg: logger.warning("seen %d", 1); break;
      default: logger.critical("seen %d", 1); break;
    }
    const auto lines = log.entries();
    ASSERT_EQ(lines.size(), 1u) << c.type;
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_EQ(lines[0].tag, XLOG_TAG_UI);
    EXPECT_EQ(lines[0].file, "qml/Page.qml");
    EXPECT_EQ(lines[0].function, "Page::onCompleted");
    EXPECT_EQ(lines[0].line, 42);
    EXPECT_EQ(lines[0].text, "seen 1");
  }
  // A message without a place, at a level the log does not want, writes nothing and does not crash.
  lkvtest::LogCapture quiet(XLOG_TAG_UI, XLOG_W);
  // The capture starts at warnings, so the debug message leaves no entry and the one counted is
  // "kept". Its null file and function have to arrive as empty strings.
  QMessageLogger(nullptr, 0, nullptr).debug("dropped");
  QMessageLogger(nullptr, 0, nullptr).warning("kept");
  ASSERT_EQ(quiet.entries().size(), 1u);
  EXPECT_EQ(quiet.entries()[0].file, "");
  EXPECT_EQ(quiet.entries()[0].function, "");
}

TEST(UiStart, ThemeIsPublishedAndReadableFromCode) {
  uiStarted();
  QObject* theme = uiGetTheme();
  ASSERT_NE(theme, nullptr);
  EXPECT_EQ(uiGetTheme(), theme);
  EXPECT_EQ(uiGetQmlEngine()->rootContext()->contextProperty("UiTheme").value<QObject*>(), theme);
  // Passes a null object through, so a missing link anywhere in the chain ends at the one
  // assertion below instead of a crash.
  auto child = [](QObject* o, const char* name) { return o ? o->property(name).value<QObject*>() : nullptr; };
  QObject* medium = child(child(child(theme, "buttons"), "sizes"), "medium");
  ASSERT_NE(medium, nullptr);
  EXPECT_EQ(medium->property("height").toInt(), 32);
  EXPECT_EQ(theme->property("pProductLocale").toString(), "en-US");
  // The dialog component's file comes with the message dialogs; the theme's must load.
  EXPECT_EQ(uiCtx()->themeComponent->status(), QQmlComponent::Ready);
}

TEST(UiLiveImage, PaintsItsImageSqueezedIntoItsOwnSize) {
  uiStarted();
  QQmlComponent component(uiGetQmlEngine());
  component.setData(R"(
    import QtQuick 2.15
    import QtQuick.Window 2.15
    import UiLiveImage 1.0
    Window {
      width: 320; height: 200; color: "black"
      UiLiveImage { objectName: "live"; x: 0; y: 0; width: 200; height: 100 }
    })",
                    QUrl("qrc:/test/LiveImage.qml"));
  // create() leaves the object to its caller, and it is null when the QML has errors, which the
  // assertion then prints.
  std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
  ASSERT_TRUE(window) << component.errorString().toStdString();
  auto* live = window->findChild<UiLiveImage*>("live");
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->liveWidth(), 200);
  EXPECT_EQ(live->liveHeight(), 100);
  // Four quadrants of 200 x 200, so the squeeze is visible in both directions.
  QImage picture(400, 400, QImage::Format_ARGB32);
  QPainter painter(&picture);
  painter.fillRect(0, 0, 200, 200, Qt::red);
  painter.fillRect(200, 0, 200, 200, Qt::green);
  painter.fillRect(0, 200, 200, 200, Qt::blue);
  painter.fillRect(200, 200, 200, 200, Qt::yellow);
  // Painting ends before the picture is handed over, so the item receives finished pixels.
  painter.end();
  live->setImage(picture);
  ASSERT_TRUE(lkvtest::uiShowAndWait(window.get()));
  QTest::qWait(50);
  const QImage shot = lkvtest::uiGrab(window.get(), "live_image_200x100");
  ASSERT_FALSE(shot.isNull());
  struct Probe {
    int x, y;
    QColor color;
  };
  // The 400 x 400 picture is shown at 200 x 100, so x is halved and y quartered: the probe (150,
  // 75) shows picture point (300, 300), which is yellow. The points (250, 50) and (50, 150) lie
  // right of and below the item and must keep the window's black.
  const Probe probes[] = {
      {50, 25, Qt::red}, {150, 25, Qt::green}, {50, 75, Qt::blue}, {150, 75, Qt::yellow},
      {250, 50, Qt::black}, {50, 150, Qt::black}, {195, 95, Qt::yellow}, {5, 5, Qt::red},
  };
  // The grabbed image is in device pixels and the probes in window units: at a ratio of 2, (150,
  // 25) is read at (300, 50).
  const qreal ratio = window->devicePixelRatio();
  for (const Probe& p : probes)
    EXPECT_EQ(shot.pixelColor(int(p.x * ratio), int(p.y * ratio)).rgb(), p.color.rgb()) << p.x << "," << p.y;
}

// Last in the program: choosing backends changes what later windows of the process draw with.
struct RendererCase {
  const char* name;
  // The number uiQtRendererFromName() returns; the names it does not accept here give 0 and are
  // logged as "Unknown".
  int api;
  const char* logged;
};

TEST(UiRenderer, NamesPickTheBackendAndLogIt) {
  uiStarted();
  QOpenGLContext probe;
  // Whether an OpenGL context can be made here decides what "Auto" must pick, so the test runs
  // with or without OpenGL.
  const bool gl = probe.create();
  const RendererCase cases[] = {
      {"software", 0, "Unknown"},     {"Software", 1, "Software"},    {"OpenGL", 2, "OpenGL"},
      {"", 0, "Unknown"},             {"Direct3D11Rhi", 0, "Unknown"}, {"Direct3D12", 0, "Unknown"},
      {"MetalRhi", 0, "Unknown"},     {"VulkanRhi", 7, "VulkanRhi"},   {"OpenGLRhi", 5, "OpenGLRhi"},
      {"Auto", gl ? 2 : 1, gl ? "OpenGL" : "Software"},
  };
  for (const RendererCase& c : cases) {
    lkvtest::LogCapture log(XLOG_TAG_UI, XLOG_I);
    EXPECT_EQ(uiQtRendererFromName(c.name), c.api) << c.name;
    // The capture was cleared after the lookup, so the last line can come from uiSetQtRenderer()
    // alone.
    log.clear();
    uiSetQtRenderer(c.name);
    EXPECT_EQ(log.at(XLOG_I).back(), std::string("Setting qt renderer: ") + c.logged) << c.name;
  }
  // What the rest of this program draws with.
  uiSetQtRenderer(gl ? "OpenGL" : "Software");
  lkvtest::LogCapture log(XLOG_TAG_UI, XLOG_I);
  EXPECT_FALSE(uiCheckD3D11Support());
  EXPECT_EQ(log.count(XLOG_I, "no Direct3D 11 on this platform"), 1);
}

}  // namespace
