// Tooltip and overlay windows on a virtual display: the single tooltip with its 800 ms show timer
// (fired by the tests), its place on the screen, and the dialog overlay's life.
#include <gtest/gtest.h>

#include <QDir>
#include <QFontMetricsF>
#include <QtMath>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QSignalSpy>
#include <QTimer>

#include <memory>

#include "test_support.h"
#include "ui/ui.h"
#include "ui/ui_xcb.h"
#include "ui/ui_types.h"
#include "ui_test_support.h"

namespace {

// The framework as the player starts it, and a window with an item at a global position.
class UiToolTipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lkvtest::uiTestApp();
    uiInit();
    screen_ = QGuiApplication::primaryScreen()->geometry();
  }
  void TearDown() override { UiToolTipAttached::hideToolTip(); }

  // An item of the given size whose top-left corner is at global (x, y), in a window of its own.
  QQuickItem* itemAt(int x, int y, int width = 40, int height = 20) {
    auto window = std::make_unique<QQuickWindow>();
    window->setFlags(Qt::Window | Qt::FramelessWindowHint);
    window->setGeometry(x, y, width, height);
    auto* item = new QQuickItem(window->contentItem());
    item->setSize(QSizeF(width, height));
    EXPECT_TRUE(lkvtest::uiShowAndWait(window.get()));
    windows_.push_back(std::move(window));
    return item;
  }

  static UiToolTipAttached* toolTipOf(QObject* item) {
    return qobject_cast<UiToolTipAttached*>(qmlAttachedPropertiesObject<UiToolTip>(item, true));
  }

  // A QML file of the test's own, for tooltip and overlay files other than the program's.
  static QString qmlFile(const std::string& name, const std::string& text) {
    const std::string path = lkvtest::makeTempDir("qml") + "/" + name;
    lkvtest::writeFile(path, text);
    return QUrl::fromLocalFile(QString::fromStdString(path)).toString();
  }

  static QQuickItem* findItem(QQuickItem* under, const QString& name) {
    for (QQuickItem* child : under->childItems()) {
      if (child->objectName() == name) return child;
      if (QQuickItem* found = findItem(child, name)) return found;
    }
    return nullptr;
  }

  static void fireShowTimer() {
    QTimer* timer = UiToolTipAttached::pendingTimer();
    ASSERT_NE(timer, nullptr);
    QMetaObject::invokeMethod(timer, "timeout");
  }

  QRect screen_;
  std::vector<std::unique_ptr<QQuickWindow>> windows_;
};

TEST_F(UiToolTipTest, NothingToShowAnswersAtOnceWithVisibleFalse) {
  UiToolTipAttached* tip = toolTipOf(itemAt(100, 100));
  QSignalSpy changed(tip, &UiToolTipAttached::visibileChanged);
  tip->setVisible(true);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_FALSE(tip->visible());
  EXPECT_EQ(UiToolTipAttached::pendingTimer(), nullptr);
  EXPECT_EQ(UiToolTipAttached::toolTipWindow(), nullptr);
  // The signal is the class's first method, under the name the QML files use.
  const QMetaObject* meta = tip->metaObject();
  EXPECT_EQ(QByteArray(meta->method(meta->methodOffset()).name()), "visibileChanged");

  // Attached to something that is not an item: nothing at all, not even the signal.
  QObject plain;
  UiToolTipAttached* loose = toolTipOf(&plain);
  loose->setText("text");
  QSignalSpy looseChanged(loose, &UiToolTipAttached::visibileChanged);
  loose->setVisible(true);
  EXPECT_EQ(looseChanged.count(), 0);
  EXPECT_EQ(UiToolTipAttached::pendingTimer(), nullptr);
}

// A click that closes the item's window (a close button) leaves the tooltip armed while the pointer
// still hovers where the button was: it never shows, and one shown goes with the window.
TEST_F(UiToolTipTest, NoTooltipOutlivesItsItemsWindow) {
  QQuickItem* item = itemAt(300, 200, 40, 20);
  UiToolTipAttached* tip = toolTipOf(item);
  tip->setText("Close");
  tip->setVisible(true);
  item->window()->hide();
  fireShowTimer();
  EXPECT_EQ(UiToolTipAttached::toolTipWindow(), nullptr);

  item->window()->show();
  tip->setVisible(true);
  fireShowTimer();
  ASSERT_NE(UiToolTipAttached::toolTipWindow(), nullptr);
  item->window()->hide();
  EXPECT_EQ(UiToolTipAttached::toolTipWindow(), nullptr);
}

TEST_F(UiToolTipTest, ShowsAfterItsSingleShotTimerAndNotWhenWithdrawnBefore) {
  QQuickItem* item = itemAt(300, 200, 40, 20);
  UiToolTipAttached* tip = toolTipOf(item);
  tip->setText("Full screen");
  QSignalSpy changed(tip, &UiToolTipAttached::visibileChanged);

  tip->setVisible(true);
  QTimer* timer = UiToolTipAttached::pendingTimer();
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->interval(), 800);
  EXPECT_TRUE(timer->isSingleShot());
  EXPECT_TRUE(timer->isActive());
  EXPECT_EQ(changed.count(), 0);  // only armed
  EXPECT_FALSE(tip->visible());
  tip->setVisible(false);
  EXPECT_EQ(UiToolTipAttached::pendingTimer(), nullptr);
  EXPECT_EQ(UiToolTipAttached::toolTipWindow(), nullptr);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_FALSE(tip->visible());

  tip->setVisible(true);
  fireShowTimer();
  QQuickWindow* window = UiToolTipAttached::toolTipWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(tip->visible());
  EXPECT_EQ(changed.count(), 2);
  EXPECT_EQ(window->property("toolTipText").toString(), "Full screen");
  // Centred on the item's left edge, one pixel below it; within 160 pixels.
  EXPECT_EQ(window->x(), 300 - window->width() / 2);
  EXPECT_EQ(window->y(), 200 + 20 + 1);
  EXPECT_LE(window->width(), 160);
  EXPECT_TRUE(window->flags().testFlag(Qt::WindowDoesNotAcceptFocus));
  ASSERT_TRUE(lkvtest::uiShowAndWait(window));
  lkvtest::uiGrab(window, "tooltip");

  // Its item going away takes the tooltip with it.
  delete item;
  EXPECT_EQ(UiToolTipAttached::toolTipWindow(), nullptr);
}

// The test's display has no compositing manager: a transparent pixel of a window shows black there. The
// tooltip draws without a shadow and opaque to its edges: its corners, read back from the screen as
// a user sees them, are the box's own background.
TEST_F(UiToolTipTest, WithoutCompositorTheTooltipIsOpaqueToItsCorners) {
  ASSERT_FALSE(uiHasCompositor());
  QQuickItem* item = itemAt(400, 300, 40, 20);
  UiToolTipAttached* tip = toolTipOf(item);
  tip->setText("Screenshot");
  tip->setVisible(true);
  fireShowTimer();
  QQuickWindow* window = UiToolTipAttached::toolTipWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(lkvtest::uiShowAndWait(window));
  QQuickItem* box = findItem(window->contentItem(), "toolTipBox");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->width(), window->width());  // no shadow margin
  const QImage shot = QGuiApplication::primaryScreen()
                          ->grabWindow(0, window->x(), window->y(), window->width(), window->height())
                          .toImage();
  lkvtest::uiSaveScreenshot(shot, "tooltip_without_compositor");
  const QRgb background = shot.pixel(3, shot.height() / 2);
  EXPECT_NE(background, qRgb(0, 0, 0));
  for (const QPoint corner : {QPoint(0, 0), QPoint(shot.width() - 1, 0), QPoint(0, shot.height() - 1),
                              QPoint(shot.width() - 1, shot.height() - 1)})
    EXPECT_EQ(QColor(shot.pixel(corner)).name(), QColor(background).name()) << corner.x() << "," << corner.y();
  delete item;
}

// A text wider than the tooltip's 160 pixels wraps onto several lines: the window and its drawn box
// both grow to hold them, once it shows and after it has been drawn.
TEST_F(UiToolTipTest, WrappedTextFitsItsBox) {
  UiToolTipAttached* tip = toolTipOf(itemAt(300, 200));
  tip->setText("Download Larkvale X for a better experience");
  tip->setVisible(true);
  fireShowTimer();
  QQuickWindow* window = UiToolTipAttached::toolTipWindow();
  ASSERT_NE(window, nullptr);
  const int shownHeight = window->height();
  window->update();
  ASSERT_TRUE(lkvtest::uiShowAndWait(window));
  lkvtest::uiGrab(window, "tooltip_wrapped");
  EXPECT_EQ(window->height(), shownHeight);  // shown at its final size
  QQuickItem* box = findItem(window->contentItem(), "toolTipBox");
  QQuickItem* text = findItem(window->contentItem(), "toolTipText");
  ASSERT_NE(box, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(window->width(), 160);
  EXPECT_EQ(window->contentItem()->size(), QSizeF(window->size()));
  // Wrapped: two lines at least, all of them inside the box, the box inside the window.
  const qreal lineHeight = QFontMetricsF(text->property("font").value<QFont>()).height();
  const qreal textHeight = text->property("contentHeight").toReal();
  EXPECT_GE(textHeight, 2 * lineHeight);
  EXPECT_LE(text->y() + textHeight, box->height());
  const QRectF boxInWindow = box->mapRectToScene(QRectF(0, 0, box->width(), box->height()));
  // The test's display has no compositing manager: no shadow margin round the box.
  const qreal shadow = boxInWindow.x();
  EXPECT_EQ(shadow, 0);
  EXPECT_EQ(boxInWindow.y(), shadow);
  EXPECT_EQ(window->height(), qCeil(box->height() + 2 * shadow));
  EXPECT_EQ(window->width(), qCeil(box->width() + 2 * shadow));
}

TEST_F(UiToolTipTest, OneTooltipAtATime) {
  UiToolTipAttached* first = toolTipOf(itemAt(100, 300));
  UiToolTipAttached* second = toolTipOf(itemAt(400, 300));
  first->setText("first");
  second->setText("second");
  first->setVisible(true);
  fireShowTimer();
  ASSERT_NE(UiToolTipAttached::toolTipWindow(), nullptr);
  second->setVisible(true);
  EXPECT_EQ(UiToolTipAttached::toolTipWindow(), nullptr);  // the first one went as soon as the second asked
  ASSERT_NE(UiToolTipAttached::pendingTimer(), nullptr);
  fireShowTimer();
  ASSERT_NE(UiToolTipAttached::toolTipWindow(), nullptr);
  EXPECT_EQ(UiToolTipAttached::toolTipWindow()->property("toolTipText").toString(), "second");
  EXPECT_EQ(UiToolTipAttached::toolTipWindow()->x(), 400 - UiToolTipAttached::toolTipWindow()->width() / 2);
}

// The pointer leaves one item for the next: the first item's tooltip turning off (in whichever order
// the two hear of the move) takes back neither the next one's pending tooltip nor its shown one.
TEST_F(UiToolTipTest, AnotherItemsTooltipTurningOffLeavesThisOne) {
  UiToolTipAttached* left = toolTipOf(itemAt(100, 300));
  UiToolTipAttached* entered = toolTipOf(itemAt(400, 300));
  left->setText("left");
  entered->setText("entered");
  entered->setVisible(true);
  left->setVisible(false);
  ASSERT_NE(UiToolTipAttached::pendingTimer(), nullptr) << "the pending tooltip was taken back";
  fireShowTimer();
  ASSERT_NE(UiToolTipAttached::toolTipWindow(), nullptr);
  left->setVisible(false);
  ASSERT_NE(UiToolTipAttached::toolTipWindow(), nullptr) << "the shown tooltip was taken back";
  EXPECT_EQ(UiToolTipAttached::toolTipWindow()->property("toolTipText").toString(), "entered");
  // Its own item takes it back.
  entered->setVisible(false);
  EXPECT_EQ(UiToolTipAttached::toolTipWindow(), nullptr);
}

TEST_F(UiToolTipTest, StaysOnTheScreenAndPrefersItsLeftEdge) {
  // A tooltip file of a fixed width, so the places are known.
  auto fixedWidth = [](int width) {
    return qmlFile("Tip" + std::to_string(width) + ".qml",
                   "import QtQuick 2.15\nimport QtQuick.Window 2.15\nWindow {\n"
                   "  property string toolTipText\n  property var shortcutMap\n  flags: Qt.ToolTip\n"
                   "  width: " + std::to_string(width) + "; height: 20\n}\n");
  };
  struct PlaceCase {
    int itemX;
    int width;
    int expectedX;
  };
  const int right = screen_.x() + screen_.width() - 1;
  const PlaceCase cases[] = {
      {600, 100, 550},                                   // room enough: centred on the left edge
      {right - 10, 100, right - 100},                    // near the right edge: its right edge stays inside
      {screen_.x() + 10, 100, screen_.x()},              // near the left edge
      {screen_.x() + 300, screen_.width() + 200, screen_.x()},  // wider than the screen: the left edge wins
  };
  for (const PlaceCase& c : cases) {
    UiToolTipAttached* tip = toolTipOf(itemAt(c.itemX, 500, 8, 10));
    tip->setText("tip");
    tip->setUiFilePath(fixedWidth(c.width));
    tip->setVisible(true);
    fireShowTimer();
    QQuickWindow* window = UiToolTipAttached::toolTipWindow();
    ASSERT_NE(window, nullptr) << c.itemX;
    EXPECT_EQ(window->x(), c.expectedX) << c.itemX;
    EXPECT_EQ(window->y(), 511) << c.itemX;
    EXPECT_TRUE(tip->visible());
  }
}

TEST_F(UiToolTipTest, FilesThatGiveNoWindowShowNothing) {
  const QString notAWindow = qmlFile("NotWindow.qml", "import QtQuick 2.15\nItem { property string toolTipText; property var shortcutMap }\n");
  const QString broken = qmlFile("Broken.qml", "import QtQuick 2.15\nWindow {\n");
  for (const QString& file : {notAWindow, broken}) {
    UiToolTipAttached* tip = toolTipOf(itemAt(200, 200));
    tip->setText("tip");
    tip->setUiFilePath(file);
    QSignalSpy changed(tip, &UiToolTipAttached::visibileChanged);
    tip->setVisible(true);
    fireShowTimer();
    EXPECT_EQ(UiToolTipAttached::toolTipWindow(), nullptr) << file.toStdString();
    EXPECT_FALSE(tip->visible());
    EXPECT_EQ(changed.count(), 0);
  }
}

TEST_F(UiToolTipTest, ShortcutTooltipListsItsEntries) {
  UiToolTipAttached* tip = toolTipOf(itemAt(500, 400));
  tip->setUiFilePath("qrc:/UiShortcutTooltip.qml");
  // Only a shortcut map: enough to show; without a player backend no combination is shown.
  tip->setShortcutMap({QVariantMap{{"text", "Volume up"}, {"value", "volume_up"}}, QVariantMap{{"text", ""}, {"value", ""}},
                       QVariantMap{{"text", "Volume down"}, {"value", ""}}});
  tip->setVisible(true);
  fireShowTimer();
  QQuickWindow* window = UiToolTipAttached::toolTipWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->property("pShownText").toString(), "Volume up\nVolume down");
  EXPECT_LE(window->width(), 250);
}

// Stand-ins for the player's backends as the shortcut tooltip uses them: the configured combination
// and its display form.
class FakeShortcutBackends : public QObject {
  Q_OBJECT
 public:
  Q_INVOKABLE QString confGetString(const QString& key) {
    return key == "lkv.shortcut.volume_up" ? QStringLiteral("Ctrl+ Up") : QString();
  }
  Q_INVOKABLE QString getDisplayComboFromNameCombo(const QString& combo) {
    return combo.isEmpty() ? QString() : QStringLiteral("Ctrl + ↑");
  }
};

TEST_F(UiToolTipTest, ShortcutTooltipShowsTheDisplayFormOfConfiguredCombinations) {
  FakeShortcutBackends backends;
  uiSetContextProperty("uiBackend", &backends);
  uiSetContextProperty("plrBackend", &backends);
  UiToolTipAttached* tip = toolTipOf(itemAt(500, 400));
  tip->setUiFilePath("qrc:/UiShortcutTooltip.qml");
  tip->setText("Volume");
  tip->setShortcutMap({QVariantMap{{"text", "Up"}, {"value", "volume_up"}}, QVariantMap{{"text", ""}, {"value", "volume_up"}},
                       QVariantMap{{"text", "Down"}, {"value", "volume_down"}}});
  tip->setVisible(true);
  fireShowTimer();
  QQuickWindow* window = UiToolTipAttached::toolTipWindow();
  ASSERT_NE(window, nullptr);
  // The combination's blanks do not break: a line too wide breaks before it, not inside it.
  EXPECT_EQ(window->property("pShownText").toString(),
            QString::fromUtf8("Volume\nUp (Ctrl\u00a0+\u00a0↑)\n(Ctrl\u00a0+\u00a0↑)\nDown"));
  ASSERT_TRUE(lkvtest::uiShowAndWait(window));
  lkvtest::uiGrab(window, "tooltip_shortcut");
  uiSetContextProperty("uiBackend", nullptr);
  uiSetContextProperty("plrBackend", nullptr);
}

class UiOverlayTest : public UiToolTipTest {};

TEST_F(UiOverlayTest, FirstRectangleWinsAndTheOverlayLivesWhileTheDialogShows) {
  QQuickWindow owner;
  owner.setGeometry(0, 0, 800, 600);
  QQuickWindow dialog;
  dialog.setTransientParent(&owner);
  dialog.setGeometry(300, 200, 200, 100);
  auto* overlay = qobject_cast<UiOverlayAttached*>(qmlAttachedPropertiesObject<UiOverlay>(&dialog, true));
  ASSERT_NE(overlay, nullptr);
  QSignalSpy changed(overlay, &UiOverlayAttached::overlayRectChanged);

  overlay->setOverlayRect(QRect(10, 20, 640, 480));
  overlay->setOverlayRect(QRect(0, 0, 100, 100));
  EXPECT_EQ(changed.count(), 2);
  EXPECT_EQ(overlay->overlayRect(), QRect(0, 0, 100, 100));
  QPointer<QQuickWindow> first = overlay->overlayWindow();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->geometry(), QRect(10, 20, 640, 480));
  EXPECT_EQ(first->transientParent(), &owner);
  EXPECT_FALSE(first->isVisible());  // not before the dialog shows

  ASSERT_TRUE(lkvtest::uiShowAndWait(&dialog));
  EXPECT_TRUE(first->isVisible());
  first->update();  // one more frame to wait for
  ASSERT_TRUE(lkvtest::uiShowAndWait(first));
  lkvtest::uiGrab(first, "overlay");
  dialog.hide();
  EXPECT_EQ(overlay->overlayWindow(), nullptr);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(first.isNull());
  // Shown again: no overlay until a rectangle is set again.
  ASSERT_TRUE(lkvtest::uiShowAndWait(&dialog));
  EXPECT_EQ(overlay->overlayWindow(), nullptr);
  overlay->setOverlayRect(QRect(5, 5, 50, 50));
  ASSERT_NE(overlay->overlayWindow(), nullptr);
  EXPECT_EQ(overlay->overlayWindow()->geometry(), QRect(5, 5, 50, 50));
}

TEST_F(UiOverlayTest, OnlyWindowsGetOverlaysAndOnlyFromWindowFiles) {
  QObject plain;
  auto* loose = qobject_cast<UiOverlayAttached*>(qmlAttachedPropertiesObject<UiOverlay>(&plain, true));
  loose->setOverlayRect(QRect(0, 0, 10, 10));
  EXPECT_EQ(loose->overlayWindow(), nullptr);
  EXPECT_EQ(loose->overlayRect(), QRect(0, 0, 10, 10));

  QQuickWindow dialog;
  auto* overlay = qobject_cast<UiOverlayAttached*>(qmlAttachedPropertiesObject<UiOverlay>(&dialog, true));
  overlay->setUiFilePath(qmlFile("NotWindow.qml", "import QtQuick 2.15\nRectangle { }\n"));
  overlay->setOverlayRect(QRect(0, 0, 10, 10));
  EXPECT_EQ(overlay->overlayWindow(), nullptr);
}

TEST_F(UiOverlayTest, DestroyingTheDialogTakesTheOverlay) {
  auto dialog = std::make_unique<QQuickWindow>();
  auto* overlay = qobject_cast<UiOverlayAttached*>(qmlAttachedPropertiesObject<UiOverlay>(dialog.get(), true));
  overlay->setOverlayRect(QRect(0, 0, 300, 200));
  QPointer<QQuickWindow> window = overlay->overlayWindow();
  ASSERT_NE(window, nullptr);
  dialog.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(window.isNull());
}

}  // namespace

#include "xvfb_test_ui_tooltip.moc"
