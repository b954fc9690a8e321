// The macro list and the metadata file shared by all instances: loading (tree repair, legacy files,
// failures), the list model's rows and roles, saving (new macro last, folders, the "Recent" order,
// the tab index), the merge with a file another instance wrote, the lock, the claim of names and the
// notice to running instances.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QStringListModel>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <functional>
#include <map>
#include <future>
#include <thread>

#include "conf/conf.h"
#include "core_app.h"
#include "fuzz_replay.h"
#include "log_capture.h"
#include "mns/mns_metadata.h"
#include "mns/mns_metadata_file.h"
#include "mns/mns_schedule.h"
#include "mns/mns_history.h"
#include "mns/mns_view_model.h"
#include "mns_fixture.h"
#include "plr/client/plr_client.h"
#include "wait_until.h"
#include "utl/utl.h"

bool mnsFuzzMetadataOne(const uint8_t* data, size_t size);

namespace mnstest {
namespace {

namespace fs = std::filesystem;

std::string metaPath() { return mnsMacroFolder() + "/MetaData.json"; }

// A macro object as the file keeps it.
std::string macroText(const std::string& name, const std::string& created = "20240101T100000",
                      const std::string& extra = "") {
  return fmt::format(
      R"({{"Name":"{}","CreationTime":"{}","LoopType":"TillLoopNumber","LoopIterations":1,"LoopDuration":0,)"
      R"("LoopInterval":0,"Acceleration":1,"DoNotShowWindowOnFinish":false,"RestartPlayer":false,)"
      R"("RestartPlayerAfterMinutes":60{}}})",
      name, created, extra);
}
// An "Organization" entry: name, id, parent, folder.
std::string entryText(const std::string& name, int id, int parent, bool folder = false, bool open = false) {
  return fmt::format(R"({{"Name":"{}","ID":{},"IsFolder":{},"ParentFolder":{},"IsOpen":{},"IsVisible":true}})", name,
                     id, folder, parent, open);
}

QJsonObject readMeta() { return parseObject(lkvtest::readFile(metaPath())); }

// "name#id^parent" of each "Organization" entry.
std::string organization(const QJsonObject& file) {
  std::string out;
  for (const QJsonValue& v : file.value("Organization").toArray()) {
    const QJsonObject e = v.toObject();
    if (!out.empty()) out += ", ";
    out += fmt::format("{}#{}^{}", e.value("Name").toString().toStdString(), e.value("ID").toInt(),
                       e.value("ParentFolder").toInt());
  }
  return out;
}
std::string macroNamesOf(const QJsonObject& file) {
  std::string out;
  for (const QJsonValue& v : file.value("Macros").toArray()) out += v.toObject().value("Name").toString().toStdString() + ";";
  return out;
}
// "name#id^parent/level" of each row.
std::string rowsOf(const MnsMacroViewModel& model) {
  std::string out;
  for (const auto& r : model.rows()) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}#{}^{}/{}", r->name.toStdString(), r->id, r->parentFolder, r->nestingLevel);
  }
  return out;
}

std::shared_ptr<MnsMacroInfo> info(const char* name, bool folder = false, int parent = -1) {
  auto r = std::make_shared<MnsMacroInfo>();
  r->name = name;
  r->id = -1;
  r->isFolder = folder;
  r->parentFolder = parent;
  r->creationTime = QDateTime::fromString("20240101T100000", "yyyyMMddTHHmmss");
  return r;
}

class MnsMetaTest : public MnsTest {
 protected:
  void SetUp() override {
    MnsTest::SetUp();
    lkvtest::coreApp();
    ASSERT_TRUE(freshMacroFolder());
    mnsCtx().macroViewModel.reset();
    mnsCtx().nextMacroId = 1;
    MnsServices& s = mnsServices();
    s.instanceStates = [] {
      return std::vector<std::pair<std::string, uint32_t>>{{"Run", 0}, {"Start", 1}, {"Ready", 2}, {"Stop", 3}, {"Off", 4}};
    };
    s.anyMacroChanged = [](IpcClient* c) { record("2018 " + c->serverName); };
  }
  void TearDown() override {
    drain();
    mnsWaitPeerNotices(5000);
    mnsCtx().macroViewModel.reset();
    MnsTest::TearDown();
  }

  // Runs the posted writes and rebuilds.
  static void drain() {
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  }
  // The list made at start-up from the file.
  static MnsMacroViewModel& startUp() {
    mnsCreateMacroList();
    return *mnsCtx().macroViewModel;
  }
  static void writeMeta(const std::string& text) { lkvtest::writeFile(metaPath(), text); }
};

// ---- Loading

TEST_F(MnsMetaTest, LoadingRepairsTheTreeAndRefusesWhatItCannotRead) {
  struct Case {
    const char* what;
    std::string file;
    std::string rows;  // empty: the load fails
  };
  const std::string m = "[" + macroText("A") + "," + macroText("B") + "," + macroText("C") + "]";
  const Case cases[] = {
      {"tree as stored", R"({"Macros":)" + m + R"(,"Organization":[)" + entryText("F", 4, -1, true) + "," +
                             entryText("A", 1, 4) + "," + entryText("B", 2, -1) + "]}",
       "F#4^-1/0, A#1^4/1, B#2^-1/0"},
      {"parent unknown", R"({"Macros":)" + m + R"(,"Organization":[)" + entryText("A", 1, 9) + "]}", "A#1^-1/0"},
      {"parent is a macro", R"({"Macros":)" + m + R"(,"Organization":[)" + entryText("A", 1, -1) + "," +
                                entryText("B", 2, 1) + "]}",
       "A#1^-1/0, B#2^-1/0"},
      {"parent loop", R"({"Macros":)" + m + R"(,"Organization":[)" + entryText("F", 1, 2, true) + "," +
                          entryText("G", 2, 1, true) + "," + entryText("A", 3, 2) + "]}",
       "G#2^-1/0, F#1^2/1, A#3^2/1"},
      {"child before its folder", R"({"Macros":)" + m + R"(,"Organization":[)" + entryText("A", 1, 5) + "," +
                                      entryText("B", 2, -1) + "," + entryText("F", 5, -1, true) + "]}",
       "B#2^-1/0, F#5^-1/0, A#1^5/1"},
      {"duplicate ids", R"({"Macros":)" + m + R"(,"Organization":[)" + entryText("A", 3, -1) + "," +
                            entryText("B", 3, -1) + "," + entryText("C", -1, -1) + "]}",
       "A#3^-1/0, B#4^-1/0, C#5^-1/0"},
      // A folder's rows follow it to the new id it takes, whatever made its id unusable.
      {"folder of a negative id", R"({"Macros":)" + m + R"(,"Organization":[)" + entryText("F", -5, -1, true) + "," +
                                      entryText("A", 1, -5) + "," + entryText("B", 2, -1) + "]}",
       "F#3^-1/0, A#1^3/1, B#2^-1/0"},
      {"negative id with no room above", R"({"Macros":)" + m + R"(,"Organization":[)" + entryText("F", -5, -1, true) +
                                             "," + entryText("A", 0, -5) + "," + entryText("G", 1073741823, -1, true) +
                                             "," + entryText("B", 1, -1) + "]}",
       "F#2^-1/0, A#0^2/1, G#1073741823^-1/0, B#1^-1/0"},
      {"name leaving the folder", R"({"Macros":[)" + macroText("A") + "," + macroText("../x") +
                                      R"(],"Organization":[)" + entryText("A", 1, -1) + "," + entryText("../x", 2, -1) +
                                      "," + entryText("a/b", 3, -1, true) + "]}",
       "A#1^-1/0"},
      {"legacy: oldest first, ids in file order",
       R"({"Macros":[)" + macroText("Late", "20240301T000000") + "," + macroText("Early", "20240101T000000") + "]}",
       "Early#1^-1/0, Late#0^-1/0"},
      {"empty tree", R"({"Macros":[],"Organization":[]})", "-"},
      {"Organization not an array", R"({"Macros":[],"Organization":"x"})", ""},
      {"Macros missing", R"({"Organization":[]})", ""},
      {"macro without CreationTime", R"({"Macros":[{"Name":"A"}],"Organization":[]})", ""},
      {"entry without IsVisible", R"({"Macros":[],"Organization":[{"Name":"A","ID":1,"IsFolder":false,)"
                                  R"("ParentFolder":-1,"IsOpen":false}]})",
       ""},
      {"not JSON", "{{{", ""},
      // Before the first save: no macros, and no error.
      {"no file", "(none)", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.file == "(none)")
      std::filesystem::remove(metaPath());
    else
      writeMeta(c.file);
    MnsMacroViewModel model;
    mnsCtx().macroViewModel.reset();
    lkvtest::LogCapture log;
    const bool ok = model.populate();
    EXPECT_EQ(ok, !c.rows.empty());
    EXPECT_EQ(log.count(XLOG_E, "") == 0, ok);
    if (ok) {
      EXPECT_EQ(model.rows().empty() ? "-" : rowsOf(model), c.rows);
    }
  }
}

TEST_F(MnsMetaTest, ALegacyFileGainsItsTreeAtOnceAndDefaultsFillMissingKeys) {
  writeMeta(R"({"Macros":[)" + macroText("Late", "20240301T000000") + "," + macroText("Early", "20240101T000000") + "]}");
  MnsMacroViewModel& model = startUp();
  EXPECT_EQ(model.pTabIndex(), 0);
  EXPECT_EQ(mnsCtx().nextMacroId.load(), 1);
  drain();
  const QJsonObject file = readMeta();
  EXPECT_EQ(organization(file), "Early#1^-1, Late#0^-1");
  EXPECT_EQ(file.value("Revision").toInt(), 1);
  ASSERT_TRUE(mnsWaitPeerNotices(5000));
  EXPECT_EQ(taken(), (Calls{"2018 lkv_plr_Run_zyn", "2018 lkv_plr_Start_zyn", "2018 lkv_plr_Ready_zyn",
                            "2018 lkv_plr_Stop_zyn", "2018 lkv_plr_Off_zyn"}));
}

TEST_F(MnsMetaTest, AFileOverTheLimitIsRefused) {
  writeMeta(R"({"Macros":[],"Organization":[], "pad":")" + std::string(16 * 1024 * 1024, 'x') + "\"}");
  lkvtest::LogCapture log;
  MnsMacroViewModel model;
  EXPECT_FALSE(model.populate());
  EXPECT_TRUE(log.contains(XLOG_E, "more than a metadata file holds"));
}

TEST_F(MnsMetaTest, AnUnreadableFileIsCopiedAsideBeforeTheFirstWrite) {
  writeMeta("{ not json");
  MnsMacroViewModel& model = startUp();
  model.insertMacro(info("A"));
  mnsSaveToMacroMetaData(nullptr);
  drain();
  EXPECT_EQ(organization(readMeta()), "A#0^-1");
  int copies = 0;
  for (const auto& e : fs::directory_iterator(mnsMacroFolder())) {
    if (e.path().filename().string().rfind("MetaData.json.bad-", 0) != 0) continue;
    ++copies;
    EXPECT_EQ(lkvtest::readFile(e.path().string()), "{ not json");
  }
  EXPECT_EQ(copies, 1);
}

// ---- The model

TEST_F(MnsMetaTest, ModelRowsRolesAndSettings) {
  MnsMacroViewModel model;
  EXPECT_EQ(model.rowCount(), 0);
  EXPECT_EQ(model.rowOfMacro("x"), 0);
  EXPECT_TRUE(model.macroNames().isEmpty());
  const MnsMacroSettings defaults = model.getMacroSettings(QString("nobody"));
  EXPECT_EQ(defaults.loopNumber, 1);
  EXPECT_EQ(defaults.acceleration, 1.0);
  EXPECT_EQ(defaults.restartPlayerAfterMinutes, 60);
  EXPECT_TRUE(model.getMacroSettings(-1) == defaults);
  EXPECT_TRUE(model.compareMacroSettings(model.getMacroSettings(-1), "nobody"));

  QSignalSpy anyMacro(&model, &MnsMacroViewModel::isAnyMacroPresentChanged);
  model.insertMacro(info("Folder", true));
  EXPECT_FALSE(model.isAnyMacroPresent());
  auto inFolder = info("Farm", false, 0);
  inFolder->loopNumber = 3;
  model.insertMacro(inFolder);
  EXPECT_TRUE(model.isAnyMacroPresent());
  EXPECT_EQ(anyMacro.count(), 1);
  EXPECT_TRUE(model.rows()[0]->anyChild);
  auto seven = info("Seven");
  seven->id = 7;
  model.insertMacro(seven);
  model.insertMacro(info("farm"));
  EXPECT_EQ(rowsOf(model), "Folder#0^-1/0, Farm#1^0/0, Seven#7^-1/0, farm#8^-1/0");
  EXPECT_EQ(model.rowOfMacro("FARM"), 1);
  EXPECT_EQ(model.getMacroSettings(QString("fArM")).loopNumber, 3);
  EXPECT_EQ(model.macroNames(), (QStringList{"Farm", "Seven", "farm"}));
  EXPECT_EQ(model.macroFolderNames(), QStringList{"Folder"});

  const QModelIndex farm = model.index(1);
  EXPECT_FALSE(model.data(farm, 23).isValid());
  EXPECT_EQ(model.data(farm, MnsMacroViewModel::kCreationTime).toString(), "1 January 2024, 10:00:00 am");
  inFolder->creationTime = QDateTime();
  EXPECT_EQ(model.data(farm, MnsMacroViewModel::kCreationTime).toString(), "");
  EXPECT_EQ(model.data(farm, MnsMacroViewModel::kIsDependentMacro), QVariant(0));
  auto merged = info("Merged");
  merged->mergeConfigurations.push_back(std::make_shared<MnsMergeConfigration>());
  merged->mergeConfigurations[0]->macrosToRun->setStringList({"Farm", "Farm"});
  model.insertMacro(merged);
  EXPECT_EQ(model.data(farm, MnsMacroViewModel::kIsDependentMacro), QVariant(true));
  EXPECT_EQ(model.data(model.index(4), MnsMacroViewModel::kIsMergeMacro), QVariant(true));
  EXPECT_EQ(model.dependencies().at("Farm"), (std::set<QString>{"Merged"}));

  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  EXPECT_TRUE(model.setData(farm, false, MnsMacroViewModel::kIsDependentMacro));
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed[0][2].value<QVector<int>>(), QVector<int>{MnsMacroViewModel::kIsDependentMacro});
  EXPECT_EQ(model.data(farm, MnsMacroViewModel::kIsDependentMacro), QVariant(true));
  EXPECT_TRUE(model.setData(farm, "Renamed", MnsMacroViewModel::kName));
  EXPECT_EQ(model.rows()[1]->name, "Renamed");
  EXPECT_EQ(model.roleNames().size(), 23);

  const auto [taken, row] = model.takeMacro("RENAMED");
  EXPECT_EQ(row, 1);
  EXPECT_EQ(taken.get(), inFolder.get());
  model.insertMacro(taken, row);
  EXPECT_EQ(model.rowOfMacro("renamed"), 1);
}

TEST_F(MnsMetaTest, ShadingAlternatesAtTopLevelAndFollowsTheFolder) {
  MnsMacroViewModel model;
  model.insertMacro(info("A"));
  model.insertMacro(info("F", true));
  model.insertMacro(info("In", false, 1));
  model.insertMacro(info("B"));
  std::vector<bool> shades;
  for (const auto& r : model.rows()) shades.push_back(r->oddColor);
  EXPECT_EQ(shades, (std::vector<bool>{true, false, false, true}));
}

TEST_F(MnsMetaTest, PopulateJoinsSettingsByExactNameAndMarksTheStartupMacro) {
  confSetString("lkv.startup_macro", "Farm");
  writeMeta(R"({"Macros":[)" + macroText("Farm", "20240101T100000", R"(,"Shortcut":"Ctrl + 1")") + "," +
            macroText("farm2") + R"(],"NextMacroId":12,"TabIndex":2,"Organization":[)" + entryText("farm", 1, -1) +
            "," + entryText("Farm", 2, -1) + "," + entryText("farm2", 3, -1) + "," + entryText("Lonely", 4, -1) + "]}");
  MnsMacroViewModel& model = startUp();
  confSetString("lkv.startup_macro", "");
  ASSERT_EQ(model.rowCount(), 4);
  EXPECT_EQ(model.rows()[1]->shortcut, "Ctrl + 1");
  EXPECT_TRUE(model.rows()[1]->isPlayOnStart);
  EXPECT_FALSE(model.rows()[0]->isPlayOnStart);
  EXPECT_EQ(model.rows()[0]->shortcut, "");
  EXPECT_EQ(model.rows()[3]->loopNumber, 1);  // no record: the defaults
  EXPECT_EQ(model.pTabIndex(), 2);
  EXPECT_EQ(mnsCtx().nextMacroId.load(), 12);
}

// ---- Saving

TEST_F(MnsMetaTest, SavingWritesTheNewMacroLastAndNoFolderIntoMacros) {
  writeMeta(R"({"Macros":[)" + macroText("A") + R"(],"Organization":[)" + entryText("A", 0, -1) + "]}");
  MnsMacroViewModel& model = startUp();
  model.insertMacro(info("F", true));
  auto added = info("New", false, 1);
  model.insertMacro(added);
  model.insertMacro(info("B"));
  mnsSaveToMacroMetaData(added);
  drain();
  const QJsonObject file = readMeta();
  EXPECT_EQ(organization(file), "A#0^-1, F#1^-1, New#2^1, B#3^-1");
  EXPECT_EQ(macroNamesOf(file), "A;B;New;");
  EXPECT_EQ(file.value("MacroSchemaVersion").toInt(), 3);
  EXPECT_EQ(file.value("Revision").toInt(), 1);
  // LKV_UPDATE_GOLDEN=1 writes the golden file from this run.
  if (std::getenv("LKV_UPDATE_GOLDEN")) lkvtest::writeFile(std::string(LKV_MNS_GOLDEN_DIR) + "/metadata_saved.json", lkvtest::readFile(metaPath()));
  const std::string golden = lkvtest::readFile(std::string(LKV_MNS_GOLDEN_DIR) + "/metadata_saved.json");
  EXPECT_EQ(lkvtest::readFile(metaPath()), golden);
}

TEST_F(MnsMetaTest, ASaveWhileRecentShowsWritesTheTreeOrderAndTheStoredView) {
  writeMeta(R"({"Macros":[)" + macroText("A") + "," + macroText("B") + "," + macroText("C") +
            R"(],"Organization":[)" + entryText("F", 0, -1, true, true) + "," + entryText("A", 1, 0) + "," +
            entryText("B", 2, -1) + "," + entryText("C", 3, -1) + "]}");
  MnsMacroViewModel& model = startUp();
  // "Recent": the tree order saved, the rows reordered by rank, unranked rows hidden.
  model.saveAllMacrosOrder();
  model.setPTabIndex(1);
  model.setIsSearchMode(true);
  auto [c, row] = model.takeMacro("C");
  c->order = 1;
  model.insertMacro(c, 0);
  for (const auto& r : model.rows()) r->isVisible = r->order > 0;
  model.rows()[1]->folderOpen = false;
  model.insertMacro(info("D"));
  mnsSaveToMacroMetaData(nullptr);
  drain();
  const QJsonObject file = readMeta();
  EXPECT_EQ(organization(file), "F#0^-1, A#1^0, B#2^-1, C#3^-1, D#4^-1");
  const QJsonArray entries = file.value("Organization").toArray();
  EXPECT_TRUE(entries[0].toObject().value("IsOpen").toBool());
  for (const QJsonValue& e : entries) EXPECT_TRUE(e.toObject().value("IsVisible").toBool());
  EXPECT_EQ(file.value("TabIndex").toInt(), 1);
  EXPECT_EQ(entries[3].toObject().value("Order").toInt(), 1);
}

TEST_F(MnsMetaTest, TheTabIndexAloneIsWrittenIntoAnObjectFileOnly) {
  MnsMacroViewModel& model = startUp();
  model.setPTabIndex(2);
  mnsSaveTabIndex();
  EXPECT_FALSE(fs::exists(metaPath()));
  for (const std::string& text : {std::string("[1,2]"), std::string("nonsense")}) {
    writeMeta(text);
    mnsSaveTabIndex();
    EXPECT_EQ(lkvtest::readFile(metaPath()), text);
  }
  writeMeta(R"({"Macros":[],"Other":"kept","TabIndex":0})");
  mnsSaveTabIndex();
  const QJsonObject file = readMeta();
  EXPECT_EQ(file.value("TabIndex").toInt(), 2);
  EXPECT_EQ(file.value("Other").toString(), "kept");
  EXPECT_TRUE(taken().empty());  // no notice after a tab-index save
}

TEST_F(MnsMetaTest, AMetaDataLinkOutOfTheMacroFolderIsNeitherReadNorWritten) {
  const std::string outside = lkvtest::makeTempDir("outside");
  struct Case {
    const char* what;
    std::string target;  // where the link leads
    bool followed;       // inside the folder: read and written through
  };
  const Case cases[] = {
      {"a user's text file", outside + "/notes.txt", false},
      {"a dangling link", outside + "/none.json", false},
      {"a relative link up and out", "../../notes.txt", false},
      {"a file beside it", mnsMacroFolder() + "/real.json", true},
  };
  lkvtest::writeFile(outside + "/notes.txt", "my notes");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(freshMacroFolder());
    lkvtest::writeFile(mnsMacroFolder() + "/../../notes.txt", "my notes");
    if (c.followed) writeMeta(R"({"Macros":[)" + macroText("A") + R"(],"Organization":[)" + entryText("A", 0, -1) + "]}");
    if (c.followed) fs::rename(metaPath(), mnsMacroFolder() + "/real.json");
    fs::create_symlink(c.target, metaPath());
    lkvtest::LogCapture log;
    MnsMacroViewModel& model = startUp();
    EXPECT_EQ(model.rows().size(), c.followed ? 1u : 0u);
    model.insertMacro(info("B"));
    mnsSaveToMacroMetaData(nullptr);
    drain();
    model.setPTabIndex(2);
    mnsSaveTabIndex();
    ASSERT_TRUE(fs::is_symlink(metaPath()));
    if (c.followed) {
      EXPECT_EQ(organization(readMeta()), "A#0^-1, B#1^-1");
      EXPECT_EQ(readMeta().value("TabIndex").toInt(), 2);
      EXPECT_FALSE(mnsIsMetaDataWritePending());
      continue;
    }
    EXPECT_TRUE(log.contains(XLOG_E, "leads out of the macro folder: refused"));
    EXPECT_EQ(lkvtest::readFile(outside + "/notes.txt"), "my notes");
    EXPECT_EQ(lkvtest::readFile(mnsMacroFolder() + "/../../notes.txt"), "my notes");
    EXPECT_FALSE(fs::exists(outside + "/none.json"));
    for (const auto& e : fs::directory_iterator(mnsMacroFolder()))
      EXPECT_EQ(e.path().filename().string().find(".bad-"), std::string::npos) << e.path();
    // The change waits for a save that may write, and no instance is told of a file that did not change.
    EXPECT_TRUE(mnsIsMetaDataWritePending());
    ASSERT_TRUE(mnsWaitPeerNotices(5000));
    EXPECT_TRUE(taken().empty());
    fs::remove(metaPath());
    mnsSaveToMacroMetaData(nullptr);
    drain();
    EXPECT_EQ(organization(readMeta()), "B#0^-1");
    ASSERT_TRUE(mnsWaitPeerNotices(5000));
    taken();
  }
}

// Pumps the main thread's events until `done` holds (the retries run on timers of real time).
bool pumpUntil(const std::function<bool()>& done) {
  return lkvtest::waitUntil(
      [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
      },
      30000);
}

TEST_F(MnsMetaTest, ATabIndexSaveBehindAnotherInstancesLockIsRetriedWithTheTabCurrentThen) {
  writeMeta(R"({"Macros":[],"TabIndex":0})");
  MnsMacroViewModel& model = startUp();
  OtherInstanceHoldsMetaDataLock other;
  lkvtest::LogCapture log;
  model.setPTabIndex(2);
  mnsSaveTabIndex();
  EXPECT_TRUE(log.contains(XLOG_W, "saved later"));
  model.setPTabIndex(1);
  mnsSaveTabIndex();  // the waiting retry writes it
  EXPECT_EQ(readMeta().value("TabIndex").toInt(), 0);
  other.release();
  EXPECT_TRUE(pumpUntil([] { return readMeta().value("TabIndex").toInt() == 1; }));
}

// Another instance's "New folder" is in the file before its notice reaches this one: the folder made
// here takes the next name, and its row is in the file when the call returns. Behind a held lock the
// folder comes once the lock is free.
TEST_F(MnsMetaTest, ANewFolderTakesANameNoInstanceHoldsAndIsWrittenAtOnce) {
  writeMeta(R"({"Macros":[],"Organization":[)" + entryText("New folder", 0, -1, true) + "]}");
  startUp();
  writeMeta(R"({"Revision":3,"Macros":[],"Organization":[)" + entryText("New folder", 0, -1, true) + "," +
            entryText("New folder (1)", 1, -1, true) + "]}");
  std::vector<std::string> added;
  const auto onAdded = [&](const std::shared_ptr<MnsMacroInfo>& folder) { added.push_back(folder->name.toStdString()); };
  mnsAddNewFolder(onAdded);
  EXPECT_EQ(added, std::vector<std::string>{"New folder (2)"});
  EXPECT_EQ(organization(readMeta()), "New folder#0^-1, New folder (1)#1^-1, New folder (2)#2^-1");
  drain();
  EXPECT_EQ(rowsOf(*mnsCtx().macroViewModel), "New folder#0^-1/0, New folder (1)#1^-1/0, New folder (2)#2^-1/0");

  OtherInstanceHoldsMetaDataLock other;
  lkvtest::LogCapture log;
  mnsAddNewFolder(onAdded);
  EXPECT_TRUE(log.contains(XLOG_W, "once it is free"));
  EXPECT_EQ(added.size(), 1u);
  other.release();
  ASSERT_TRUE(pumpUntil([&] { return added.size() == 2; }));
  EXPECT_EQ(added[1], "New folder (3)");
  EXPECT_NE(organization(readMeta()).find("New folder (3)#3^-1"), std::string::npos);
}

// A "LargestId" at the top of the id range leaves no room after it: new rows would take the smallest
// free id again, a removed row's among them. Such a value is refused and the rows' own ids go on.
TEST_F(MnsMetaTest, ALargestIdWithNoRoomAfterItIsRefused) {
  for (const char* largest : {"2147483646", "2147483647"}) {
    SCOPED_TRACE(largest);
    mnsCtx().macroViewModel.reset();
    writeMeta(std::string(R"({"LargestId":)") + largest + R"(,"Macros":[],"Organization":[)" +
              entryText("F", 0, -1, true) + "," + entryText("G", 5, -1, true) + "]}");
    lkvtest::LogCapture log;
    startUp();
    mnsAddNewFolder(nullptr);
    drain();
    mnsAddNewFolder(nullptr);
    drain();
    EXPECT_EQ(organization(readMeta()), "F#0^-1, G#5^-1, New folder#6^-1, New folder (1)#7^-1");
    EXPECT_TRUE(log.contains(XLOG_W, std::string("LargestId [") + largest + "] is unusable"));
  }
}

// A row's own id at the top of the range leaves no room either: without a "LargestId" new rows would
// take the smallest free id, the id 5 of a row removed before among them. Such a row takes a new id
// after the usable ones, its rows follow it, and new rows go on after that.
TEST_F(MnsMetaTest, ARowIdWithNoRoomAfterItIsRenumbered) {
  for (const char* huge : {"2147483646", "2147483647"}) {
    SCOPED_TRACE(huge);
    mnsCtx().macroViewModel.reset();
    writeMeta(R"({"Macros":[],"Organization":[)" + entryText("F", 0, -1, true) + "," + entryText("G", 6, -1, true) +
              "," + entryText("X", std::stoi(huge), -1, true) + "," + entryText("A", 7, std::stoi(huge), true) + "]}");
    startUp();
    for (int k = 0; k < 3; ++k) {
      mnsAddNewFolder(nullptr);
      drain();
    }
    EXPECT_EQ(organization(readMeta()),
              "F#0^-1, G#6^-1, X#8^-1, A#7^8, New folder#9^-1, New folder (1)#10^-1, New folder (2)#11^-1");
  }
}

// Ids stop at 2^30-1: once the ids above the largest one run out, no new row is made (an id below may
// be a removed row's) and the user is told; neither a row nor "LargestId" ever holds an id past the
// bound, and "LargestId" stays in the file.
TEST_F(MnsMetaTest, AtTheTopOfTheIdRangeNoNewRowIsMade) {
  const struct {
    const char* what;
    std::string file;
    std::string tree;     // after seven new folders were asked for
    int64_t largestId;    // the file's "LargestId", -1 when it has none
    int refused;
  } cases[] = {
      {"a row two below the bound",
       R"({"Macros":[],"Organization":[)" + entryText("F", 0, -1, true) + "," + entryText("G", 1073741822, -1, true) + "]}",
       "F#0^-1, G#1073741822^-1, New folder#1073741823^-1", -1, 6},
      {"LargestId at the bound, the rows far below it",
       R"({"LargestId":1073741823,"Macros":[],"Organization":[)" + entryText("F", 0, -1, true) + "," +
           entryText("G", 1, -1, true) + "]}",
       "F#0^-1, G#1^-1", 1073741823, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mnsCtx().macroViewModel.reset();
    writeMeta(c.file);
    startUp();
    lkvtest::LogCapture log;
    for (int k = 0; k < 7; ++k) {
      mnsAddNewFolder(nullptr);
      drain();
    }
    EXPECT_EQ(organization(readMeta()), c.tree);
    EXPECT_EQ(log.count(XLOG_W, "not added: the list has used up its row ids"), c.refused);
    EXPECT_EQ(readMeta().contains("LargestId") ? int64_t(readMeta().value("LargestId").toDouble()) : -1, c.largestId);
    for (const auto& row : mnsCtx().macroViewModel->rows()) EXPECT_LE(row->id, kMnsMaxRowId) << row->name.toStdString();
    EXPECT_LE(mnsCtx().macroViewModel->largestId(), kMnsMaxRowId);
  }
}

// The id of a removed row is never handed out again, in this list or in a list filled from the file
// later: a removal another instance still has to write tells the folder it removed from a newer one of
// the same name by its id.
TEST_F(MnsMetaTest, ARemovedRowsIdIsNeverGivenToANewRow) {
  writeMeta(R"({"Macros":[],"Organization":[)" + entryText("F", 0, -1, true) + "," + entryText("G", 1, -1, true) + "]}");
  MnsMacroViewModel& model = startUp();
  model.removeMacroRow("G");
  drain();
  EXPECT_EQ(organization(readMeta()), "F#0^-1");
  EXPECT_EQ(readMeta().value("LargestId").toInt(), 1);
  mnsAddNewFolder(nullptr);
  EXPECT_EQ(organization(readMeta()), "F#0^-1, New folder#2^-1");
  EXPECT_FALSE(readMeta().contains("LargestId"));  // no row above every id
  drain();
  mnsCtx().macroViewModel->removeMacroRow("New folder");
  drain();
  EXPECT_EQ(readMeta().value("LargestId").toInt(), 2);

  mnsCtx().macroViewModel.reset();
  startUp().insertMacro(info("M"));
  EXPECT_EQ(rowsOf(*mnsCtx().macroViewModel), "F#0^-1/0, M#3^-1/0");
}

// ---- Between instances

TEST_F(MnsMetaTest, TheChangeNoticeGoesToEveryListedInstanceAndAFailedSendIsLogged) {
  // The real sender: no instance has a server here, so each send fails, and says so (at I the first
  // time an instance is found not running, which is normal, and at D while it stays so); none is
  // repeated.
  mnsServices().anyMacroChanged = [](IpcClient* c) {
    record("2018 " + peerOf(c));
    plrMnsOnAnyMacroChangedRpc(c);
  };
  MnsMacroViewModel& model = startUp();
  model.insertMacro(info("A"));
  lkvtest::LogCapture log;
  mnsSaveToMacroMetaData(nullptr);
  drain();
  ASSERT_TRUE(mnsWaitPeerNotices(20000));
  EXPECT_EQ(taken(), (Calls{"2018 Run", "2018 Start", "2018 Ready", "2018 Stop", "2018 Off"}));
  const std::string failed = "ipcSendToServer command failed, opcode = 2018, no server is listening";
  EXPECT_EQ(log.count(XLOG_I, failed) + log.count(XLOG_D, failed), 5);
  EXPECT_EQ(log.count(XLOG_W, failed) + log.count(XLOG_E, failed), 0);
  EXPECT_EQ(log.count(XLOG_I, "Save to macro meta data started"), 1);
}

// This instance drops A into the closed folder F (A hidden inside it) while another deletes F: merged,
// A stands at the top level and is shown; a hidden top-level row would make a later drop below it
// take a folder above it as parent, outside that folder's rows.
TEST_F(MnsMetaTest, ARowMergedOutOfAFolderAnotherInstanceDeletedIsShown) {
  writeMeta(R"({"Macros":[)" + macroText("A") + "," + macroText("B") + R"(],"Organization":[)" +
            entryText("F", 0, -1, true) + "," + entryText("A", 1, -1) + "," + entryText("B", 2, -1) + "]}");
  MnsMacroViewModel& model = startUp();
  ASSERT_TRUE(model.dragComplete(1, 1, false, true));
  ASSERT_EQ(rowsOf(model), "F#0^-1/0, A#1^0/1, B#2^-1/0");
  ASSERT_FALSE(model.rows()[1]->isVisible);
  writeMeta(R"({"Revision":1,"Macros":[)" + macroText("A") + "," + macroText("B") + R"(],"Organization":[)" +
            entryText("A", 1, -1) + "," + entryText("B", 2, -1) + "]}");
  drain();
  const QJsonArray entries = readMeta().value("Organization").toArray();
  ASSERT_EQ(organization(readMeta()), "A#1^-1, B#2^-1");
  for (const QJsonValue& e : entries) EXPECT_TRUE(e.toObject().value("IsVisible").toBool()) << e.toObject().value("Name").toString().toStdString();
  for (const auto& row : mnsCtx().macroViewModel->rows()) EXPECT_TRUE(row->isVisible) << row->name.toStdString();
}

TEST_F(MnsMetaTest, ChangesMergeIntoAFileAnotherInstanceWrote) {
  struct Case {
    const char* what;
    std::function<void(MnsMacroViewModel&)> ours;  // what this instance changes
    std::string theirs;                            // the other instance's file (revision 1)
    std::string expected;                          // "Organization" written
  };
  // Both start from: folder F (0) holding A (1); B (2).
  const std::string start = R"({"Macros":[)" + macroText("A") + "," + macroText("B") + R"(],"Organization":[)" +
                            entryText("F", 0, -1, true) + "," + entryText("A", 1, 0) + "," + entryText("B", 2, -1) +
                            "]}";
  const auto theirFile = [](const std::string& macros, const std::string& entries, int next = 1) {
    return R"({"Revision":1,"NextMacroId":)" + std::to_string(next) + R"(,"Macros":[)" + macros +
           R"(],"Organization":[)" + entries + "]}";
  };
  const std::string m = macroText("A") + "," + macroText("B") + "," + macroText("X");
  const Case cases[] = {
      {"their addition and ours both kept; our id taken by theirs",
       [](MnsMacroViewModel& model) { model.insertMacro(info("Mine")); },
       theirFile(m, entryText("F", 0, -1, true) + "," + entryText("A", 1, 0) + "," + entryText("B", 2, -1) + "," +
                        entryText("X", 3, -1)),
       "F#0^-1, A#1^0, B#2^-1, X#3^-1, Mine#4^-1"},
      {"our removal applied, their addition kept",
       [](MnsMacroViewModel& model) {
         auto [b, row] = model.takeMacro("B");
         (void)b;
         (void)row;
       },
       theirFile(m, entryText("F", 0, -1, true) + "," + entryText("A", 1, 0) + "," + entryText("B", 2, -1) + "," +
                        entryText("X", 3, -1)),
       "F#0^-1, A#1^0, X#3^-1"},
      {"our new row under a folder that still exists goes after its children",
       [](MnsMacroViewModel& model) { model.insertMacro(info("Mine", false, 0)); },
       theirFile(m, entryText("F", 0, -1, true) + "," + entryText("A", 1, 0) + "," + entryText("X", 5, 0) + "," +
                        entryText("B", 2, -1)),
       "F#0^-1, A#1^0, X#5^0, Mine#6^0, B#2^-1"},
      {"our new row takes an id above every id their tree has had, rows removed since included",
       [](MnsMacroViewModel& model) { model.insertMacro(info("Mine")); },
       R"({"LargestId":6,)" + theirFile(m, entryText("F", 0, -1, true) + "," + entryText("A", 1, 0) + "," +
                                               entryText("B", 2, -1) + "," + entryText("X", 3, -1)).substr(1),
       "F#0^-1, A#1^0, B#2^-1, X#3^-1, Mine#7^-1"},
      {"our new row under a folder they removed goes to the top level",
       [](MnsMacroViewModel& model) { model.insertMacro(info("Mine", false, 0)); },
       theirFile(macroText("B"), entryText("B", 2, -1)), "B#2^-1, Mine#3^-1"},
      {"our changed row replaces theirs in place",
       [](MnsMacroViewModel& model) { model.rows()[2]->loopNumber = 9; },
       theirFile(m, entryText("X", 7, -1) + "," + entryText("B", 2, -1) + "," + entryText("F", 0, -1, true) + "," +
                        entryText("A", 1, 0)),
       "X#7^-1, B#2^-1, F#0^-1, A#1^0"},
      {"their removal beats our change",
       [](MnsMacroViewModel& model) { model.rows()[2]->loopNumber = 9; },
       theirFile(macroText("A"), entryText("F", 0, -1, true) + "," + entryText("A", 1, 0)), "F#0^-1, A#1^0"},
      {"our order for the rows we hold, theirs after",
       [](MnsMacroViewModel& model) {
         auto [b, row] = model.takeMacro("B");
         (void)row;
         model.insertMacro(b, 0);
       },
       theirFile(m, entryText("F", 0, -1, true) + "," + entryText("A", 1, 0) + "," + entryText("B", 2, -1) + "," +
                        entryText("X", 3, -1)),
       "B#2^-1, F#0^-1, A#1^0, X#3^-1"},
      {"our removal of a macro another instance made anew under its name since: their newer row kept",
       [](MnsMacroViewModel& model) {
         auto [b, row] = model.takeMacro("B");
         (void)b;
         (void)row;
         // Another instance removed B as well, and a third claimed the free name: the claim made its file.
         lkvtest::writeFile(mnsMacroFilePath("B"), "{}");
       },
       theirFile(m, entryText("F", 0, -1, true) + "," + entryText("A", 1, 0) + "," + entryText("X", 3, -1) + "," +
                        entryText("B", 5, -1)),
       "F#0^-1, A#1^0, X#3^-1, B#5^-1"},
      {"our removal of a folder they still hold applied, with what it held",
       [](MnsMacroViewModel& model) { model.removeMacroRow("F"); },
       theirFile(m, entryText("F", 0, -1, true) + "," + entryText("A", 1, 0) + "," + entryText("B", 2, -1) + "," +
                        entryText("X", 3, -1)),
       "B#2^-1, X#3^-1"},
      {"our removal of a folder another instance made anew under its name since (another id): their newer one kept",
       [](MnsMacroViewModel& model) { model.removeMacroRow("F"); },
       theirFile(m, entryText("B", 2, -1) + "," + entryText("X", 3, -1) + "," + entryText("F", 7, -1, true)),
       "B#2^-1, X#3^-1, F#7^-1"},
      // A folder is its id: the list still shows F (0), which another instance removed and made anew.
      {"our move into a folder another instance made anew under its name since: dropped, their F#7 left empty",
       [](MnsMacroViewModel& model) { model.rows()[2]->parentFolder = 0; },
       theirFile(m, entryText("B", 2, -1) + "," + entryText("X", 3, -1) + "," + entryText("F", 7, -1, true)),
       "B#2^-1, X#3^-1, F#7^-1"},
      {"our change to a folder another instance made anew under its name since: dropped",
       [](MnsMacroViewModel& model) { model.rows()[0]->folderOpen = true; },
       theirFile(m, entryText("B", 2, -1) + "," + entryText("X", 3, -1) + "," + entryText("F", 7, -1, true)),
       "B#2^-1, X#3^-1, F#7^-1"},
      {"our new row under a folder another instance made anew under its name since goes to the top level",
       [](MnsMacroViewModel& model) { model.insertMacro(info("Mine", false, 0)); },
       theirFile(m, entryText("B", 2, -1) + "," + entryText("X", 3, -1) + "," + entryText("F", 7, -1, true)),
       "B#2^-1, X#3^-1, F#7^-1, Mine#8^-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(mnsMacroFilePath("B"));
    writeMeta(start);
    MnsMacroViewModel& model = startUp();
    c.ours(model);
    mnsCtx().nextMacroId = 4;
    writeMeta(c.theirs);
    mnsSaveToMacroMetaData(nullptr);
    drain();
    const QJsonObject file = readMeta();
    EXPECT_EQ(organization(file), c.expected);
    EXPECT_EQ(file.value("Revision").toInt(), 2);
    EXPECT_EQ(file.value("NextMacroId").toInt(), 4);
    // The instance shows what it wrote.
    std::string names;
    for (const QJsonValue& e : file.value("Organization").toArray())
      names += e.toObject().value("Name").toString().toStdString() + ";";
    std::string shown;
    for (const auto& r : mnsCtx().macroViewModel->rows()) shown += r->name.toStdString() + ";";
    EXPECT_EQ(shown, names);
    if (std::string(c.what).find("our change to a folder") != std::string::npos) {
      const QJsonArray entries = file.value("Organization").toArray();
      EXPECT_FALSE(entries.last().toObject().value("IsOpen").toBool());
    }
    if (std::string(c.what).find("changed row") != std::string::npos) {
      EXPECT_EQ(mnsCtx().macroViewModel->getMacroSettings(QString("B")).loopNumber, 9);
    }
  }
}

// A write that merges into another instance's file refills the list only when the rows written are
// not those it shows.
TEST_F(MnsMetaTest, AMergedWriteMakesTheListAgainOnlyWhenItsRowsChanged) {
  const std::string start = R"({"Macros":[)" + macroText("A") + R"(],"Organization":[)" + entryText("A", 0, -1) + "]}";
  struct Case {
    const char* what;
    std::string theirs;  // the other instance's file
    bool rebuilt;
  };
  const Case cases[] = {
      {"their write left the rows as they were (the tab index)",
       R"({"Revision":1,"TabIndex":1,"Macros":[)" + macroText("A") + R"(],"Organization":[)" + entryText("A", 0, -1) + "]}",
       false},
      {"their write added a row",
       R"({"Revision":1,"Macros":[)" + macroText("A") + "," + macroText("X") + R"(],"Organization":[)" +
           entryText("A", 0, -1) + "," + entryText("X", 1, -1) + "]}",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeMeta(start);
    MnsMacroViewModel& model = startUp();
    const std::shared_ptr<MnsMacroViewModel> shown = mnsCtx().macroViewModel;
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    model.rows()[0]->loopNumber = 9;
    writeMeta(c.theirs);
    mnsSaveToMacroMetaData(nullptr);
    drain();
    EXPECT_EQ(mnsCtx().macroViewModel, shown);
    EXPECT_EQ(inserted.count() > 0, c.rebuilt);
    EXPECT_EQ(mnsCtx().macroViewModel->getMacroSettings(QString("A")).loopNumber, 9);
    // The next change is measured against what was written: a second save merges nothing away.
    mnsCtx().macroViewModel->rows()[0]->loopNumber = 10;
    mnsSaveToMacroMetaData(nullptr);
    drain();
    EXPECT_EQ(readMeta().value("Revision").toInt(), 3);
    EXPECT_EQ(organization(readMeta()), c.rebuilt ? "A#0^-1, X#1^-1" : "A#0^-1");
    EXPECT_EQ(mnsCtx().macroViewModel->getMacroSettings(QString("A")).loopNumber, 10);
  }
}

// A macro removed here that another instance removed as well, whose write freed the name for a third
// instance's new macro: the new macro's event file and row stay. A macro no other instance touched
// loses its file at once.
TEST_F(MnsMetaTest, ARemovalLeavesTheFileAndRowOfAMacroMadeAnewUnderItsName) {
  writeMeta(R"({"Macros":[)" + macroText("A") + "," + macroText("B") + R"(],"Organization":[)" +
            entryText("A", 0, -1) + "," + entryText("B", 1, -1) + "]}");
  lkvtest::writeFile(mnsMacroFilePath("A"), "{}");
  lkvtest::writeFile(mnsMacroFilePath("B"), "{}");
  MnsMacroViewModel& model = startUp();
  // The new B: the file's row has another id, its event file is the third instance's.
  writeMeta(R"({"Revision":2,"Macros":[)" + macroText("A") + "," + macroText("B", "20240101T100001") +
            R"(],"Organization":[)" + entryText("A", 0, -1) + "," + entryText("B", 5, -1) + "]}");
  lkvtest::writeFile(mnsMacroFilePath("B"), R"({"new":true})");
  model.removeMacroRow("B");
  drain();
  EXPECT_EQ(lkvtest::readFile(mnsMacroFilePath("B")), R"({"new":true})");
  EXPECT_EQ(organization(readMeta()), "A#0^-1, B#5^-1");
  mnsCtx().macroViewModel->removeMacroRow("A");
  drain();
  EXPECT_FALSE(fs::exists(mnsMacroFilePath("A")));
  EXPECT_EQ(organization(readMeta()), "B#5^-1");
}

TEST_F(MnsMetaTest, AWriteWaitsForTheLockAndIsRetriedNotDropped) {
  MnsMacroViewModel& model = startUp();
  model.insertMacro(info("A"));
  OtherInstanceHoldsMetaDataLock other;
  lkvtest::LogCapture log;
  mnsSaveToMacroMetaData(nullptr);
  QCoreApplication::processEvents();
  EXPECT_TRUE(mnsIsMetaDataWritePending());
  EXPECT_TRUE(log.contains(XLOG_W, "locked by another instance"));
  EXPECT_FALSE(fs::exists(metaPath()));
  other.release();
  EXPECT_TRUE(pumpUntil([] { return !mnsIsMetaDataWritePending(); }));
  EXPECT_EQ(organization(readMeta()), "A#0^-1");
}

// A macro added and removed again while the write waits for another instance's lock is in neither
// the list nor the file, whatever the other instance wrote meanwhile.
TEST_F(MnsMetaTest, AMacroAddedAndRemovedWhileTheWriteWaitsStaysOutOfTheFile) {
  writeMeta(R"({"Macros":[)" + macroText("A") + R"(],"Organization":[)" + entryText("A", 0, -1) + "]}");
  MnsMacroViewModel& model = startUp();
  OtherInstanceHoldsMetaDataLock other;
  model.insertMacro(info("Mine"));
  mnsSaveToMacroMetaData(nullptr);
  QCoreApplication::processEvents();
  ASSERT_TRUE(mnsIsMetaDataWritePending());
  writeMeta(R"({"Revision":1,"Macros":[)" + macroText("A") + "," + macroText("X") + R"(],"Organization":[)" +
            entryText("A", 0, -1) + "," + entryText("X", 1, -1) + "]}");
  model.removeMacroRow("Mine");
  other.release();
  EXPECT_TRUE(pumpUntil([] { return !mnsIsMetaDataWritePending(); }));
  EXPECT_EQ(organization(readMeta()), "A#0^-1, X#1^-1");
}

TEST_F(MnsMetaTest, AChangeNoticeRebuildsTheListOrWaitsForThePlaybackToEnd) {
  writeMeta(R"({"Macros":[)" + macroText("A") + R"(],"Organization":[)" + entryText("A", 0, -1) + "]}");
  startUp();
  const std::shared_ptr<MnsMacroViewModel> first = mnsCtx().macroViewModel;
  writeMeta(R"({"Revision":4,"Macros":[)" + macroText("A") + "," + macroText("B") + R"(],"Organization":[)" +
            entryText("A", 0, -1) + "," + entryText("B", 1, -1) + "]}");
  setStates(kMnsPlaying, kMnsSyncNone);
  mnsOnMetaDataModified(nullptr);
  drain();
  EXPECT_TRUE(mnsCtx().isMetaDataDirty.load());
  EXPECT_EQ(mnsCtx().macroViewModel, first);
  setStates(kMnsStopped, kMnsSyncNone);
  mnsOnMetaDataModified(nullptr);
  drain();
  EXPECT_FALSE(mnsCtx().isMetaDataDirty.load());
  EXPECT_EQ(mnsCtx().macroViewModel, first);
  EXPECT_EQ(rowsOf(*mnsCtx().macroViewModel), "A#0^-1/0, B#1^-1/0");
  // A file that no longer reads keeps the list.
  writeMeta("{}");
  const auto second = mnsCtx().macroViewModel;
  mnsOnMetaDataModified(nullptr);
  drain();
  EXPECT_EQ(mnsCtx().macroViewModel, second);
}

// Another instance's change refills the list the manager window shows in place: a row that stays
// keeps its place in the view (a rename or delete question open on it stays), a row that went is
// removed, a new one inserted, changed values reach the view, and nothing resets the view.
TEST_F(MnsMetaTest, AChangeNoticeRefillsTheShownListInPlace) {
  writeMeta(R"({"Macros":[)" + macroText("A") + "," + macroText("B") + "," + macroText("C") +
            R"(],"Organization":[)" + entryText("A", 0, -1) + "," + entryText("B", 1, -1) + "," +
            entryText("C", 2, -1) + "]}");
  MnsMacroViewModel& model = startUp();
  const QPersistentModelIndex a = model.index(0), b = model.index(1), c = model.index(2);
  QSignalSpy resets(&model, &QAbstractItemModel::modelAboutToBeReset);
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  writeMeta(R"({"Revision":2,"Macros":[)" + macroText("B") + "," + macroText("C") +
            "," + macroText("D") + R"(],"Organization":[)" + entryText("B", 1, -1) + "," + entryText("D", 3, -1) +
            "," + entryText("C", 2, -1) + "]}");
  mnsOnMetaDataModified(nullptr);
  drain();
  ASSERT_EQ(mnsCtx().macroViewModel.get(), &model);
  EXPECT_EQ(rowsOf(model), "B#1^-1/0, D#3^-1/0, C#2^-1/0");
  EXPECT_FALSE(a.isValid());
  EXPECT_EQ(b.row(), 0);
  EXPECT_EQ(c.row(), 2);
  EXPECT_EQ(resets.count(), 0);
  EXPECT_GT(changed.count(), 0);
  EXPECT_EQ(model.data(model.index(1), MnsMacroViewModel::kName).toString(), "D");
  // Rows that changed their order move, each keeping what is open on it; nothing resets the view.
  writeMeta(R"({"Revision":3,"Macros":[)" + macroText("B") + "," + macroText("C") + R"(],"Organization":[)" +
            entryText("C", 2, -1) + "," + entryText("B", 1, -1) + "]}");
  mnsOnMetaDataModified(nullptr);
  drain();
  ASSERT_EQ(mnsCtx().macroViewModel.get(), &model);
  EXPECT_EQ(rowsOf(model), "C#2^-1/0, B#1^-1/0");
  EXPECT_EQ(b.row(), 1);
  EXPECT_EQ(c.row(), 0);
  EXPECT_EQ(resets.count(), 0);
}

// On the "Recent" tab the rows stand in the order of their last play: a refill keeps that order and
// moves, updates or inserts rows in place (a rename open on a row stays with it), and the "All macros"
// tab then shows the refilled tree.
TEST_F(MnsMetaTest, ARefillOnTheRecentTabKeepsItsOrderAndItsRows) {
  const auto played = [](std::string entry, int order) {
    entry.pop_back();
    return entry + R"(,"Order":)" + std::to_string(order) + "}";
  };
  const auto file = [&](int revision, bool withD) {
    return R"({"Revision":)" + std::to_string(revision) + R"(,"Macros":[)" + macroText("A") + "," + macroText("B") + "," +
           macroText("C") + (withD ? "," + macroText("D") : std::string()) + R"(],"Organization":[)" +
           played(entryText("A", 0, -1), 2) + "," + played(entryText("B", 1, -1), 1) + "," + entryText("C", 2, -1) +
           (withD ? "," + entryText("D", 3, -1) : std::string()) + "]}";
  };
  writeMeta(file(1, false));
  MnsMacroViewModel& model = startUp();
  model.switchTab(1, true);
  ASSERT_EQ(rowsOf(model), "C#2^-1/0, B#1^-1/0, A#0^-1/0");
  const QPersistentModelIndex a = model.index(2), b = model.index(1);
  QSignalSpy resets(&model, &QAbstractItemModel::modelAboutToBeReset);
  writeMeta(file(2, true));
  mnsOnMetaDataModified(nullptr);
  drain();
  ASSERT_EQ(mnsCtx().macroViewModel.get(), &model);
  EXPECT_EQ(resets.count(), 0) << "the view was reset";
  EXPECT_EQ(model.pTabIndex(), 1);
  EXPECT_EQ(rowsOf(model), "C#2^-1/0, D#3^-1/0, B#1^-1/0, A#0^-1/0");
  EXPECT_EQ(a.row(), 3);
  EXPECT_EQ(b.row(), 2);
  EXPECT_TRUE(model.data(model.index(3), MnsMacroViewModel::kIsVisible).toBool());
  EXPECT_FALSE(model.data(model.index(1), MnsMacroViewModel::kIsVisible).toBool()) << "D was never played";
  model.switchTab(0, true);
  EXPECT_EQ(rowsOf(model), "A#0^-1/0, B#1^-1/0, C#2^-1/0, D#3^-1/0");
}

// ---- Names

TEST_F(MnsMetaTest, ClaimingANameChecksListFileAndFolderAndCreatesTheEventFile) {
  writeMeta(R"({"Macros":[)" + macroText("Macro (1)") + R"(],"Organization":[)" + entryText("Macro (1)", 0, -1) + "," +
            entryText("Box", 1, -1, true) + "]}");
  MnsMacroViewModel& model = startUp();
  model.insertMacro(info("Macro (2)"));
  lkvtest::writeFile(mnsMacroFolder() + "/MACRO (3).json", "{}");
  MnsMacro macro;
  auto key = std::make_unique<MnsKeyEvent>();
  key->keyCode = 40;
  macro.events.push_back(std::move(key));
  std::string claimed;
  EXPECT_EQ(mnsClaimMacroName("Macro (1)", true, false, &macro, &claimed), 0);
  EXPECT_EQ(claimed, "Macro (4)");
  EXPECT_EQ(mnsLoadMacroEvents("Macro (4)").size(), 1u);
  EXPECT_EQ(mnsCtx().nextMacroId.load(), 5);
  EXPECT_EQ(mnsClaimMacroName("macro (4)", false, false, nullptr, &claimed), 2);
  EXPECT_EQ(mnsClaimMacroName("box", false, true, nullptr, &claimed), 2);
  EXPECT_EQ(mnsClaimMacroName("Box 2", false, true, nullptr, &claimed), 0);
  EXPECT_FALSE(fs::exists(mnsMacroFolder() + "/Box 2.json"));
  EXPECT_EQ(mnsClaimMacroName("../x", false, false, nullptr, &claimed), 4);
  // The event file of a claimed name is never replaced.
  EXPECT_EQ(mnsClaimMacroName("Mine", false, false, &macro, &claimed), 0);
  mnsCtx().macroViewModel.reset();
  EXPECT_EQ(mnsClaimMacroName("Mine", false, false, nullptr, &claimed), 2);
  EXPECT_EQ(mnsLoadMacroEvents("Mine").size(), 1u);
  for (const auto& e : fs::directory_iterator(mnsMacroFolder()))
    EXPECT_EQ(e.path().filename().string().find(".claim-"), std::string::npos);
}

// Named pipes the folder holds, each opened for writing once `released` is due, so that a reader that
// waits for a writer returns (and the test fails instead of hanging).
struct PipesReleased {
  std::vector<std::string> pipes;
  std::atomic<bool> done{false}, released{false};
  std::thread watch;
  explicit PipesReleased(std::vector<std::string> paths) : pipes(std::move(paths)) {
    for (const std::string& p : pipes) EXPECT_EQ(::mkfifo(p.c_str(), 0644), 0) << p;
    watch = std::thread([this] {
      for (int k = 0; k < 2000 && !done; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      while (!done) {
        for (const std::string& p : pipes)
          if (const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
            released = true;
            ::close(fd);
          }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~PipesReleased() {
    done = true;
    watch.join();
  }
};

std::string eventFileText() { return R"({"Events":[{"EventType":"KeyDown","KeyName":"Space","Timestamp":7}]})"; }

// An unreadable list is made again from the folder's event files: only from files this program wrote as
// macros, each read through one descriptor (a pipe is refused at once, never waited on), never a link,
// a second name of a file elsewhere, another program's JSON or a name that is another file's.
TEST_F(MnsMetaTest, TheListMadeAgainTakesOnlyThisProgramsEventFiles) {
  const std::string folder = mnsMacroFolder();
  const std::string outside = lkvtest::makeTempDir("outside") + "/private.json";
  lkvtest::writeFile(outside, eventFileText());
  ::chmod(outside.c_str(), 0600);
  fs::create_hard_link(outside, folder + "/HardLink.json");
  lkvtest::writeFile(folder + "/Good.json", eventFileText());
  lkvtest::writeFile(folder + "/Empty.json", R"({"Events":[]})");
  lkvtest::writeFile(folder + "/Foreign.json", R"({"Events":[{"kind":"meeting"}]})");
  lkvtest::writeFile(folder + "/Other.json", R"({"Events":[],"Owner":"another program"})");
  lkvtest::writeFile(folder + "/MacroLogs.json.json", eventFileText());
  lkvtest::writeFile(folder + "/MetaData.json.bad-1.json", eventFileText());
  lkvtest::writeFile(folder + "/Pie64_scheduleMacro.json", eventFileText());
  PipesReleased pipes({metaPath(), folder + "/Fifo.json"});
  fs::create_symlink("Fifo.json", folder + "/LinkFifo.json");
  fs::create_symlink("Good.json", folder + "/LinkGood.json");
  MnsMacroViewModel& model = startUp();
  EXPECT_FALSE(pipes.released) << "a read waited on a pipe";
  std::set<std::string> names;
  for (const auto& row : model.rows()) names.insert(row->name.toStdString());
  EXPECT_EQ(names, (std::set<std::string>{"Empty", "Good"}));
  drain();
}

// A name claimed and its event file made, the player ended before the list that names it was written:
// the next start lists that macro again, once; a macro the list names, or whose file is gone or not a
// macro's, is not added.
TEST_F(MnsMetaTest, AClaimedMacroNoListNamesIsListedAgainAtTheStart) {
  writeMeta(R"({"Macros":[)" + macroText("Kept") + R"(],"Organization":[)" + entryText("Kept", 0, -1) + "]}");
  startUp();
  MnsMacro macro;
  auto key = std::make_unique<MnsKeyEvent>();
  key->keyCode = 40;
  macro.events.push_back(std::move(key));
  std::string claimed;
  for (const char* name : {"Macro (1)", "Gone", "Foreign", "Listed"}) ASSERT_EQ(mnsClaimMacroName(name, false, false, &macro, &claimed), 0);
  fs::remove(macroFile("Gone"));
  lkvtest::writeFile(macroFile("Foreign"), R"({"Events":[{"kind":"meeting"}]})");
  // Only "Listed" reached the list; the player ends here.
  mnsCtx().macroViewModel->insertMacro(info("Listed"));
  mnsSaveToMacroMetaData(nullptr);
  drain();
  mnsCtx().macroViewModel.reset();
  for (const char* run : {"first start", "second start"}) {
    SCOPED_TRACE(run);
    MnsMacroViewModel& model = startUp();
    drain();
    std::vector<std::string> names;
    for (const auto& row : model.rows()) names.push_back(row->name.toStdString());
    EXPECT_EQ(names, (std::vector<std::string>{"Kept", "Listed", "Macro (1)"}));
    EXPECT_EQ(mnsLoadMacroEvents("Macro (1)").size(), 1u);
    mnsCtx().macroViewModel.reset();
  }
}

// Every file the module reads from the macro folder (its own list of them) is taken through one
// descriptor within its bound: at the bound it is read, one byte past it, as a named pipe (never waited
// on), as a link out of the folder or as a second name of a file elsewhere it is not.
TEST_F(MnsMetaTest, EveryFileOfTheMacroFolderIsReadOnlyAsItsOwnRegularFileWithinItsBound) {
  const std::map<std::string, std::function<std::string()>> contents{
      {"macro list", [] { return R"({"Macros":[)" + macroText("A") + R"(],"Organization":[)" + entryText("A", 0, -1) + "]}"; }},
      {"event file", [] { return eventFileText(); }},
      {"activity log",
       [] { return std::string(R"({"Logs":[{"Timestamp":"20240101T000001","Activity":"A","Source":"Pie64","Status":0,"Success":true}]})"); }},
      {"schedules",
       [] { return std::string(R"([{"ScheduleMacroId": 1, "MacroName": "A", "MSecsFromEpochUTCStartTime": "4102444800000", "MSecsRepeatTime": "0"}])"); }},
      {"claimed names", [] { return std::string("A\n"); }},
  };
  // What the module took from the file: rows, events or entries.
  const std::map<std::string, std::function<size_t()>> loads{
      {"macro list", [] { return startUp().rows().size(); }},
      {"event file", [] { return mnsLoadMacroEvents("A").size(); }},
      {"activity log",
       [] {
         mnsLoadMacroLogs();
         return size_t(mnsCtx().historyViewModel ? mnsCtx().historyViewModel->rowCount() : 0);
       }},
      {"schedules",
       [] {
         MnsScheduleMacroListModel model;
         model.loadScheduleMacros("Pie64");
         return model.rows().size();
       }},
      {"claimed names",
       [] {
         lkvtest::writeFile(macroFile("A"), eventFileText());
         return startUp().rows().size();
       }},
  };
  const std::string outside = lkvtest::makeTempDir("outside") + "/private";
  enum Kind { AtBound, PastBound, Pipe, LinkOut, HardLink };
  for (const MnsFolderFile& file : mnsFolderFiles()) {
    ASSERT_TRUE(contents.count(file.what) && loads.count(file.what)) << "no row for " << file.what;
    std::string name = file.name;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"<macro>", "A"}, {"<instance>", "Pie64"}})
      if (const size_t at = name.find(from); at != std::string::npos) name.replace(at, from.size(), to);
    std::string atBound = contents.at(file.what)();
    atBound.resize(size_t(file.maxBytes), atBound.back() == '\n' ? '\n' : ' ');
    for (const Kind kind : {AtBound, PastBound, Pipe, LinkOut, HardLink}) {
      SCOPED_TRACE(::testing::Message() << file.what << ", case " << kind);
      ASSERT_TRUE(freshMacroFolder());
      mnsCtx().macroViewModel.reset();
      mnsCtx().historyViewModel.reset();
      const std::string path = mnsMacroFolder() + "/" + name;
      lkvtest::writeFile(outside, atBound);
      switch (kind) {
        case AtBound: lkvtest::writeFile(path, atBound); break;
        case PastBound: lkvtest::writeFile(path, atBound + (atBound.back() == '\n' ? "\n" : " ")); break;
        case Pipe: ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); break;
        case LinkOut: fs::create_symlink(outside, path); break;
        case HardLink: fs::create_hard_link(outside, path); break;
      }
      std::atomic<bool> done{false}, released{false};
      std::thread release([&] {
        for (int k = 0; k < 2000 && !done; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        while (!done) {
          if (const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
            released = true;
            ::close(fd);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
      const size_t taken = loads.at(file.what)();
      done = true;
      release.join();
      EXPECT_FALSE(released) << "the read waited on a pipe";
      EXPECT_EQ(taken > 0, kind == AtBound) << taken;
      drain();
    }
  }
  mnsCtx().macroViewModel.reset();
}

}  // namespace

// The file's bytes are written without building the document; they must be what Qt's writer gives for
// it, names with quotes, control characters and other scripts, and records not in written form, included.
TEST(MnsMetaDocumentBytes, AreWhatQtWritesForTheSameDocument) {
  const QString names[] = {QStringLiteral("Plain (1)"), QStringLiteral("Quote \" and \\ back"),
                           QStringLiteral("Tab\tnew\nline\x01\x1f\x7f"), QString::fromUtf8("Caf\xc3\xa9 \xf0\x9f\x98\x80"),
                           QString(QChar(0xd800)) + "lone", QString()};
  MnsMetaDocument doc;
  doc.nextMacroId = 42;
  doc.largestId = 20;
  doc.tabIndex = 1;
  doc.revision = 9007199254740000;
  doc.lastMacro = names[1].toUpper();  // found by folded name, written last
  MnsMetaRow folder;
  folder.name = names[3];
  folder.id = 7;
  folder.isFolder = true;
  folder.isOpen = true;
  doc.rows.push_back(folder);
  int32_t id = 8;
  for (const QString& name : names) {
    MnsMacroInfo info;
    info.name = name;
    info.shortcut = QStringLiteral("Ctrl+\"");
    info.acceleration = 1.5;
    info.loopNumber = -3;
    MnsMetaRow row;
    row.name = name;
    row.id = id++;
    row.parentFolder = 7;
    row.order = id % 2 ? -1 : id;
    row.isVisible = id % 3 != 0;
    row.macro = info.toJson();
    doc.rows.push_back(row);
  }
  // A record as another writer may have left it: numbers kept as written, nesting, an empty object.
  doc.rows[2].macro = parseObject(R"({"Name":"x","Big":1e15,"Million":1000000,"Tiny":1e-7,"Huge":1e300,"Exact":9007199254740993,)"
                                  R"("Neg":-0.25,"Null":null,"Empty":{},"List":[1,[],{"a":[true,false]}],)"
                                  R"("MergeConfigurations":[{"MacrosToRun":["a","b\"c"],"Acceleration":2.5}]})");
  doc.rows.back().macro = QJsonObject();  // no record: not in "Macros"

  QJsonArray macros, organization;
  const QJsonObject* last = nullptr;
  for (const MnsMetaRow& row : doc.rows) {
    organization.append(QJsonObject{{"Name", row.name}, {"ID", row.id}, {"IsFolder", row.isFolder},
                                    {"ParentFolder", row.parentFolder}, {"IsOpen", row.isOpen},
                                    {"IsVisible", row.isVisible}, {"Order", row.order}});
    if (row.isFolder || row.macro.isEmpty()) continue;
    if (row.name.toCaseFolded() == doc.lastMacro.toCaseFolded())
      last = &row.macro;
    else
      macros.append(row.macro);
  }
  ASSERT_NE(last, nullptr);
  macros.append(*last);
  const QJsonObject object{{"Macros", macros},         {"MacroSchemaVersion", 3}, {"LargestId", doc.largestId},
                           {"Organization", organization}, {"NextMacroId", doc.nextMacroId},
                           {"TabIndex", doc.tabIndex}, {"Revision", static_cast<double>(doc.revision)}};
  EXPECT_EQ(mnsSerializeMetaData(doc).toStdString(), QJsonDocument(object).toJson(QJsonDocument::Indented).toStdString());
  EXPECT_EQ(mnsSerializeMetaData(MnsMetaDocument{}).toStdString(),
            QJsonDocument(QJsonObject{{"Macros", QJsonArray()}, {"MacroSchemaVersion", 3},
                                      {"Organization", QJsonArray()}, {"NextMacroId", 1}, {"TabIndex", 0},
                                      {"Revision", 0}})
                .toJson(QJsonDocument::Indented)
                .toStdString());
}

// A record read from the file is kept as it stands only where it is exactly what writing it back gives.
TEST(MnsMacroRecord, IsKeptAsReadOnlyInWrittenForm) {
  const std::string written = R"("Name":"M","Shortcut":"F1","CreationTime":"20240101T100000","LoopType":"TillTime",)"
                              R"("LoopIterations":2,"LoopDuration":30,"LoopInterval":5,"Acceleration":1.5,)"
                              R"("DoNotShowWindowOnFinish":true,"RestartPlayer":false,"RestartPlayerAfterMinutes":60,)"
                              R"("MergeConfigurations":[])";
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string text = written;
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return "{" + text.replace(at, from.size(), to) + "}";
  };
  const struct {
    std::string text;
    bool asWritten;
    bool kept;
  } cases[] = {
      {"{" + written + "}", true, true},
      {with(R"("Acceleration":1.5)", R"("Acceleration":1.50)"), true, true},
      {with(R"("LoopIterations":2)", R"("LoopIterations":2.0)"), true, true},
      {with(R"("Name":"M",)", ""), false, false},                                   // a missing member is written
      {with(R"("Shortcut":"F1")", R"("Shortcut":"F1","Extra":1)"), false, false},  // an unknown one is not
      {with(R"("TillTime")", R"("Bogus")"), false, false},                         // read as TillLoopNumber
      {with(R"("LoopIterations":2)", R"("LoopIterations":2.4)"), false, false},    // rounded
      {with(R"("Acceleration":1.5)", R"("Acceleration":-1)"), false, false},       // no speed: 1.0
      {with(R"("20240101T100000")", R"("not a time")"), false, false},             // written as ""
      {with(R"("20240101T100000")", R"("")"), true, true},
      // Merge steps are not compared: the record is written back anew.
      {with(R"("MergeConfigurations":[])",
            R"("MergeConfigurations":[{"MacrosToRun":["a"],"LoopIterations":1,"LoopInterval":0,)"
            R"("DelayNextScript":0,"Acceleration":1}])"),
       true, false},
  };
  for (const auto& c : cases) {
    const QJsonObject object = parseObject(c.text);
    const std::unique_ptr<MnsMacroInfo> info = mnsConvertJsonObjToMacroInfo(object);
    ASSERT_TRUE(info) << c.text;
    // What a load keeps otherwise: the record written back.
    EXPECT_EQ(object == info->toJson(), c.asWritten) << c.text;
    EXPECT_EQ(mnsIsMacroObjectAsWritten(object, *info), c.kept) << c.text;
  }
}

// A creation time is the file's text, to the second, read as a local date and time only when asked.
TEST(MnsMacroRecord, CreationTimeKeepsTheFilesTextToTheSecond) {
  const struct {
    MnsCreationTime time;
    QString text;
  } cases[] = {
      {MnsCreationTime::fromText("20240102T030405"), "20240102T030405"},
      {MnsCreationTime::fromText("20240230T000000"), ""},  // no such day
      {MnsCreationTime::fromText("20240102T250000"), ""},  // no such hour
      {MnsCreationTime::fromText("2024-01-02"), ""},
      {MnsCreationTime::fromText(""), ""},
      {QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5, 678)), "20240102T030405"},
      {QDateTime(QDate(987, 6, 5), QTime(23, 59, 59)), "09870605T235959"},
      {QDateTime(), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.time.text(), c.text);
    EXPECT_EQ(c.time.isValid(), !c.text.isEmpty()) << c.text.toStdString();
    EXPECT_EQ(c.time.toDateTime(), c.text.isEmpty() ? QDateTime() : QDateTime::fromString(c.text, "yyyyMMddTHHmmss"));
  }
  EXPECT_LT(MnsCreationTime(), MnsCreationTime::fromText("20231231T235959"));
  EXPECT_LT(MnsCreationTime::fromText("20231231T235959"), MnsCreationTime::fromText("20240101T000000"));
}

TEST(MnsMetadataFuzz, SeedCorpusKeepsTheTree) {
  EXPECT_GE(lkvtest::replayCorpus(LKV_MNS_METADATA_CORPUS_DIR, [](const uint8_t* data, size_t size) {
              return mnsFuzzMetadataOne(data, size) ? 0 : 1;
            }),
            4u);
}

}  // namespace mnstest
