// Keys typed into the real player on a virtual X display with a window manager: a letter reaches the
// guest agent as its scan code, Alt+F4 asks the top bar instead of closing the window, and the UI
// events and volume that sibling processes send over the player's IPC reach the guest. Screenshots go
// to build/artifacts/ui/.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc.h"
#include "player_on_display.h"
#include "player_process.h"
#include "plr/client/plr_client.h"
#include "test_support.h"
#include "ui_test_support.h"

namespace json = boost::json;
using namespace e2e;

namespace {

constexpr int kWaitMs = 30000;
constexpr int kGcallSetVolume = 1022;

// The scan-code bytes the guest agent has received so far.
std::vector<int64_t> scancodes(const std::string& guestLog) {
  std::vector<int64_t> codes;
  for (const json::object& input : guestRecords(guestLog, "inp"))
    if (input.at("type") == "scancode") codes.push_back(input.at("code").as_int64());
  return codes;
}

// Waits until the guest has received `count` more scan codes than `seen`; the new ones.
std::vector<int64_t> nextScancodes(const std::string& guestLog, size_t seen, size_t count) {
  for (int i = 0; i < kWaitMs / 20; ++i) {
    std::vector<int64_t> all = scancodes(guestLog);
    if (all.size() >= seen + count) return std::vector<int64_t>(all.begin() + long(seen), all.end());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

TEST(PlayerKeys, TypedKeyReachesTheGuestAltF4AsksTheTopBarUiEventsAndVolumeArrive) {
  QGuiApplication& app = lkvtest::uiTestApp();
  PlayerOnDisplay p;
  ASSERT_NO_FATAL_FAILURE(p.start());
  const PlayerSetup& setup = p.setup;
  const std::string& guestLog = p.guestLog;
  const std::string& xdo = p.xdo;
  Child& player = p.player;

  // "a" is no control's key: the guest gets its scan code 0x1E pressed and released.
  size_t seen = scancodes(guestLog).size();
  ASSERT_EQ(runProgram({"/usr/bin/xdotool", "key", "a"}, xdo), 0);
  EXPECT_EQ(nextScancodes(guestLog, seen, 2), (std::vector<int64_t>{0x1E, 0x9E})) << lkvtest::readFile(guestLog);
  seen = scancodes(guestLog).size();

  // Alt+F4 runs the top bar's closing flow; the window stays.
  ASSERT_EQ(runProgram({"/usr/bin/xdotool", "key", "alt+F4"}, xdo), 0);
  EXPECT_TRUE(waitForText(setup.logPath(), "plrShowCloseFlow: the top bar's closing flow asked", kWaitMs))
      << lkvtest::readFile(setup.logPath());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(player.wait(0), -1) << "the player still runs";
  EXPECT_EQ(xdotoolSearch({"--onlyvisible", "--name", "^Pie64 shown$"}, xdo), 0) << "its window is still shown";
  const QImage shot = app.primaryScreen()->grabWindow(0).toImage();
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(shot, "player_after_alt_f4").empty());

  // A sibling's UI event Back: E0 6A, then E0 EA.
  std::unique_ptr<IpcClient> client = playerIpcClient("Pie64");
  ASSERT_TRUE(client);
  seen = scancodes(guestLog).size();
  plrMnsSyncUiEventRpc(client.get(), 0);
  EXPECT_EQ(nextScancodes(guestLog, seen, 4), (std::vector<int64_t>{0xE0, 0x6A, 0xE0, 0xEA}));

  // A sibling's full volume on its scale of 15, rescaled to the guest's own maximum.
  const size_t volumeCalls = guestCalls(guestLog, kGcallSetVolume).size();
  plrMnsSyncUiVolumeEventRpc(client.get(), false, 15, 15);
  std::vector<json::array> calls;
  for (int i = 0; i < kWaitMs / 20 && calls.size() <= volumeCalls; ++i) {
    calls = guestCalls(guestLog, kGcallSetVolume);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(calls.size(), volumeCalls) << lkvtest::readFile(guestLog);
  // The top of the sender's scale is the top of the guest's, as the guest reported it at boot.
  std::string guestMax;
  for (const std::string& line : readLines(setup.logPath())) {
    const size_t at = line.find("plrInitVolumeHcall: mute: ");
    if (at != std::string::npos) guestMax = line.substr(line.find("maxVolume: ", at) + 11);
  }
  ASSERT_FALSE(guestMax.empty());
  EXPECT_EQ(calls.back().at(1).as_int64(), std::stoll(guestMax)) << json::serialize(calls.back());

  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(player.wait(kWaitMs)), 0);
}

// The guest's latin input method has a text field focused: typed letters reach it as text commands,
// not as key presses.
TEST(PlayerKeys, LettersTypedIntoAGuestTextFieldArriveAsTextCommands) {
  lkvtest::uiTestApp();
  PlayerOnDisplay p;
  ASSERT_NO_FATAL_FAILURE(p.start(R"({"boot_delay_ms": 300, "steps": [
      {"call": 8, "args": ["com.android.inputmethod.latin/.LatinIME"]},
      {"call": 9, "args": [true]}
  ]})"));
  // The steps ran; the player has taken the text-edit mode once its handler logged it.
  ASSERT_TRUE(waitForText(p.guestLog, "\"kind\":\"done\"", kWaitMs)) << lkvtest::readFile(p.guestLog);
  ASSERT_TRUE(waitForText(p.setup.logPath(), "plrOnTextEditModeChangedHcall: text input on", kWaitMs))
      << lkvtest::readFile(p.setup.logPath());

  const size_t scancodesBefore = scancodes(p.guestLog).size();
  ASSERT_EQ(runProgram({"/usr/bin/xdotool", "type", "--delay", "50", "ok"}, p.xdo), 0) << lkvtest::readFile(p.xdo);
  std::vector<std::string> texts;
  for (int i = 0; i < kWaitMs / 20 && texts.size() < 2; ++i) {
    texts.clear();
    for (const json::object& input : guestRecords(p.guestLog, "inp"))
      if (input.at("type") == "text") texts.push_back(json::value_to<std::string>(input.at("text")));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"s_o_e dl=0 en=0 cp=0", "s_k_e dl=0 en=0 cp=0"}))
      << lkvtest::readFile(p.guestLog) << lkvtest::readFile(p.setup.logPath());
  // The letters went as text alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(scancodes(p.guestLog).size(), scancodesBefore) << lkvtest::readFile(p.guestLog);

  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(p.player.wait(kWaitMs)), 0);
}

// The shake shortcut presses the "Shake" key through the macro hooks: a Tap bound to it touches the
// guest's screen, and no scan code is sent for it.
TEST(PlayerKeys, ShakeShortcutReachesTheGuestAsTheTapBoundToShake) {
  lkvtest::uiTestApp();
  PlayerOnDisplay p;
  lkvtest::writeSchemeFile(p.setup.dataDir, "com.android.launcher3", R"([{"Type": "Tap", "X": 25, "Y": 75, "Key": "Shake"}])");
  ASSERT_NO_FATAL_FAILURE(p.start());
  ASSERT_TRUE(waitForText(p.setup.logPath(), "launcher3 scheme \"Default\": 1 controls installed", kWaitMs))
      << lkvtest::readFile(p.setup.logPath());

  const auto touches = [&] {
    std::vector<std::vector<uint32_t>> out;
    for (const json::object& input : guestRecords(p.guestLog, "inp")) {
      if (input.at("type") != "touch") continue;
      std::vector<uint32_t> points;
      for (const json::value& v : input.at("points").as_array()) points.push_back(uint32_t(v.to_number<uint64_t>()));
      out.push_back(points);
    }
    return out;
  };
  const size_t touchesBefore = touches().size();
  const size_t scancodesBefore = scancodes(p.guestLog).size();
  ASSERT_EQ(runProgram({"/usr/bin/xdotool", "key", "ctrl+shift+3"}, p.xdo), 0) << lkvtest::readFile(p.xdo);
  // The Tap's finger goes down at (25 %, 75 %) of the screen and up again.
  std::vector<uint32_t> down(32, 0x7FFFFFFF), up(32, 0x7FFFFFFF);
  down[0] = uint32_t(25.0f * 32767.0f / 100.0f);
  down[1] = uint32_t(75.0f * 32767.0f / 100.0f);
  std::vector<std::vector<uint32_t>> got;
  for (int i = 0; i < kWaitMs / 20; ++i) {
    got = touches();
    got.erase(got.begin(), got.begin() + long(touchesBefore));
    if (got.size() >= 2 && got.back() == up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(got.size(), 2u) << lkvtest::readFile(p.guestLog) << lkvtest::readFile(p.setup.logPath());
  EXPECT_EQ(got[0], down);
  EXPECT_EQ(got[1], up);
  // The typed combination's own keys reach the guest as they do for every shortcut; the shake sends
  // no scan code of its own.
  const std::vector<int64_t> codes = scancodes(p.guestLog);
  EXPECT_EQ(std::count(codes.begin() + long(scancodesBefore), codes.end(), 135), 0) << lkvtest::readFile(p.guestLog);

  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(p.player.wait(kWaitMs)), 0) << lkvtest::readFile(p.setup.logPath());
}

}  // namespace
