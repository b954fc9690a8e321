// The macro manager of the real player as a user meets it, on a virtual X display under openbox, with
// xdotool's pointer and keys: a macro recorded there plays, ends and plays again from its row; its rename
// pencil takes the first click; its export writes into the folder typed into the folder dialog. Where
// the windows' items are comes from the layout probe (LKV_UI_PROBE); the guest agent's log and the file
// system are the witnesses.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScreen>
#include <QMap>
#include <QSet>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "kmm_player.h"
#include "player_probe.h"
#include "ui_test_support.h"
#include "wait_until.h"

using namespace e2e;
using namespace kmmtest;

namespace {

void managerPause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The names of the items in the newest probe line of a window written after the first `from` bytes of
// the probe: what it shows now (nothing when it wrote no line since).
QSet<QString> shownItems(const std::string& probe, const std::string& window, size_t from = 0) {
  QSet<QString> names;
  const std::string text = lkvtest::readFile(probe);
  for (const QByteArray& line : QByteArray::fromStdString(text.substr(std::min(from, text.size()))).split('\n')) {
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    if (o.value("window").toString().toStdString() != window) continue;
    names.clear();
    for (const QJsonValue& v : o.value("items").toArray()) names.insert(v.toObject().value("name").toString());
  }
  return names;
}

// The width of the tooltip window (the unnamed window showing the item "toolTipText") in the newest
// probe line written after the first `from` bytes, while it shows; nothing when it hid or none came.
std::optional<int> toolTipWidth(const std::string& probe, size_t from = 0) {
  std::optional<int> width;
  const std::string text = lkvtest::readFile(probe);
  for (const QByteArray& line : QByteArray::fromStdString(text.substr(std::min(from, text.size()))).split('\n')) {
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    if (o.value("hidden").toBool()) {
      if (o.value("window").toString().isEmpty()) width.reset();
      continue;
    }
    for (const QJsonValue& v : o.value("items").toArray())
      if (v.toObject().value("name").toString() == "toolTipText") width = o.value("w").toInt();
  }
  return width;
}

struct ManagerPlayer : PlayerOnDisplay {
  std::string probe = setup.dataDir + "/probe.jsonl";

  int xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> all{"/usr/bin/xdotool"};
    all.insert(all.end(), args.begin(), args.end());
    return runProgram(all, PlayerOnDisplay::xdo);
  }
  // A user's click: the pointer comes to the point, rests there a moment (the window sees it arrive),
  // then the button goes down and up.
  void click(Point p) {
    ASSERT_EQ(xdotool({"mousemove", std::to_string(p.x), std::to_string(p.y)}), 0);
    managerPause(150);
    ASSERT_EQ(xdotool({"click", "1"}), 0);
  }
  void screenshot(const std::string& name) {
    lkvtest::uiSaveScreenshot(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), QString::fromStdString(name));
  }
  void startWithProbe() {
    setenv("LKV_UI_PROBE", probe.c_str(), 1);
    start();
    unsetenv("LKV_UI_PROBE");
  }
  // Options, then the menu's entry once the menu shows it anew: the lines of an earlier opening stay in
  // the probe, and a click before the menu shows lands on the manager beneath.
  void chooseOption(const QString& entryName) {
    const auto options = waitItem(probe, "iMacroManagerWindow", "optionsButton");
    ASSERT_TRUE(options);
    const size_t from = lkvtest::readFile(probe).size();
    ASSERT_NO_FATAL_FAILURE(click(*options));
    ASSERT_TRUE(lkvtest::waitUntil([&] { return shownItems(probe, "optionsMenu", from).contains(entryName); }, kWaitMs))
        << lkvtest::readFile(probe);
    const auto entry = waitItem(probe, "optionsMenu", entryName.toStdString(), true);
    ASSERT_TRUE(entry) << lkvtest::readFile(probe);
    ASSERT_NO_FATAL_FAILURE(click(*entry));
  }
  // Options, Export macro, the first row, Export; the folder typed into the folder dialog and Return.
  void exportTo(const std::string& dest) {
    ASSERT_NO_FATAL_FAILURE(chooseOption("exportEntry"));
    const auto row = waitItem(probe, "macroExportWin", "exportRow0");
    ASSERT_TRUE(row) << lkvtest::readFile(probe);
    ASSERT_NO_FATAL_FAILURE(click(*row));
    const auto button = waitItem(probe, "macroExportWin", "exportButton", true);
    ASSERT_TRUE(button) << lkvtest::readFile(probe);
    ASSERT_NO_FATAL_FAILURE(click(*button));
    const std::string file = dest + "/Macro (1).json";
    ASSERT_NO_FATAL_FAILURE(typeIntoDialog("Select destination folder", dest, [&] { return std::filesystem::exists(file); }));
  }
  // The path typed into the file dialog titled `title`; Return, which accepts it or first closes the
  // name completer's list, pressed until `done` holds or the dialog has gone.
  void typeIntoDialog(const std::string& title, const std::string& path, const std::function<bool()>& done) {
    ASSERT_EQ(xdotoolSearch({"--sync", "--name", "^" + title + "$", "windowactivate", "--sync"}, xdo), 0)
        << lkvtest::readFile(xdo);
    managerPause(500);
    ASSERT_EQ(xdotool({"key", "ctrl+a"}), 0);
    ASSERT_EQ(xdotool({"type", "--delay", "30", path}), 0);
    managerPause(500);
    for (int press = 0; press < 3 && !done(); ++press) {
      if (xdotoolSearch({"--onlyvisible", "--name", "^" + title + "$", "windowactivate", "--sync"}, xdo) != 0) break;
      ASSERT_EQ(xdotool({"key", "Return"}), 0);
      lkvtest::waitUntil(done, 3000 * lkvtest::kSanitizerSlowdown);
    }
  }
  // Records "Macro (1)" of one key from the manager (opened with its shortcut), and stops it from the
  // top bar: the manager opens again with the new row. The key's scan codes as the guest got them.
  std::vector<Input> recordMacro() {
    EXPECT_EQ(xdotool({"key", "ctrl+shift+7"}), 0);
    const auto record = waitItem(probe, "iMacroManagerWindow", "recordButton", true);
    EXPECT_TRUE(record) << lkvtest::readFile(probe);
    if (!record) return {};
    const size_t before = inputs(guestLog).size();
    click(*record);
    const auto stop = waitItem(probe, "mainWindow", "topbarMacroStop");
    EXPECT_TRUE(stop);
    if (!stop) return {};
    EXPECT_EQ(xdotool({"search", "--name", "^Pie64 shown$", "windowactivate", "--sync"}), 0);
    managerPause(200);
    EXPECT_EQ(xdotool({"key", "a"}), 0);
    const std::vector<Input> made = nextInputs(guestLog, before, 2);
    click(*stop);
    EXPECT_TRUE(waitItem(probe, "iMacroManagerWindow", "macroRow_Macro (1)")) << lkvtest::readFile(probe);
    return made;
  }
};

// A playback that ended gives its row back: Play (and no pause, stop or "Running") in the manager that
// opens at its end and in one opened later, and a second Play replays the macro into the guest.
TEST(MacroManagerUse, AFinishedMacroPlaysAgainFromItsRow) {
  lkvtest::uiTestApp();
  ManagerPlayer p;
  ASSERT_NO_FATAL_FAILURE(p.startWithProbe());
  const std::vector<Input> made = p.recordMacro();
  ASSERT_EQ(made.size(), 2u) << describe(made);

  for (int round = 1; round <= 2; ++round) {
    const auto play = waitItem(p.probe, "iMacroManagerWindow", "playButton", true);
    ASSERT_TRUE(play) << "round " << round << ": " << lkvtest::readFile(p.probe);
    const size_t seen = inputs(p.guestLog).size();
    const size_t ends = lkvtest::readFile(p.setup.logPath()).size();
    ASSERT_NO_FATAL_FAILURE(p.click(*play));
    const std::vector<Input> played = nextInputs(p.guestLog, seen, made.size());
    ASSERT_EQ(played.size(), made.size()) << "round " << round << ": " << describe(played);
    for (size_t i = 0; i < made.size(); ++i) EXPECT_EQ(played[i].code, made[i].code) << round << " " << i;
    ASSERT_TRUE(lkvtest::waitUntil(
        [&] { return lkvtest::readFile(p.setup.logPath()).find("playback thread stopped", ends) != std::string::npos; },
        kWaitMs));
    // The manager opens at the end of the playback (a window of its own, drawn afresh) with the row idle
    // again.
    const size_t ended = lkvtest::readFile(p.probe).size();
    const auto idle = [&] {
      const QSet<QString> shown = shownItems(p.probe, "iMacroManagerWindow", ended);
      return shown.contains("playButton") && !shown.contains("runningStopButton") && !shown.contains("runningText");
    };
    const bool rowIdle = lkvtest::waitUntil(idle, kWaitMs);
    p.screenshot("mns_manager_after_playback_" + std::to_string(round));
    ASSERT_TRUE(rowIdle) << "round " << round << ": " << lkvtest::readFile(p.probe);
  }

  // Closed and opened again, the manager still offers Play.
  const auto close = waitItem(p.probe, "iMacroManagerWindow", "closeButton");
  ASSERT_TRUE(close);
  ASSERT_NO_FATAL_FAILURE(p.click(*close));
  managerPause(500);
  const size_t closed = lkvtest::readFile(p.probe).size();
  ASSERT_EQ(p.xdotool({"search", "--name", "^Pie64 shown$", "windowactivate", "--sync"}), 0);
  ASSERT_EQ(p.xdotool({"key", "ctrl+shift+7"}), 0);
  ASSERT_TRUE(lkvtest::waitUntil(
      [&] { return shownItems(p.probe, "iMacroManagerWindow", closed).contains("playButton"); }, kWaitMs))
      << lkvtest::readFile(p.probe);
  EXPECT_FALSE(shownItems(p.probe, "iMacroManagerWindow", closed).contains("runningStopButton"));
}

// The pencil that shows while the pointer is over a row turns the name into a field with the click
// that brings the pointer there: one xdotool command moves and clicks at once, before the window has
// drawn a frame since the pointer arrived. Return then renames the macro.
TEST(MacroManagerUse, TheRenamePencilTakesTheFirstClick) {
  lkvtest::uiTestApp();
  ManagerPlayer p;
  ASSERT_NO_FATAL_FAILURE(p.startWithProbe());
  ASSERT_EQ(p.recordMacro().size(), 2u);
  const auto name = waitItem(p.probe, "iMacroManagerWindow", "nameField");
  ASSERT_TRUE(name);
  // The pencil stands 6 px right of the 200 px name field and is 16 px wide.
  const Point pencil{name->x - 100 + 200 + 6 + 8, name->y};
  managerPause(500);
  const size_t beforeClick = lkvtest::readFile(p.probe).size();
  ASSERT_EQ(p.xdotool({"mousemove", std::to_string(pencil.x), std::to_string(pencil.y), "click", "1"}), 0);
  const bool editing = lkvtest::waitUntil(
      [&] { return shownItems(p.probe, "iMacroManagerWindow").contains("saveNameButton"); }, 5000 * lkvtest::kSanitizerSlowdown);
  p.screenshot("mns_manager_rename_pencil");
  ASSERT_TRUE(editing) << "the first click on the pencil did nothing: " << lkvtest::readFile(p.probe);
  // The pointer rests on the pencil, now the save icon: its tooltip ("Save") shows.
  std::optional<int> saveTip;
  ASSERT_TRUE(lkvtest::waitUntil([&] { return (saveTip = toolTipWidth(p.probe, beforeClick)).has_value(); }, kWaitMs));
  const size_t beforeReturn = lkvtest::readFile(p.probe).size();
  ASSERT_EQ(p.xdotool({"key", "ctrl+a"}), 0);
  ASSERT_EQ(p.xdotool({"type", "--delay", "30", "Renamed"}), 0);
  ASSERT_EQ(p.xdotool({"key", "Return"}), 0);
  EXPECT_TRUE(waitItem(p.probe, "iMacroManagerWindow", "macroRow_Renamed")) << lkvtest::readFile(p.probe);
  // Renamed, the pencil is back under the pointer, and so is its own tooltip, "Rename" (wider than
  // "Save").
  const bool renameTip = lkvtest::waitUntil(
      [&] {
        const std::optional<int> w = toolTipWidth(p.probe, beforeReturn);
        return w && *w > *saveTip;
      },
      kWaitMs);
  p.screenshot("mns_manager_after_rename");
  EXPECT_TRUE(renameTip) << "the pencil's tooltip still says Save";
}

// Export: the folder typed into the folder dialog, and Return, receives "Macro (1).json"; the home
// folder gets nothing.
TEST(MacroManagerUse, ExportWritesIntoTheFolderTypedIntoTheDialog) {
  lkvtest::uiTestApp();
  ManagerPlayer p;
  const std::string home = p.setup.dataDir + "/home";
  const std::string dest = p.setup.dataDir + "/exported";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(dest);
  const char* oldHome = getenv("HOME");
  const std::string savedHome = oldHome ? oldHome : "";
  setenv("HOME", home.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(p.startWithProbe());
  setenv("HOME", savedHome.c_str(), 1);
  ASSERT_EQ(p.recordMacro().size(), 2u);

  const std::string file = dest + "/Macro (1).json";
  ASSERT_NO_FATAL_FAILURE(p.exportTo(dest));
  EXPECT_TRUE(lkvtest::waitUntil([&] { return std::filesystem::exists(file); }, kWaitMs))
      << lkvtest::readFile(p.setup.logPath());
  EXPECT_FALSE(std::filesystem::exists(home + "/Macro (1).json"));
  const QJsonObject exported =
      QJsonDocument::fromJson(QByteArray::fromStdString(lkvtest::readFile(file))).object();
  EXPECT_EQ(exported.value("MacroSchemaVersion").toInt(), 3);
  EXPECT_FALSE(exported.value("Events").toArray().isEmpty());
  p.screenshot("mns_export_done");
}

// Export into a folder that cannot be written (the process folder of the kernel's file system): the
// manager tells the user so, besides its log line.
TEST(MacroManagerUse, AnExportIntoAFolderThatCannotBeWrittenTellsTheUser) {
  lkvtest::uiTestApp();
  ManagerPlayer p;
  ASSERT_NO_FATAL_FAILURE(p.startWithProbe());
  ASSERT_EQ(p.recordMacro().size(), 2u);
  ASSERT_NO_FATAL_FAILURE(p.chooseOption("exportEntry"));
  const auto row = waitItem(p.probe, "macroExportWin", "exportRow0");
  ASSERT_TRUE(row) << lkvtest::readFile(p.probe);
  ASSERT_NO_FATAL_FAILURE(p.click(*row));
  const auto button = waitItem(p.probe, "macroExportWin", "exportButton", true);
  ASSERT_TRUE(button) << lkvtest::readFile(p.probe);
  const size_t before = lkvtest::readFile(p.probe).size();
  ASSERT_NO_FATAL_FAILURE(p.click(*button));
  const auto told = [&] { return shownItems(p.probe, "iMacroManagerWindow", before).contains("macroToast"); };
  ASSERT_NO_FATAL_FAILURE(p.typeIntoDialog("Select destination folder", "/proc/self", told));
  const bool shown = lkvtest::waitUntil(told, kWaitMs);
  managerPause(300);
  p.screenshot("mns_export_refused");
  EXPECT_TRUE(shown) << "the failed export told the user nothing: " << lkvtest::readFile(p.probe).substr(before);
  EXPECT_NE(lkvtest::readFile(p.setup.logPath()).find("Failed to copy macro file"), std::string::npos);
}

// Importing the exported file back: its name clashes, so the import window opens after the file dialog;
// the first click on its Import button imports (the window closes and the toast tells).
TEST(MacroManagerUse, TheImportWindowAfterTheFileDialogTakesTheFirstClick) {
  lkvtest::uiTestApp();
  ManagerPlayer p;
  const std::string dest = p.setup.dataDir + "/exported";
  std::filesystem::create_directories(dest);
  ASSERT_NO_FATAL_FAILURE(p.startWithProbe());
  ASSERT_EQ(p.recordMacro().size(), 2u);
  ASSERT_NO_FATAL_FAILURE(p.exportTo(dest));
  const std::string file = dest + "/Macro (1).json";
  ASSERT_TRUE(lkvtest::waitUntil([&] { return std::filesystem::exists(file); }, kWaitMs));

  const size_t before = lkvtest::readFile(p.probe).size();
  ASSERT_NO_FATAL_FAILURE(p.chooseOption("importEntry"));
  const auto importShown = [&] { return shownItems(p.probe, "macroImportWin", before).contains("importButton"); };
  ASSERT_NO_FATAL_FAILURE(p.typeIntoDialog("Select files", file, importShown));
  ASSERT_TRUE(lkvtest::waitUntil(importShown, kWaitMs)) << lkvtest::readFile(p.probe);
  const auto button = waitItem(p.probe, "macroImportWin", "importButton", true);
  ASSERT_TRUE(button);
  managerPause(1000);
  p.screenshot("mns_import_window");
  const size_t shown = lkvtest::readFile(p.probe).size();
  ASSERT_NO_FATAL_FAILURE(p.click(*button));
  EXPECT_TRUE(lkvtest::waitUntil(
      [&] {
        const std::string text = lkvtest::readFile(p.probe);
        return text.find("\"window\":\"macroImportWin\"", shown) != std::string::npos &&
               text.find("\"hidden\":true", shown) != std::string::npos;
      },
      10000 * lkvtest::kSanitizerSlowdown))
      << "the first click on Import did nothing: " << lkvtest::readFile(p.probe).substr(shown);
}

}  // namespace

namespace {

// "A" presses Q (scan code 16) and "B" W (17), once each, neither with a shortcut.
void writeTwoMacros(const PlayerSetup& setup) {
  const std::string folder = setup.dataDir + "/Engine/UserData/InputMapper/UserScripts";
  std::filesystem::create_directories(folder);
  std::string macros, rows;
  int id = 0;
  for (const auto& [name, key] : {std::pair{"A", "Q"}, std::pair{"B", "W"}}) {
    lkvtest::writeFile(folder + "/" + name + ".json",
                       std::string(R"({"Events":[{"EventType":"KeyDown","KeyName":")") + key +
                           R"(","Timestamp":0},{"EventType":"KeyUp","KeyName":")" + key + R"(","Timestamp":100}]})");
    macros += std::string(macros.empty() ? "" : ",") + R"({"Name": ")" + name +
              R"(", "CreationTime": "20240101T100000", "LoopType": "TillLoopNumber", "LoopIterations": 1,
                 "LoopDuration": 0, "LoopInterval": 0, "Acceleration": 1, "DoNotShowWindowOnFinish": true,
                 "RestartPlayer": false, "RestartPlayerAfterMinutes": 60})";
    rows += std::string(rows.empty() ? "" : ",") + R"({"Name": ")" + name + R"(", "ID": )" + std::to_string(id++) +
            R"(, "IsFolder": false, "ParentFolder": -1, "IsOpen": false, "IsVisible": true})";
  }
  lkvtest::writeFile(folder + "/MetaData.json", R"({"Macros": [)" + macros + R"(], "Organization": [)" + rows +
                                                    R"(], "NextMacroId": 2, "TabIndex": 0})");
}

// How many lines of the probe show the window named `window`.
size_t windowLines(const std::string& probe, const std::string& window) {
  size_t n = 0;
  for (const QByteArray& line : QByteArray::fromStdString(lkvtest::readFile(probe)).split('\n')) {
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    n += o.value("window").toString().toStdString() == window && !o.value("hidden").toBool();
  }
  return n;
}

size_t volumeCalls(const std::string& guestLog) { return guestCalls(guestLog, 1022).size(); }

// While a shortcut field edits it takes every key: F7 given to A and, within 300 ms, to B is refused for
// B with the message (no macro plays and the manager stays), and the player's own combinations are
// refused with a message without running (no mute, no screenshot prompt). Then F7 in the game window
// plays A, and the guest gets A's keys and nothing of F7.
TEST(MacroManagerUse, TheShortcutFieldTakesEveryKeyAndAShortcutReachesOnlyItsMacro) {
  lkvtest::uiTestApp();
  ManagerPlayer p;
  writeTwoMacros(p.setup);
  ASSERT_NO_FATAL_FAILURE(p.startWithProbe());
  const std::string bubble = "shortcutErrorBubble";
  ASSERT_EQ(p.xdotool({"key", "ctrl+shift+7"}), 0);
  const auto rowA = waitItem(p.probe, "iMacroManagerWindow", "macroRow_A");
  const auto rowB = waitItem(p.probe, "iMacroManagerWindow", "macroRow_B");
  const auto field = waitItem(p.probe, "iMacroManagerWindow", "shortcutField", true);
  ASSERT_TRUE(rowA && rowB && field) << lkvtest::readFile(p.probe);
  managerPause(500);
  const size_t volumeBefore = volumeCalls(p.guestLog);
  const size_t guestBefore = inputs(p.guestLog).size();

  // F7 into A's field, then B's field and F7 at once.
  ASSERT_NO_FATAL_FAILURE(p.click({field->x, rowA->y}));
  managerPause(300);
  p.screenshot("mns_shortcut_field_focused");
  ASSERT_EQ(p.xdotool({"key", "F7", "mousemove", std::to_string(field->x), std::to_string(rowB->y), "click", "1",
                       "sleep", "0.1", "key", "F7"}),
            0);
  const bool refused = lkvtest::waitUntil([&] { return windowLines(p.probe, bubble) >= 1; }, kWaitMs);
  managerPause(300);
  p.screenshot("mns_shortcut_refused_for_second_macro");
  ASSERT_TRUE(refused) << "no message for the second macro: " << lkvtest::readFile(p.setup.logPath());
  EXPECT_EQ(lkvtest::readFile(p.setup.logPath()).find("playback thread"), std::string::npos) << "a macro played";
  EXPECT_TRUE(shownItems(p.probe, "iMacroManagerWindow").contains("macroRow_B")) << "the manager closed";

  // The player's combinations in B's field: each refused with the message, none run.
  for (const char* keys : {"ctrl+shift+m", "ctrl+shift+s"}) {
    SCOPED_TRACE(keys);
    const size_t shown = windowLines(p.probe, bubble);
    ASSERT_EQ(p.xdotool({"key", "BackSpace", "sleep", "0.2", "key", keys}), 0);
    EXPECT_TRUE(lkvtest::waitUntil([&] { return windowLines(p.probe, bubble) > shown; }, kWaitMs))
        << "no message for the player's combination";
  }
  managerPause(300);
  p.screenshot("mns_shortcut_refused_player_combination");
  ASSERT_EQ(p.xdotool({"key", "Return"}), 0);
  managerPause(500);
  EXPECT_EQ(volumeCalls(p.guestLog), volumeBefore) << "the mute shortcut ran";
  EXPECT_EQ(windowLines(p.probe, "mediaFolderPrompt"), 0u) << "the screenshot shortcut ran";
  // A keeps F7; B, refused, has none.
  QMap<QString, QString> shortcuts;
  const QJsonObject metadata = QJsonDocument::fromJson(QByteArray::fromStdString(lkvtest::readFile(
      p.setup.dataDir + "/Engine/UserData/InputMapper/UserScripts/MetaData.json"))).object();
  for (const QJsonValue& v : metadata.value("Macros").toArray())
    shortcuts.insert(v.toObject().value("Name").toString(), v.toObject().value("Shortcut").toString());
  EXPECT_EQ(shortcuts.value("A"), "F7");
  EXPECT_EQ(shortcuts.value("B"), "");

  // F7 in the game window plays A: the guest gets Q's press and release, and neither press nor release
  // of F7 (scan codes 65 and 193).
  const auto close = waitItem(p.probe, "iMacroManagerWindow", "closeButton");
  ASSERT_TRUE(close);
  ASSERT_NO_FATAL_FAILURE(p.click(*close));
  ASSERT_EQ(p.xdotool({"search", "--name", "^Pie64 shown$", "windowactivate", "--sync"}), 0);
  managerPause(300);
  ASSERT_EQ(p.xdotool({"key", "F7"}), 0);
  ASSERT_TRUE(lkvtest::waitUntil(
      [&] {
        return lkvtest::readFile(p.setup.logPath()).find("playback thread stopped, macroName: A") != std::string::npos;
      },
      kWaitMs))
      << lkvtest::readFile(p.setup.logPath());
  // The guest logs a key when it has taken it from the device, which can come after the player's line:
  // wait for two keys there before comparing.
  std::vector<Input> all;
  std::vector<int64_t> codes;
  lkvtest::waitUntil(
      [&] {
        all = inputs(p.guestLog);
        codes.clear();
        for (size_t i = guestBefore; i < all.size(); ++i)
          if (!all[i].touch) codes.push_back(all[i].code);
        return codes.size() >= 2;
      },
      kWaitMs);
  EXPECT_EQ(codes, (std::vector<int64_t>{16, 144})) << describe(all);
  EXPECT_EQ(volumeCalls(p.guestLog), volumeBefore);
}

}  // namespace
