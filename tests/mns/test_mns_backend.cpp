// The macro windows' context object: the name rules, renaming a macro (its file, merged macros, the
// startup key) and a folder, the one startup macro, new folders, shortcut checks and the display name.
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaMethod>
#include <QSignalSpy>
#include <QStringListModel>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "core_app.h"
#include "mns/mns.h"
#include "mns/mns_backend.h"
#include "mns_fixture.h"
#include "mns/mns_metadata_file.h"
#include "mns/mns_view_model.h"
#include "mns/mns_import.h"
#include "mns/mns_merge_model.h"
#include "mns/mns_playback.h"
#include "save_fault.h"
#include "user_saves.h"
#include "wait_until.h"

namespace mnstest {
namespace {

namespace fs = std::filesystem;


class MnsBackendTest : public MnsTest {
 protected:
  void SetUp() override {
    MnsTest::SetUp();
    lkvtest::coreApp();
    ASSERT_FALSE(confPath().empty());
    fs::remove_all(mnsMacroFolder());
    fs::create_directories(mnsMacroFolder());
    MnsServices& s = mnsServices();
    s.instanceStates = [] { return std::vector<std::pair<std::string, uint32_t>>{}; };
    s.anyMacroChanged = [](IpcClient*) {};
    confSetString("lkv.startup_macro", "");
    confCommitKeys({"lkv.startup_macro"});
    MnsContext& ctx = mnsCtx();
    ctx.nextMacroId = 1;
    ctx.macroViewModel = std::make_shared<MnsMacroViewModel>();
    backend_ = std::make_unique<MnsBackend>(nullptr, ctx.macroViewModel, nullptr, nullptr);
  }
  void TearDown() override {
    drain();
    mnsWaitPeerNotices(5000);
    confDiscardKeys({"lkv.media_folder"});
    backend_.reset();
    mnsCtx().macroViewModel.reset();
    MnsTest::TearDown();
  }
  static void drain() {
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  }
  static MnsMacroViewModel& list() { return *mnsCtx().macroViewModel; }

  // Appends a macro (with an event file of one key) or a folder; a merged macro runs `steps`.
  static std::shared_ptr<MnsMacroInfo> add(const char* name, bool folder = false, QStringList steps = {}) {
    auto r = std::make_shared<MnsMacroInfo>();
    r->name = name;
    r->id = -1;
    r->isFolder = folder;
    if (!steps.isEmpty()) {
      auto merge = std::make_shared<MnsMergeConfigration>();
      merge->macrosToRun->setStringList(steps);
      r->mergeConfigurations.push_back(merge);
    }
    list().insertMacro(r);
    if (!folder) {
      MnsMacro macro;
      auto key = std::make_unique<MnsKeyEvent>();
      key->keyCode = 40;
      macro.events.push_back(std::move(key));
      EXPECT_TRUE(mnsSaveMacroToFile(macro, name));
    }
    return r;
  }
  static std::string confText() { return lkvtest::readFile(confPath()); }

  std::unique_ptr<MnsBackend> backend_;
};

// The main window as the macro module calls it: the toasts it shows.
class ToastRoot : public QObject {
  Q_OBJECT
 public:
  Q_INVOKABLE void fShowMacroMessageToast(QVariant code) { toasts.push_back(code.toInt()); }
  Q_INVOKABLE void fShowMacroErrorToast(QVariant text) { errors.push_back(text.toString().toStdString()); }
  Q_INVOKABLE void fShowMacroImportSuccessToast(QVariant code, QVariant count) {
    imported.push_back(code.toInt() * 1000 + count.toInt());
  }
  std::vector<int> toasts;
  std::vector<std::string> errors;
  std::vector<int> imported;
};

// The events of a macro as its file's objects, one compact JSON text each.
std::vector<std::string> eventTexts(const MnsEventList& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(compact(e->toJson()));
  return out;
}

TEST_F(MnsBackendTest, UnifyWritesTheMergeUnfoldedAsAPlainMacro) {
  ToastRoot root;
  mnsCtx().mainWindow = &root;
  add("A");
  add("B");
  const std::shared_ptr<MnsMacroInfo> both = add("Both", false, {"A", "B"});
  both->mergeConfigurations[0]->loopIterations = 2;
  both->mergeConfigurations[0]->loopInterval = 3;
  both->mergeConfigurations[0]->acceleration = 2.0;
  both->loopNumber = 4;
  const std::unique_ptr<MnsMacro> merged = mnsBuildUnifiedMacro("Both");
  ASSERT_TRUE(merged);
  const std::vector<std::string> unfolded = eventTexts(merged->events);
  ASSERT_EQ(unfolded.size(), 4u) << "A, B, the interval, A, B";

  // Neither a plain macro nor a folder is unified.
  backend_->onMacroUnify("A", false);
  backend_->onMacroUnify("Nothing", false);
  EXPECT_TRUE(root.toasts.empty());

  backend_->onMacroUnify("Both", false);
  drain();
  EXPECT_TRUE(both->mergeConfigurations.empty());
  EXPECT_EQ(both->loopNumber, 4) << "the macro's own settings stay";
  EXPECT_EQ(eventTexts(mnsLoadMacroEvents("Both")), unfolded);
  EXPECT_FALSE(list().dependencies().at("A").count("Both"));
  EXPECT_EQ(root.toasts, std::vector<int>{12});
  // The metadata file says so too.
  mnsWriteMacroMetaData();
  int result = -1;
  const std::vector<std::unique_ptr<MnsMacroInfo>> stored = mnsLoadMacroMetadata(false, &result, std::nullopt);
  ASSERT_EQ(result, 0);
  const auto storedBoth = std::find_if(stored.begin(), stored.end(), [](const auto& r) { return r->name == "Both"; });
  ASSERT_NE(storedBoth, stored.end());
  EXPECT_TRUE((*storedBoth)->mergeConfigurations.empty());

  // When a macro it used is deleted, the unify is quiet: no toast.
  const std::shared_ptr<MnsMacroInfo> again = add("Again", false, {"B"});
  backend_->onMacroUnify("Again", true);
  EXPECT_TRUE(again->mergeConfigurations.empty());
  EXPECT_EQ(root.toasts, std::vector<int>{12});
  mnsCtx().mainWindow = nullptr;
}

TEST_F(MnsBackendTest, NameChecks) {
  add("Alpha");
  add("Box", true);
  add("Gamma");
  add("Delta");
  const struct {
    const char* name;
    int index;
    int expected;
  } cases[] = {
      {"aux", -1, 10},       {"Com1", -1, 10},    {"metadata", -1, 10},   {"NUL", -1, 10},
      {"MacroLogs", -1, 10}, {"Pie64_scheduleMacro", -1, 10},             {"COM10", -1, 0},
      {"CON1", -1, 0},       {"LPT0", -1, 0},     {"a:b", 0, 4},          {"a:b", 1, 15},
      {"a:b", -1, 4},        {"a\"b", 3, 4},      {"", -1, 1},            {"   ", -1, 0},
      {"delta", 3, 0},       {"alpha", 3, 2},     {"BOX", 3, 13},         {"box", 1, 0},
      {"..", -1, 4},         {"tab\there", 0, 4}, {"Fresh name", 99, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(backend_->isMacroNameValid(QString::fromUtf8(c.name), c.index), c.expected) << c.name << " @" << c.index;
  // A name with NUL inside is refused, not cut at the NUL.
  EXPECT_EQ(backend_->isMacroNameValid(QString::fromUtf8("ok\0x", 4), 0), 4);
}

// The merge window asks for a name each time it opens: a proposal uses no number up, so the next
// recording is named with the number the proposals showed.
TEST_F(MnsBackendTest, ProposedNamesUseNoNumberUp) {
  add("Macro (1)");
  mnsCtx().nextMacroId = 2;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(backend_->getNewMacroName().toStdString(), "Macro (2)");
  EXPECT_EQ(mnsCtx().nextMacroId.load(), 2);
  EXPECT_EQ(mnsGetUniqueMacroName("Macro"), "Macro (2)");
}

TEST_F(MnsBackendTest, RenamingAMacroMovesItsFileMergedStepsAndTheStartupKey) {
  add("Alpha");
  add("Beta");
  const auto first = add("Merge 1", false, {"Alpha", "Beta", "Alpha"});
  const auto second = add("Merge 2", false, {"Beta", "Alpha"});
  confSetString("lkv.startup_macro", "Alpha");
  confCommitKeys({"lkv.startup_macro"});
  confSetString("lkv.media_folder", "/pending/edit");
  backend_->onRenameMacro("Omega", 0);
  drain();
  EXPECT_EQ(list().rows()[0]->name, "Omega");
  EXPECT_EQ(first->mergeConfigurations[0]->macrosToRun->stringList(), QStringList({"Omega", "Beta", "Omega"}));
  EXPECT_EQ(second->mergeConfigurations[0]->macrosToRun->stringList(), QStringList({"Beta", "Omega"}));
  EXPECT_EQ(list().dependencies().count("Alpha"), 0u);
  EXPECT_EQ(list().dependencies().at("Omega"), (std::set<QString>{"Merge 1", "Merge 2"}));
  EXPECT_EQ(confGetString("lkv.startup_macro"), "Omega");
  EXPECT_NE(confText().find("Omega"), std::string::npos);
  EXPECT_EQ(confText().find("/pending/edit"), std::string::npos) << "only the startup key is committed";
  EXPECT_FALSE(fs::exists(macroFile("Alpha")));
  EXPECT_EQ(mnsLoadMacroEvents("Omega").size(), 1u);
  EXPECT_NE(lkvtest::readFile(mnsMacroFolder() + "/MetaData.json").find("\"Omega\""), std::string::npos);

  // Its own name in other letter case is no clash.
  backend_->onRenameMacro("OMEGA", 0);
  EXPECT_EQ(list().rows()[0]->name, "OMEGA");
  EXPECT_EQ(mnsLoadMacroEvents("OMEGA").size(), 1u);
  EXPECT_FALSE(fs::exists(macroFile("Omega")));
}

TEST_F(MnsBackendTest, ARenameThatCannotMoveTheFileChangesNothing) {
  add("Alpha");
  const auto merged = add("Merge", false, {"Alpha"});
  confSetString("lkv.startup_macro", "Alpha");
  confCommitKeys({"lkv.startup_macro"});
  lkvtest::writeFile(macroFile("Taken"), "{\"Events\":[]}");
  // A file no row names, a name QML should never have sent, another row's name.
  for (const char* name : {"Taken", "../Elsewhere", "merge", "MetaData"}) {
    backend_->onRenameMacro(name, 0);
    EXPECT_EQ(list().rows()[0]->name, "Alpha") << name;
  }
  drain();
  EXPECT_EQ(lkvtest::readFile(macroFile("Taken")), "{\"Events\":[]}");
  EXPECT_EQ(mnsLoadMacroEvents("Alpha").size(), 1u);
  EXPECT_EQ(merged->mergeConfigurations[0]->macrosToRun->stringList(), QStringList({"Alpha"}));
  EXPECT_EQ(confGetString("lkv.startup_macro"), "Alpha");
  EXPECT_FALSE(fs::exists(mnsMacroFolder() + "/Elsewhere.json"));
  EXPECT_FALSE(fs::exists(fs::path(mnsMacroFolder()).parent_path() / "Elsewhere.json"));
}

// The list cannot be written after the file moved, and the file cannot move back (a file of the old name
// appeared meanwhile): the row keeps the new name, which names its events, the user is told, and the
// list naming it is written once there is room.
TEST_F(MnsBackendTest, ARenameWhoseFileCannotMoveBackKeepsTheNewNameWithItsEvents) {
  ToastRoot root;
  mnsCtx().mainWindow = &root;
  add("Alpha");
  mnsSaveMacroMetaDataNow();
  static std::string oldFile;
  oldFile = macroFile("Alpha");
  xfileSetSaveHook([](const std::string& path, int step) -> int {
    if (path.find("MetaData") == std::string::npos || step != XFILE_SAVE_WRITE) return 0;
    if (!fs::exists(oldFile)) lkvtest::writeFile(oldFile, "{\"Events\":[]}");
    return XERR_NOSPC;
  });
  const bool renamed = backend_->onRenameMacro("Omega", 0);
  xfileSetSaveHook(nullptr);
  EXPECT_TRUE(renamed);
  EXPECT_EQ(list().rows()[0]->name, "Omega");
  EXPECT_EQ(mnsLoadMacroEvents("Omega").size(), 1u) << "the row names the file that holds its events";
  ASSERT_FALSE(root.errors.empty());
  EXPECT_NE(root.errors.back().find("The macro was renamed, but the macro list is not saved yet."), std::string::npos)
      << root.errors.back();
  EXPECT_TRUE(mnsIsMetaDataWritePending());
  EXPECT_TRUE(mnsSaveMacroMetaDataNow());
  EXPECT_NE(lkvtest::readFile(mnsMetaDataPath()).find("\"Omega\""), std::string::npos);
  mnsCtx().mainWindow = nullptr;
}

TEST_F(MnsBackendTest, RenamingAFolderTouchesNoFile) {
  add("Box", true);
  backend_->onRenameMacro("Crate", 0);
  drain();
  EXPECT_EQ(list().rows()[0]->name, "Crate");
  EXPECT_FALSE(fs::exists(macroFile("Crate")));
  EXPECT_NE(lkvtest::readFile(mnsMacroFolder() + "/MetaData.json").find("\"Crate\""), std::string::npos);
}

TEST_F(MnsBackendTest, OneStartupMacroAtMostAndOnlyItsKeyCommitted) {
  const auto a = add("A");
  const auto b = add("B");
  a->isPlayOnStart = true;
  confSetString("lkv.startup_macro", "A");
  confCommitKeys({"lkv.startup_macro"});
  confSetString("lkv.media_folder", "/pending/edit");
  MnsMacroSettings settings(*b);
  settings.isPlayOnStart = true;
  settings.loopType = 1;
  settings.loopTime = 5405;
  settings.acceleration = 2.5;
  backend_->onMacroSettingsSave(settings, 1);
  EXPECT_FALSE(a->isPlayOnStart);
  EXPECT_TRUE(b->isPlayOnStart);
  EXPECT_EQ(b->loopType, kMnsLoopTillTime);
  EXPECT_EQ(b->loopTime, 5405);
  EXPECT_EQ(b->acceleration, 2.5);
  EXPECT_EQ(confGetString("lkv.startup_macro"), "B");
  EXPECT_NE(confText().find("\"B\""), std::string::npos);
  settings.isPlayOnStart = false;
  backend_->onMacroSettingsSave(settings, 1);
  EXPECT_FALSE(b->isPlayOnStart);
  EXPECT_EQ(confGetString("lkv.startup_macro"), "");
  EXPECT_EQ(confText().find("/pending/edit"), std::string::npos);
  // Turning it off for a macro that is not the startup macro leaves the key alone.
  confSetString("lkv.startup_macro", "A");
  backend_->onMacroSettingsSave(settings, 1);
  EXPECT_EQ(confGetString("lkv.startup_macro"), "A");
}

// The macro to play at start that cannot be written is told, and stays pending for the next commit.
TEST_F(MnsBackendTest, AStartupMacroThatCannotBeSavedIsTold) {
  ToastRoot root;
  mnsCtx().mainWindow = &root;
  add("A");
  MnsMacroSettings settings(*list().rows()[0]);
  settings.isPlayOnStart = true;
  // A folder where the configuration's temporary file goes: the commit fails.
  const std::string blocked = confPath() + "-temp";
  fs::create_directories(blocked);
  backend_->onMacroSettingsSave(settings, 0);
  fs::remove_all(blocked);
  mnsCtx().mainWindow = nullptr;
  ASSERT_EQ(root.errors.size(), 1u);
  EXPECT_EQ(root.errors[0].rfind("The macro to play at start could not be saved.", 0), 0u) << root.errors[0];
  EXPECT_EQ(confText().find("\"A\""), std::string::npos);
  EXPECT_TRUE(confIsPropModified("lkv.startup_macro"));
}

TEST_F(MnsBackendTest, NewFoldersAreNumberedAndScrolledTo) {
  QSignalSpy scrolled(&list(), &MnsMacroViewModel::scrollToViewEnd);
  for (int i = 0; i < 3; ++i) backend_->addNewFolder();
  ASSERT_EQ(list().rowCount(), 3);
  const char* names[] = {"New folder", "New folder (1)", "New folder (2)"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(list().rows()[i]->name, names[i]);
    EXPECT_TRUE(list().rows()[i]->isFolder);
    EXPECT_TRUE(list().rows()[i]->isNew);
  }
  EXPECT_EQ(scrolled.count(), 3);
  EXPECT_EQ(list().rows()[0]->id == list().rows()[1]->id, false);
  EXPECT_EQ(backend_->getMacrosListModel(), QStringList());
}

TEST_F(MnsBackendTest, ShortcutsAreComparedExactly) {
  add("A")->shortcut = "Ctrl + A";
  add("B")->shortcut = "Alt + 1";
  const struct {
    const char* shortcut;
    bool free;
  } cases[] = {{"Ctrl + A", false}, {"Alt + 1", false}, {"ctrl + a", true}, {"Ctrl + B", true}, {"", true}};
  for (const auto& c : cases) EXPECT_EQ(backend_->validateShortcut(c.shortcut), c.free) << c.shortcut;
  add("Box", true);  // a folder's shortcut is empty, and an empty text is checked like any other
  EXPECT_FALSE(backend_->validateShortcut(""));
}

// The player's combinations are asked of the player by key and modifiers, whatever the text's spelling.
TEST_F(MnsBackendTest, ThePlayersCombinationsAreKnownByTheirKeys) {
  MnsPlayerHooks hooks;
  hooks.isPlayerShortcut = [](uint32_t key, uint16_t modifiers) {
    return key == uiKeyCodeFromName("M") && modifiers == (0x02 | 0x08);
  };
  mnsSetPlayerHooks(hooks);
  const struct {
    const char* shortcut;
    bool player;
  } cases[] = {{"Ctrl + Shift + M", true}, {"Shift+ctrl+m", true}, {"Ctrl + M", false}, {"Ctrl + Shift", false},
               {"Ctrl + Shift + Zq + M", true}, {"Ctrl + Shift + M + Zq", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(backend_->isPlayerShortcut(c.shortcut), c.player) << c.shortcut;
  mnsSetPlayerHooks(MnsPlayerHooks{});
}

TEST_F(MnsBackendTest, TheDisplayNameSignalsEverySet) {
  QSignalSpy changed(backend_.get(), &MnsBackend::selfInstanceDisplayNameChanged);
  backend_->setProperty("pSelfInstanceDisplayName", "Pie 1");
  backend_->setProperty("pSelfInstanceDisplayName", "Pie 1");
  EXPECT_EQ(changed.count(), 2);
  EXPECT_EQ(backend_->property("pSelfInstanceDisplayName").toString(), "Pie 1");
}

// Every action of the product's list by which a user saves macros, on a full disk: the user is told and
// nothing says done, the list and the files keep agreeing (a macro the list names keeps its events, no
// name stays taken by a file no list names for good), and once the disk has room the action's result
// is in the files: written by the list's retry, or, where nothing is kept to retry, done again by the
// user.
TEST_F(MnsBackendTest, EveryMacroSaveOnAFullDiskIsToldAndKeepsListAndFilesTogether) {
  ToastRoot root;
  mnsCtx().mainWindow = &root;
  // The list as the next start reads it.
  const auto stored = [] {
    auto read = std::make_shared<MnsMacroViewModel>();
    int result = -1;
    bool rebuilt = false;
    mnsLoadMacroMetadataInto(read.get(), true, &result, &rebuilt);
    return read;
  };
  const auto listed = [&] {
    std::vector<std::string> names;
    const auto read = stored();
    for (const auto& row : read->rows()) names.push_back(row->name.toStdString());
    return names;
  };
  // A macro's record as the file holds it (settings and all), or a folder's row.
  const auto storedRow = [&](const char* name) -> std::shared_ptr<MnsMacroInfo> {
    auto read = std::make_shared<MnsMacroViewModel>();
    int result = -1;
    bool rebuilt = false;
    for (auto& record : mnsLoadMacroMetadataInto(read.get(), true, &result, &rebuilt, nullptr))
      if (record->name == name) return std::shared_ptr<MnsMacroInfo>(std::move(record));
    const int row = read->rowOfMacro(name);
    return row < read->rowCount() ? read->rows()[static_cast<size_t>(row)] : nullptr;
  };
  // Every macro the list names has its file.
  const auto agree = [&](const char* when) {
    const auto read = stored();
    for (const auto& row : read->rows())
      if (!row->isFolder) {
        EXPECT_TRUE(fs::exists(macroFile(row->name.toStdString()))) << when << ": " << row->name.toStdString();
      }
  };
  // The list's retry, as its timer runs it once the disk has room.
  const auto retried = [] {
    drain();
    mnsWriteMacroMetaData();
    EXPECT_FALSE(mnsIsMetaDataWritePending());
  };
  const std::string importDir = lkvtest::makeTempDir("import");
  lkvtest::writeFile(importDir + "/Gamma.json",
                     R"({"MacroSchemaVersion": 3, "Shortcut": "", "CreationTime": "20240102T030405",
    "LoopType": "UntilStopped", "LoopIterations": 1, "LoopDuration": 0, "LoopInterval": 0, "Acceleration": 1.0,
    "DoNotShowWindowOnFinish": false, "RestartPlayer": false, "RestartPlayerAfterMinutes": 60,
    "MergeConfigurations": [], "Events": [{"EventType": "KeyDown", "KeyName": "B", "Timestamp": 40}]})");

  // A list-only change (a macro's settings, a shortcut, a folder made, opened or closed, a row moved):
  // `act` on a full disk is told and leaves the list file as it was; the retry writes it, and then
  // `done` holds.
  const auto listChange = [&](const std::function<void()>& act, const std::function<void()>& done) {
    const std::vector<std::string> before = listed();
    {
      lkvtest::SaveFault full(XFILE_SAVE_WRITE, XERR_NOSPC, ".json");
      act();
      drain();
      EXPECT_FALSE(root.errors.empty()) << "the user is told";
      EXPECT_TRUE(mnsIsMetaDataWritePending()) << "the change is kept";
      EXPECT_EQ(listed(), before);
      agree("full");
    }
    retried();
    done();
    agree("room");
  };
  const auto settingsChange = [&] {
    MnsMacroSettings settings(*list().rows()[0]);
    settings.loopType = 1;
    settings.loopTime = 77;
    listChange([&] { backend_->onMacroSettingsSave(settings, 0); },
               [&] {
                 EXPECT_EQ(storedRow("Alpha")->loopTime, 77);
                 EXPECT_EQ(storedRow("Alpha")->loopType, kMnsLoopTillTime);
               });
  };
  // A folder "Box" holding "Beta", open.
  const auto folderWithChild = [&] {
    const auto box = add("Box", true);
    box->folderOpen = true;
    box->anyChild = true;
    auto beta = std::make_shared<MnsMacroInfo>();
    beta->name = "Beta";
    beta->id = -1;
    beta->parentFolder = box->id;
    beta->nestingLevel = 1;
    list().insertMacro(beta);
    MnsMacro macro;
    macro.events.push_back(std::make_unique<MnsKeyEvent>());
    EXPECT_TRUE(mnsSaveMacroToFile(macro, "Beta"));
    mnsSaveMacroMetaDataNow();
    ASSERT_TRUE(storedRow("Box") && storedRow("Box")->folderOpen);
  };
  const auto deleteAlpha = [&] {
    {
      lkvtest::SaveFault full(XFILE_SAVE_WRITE, XERR_NOSPC, ".json");
      backend_->onMacroDeleteClick("Alpha");
      drain();
      EXPECT_FALSE(root.errors.empty());
      EXPECT_EQ(list().rowCount(), 0);
      EXPECT_EQ(listed(), std::vector<std::string>{"Alpha"});
      agree("full");
    }
    retried();
    EXPECT_EQ(listed(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(macroFile("Alpha"))) << "the deleted macro's events go with the list's write";
  };
  // A merged macro "Both" of Alpha.
  const auto addBoth = [&] {
    add("Both", false, {"Alpha"});
    mnsSaveMacroMetaDataNow();
    ASSERT_TRUE(storedRow("Both"));
  };

  std::map<std::string, std::function<void()>> drives;
  drives = {
      {"fDelete", deleteAlpha},
      {"fDeleteConfirmed", deleteAlpha},
      {"fMacroSettingsSaved", settingsChange},
      {"fOpenSettings", settingsChange},
      {"fFinish",
       [&] {
         listChange(
             [&] {
               list().rows()[0]->shortcut = "Ctrl + F7";
               backend_->updateMacroShortcut();
             },
             [&] { EXPECT_EQ(storedRow("Alpha")->shortcut.text(), "Ctrl + F7"); });
       }},
      {"fAddFolder",
       [&] {
         listChange([&] { backend_->addNewFolder(); },
                    [&] { EXPECT_EQ(listed(), (std::vector<std::string>{"Alpha", "New folder"})); });
       }},
      {"fDragEnd",
       [&] {
         add("Beta");
         mnsSaveMacroMetaDataNow();
         listChange(
             [&] {
               list().moveRow(0, 1);
               EXPECT_TRUE(list().dragComplete(0, 1, false, true));
             },
             [&] { EXPECT_EQ(listed(), (std::vector<std::string>{"Beta", "Alpha"})); });
       }},
      {"fToggleFolder",
       [&] {
         folderWithChild();
         listChange([&] { list().collapseFolder(list().rowOfMacro("Box"), false); },
                    [&] { EXPECT_FALSE(storedRow("Box")->folderOpen); });
       }},
      {"fDragStart",
       [&] {
         folderWithChild();
         listChange([&] { list().collapseFolder(list().rowOfMacro("Box"), false); },
                    [&] { EXPECT_FALSE(storedRow("Box")->folderOpen); });
       }},
      // A macro played from its row takes the first place of the recent tab.
      {"fPlay",
       [&] {
         // The rank is the list row's.
         const auto storedOrder = [&] { return stored()->rows()[0]->order; };
         const auto keys = mnsServices().imapHandleReplayedKeyEvent;
         mnsServices().imapHandleReplayedKeyEvent = [](uint32_t, uint32_t, uint16_t) { return 0; };
         const auto ended = [] {
           QCoreApplication::processEvents();
           std::lock_guard<std::mutex> lock(mnsCtx().mutex);
           return mnsCtx().playback == nullptr;
         };
         {
           lkvtest::SaveFault full(XFILE_SAVE_WRITE, XERR_NOSPC, "MetaData");
           backend_->onMacroPlayClick("Alpha");
           ASSERT_TRUE(lkvtest::waitUntil([&] { return ended() && mnsWaitPlaybackThreads(0); }));
           drain();
           EXPECT_FALSE(root.errors.empty());
           EXPECT_TRUE(mnsIsMetaDataWritePending());
           EXPECT_EQ(storedOrder(), -1);
         }
         retried();
         EXPECT_EQ(storedOrder(), 1);
         mnsServices().imapHandleReplayedKeyEvent = keys;
       }},
      // The tab shown when the manager closes is shown when it opens again; tried again on its own.
      {"fOnCloseOperation",
       [&] {
         list().switchTab(1, true);
         {
           lkvtest::SaveFault full(XFILE_SAVE_WRITE, XERR_NOSPC, ".json");
           backend_->onCloseMacroManagerWindow();
           drain();
           EXPECT_FALSE(root.errors.empty());
           EXPECT_EQ(stored()->pTabIndex(), 0);
         }
         EXPECT_TRUE(lkvtest::waitUntil([&] {
           QCoreApplication::processEvents();
           return stored()->pTabIndex() == 1;
         }));
         list().switchTab(0, true);
       }},
      // The import's files are written, the list naming them is not: no success is shown, the names
      // stay the imported macros', and the retry lists them.
      {"fImportMacros", [&] { drives.at("fImport")(); }},
      {"fImport",
       [&] {
         MnsImportMacroViewModel valid;
         valid.setRows({MnsImportMacroItem{"Gamma", QString::fromStdString(importDir + "/Gamma.json"), true, false, {}}});
         {
           lkvtest::SaveFault full(XFILE_SAVE_WRITE, XERR_NOSPC, "MetaData");
           EXPECT_EQ(mnsImportMacros({nullptr, &valid, nullptr}), 1);
           drain();
           EXPECT_FALSE(root.errors.empty());
           EXPECT_TRUE(root.imported.empty()) << "nothing says imported";
           EXPECT_EQ(listed(), std::vector<std::string>{"Alpha"});
           agree("full");
         }
         retried();
         EXPECT_EQ(listed(), (std::vector<std::string>{"Alpha", "Gamma"}));
         EXPECT_EQ(mnsLoadMacroEvents("Gamma").size(), 1u);
       }},
      {"fUnify",
       [&] {
         addBoth();
         {
           lkvtest::SaveFault full(XFILE_SAVE_WRITE, XERR_NOSPC, "MetaData");
           backend_->onMacroUnify("Both", false);
           drain();
           EXPECT_FALSE(root.errors.empty());
           EXPECT_TRUE(std::find(root.toasts.begin(), root.toasts.end(), 12) == root.toasts.end())
               << "nothing says unified";
           EXPECT_FALSE(storedRow("Both")->mergeConfigurations.empty()) << "the file still holds the merge";
           agree("full");
         }
         retried();
         EXPECT_TRUE(storedRow("Both")->mergeConfigurations.empty());
         EXPECT_EQ(mnsLoadMacroEvents("Both").size(), 1u);
       }},
      // A new merged macro that cannot be stored is told (the window has closed) and made again; an
      // edited one is kept and written by the retry.
      {"fSubmit",
       [&] {
         MnsMergeConfigrationListModel steps;
         steps.addMergeConfigration("Alpha");
         {
           lkvtest::SaveFault full(XFILE_SAVE_WRITE, XERR_NOSPC, ".json");
           backend_->createMergeMacro("Both", &steps, MnsMacroSettings(*list().rows()[0]));
           drain();
           EXPECT_EQ(root.errors.size(), 1u) << "the user is told";
           EXPECT_EQ(list().rowCount(), 1);
           EXPECT_FALSE(fs::exists(macroFile("Both")));
         }
         drain();
         backend_->createMergeMacro("Both", &steps, MnsMacroSettings(*list().rows()[0]));
         retried();
         ASSERT_TRUE(storedRow("Both"));
         agree("room");
         root.errors.clear();
         add("Beta");
         mnsSaveMacroMetaDataNow();
         const int row = list().rowOfMacro("Both");
         MnsMergeConfigrationListModel edited(list().rows()[static_cast<size_t>(row)]->mergeConfigurations);
         edited.addMergeConfigration("Beta");
         listChange([&] { backend_->updateMergeConfigrations(row, &edited); },
                    [&] { EXPECT_EQ(storedRow("Both")->mergeConfigurations.size(), 2u); });
       }},
  };

  // A recording of one key, not stopped yet.
  const auto recordOneKey = [] {
    mnsStartRecording();
    std::lock_guard<std::mutex> lock(mnsCtx().mutex);
    auto key = std::make_unique<MnsKeyEvent>();
    key->keyCode = 41;
    mnsCtx().currentMacro->events.push_back(std::move(key));
  };
  const auto rows = lkvtest::userSaveActions("macros");
  ASSERT_FALSE(rows.empty());
  for (const lkvtest::UserSaveAction& row : rows) {
    SCOPED_TRACE(row.file + " " + row.function);
    drain();
    // The row before may have left work that writes into the folder (a playback's activity-log entry,
    // a notice to the other instances): done before the folder goes.
    ASSERT_TRUE(mnsWaitPlaybackThreads(5000));
    ASSERT_TRUE(mnsFlushMacroLogs(5000));
    ASSERT_TRUE(mnsWaitPeerNotices(5000));
    fs::remove_all(mnsMacroFolder());
    fs::create_directories(mnsMacroFolder());
    mnsCtx().macroViewModel = std::make_shared<MnsMacroViewModel>();
    backend_ = std::make_unique<MnsBackend>(nullptr, mnsCtx().macroViewModel, nullptr, nullptr);
    add("Alpha");
    mnsSaveMacroMetaDataOnAllMacrosTab();
    mnsWriteMacroMetaData();
    ASSERT_EQ(listed(), std::vector<std::string>{"Alpha"});
    root.errors.clear();
    root.toasts.clear();
    root.imported.clear();
    if (row.function == "fRename") {
      {
        lkvtest::SaveFault full(XFILE_SAVE_WRITE, XERR_NOSPC, "MetaData");
        EXPECT_FALSE(backend_->onRenameMacro("Omega", 0));
      }
      EXPECT_EQ(list().rows()[0]->name, "Alpha");
      EXPECT_EQ(listed(), std::vector<std::string>{"Alpha"});
      EXPECT_EQ(mnsLoadMacroEvents("Alpha").size(), 1u) << "the macro keeps its events";
      EXPECT_FALSE(fs::exists(macroFile("Omega"))) << "the new name stays free";
      EXPECT_FALSE(root.errors.empty());
      EXPECT_FALSE(mnsIsMetaDataWritePending());
      EXPECT_TRUE(backend_->onRenameMacro("Omega", 0));
      EXPECT_EQ(listed(), std::vector<std::string>{"Omega"});
      EXPECT_EQ(mnsLoadMacroEvents("Omega").size(), 1u);
    } else if (row.function == "fStopMacro") {
      recordOneKey();
      {
        lkvtest::SaveFault full(XFILE_SAVE_WRITE, XERR_NOSPC, ".json");
        backend_->onMacroStopped();
        drain();
        EXPECT_EQ(root.errors.size(), 1u) << "the user is told";
        EXPECT_EQ(list().rowCount(), 1);
      }
      // Kept, and stored once the disk has room.
      ASSERT_TRUE(lkvtest::waitUntil([&] {
        QCoreApplication::processEvents();
        return list().rowCount() == 2;
      }));
      mnsWriteMacroMetaData();
      const std::vector<std::string> names = listed();
      ASSERT_EQ(names.size(), 2u);
      EXPECT_EQ(mnsLoadMacroEvents(names[1]).size(), 1u);
      EXPECT_EQ(root.errors.size(), 1u);
    } else if (row.function == "fOpenCloseDialog") {
      // The close question writes what was kept once more, and names what it still cannot write.
      recordOneKey();
      {
        lkvtest::SaveFault full(XFILE_SAVE_WRITE, XERR_NOSPC, ".json");
        backend_->onMacroStopped();
        drain();
        EXPECT_EQ(root.errors.size(), 1u) << "the user is told";
        EXPECT_EQ(backend_->saveKeptChanges(), QStringList{"a recording of 1 event"});
        EXPECT_EQ(list().rowCount(), 1);
      }
      EXPECT_EQ(backend_->saveKeptChanges(), QStringList{});
      mnsWriteMacroMetaData();
      EXPECT_EQ(listed().size(), 2u);
    } else if (const auto drive = drives.find(row.function); drive != drives.end()) {
      drive->second();
    } else {
      ADD_FAILURE() << "no way to drive this save";
    }
    EXPECT_FALSE(mnsIsMetaDataWritePending());
  }
  mnsCtx().mainWindow = nullptr;
}

// A macro deleted here while the list cannot be written, which another instance removed meanwhile and
// a third made again under the same name: the event file under the name is the newer macro's, and the
// list's write once there is room leaves it and its row alone.
TEST_F(MnsBackendTest, ADeleteLeavesTheFileOfANewerMacroUnderTheSameName) {
  ToastRoot root;
  mnsCtx().mainWindow = &root;
  add("Alpha");
  add("Beta");
  mnsSaveMacroMetaDataNow();
  {
    lkvtest::SaveFault full(XFILE_SAVE_WRITE, XERR_NOSPC, "MetaData");
    backend_->onMacroDeleteClick("Alpha");
    drain();
    EXPECT_TRUE(mnsIsMetaDataWritePending());
  }
  // The other instances' writes: Alpha's row now names a macro made later, with its own events.
  QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(lkvtest::readFile(mnsMetaDataPath())));
  ASSERT_TRUE(doc.isObject());
  QJsonObject top = doc.object();
  int changed = 0;
  for (const QString& key : top.keys()) {
    if (!top.value(key).isArray()) continue;
    QJsonArray rows = top.value(key).toArray();
    for (int i = 0; i < rows.size(); ++i) {
      QJsonObject row = rows[i].toObject();
      if (row.value("Name").toString() != "Alpha" || !row.contains("CreationTime")) continue;
      row.insert("CreationTime", "20300101T000000");
      rows[i] = row;
      ++changed;
    }
    top.insert(key, rows);
  }
  ASSERT_GT(changed, 0);
  top.insert("Revision", top.value("Revision").toDouble() + 1);
  lkvtest::writeFile(mnsMetaDataPath(), QJsonDocument(top).toJson().toStdString());
  lkvtest::writeFile(macroFile("Alpha"), R"({"Events": []})");

  mnsWriteMacroMetaData();
  EXPECT_FALSE(mnsIsMetaDataWritePending());
  EXPECT_EQ(lkvtest::readFile(macroFile("Alpha")), R"({"Events": []})");
  MnsMacroViewModel read;
  int result = -1;
  bool rebuilt = false;
  mnsLoadMacroMetadataInto(&read, true, &result, &rebuilt);
  EXPECT_LT(read.rowOfMacro("Alpha"), read.rowCount()) << "the newer macro keeps its row";
  EXPECT_LT(read.rowOfMacro("Beta"), read.rowCount());
  mnsCtx().mainWindow = nullptr;
}

// A list file that cannot be read does not hide the macros whose files are intact: the list is made
// again from the event files found (none of the folder's other files), the user is told, and the
// unreadable file is kept beside the new one.
TEST_F(MnsBackendTest, AnUnreadableListIsMadeAgainFromTheEventFilesFound) {
  ToastRoot root;
  mnsCtx().mainWindow = &root;
  add("Alpha");
  add("Beta");
  mnsSaveMacroMetaDataOnAllMacrosTab();
  mnsWriteMacroMetaData();
  const std::string text = lkvtest::readFile(mnsMetaDataPath());
  lkvtest::writeFile(mnsMetaDataPath(), text.substr(0, text.size() / 2));
  lkvtest::writeFile(mnsMacroFolder() + "/MacroLogs.json", "{\"Events\": []}");
  lkvtest::writeFile(mnsMacroFolder() + "/Pie64_scheduleMacro.json", "[]");
  lkvtest::writeFile(mnsMacroFolder() + "/Notes.json", "{\"Title\": 1}");
  mnsCreateMacroList();
  drain();
  std::vector<std::string> names;
  for (const auto& row : list().rows()) names.push_back(row->name.toStdString());
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Beta"}));
  ASSERT_EQ(root.errors.size(), 1u);
  EXPECT_NE(root.errors[0].find("The macro list could not be read"), std::string::npos) << root.errors[0];
  mnsWriteMacroMetaData();
  EXPECT_FALSE(mnsIsMetaDataWritePending());
  MnsMacroViewModel read;
  ASSERT_TRUE(read.populate());
  EXPECT_EQ(read.rowCount(), 2);
  int kept = 0;
  for (const auto& e : fs::directory_iterator(mnsMacroFolder()))
    if (e.path().filename().string().rfind("MetaData.json.bad-", 0) == 0) ++kept;
  EXPECT_EQ(kept, 1);
  mnsCtx().mainWindow = nullptr;
}

// QML reaches the members by their place in the meta-object.
TEST_F(MnsBackendTest, MembersInMetaObjectOrder) {
  const char* names[] = {"selfInstanceDisplayNameChanged", "getNewMacroName", "onOpenMacroManagerWindow",
                         "onCloseMacroManagerWindow", "onMacroWindowLoaded", "onMacroRecordClick",
                         "onOpenMacroFolderClick", "onMacroPaused", "onMacroPaused", "onMacroStopped",
                         "onMacroPlayClick", "onMacroDeleteClick", "onMacroUnify", "onMacroSettingsSave",
                         "onRenameMacro", "isMacroNameValid", "onMacroExport", "clearImportMacroModels",
                         "setImportMacrosModel", "convertAndAddMacro", "importMacros", "validateImportMacroName",
                         "selectedImportMacroCount", "getMergeConfigrationListModel", "createMergeMacro",
                         "updateMergeConfigrations", "resetMergeConfigrations", "setEditingShortcutMode",
                         "getShortcutKeyPressed", "validateShortcut", "updateMacroShortcut", "addNewFolder",
                         "syncInstances", "onSyncPaused", "onSyncStopped", "getMacrosListModel",
                         "onMacroSchedulerWindowOpen", "isPlayerShortcut", "saveKeptChanges"};
  const QMetaObject& meta = MnsBackend::staticMetaObject;
  ASSERT_EQ(meta.methodCount() - meta.methodOffset(), 39);
  for (int i = 0; i < 39; ++i) EXPECT_EQ(meta.method(meta.methodOffset() + i).name().toStdString(), names[i]) << i;
  EXPECT_EQ(meta.method(meta.methodOffset() + 7).parameterCount(), 1);
  ASSERT_EQ(meta.propertyCount() - meta.propertyOffset(), 8);
  EXPECT_STREQ(meta.property(meta.propertyOffset() + 7).name(), "pSelfInstanceDisplayName");
}

}  // namespace
}  // namespace mnstest

#include "test_mns_backend.moc"
