// The macro list's folder tree: opening and closing, drags with the nesting limit, search and the
// "Recent" tab, merge cycles, the flattening of merged macros and the removal of rows with their
// subtree. Every model runs under Qt's model tester, and the tree's invariants are checked after each
// operation.
#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QStringListModel>

#include <filesystem>
#include <functional>

#include "core_app.h"
#include "log_capture.h"
#include "mns/mns_metadata.h"
#include "mns/mns_metadata_file.h"
#include "mns/mns_schedule.h"
#include "mns/mns_view_model.h"
#include "mns_fixture.h"
#include "mns_tree_faults.h"

namespace mnstest {
namespace {

namespace fs = std::filesystem;

// A Qt message handler is a plain function pointer and can capture nothing, so the failures live
// in a function-local static. SetUp clears it and TearDown expects it to be empty.
std::vector<std::string>& modelTestFailures() {
  static std::vector<std::string> failures;
  return failures;
}
// The handler that was installed before the test. Messages outside the model tester's category go
// on to it, and TearDown installs it again.
QtMessageHandler& previousHandler() {
  static QtMessageHandler handler = nullptr;
  return handler;
}
// The list's roles are numbered from 0 for QML, which binds them by name, so they overlap Qt's standard
// roles and the tester's type checks of those (size hint, font, decoration) do not apply.
void collectModelTestFailures(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  // The category pointer can be null, so it is tested before a string is made from it. A collected
  // message is not passed on: it shows up only in TearDown's comparison.
  if (context.category && std::string(context.category) == "qt.modeltest") {
    if (text.contains("canConvert")) return;
    modelTestFailures().push_back(text.toStdString());
    return;
  }
  if (previousHandler()) previousHandler()(type, context, text);
}

// Rows from a compact text: "F[A,B]" is an open folder F holding A and B, "G(C)" a closed one; ids in
// row order from 0; a row is visible when every folder above it is open.
std::vector<std::shared_ptr<MnsMacroInfo>> treeRows(const std::string& text) {
  // In "F[A,G(B)],C", F gets id 0, A 1, G 2, B 3 and C 4. B's parent is 2, and B is hidden because
  // G is closed although F is open. Brackets must balance and each folder needs a name: a bracket
  // without one pushes nothing, yet its closing bracket still pops the stack.
  std::vector<std::shared_ptr<MnsMacroInfo>> rows;
  std::vector<std::shared_ptr<MnsMacroInfo>> stack;
  std::string name;
  // Ends the name read so far and makes a row of it. An empty name is normal here: after "]" the
  // following comma or the end of the text finds nothing left to add.
  const auto flush = [&](bool folder, bool open) {
    if (name.empty()) return;
    auto r = std::make_shared<MnsMacroInfo>();
    r->name = QString::fromStdString(name);
    r->id = static_cast<int>(rows.size());
    r->isFolder = folder;
    r->folderOpen = open;
    r->parentFolder = stack.empty() ? -1 : stack.back()->id;
    // The stack holds just the folders around this row, since a folder is pushed after its own
    // flag is set. A closed folder is therefore visible itself, and for a top-level row the empty
    // stack gives true.
    r->isVisible = std::all_of(stack.begin(), stack.end(), [](const auto& f) { return f->folderOpen; });
    rows.push_back(r);
    if (folder) stack.push_back(r);
    name.clear();
  };
  for (char c : text) {
    if (c == '[' || c == '(') flush(true, c == '[');
    else if (c == ']' || c == ')') {
      // The last name inside the brackets has no comma after it, so it is added before its folder
      // leaves the stack. The other order would give it the wrong parent.
      flush(false, false);
      stack.pop_back();
    } else if (c == ',') flush(false, false);
    else name += c;
  }
  flush(false, false);
  return rows;
}

// The rows as that text again (an open folder with "[", a closed one with "(").
std::string treeText(const MnsMacroViewModel& model) {
  std::string out;
  // The folders still open in the text, each as its id and the bracket that will close it.
  std::vector<std::pair<int, char>> open;
  bool first = true;
  for (const auto& r : model.rows()) {
    // Closes folders until the row's parent is on top. A row whose parent is not among the open
    // folders closes them all and prints at top level, so a row out of place shows up as a
    // different text.
    while (!open.empty() && open.back().first != r->parentFolder) {
      out += open.back().second;
      open.pop_back();
      first = false;
    }
    // The flag is true at the start and right after an opening bracket, where no comma belongs.
    // Closing a folder clears it, so "F[],X" gets its comma even though F is empty.
    if (!first) out += ',';
    out += r->name.toStdString();
    first = false;
    if (r->isFolder) {
      out += r->folderOpen ? '[' : '(';
      open.push_back({r->id, r->folderOpen ? ']' : ')'});
      first = true;
    }
  }
  for (; !open.empty(); open.pop_back()) out += open.back().second;
  return out;
}

std::string visibleNames(const MnsMacroViewModel& model) {
  std::string out;
  for (const auto& r : model.rows())
    if (r->isVisible) out += (out.empty() ? "" : ",") + r->name.toStdString();
  return out;
}

// Each event is a press of the same key, as the tests here compare timestamps alone.
MnsEventList keysAt(std::initializer_list<int64_t> times) {
  MnsEventList events;
  for (int64_t t : times) {
    auto e = std::make_unique<MnsKeyEvent>();
    e->timestamp = t;
    e->keyCode = uiKeyCodeFromName("A");
    e->action = 1;
    events.push_back(std::move(e));
  }
  return events;
}
std::vector<int64_t> timesOf(const MnsEventList& events) {
  std::vector<int64_t> out;
  for (const auto& e : events) out.push_back(e->timestamp);
  return out;
}
// The interval between passes and the delay after the step are in seconds, while event timestamps
// are in milliseconds: an interval of 2 shows up as 2000 in the flattened times.
std::shared_ptr<MnsMergeConfigration> step(QStringList names, int loops, int interval, int delay, double speed) {
  auto s = std::make_shared<MnsMergeConfigration>();
  s->macrosToRun->setStringList(names);
  s->loopIterations = loops;
  s->loopInterval = interval;
  s->delayNextScript = delay;
  s->acceleration = speed;
  return s;
}

class MnsTreeTest : public MnsTest {
 protected:
  void SetUp() override {
    MnsTest::SetUp();
    lkvtest::coreApp();
    ASSERT_TRUE(freshMacroFolder());
    // With no other instances reported, a save or a removal has no peers to notify.
    mnsServices().instanceStates = [] { return std::vector<std::pair<std::string, uint32_t>>{}; };
    modelTestFailures().clear();
    // Installed before the first model and tester exist, so that a failure in their construction
    // is collected too.
    previousHandler() = qInstallMessageHandler(collectModelTestFailures);
    fresh("");
  }
  void TearDown() override {
    // Work the test left queued runs while the model and the collecting handler are still in
    // place, so its model failures count for this test.
    drain();
    mnsWaitPeerNotices(5000);
    // The tester goes before the handler is put back and before the context drops the model it
    // watches.
    tester_.reset();
    qInstallMessageHandler(previousHandler());
    EXPECT_EQ(modelTestFailures(), std::vector<std::string>{});
    mnsCtx().macroViewModel.reset();
    MnsTest::TearDown();
  }

  static void drain() {
    // One pass may queue further work, so the loop runs several; it does not check that the queue
    // is empty in the end.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  }
  // A new model under a new tester, filled from the text.
  MnsMacroViewModel& fresh(const std::string& text) {
    // The old tester is dropped before its model is replaced. The context gets the same new model,
    // because free functions such as mnsBuildUnifiedMacro take no model argument.
    tester_.reset();
    model_ = std::make_shared<MnsMacroViewModel>();
    mnsCtx().macroViewModel = model_;
    tester_ = std::make_unique<QAbstractItemModelTester>(model_.get(),
                                                         QAbstractItemModelTester::FailureReportingMode::Warning);
    // Warning mode reports failures as log messages, which the installed handler collects, where
    // Fatal mode would abort the test program.
    return load(text);
  }
  MnsMacroViewModel& load(const std::string& text) {
    // Ids from treeRows start at 0 on each call, so loading into a model that already has rows
    // would give two rows the same id. SetUp leaves an empty model for the tests that call this
    // directly.
    model_->appendLoadedRows(treeRows(text));
    model_->rebuildOrganization();
    check();
    return *model_;
  }
  // On a fault the failure message also shows the whole tree as text.
  void check() { EXPECT_EQ(treeFaults(*model_), "") << treeText(*model_); }
  static void writeMacro(const std::string& name, MnsEventList events) {
    MnsMacro macro;
    macro.events = std::move(events);
    ASSERT_TRUE(mnsSaveMacroToFile(macro, name));
  }
  static bool fileOf(const std::string& name) { return fs::exists(mnsMacroFilePath(name)); }
  // The name must be in the list: its row number is used as an index without a check.
  MnsMacroInfo& row(const char* name) { return *model_->rows()[static_cast<size_t>(model_->rowOfMacro(name))]; }

  std::shared_ptr<MnsMacroViewModel> model_;
  std::unique_ptr<QAbstractItemModelTester> tester_;
};

// ---- Loading

// A tree as deep as it is long, well within the file's limit, loads whole with every level right (each
// row's level is found from its parent's: walking each row's chain of parents held the start for many
// seconds at 20,000 levels).
TEST_F(MnsTreeTest, ADeepTreeLoadsWithItsLevels) {
  // F0 has parent -1 and level 0, F1 has level 1, and so on to F19999. The macro "Deep" inside
  // that last folder is row 20000 at level 20000, which makes 20001 rows in all.
  constexpr int kDepth = 20000;
  QJsonArray organization;
  for (int id = 0; id < kDepth; ++id)
    organization.append(QJsonObject{{"Name", QString("F%1").arg(id)}, {"ID", id}, {"IsFolder", true},
                                    {"ParentFolder", id - 1}, {"IsOpen", true}, {"IsVisible", true}});
  // A macro takes two records in the file: its data under "Macros" and its place in the tree under
  // "Organization".
  MnsMacroInfo info;
  info.name = "Deep";
  organization.append(QJsonObject{{"Name", "Deep"}, {"ID", kDepth}, {"IsFolder", false}, {"ParentFolder", kDepth - 1},
                                  {"IsOpen", false}, {"IsVisible", true}, {"Order", -1}});
  const QJsonObject file{{"Macros", QJsonArray{info.toJson()}}, {"Organization", organization},
                         {"NextMacroId", kDepth + 1}, {"TabIndex", 0}};
  lkvtest::writeFile(mnsMetaDataPath(), QJsonDocument(file).toJson(QJsonDocument::Compact).toStdString());
  // A model of the test's own, outside the fixture's tester, so treeFaults is what checks its
  // structure here.
  MnsMacroViewModel model;
  ASSERT_TRUE(model.populate());
  ASSERT_EQ(model.rowCount(), kDepth + 1);
  EXPECT_EQ(treeFaults(model), "");
  EXPECT_EQ(model.rows().back()->nestingLevel, kDepth);
}

// ---- Open and close

TEST_F(MnsTreeTest, FoldersOpenAndCloseKeepingNestedFlagsAndCountHiddenRows) {
  MnsMacroViewModel& m = load("F[A,G[B,C]],D");
  // The second argument is the wanted state, so false closes the folder. Rows are F 0, A 1, G 2, B
  // 3, C 4 and D 5.
  m.collapseFolder(0, false);
  EXPECT_EQ(treeText(m), "F[A,G[B,C]],D") << "the work waits for the main thread's queue";
  drain();
  EXPECT_EQ(treeText(m), "F(A,G[B,C]),D");
  EXPECT_EQ(visibleNames(m), "F,D");
  // Hidden rows are counted at every depth: A, G, B and C make 4. D is a macro and gives 0.
  EXPECT_EQ(m.collpasedRows(0), 4);
  EXPECT_EQ(m.collpasedRows(5), 0);
  m.collapseFolder(0, true);
  drain();
  EXPECT_EQ(visibleNames(m), "F,A,G,B,C,D") << "the sub-folder kept its open flag";
  check();

  // The sub-folder is closed first this time. F still counts 4 rows, B and C being hidden twice
  // over, and when F opens again G stays closed with its 2.
  m.collapseFolder(2, false);
  m.collapseFolder(0, false);
  drain();
  EXPECT_EQ(m.collpasedRows(0), 4);
  m.collapseFolder(0, true);
  drain();
  EXPECT_EQ(treeText(m), "F[A,G(B,C)],D");
  EXPECT_EQ(visibleNames(m), "F,A,G,D");
  EXPECT_EQ(m.collpasedRows(2), 2);

  lkvtest::LogCapture log(XLOG_TAG_MNS, XLOG_W);
  // The tree has rows 0 to 5, so 6 is the first number past the end. Four calls for each of three
  // bad numbers give the 12 warnings, counted after the drain so that any from queued work are
  // included.
  for (int bad : {-1, 6, 1000}) {
    m.collapseFolder(bad, true);
    EXPECT_EQ(m.collpasedRows(bad), 0);
    m.moveRow(bad, 0);
    EXPECT_FALSE(m.dragComplete(bad, 0, false, true));
  }
  drain();
  EXPECT_EQ(treeText(m), "F[A,G(B,C)],D");
  EXPECT_EQ(log.count(XLOG_W, "no row"), 12);
  check();
}

// ---- Drag

struct DragCase {
  const char* what;
  const char* tree;
  int pressed;                                // the row whose handle is pressed (a folder closes)
  std::vector<std::pair<int, int>> entered;  // moveRow calls while dragging
  // This can differ from the last target of a move. In the case of a macro below a closed folder,
  // X enters row 1, where F is, and is released at row 2, behind F's hidden macro A.
  int released;                               // the row at release
  // Whether the dragged folder is open afterwards: the case with false leaves the empty F closed.
  bool expandFolder;
  bool result;
  // Checked together with the visible names, since a row can have the right parent and still the
  // wrong visibility.
  const char* after;
  const char* visible;
};

TEST_F(MnsTreeTest, DragsFixParentsLevelsAndOpenState) {
  const DragCase cases[] = {
      {"a folder moved down past three rows takes its macros along", "F[A,B],X,Y,Z", 0, {{0, 3}, {3, 4}, {4, 5}}, 5,
       true, true, "X,Y,Z,F[A,B]", "X,Y,Z,F,A,B"},
      {"a folder whose sub-folder would reach level 3 goes back", "G[H[I[]]],F[]", 0, {{0, 3}}, 3, true, false,
       "G[H[I[]]],F[]", "G,H,I,F"},
      {"a folder two levels deep fits into a top-level folder", "G[H[]],F[]", 0, {{0, 2}}, 2, true, true, "F(G(H[]))",
       "F"},
      {"an empty folder moves alone", "A,F[],B", 1, {{1, 2}}, 2, false, true, "A,B,F()", "A,B,F"},
      {"a folder dropped at row 0 is top level", "A,F[G[X]]", 2, {{2, 1}, {1, 0}}, 0, true, true, "G[X],A,F[]",
       "G,X,A,F"},
      {"a macro below a closed folder joins it hidden", "X,F(A),B", 0, {{0, 1}}, 2, false, true, "F(A,X),B", "F,B"},
      {"a macro as the first child of an open folder closes it", "F[],X", 1, {}, 1, false, true, "F(X)", "F"},
      {"a macro among an open folder's macros stays shown", "F[A],X", 2, {}, 2, false, true, "F[A,X]", "F,A,X"},
      {"a macro moved out of a folder leaves it", "F[A],X", 1, {{1, 2}}, 2, false, true, "F[],X,A", "F,X,A"},
  };
  for (const DragCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case's saves start on no file: merging into the case before would bring its rows back.
    drain();
    fs::remove(mnsMetaDataPath());
    MnsMacroViewModel& m = fresh(c.tree);
    // A folder is closed before it is dragged, so its children are hidden during the moves. The
    // drain makes the close take effect before the first moveRow.
    if (m.rows()[static_cast<size_t>(c.pressed)]->isFolder) m.collapseFolder(c.pressed, false);
    drain();
    for (const auto& [from, to] : c.entered) m.moveRow(from, to);
    EXPECT_EQ(m.dragComplete(c.pressed, c.released, c.expandFolder, true), c.result);
    drain();
    EXPECT_EQ(treeText(m), c.after);
    EXPECT_EQ(visibleNames(m), c.visible);
    check();
  }
}

TEST_F(MnsTreeTest, AReleaseWithoutMovementOnlyReopensAFolder) {
  MnsMacroViewModel& m = load("F[A],B");
  QSignalSpy moves(&m, &QAbstractItemModel::rowsMoved);
  // Moving a row onto itself emits no rowsMoved, as the count at the end confirms.
  m.moveRow(1, 1);
  m.collapseFolder(0, false);
  drain();
  // The last argument says whether the row moved. With false the folder is opened again and keeps
  // its place, and the call still returns true.
  EXPECT_TRUE(m.dragComplete(0, 0, true, false));
  EXPECT_EQ(treeText(m), "F[A],B");
  EXPECT_TRUE(m.dragComplete(2, 2, false, false));
  EXPECT_EQ(visibleNames(m), "F,A,B");
  EXPECT_EQ(moves.count(), 0);
  check();
}

// ---- Search and tabs

TEST_F(MnsTreeTest, SearchShowsMatchesFlatAndAnEmptySearchRestoresTheStoredView) {
  MnsMacroViewModel& m = load("Farm(xABCy,Other),Abc top,Z");
  // The file gets Farm as open, and then the list's copy alone is closed. The two differ on
  // purpose: the open Farm after the search can only come from the file.
  m.openFolder(0, true, true);
  mnsSaveToMacroMetaData(nullptr);
  drain();
  m.closeFolder(0, true);

  // The match ignores case and may lie anywhere in the name: "abc" finds "xABCy" and "Abc top".
  EXPECT_TRUE(m.searchString("abc"));
  EXPECT_TRUE(m.isSearchMode());
  EXPECT_EQ(visibleNames(m), "xABCy,Abc top");
  EXPECT_TRUE(m.rows()[0]->folderOpen) << "the direct parent of a match opens, its row stays hidden";
  EXPECT_TRUE(m.searchString("FARM"));
  EXPECT_EQ(visibleNames(m), "Farm");
  // Farm itself matches but none of its macros do, so it is shown closed.
  EXPECT_FALSE(m.rows()[0]->folderOpen);
  EXPECT_FALSE(m.searchString("nothing"));
  EXPECT_EQ(visibleNames(m), "");

  QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
  EXPECT_TRUE(m.searchString(""));
  EXPECT_FALSE(m.isSearchMode());
  EXPECT_EQ(treeText(m), "Farm[xABCy,Other],Abc top,Z") << "the file's flags";
  EXPECT_EQ(visibleNames(m), "Farm,xABCy,Other,Abc top,Z");
  EXPECT_EQ(changed.count(), 1 + 5) << "role 18 of the folder, role 20 of every row";

  fs::remove(mnsMetaDataPath());
  // This search leaves Z as the one visible row. Ending it still returns true, but there are no
  // stored flags to go back to.
  m.searchString("Z");
  EXPECT_TRUE(m.searchString(""));
  EXPECT_EQ(visibleNames(m), "Z") << "no file: the search's view stays";
  check();
}

// The end of a search shows the flags the file holds then, whether or not it changed since the list
// was filled from it.
TEST_F(MnsTreeTest, EndingASearchShowsTheFlagsOfTheFileAsItIsThen) {
  load("Farm[A,B],Z");
  mnsSaveToMacroMetaData(nullptr);
  drain();
  // The list now comes from the file through populate, unlike in the test before, where it was
  // built from text.
  MnsMacroViewModel& m = fresh("");
  ASSERT_TRUE(m.populate());
  drain();
  ASSERT_EQ(treeText(m), "Farm[A,B],Z");
  // Gives tree and visible names in one text, so that open flags and visibility are compared
  // together.
  const auto endSearch = [&] {
    m.searchString("Z");
    EXPECT_TRUE(m.searchString(""));
    return treeText(m) + " " + visibleNames(m);
  };
  EXPECT_EQ(endSearch(), "Farm[A,B],Z Farm,A,B,Z");

  // Another instance closes the folder.
  QJsonObject file = parseObject(lkvtest::readFile(mnsMetaDataPath()));
  QJsonArray organization;
  for (const QJsonValue& value : file.value("Organization").toArray()) {
    QJsonObject entry = value.toObject();
    if (entry.value("Name") == "Farm") entry.insert("IsOpen", false);
    // A row's visibility is stored apart from its folder's open flag, so both are changed. A and B
    // have a parent and are hidden; Farm and Z have -1 and stay shown.
    if (entry.value("ParentFolder").toInt() != -1) entry.insert("IsVisible", false);
    organization.append(entry);
  }
  file.insert("Organization", organization);
  lkvtest::writeFile(mnsMetaDataPath(), QJsonDocument(file).toJson().toStdString());
  EXPECT_EQ(endSearch(), "Farm(A,B),Z Farm,Z");
  check();
}

TEST_F(MnsTreeTest, RecentShowsRankedMacrosAndAllMacrosPutsTheTreeBack) {
  MnsMacroViewModel& m = load("F[A,G(B)],C,D");
  QSignalSpy tabs(&m, &MnsMacroViewModel::pTabIndexChanged);
  m.switchTab(0);
  EXPECT_EQ(tabs.count(), 0) << "already there: nothing at all";

  m.switchTab(1);
  EXPECT_TRUE(m.isSearchMode());
  // No macro has a rank yet, so the Recent tab has nothing to show.
  EXPECT_EQ(visibleNames(m), "");
  EXPECT_FALSE(m.isAnyRecentMacroPresent());
  m.switchTab(0);
  EXPECT_EQ(treeText(m), "F[A,G(B)],C,D");
  EXPECT_EQ(visibleNames(m), "F,A,G,C,D") << "rows inside a closed folder stay hidden";

  // The ranks run against the order of the tree, so the result cannot come from the tree by
  // chance. B lies in the closed folder G and must be listed all the same.
  row("D").order = 1;
  row("B").order = 2;
  row("A").order = 3;
  m.switchTab(1);
  std::string order;
  for (const auto& r : m.rows()) order += r->name.toStdString();
  // The three unranked rows F, G and C have one-letter names, so skipping three characters leaves
  // the ranked ones.
  EXPECT_EQ(order.substr(3), "DBA") << "unranked rows first, then by rank";
  EXPECT_EQ(visibleNames(m), "D,B,A");
  EXPECT_TRUE(m.isAnyRecentMacroPresent());
  m.switchTab(2);
  EXPECT_FALSE(m.isSearchMode());
  EXPECT_EQ(visibleNames(m), "D,B,A") << "Logs leaves the recent order";
  m.switchTab(0);
  EXPECT_EQ(treeText(m), "F[A,G(B)],C,D");
  EXPECT_EQ(visibleNames(m), "F,A,G,C,D");
  check();

  QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
  m.switchTab(1, false);
  m.switchTab(0, false);
  EXPECT_EQ(changed.count(), 0) << "no role refresh and no shading without updateUi";
  // A number beyond the tabs used above is stored as it is and leaves the tree alone.
  m.switchTab(5);
  EXPECT_EQ(m.pTabIndex(), 5);
  EXPECT_EQ(treeText(m), "F[A,G(B)],C,D");
}

// ---- Merge dependencies and flattening

TEST_F(MnsTreeTest, AMergedMacroIsNeverOfferedWhatContainsIt) {
  MnsMacroViewModel& m = load("A,B,X,F[]");
  // A plays B and B plays X, so A contains X through B.
  row("A").mergeConfigurations.push_back(step({"B"}, 1, 0, 0, 1.0));
  row("B").mergeConfigurations.push_back(step({"X"}, 1, 0, 0, 1.0));
  // X may not take itself, nor B, which plays it, nor A, which plays it through B. Row -1 stands
  // for no particular macro and gets all three; the folder F is not offered. B may take X alone.
  EXPECT_EQ(m.allowedMergeConfigrations(2), QStringList{});
  EXPECT_EQ(m.allowedMergeConfigrations(-1), (QStringList{"A", "B", "X"}));
  EXPECT_EQ(m.allowedMergeConfigrations(1), (QStringList{"X"}));
  EXPECT_EQ(m.allowedMergeConfigrations(4), QStringList{}) << "no such row";
}

struct FlattenCase {
  const char* what;
  std::function<void(MnsTreeTest&, MnsMacroViewModel&)> setUp;
  // The expected timestamps of the flattened events, in milliseconds.
  std::vector<int64_t> times;
  // The time at which whatever comes next would start, including the delay after the step.
  uint32_t offset;
};

TEST_F(MnsTreeTest, FlatteningFollowsThePlaybackTimeline) {
  const auto merged = [](MnsMacroViewModel& m, const char* name, std::shared_ptr<MnsMergeConfigration> s) {
    m.rows()[static_cast<size_t>(m.rowOfMacro(name))]->mergeConfigurations.push_back(std::move(s));
  };
  // M ends at 1000. At double speed a pass takes 500, the 2 second interval counts in full, and
  // the second pass runs from 2500 to 3000: a step's speed does not shorten its own interval. With
  // 0 passes asked, one plays, its 5 second interval is unused and the 3 second delay gives 4000.
  // Nested speeds of 2 and 2 put the event at 1000 at 250. In the last case the skipped names take
  // no time, so the second M starts at 1000, and the delay comes once, after the whole step.
  const FlattenCase cases[] = {
      {"two passes at double speed: the interval between them only",
       [&](MnsTreeTest&, MnsMacroViewModel& m) { merged(m, "Top", step({"M"}, 2, 2, 0, 2.0)); },
       {0, 250, 500, 2500, 2750, 3000}, 3000},
      {"no passes asked: one pass, as playback plays it, then the delay",
       [&](MnsTreeTest&, MnsMacroViewModel& m) { merged(m, "Top", step({"M"}, 0, 5, 3, 1.0)); },
       {0, 500, 1000}, 4000},
      {"speeds multiply along the nesting",
       [&](MnsTreeTest&, MnsMacroViewModel& m) {
         merged(m, "Top", step({"Mid"}, 1, 0, 0, 2.0));
         merged(m, "Mid", step({"M"}, 1, 0, 0, 2.0));
       },
       {0, 125, 250}, 250},
      {"a macro that runs itself and a missing name are skipped",
       [&](MnsTreeTest&, MnsMacroViewModel& m) { merged(m, "Top", step({"M", "Top", "Nope", "M"}, 1, 0, 1, 1.0)); },
       {0, 500, 1000, 1000, 1500, 2000}, 3000},
  };
  writeMacro("M", keysAt({0, 500, 1000}));
  for (const FlattenCase& c : cases) {
    SCOPED_TRACE(c.what);
    MnsMacroViewModel& m = fresh("M,Mid,Top");
    c.setUp(*this, m);
    MnsEventList events;
    uint32_t offset = 0;
    // The offset goes in as the start time and comes out as the end, while the events are appended
    // to the list passed in.
    m.collectCombinedEvents("Top", offset, 1.0, events);
    EXPECT_EQ(timesOf(events), c.times);
    EXPECT_EQ(offset, c.offset);
  }
  // The list is still that of the last case. The name is found whatever its case, and the result
  // carries the listed spelling "Top".
  std::unique_ptr<MnsMacro> unified = mnsBuildUnifiedMacro("top");
  ASSERT_TRUE(unified);
  EXPECT_EQ(unified->info.name, "Top");
  EXPECT_TRUE(unified->info.mergeConfigurations.empty());
  EXPECT_FALSE(row("Top").mergeConfigurations.empty()) << "the list's record keeps its steps";
  EXPECT_EQ(mnsBuildUnifiedMacro("Nope"), nullptr);
}

// ---- Removal

TEST_F(MnsTreeTest, DeletingAListedMacroTurnsItsMergedMacroPlain) {
  MnsMacroViewModel& m = load("A,B,C");
  writeMacro("B", keysAt({0, 500, 1000}));
  writeMacro("C", keysAt({0, 100}));
  row("A").mergeConfigurations.push_back(step({"B", "C"}, 2, 1, 0, 1.0));
  // Records that A plays B and C. The dependent flag read on the next line, and the rewrite of A
  // when B goes, rest on this.
  m.addDependencies(m.rows()[0]);
  EXPECT_EQ(m.data(m.index(1), MnsMacroViewModel::kIsDependentMacro), QVariant(true));
  QSignalSpy refreshed(&m, &QAbstractItemModel::dataChanged);

  m.removeMacroRow("b");
  EXPECT_EQ(treeText(m), "A,C");
  EXPECT_TRUE(fileOf("B")) << "the events go with the write of the list that no longer names them";
  drain();
  EXPECT_FALSE(fileOf("B"));
  // The first pass plays B at 0, 500 and 1000 and then C at 1000 and 1100. The second starts after
  // the 1 second interval, at 2100. The passes go round the step's whole list, not round each
  // macro in turn.
  EXPECT_EQ(timesOf(mnsLoadMacroEvents("A")), (std::vector<int64_t>{0, 500, 1000, 1000, 1100, 2100, 2600, 3100, 3100, 3200}));
  EXPECT_EQ(m.data(m.index(0), MnsMacroViewModel::kIsMergeMacro), QVariant(false));
  EXPECT_EQ(m.dependencies().count("B"), 0u);
  // Row 1 is C now. A holds its own events and no longer plays C, so C's flag is off although C
  // was not deleted.
  EXPECT_EQ(m.data(m.index(1), MnsMacroViewModel::kIsDependentMacro), QVariant(false));
  // An empty role list in dataChanged means that every role may have changed.
  EXPECT_TRUE(std::any_of(refreshed.begin(), refreshed.end(), [](const QList<QVariant>& args) {
    return args[0].value<QModelIndex>().row() == 0 && args[2].value<QVector<int>>().isEmpty();
  })) << "A's row is read again";
  check();
}

TEST_F(MnsTreeTest, AMergedMacroWhoseFileCannotBeWrittenStaysMerged) {
  MnsMacroViewModel& m = load("A,B");
  writeMacro("B", keysAt({0}));
  row("A").mergeConfigurations.push_back(step({"B"}, 1, 0, 0, 1.0));
  m.addDependencies(m.rows()[0]);
  // This makes a directory that is not empty at the path of A's file, so the macro cannot be
  // written there.
  fs::create_directories(mnsMacroFilePath("A") + "/blocked");
  lkvtest::LogCapture log(XLOG_TAG_MNS, XLOG_E);
  m.removeMacroRow("B");
  // B's row goes even though A could not be rewritten, and A keeps its steps.
  EXPECT_EQ(treeText(m), "A");
  EXPECT_FALSE(row("A").mergeConfigurations.empty());
  EXPECT_TRUE(log.contains(XLOG_E, "it stays merged"));
  check();
}

TEST_F(MnsTreeTest, DeletingAFolderRemovesItsSubtreeAtOnceWithTheFiles) {
  // The startup macro is one that lies inside the folder to be deleted. It is committed, so the
  // later discard cannot be what clears it.
  ASSERT_EQ(confSetString("lkv.startup_macro", "B"), 0);
  ASSERT_EQ(confCommit(), 0);
  const bool warning = confGetBool("lkv.show_macro_delete_warning");
  ASSERT_EQ(confSetBool("lkv.show_macro_delete_warning", !warning), 0);  // an unsaved edit elsewhere
  MnsMacroViewModel& m = load("P[F[G[A,B]]],C");
  for (const char* name : {"A", "B", "C"}) writeMacro(name, keysAt({0}));
  // A is on row 3 and becomes the one ranked macro. The folder is then deleted from the Recent
  // tab, where the rows are in another order.
  m.rows()[3]->order = 1;
  m.switchTab(1);
  QSignalSpy removed(&m, &QAbstractItemModel::rowsRemoved);

  m.removeMacroRow("F");
  // One removal signal covers F, G, A and B as rows 1 to 4. Those are their places in the tree,
  // not in the Recent order.
  ASSERT_EQ(removed.count(), 1);
  EXPECT_EQ(removed[0][1].toInt(), 1);
  EXPECT_EQ(removed[0][2].toInt(), 4);
  drain();
  EXPECT_FALSE(fileOf("A"));
  EXPECT_FALSE(fileOf("B"));
  EXPECT_TRUE(fileOf("C"));
  EXPECT_EQ(m.pTabIndex(), 1) << "the tab shown before comes back";
  m.switchTab(0);
  EXPECT_EQ(treeText(m), "P[],C");
  EXPECT_FALSE(m.rows()[0]->anyChild);
  EXPECT_TRUE(m.isAnyMacroPresent());
  // A was the only ranked macro and went with the folder.
  EXPECT_FALSE(m.isAnyRecentMacroPresent());
  EXPECT_EQ(confGetString("lkv.startup_macro"), "");
  // Discarding brings back what was last committed: the warning has its old value, and the startup
  // macro stays empty because the removal committed that key.
  ASSERT_EQ(confDiscard(), 0);
  EXPECT_EQ(confGetBool("lkv.show_macro_delete_warning"), warning) << "only the startup key was committed";
  EXPECT_EQ(confGetString("lkv.startup_macro"), "");
  drain();
  const QJsonObject file = parseObject(lkvtest::readFile(mnsMetaDataPath()));
  std::string names;
  for (const QJsonValue& e : file.value("Organization").toArray())
    names += e.toObject().value("Name").toString().toStdString() + ";";
  EXPECT_EQ(names, "P;C;");
  check();

  lkvtest::LogCapture log(XLOG_TAG_MNS, XLOG_W);
  QSignalSpy any(&m, &QAbstractItemModel::rowsRemoved);
  m.removeMacroRow("nope");
  EXPECT_EQ(any.count(), 0);
  EXPECT_TRUE(log.contains(XLOG_W, "no macro or folder"));
  // With C gone only the folder P is left, and a folder does not count as a macro.
  m.removeMacroRow("C");
  EXPECT_FALSE(m.isAnyMacroPresent()) << "only a folder is left";
  check();
}

// A merged macro outside the folder plays one inside that plays another inside: after the folder goes,
// it holds the innermost events; the removed macros' schedules leave the list and the schedule file.
TEST_F(MnsTreeTest, DeletingAFolderReleasesChainedDependentsAndDropsTheirSchedules) {
  mnsCtx().instanceName = "TreeTest";
  mnsCreateScheduleList("TreeTest");
  MnsScheduleMacroListModel& schedules = *mnsSchedule().model;
  int32_t id = 0;
  // X is scheduled twice, so the removal has to find each entry of a name and not just the first.
  // Y's entry is the one to survive.
  for (const char* name : {"X", "Y", "M", "X"})
    schedules.appendScheduleMacro(std::make_shared<MnsScheduleMacro>(
        ++id, std::make_shared<std::string>(name), 4102444800000, 0, std::make_shared<bool>(false)));
  MnsMacroViewModel& m = load("F[X,M],Y");
  writeMacro("X", keysAt({0, 200}));
  row("M").mergeConfigurations.push_back(step({"X"}, 2, 1, 0, 1.0));
  row("Y").mergeConfigurations.push_back(step({"M"}, 1, 0, 0, 2.0));
  // Rows 2 and 3 are M and Y. The chain is Y plays M and M plays X, with both M and X inside the
  // folder being deleted.
  m.addDependencies(m.rows()[2]);
  m.addDependencies(m.rows()[3]);
  m.removeMacroRow("F");
  EXPECT_EQ(treeText(m), "Y");
  drain();
  EXPECT_FALSE(fileOf("X"));
  EXPECT_FALSE(fileOf("M"));
  // X twice at double speed, the one second between the passes halved too.
  EXPECT_EQ(timesOf(mnsLoadMacroEvents("Y")), (std::vector<int64_t>{0, 100, 600, 700}));
  EXPECT_TRUE(row("Y").mergeConfigurations.empty());
  // A removed macro may leave its name behind with an empty set, so either form passes.
  EXPECT_TRUE(m.dependencies().empty() ||
              std::all_of(m.dependencies().begin(), m.dependencies().end(), [](const auto& e) { return e.second.empty(); }));
  ASSERT_EQ(schedules.rowCount(), 1);
  EXPECT_EQ(*schedules.rows()[0]->macroName, "Y");
  const std::string file = lkvtest::readFile(mnsScheduleMacroFilePath("TreeTest"));
  EXPECT_NE(file.find("\"Y\""), std::string::npos) << file;
  EXPECT_EQ(file.find("\"X\""), std::string::npos) << file;
  EXPECT_EQ(file.find("\"M\""), std::string::npos) << file;
  check();
  // The schedule list is shared state that MnsTreeTest's own TearDown does not reset, so the test
  // clears it here.
  mnsSchedule().proxy.reset();
  mnsSchedule().model.reset();
}

}  // namespace
}  // namespace mnstest
