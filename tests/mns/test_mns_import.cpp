// Import and export: the reader of both file formats (old merged macros flattened on one time line,
// cycles, depth and bounds refused), the listing of chosen files, clashes settled by replace or
// rename, the import's count and toast, and exported files that import back as they were.
#include <QCoreApplication>
#include <QFile>
#include <QObject>
#include <QStringListModel>
#include <QUrl>
#include <QVariant>

#include <filesystem>
#include <optional>
#include <set>

#include "conf/conf.h"
#include "core_app.h"
#include "fuzz_replay.h"
#include "log_capture.h"
#include "save_fault.h"
#include "mns/mns_import.h"
#include "mns/mns_metadata.h"
#include "mns/mns_metadata_file.h"
#include "mns/mns_view_model.h"
#include "mns_fixture.h"
#include "wait_until.h"

namespace mnstest {
namespace {

namespace fs = std::filesystem;

// ---- Files of the previous generation

QJsonObject oldHeader() {
  return parseObject(R"({"TimeCreated": "20240102T030405", "LoopType": "TillTime", "LoopNumber": 2, "LoopTime": 30,
    "LoopInterval": 1, "DonotShowWindowOnFinish": true, "Acceleration": 1.5, "RestartPlayer": true,
    "RestartPlayerAfterMinutes": 5})");
}
QJsonObject oldKey(double timestamp) {
  return QJsonObject{{"EventType", "KeyDown"}, {"KeyName", "A"}, {"Timestamp", timestamp}};
}
QJsonObject with(QJsonObject object, const QJsonObject& more) {
  for (auto it = more.begin(); it != more.end(); ++it) object.insert(it.key(), it.value());
  return object;
}
// A plain source recording with key presses at the given times.
QJsonObject oldPlain(const QString& name, std::initializer_list<double> times) {
  QJsonArray events;
  for (double t : times) events.append(oldKey(t));
  return with(oldHeader(), {{"Name", name}, {"Events", events}});
}
QJsonObject oldStep(double loops, QStringList names, double speed = 1, double interval = 0, double delay = 0) {
  return QJsonObject{{"LoopCount", loops},
                     {"MacrosToRun", QJsonArray::fromStringList(names)},
                     {"Acceleration", speed},
                     {"LoopInterval", interval},
                     {"DelayNextScript", delay}};
}
// A merged macro (named when it is a source itself) of the steps, carrying the sources as JSON texts.
QJsonObject oldMerged(const QString& name, QJsonArray steps, std::initializer_list<QJsonObject> sources = {}) {
  QJsonArray texts;
  for (const QJsonObject& source : sources) texts.append(QString::fromStdString(compact(source)));
  QJsonObject merged = with(oldHeader(), {{"MergedMacroConfigurations", steps}, {"SourceRecordings", texts}});
  if (!name.isEmpty()) merged.insert("Name", name);
  return merged;
}

std::vector<int64_t> times(const MnsMacro& macro) {
  std::vector<int64_t> out;
  for (const auto& e : macro.events) out.push_back(e->timestamp);
  return out;
}

class MnsImportTest : public MnsTest {
 protected:
  void SetUp() override {
    MnsTest::SetUp();
    dir_ = lkvtest::makeTempDir("import");
  }
  std::string write(const std::string& file, const QJsonObject& object) {
    const std::string path = dir_ + "/" + file;
    lkvtest::writeFile(path, compact(object));
    return path;
  }
  std::string dir_;
};

TEST_F(MnsImportTest, OldMergedMacrosFlattenOntoOneTimeLine) {
  const QJsonObject a = oldPlain("A", {0, 500});
  // Nested merged sources (each the next one's only step) down to A.
  auto chain = [&](int depth) {
    std::vector<QJsonObject> sources{a};
    for (int k = 1; k <= depth; ++k)
      sources.push_back(oldMerged(QString("N%1").arg(k), {oldStep(1, {k == 1 ? "A" : QString("N%1").arg(k - 1)})}));
    QJsonArray texts;
    for (const QJsonObject& s : sources) texts.append(QString::fromStdString(compact(s)));
    return with(oldHeader(), {{"MergedMacroConfigurations", QJsonArray{oldStep(1, {QString("N%1").arg(depth)})}},
                              {"SourceRecordings", texts}});
  };
  // Configurations that run no pass.
  auto noLoops = [](int count) {
    QJsonArray steps;
    for (int k = 0; k < count; ++k) steps.append(QJsonObject{{"LoopCount", 0}});
    return steps;
  };
  const struct {
    const char* label;
    QJsonObject file;
    std::optional<std::vector<int64_t>> expected;  // none: the file is refused
    const char* log;
  } cases[] = {
      {"two passes at double speed, 1 s interval, 3 s delay", oldMerged("", {oldStep(2, {"A"}, 2, 1, 3)}, {a}),
       std::vector<int64_t>{0, 250, 4250, 4500}, ""},
      {"a step of no loops needs nothing more", oldMerged("", {QJsonObject{{"LoopCount", 0}}, oldStep(1, {"A"})}, {a}),
       std::vector<int64_t>{0, 500}, ""},
      {"a nested merged source keeps its own speed",
       oldMerged("", {oldStep(1, {"M"}, 4)}, {a, oldMerged("M", {oldStep(1, {"A"}, 1)})}), std::vector<int64_t>{0, 500},
       ""},
      {"its Events are not read", with(oldMerged("", {oldStep(1, {"A"})}, {a}), {{"Events", 5}}),
       std::vector<int64_t>{0, 500}, ""},
      {"32 levels of nesting", chain(32), std::vector<int64_t>{0, 500}, ""},
      {"33 levels of nesting", chain(33), std::nullopt, "nest deeper than 32"},
      {"a missing source", oldMerged("", {oldStep(1, {"B"})}, {a}), std::nullopt, "json value Events: Not defined"},
      {"a source that runs itself", oldMerged("", {oldStep(1, {"S"})}, {oldMerged("S", {oldStep(1, {"S"})})}),
       std::nullopt, "runs itself"},
      {"two sources that run each other",
       oldMerged("", {oldStep(1, {"S1"})}, {oldMerged("S1", {oldStep(1, {"S2"})}), oldMerged("S2", {oldStep(1, {"S1"})})}),
       std::nullopt, "runs itself"},
      {"no SourceRecordings", with(oldHeader(), {{"MergedMacroConfigurations", QJsonArray{}}}), std::nullopt,
       "SourceRecordings source recording is missing"},
      {"a step at speed 0", oldMerged("", {oldStep(1, {"A"}, 0)}, {a}), std::nullopt, "Acceleration 0 is not above 0"},
      {"a file at speed 0", with(oldPlain("X", {0}), {{"Acceleration", 0}}), std::nullopt, "is not above 0"},
      {"an interval past what a macro holds", oldMerged("", {oldStep(1, {"A"}, 1, 3e6)}, {a}), std::nullopt,
       "beyond what a macro holds"},
      {"a loop count of 1e300", oldMerged("", {oldStep(1e300, {"A"})}, {a}), std::nullopt, "Out of range"},
      {"repetitions without end", oldMerged("", {oldStep(2e9, {})}, {a}), std::nullopt, "repetitions"},
      {"names walked without end (no event among them)",
       oldMerged("", {oldStep(kMnsMaxRv4Steps / 2, {"E", "E"})}, {oldPlain("E", {})}), std::nullopt, "names walked"},
      {"steps at the bound (a configuration, its passes and three names each)",
       oldMerged("", {oldStep((kMnsMaxRv4Steps - 1) / 4, {"E", "E", "E"})}, {oldPlain("E", {})}),
       std::vector<int64_t>{}, ""},
      {"events past the bound", oldMerged("", {oldStep(kMnsMaxRv4Events / 2 + 1, {"A"})}, {a}), std::nullopt,
       "more than 100000 events"},
      {"configurations walked without end (none of them run)",
       oldMerged("", {oldStep(1000, {"Z"})}, {oldMerged("Z", noLoops(2000))}), std::nullopt, "configurations"},
      {"an old client event", with(oldPlain("X", {}), {{"Events", QJsonArray{QJsonObject{{"EventType", "Client"}}}}}),
       std::nullopt, "Invalid EventType: Client"},
      {"an event that is no object", with(oldPlain("X", {}), {{"Events", QJsonArray{3}}}), std::nullopt,
       "Invalid type 2 for Events"},
      {"an empty file", QJsonObject{}, std::nullopt, "json value TimeCreated: Not defined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    lkvtest::LogCapture log;
    std::unique_ptr<MnsMacro> macro = mnsConvertAllMacroFileVersions(write("old.json", c.file), {});
    ASSERT_EQ(macro != nullptr, c.expected.has_value());
    if (macro) {
      EXPECT_EQ(times(*macro), *c.expected);
      EXPECT_TRUE(macro->info.mergeConfigurations.empty());
      EXPECT_EQ(macro->info.name, "old");
    } else {
      EXPECT_TRUE(log.contains(XLOG_E, c.log));
      EXPECT_TRUE(log.contains(XLOG_E, "Failed to parse macro file"));
    }
  }
}

TEST_F(MnsImportTest, OldFieldsAndImeCommandWords) {
  const struct {
    const char* msg;
    const char* expected;
  } ime[] = {{"start abc end", "s abc e cp=0"}, {"delete", "dlete cp=0"}, {"start start", "s start cp=0"}, {"", " cp=0"},
             {"start x enter end", "s x en e cp=0"}};
  for (const auto& c : ime) {
    SCOPED_TRACE(c.msg);
    QJsonObject out;
    ASSERT_TRUE(mnsCheckRv4MacroEvents(QJsonObject{{"EventType", "IME"}, {"Msg", c.msg}, {"Timestamp", 1}}, out));
    EXPECT_EQ(out.value("Msg").toString().toStdString(), c.expected);
  }

  const struct {
    QJsonObject more;
    MnsLoopType loopType;
    int32_t loopNumber;
  } fields[] = {{{{"LoopType", "tilltime"}, {"LoopNumber", 2.5}}, kMnsLoopTillLoopNumber, 3},
                {{{"LoopType", "TillTime"}, {"LoopNumber", -2.5}}, kMnsLoopTillTime, -3},
                {{{"LoopType", "UntilStopped"}, {"LoopNumber", 1}}, kMnsLoopUntilStopped, 1}};
  for (const auto& c : fields) {
    std::unique_ptr<MnsMacro> macro = mnsConvertAllMacroFileVersions(write("a.b.json", with(oldPlain("X", {7}), c.more)), {});
    ASSERT_TRUE(macro);
    EXPECT_EQ(macro->info.loopType, c.loopType);
    EXPECT_EQ(macro->info.loopNumber, c.loopNumber);
    EXPECT_EQ(macro->info.name, "a.b");  // the file's name, not the "Name" it carries
    EXPECT_EQ(macro->info.acceleration, 1.5);
    EXPECT_TRUE(macro->info.isDoNotShowOnFinish && macro->info.isRestartPlayer);
    EXPECT_EQ(macro->info.restartPlayerAfterMinutes, 5);
    EXPECT_EQ(macro->info.creationTime.toString("yyyyMMddTHHmmss"), "20240102T030405");
    EXPECT_EQ(times(*macro), std::vector<int64_t>{7});
  }
}

// A single file as the export writes it.
QJsonObject singleFile(const QString& shortcut = "") {
  return parseObject(fmt::format(R"({{"MacroSchemaVersion": 3, "Shortcut": "{}", "CreationTime": "20240102T030405",
    "LoopType": "UntilStopped", "LoopIterations": 4, "LoopDuration": 0, "LoopInterval": 2, "Acceleration": 2.0,
    "DoNotShowWindowOnFinish": false, "RestartPlayer": false, "RestartPlayerAfterMinutes": 60,
    "MergeConfigurations": [], "Events": [{{"EventType": "KeyDown", "KeyName": "B", "Timestamp": 40}}]}})",
                                 shortcut.toStdString()));
}

TEST_F(MnsImportTest, SingleFilesAreReadWhateverTheirVersion) {
  const QJsonObject crafted = with(singleFile("Ctrl + F1"),
                                   {{"MacroSchemaVersion", "x"},
                                    {"RestartPlayerAfterMinutes", 0},
                                    {"MergeConfigurations", QJsonArray{parseObject(R"({"MacrosToRun": ["crafted"],
                                      "LoopIterations": 1, "LoopInterval": 0, "DelayNextScript": 0, "Acceleration": 1})")}}});
  lkvtest::LogCapture log;
  std::unique_ptr<MnsMacro> macro = mnsConvertAllMacroFileVersions(write("crafted.json", crafted), {"Ctrl + F1"});
  ASSERT_TRUE(macro);
  EXPECT_EQ(macro->info.loopType, kMnsLoopUntilStopped);
  EXPECT_EQ(macro->info.loopInterval, 2);
  EXPECT_TRUE(macro->info.mergeConfigurations.empty());  // naming itself or missing macros: dropped
  EXPECT_TRUE(log.contains(XLOG_W, "MergeConfigurations are dropped"));
  EXPECT_EQ(macro->info.restartPlayerAfterMinutes, 60);  // 0 would restart the player at once, again and again
  EXPECT_EQ(macro->info.shortcut, "");                   // another macro has it
  EXPECT_EQ(times(*macro), std::vector<int64_t>{40});

  macro = mnsConvertAllMacroFileVersions(write("free.json", singleFile("Ctrl + F2")), {"Ctrl + F1"});
  ASSERT_TRUE(macro);
  EXPECT_EQ(macro->info.shortcut, "Ctrl + F2");

  // An old file that carries the key is read as a single file, and fails as one.
  EXPECT_FALSE(mnsConvertAllMacroFileVersions(write("mixed.json", with(oldPlain("X", {}), {{"MacroSchemaVersion", 1}})), {}));
  EXPECT_FALSE(mnsConvertAllMacroFileVersions(dir_ + "/missing.json", {}));

  const std::string big = dir_ + "/big.json";
  {
    std::string text = compact(singleFile());
    text.append(static_cast<size_t>(kMnsMaxImportFileBytes), ' ');
    lkvtest::writeFile(big, text);
  }
  lkvtest::LogCapture bigLog;
  EXPECT_FALSE(mnsConvertAllMacroFileVersions(big, {}));
  EXPECT_TRUE(bigLog.contains(XLOG_E, "more than a macro file holds"));
}

// ---- The import and the export

class ImportRoot : public QObject {
  Q_OBJECT
 public:
  Q_INVOKABLE void fShowMacroImportSuccessToast(QVariant code, QVariant count) {
    calls.push_back(fmt::format("importToast({}, {})", code.toInt(), count.toInt()));
  }
  Q_INVOKABLE void fShowMacroMessageToast(QVariant code) { calls.push_back(fmt::format("toast({})", code.toInt())); }
  Q_INVOKABLE void fShowMacroErrorToast(QVariant text) { calls.push_back("error(" + text.toString().toStdString() + ")"); }
  std::vector<std::string> calls;
};

class MnsImportListTest : public MnsImportTest {
 protected:
  void SetUp() override {
    MnsImportTest::SetUp();
    lkvtest::coreApp();
    ASSERT_TRUE(freshMacroFolder());
    MnsContext& ctx = mnsCtx();
    ctx.macroViewModel = std::make_shared<MnsMacroViewModel>();
    ctx.nextMacroId = 4;
    ctx.mainWindow = &root_;
    mnsServices().instanceStates = [] { return std::vector<std::pair<std::string, uint32_t>>{}; };
    for (auto* model : {&rename_, &valid_, &invalid_}) model->clear();
  }
  void TearDown() override {
    mnsWriteMacroMetaData();
    mnsCtx().mainWindow = nullptr;
    MnsImportTest::TearDown();
  }
  // A row of the macro list with a file of one event.
  void addMacro(const QString& name, bool isFolder = false, const QString& shortcut = "") {
    auto record = std::make_shared<MnsMacroInfo>();
    record->name = name;
    record->isFolder = isFolder;
    record->shortcut = shortcut;
    record->id = -1;
    mnsCtx().macroViewModel->insertMacro(record);
    if (isFolder) return;
    MnsMacro macro;
    auto e = std::make_unique<MnsKeyEvent>();
    e->keyCode = uiKeyCodeFromName("Z");
    macro.events.push_back(std::move(e));
    ASSERT_TRUE(mnsSaveMacroToFile(macro, name.toStdString()));
  }
  // Lists the files on the worker and fills the three lists, as the backend does.
  void list(const std::vector<std::string>& paths) {
    QList<QUrl> urls;
    for (const std::string& path : paths) urls.append(QUrl::fromLocalFile(QString::fromStdString(path)));
    bool done = false;
    mnsStartImportListing(urls, [&](MnsImportListing listing) {
      rename_.setRows(std::move(listing.rename));
      valid_.setRows(std::move(listing.valid));
      invalid_.setRows(std::move(listing.invalid));
      done = true;
    });
    ASSERT_TRUE(lkvtest::waitUntil([&] {
      QCoreApplication::processEvents();
      return done;
    }));
  }
  static std::vector<std::string> names(const MnsImportMacroViewModel& model, bool newNames = false) {
    std::vector<std::string> out;
    for (const auto& row : model.rows()) out.push_back((newNames ? row->newName : row->name).toStdString());
    return out;
  }
  static std::vector<std::string> listNames() {
    std::vector<std::string> out;
    for (const auto& row : mnsCtx().macroViewModel->rows()) out.push_back(row->name.toStdString());
    return out;
  }
  MnsImportModels models() { return {&rename_, &valid_, &invalid_}; }
  static std::string macroFile(const std::string& name) { return mnsMacroFolder() + "/" + name + ".json"; }

  ImportRoot root_;
  MnsImportMacroViewModel rename_, valid_, invalid_;
};

TEST_F(MnsImportListTest, ChosenFilesAreSortedIntoFreeClashingAndUnreadable) {
  addMacro("Farm");
  addMacro("Macro (4)");
  addMacro("Folder", true);
  addMacro("Macro");
  lkvtest::writeFile(dir_ + "/garbage.json", "{not json");
  const std::string other = lkvtest::makeTempDir("import2");
  lkvtest::writeFile(other + "/farm.json", compact(singleFile()));
  list({write("free.json", singleFile()), write("FARM.json", oldPlain("X", {1})), other + "/farm.json",
        write("Macro.json", singleFile()), write("MetaData.json", singleFile()), write("folder.json", singleFile()),
        dir_ + "/garbage.json", write("bad.json", with(singleFile(), {{"Events", 1}}))});
  EXPECT_EQ(names(valid_), std::vector<std::string>{"free"});
  // A name no macro can have (a folder's, a reserved one) is offered under a free name too.
  EXPECT_EQ(names(rename_), (std::vector<std::string>{"FARM", "farm", "Macro", "MetaData", "folder"}));
  // Proposals avoid the list and one another; the default name takes the next free number.
  EXPECT_EQ(names(rename_, true), (std::vector<std::string>{"FARM (1)", "farm (2)", "Macro (5)", "MetaData (1)", "folder (1)"}));
  EXPECT_EQ(names(invalid_), (std::vector<std::string>{"garbage", "bad"}));
  EXPECT_EQ(mnsCtx().nextMacroId.load(), 5);  // used up even if the user replaces or cancels
  // A clash with a macro may replace it; a name with nothing to replace is renamed.
  for (const auto& row : rename_.rows())
    EXPECT_TRUE(row->isChecked && row->isRename == (row->name == "MetaData" || row->name == "folder")) << row->name.toStdString();
  EXPECT_EQ(mnsSelectedImportMacroCount(models()), 6);

  // Two rows renamed to one name clash with each other; blanks around a name do not count.
  for (int row : {0, 1}) {
    rename_.setData(rename_.index(row), true, MnsImportMacroViewModel::kIsRename);
    rename_.setData(rename_.index(row), row == 0 ? "Twin" : "  twin ", MnsImportMacroViewModel::kNewName);
  }
  EXPECT_EQ(mnsValidateImportMacroName("Twin", models()), 2);
  rename_.setData(rename_.index(1), false, MnsImportMacroViewModel::kIsChecked);
  EXPECT_EQ(mnsSelectedImportMacroCount(models()), 5);
  // The name typed into the first row against the other names the import would create and the list.
  const struct {
    const char* name;
    int code;
  } checks[] = {{"Twin", 0}, {"   ", 1}, {"a:b", 4}, {"metadata", 10}, {"x_SCHEDULEMACRO", 10}, {"FREE", 2},
                {"folder", 13}, {"macro (4)", 2}, {" Fresh ", 0}};
  for (const auto& c : checks) {
    rename_.setData(rename_.index(0), c.name, MnsImportMacroViewModel::kNewName);
    EXPECT_EQ(mnsValidateImportMacroName(c.name, models()), c.code) << c.name;
  }

  // Only unreadable files: nothing to choose.
  list({dir_ + "/garbage.json"});
  EXPECT_TRUE(rename_.rows().empty() && valid_.rows().empty());
  EXPECT_EQ(names(invalid_), std::vector<std::string>{"garbage"});
  EXPECT_EQ(mnsSelectedImportMacroCount(models()), 0);
}

TEST_F(MnsImportListTest, AFreeFileImportsAsTheLastTopLevelRow) {
  addMacro("Folder", true);
  list({write("Fresh.json", singleFile("Ctrl + F3"))});
  ASSERT_EQ(names(valid_), std::vector<std::string>{"Fresh"});
  EXPECT_EQ(mnsImportMacros(models()), 1);
  EXPECT_EQ(root_.calls, std::vector<std::string>{"importToast(11, 1)"});
  EXPECT_EQ(listNames(), (std::vector<std::string>{"Folder", "Fresh"}));
  const MnsMacroInfo& row = *mnsCtx().macroViewModel->rows().back();
  EXPECT_TRUE(row.isNew);
  EXPECT_EQ(row.shortcut, "Ctrl + F3");
  EXPECT_EQ(row.loopNumber, 4);
  EXPECT_EQ(row.parentFolder, -1);
  EXPECT_GT(row.id, mnsCtx().macroViewModel->rows().front()->id);
  EXPECT_EQ(mnsLoadMacroEvents("Fresh").size(), 1u);
  EXPECT_TRUE(mnsIsMetaDataWritePending() || fs::exists(mnsMetaDataPath()));
}

// An imported macro keeps no shortcut that is one of the player's combinations (the boss key's, say),
// as the shortcut field keeps none; any other combination stays.
TEST_F(MnsImportListTest, APlayersCombinationIsNoImportedShortcut) {
  MnsPlayerHooks hooks;
  hooks.isPlayerShortcut = [](uint32_t key, uint16_t modifiers) {
    return key == uiKeyCodeFromName("X") && modifiers == (kUiModCtrl | kUiModShift);
  };
  mnsSetPlayerHooks(hooks);
  list({write("Boss.json", singleFile("Ctrl + Shift + X")), write("Own.json", singleFile("Ctrl + X"))});
  ASSERT_EQ(names(valid_), (std::vector<std::string>{"Boss", "Own"}));
  EXPECT_EQ(mnsImportMacros(models()), 2);
  mnsSetPlayerHooks({});
  const auto& rows = mnsCtx().macroViewModel->rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]->shortcut, "");
  EXPECT_EQ(rows[1]->shortcut, "Ctrl + X");
}

TEST_F(MnsImportListTest, ClashesAreReplacedOrRenamed) {
  addMacro("farm");
  addMacro("keep");
  list({write("Farm.json", oldPlain("X", {11, 22})), write("keep.json", singleFile()), write("gone.json", singleFile())});
  ASSERT_EQ(names(rename_), (std::vector<std::string>{"Farm", "keep"}));
  ASSERT_EQ(names(valid_), std::vector<std::string>{"gone"});
  // "keep" is imported as "  kept  " (trimmed); "gone" became unreadable since the listing.
  rename_.setData(rename_.index(1), true, MnsImportMacroViewModel::kIsRename);
  rename_.setData(rename_.index(1), "  kept  ", MnsImportMacroViewModel::kNewName);
  fs::remove(dir_ + "/gone.json");

  EXPECT_EQ(mnsImportMacros(models()), 2);
  // The file that could not be taken is named, with why.
  EXPECT_EQ(root_.calls,
            std::vector<std::string>{"error(Macros imported: 2. Not imported: gone.json (it could not be read or saved).)"});
  EXPECT_EQ(listNames(), (std::vector<std::string>{"keep", "Farm", "kept"}));
  EXPECT_EQ(times(MnsMacro{{}, mnsLoadMacroEvents("Farm")}), (std::vector<int64_t>{11, 22}));
  EXPECT_FALSE(fs::exists(macroFile("farm")));  // no second file of the replaced macro
  EXPECT_EQ(mnsLoadMacroEvents("kept").size(), 1u);
  EXPECT_EQ(mnsLoadMacroEvents("keep").size(), 1u);  // the macro it clashed with is untouched
}

// Two files of one batch whose names differ only in case clash as a file and a macro do: the second is
// offered under a free name for the user to resolve, and both are imported.
TEST_F(MnsImportListTest, FilesOfOneBatchThatClashByCaseAreBothImported) {
  const std::string other = lkvtest::makeTempDir("import-case");
  lkvtest::writeFile(other + "/X.json", compact(oldPlain("X", {5, 6})));
  list({write("x.json", singleFile()), other + "/X.json"});
  EXPECT_EQ(names(valid_), std::vector<std::string>{"x"});
  ASSERT_EQ(names(rename_), std::vector<std::string>{"X"});
  EXPECT_EQ(names(rename_, true), std::vector<std::string>{"X (1)"});
  EXPECT_EQ(mnsValidateImportMacroName("X (1)", models()), 0);
  rename_.setData(rename_.index(0), true, MnsImportMacroViewModel::kIsRename);
  EXPECT_EQ(mnsImportMacros(models()), 2);
  EXPECT_EQ(root_.calls, std::vector<std::string>{"importToast(7, 2)"});
  EXPECT_EQ(listNames(), (std::vector<std::string>{"X (1)", "x"}));
  EXPECT_EQ(times(MnsMacro{{}, mnsLoadMacroEvents("X (1)")}), (std::vector<int64_t>{5, 6}));
}

TEST_F(MnsImportListTest, TheNameImportedIsCheckedAgainWhenItIsUsed) {
  addMacro("Old");
  const std::string file = write("In.json", singleFile());
  lkvtest::LogCapture log;
  // Replace a macro that another instance removed meanwhile: imported as a new one.
  EXPECT_EQ(mnsConvertAndAddMacro(QString::fromStdString(file), "Vanished", false), 0);
  EXPECT_TRUE(log.contains(XLOG_W, "imported as a new one"));
  // Another instance wrote a file of that name meanwhile: the name is taken, nothing is replaced.
  lkvtest::writeFile(macroFile("Taken"), R"({"Events": []})");
  EXPECT_EQ(mnsConvertAndAddMacro(QString::fromStdString(file), "Taken", true), 2);
  EXPECT_EQ(lkvtest::readFile(macroFile("Taken")), R"({"Events": []})");
  // Names QML should not have let through.
  EXPECT_EQ(mnsConvertAndAddMacro(QString::fromStdString(file), "../up", true), 4);
  EXPECT_EQ(mnsConvertAndAddMacro(QString::fromStdString(file), "old", true), 2);
  EXPECT_EQ(mnsConvertAndAddMacro(QString::fromStdString(file), " ", true), 1);
  EXPECT_EQ(listNames(), (std::vector<std::string>{"Old", "Vanished"}));
}

TEST_F(MnsImportListTest, ExportedMacrosImportBackAsTheyWere) {
  addMacro("Source", false, "Ctrl + F9");
  MnsMacroInfo& source = *mnsCtx().macroViewModel->rows().back();
  source.loopType = kMnsLoopTillTime;
  source.loopTime = 90;
  source.acceleration = 2.5;
  source.isRestartPlayer = true;
  source.restartPlayerAfterMinutes = 7;
  const std::string out = lkvtest::makeTempDir("export");
  mnsExportMacros(QUrl::fromLocalFile(QString::fromStdString(out)), {"Source", "Source"});
  EXPECT_EQ(root_.calls, (std::vector<std::string>{"toast(8)", "toast(8)"}));
  // The second export found the first's file under the name and took the next free one.
  EXPECT_EQ(lkvtest::readFile(out + "/Source_1.json"), lkvtest::readFile(out + "/Source.json"));
  const QJsonObject written = parseObject(lkvtest::readFile(out + "/Source.json"));
  EXPECT_EQ(written.value("MacroSchemaVersion").toInt(), 3);
  EXPECT_FALSE(written.contains("Name"));
  EXPECT_EQ(written.value("MergeConfigurations").toArray().size(), 0);

  // Into another instance's list, under the file's name.
  const std::string moved = dir_ + "/Brought.json";
  fs::copy_file(out + "/Source.json", moved);
  std::unique_ptr<MnsMacro> back = mnsConvertAllMacroFileVersions(moved, {});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->info.name, "Brought");
  QJsonObject expected = source.toJson(), actual = back->info.toJson();
  expected.remove("Name");
  actual.remove("Name");
  EXPECT_EQ(compact(actual), compact(expected));
  EXPECT_EQ(compact(back->events.at(0)->toJson()), compact(mnsLoadMacroEvents("Source").at(0)->toJson()));

  // A merged macro is written flattened, its steps gone.
  auto merged = std::make_shared<MnsMacroInfo>();
  merged->name = "Twice";
  merged->id = -1;
  for (int k = 0; k < 2; ++k) {
    merged->mergeConfigurations.push_back(std::make_shared<MnsMergeConfigration>());
    merged->mergeConfigurations.back()->macrosToRun->setStringList({"Source"});
  }
  mnsCtx().macroViewModel->insertMacro(merged);
  mnsExportMacros(QUrl::fromLocalFile(QString::fromStdString(out)), {"Twice"});
  const QJsonObject flat = parseObject(lkvtest::readFile(out + "/Twice.json"));
  EXPECT_EQ(flat.value("MergeConfigurations").toArray().size(), 0);
  EXPECT_EQ(flat.value("Events").toArray().size(), 2);

  // A file of the user's and a link under the exported names stay as they were: the export takes a
  // new name, and nothing is written through the link.
  const std::string elsewhere = lkvtest::makeTempDir("elsewhere") + "/precious.txt";
  lkvtest::writeFile(elsewhere, "precious");
  fs::remove(out + "/Source.json");
  fs::create_symlink(elsewhere, out + "/Source.json");
  lkvtest::writeFile(out + "/Source_1.json", "the user's own");
  mnsExportMacros(QUrl::fromLocalFile(QString::fromStdString(out)), {"Source"});
  EXPECT_EQ(lkvtest::readFile(elsewhere), "precious");
  EXPECT_TRUE(fs::is_symlink(out + "/Source.json"));
  EXPECT_EQ(lkvtest::readFile(out + "/Source_1.json"), "the user's own");
  EXPECT_EQ(parseObject(lkvtest::readFile(out + "/Source_2.json")).value("MacroSchemaVersion").toInt(), 3);
  for (const auto& e : fs::directory_iterator(out))
    EXPECT_EQ(e.path().extension().string(), ".json") << e.path();

  // A folder that cannot be written: one E line per macro, and the user is told once.
  root_.calls.clear();
  lkvtest::LogCapture log;
  mnsExportMacros(QUrl::fromLocalFile(QString::fromStdString(out + "/no/such/folder")), {"Source", "Source"});
  EXPECT_EQ(log.count(XLOG_E, "Failed to copy macro file"), 2);
  EXPECT_EQ(root_.calls, (std::vector<std::string>{"toast(16)"}));
}

// Every file of the macro module a user's action saves, with a full disk at each step of its save:
// the file stays byte for byte (nothing half written, no stray file), the user is told, and what the
// list shows is written once the disk has room.
TEST_F(MnsImportListTest, AFullDiskAtAnySaveKeepsTheFilesAndTellsTheUser) {
  addMacro("Kept");
  mnsSaveToMacroMetaData(nullptr);
  mnsWriteMacroMetaData();
  ASSERT_FALSE(mnsIsMetaDataWritePending());
  const std::string out = lkvtest::makeTempDir("export-full");
  const std::string fresh = write("Fresh.json", singleFile());
  for (const int step : {XFILE_SAVE_OPEN, XFILE_SAVE_WRITE, XFILE_SAVE_FLUSH, XFILE_SAVE_RENAME}) {
    SCOPED_TRACE("step " + std::to_string(step));
    const std::string meta = lkvtest::readFile(mnsMetaDataPath());
    const std::string events = lkvtest::readFile(macroFile("Kept"));
    const auto macroFolderFiles = [] {
      std::set<std::string> names;
      for (const auto& e : fs::directory_iterator(mnsMacroFolder())) names.insert(e.path().filename().string());
      return names;
    };
    const std::set<std::string> before = macroFolderFiles();
    root_.calls.clear();
    {
      lkvtest::SaveFault full(step);
      lkvtest::LogCapture log;
      // The macro list: a new folder.
      const std::string folder = "Folder " + std::to_string(step);
      addMacro(QString::fromStdString(folder), true);
      mnsSaveToMacroMetaData(nullptr);
      mnsWriteMacroMetaData();
      EXPECT_EQ(lkvtest::readFile(mnsMetaDataPath()), meta);
      EXPECT_TRUE(mnsIsMetaDataWritePending());
      EXPECT_EQ(log.count(XLOG_W, "mnsWriteMacroMetaData: Failed to commit changes to file: err 28"), 1);
      ASSERT_EQ(root_.calls.size(), 1u);
      EXPECT_NE(root_.calls[0].find("error(Your macro changes could not be saved. The disk is full."), std::string::npos)
          << root_.calls[0];
      // The event file of a macro replaced by an import, and a new one.
      list({fresh});
      EXPECT_EQ(mnsImportMacros(models()), 0);
      EXPECT_EQ(lkvtest::readFile(macroFile("Kept")), events);
      // An export.
      mnsExportMacros(QUrl::fromLocalFile(QString::fromStdString(out)), {"Kept"});
      EXPECT_TRUE(fs::is_empty(out));
      EXPECT_EQ(std::vector<std::string>(root_.calls.begin() + 1, root_.calls.end()),
                (std::vector<std::string>{
                    "error(Macros imported: 0. Not imported: Fresh.json (it could not be read or saved).)", "toast(16)"}));
      EXPECT_EQ(macroFolderFiles(), before);
      EXPECT_GE(full.hits(), 3);
    }
    // Room again: the waiting change is written.
    mnsWriteMacroMetaData();
    EXPECT_FALSE(mnsIsMetaDataWritePending());
    EXPECT_NE(lkvtest::readFile(mnsMetaDataPath()).find("Folder " + std::to_string(step)), std::string::npos);
  }
}

// The largest macro file an import takes is stored as a file its reader takes back whole.
TEST_F(MnsImportListTest, TheLargestImportableMacroIsStoredReadableAndPlaysBack) {
  const auto bigFile = [](size_t count) {
    MnsMacro macro;
    for (size_t k = 0; k < count; ++k) {
      auto e = std::make_unique<MnsKeyEvent>();
      e->keyCode = uiKeyCodeFromName("Z");
      e->timestamp = static_cast<int64_t>(k);
      macro.events.push_back(std::move(e));
    }
    QJsonObject object = singleFile();
    QJsonArray list;
    for (const auto& event : macro.events) list.append(event->toJson());
    object.insert("Events", list);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
  };
  // As many events as a compact file at the import's limit holds.
  const QByteArray sample = bigFile(1000);
  size_t count = static_cast<size_t>(1000.0 * double(kMnsMaxImportFileBytes) / double(sample.size()) * 0.93);
  QByteArray bytes = bigFile(count);
  while (bytes.size() > kMnsMaxImportFileBytes) bytes = bigFile(count = count * 97 / 100);
  ASSERT_GT(bytes.size(), kMnsMaxImportFileBytes * 85 / 100);
  const std::string path = dir_ + "/Big.json";
  lkvtest::writeFile(path, bytes.toStdString());
  list({path});
  ASSERT_EQ(names(valid_), std::vector<std::string>{"Big"});
  EXPECT_EQ(mnsImportMacros(models()), 1);
  EXPECT_LE(fs::file_size(macroFile("Big")), static_cast<uintmax_t>(kMnsMaxEventFileBytes));
  EXPECT_EQ(mnsLoadMacroEvents("Big").size(), count);
}

}  // namespace
}  // namespace mnstest

#include "test_mns_import.moc"

bool mnsFuzzOldFormatOne(const uint8_t* data, size_t size);

namespace mnstest {
TEST(MnsImportFuzz, SeedCorpusReadsWholeMacros) {
  EXPECT_GE(lkvtest::replayCorpus(LKV_MNS_OLDFORMAT_CORPUS_DIR, [](const uint8_t* data, size_t size) {
              return mnsFuzzOldFormatOne(data, size) ? 0 : 1;
            }),
            7u);
}
}  // namespace mnstest
