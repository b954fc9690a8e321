// The macro manager of the real player as a user meets it, on a virtual X display under openbox, with
// xdotool's pointer and keys: the rename pencil of a recorded macro takes the first click. Where
// the windows' items are comes from the layout probe (LKV_UI_PROBE); the guest agent's log and the file
// system are the witnesses.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScreen>
#include <QSet>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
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
  ASSERT_EQ(p.xdotool({"mousemove", std::to_string(pencil.x), std::to_string(pencil.y), "click", "1"}), 0);
  const bool editing = lkvtest::waitUntil(
      [&] { return shownItems(p.probe, "iMacroManagerWindow").contains("saveNameButton"); }, 5000 * lkvtest::kSanitizerSlowdown);
  p.screenshot("mns_manager_rename_pencil");
  ASSERT_TRUE(editing) << "the first click on the pencil did nothing: " << lkvtest::readFile(p.probe);
  ASSERT_EQ(p.xdotool({"key", "ctrl+a"}), 0);
  ASSERT_EQ(p.xdotool({"type", "--delay", "30", "Renamed"}), 0);
  ASSERT_EQ(p.xdotool({"key", "Return"}), 0);
  EXPECT_TRUE(waitItem(p.probe, "iMacroManagerWindow", "macroRow_Renamed")) << lkvtest::readFile(p.probe);
}

}  // namespace
