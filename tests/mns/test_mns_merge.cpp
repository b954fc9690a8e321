// The merge window's list of steps under QAbstractItemModelTester: grouping, ungrouping, moves, edits
// that reach the record the rows came from, and indexes that name no row.
#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QStringListModel>

#include "core_app.h"
#include "log_capture.h"
#include "mns/mns_merge_model.h"
#include "mns/mns_metadata.h"
#include "mns/mns_metadata_file.h"
#include "mns/mns_view_model.h"
#include "mns_fixture.h"

namespace mnstest {
namespace {

namespace fs = std::filesystem;

using Steps = std::vector<std::vector<std::string>>;

// Turns the model into plain nested lists for comparison: one inner list per row, with the names
// of the macros that step runs. It reads through data() as a view does, so the role's object
// pointer is tested too.
Steps steps(const MnsMergeConfigrationListModel& model) {
  Steps out;
  for (int row = 0; row < model.rowCount(); ++row) {
    auto* list = qobject_cast<QStringListModel*>(
        model.data(model.index(row), MnsMergeConfigrationListModel::kMacrosToRun).value<QObject*>());
    std::vector<std::string> names;
    for (const QString& name : list->stringList()) names.push_back(name.toStdString());
    out.push_back(names);
  }
  return out;
}

// The settings of a freshly made step. Rows from fill() have 5 loops and an acceleration of 2.0,
// so they fail this check until grouping or ungrouping makes them anew.
bool hasDefaults(const MnsMergeConfigration& merge) {
  return merge.loopIterations == 1 && merge.loopInterval == 0 && merge.delayNextScript == 0 && merge.acceleration == 1.0;
}

// The tester's complaints. Its check that role 0 reads as text (Qt's display role) does not apply: the
// roles here are numbered from 0 for QML and role 0 is the row's list of macros. Any other complaint
// (a wrong insert, move or remove notice) fails the test.
std::vector<std::string>& testerFailures() {
  // Static because Qt's message handler is a plain function pointer and cannot carry a fixture
  // with it. SetUp clears the list so that one test's complaints do not fail the next.
  static std::vector<std::string> failures;
  return failures;
}
void collectTesterFailures(QtMsgType, const QMessageLogContext&, const QString& message) {
  // While this handler is installed, Qt messages that do not match are dropped, not printed.
  if (message.startsWith(QLatin1String("FAIL!")) && !message.contains(QLatin1String("canConvert<QString>")))
    testerFailures().push_back(message.toStdString());
}

class MnsMergeModelTest : public MnsTest {
 protected:
  void SetUp() override {
    MnsTest::SetUp();
    lkvtest::coreApp();
    testerFailures().clear();
    previousHandler_ = qInstallMessageHandler(collectTesterFailures);
  }
  void TearDown() override {
    // The former handler goes back first, so it is in place again whatever the check below finds.
    qInstallMessageHandler(previousHandler_);
    EXPECT_EQ(testerFailures(), std::vector<std::string>{});
    MnsTest::TearDown();
  }
  // A model of the given single-macro rows, each with settings away from the defaults, watched by the
  // tester (a wrong notice fails the test).
  void fill(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      model_.addMergeConfigration(name);
      const QModelIndex last = model_.index(model_.rowCount() - 1);
      // Values away from the defaults let a test see whether a row was kept or made anew.
      model_.setData(last, 5, MnsMergeConfigrationListModel::kLoopIterations);
      model_.setData(last, 2.0, MnsMergeConfigrationListModel::kAcceleration);
    }
  }

  QtMessageHandler previousHandler_ = nullptr;
  MnsMergeConfigrationListModel model_;
  // Declared after the model, so it is built once the model exists and destroyed before it.
  // Warning mode reports through Qt's message log, where the handler picks the complaints up,
  // instead of aborting the run. The handler is installed only in SetUp, after this object is
  // built.
  std::unique_ptr<QAbstractItemModelTester> tester_ =
      std::make_unique<QAbstractItemModelTester>(&model_, QAbstractItemModelTester::FailureReportingMode::Warning);
};

TEST_F(MnsMergeModelTest, GroupAndUngroupMakeDefaultSteps) {
  fill({"M1", "M2", "M3"});
  QSignalSpy counts(&model_, &MnsMergeConfigrationListModel::countChanged);
  // A row is joined to the one above it: row 2 (M3) goes into row 1 (M2). The joined step starts
  // from defaults, while row 0, which took no part, keeps its settings.
  model_.bindMergeConfigrations(2);
  EXPECT_EQ(steps(model_), (Steps{{"M1"}, {"M2", "M3"}}));
  EXPECT_EQ(model_.pCount(), 2);
  EXPECT_TRUE(hasDefaults(*model_.mergeConfigrations()[1]));
  EXPECT_FALSE(hasDefaults(*model_.mergeConfigrations()[0]));
  ASSERT_GE(counts.size(), 1);
  // Only the last notice is compared, since grouping may change the count in more than one step.
  EXPECT_EQ(counts.last().at(0).toInt(), 2);

  model_.addMergeConfigration("X");
  // Row 1 is itself a group by now, so this checks that joining adds all of its macros, in order.
  model_.bindMergeConfigrations(1);  // [M1, M2, M3], [X]
  model_.unbindMergeConfigrations(0);
  EXPECT_EQ(steps(model_), (Steps{{"M1"}, {"M2"}, {"M3"}, {"X"}}));
  // M1 is back at the defaults as well: its 5 loops were lost when it was grouped, and ungrouping
  // does not restore them.
  for (const auto& merge : model_.mergeConfigrations()) EXPECT_TRUE(hasDefaults(*merge));
  EXPECT_EQ(counts.last().at(0).toInt(), 4);
}

TEST_F(MnsMergeModelTest, MovesShiftTheRowsBetween) {
  const struct {
    int from, to;
    Steps expected;
  } cases[] = {{0, 2, {{"M2"}, {"M3"}, {"M1"}}}, {1, 0, {{"M2"}, {"M1"}, {"M3"}}}, {2, 2, {{"M1"}, {"M2"}, {"M3"}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} -> {}", c.from, c.to));
    while (model_.rowCount() > 0) model_.removeMergeConfigration(0);
    fill({"M1", "M2", "M3"});
    // Made after fill(), whose insertions change the count; a move must not report a new one.
    QSignalSpy counts(&model_, &MnsMergeConfigrationListModel::countChanged);
    // Views keep their place through the notice: a persistent index follows the moved row.
    const QPersistentModelIndex moved(model_.index(c.from));
    model_.moveMergeConfigration(c.from, c.to);
    EXPECT_EQ(steps(model_), c.expected);
    EXPECT_EQ(moved.row(), c.to);
    EXPECT_EQ(counts.size(), 0);
  }
}

TEST_F(MnsMergeModelTest, EditsReachTheRecordTheRowsCameFrom) {
  MnsMacroInfo record;
  record.mergeConfigurations.push_back(mnsNewMergeConfigration({"A"}));
  record.mergeConfigurations.push_back(mnsNewMergeConfigration({"B", "C"}));
  // The model holds the same step objects as the record but its own list of them. That is why the
  // edits below show up in the record while the removal at the end does not.
  MnsMergeConfigrationListModel shared(record.mergeConfigurations);
  QAbstractItemModelTester tester(&shared, QAbstractItemModelTester::FailureReportingMode::Warning);
  EXPECT_EQ(steps(shared), (Steps{{"A"}, {"B", "C"}}));

  QSignalSpy changed(&shared, &QAbstractItemModel::dataChanged);
  const QModelIndex second = shared.index(1);
  EXPECT_TRUE(shared.setData(second, 7, MnsMergeConfigrationListModel::kLoopIterations));
  // A text is accepted where a number is stored: "3" becomes 3.
  EXPECT_TRUE(shared.setData(second, "3", MnsMergeConfigrationListModel::kDelayNextScript));
  EXPECT_TRUE(shared.setData(second, 2.5, MnsMergeConfigrationListModel::kAcceleration));
  EXPECT_TRUE(shared.setData(second, 99, 9));  // no such role: nothing stored, still announced
  QStringListModel names(QStringList{"D"});
  EXPECT_TRUE(shared.setData(shared.index(0), QVariant::fromValue(static_cast<QObject*>(&names)),
                             MnsMergeConfigrationListModel::kMacrosToRun));
  // Five calls, five notices, the unknown role included. The fourth one names role 9, as the next
  // line checks.
  EXPECT_EQ(changed.size(), 5);
  EXPECT_EQ(changed.at(3).at(2).value<QVector<int>>(), QVector<int>{9});
  const MnsMergeConfigration& merge = *record.mergeConfigurations[1];
  EXPECT_EQ(merge.loopIterations, 7);
  EXPECT_EQ(merge.delayNextScript, 3);
  EXPECT_EQ(merge.acceleration, 2.5);
  // Not set by any call above, so it shows that an edit leaves its neighbours alone.
  EXPECT_EQ(merge.loopInterval, 0);
  EXPECT_EQ(record.mergeConfigurations[0]->macrosToRun->stringList(), QStringList{"D"});
  EXPECT_EQ(shared.data(second, MnsMergeConfigrationListModel::kAcceleration).toDouble(), 2.5);
  EXPECT_FALSE(shared.data(second, 9).isValid());
  EXPECT_EQ(shared.flags(second), Qt::ItemIsEditable);

  // Structure changes stay in the model until it is stored.
  shared.removeMergeConfigration(0);
  EXPECT_EQ(record.mergeConfigurations.size(), 2u);
}

TEST_F(MnsMergeModelTest, IndexesThatNameNoRowChangeNothing) {
  fill({"M1", "M2"});
  const Steps before = steps(model_);
  lkvtest::LogCapture log;
  // Row 0 has no row above it to join, and with two rows index 2 is already past the end.
  model_.bindMergeConfigrations(0);
  model_.bindMergeConfigrations(2);
  model_.unbindMergeConfigrations(-1);
  model_.unbindMergeConfigrations(2);
  model_.removeMergeConfigration(2);
  model_.moveMergeConfigration(0, 2);
  model_.moveMergeConfigration(-1, 0);
  model_.setMergeConfigration(5, mnsNewMergeConfigration({"X"}));
  // Inserting at 2 would append to the two rows; 3 would leave a gap.
  model_.insertMergeConfigration(3, mnsNewMergeConfigration({"X"}));
  // Row 4 does not exist, so the sibling is an invalid index and setData answers with false.
  EXPECT_FALSE(model_.setData(model_.index(0).sibling(4, 0), 3, MnsMergeConfigrationListModel::kLoopIterations));
  EXPECT_EQ(steps(model_), before);
  // One warning for each of the nine calls that return nothing to check. The refused setData adds
  // none, as its result already tells the caller.
  EXPECT_EQ(log.count(XLOG_W, "nothing changed"), 9);
}

class MnsMergeEditTest : public MnsTest {
 protected:
  void SetUp() override {
    MnsTest::SetUp();
    lkvtest::coreApp();
    ASSERT_TRUE(freshMacroFolder());
    mnsCtx().macroViewModel = std::make_shared<MnsMacroViewModel>();
    // Without instances, nobody has to be told of the changes these tests make.
    mnsServices().instanceStates = [] { return std::vector<std::pair<std::string, uint32_t>>{}; };
    // The macros the merged ones refer to. They exist in the list only; no event files are written
    // for them.
    for (const char* name : {"A", "B"}) {
      auto record = std::make_shared<MnsMacroInfo>();
      record->name = name;
      record->id = -1;
      mnsCtx().macroViewModel->insertMacro(record);
    }
  }
  static MnsMacroViewModel& list() { return *mnsCtx().macroViewModel; }
  // The name must be in the list, as the row number is not checked. Fetch the record again after a
  // change instead of keeping the reference, since the row may hold another record by then.
  static const MnsMacroInfo& row(const char* name) {
    return *list().rows()[static_cast<size_t>(list().rowOfMacro(name))];
  }
};

TEST_F(MnsMergeEditTest, AMergedMacroIsCreatedEditedAndReadBack) {
  MnsMergeConfigrationListModel steps;
  steps.addMergeConfigration("A");
  steps.addMergeConfigration("B");
  MnsMacroSettings settings;
  settings.loopNumber = 3;
  // A value that none of the calls below is expected to give, so a code that was never set would
  // show.
  int code = -9;
  // Names are checked and trimmed here whatever QML let through.
  EXPECT_FALSE(mnsCreateMergeMacro("a", steps, settings, &code));
  // "a" clashes with the existing "A": names that differ only in case count as the same.
  EXPECT_EQ(code, 2);
  EXPECT_FALSE(mnsCreateMergeMacro("x/y", steps, settings, &code));
  EXPECT_EQ(code, 4);
  ASSERT_TRUE(mnsCreateMergeMacro("  Both  ", steps, settings, &code));
  EXPECT_EQ(code, 0);
  const MnsMacroInfo& both = row("Both");
  EXPECT_EQ(both.loopNumber, 3);
  EXPECT_EQ(both.mergeConfigurations.size(), 2u);
  // The merged macro gets an event file of its own, but without events: what it runs is in its
  // steps.
  EXPECT_TRUE(mnsLoadMacroEvents("Both").empty());
  EXPECT_TRUE(fs::exists(mnsMacroFolder() + "/Both.json"));
  // The map leads from a macro to those that use it, so "A" must now name "Both".
  EXPECT_TRUE(list().dependencies().at("A").count("Both"));
  // Puts the steps on disk with 1 loop each. The reset further down reads this state back, so the
  // write has to come before the edit.
  mnsWriteMacroMetaData();

  // Edits through the window's rows reach the record; closing reads it back from the file.
  const int index = list().rowOfMacro("Both");
  // The caller owns the returned model, hence the unique_ptr.
  std::unique_ptr<MnsMergeConfigrationListModel> shared(mnsGetMergeConfigrationListModel(index));
  ASSERT_TRUE(shared);
  shared->setData(shared->index(0), 9, MnsMergeConfigrationListModel::kLoopIterations);
  EXPECT_EQ(row("Both").mergeConfigurations[0]->loopIterations, 9);
  const int id = row("Both").id;
  EXPECT_TRUE(mnsResetMergeConfigrations("Both"));
  // The 9 was only in memory, so reading the file again brings back 1.
  EXPECT_EQ(row("Both").mergeConfigurations[0]->loopIterations, 1);
  // The macro keeps its row and its id through the reset, so an index or id held elsewhere still
  // names it.
  EXPECT_EQ(list().rowOfMacro("Both"), index);
  EXPECT_EQ(row("Both").id, id);

  // Stored steps replace the old ones.
  MnsMergeConfigrationListModel one;
  one.addMergeConfigration("B");
  EXPECT_TRUE(mnsUpdateMergeConfigrations(index, one));
  EXPECT_EQ(row("Both").mergeConfigurations.size(), 1u);
  // No row 99: the update says false and the getter gives a null pointer, which a caller has to
  // check for.
  EXPECT_FALSE(mnsUpdateMergeConfigrations(99, one));
  EXPECT_EQ(mnsGetMergeConfigrationListModel(99), nullptr);
}

TEST_F(MnsMergeEditTest, AFailedReadBackKeepsTheMacro) {
  MnsMergeConfigrationListModel steps;
  steps.addMergeConfigration("A");
  // The result code is optional: a null pointer may be passed for it.
  ASSERT_TRUE(mnsCreateMergeMacro("Both", steps, MnsMacroSettings(), nullptr));
  mnsWriteMacroMetaData();
  // Damaged after a good write, so the list in memory is whole and only the reading can fail.
  lkvtest::writeFile(mnsMetaDataPath(), "{ damaged");
  lkvtest::LogCapture log;
  EXPECT_FALSE(mnsResetMergeConfigrations("Both"));
  EXPECT_TRUE(log.contains(XLOG_E, "resetMergeConfigrations: Error in loading macro metadata from file, result: -1"));
  // A row number below the row count means that the macro was found, so the failed reset has not
  // removed it.
  ASSERT_LT(list().rowOfMacro("Both"), list().rowCount());
  // The next save writes it again.
  mnsSaveToMacroMetaData(nullptr);
  // The file is built from the list in memory, so the damaged content is replaced and "Both" is in
  // it again.
  mnsWriteMacroMetaData();
  EXPECT_NE(lkvtest::readFile(mnsMetaDataPath()).find("\"Both\""), std::string::npos);
}

}  // namespace
}  // namespace mnstest
