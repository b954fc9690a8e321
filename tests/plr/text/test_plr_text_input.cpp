// Typed text and compositions on the render window become the guest's text commands only while its
// text input is on; whole characters reach it, however long the text.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QInputMethodQueryEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <qpa/qwindowsysteminterface.h>

#include <string>
#include <vector>

#include "imap/imap.h"
#include "plr/plr.h"
#include "plr/guest/plr_handlers.h"
#include "plr/windows/plr_input_window.h"
#include "plr/windows/plr_text_input.h"

namespace {

QGuiApplication& guiApp() {
  static int argc = 1;
  static char name[] = "test_plr_text_input";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = new QGuiApplication(argc, argv);
  return *app;
}

struct TextInputTest : ::testing::Test {
  std::vector<std::string> sent;
  std::unique_ptr<PlrInputWindow> window;

  void SetUp() override {
    guiApp();
    plrSetImeSinkForTest([this](const std::string& command) { sent.push_back(command); });
    window = std::make_unique<PlrInputWindow>(nullptr);
    window->resize(640, 360);
    plrTextInputAttach(nullptr, window.get());
    setTextInput(true);
    plrCtx()->imeComposing = false;
  }
  void TearDown() override {
    plrSetImeSinkForTest(nullptr);
    setTextInput(false);
    plrCtx()->imeComposing = false;
  }
  static void setTextInput(bool on) {
    std::lock_guard<std::recursive_mutex> lock(plrCtx()->stateMutex);
    plrCtx()->textEditMode = on;
  }
  // Sends one key press; true when the window consumed it.
  bool key(int code, const QString& text, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent event(QEvent::KeyPress, code, modifiers, text);
    event.ignore();
    return QCoreApplication::sendEvent(window.get(), &event) && event.isAccepted();
  }
  void compose(const QString& preedit, const QString& commit = QString()) {
    QInputMethodEvent event(preedit, {});
    if (!commit.isNull()) event.setCommitString(commit);
    QCoreApplication::sendEvent(window.get(), &event);
  }
  std::vector<std::string> taken() {
    std::vector<std::string> out;
    out.swap(sent);
    return out;
  }
};

TEST_F(TextInputTest, KeysBecomeTextCommandsWhileTheGuestTakesText) {
  struct Case {
    int code;
    QString text;
    Qt::KeyboardModifiers modifiers;
    const char* command;  // null: not consumed, nothing sent
  } cases[] = {
      {Qt::Key_A, "a", Qt::NoModifier, "s_a_e dl=0 en=0 cp=0"},
      {Qt::Key_Backspace, "\b", Qt::NoModifier, "s__e dl=1 en=0 cp=0"},
      {Qt::Key_Backspace, "", Qt::NoModifier, "s__e dl=1 en=0 cp=0"},
      {Qt::Key_Return, "\r", Qt::NoModifier, "s__e dl=0 en=1 cp=0"},
      {Qt::Key_Enter, "\r", Qt::KeypadModifier, "s__e dl=0 en=1 cp=0"},
      {Qt::Key_Tab, "\t", Qt::NoModifier, nullptr},
      {Qt::Key_Escape, "\x1b", Qt::NoModifier, nullptr},
      {Qt::Key_A, "a", Qt::ControlModifier, nullptr},
      {Qt::Key_A, "\x01", Qt::ControlModifier, nullptr},
      {Qt::Key_A, "a", Qt::ControlModifier | Qt::AltModifier, "s_a_e dl=0 en=0 cp=0"},
      {Qt::Key_Shift, "", Qt::ShiftModifier, nullptr},
      {Qt::Key_unknown, QString::fromUtf8("\xF0\x9F\x98\x80"), Qt::NoModifier, "s_\xF0\x9F\x98\x80_e dl=0 en=0 cp=0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(key(c.code, c.text, c.modifiers), c.command != nullptr) << c.text.toStdString();
    EXPECT_EQ(taken(), c.command ? std::vector<std::string>{c.command} : std::vector<std::string>{})
        << c.text.toStdString();
  }
  // No text field in the guest: keys stay keys.
  setTextInput(false);
  EXPECT_FALSE(key(Qt::Key_A, "a"));
  EXPECT_FALSE(key(Qt::Key_Backspace, "\b"));
  EXPECT_TRUE(taken().empty());
}

// The main window passes the keyboard focus on to the render window, also when it had the focus before
// the render window was attached; keys typed on the main window before the window system has moved the
// focus reach the guest's text field all the same.
TEST_F(TextInputTest, TheMainWindowHandsItsFocusAndItsTypedTextToTheRenderWindow) {
  QWindow main;
  const auto focus = [](QWindow* w) {
    QWindowSystemInterface::handleWindowActivated<QWindowSystemInterface::SynchronousDelivery>(w);
    for (int k = 0; k < 5; ++k) QCoreApplication::processEvents();
  };
  main.show();
  window->show();
  QCoreApplication::processEvents();  // the activations that showing posts
  focus(&main);
  ASSERT_EQ(QGuiApplication::focusWindow(), &main);
  plrTextInputAttach(&main, window.get());
  QCoreApplication::processEvents();
  EXPECT_EQ(QGuiApplication::focusWindow(), window.get());
  focus(nullptr);
  focus(&main);
  EXPECT_EQ(QGuiApplication::focusWindow(), window.get());

  const auto keyOnMain = [&](int code, const QString& text) {
    QKeyEvent event(QEvent::KeyPress, code, Qt::NoModifier, text);
    event.ignore();
    return QCoreApplication::sendEvent(&main, &event) && event.isAccepted();
  };
  EXPECT_TRUE(keyOnMain(Qt::Key_O, "o"));
  EXPECT_TRUE(keyOnMain(Qt::Key_Backspace, "\b"));
  EXPECT_EQ(taken(), (std::vector<std::string>{"s_o_e dl=0 en=0 cp=0", "s__e dl=1 en=0 cp=0"}));
  setTextInput(false);
  EXPECT_FALSE(keyOnMain(Qt::Key_O, "o"));
  EXPECT_TRUE(taken().empty());
  focus(nullptr);
  window.reset();  // before the main window it watches
}

// A click on the main window's own items while the render window holds the focus: the window system
// gives the main window the focus at the press, and the render window takes it back only at the
// release. Qt Quick drops the mouse grab of a window the focus leaves, which would lose the click.
TEST_F(TextInputTest, AClickOnTheMainWindowKeepsItsPressUntilTheReleaseThenTheRenderWindowHasTheFocus) {
  struct PressRecorder : QQuickItem {
    std::vector<std::string> seen;
    PressRecorder() { setAcceptedMouseButtons(Qt::LeftButton); }
    void mousePressEvent(QMouseEvent* e) override { seen.push_back("press"), e->accept(); }
    void mouseReleaseEvent(QMouseEvent*) override { seen.push_back("release"); }
    // Qt Quick ungrabs after every release too; one before it cancels the press.
    void mouseUngrabEvent() override {
      if (!seen.empty() && seen.back() == "press") seen.push_back("cancel");
    }
  };
  QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);  // no GL here
  QQuickWindow main;
  main.resize(200, 100);
  PressRecorder button;
  button.setParentItem(main.contentItem());
  button.setSize(QSizeF(50, 50));
  const auto focus = [](QWindow* w) {
    QWindowSystemInterface::handleWindowActivated<QWindowSystemInterface::SynchronousDelivery>(w);
    for (int k = 0; k < 5; ++k) QCoreApplication::processEvents();
  };
  const auto mouse = [&](Qt::MouseButtons buttons, QEvent::Type type) {
    QWindowSystemInterface::handleMouseEvent<QWindowSystemInterface::SynchronousDelivery>(
        &main, QPointF(10, 10), main.mapToGlobal(QPoint(10, 10)), buttons, Qt::LeftButton, type);
    for (int k = 0; k < 5; ++k) QCoreApplication::processEvents();
  };
  main.show();
  window->show();
  QCoreApplication::processEvents();
  plrTextInputAttach(&main, window.get());
  focus(window.get());
  ASSERT_EQ(QGuiApplication::focusWindow(), window.get());

  mouse(Qt::LeftButton, QEvent::MouseButtonPress);
  focus(&main);  // what the window system does for the press
  EXPECT_EQ(QGuiApplication::focusWindow(), &main) << "held until the release";
  mouse(Qt::NoButton, QEvent::MouseButtonRelease);
  EXPECT_EQ(button.seen, (std::vector<std::string>{"press", "release"}));
  EXPECT_EQ(QGuiApplication::focusWindow(), window.get());

  // The focus coming by itself is handed over at once.
  focus(nullptr);
  focus(&main);
  EXPECT_EQ(QGuiApplication::focusWindow(), window.get());
  focus(nullptr);
  window.reset();  // before the main window it watches
}

// While the window system keeps the focus on the main window, the input method talks to the main
// window's focus item: it is answered as the render window answers, and its compositions reach the
// guest while the guest takes text.
TEST_F(TextInputTest, CompositionsOnTheMainWindowsFocusItemReachTheGuest) {
  QQuickWindow main;
  QQuickItem item;
  item.setParentItem(main.contentItem());
  plrTextInputAttach(&main, window.get());
  item.forceActiveFocus();
  QObject* focus = main.focusObject();
  ASSERT_NE(focus, nullptr);
  ASSERT_NE(focus, &main) << "the window hands input-method events to its focus item";
  const auto enabled = [&] {
    QInputMethodQueryEvent query(Qt::ImEnabled | Qt::ImCursorRectangle);
    QCoreApplication::sendEvent(focus, &query);
    return query.value(Qt::ImEnabled).toBool() && query.value(Qt::ImCursorRectangle).toRect().isValid();
  };
  const auto composeOnMain = [&](const QString& preedit, const QString& commit) {
    QInputMethodEvent event(preedit, {});
    event.setCommitString(commit);
    QCoreApplication::sendEvent(focus, &event);
  };
  const QString ni = QString::fromUtf8("\xE3\x81\xAB");  // に
  EXPECT_TRUE(enabled());
  composeOnMain(ni, "");
  composeOnMain("", ni);
  EXPECT_EQ(taken(), (std::vector<std::string>{"s__e dl=0 en=0 cp=1", "s_\xE3\x81\xAB_e dl=0 en=0 cp=1",
                                               "s_\xE3\x81\xAB_e dl=0 en=0 cp=0", "s__e dl=0 en=0 cp=0"}));
  setTextInput(false);
  EXPECT_FALSE(enabled());
  composeOnMain(ni, "");
  composeOnMain("", ni);
  EXPECT_TRUE(taken().empty());
  window.reset();  // before the main window it watches
}

TEST_F(TextInputTest, ACompositionStartsUpdatesCommitsAndEnds) {
  const QString ni = QString::fromUtf8("\xE3\x81\xAB");            // に
  const QString nihon = QString::fromUtf8("\xE3\x81\xAB\xE3\x81\xBB");  // にほ
  const QString commit = QString::fromUtf8("\xE6\x97\xA5\xE6\x9C\xAC");  // 日本
  compose(ni);
  EXPECT_TRUE(plrCtx()->imeComposing);
  // Keys belong to the input method while it composes.
  EXPECT_FALSE(key(Qt::Key_Backspace, "\b"));
  compose(nihon);
  compose("", commit);
  EXPECT_FALSE(plrCtx()->imeComposing);
  EXPECT_EQ(taken(), (std::vector<std::string>{"s__e dl=0 en=0 cp=1", "s_\xE3\x81\xAB_e dl=0 en=0 cp=1",
                                               "s_\xE3\x81\xAB\xE3\x81\xBB_e dl=0 en=0 cp=1",
                                               "s_\xE6\x97\xA5\xE6\x9C\xAC_e dl=0 en=0 cp=0", "s__e dl=0 en=0 cp=0"}));
  // A composition while the guest takes no text sends nothing but is still followed.
  setTextInput(false);
  compose(ni);
  EXPECT_TRUE(plrCtx()->imeComposing);
  compose("", ni);
  EXPECT_FALSE(plrCtx()->imeComposing);
  EXPECT_TRUE(taken().empty());
}

TEST_F(TextInputTest, LongCommitsAreCutAtCharacterBoundaries) {
  // 60 emoji: 240 bytes of UTF-8, more than one text message holds (108 bytes of text).
  QString text;
  for (int i = 0; i < 60; ++i) text += QString::fromUtf8("\xF0\x9F\x98\x80");
  compose("", text);
  const std::vector<std::string> commands = taken();
  ASSERT_EQ(commands.size(), 3u);
  std::string joined;
  for (const std::string& c : commands) {
    EXPECT_LE(c.size(), 125u);
    ASSERT_EQ(c.rfind("s_", 0), 0u);
    const std::string body = c.substr(2, c.size() - 2 - std::string("_e dl=0 en=0 cp=0").size());
    EXPECT_EQ(c.substr(2 + body.size()), "_e dl=0 en=0 cp=0");
    EXPECT_EQ(body.size() % 4, 0u);  // whole characters only
    joined += body;
  }
  EXPECT_EQ(joined, text.toUtf8().toStdString());
}

TEST_F(TextInputTest, TheInputMethodIsOnOnlyWithTextInputAndItsCandidateFollowsTheGuestCursor) {
  auto query = [&](Qt::InputMethodQuery which) {
    QInputMethodQueryEvent event(which);
    QCoreApplication::sendEvent(window.get(), &event);
    return event.value(which);
  };
  EXPECT_TRUE(query(Qt::ImEnabled).toBool());
  setTextInput(false);
  EXPECT_FALSE(query(Qt::ImEnabled).toBool());
  setTextInput(true);
  // A 1280 x 720 guest drawn 640 wide: guest x 100 lands at (100 + 40) / 2 = 70.
  plrCtx()->fbWidth = 1280;
  plrCtx()->fbHeight = 720;
  plrCtx()->aspectRatio = 1280.0f / 720.0f;
  plrImeMoveCandidateWindow(window.get(), 100, 200);  // not composing: ignored
  plrImeSetCandidateFractions(0, 0);
  EXPECT_EQ(query(Qt::ImCursorRectangle).toRect().topLeft(), QPoint(0, 0));
  compose(QString::fromUtf8("\xE3\x81\xAB"));
  plrImeMoveCandidateWindow(window.get(), 100, 200);
  EXPECT_EQ(query(Qt::ImCursorRectangle).toRect().topLeft(), QPoint(70, 100));
  // Negative coordinates keep the last place; a portrait guest swaps the guest size.
  plrImeMoveCandidateWindow(window.get(), -1, 5);
  EXPECT_EQ(query(Qt::ImCursorRectangle).toRect().topLeft(), QPoint(70, 100));
  plrCtx()->aspectRatio = 720.0f / 1280.0f;
  plrImeMoveCandidateWindow(window.get(), 100, 200);
  EXPECT_EQ(query(Qt::ImCursorRectangle).toRect().topLeft(), QPoint(124, 56));
  compose("", "x");
}

// The guest's own calls: its input method's name, a text field's focus and its text cursor.
TEST_F(TextInputTest, TheGuestsTextFieldCallsTurnTheTextPathOnAndPlaceTheCandidate) {
  plrCtx()->renderWindow = window.get();
  setTextInput(false);
  auto query = [&](Qt::InputMethodQuery which) {
    QInputMethodQueryEvent event(which);
    QCoreApplication::sendEvent(window.get(), &event);
    return event.value(which);
  };
  // Another input method's text field: keys stay keys.
  plrOnImeChangedHcall("com.example.keyboard/.Ime");
  plrOnTextEditModeChangedHcall(true);
  QCoreApplication::processEvents();
  EXPECT_FALSE(imapIsTextEditMode());
  EXPECT_FALSE(query(Qt::ImEnabled).toBool());
  EXPECT_FALSE(key(Qt::Key_A, "a"));
  // The stock latin one: text commands.
  plrOnImeChangedHcall("com.android.inputmethod.latin/.LatinIME");
  plrOnTextEditModeChangedHcall(true);
  QCoreApplication::processEvents();
  EXPECT_TRUE(imapIsTextEditMode());
  EXPECT_TRUE(query(Qt::ImEnabled).toBool());
  EXPECT_TRUE(key(Qt::Key_A, "a"));
  EXPECT_EQ(taken(), std::vector<std::string>{"s_a_e dl=0 en=0 cp=0"});

  // The guest's text cursor at x 100 of a 1280-wide guest drawn 640 wide: the candidate at 70.
  plrCtx()->fbWidth = 1280;
  plrCtx()->fbHeight = 720;
  plrCtx()->aspectRatio = 1280.0f / 720.0f;
  plrImeSetCandidateFractions(0, 0);
  compose(QString::fromUtf8("\xE3\x81\xAB"));
  plrOnCursorLocationChangedHcall(100, 200);
  QCoreApplication::processEvents();
  EXPECT_EQ(query(Qt::ImCursorRectangle).toRect().topLeft(), QPoint(70, 100));
  taken();

  // The field loses the focus: the composition is dropped, keys are keys again.
  plrOnTextEditModeChangedHcall(false);
  QCoreApplication::processEvents();
  EXPECT_FALSE(plrCtx()->imeComposing);
  EXPECT_FALSE(imapIsTextEditMode());
  EXPECT_FALSE(key(Qt::Key_A, "a"));
  EXPECT_TRUE(taken().empty());
  plrCtx()->renderWindow = nullptr;
  imapSetKeyMappingEnabled(true);
}

}  // namespace
