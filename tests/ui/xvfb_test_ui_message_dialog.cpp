// Message dialogs on a virtual display: the window's properties and signals, the six layouts (one
// screenshot each under build/artifacts/ui/), buttons that stack when they do not fit, the close
// button's signal order, placement over the transient parent and the shortcut hold.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QScreen>
#include <QSignalSpy>

#include <memory>
#include <string>
#include <vector>

#include "ui/ui.h"
#include "ui/ui_types.h"
#include "ui_test_support.h"

namespace {

class UiMessageDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lkvtest::uiTestApp();
    uiInit();
    // QML's warnings of these files fail the test: a layout that does not load shows nothing, and a
    // binding loop is a line in every start's log.
    warnings_ = QObject::connect(uiGetQmlEngine(), &QQmlEngine::warnings, [](const QList<QQmlError>& list) {
      for (const QQmlError& e : list) ADD_FAILURE() << e.toString().toStdString();
    });
  }
  void TearDown() override {
    for (auto& d : dialogs_) d->close();
    dialogs_.clear();
    QObject::disconnect(warnings_);
  }

  UiDialogWindow* make(uint32_t type, const std::string& title, const std::string& description,
                       const std::string& image = "", QQuickWindow* parent = nullptr) {
    UiDialogWindow* d = uiCreateMessageDialog(type, title, "", image, description, "", parent, "");
    EXPECT_NE(d, nullptr);
    if (d) dialogs_.emplace_back(d);
    return d;
  }

  // Buttons as program code makes them: theme size and colour objects by name.
  UiDialogButtonModelList* addButtons(UiDialogWindow* d, const std::vector<std::pair<QString, const char*>>& buttons) {
    auto* list = new UiDialogButtonModelList(d);
    QObject* theme = uiGetTheme();
    QObject* sizes = theme->property("buttons").value<QObject*>()->property("sizes").value<QObject*>();
    QObject* colors = theme->property("buttons").value<QObject*>()->property("colors").value<QObject*>();
    for (const auto& [text, color] : buttons) {
      auto* b = new UiDialogButtonModel(list);
      b->setSize(sizes->property("medium").value<QObject*>());
      b->setColor(colors->property(color).value<QObject*>());
      b->setText(text);
      list->appendButton(b);
    }
    d->setProperty("pButtonsList", QVariant::fromValue(list));
    return list;
  }

  // A visible item by object name in the window's item tree (the dialog lives in the window's overlay).
  static QQuickItem* findIn(QQuickItem* item, const QString& name) {
    if (item->isVisible() && item->objectName() == name) return item;
    for (QQuickItem* c : item->childItems())
      if (QQuickItem* found = findIn(c, name)) return found;
    return nullptr;
  }
  static QQuickItem* find(UiDialogWindow* d, const QString& name) { return findIn(d->contentItem(), name); }
  static void clickItem(UiDialogWindow* d, QQuickItem* item) {
    const QPointF c = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(d, Qt::LeftButton, Qt::NoModifier, c.toPoint());
  }

  std::vector<std::unique_ptr<UiDialogWindow>> dialogs_;
  QMetaObject::Connection warnings_;
};

TEST_F(UiMessageDialogTest, EveryWriteNotifiesAndDefaultsHold) {
  UiDialogWindow* d = make(UiDialogWindow::Descriptive, "Title", "Text");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->dialogType(), 3);
  EXPECT_EQ(d->title(), "Title");
  EXPECT_EQ(d->dialogImageExtn(), ".svg");
  EXPECT_TRUE(d->closeBtnVisible());
  EXPECT_NE(d->buttonsList(), nullptr);
  EXPECT_EQ(d->ownership(), 0);
  QSignalSpy notice(d, &UiDialogWindow::noticeChanged);
  QSignalSpy state(d, &UiDialogWindow::checkBoxStateChanged);
  d->setNotice("n");
  d->setProperty("pNotice", "n");
  d->setCheckBoxState(false);
  EXPECT_EQ(notice.count(), 2);
  EXPECT_EQ(state.count(), 1);
  UiDialogButtonModel b;
  QSignalSpy text(&b, &UiDialogButtonModel::textChanged);
  b.setText("x");
  b.setText("x");
  EXPECT_EQ(text.count(), 2);
}

TEST_F(UiMessageDialogTest, SixLayoutsDrawWithTheirWidths) {
  struct Case {
    UiDialogWindow::DialogTypes type;
    const char* name;
    const char* image;
    int width;
  } cases[] = {
      {UiDialogWindow::SimpleNarrow, "simple_narrow", "UiInfo_colored", 320},
      {UiDialogWindow::Simple, "simple", "UiWarning_colored", 360},
      {UiDialogWindow::DescriptiveNarrow, "descriptive_narrow", "ErrorLarge", 360},
      {UiDialogWindow::Descriptive, "descriptive", "ErrorBanner", 440},
      {UiDialogWindow::Tall, "tall", "Restart", 360},
      {UiDialogWindow::Graphic, "graphic", "Info", 360},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UiDialogWindow* d = make(c.type, "Restart required",
                             "We recommend restarting because you have been in Airplane mode for a long time.",
                             c.image);
    ASSERT_NE(d, nullptr);
    d->setDialogHeaderImageSource("UiError_colored");
    d->setNotice("Unsaved changes will be lost.");
    d->setHyperlink("Learn more");
    d->setCheckBoxText("Do not show again");
    addButtons(d, {{"Okay", "accent"}, {"Cancel", "secondary"}});
    ASSERT_TRUE(lkvtest::uiShowAndWait(d));
    QTest::qWait(50);
    EXPECT_EQ(d->width(), c.width);  // no compositing manager on the test's display: no shadow margin
    const QImage shot = lkvtest::uiGrab(d, QStringLiteral("message_dialog_%1").arg(c.name));
    EXPECT_FALSE(shot.isNull());
    QQuickItem* b0 = find(d, "dialogButton0");
    QQuickItem* b1 = find(d, "dialogButton1");
    ASSERT_TRUE(b0 && b1);
    const QPointF p0 = b0->mapToScene({0, 0}), p1 = b1->mapToScene({0, 0});
    if (c.type == UiDialogWindow::Tall) {
      EXPECT_LT(p0.y(), p1.y());  // stacked, first on top, full width
      EXPECT_EQ(b0->width(), b1->width());
    } else {
      EXPECT_GT(p0.x(), p1.x());  // right to left: the first stands rightmost
      EXPECT_EQ(p0.y(), p1.y());
    }
    d->close();
  }
}

TEST_F(UiMessageDialogTest, LongButtonsOfASimpleDialogStack) {
  UiDialogWindow* d = make(UiDialogWindow::Simple, "Three choices", "Pick one.", "UiInfo_colored");
  addButtons(d, {{"Restart the whole player now", "accent"},
                 {"Discard every change made", "secondary"},
                 {"Keep the changes for later", "secondary"}});
  ASSERT_TRUE(lkvtest::uiShowAndWait(d));
  QTest::qWait(50);
  lkvtest::uiGrab(d, QStringLiteral("message_dialog_stacked_buttons"));
  std::vector<QQuickItem*> b;
  for (int i = 0; i < 3; ++i) b.push_back(find(d, QStringLiteral("dialogButton%1").arg(i)));
  ASSERT_TRUE(b[0] && b[1] && b[2]);
  EXPECT_LT(b[0]->mapToScene({0, 0}).y(), b[1]->mapToScene({0, 0}).y());
  EXPECT_LT(b[1]->mapToScene({0, 0}).y(), b[2]->mapToScene({0, 0}).y());
  EXPECT_EQ(b[0]->width(), b[2]->width());
  EXPECT_EQ(b[0]->mapToScene({0, 0}).x(), b[2]->mapToScene({0, 0}).x());
}

TEST_F(UiMessageDialogTest, CloseButtonGivesClosedThenCloseClickedAndButtonsClick) {
  UiDialogWindow* d = make(UiDialogWindow::Simple, "Question", "Continue?");
  UiDialogButtonModelList* list = addButtons(d, {{"Yes", "accent"}});
  ASSERT_TRUE(lkvtest::uiShowAndWait(d));
  QSignalSpy clicked(list->buttonList()[0], &UiDialogButtonModel::clicked);
  ASSERT_NE(find(d, "dialogButton0"), nullptr);
  clickItem(d, find(d, "dialogButton0"));
  EXPECT_EQ(clicked.count(), 1);
  std::vector<std::string> order;
  QObject::connect(d, &UiDialogWindow::closed, [&] { order.push_back("closed"); });
  QObject::connect(d, &UiDialogWindow::closeClicked, [&] { order.push_back("closeClicked"); });
  ASSERT_NE(find(d, "closeButton"), nullptr);
  clickItem(d, find(d, "closeButton"));
  EXPECT_EQ(order, (std::vector<std::string>{"closed", "closeClicked"}));
  EXPECT_FALSE(d->isVisible());
}

TEST_F(UiMessageDialogTest, StaysOnTheParentsScreenAndHoldsShortcutsWhileOpen) {
  ASSERT_EQ(UiDialogWindow::shortcutHolds(), 0);
  // A stand-in backend with only the shortcut switch (images then warn that it reads no configuration).
  QObject::disconnect(warnings_);
  QObject backend;
  backend.setProperty("pIsShortcutsEnabled", true);
  uiGetQmlEngine()->rootContext()->setContextProperty(QStringLiteral("uiBackend"), &backend);
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  QQuickWindow parent;
  parent.setFlags(Qt::Window | Qt::FramelessWindowHint);
  parent.setGeometry(screen.right() - 100, 100, 200, 200);  // mostly off the right edge
  ASSERT_TRUE(lkvtest::uiShowAndWait(&parent));
  UiDialogWindow* a = make(UiDialogWindow::Descriptive, "A", "first", "", &parent);
  UiDialogWindow* b = make(UiDialogWindow::Simple, "B", "second", "", &parent);
  EXPECT_FALSE(backend.property("pIsShortcutsEnabled").toBool());
  ASSERT_TRUE(lkvtest::uiShowAndWait(a));
  ASSERT_TRUE(lkvtest::uiShowAndWait(b));
  QTest::qWait(20);
  EXPECT_LE(a->x() + a->width(), screen.right() + 1);
  EXPECT_GE(a->x(), screen.left());
  EXPECT_EQ(UiDialogWindow::shortcutHolds(), 2);
  // The later modal dialog closes first (it blocks the earlier one's close).
  b->close();
  EXPECT_FALSE(b->isVisible());
  EXPECT_FALSE(backend.property("pIsShortcutsEnabled").toBool());  // a still holds them
  EXPECT_EQ(UiDialogWindow::shortcutHolds(), 1);
  a->close();
  EXPECT_TRUE(backend.property("pIsShortcutsEnabled").toBool());
  EXPECT_EQ(UiDialogWindow::shortcutHolds(), 0);
  uiGetQmlEngine()->rootContext()->setContextProperty(QStringLiteral("uiBackend"), nullptr);
}

}  // namespace
