// The scheme windows of the key-mapping editor on a virtual X display: schemes exported from one
// package and imported into another under a typed name, the import window's name check, the scheme
// chosen and its key turned into the guest's touch. Screenshots of both windows go to
// build/artifacts/ui/.
#include <gtest/gtest.h>

#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QWheelEvent>

#include <array>
#include <string>
#include <vector>

#include "conf/conf.h"
#include "imap/imap.h"
#include "kmm/kmm.h"
#include "kmm/kmm_backend.h"
#include "kmm/kmm_cfg.h"
#include "kmm/kmm_editor.h"
#include "kmm/kmm_editor_schemes.h"
#include "kmm/kmm_import_model.h"
#include "kmm/kmm_internal.h"
#include "kmm/kmm_overlay.h"
#include "kmm_editor_window.h"
#include "kmm_test_env.h"
#include "test_support.h"
#include "ui/ui.h"
#include "ui/ui_backend.h"
#include "ui_test_support.h"

namespace {

using namespace kmmtest;

std::vector<std::array<uint32_t, 32>>& frames() {
  static std::vector<std::array<uint32_t, 32>> f;
  return f;
}

QQuickWindow* playerWindow() {
  static QQuickWindow* window = [] {
    QQuickWindow* w = makePlayerWindow(QRect(40, 30, 640, 394));
    // The settings the scheme box reads and commits, as the player publishes them.
    uiSetContextProperty(QStringLiteral("uiBackend"), new UiBackend(uiGetQmlEngine()));
    std::lock_guard<std::recursive_mutex> lock(kmmCtx().lock);
    kmmCtx().parserVersion = QStringLiteral("17");
    return w;
  }();
  return window;
}

void typeText(QQuickWindow* window, const char* text) {
  for (const char* c = text; *c; ++c) QTest::keyClick(window, *c);
}

class KmmSchemesWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    playerWindow();
    startWithoutFiles();
    kmmSetCfgFetcherForTest([](int, const std::string&, int64_t, KmmCfgReply) {});
    imapServices().sendTouchFrame = [](const uint32_t* points) {
      std::array<uint32_t, 32> f;
      std::copy(points, points + 32, f.begin());
      frames().push_back(f);
      return 0;
    };
  }
  void TearDown() override { closeEditor(); }
  void openEditor(const std::string& package) {
    kmmOnActivityDisplayed(package);
    editor_ = openEditorWindow(playerWindow());
    ASSERT_NE(editor_, nullptr);
    box_ = findItem(editor_, QStringLiteral("schemeBoxColumn"));
    ASSERT_NE(box_, nullptr);
  }
  void closeEditor() {
    if (!editor_) return;
    editor_->close();
    kmmEditorClose();
    delete editor_;
    editor_ = nullptr;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  QQuickWindow* openWindow(const char* url) {
    QVariant win;
    QMetaObject::invokeMethod(box_, "fOpenWindow", Q_RETURN_ARG(QVariant, win), Q_ARG(QVariant, QString::fromLatin1(url)));
    auto* w = qvariant_cast<QQuickWindow*>(win);
    if (w) {
      EXPECT_TRUE(lkvtest::uiWaitForFrame(w));
    }
    return w;
  }

  QQuickWindow* editor_ = nullptr;
  QQuickItem* box_ = nullptr;
};

TEST_F(KmmSchemesWindows, ExportedSchemeImportedUnderATypedNamePlaysItsTap) {
  const std::string from = "com.example.schemesfrom";
  const std::string into = "com.example.schemesinto";
  lkvtest::writeFile(baseFile(from), schemesText({{"Fire", false, true, 25}, {"Walk", true, false, 40}}));
  lkvtest::writeFile(baseFile(into), schemesText({{"Fire", false, true, 70}}));
  const QUrl file = QUrl::fromLocalFile(QString::fromStdString(lkvtest::makeTempDir("schemes") + "/" + from + ".cfg"));

  // Export: every scheme chosen with "Select all".
  ASSERT_NO_FATAL_FAILURE(openEditor(from));
  QQuickWindow* exportWin = openWindow("qrc:/KmmSchemesExportWindow.qml");
  ASSERT_NE(exportWin, nullptr);
  // Drawn by itself like the program's other windows, not framed by the window manager.
  EXPECT_TRUE(exportWin->flags() & Qt::FramelessWindowHint);
  ASSERT_NE(findItem(exportWin, "windowCloseButton"), nullptr);
  ASSERT_NE(findItem(exportWin, "exportRow1"), nullptr);
  lkvtest::uiClickItem(exportWin, findItem(exportWin, "selectAll"));
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return findItem(exportWin, "exportRow0")->property("checked").toBool(); }));
  EXPECT_TRUE(findItem(exportWin, "exportRow1")->property("checked").toBool());
  EXPECT_TRUE(findItem(exportWin, "exportButton")->isEnabled());
  lkvtest::uiWaitForFrame(exportWin);
  lkvtest::uiGrab(exportWin, "kmm_schemes_export");
  QMetaObject::invokeMethod(exportWin, "fExportTo", Q_ARG(QVariant, file));
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return !exportWin->isVisible(); }));
  closeEditor();

  // Import into a package that has a Fire of its own: the row asks for a new name.
  ASSERT_NO_FATAL_FAILURE(openEditor(into));
  QMetaObject::invokeMethod(box_, "fOpenImport", Q_ARG(QVariant, file));
  QQuickWindow* importWin = nullptr;
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return (importWin = lkvtest::uiFindWindow("schemesImportWin")) != nullptr; }));
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return findItem(importWin, "importRow1") != nullptr; }));
  EXPECT_TRUE(importWin->flags() & Qt::FramelessWindowHint);
  // The exported file lists Walk (built-in first in the editor) before Fire.
  QQuickItem* fireRow = findItem(importWin, "importRow1");
  auto* field = findIn(fireRow, "importName");
  auto* error = findIn(fireRow, "importError");
  ASSERT_TRUE(field && error);
  EXPECT_TRUE(field->isVisible());
  EXPECT_EQ(field->property("text").toString(), QStringLiteral("Fire (1)"));
  EXPECT_FALSE(findIn(findItem(importWin, "importRow0"), "importName")->isVisible());

  // A name with a slash is refused as the user types it.
  lkvtest::uiClickItem(importWin, field);
  QTest::keyClick(importWin, Qt::Key_A, Qt::ControlModifier);
  typeText(importWin, "Fire/2");
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return error->isVisible(); }));
  EXPECT_EQ(error->property("text").toString(), QStringLiteral("Error: Invalid scheme name"));
  EXPECT_FALSE(kmmImportModelRowAt(1).isUpdatedNameValid);
  lkvtest::uiClickItem(importWin, findIn(fireRow, "importCheck"));
  lkvtest::uiWaitForFrame(importWin);
  lkvtest::uiGrab(importWin, "kmm_schemes_import_error");
  // Import refuses while the name is in error.
  lkvtest::uiClickItem(importWin, findItem(importWin, "importButton"));
  EXPECT_TRUE(importWin->isVisible());

  lkvtest::uiClickItem(importWin, field);
  QTest::keyClick(importWin, Qt::Key_A, Qt::ControlModifier);
  typeText(importWin, "Aim");
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return !error->isVisible(); }));
  EXPECT_EQ(kmmImportModelRowAt(1).updatedName, QStringLiteral("Aim"));
  EXPECT_TRUE(kmmImportModelRowAt(1).isUpdatedNameValid);
  lkvtest::uiClickItem(importWin, findItem(importWin, "importButton"));
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return !importWin->isVisible(); }));
  const QStringList names = editor_->property("pSchemeNames").toStringList();
  EXPECT_EQ(names, (QStringList{"Aim", "Fire"}));

  // The imported scheme chosen and saved: its key gives its Tap's touch.
  QMetaObject::invokeMethod(box_, "fSwitch", Q_ARG(QVariant, int(names.indexOf("Aim"))));
  QMetaObject::invokeMethod(editor_, "fSave");
  EXPECT_EQ(QString::fromStdString(kmmGetSelectedSchemeName(into)), QStringLiteral("Aim"));
  closeEditor();
  imapSetKeyMappingEnabled(true);
  imapSetActive(true);
  frames().clear();
  imapHandleKeyEvent(1, uiKeyCodeFromName("A"), 0);
  imapHandleKeyEvent(2, uiKeyCodeFromName("A"), 0);
  ASSERT_TRUE(lkvtest::uiWaitFor([] { return !frames().empty(); }));
  // The first contact stands at 25 % of the width: the exported Fire, not the package's own at 70 %.
  EXPECT_NEAR(double(frames().front()[0]), 32767 * 0.25, 2);
}

// A file's scheme whose name the package has in other letter case needs no new name when the window
// opens, but the import refuses it: the row then offers the field, and the typed name is imported.
// A scheme whose name differs from one of the package only in letter case is offered a new name at
// once, by the rule every scheme name meets; a name typed back that the rule takes is refused.
TEST_F(KmmSchemesWindows, SchemeNamedLikeAnotherButForCaseIsImportedUnderATypedName) {
  const std::string into = "com.example.schemescase";
  lkvtest::writeFile(baseFile(into), schemesText({{"Fire", false, true, 70}}));
  const std::string path = lkvtest::makeTempDir("schemescase") + "/case.cfg";
  lkvtest::writeFile(path, schemesText({{"fire", false, true, 25}}));

  ASSERT_NO_FATAL_FAILURE(openEditor(into));
  QMetaObject::invokeMethod(box_, "fOpenImport", Q_ARG(QVariant, QUrl::fromLocalFile(QString::fromStdString(path))));
  QQuickWindow* importWin = nullptr;
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return (importWin = lkvtest::uiFindWindow("schemesImportWin")) != nullptr; }));
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return findItem(importWin, "importRow0") != nullptr; }));
  ASSERT_TRUE(lkvtest::uiWaitForFrame(importWin));
  QQuickItem* row = findItem(importWin, "importRow0");
  auto* field = findIn(row, "importName");
  auto* error = findIn(row, "importError");
  ASSERT_TRUE(field && error);
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return field->isVisible(); })) << "no place to type the new name";
  EXPECT_EQ(field->property("text").toString(), QStringLiteral("fire (1)"));

  lkvtest::uiClickItem(importWin, findIn(row, "importCheck"));
  lkvtest::uiClickItem(importWin, field);
  QTest::keyClick(importWin, Qt::Key_A, Qt::ControlModifier);
  typeText(importWin, "FIRE ");
  lkvtest::uiClickItem(importWin, findItem(importWin, "importButton"));
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return error->isVisible(); }));
  EXPECT_TRUE(importWin->isVisible());
  EXPECT_EQ(error->property("text").toString(), QStringLiteral("Scheme exists, enter a new name"));
  lkvtest::uiWaitForFrame(importWin);
  lkvtest::uiGrab(importWin, "kmm_schemes_import_case_clash");

  lkvtest::uiClickItem(importWin, field);
  QTest::keyClick(importWin, Qt::Key_A, Qt::ControlModifier);
  typeText(importWin, "Flame");
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return !error->isVisible(); }));
  lkvtest::uiClickItem(importWin, findItem(importWin, "importButton"));
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return !importWin->isVisible(); }));
  EXPECT_EQ(editor_->property("pSchemeNames").toStringList(), (QStringList{"Fire", "Flame"}));
}

TEST_F(KmmSchemesWindows, SchemeBoxRenamesAndDeletesUserSchemesOnly) {
  const std::string p = "com.example.schemesbox";
  lkvtest::writeFile(baseFile(p), schemesText({{"Walk", true, false, 10}, {"Aim", false, false, 20}, {"Fire", false, true, 30}}));
  confSetBool("lkv.show_scheme_delete_warning", true);
  ASSERT_EQ(confCommit(), 0);
  ASSERT_NO_FATAL_FAILURE(openEditor(p));
  const auto names = [this] { return editor_->property("pSchemeNames").toStringList(); };
  const auto index = [this] { return editor_->property("pSchemeIndex").toInt(); };
  ASSERT_EQ(names(), (QStringList{"Walk", "Aim", "Fire"}));
  ASSERT_EQ(index(), 2);

  lkvtest::uiClickItem(editor_, findItem(editor_, "schemeBox"));
  ASSERT_TRUE(lkvtest::uiWaitFor([&] {
    QQuickItem* entry = findItem(editor_, "schemeEntry2");
    return entry && entry->isVisible();
  }));
  EXPECT_FALSE(findIn(findItem(editor_, "schemeEntry0"), "deleteButton")->isVisible());  // built-in
  EXPECT_TRUE(findIn(findItem(editor_, "schemeEntry1"), "deleteButton")->isVisible());
  lkvtest::uiWaitForFrame(editor_);
  lkvtest::uiGrab(editor_, "kmm_scheme_box_list");

  // New names: a forbidden character or another entry's name (by the one rule: end blanks and letter
  // case aside) keep the old one; a free name is taken without its end blanks.
  struct Case {
    int entry;
    const char* name;
  };
  for (const Case& c : {Case{2, "Fi/re"}, Case{2, "Aim"}, Case{2, "aim"}, Case{2, "Aim "}, Case{2, "WALK"}, Case{2, " "},
                        Case{0, "Run"}, Case{2, " Blaze "}}) {
    QVariant ok;
    QMetaObject::invokeMethod(box_, "fRename", Q_RETURN_ARG(QVariant, ok), Q_ARG(QVariant, c.entry),
                              Q_ARG(QVariant, QString::fromLatin1(c.name)));
    const QStringList expected = c.name == std::string(" Blaze ") ? QStringList{"Walk", "Aim", "Blaze"} : QStringList{"Walk", "Aim", "Fire"};
    EXPECT_EQ(names(), expected) << c.name;
  }
  EXPECT_EQ(names(), (QStringList{"Walk", "Aim", "Blaze"}));
  // A long name is read whole in the open list.
  QVariant renamed;
  QMetaObject::invokeMethod(box_, "fRename", Q_RETURN_ARG(QVariant, renamed), Q_ARG(QVariant, 2),
                            Q_ARG(QVariant, QStringLiteral("Custom (2) night raid")));
  ASSERT_EQ(names(), (QStringList{"Walk", "Aim", "Custom (2) night raid"}));
  ASSERT_TRUE(lkvtest::uiWaitFor([&] {
    QQuickItem* entry = findItem(editor_, "schemeEntry2");
    return entry && findIn(entry, "schemeEntryName") &&
           findIn(entry, "schemeEntryName")->property("text").toString() == names()[2];
  }));
  lkvtest::uiWaitForFrame(editor_);
  EXPECT_FALSE(findIn(findItem(editor_, "schemeEntry2"), "schemeEntryName")->property("truncated").toBool());
  lkvtest::uiGrab(editor_, "kmm_scheme_box_long_name");
  QMetaObject::invokeMethod(box_, "fRename", Q_RETURN_ARG(QVariant, renamed), Q_ARG(QVariant, 2),
                            Q_ARG(QVariant, QStringLiteral("Blaze")));
  QVariant refused;
  QMetaObject::invokeMethod(box_, "fRenameError", Q_RETURN_ARG(QVariant, refused), Q_ARG(QVariant, 2),
                            Q_ARG(QVariant, QStringLiteral("a:b")));
  EXPECT_EQ(refused.toString(), QStringLiteral("Error: Scheme name cannot contain\n\\ / | ? * < > : \""));
  // The pointer rests on the entry's pencil, whose tooltip shows below it.
  const auto toolTipShown = [] {
    for (QWindow* w : QGuiApplication::topLevelWindows())
      if (w->inherits("UiToolTipWindow") && w->isVisible()) return true;
    return false;
  };
  QQuickItem* pencil = findItem(editor_, "schemeRenameButton2");
  ASSERT_NE(pencil, nullptr);
  QTest::mouseMove(editor_, pencil->mapToScene(QPointF(pencil->width() / 2, pencil->height() / 2)).toPoint());
  ASSERT_TRUE(lkvtest::uiWaitFor(toolTipShown)) << "no tooltip over the pencil";
  QMetaObject::invokeMethod(box_, "fRename", Q_RETURN_ARG(QVariant, refused), Q_ARG(QVariant, 2),
                            Q_ARG(QVariant, QStringLiteral("a:b")));
  // The refusal shows right under the entry typed into, for long enough to read two lines; the
  // editor's toast (at the panel's foot) stays away.
  QQuickItem* refusal = findItem(editor_, "schemeRenameRefusal");
  ASSERT_NE(refusal, nullptr);
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return refusal->isVisible() && refusal->opacity() >= 1.0; }));
  QQuickItem* entry = findItem(editor_, "schemeEntry2");
  const QRectF entryRect = entry->mapRectToScene(QRectF(0, 0, entry->width(), entry->height()));
  const QRectF shown = refusal->mapRectToScene(QRectF(0, 0, refusal->width(), refusal->height()));
  EXPECT_NEAR(shown.top(), entryRect.bottom(), 8) << "the entry ends at " << entryRect.bottom();
  EXPECT_GE(shown.right(), entryRect.left());
  EXPECT_LE(shown.left(), entryRect.right());
  EXPECT_GE(refusal->property("pTime").toInt(), 4000);
  EXPECT_FALSE(findItem(editor_, "toast")->isVisible());
  // The pencil's tooltip leaves the refusal in view.
  EXPECT_TRUE(lkvtest::uiWaitFor([&] { return !toolTipShown(); })) << "the pencil's tooltip covers the refusal";
  lkvtest::uiWaitForFrame(editor_);
  lkvtest::uiGrab(editor_, "kmm_scheme_box_rename_error");

  // Deleting asks first; "Do not show again" is stored and committed on its own.
  QMetaObject::invokeMethod(box_, "fAskDelete", Q_ARG(QVariant, 0));  // built-in: nothing
  QMetaObject::invokeMethod(box_, "fAskDelete", Q_ARG(QVariant, 1));
  QQuickWindow* prompt = nullptr;
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return (prompt = lkvtest::uiFindWindow("deletePrompt")) != nullptr; }));
  ASSERT_TRUE(lkvtest::uiWaitForFrame(prompt));
  // It names the scheme it deletes.
  EXPECT_EQ(prompt->property("pSubtitle").toString(), QStringLiteral("Aim"));
  lkvtest::uiGrab(prompt, "kmm_scheme_delete_prompt");
  lkvtest::uiClickItem(prompt, findItem(prompt, "checkBox"));
  lkvtest::uiClickItem(prompt, findItem(prompt, "dialogButton0"));
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return names().size() == 2; }));
  EXPECT_EQ(names(), (QStringList{"Walk", "Blaze"}));
  EXPECT_EQ(index(), 1);
  EXPECT_EQ(QString(kmmCfgActiveScheme(kmmEditorCtx().workingCfg).Name), QStringLiteral("Blaze"));
  EXPECT_FALSE(confGetBool("lkv.show_scheme_delete_warning"));
  EXPECT_FALSE(confIsModified());
  // Without the question the active entry goes at once and the first entry is chosen.
  QMetaObject::invokeMethod(box_, "fAskDelete", Q_ARG(QVariant, 1));
  EXPECT_EQ(names(), QStringList{"Walk"});
  EXPECT_EQ(index(), 0);
}

// The player's window here is 394 high: the palette scrolls between the keyboard/gamepad switch and
// Reset/Save, a tile still drags onto the game, and a two-line toast stands clear of every row.
TEST_F(KmmSchemesWindows, ShortEditorKeepsThePaletteAndTheToastClearOfItsRows) {
  const std::string p = "com.example.schemesshort";
  lkvtest::writeFile(baseFile(p), schemesText({{"Walk", false, true, 10}}));
  ASSERT_NO_FATAL_FAILURE(openEditor(p));
  const auto rectOf = [this](const char* name) {
    QQuickItem* item = findItem(editor_, QString::fromLatin1(name));
    EXPECT_NE(item, nullptr) << name;
    return item ? item->mapRectToScene(QRectF(0, 0, item->width(), item->height())) : QRectF();
  };
  QQuickItem* view = findItem(editor_, "paletteView");
  ASSERT_NE(view, nullptr);
  const QRectF palette = rectOf("paletteView"), tabs = rectOf("keyboardTab"), reset = rectOf("resetButton");
  EXPECT_GE(palette.top(), tabs.bottom());
  EXPECT_LE(palette.bottom(), reset.top());
  EXPECT_GT(view->property("contentHeight").toReal(), view->height());
  // The scroll bar stands in the panel's margin, right of the tiles.
  EXPECT_TRUE(findItem(editor_, "paletteScrollBar")->isVisible());
  EXPECT_GE(rectOf("paletteScrollBar").left(), palette.right());
  EXPECT_TRUE(rectOf("sidePanel").contains(rectOf("paletteScrollBar")));

  // The wheel brings the last tile into view; the first one leaves it.
  const auto inView = [&](const char* tile) { return palette.contains(rectOf(tile)); };
  EXPECT_TRUE(inView("paletteTap"));
  EXPECT_FALSE(inView("paletteScroll"));
  const QPointF over = palette.center();
  for (int i = 0; i < 20 && !inView("paletteScroll"); ++i) {
    QWheelEvent wheel(over, editor_->mapToGlobal(over.toPoint()), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    wheel.setTimestamp(ulong(100 * (i + 1)));
    QCoreApplication::sendEvent(editor_, &wheel);
    QTest::qWait(50);
    lkvtest::uiWaitFor([&] { return !view->property("moving").toBool(); });
  }
  EXPECT_TRUE(inView("paletteScroll"));
  EXPECT_FALSE(inView("paletteTap"));
  EXPECT_EQ(rectOf("resetButton"), reset);

  // A tile dragged up and left onto the game makes its control there: the palette does not take the
  // drag for a scroll.
  const size_t before = kmmCfgActiveScheme(kmmEditorCtx().workingCfg).GameControls.size();
  const QPoint from = rectOf("paletteScroll").center().toPoint(), to(120, 60);
  QTest::mousePress(editor_, Qt::LeftButton, Qt::NoModifier, from);
  for (int step = 1; step <= 10; ++step) QTest::mouseMove(editor_, from + (to - from) * step / 10);
  QTest::mouseRelease(editor_, Qt::LeftButton, Qt::NoModifier, to);
  EXPECT_EQ(kmmCfgActiveScheme(kmmEditorCtx().workingCfg).GameControls.size(), before + 1);
  EXPECT_EQ(rectOf("paletteView"), palette);

  QMetaObject::invokeMethod(editor_, "fShowErrorMessageToast",
                            Q_ARG(QVariant, QStringLiteral("Error: Scheme name cannot contain\n\\ / | ? * < > : \"")));
  QQuickItem* toast = findItem(editor_, "toast");
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return toast->opacity() >= 1.0; }));
  const QRectF shown = rectOf("toast");
  for (const char* row : {"schemeRow", "cloudUpdateButton", "keyboardTab", "gamepadTab", "resetButton", "saveButton"})
    EXPECT_FALSE(shown.intersects(rectOf(row))) << row;
  EXPECT_TRUE(rectOf("sidePanel").contains(shown));
  lkvtest::uiWaitForFrame(editor_);
  lkvtest::uiGrab(editor_, "kmm_editor_short");
}

}  // namespace
