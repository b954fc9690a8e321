// The player's message dialogs and game-requirement rule dialogs on a virtual X display: what each
// record builds, the order in which closing, stopping, quitting and the buttons' own work run, the check
// box's setting, help links, the rule dialog's texts and buttons, the app-image preference window and
// its statistics. Screenshots of every layout go to build/artifacts/ui/.
#include <gtest/gtest.h>

#include <algorithm>

#include <QDesktopServices>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPixmap>
#include <QScreen>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QUrlQuery>

#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "appc/appc.h"
#include "conf/conf.h"
#include "grm/grm.h"
#include "guest_calls.h"
#include "log_capture.h"
#include "plr/apps/plr_apps.h"
#include "plr/plr.h"
#include "plr_test_data.h"
#include "test_support.h"
#include "ui/ui.h"
#include "ui/ui_backend.h"
#include "ui/ui_types.h"
#include "stats_recorder.h"
#include "ui_test_support.h"
#include "utl/utl.h"

namespace {

// Help pages are opened through the desktop's URL handler; this one records them.
class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  // Qt looks the handler up by scheme and calls the slot by the name given here, so record must
  // stay a slot that takes one QUrl. URLs of other schemes do not reach this object unless a test
  // registers it for them too.
  UrlRecorder() { QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "record"); }
  // Gives https back to the desktop, so no later test inherits this recorder.
  ~UrlRecorder() override { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); }
  std::vector<QUrl> urls;
 public slots:
  void record(const QUrl& url) { urls.push_back(url); }
};

// A rule's message window with the buttons and actions it owns.
struct RuleWindow {
  // The window owns its buttons and each button its actions through unique pointers, so this one
  // shared pointer keeps the whole tree alive.
  std::shared_ptr<GrmMessageWindow> window = std::make_shared<GrmMessageWindow>();

  // The message holds markup, an ampersand and a line break on purpose: they show whether a text
  // reached the dialog escaped or as it stands.
  RuleWindow(const std::string& type, bool dontShow) {
    window->headerStringKey = "Graphics too old";
    window->messageStringKey = "This game needs <b>4 GB</b> & more\nof memory.";
    window->messageType = type;
    window->ruleId = "rule-7";
    window->dontShowOption = dontShow;
  }
  // The reference stays good while more buttons are added, because the vector holds pointers and
  // the button itself does not move. An empty type list gives a button without any action.
  void addButton(const std::string& color, const std::string& text, std::vector<GrmActionType> types) {
    GrmButton& b = *window->buttons.emplace_back(std::make_unique<GrmButton>());
    b.buttonColor = color;
    b.buttonStringKey = text;
    for (GrmActionType t : types) b.actions.push_back(std::make_unique<GrmAction>(GrmAction{t, {}}));
  }
};

// Common ground of the tests: SetUp makes a fresh data directory and a visible main window, a test
// asks for a dialog, waits for it with waitForDialog() and answers it with click(), and the
// callbacks leave their names in events_. TearDown removes whatever dialog is still there, so that
// the next test starts with none.
class PlrDialogTest : public ::testing::Test {
 protected:
  lkvtest::StatsRecorder stats;
  void SetUp() override {
    lkvtest::uiTestApp();
    // An ASSERT inside a helper leaves only the helper, so this wrapper is what stops SetUp when
    // the directory could not be made.
    ASSERT_NO_FATAL_FAILURE(plrtest::makeDataDir("lkv.instance.Pie64.display_name=\"Pie64\"\n"
                                                 "lkv.larkvale_cloud_url=\"https://cloud.example.test\"\n"
                                                 "lkv.show_raw_mode_warning=\"1\"\n",
                                                 &dataDir_));
    ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
    ASSERT_EQ(uiInit(), 0);
    main_ = std::make_unique<QQuickWindow>();
    main_->setColor(QColor("#1b1e2b"));
    main_->setGeometry(60, 60, 900, 560);
    ASSERT_TRUE(lkvtest::uiShowAndWait(main_.get()));
    // The context outlives a single test. The hidden flag is set back here because some tests turn
    // it on and TearDown does not reset it.
    PlrContext* ctx = plrCtx();
    ctx->instanceName = "Pie64";
    ctx->mainWindow = main_.get();
    ctx->hidden = false;
  }
  // The order matters: close what is open, let the event loop run the deferred deletes, and only
  // then list the windows afresh and delete the rest, so that no dialog is deleted twice.
  void TearDown() override {
    UiToolTipAttached::hideToolTip();
    for (UiDialogWindow* d : dialogs(false)) d->close();
    QTest::qWait(20);  // runs the closed dialogs' deferred deletes
    for (UiDialogWindow* d : dialogs(false)) delete d;  // never shown (a failed test)
    // main_ is destroyed with the fixture after this, so the context must let go of its pointer
    // first.
    plrCtx()->mainWindow = nullptr;
  }

  // Dialog windows that exist now; only those on screen when `shownOnly`.
  static std::vector<UiDialogWindow*> dialogs(bool shownOnly = true) {
    // The pointers are not owned. A closed dialog deletes itself once events run, so ask again
    // after each wait instead of keeping the list.
    std::vector<UiDialogWindow*> out;
    for (QWindow* w : QGuiApplication::topLevelWindows())
      if (auto* d = qobject_cast<UiDialogWindow*>(w); d && (!shownOnly || d->isExposed())) out.push_back(d);
    return out;
  }
  // The dialog the posted work shows, once it has been drawn; null after 5 s.
  static UiDialogWindow* waitForDialog() {
    // The wait runs the event loop, which is what lets posted dialog work happen at all. It looks
    // every 10 ms for up to 30 s, then gives the dialog another 100 ms to draw. With several
    // dialogs on screen it returns the first in Qt's list, so call it while just one is open.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 30000) {
      if (std::vector<UiDialogWindow*> shown = dialogs(); !shown.empty()) {
        QTest::qWait(100);
        return shown.front();
      }
      QTest::qWait(10);
    }
    return nullptr;
  }
  static QQuickItem* findIn(QQuickItem* item, const QString& name) {
    // isVisible() is also false for an item under a hidden parent, so a button that exists but is
    // not shown counts as absent.
    if (item->isVisible() && item->objectName() == name) return item;
    for (QQuickItem* c : item->childItems())
      if (QQuickItem* found = findIn(c, name)) return found;
    return nullptr;
  }
  // Clicks the visible item of that name; false when there is none.
  static bool click(UiDialogWindow* d, const QString& name) {
    QQuickItem* item = findIn(d->contentItem(), name);
    if (!item) return false;
    // The click goes to the item's centre in scene coordinates and through the window, so the item
    // gets it as it would from a real mouse. A disabled item still makes click() return true: the
    // result tells that the item was found, not that it reacted.
    const QPointF c = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(d, Qt::LeftButton, Qt::NoModifier, c.toPoint());
    return true;
  }
  // Returns the theme's own object, so tests compare pointers: a button has the right colour only
  // if it refers to this very object, not to one with equal values. The group must exist in the
  // theme.
  static QObject* themeObject(const char* group, const char* name) {
    QObject* buttons = uiGetTheme()->property("buttons").value<QObject*>();
    return buttons->property(group).value<QObject*>()->property(name).value<QObject*>();
  }

  // Runs `steps` inside an event loop that stands for the player's main loop; true when something asked
  // the application to quit meanwhile (quitRequested() tells it from inside the steps).
  bool runMainLoop(const std::function<void()>& steps) {
    // The exit code tells the two endings apart. The steps end the loop with 1, while a quit of
    // the application ends every loop of the thread with 0, so 0 means that a quit was asked for.
    QEventLoop loop;
    loop_ = &loop;
    // The zero timer starts the steps only once the loop runs, since a quit asked for before
    // exec() would have no loop to end.
    QTimer::singleShot(0, &loop, [&] {
      // An ASSERT that fails in the steps returns only from the steps, so the loop is still ended
      // below and the test does not hang.
      steps();
      if (loop.isRunning()) loop.exit(1);
    });
    const int rc = loop.exec();
    loop_ = nullptr;
    if (rc == 0) {
      // A quit leaves the thread marked to end every later event loop at once; the application's own
      // loop clears the mark when it returns.
      QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
      // The timer set just before ends this second run as soon as it has started.
      QCoreApplication::exec();
    }
    return rc == 0;
  }
  // isRunning() turns false at the moment the loop is told to exit, even while the steps are still
  // on the stack. That is how a callback running inside them can see the quit. Outside
  // runMainLoop() the answer is false.
  bool quitRequested() const { return loop_ && !loop_->isRunning(); }
  // What a callback saw: its name, whether the player was stopping and whether the quit was asked for.
  std::function<void()> note(const std::string& name) {
    // The state is read when the callback runs, not when it is made. A callback that runs after
    // the stop and the quit leaves "primary stopping quit", one that runs before them just
    // "primary".
    return [this, name] {
      events_.push_back(name + (plrGetState() == PLR_STATE_STOPPING ? " stopping" : "") +
                        (quitRequested() ? " quit" : ""));
    };
  }
  // A full record with a distinct note for each callback, so the order in events_ shows what ran
  // and when. Tests change single fields of their copy.
  PlrDialogParams record(bool quits) {
    PlrDialogParams p;
    p.dialogType = UiDialogWindow::Descriptive;
    p.title = "Cannot start Larkvale";
    p.description = "Something went wrong.";
    p.imageSource = "ErrorLarge";
    p.primaryText = "Exit";
    p.onPrimary = note("primary");
    p.secondaryText = "Retry";
    p.onSecondary = note("secondary");
    p.secondaryColor = "secondary";
    p.onCloseClicked = note("closeClicked");
    p.onClosed = note("closed");
    p.quitAfterClose = quits;
    return p;
  }

  // Reads the file on disk rather than the settings in memory, so it shows only what was really
  // saved.
  std::string readConf() { return lkvtest::readFile(dataDir_ + "/larkvale.conf"); }

  std::string dataDir_;
  std::unique_ptr<QQuickWindow> main_;
  std::vector<std::string> events_;
  // A deque does not move its elements when it grows at the end, so the references that tests take
  // from emplace_back() stay good, and the rule windows live until the test is over.
  std::deque<RuleWindow> rules_;
  // Set only while runMainLoop() runs its loop, null otherwise.
  QEventLoop* loop_ = nullptr;
};

TEST_F(PlrDialogTest, HiddenPlayerShowsNothingAndRunsTheCloseWorkThenStops) {
  plrCtx()->hidden = true;
  lkvtest::LogCapture log;
  const bool quit = runMainLoop([&] {
    plrShowDialog(record(true));
    EXPECT_TRUE(events_.empty());  // never inside the caller's call
    // The work is posted, so the wait must turn the event loop until both callbacks have run.
    QElapsedTimer t;
    t.start();
    while (events_.size() < 2 && t.elapsed() < 30000) QTest::qWait(10);
    EXPECT_TRUE(dialogs(false).empty());
  });
  EXPECT_TRUE(quit);
  // Without a window the close control's work comes before the closed work, the reverse of a
  // dialog that was on screen. Neither name has a suffix, so both ran before the player began to
  // stop.
  EXPECT_EQ(events_, (std::vector<std::string>{"closeClicked", "closed"}));
  EXPECT_EQ(plrGetState(), PLR_STATE_STOPPING);
  EXPECT_TRUE(log.contains(XLOG_I, "Dialog (not shown, player hidden): Cannot start Larkvale: Something went wrong. "
                                   "[Exit] [Retry]"));
}

TEST_F(PlrDialogTest, FirstButtonClosesStopsAndQuitsBeforeItsOwnWork) {
  const bool quit = runMainLoop([&] {
    plrShowDialog(record(true));
    UiDialogWindow* d = waitForDialog();
    ASSERT_NE(d, nullptr);
    // The dialog takes its parent from the context's main window, which SetUp filled in.
    EXPECT_EQ(d->transientParent(), main_.get());
    EXPECT_TRUE(d->subtitle().isEmpty());
    ASSERT_TRUE(click(d, "dialogButton0"));
  });
  EXPECT_TRUE(quit);
  // The closed work still sees a running player. The stop and the quit follow, and the button's
  // own work comes last and sees both.
  EXPECT_EQ(events_, (std::vector<std::string>{"closed", "primary stopping quit"}));
  QTest::qWait(20);
  EXPECT_TRUE(dialogs(false).empty());  // deleted after its answer
}

TEST_F(PlrDialogTest, CloseControlRunsOnClosedThenOnCloseClickedAndSecondButtonItsOwn) {
  for (const char* control : {"closeButton", "dialogButton1"}) {
    SCOPED_TRACE(control);
    events_.clear();
    // Declared outside the steps so that the dialog's address can be written here when the posted
    // work creates it.
    QObject* created = nullptr;
    PlrDialogParams p = record(false);
    p.createdWindow = &created;
    const bool quit = runMainLoop([&] {
      plrShowDialog(p);
      UiDialogWindow* d = waitForDialog();
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(created, d);
      ASSERT_TRUE(click(d, control));
    });
    // The record does not ask for a quit, so the loop ends through the steps and the player keeps
    // running.
    EXPECT_FALSE(quit);
    EXPECT_EQ(events_, (std::vector<std::string>{"closed", control == std::string("closeButton") ? "closeClicked"
                                                                                                  : "secondary"}));
    EXPECT_NE(plrGetState(), PLR_STATE_STOPPING);
  }
}

// An empty second text means no second button, whatever its colour says: the first case asks for
// "danger" and still gets one button. The first button has the accent colour and medium size in
// every case.
TEST_F(PlrDialogTest, ButtonsAndColoursFollowTheRecord) {
  struct Case {
    const char* secondText;
    const char* secondColor;
    int count;
  } cases[] = {{"", "danger", 1}, {"Later", "secondary", 2}, {"Later", "danger", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secondText + std::string(" ") + c.secondColor);
    PlrDialogParams p = record(false);
    p.secondaryText = c.secondText;
    p.secondaryColor = c.secondColor;
    plrShowDialog(p);
    UiDialogWindow* d = waitForDialog();
    ASSERT_NE(d, nullptr);
    // The model's list is checked first and the drawn items further down, so a button that is in
    // the model but not drawn is noticed too.
    const std::vector<UiDialogButtonModel*>& buttons = d->buttonsList()->buttonList();
    ASSERT_EQ(static_cast<int>(buttons.size()), c.count);
    EXPECT_EQ(buttons[0]->color(), themeObject("colors", "accent"));
    EXPECT_EQ(buttons[0]->size(), themeObject("sizes", "medium"));
    EXPECT_EQ(buttons[0]->text(), "Exit");
    if (c.count == 2) {
      EXPECT_EQ(buttons[1]->color(), themeObject("colors", c.secondColor));
    }
    EXPECT_EQ(findIn(d->contentItem(), "dialogButton1") != nullptr, c.count == 2);
    d->close();
    // The next pass uses the same title and layout. While this dialog existed, that request would
    // be answered as busy, so its removal has to finish first.
    QTest::qWait(20);
  }
}

// Every layout a record can ask for, drawn over the main window with the theme's width of that layout.
TEST_F(PlrDialogTest, EveryLayoutDraws) {
  // The index is the dialog type and the name is the theme's entry for it, so this order must
  // match the numbers of the dialog types: type 3, for example, is compared with the width under
  // "descriptive".
  const char* names[] = {"simpleNarrow", "simple", "descriptiveNarrow", "descriptive", "tall", "graphic"};
  QObject* sizes = uiGetTheme()->property("dialogs").value<QObject*>()->property("sizes").value<QObject*>();
  for (int type = 0; type < 6; ++type) {
    SCOPED_TRACE(names[type]);
    PlrDialogParams p = record(false);
    p.dialogType = type;
    p.imageSource = type < 2 ? "UiWarning_colored" : "ErrorBanner";
    p.title = "Low disk space";
    p.description = "Your PC is out of disk space. Please free up some space to continue using Larkvale.";
    p.primaryText = "Exit Larkvale";
    p.secondaryText = "Okay";
    p.hyperlinkText = "Learn more";
    p.checkBoxText = "Do not show again";
    p.checkBoxConfKey = "lkv.show_raw_mode_warning";
    plrShowDialog(p);
    UiDialogWindow* d = waitForDialog();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->dialogType(), type);
    // No compositing manager on the test's display: no shadow margin round the dialog.
    EXPECT_EQ(d->width(), sizes->property(names[type]).value<QObject*>()->property("width").toInt());
    const QImage shot = lkvtest::uiGrab(d, QStringLiteral("plr_dialog_%1").arg(names[type]));
    ASSERT_FALSE(shot.isNull());
    // A pixel in the middle that is not fully transparent shows that the dialog painted something
    // there.
    EXPECT_GT(shot.pixelColor(shot.width() / 2, shot.height() / 2).alpha(), 0);
    ASSERT_TRUE(click(d, "closeButton"));
    QTest::qWait(20);
  }
}

// The one-core warning that the main window shows once after boot (and the top bar's button any time).
TEST_F(PlrDialogTest, OneCoreWarningDraws) {
  plrSidebarShowRawModeWarning();
  UiDialogWindow* d = waitForDialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->title(), "Performance warning");
  const QImage shot = lkvtest::uiGrab(d, QStringLiteral("plr_one_core_warning"));
  ASSERT_FALSE(shot.isNull());
  // An empty window would have a single colour; more than two means that content was drawn over
  // the background.
  EXPECT_GT(lkvtest::uiColourCount(shot), 2u);
  ASSERT_TRUE(click(d, "closeButton"));
  QTest::qWait(20);
}

TEST_F(PlrDialogTest, CheckBoxStoresItsSettingOnlyUnderABoolKey) {
  // A ticked box stores the opposite of the inverted flag: inverted gives "0", not inverted gives
  // "1". An empty key, a key of another type and an unknown key store nothing and log an error.
  struct Case {
    const char* key;
    bool inverted;
    const char* stored;  // the file's line afterwards; null: the file stays as it was
  } cases[] = {
      {"lkv.show_raw_mode_warning", true, "lkv.show_raw_mode_warning=\"0\""},
      {"lkv.show_raw_mode_warning", false, "lkv.show_raw_mode_warning=\"1\""},
      {"", false, nullptr},
      {"lkv.locale", false, nullptr},
      {"lkv.no_such_setting", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.inverted ? " inverted" : ""));
    lkvtest::LogCapture log;
    // The setting starts opposite to what a ticked box stores.
    confSetBool("lkv.show_raw_mode_warning", c.inverted);
    // Only this key is written to the file. The starting value has to be on disk, or the check of
    // the stored line could pass without the box doing anything.
    confCommitKeys({"lkv.show_raw_mode_warning"});
    confSetString("lkv.locale", "de-DE");  // an unsaved edit of a settings page stays unsaved
    // Taken after the locale edit, so it also serves as the picture of a file that does not
    // contain that edit.
    const std::string before = readConf();
    PlrDialogParams p = record(false);
    p.checkBoxText = "Do not show again";
    p.checkBoxConfKey = c.key;
    p.checkBoxInverted = c.inverted;
    plrShowDialog(p);
    UiDialogWindow* d = waitForDialog();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(click(d, "checkBox"));
    EXPECT_TRUE(d->checkBoxState());
    // Read while the dialog is still open: ticking the box saves the setting at once, without
    // waiting for a button or the close.
    const std::string after = readConf();
    if (c.stored) {
      EXPECT_NE(after.find(c.stored), std::string::npos) << after;
    } else {
      EXPECT_EQ(after, before);
      EXPECT_TRUE(log.contains(XLOG_E, "is not a bool setting"));
    }
    EXPECT_EQ(after.find("de-DE"), std::string::npos);
    // Drops the edit so that it does not reach the next pass or another test.
    confDiscardKeys({"lkv.locale"});
    d->close();
    QTest::qWait(20);
  }
}

TEST_F(PlrDialogTest, HelpLinkAndButtonOpenTheirArticles) {
  UrlRecorder urls;
  auto* backend = new UiBackend(nullptr, plrGetProductName());
  // Both callbacks look the backend up in the context when they run, so it must stay set until the
  // last click has been answered.
  plrCtx()->uiBackend = backend;
  PlrDialogParams p = record(false);
  p.hyperlinkText = "Learn more";
  p.onHyperlink = [] { plrCtx()->uiBackend->openHelpArticle("low_ram"); };
  p.onPrimary = [] { plrCtx()->uiBackend->openHelpArticle("low_disk_space"); };
  plrShowDialog(p);
  UiDialogWindow* d = waitForDialog();
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(click(d, "hyperlink"));
  EXPECT_TRUE(d->isVisible());  // the link does not close the dialog
  ASSERT_TRUE(click(d, "dialogButton0"));
  // The link was clicked first and the button second, so the list holds "low_ram" and then
  // "low_disk_space".
  ASSERT_EQ(urls.urls.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // The host comes from the cloud URL that SetUp wrote into the settings file.
    EXPECT_EQ(urls.urls[i].host(), "cloud.example.test");
    EXPECT_EQ(urls.urls[i].path(), "/rv3/help_articles");
    EXPECT_EQ(QUrlQuery(urls.urls[i]).queryItemValue("article"), i == 0 ? "low_ram" : "low_disk_space");
  }
  // The context lets go of the backend before it is deleted, so it never points to a dead object.
  plrCtx()->uiBackend = nullptr;
  delete backend;
}

// ---- Rule dialogs ----

TEST_F(PlrDialogTest, RuleDialogTextsImageAndButtons) {
  appcInit("Pie64");
  // The app's name contains markup too, to show that the title and subtitle take their texts
  // unchanged while the description gets them escaped.
  ASSERT_EQ(appcGetInstance()->addPackage("com.example.known", "com.example.known.Main", "Known <b>Game</b>", 1, "1",
                                          "", false, false),
            0);
  // For a package that is not installed the rule's header is the title and its message the
  // subtitle. For an installed one everything moves down a place: the app's name is the title, the
  // header the subtitle and the message the description. "Error" and "Info" bring an image,
  // "Notice" brings none.
  struct Case {
    const char* package;
    const char* type;
    const char* title;
    const char* subtitle;
    bool description;
    const char* image;
    const char* shot;
  } cases[] = {
      {"com.example.unknown", "Error", "Graphics too old", "This game needs <b>4 GB</b> & more\nof memory.", false,
       "ErrorLarge", "plr_rule_dialog_error"},
      {"com.example.known", "Info", "Known <b>Game</b>", "Graphics too old", true, "Info", "plr_rule_dialog_info"},
      {"com.example.known", "Notice", "Known <b>Game</b>", "Graphics too old", true, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    lkvtest::LogCapture log;
    RuleWindow& rule = rules_.emplace_back(c.type, true);
    rule.addButton("Blue", "Raise memory", {GRM_ACTION_UPDATE_RAM, GRM_ACTION_RESTART_LARKVALE});
    rule.addButton("White", "Continue anyway", {GRM_ACTION_CONTINUE_ANYWAY});
    rule.addButton("Red", "Clear data", {GRM_ACTION_CLEAR_APP_DATA});
    rule.addButton("Green", "Nothing", {});
    EXPECT_EQ(plrShowGrmDialog(c.package, rule.window), 0);
    UiDialogWindow* d = waitForDialog();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->dialogType(), UiDialogWindow::Descriptive);
    EXPECT_EQ(d->title(), c.title);
    EXPECT_EQ(d->subtitle(), c.subtitle);
    // Cloud text shown as it stands: the rich-text description gets it escaped.
    EXPECT_EQ(d->description(),
              c.description ? "This game needs &lt;b&gt;4 GB&lt;/b&gt; &amp; more<br>of memory." : "");
    EXPECT_EQ(d->dialogImageSource(), c.image);
    EXPECT_EQ(d->checkBoxText(), "Do not show again");
    // Showing a rule dialog turns the home onboarding off.
    EXPECT_FALSE(plrCtx()->homeOnboardingAllowed);
    const std::vector<UiDialogButtonModel*>& b = d->buttonsList()->buttonList();
    ASSERT_EQ(b.size(), 4u);
    // Blue gives accent, White secondary and Red danger. Green stands for a colour without a
    // mapping of its own and falls back to accent.
    const char* colors[] = {"accent", "secondary", "danger", "accent"};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(b[i]->color(), themeObject("colors", colors[i])) << i;
    EXPECT_EQ(b[1]->text(), "Continue anyway");
    if (c.shot) lkvtest::uiGrab(d, c.shot);
    // The box is ticked before the button is clicked, because the state at the click is what the
    // action receives as dontShowAgain.
    ASSERT_TRUE(click(d, "checkBox"));
    ASSERT_TRUE(click(d, "dialogButton0"));
    // The list holds both actions of the first button in the order in which they were added.
    EXPECT_TRUE(log.contains(XLOG_I, fmt::format("grmPerformAction({}, [0,9], dontShowAgain true, rule rule-7, "
                                                 "option \"\", type {})",
                                                 c.package, c.type)));
    // These statistics belong to the preference window; a plain rule dialog sends none of them.
    EXPECT_FALSE(log.contains("popup_stats"));
    QTest::qWait(20);
    EXPECT_TRUE(dialogs(false).empty());
    EXPECT_FALSE(plrCtx()->grmDialogShown);
  }
}

TEST_F(PlrDialogTest, ImageOrEngineActionsOpenThePreferenceWindowWithItsStatistics) {
  // The kind is worked out from the actions of all the buttons. One action is enough even when it
  // is not the first of its button, and an engine and an image action on different buttons give
  // the combined kind.
  struct Case {
    std::vector<GrmActionType> first, second;
    const char* type;
  } cases[] = {
      {{GRM_ACTION_UPGRADE_ENGINE}, {}, "upgradeEngine"},
      {{GRM_ACTION_CONTINUE_ANYWAY, GRM_ACTION_CHANGE_ANDROID_IMAGE}, {}, "changeAndroidImage"},
      {{GRM_ACTION_CHANGE_ANDROID_IMAGE}, {GRM_ACTION_UPGRADE_ENGINE}, "upgradeEngineWithChangeAndroidImage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    lkvtest::LogCapture log;
    RuleWindow& rule = rules_.emplace_back("Error", false);
    rule.addButton("Blue", "Continue", c.first);
    if (!c.second.empty()) rule.addButton("White", "Upgrade", c.second);
    EXPECT_EQ(plrShowGrmDialog("com.example.game", rule.window), 0);
    UiDialogWindow* d = waitForDialog();
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(log.contains(XLOG_I, fmt::format("Rule dialog ({}) for com.example.game", c.type)));
    EXPECT_EQ(rule.window->messageType, "Error") << "the installed window is shared and keeps its kind";
    // Only the preference window declares this property, and reading an undeclared one gives an
    // invalid value, so this tells the two windows apart.
    EXPECT_TRUE(d->property("pSelectedOption").isValid());  // the preference window
    EXPECT_EQ(d->width(), 440);  // without a shadow margin: no compositing manager on the test's display
    EXPECT_EQ(d->title(), "Graphics too old");
    // The rule is of type "Error", yet the preference window shows no dialog image for it.
    EXPECT_EQ(d->dialogImageSource(), "");
    EXPECT_TRUE(d->checkBoxText().isEmpty());
    EXPECT_EQ(log.count(XLOG_D, fmt::format("stats /game_deck/miscellaneousstats: popup_stats, {}, impression, com.example.game, , ", c.type)), 1);
    if (c.second.empty()) lkvtest::uiGrab(d, QStringLiteral("plr_app_image_preference_window"));
    ASSERT_TRUE(click(d, "closeButton"));
    EXPECT_EQ(log.count(XLOG_D, fmt::format("stats /game_deck/miscellaneousstats: popup_stats, {}, close_clicked, com.example.game, , ", c.type)), 1);
    // The close control sends its statistics but runs none of the button's actions.
    EXPECT_FALSE(log.contains("grmPerformAction"));
    QTest::qWait(20);
    EXPECT_TRUE(dialogs(false).empty());
    EXPECT_FALSE(plrCtx()->grmDialogShown);
  }
}

TEST_F(PlrDialogTest, PreferenceWindowOffersTheLauncherOnlyWhenItIsInstalled) {
  const std::string lvx = lkvtest::makeTempDir("lvx") + "/Larkvale X.exe";
  // The order counts: the file is created in the second pass and stays. The registry names the
  // same path in both passes, so it is the file's existence that decides whether the launcher
  // counts as installed. An empty file is enough.
  for (bool installed : {false, true}) {
    SCOPED_TRACE(installed);
    if (installed) lkvtest::writeFile(lvx, "");
    xregSetString(HKEY_CURRENT_USER, "SOFTWARE\\Larkvale X", "run", lvx);
    lkvtest::LogCapture log;
    RuleWindow& rule = rules_.emplace_back("Info", false);
    rule.addButton("Blue", "Continue", {GRM_ACTION_CHANGE_ANDROID_IMAGE});
    ASSERT_EQ(plrShowGrmDialog("com.example.game", rule.window), 0);
    UiDialogWindow* d = waitForDialog();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->property("pIsLvxInstalled").toBool(), installed);
    // The launcher is preselected when it can be used, otherwise the other option.
    EXPECT_EQ(d->property("pSelectedOption").toString(), installed ? "primary" : "secondary");
    QQuickItem* lvxOption = findIn(d->contentItem(), "lvxOption");
    ASSERT_NE(lvxOption, nullptr);
    EXPECT_EQ(lvxOption->isEnabled(), installed);
    EXPECT_DOUBLE_EQ(lvxOption->opacity(), installed ? 1.0 : 0.4);
    lkvtest::uiGrab(d, installed ? QStringLiteral("plr_app_image_preference_window_lvx")
                                 : QStringLiteral("plr_app_image_preference_window_no_lvx"));
    // Over the option, its row explains a disabled one.
    auto* tip =
        qobject_cast<UiToolTipAttached*>(qmlAttachedPropertiesObject<UiToolTip>(lvxOption->parentItem(), false));
    // The lookup above does not create a missing tooltip, so null here would mean that the row has
    // none. The row carries it because a disabled item gets no hover events of its own.
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(tip->text(), "Download Larkvale X for a better experience");
    QTest::mouseMove(d, lvxOption->mapToScene(QPointF(lvxOption->width() / 2, lvxOption->height() / 2)).toPoint());
    QTest::qWait(50);
    QTimer* showTimer = UiToolTipAttached::pendingTimer();
    // Hovering starts the tooltip's delay only when the option is disabled, so an installed
    // launcher leaves no timer pending.
    EXPECT_EQ(showTimer != nullptr, !installed);
    if (showTimer) {
      QMetaObject::invokeMethod(showTimer, "timeout");  // the tooltip's delay, not waited for
      EXPECT_TRUE(tip->visible());
      QTest::qWait(100);
      // The tooltip is a window of its own: the screen shows both.
      lkvtest::uiSaveScreenshot(QGuiApplication::primaryScreen()->grabWindow(0).toImage(),
                                QStringLiteral("plr_app_image_preference_window_tooltip"));
    }
    ASSERT_TRUE(click(d, "lvxOption"));  // chosen when installed, nothing when not
    EXPECT_EQ(d->property("pSelectedOption").toString(), installed ? "primary" : "secondary");
    ASSERT_TRUE(click(d, "websiteOption"));
    EXPECT_EQ(d->property("pSelectedOption").toString(), "secondary");
    if (installed) {
      ASSERT_TRUE(click(d, "lvxOption"));
      EXPECT_EQ(d->property("pSelectedOption").toString(), "primary");
    }
    ASSERT_TRUE(click(d, "dialogButton0"));
    // The option chosen last in the window travels with the action, so the line differs between
    // the two passes.
    EXPECT_TRUE(log.contains(XLOG_I, fmt::format("grmPerformAction(com.example.game, [15], dontShowAgain false, rule "
                                                 "rule-7, option \"{}\", type changeAndroidImage)",
                                                 installed ? "primary" : "secondary")));
    QTest::qWait(20);
  }
}

// One dialog of a kind (layout and title) at a time, by the one gate where dialogs are shown: 100 asks
// from another thread (a peer's installs on a full disk) make one window, the others are answered busy
// with their close work; another kind shows beside it; once closed, its kind shows again.
TEST_F(PlrDialogTest, OneDialogOfAKindAtATime) {
  lkvtest::LogCapture log;
  const auto lowDisk = [this] {
    PlrDialogParams p = record(false);
    p.title = "Low disk space";
    return p;
  };
  // The main thread is blocked in join() and runs no events meanwhile. All 100 asks therefore have
  // to return without waiting for it, and they are handled only once waitForDialog() turns the
  // event loop.
  std::thread([&] {
    for (int k = 0; k < 100; ++k) plrShowDialog(lowDisk());
  }).join();
  UiDialogWindow* first = waitForDialog();
  ASSERT_NE(first, nullptr);
  QTest::qWait(100);
  EXPECT_EQ(dialogs(false).size(), 1u);
  // One of the 100 became the window, which leaves 99. Each of those still gets both its close
  // callbacks, so a caller that waits for an answer receives one.
  EXPECT_EQ(log.count(XLOG_I, "Dialog (busy, one of its kind is open): Low disk space"), 99);
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "closeClicked"), 99);
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "closed"), 99);
  // The layout is the same and only the title differs, which is enough to make it another kind.
  plrShowDialog(record(false));
  QTest::qWait(300);
  EXPECT_EQ(dialogs(false).size(), 2u) << "another kind";
  ASSERT_TRUE(click(first, "closeButton"));
  QTest::qWait(50);
  plrShowDialog(lowDisk());
  QTest::qWait(300);
  std::vector<QString> titles;
  for (UiDialogWindow* d : dialogs(false)) titles.push_back(d->title());
  EXPECT_EQ(std::count(titles.begin(), titles.end(), QString("Low disk space")), 1) << "its kind shows again";
  // The new window and the one of the other kind, which was never closed.
  EXPECT_EQ(titles.size(), 2u);
}

TEST_F(PlrDialogTest, OneRuleDialogAtATime) {
  RuleWindow& rule = rules_.emplace_back("Info", false);
  rule.addButton("Blue", "Okay", {GRM_ACTION_NO_ACTION});
  lkvtest::LogCapture log;
  EXPECT_EQ(plrShowGrmDialog("com.example.a", rule.window), 0);
  // The second request comes from another thread: it is built on the main thread and dropped there.
  int second = 1;
  std::thread([&] { second = plrShowGrmDialog("com.example.b", rule.window); }).join();
  // The request is accepted while the main thread is still blocked in join(), so 0 means that it
  // was taken, not that a dialog will appear.
  EXPECT_EQ(second, 0);
  UiDialogWindow* first = waitForDialog();
  ASSERT_NE(first, nullptr);
  QTest::qWait(50);
  EXPECT_EQ(dialogs().size(), 1u);
  EXPECT_TRUE(log.contains(XLOG_D, "Rule dialog for com.example.b dropped"));
  ASSERT_TRUE(click(first, "closeButton"));
  QTest::qWait(20);
  // The closed dialog has given up its place, so a new request is shown even with the same rule
  // window.
  EXPECT_EQ(plrShowGrmDialog("com.example.c", rule.window), 0);
  UiDialogWindow* third = waitForDialog();
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->title(), "Graphics too old");
}

TEST_F(PlrDialogTest, HiddenPlayerShowsNoRuleDialog) {
  plrCtx()->hidden = true;
  // Set beforehand because a dialog that is shown clears it; that it is still set afterwards shows
  // that the refused request left it alone.
  plrCtx()->homeOnboardingAllowed = true;
  RuleWindow& rule = rules_.emplace_back("Error", false);
  // An engine action would turn the dialog into the preference window, so the rule's type at the
  // end also shows that the shared window was left as it was.
  rule.addButton("Blue", "Okay", {GRM_ACTION_UPGRADE_ENGINE});
  lkvtest::LogCapture log;
  EXPECT_EQ(plrShowGrmDialog("com.example.game", rule.window), -1);
  QTest::qWait(50);
  EXPECT_TRUE(dialogs(false).empty());
  EXPECT_TRUE(log.contains(XLOG_W, "Not showing grm popup since the mainwindow is not visible"));
  EXPECT_TRUE(plrCtx()->homeOnboardingAllowed);
  EXPECT_EQ(rule.window->messageType, "Error");
}

// The "Additional files required" window of a package the cloud lists for other images: the launcher
// product with "-fle=", or the app's web page (http and https only), with its statistics.
TEST_F(PlrDialogTest, ImagePreferenceWindowOffersTheLauncherOrTheWebPage) {
  UrlRecorder browser;
  // The file scheme is caught as well, so a local path that got as far as being opened would show
  // up in the recorder's list.
  QDesktopServices::setUrlHandler(QStringLiteral("file"), &browser, "record");
  const std::string launcher = lkvtest::installDir() + "/KV-LauncherProduct";
  const std::string record = lkvtest::sysRoot() + "/tools/KV-LauncherProduct.log";
  std::filesystem::remove(record);
  // Both packages are listed for Nougat64 only, while the list is loaded for Pie64, so both need
  // the window. A package that is not listed gets false and no dialog.
  lkvtest::writeFile((utlDataDir() / "Engine" / "AppImagePreference.json").string(), R"([{
      "supported_android_images": [{"android_image": "Nougat64"}],
      "allowed_apps": [
        {"app_package": "com.example.arm", "app_name": "Arm Legends", "website_url": "https://games.example.test/arm"},
        {"app_package": "com.example.local", "app_name": "Local Page", "website_url": "file:///etc/passwd"}]}])");
  lkvtest::LogCapture log{lkvtest::kLogAnyTag, XLOG_D};
  EXPECT_EQ(lkvtest::guestCallsDuring(log, [] { plrLoadAppImagePreference("Pie64", 2); }),
            (std::vector<std::string>{"1034(.package_image_pref.json)"}));
  EXPECT_FALSE(plrCheckAppImagePreference("com.example.other", main_.get()));
  QTest::qWait(50);
  EXPECT_TRUE(dialogs(false).empty());

  // With the launcher installed it is preselected and gets the package name; picking the website
  // opens the page instead. Without it the website is preselected. A page that is not http or
  // https is not opened, but its statistics are sent all the same.
  struct Case {
    const char* package;
    bool installed;
    const char* option;  // the radio button clicked, or "" for the preselected one
    std::vector<QUrl> opened;
    std::vector<std::string> launched;
    const char* stats;
  } cases[] = {
      {"com.example.arm", true, "", {}, {R"(["-fle=com.example.arm"])"}, "com.example.arm, , lvx"},
      {"com.example.arm", true, "websiteOption", {QUrl("https://games.example.test/arm")}, {},
       "com.example.arm, https://games.example.test/arm, website"},
      {"com.example.arm", false, "", {QUrl("https://games.example.test/arm")}, {},
       "com.example.arm, https://games.example.test/arm, website"},
      {"com.example.local", false, "", {}, {}, "com.example.local, file:///etc/passwd, website"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.package) + (c.installed ? " installed" : "") + " " + c.option);
    browser.urls.clear();
    std::filesystem::remove(record);
    // A path to a file that does not exist counts as not installed.
    xregSetString(HKEY_CURRENT_USER, "SOFTWARE\\Larkvale X", "run", c.installed ? launcher : dataDir_ + "/missing");
    // One log serves all the passes, so it is emptied here to let the counts of exactly one hold
    // for the current case.
    log.clear();
    EXPECT_TRUE(plrCheckAppImagePreference(c.package, main_.get()));
    UiDialogWindow* d = waitForDialog();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->transientParent(), main_.get());
    EXPECT_EQ(d->property("pSubtitle").toString(), "Additional files required");
    EXPECT_EQ(log.count(XLOG_D, fmt::format("stats /game_deck/miscellaneousstats: popup_stats, image_preference, impression, {}, , ", c.package)), 1);
    if (std::string(c.package) == "com.example.arm" && c.installed && !*c.option) {
      EXPECT_EQ(d->title(), "Arm Legends");
      const QImage shot = lkvtest::uiGrab(d, QStringLiteral("plr_image_preference_window"));
      QDir().mkpath(QString::fromUtf8(LKV_SCREENSHOTS_DIR));
      EXPECT_TRUE(shot.save((QString::fromUtf8(LKV_SCREENSHOTS_DIR) + QStringLiteral("/plr_image_preference_window.png"))));
    }
    if (*c.option) {
      ASSERT_TRUE(click(d, c.option));
    }
    ASSERT_TRUE(click(d, "dialogButton0"));
    QTest::qWait(50);
    EXPECT_TRUE(dialogs(false).empty());
    EXPECT_EQ(browser.urls, c.opened);
    if (!c.launched.empty()) {
      // The launcher runs as a process of its own and writes its arguments at some later moment,
      // so the test looks for them for about 5 s.
      for (int k = 0; k < 500 && lkvtest::readFile(record).empty(); ++k) QTest::qWait(10);
      // The whole file is compared, so a second start of the launcher would fail this as well.
      EXPECT_EQ(lkvtest::readFile(record), c.launched.front() + "\n");
    }
    EXPECT_EQ(log.count(XLOG_D, fmt::format("stats /game_deck/miscellaneousstats: popup_stats, image_preference, continue_clicked, {}", c.stats)), 1);
  }
  EXPECT_TRUE(log.contains(XLOG_W, "not an http or https URL, not opened: file:///etc/passwd"));
  // The record was removed at the start of the last case, so an empty one shows that the refused
  // page did not start the launcher instead.
  EXPECT_TRUE(lkvtest::readFile(record).empty());

  // Closing sends its own statistics and nothing else.
  log.clear();
  EXPECT_TRUE(plrCheckAppImagePreference("com.example.arm", main_.get()));
  UiDialogWindow* d = waitForDialog();
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(click(d, "closeButton"));
  QTest::qWait(50);
  EXPECT_TRUE(dialogs(false).empty());
  EXPECT_EQ(log.count(XLOG_D, "stats /game_deck/miscellaneousstats: popup_stats, image_preference, close_clicked, com.example.arm, , "), 1);
  EXPECT_FALSE(log.contains("continue_clicked"));
  // The recorder's destructor gives back https only, so the scheme added by this test has to be
  // released here.
  QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

}  // namespace

#include "xvfb_test_plr_dialogs.moc"
