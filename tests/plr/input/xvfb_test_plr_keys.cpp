// Keys typed into the real player on a virtual X display with a window manager: a letter reaches the
// guest agent as its scan code, Alt+F4 asks the top bar instead of closing the window, and the UI
// events and volume that a sibling driving it in sync sends over the player's IPC reach the guest. Screenshots go
// to build/artifacts/ui/.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QRect>
#include <QScreen>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ipc/ipc.h"
#include "mirror_source.h"
#include "player_on_display.h"
#include "player_process.h"
#include "plr/client/plr_client.h"
#include "test_support.h"
#include "ui_test_support.h"
#include "wait_until.h"

namespace json = boost::json;
using namespace e2e;

namespace {

constexpr int kWaitMs = 30000;
constexpr int kGcallSetVolume = 1022;
constexpr int kGcallSetMaxFps = 1006;

// The scan-code bytes the guest agent has received so far.
std::vector<int64_t> scancodes(const std::string& guestLog) {
  std::vector<int64_t> codes;
  for (const json::object& input : guestRecords(guestLog, "inp"))
    if (input.at("type") == "scancode") codes.push_back(input.at("code").as_int64());
  return codes;
}

// The scan codes with the modifiers' presses and releases taken out, when each modifier the guest got
// went up again before any other key moved: a modifier typed for a shortcut reaches the game once its
// short wait is over (at a hand's pace), and the shortcut takes it back before it acts, so nothing of
// it stays held and no key goes with it. nullopt when one did not.
std::optional<std::vector<int64_t>> withoutModifierTaps(const std::vector<int64_t>& codes) {
  const auto modifier = [](int64_t c) { return (c & 0x7F) == 0x1D || (c & 0x7F) == 0x2A || (c & 0x7F) == 0x38; };
  std::vector<int64_t> rest, held;
  for (size_t i = 0; i < codes.size(); ++i) {
    if (codes[i] != 0xE0 && modifier(codes[i])) {
      const int64_t press = codes[i] & 0x7F;
      const auto it = std::find(held.begin(), held.end(), press);
      if (codes[i] == press) {
        if (it != held.end()) return std::nullopt;
        held.push_back(press);
      } else {
        if (it == held.end()) return std::nullopt;
        held.erase(it);
      }
      continue;
    }
    if (!held.empty()) return std::nullopt;
    rest.push_back(codes[i]);
    if (codes[i] == 0xE0 && i + 1 < codes.size()) rest.push_back(codes[++i]);
  }
  if (!held.empty()) return std::nullopt;
  return rest;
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
  p.instances = {"Pie64", "Pie64_1"};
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

  // A sibling's UI event Back: E0 6A, then E0 EA. The sibling drives this player in sync: its mirrored
  // input is taken.
  std::unique_ptr<IpcClient> client = playerIpcClient("Pie64");
  ASSERT_TRUE(client);
  MirrorSource source;
  ASSERT_TRUE(source.drive(setup, client.get(), kWaitMs)) << lkvtest::readFile(setup.logPath());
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
  // The shake sends no scan code of its own.
  const std::vector<int64_t> codes = scancodes(p.guestLog);
  EXPECT_EQ(std::count(codes.begin() + long(scancodesBefore), codes.end(), 135), 0) << lkvtest::readFile(p.guestLog);

  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(p.player.wait(kWaitMs)), 0) << lkvtest::readFile(p.setup.logPath());
}

// Presses and releases the keys one by one the way a hand does (each key a moment after the one before,
// released in reverse order), in xdotool's names: {"ctrl", "shift", "F6"}.
void pressChord(const PlayerOnDisplay& p, const std::vector<std::string>& keys) {
  std::vector<std::string> args{"/usr/bin/xdotool"};
  for (const std::string& k : keys) args.insert(args.end(), {"keydown", k, "sleep", "0.06"});
  args.insert(args.end(), {"sleep", "0.08"});
  for (auto k = keys.rbegin(); k != keys.rend(); ++k) args.insert(args.end(), {"keyup", *k, "sleep", "0.04"});
  ASSERT_EQ(runProgram(args, p.xdo), 0) << lkvtest::readFile(p.xdo);
}

// The volume calls the guest has received after the first `seen`, once there are `count` of them:
// (muted, level) each.
std::vector<std::pair<bool, int64_t>> nextVolumes(const std::string& guestLog, size_t seen, size_t count) {
  std::vector<json::array> calls;
  for (int i = 0; i < kWaitMs / 20; ++i) {
    calls = guestCalls(guestLog, kGcallSetVolume);
    if (calls.size() >= seen + count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<std::pair<bool, int64_t>> out;
  for (size_t i = seen; i < calls.size(); ++i) out.emplace_back(calls[i].at(0).as_bool(), calls[i].at(1).as_int64());
  return out;
}

// The shortcuts of the player that leave its window in front, typed into it with a hand's timing: the
// guest receives nothing of the keys, neither the shortcut's key nor the modifiers pressed for it. Back,
// Home and Recent apps give the guest their own keys, which is what these shortcuts do. After each
// shortcut the player's window gets the focus back and the letter "a" is typed: everything the guest
// received before that letter came from the shortcut.
TEST(PlayerKeys, ShortcutKeysNeverReachTheGuest) {
  lkvtest::uiTestApp();
  PlayerOnDisplay p;
  // Screenshots go to a folder chosen before: the shortcut asks no question.
  const std::string media = p.setup.dataDir + "/media";
  std::filesystem::create_directories(media);
  p.extraConf = "lkv.media_folder=\"" + media + "\"\n";
  ASSERT_NO_FATAL_FAILURE(p.start());
  // Gives the player's window the focus and types the letter "a"; the guest's scan codes from `seen` on
  // that came before the letter's press or release. The player never drops a key message, however slow
  // the guest is to take it: the letter is typed once.
  const auto receivedBeforeLetter = [&](size_t seen) -> std::optional<std::vector<int64_t>> {
    EXPECT_EQ(xdotoolSearch({"--sync", "--onlyvisible", "--name", "^Pie64 shown$", "windowactivate", "--sync"}, p.xdo), 0)
        << lkvtest::readFile(p.xdo);
    EXPECT_EQ(runProgram({"/usr/bin/xdotool", "key", "a"}, p.xdo), 0);
    for (int i = 0; i < kWaitMs / 20; ++i) {
      std::vector<int64_t> codes = scancodes(p.guestLog);
      codes.erase(codes.begin(), codes.begin() + long(std::min(seen, codes.size())));
      const auto letter = std::find_if(codes.begin(), codes.end(), [](int64_t c) { return c == 0x1E || c == 0x9E; });
      if (letter != codes.end()) {
        codes.erase(letter, codes.end());
        return codes;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  };
  struct Shortcut {
    const char* name;
    std::vector<std::string> keys;
    int presses;                  // a switch is pressed twice: on and off again
    std::vector<int64_t> action;  // the scan codes the shortcut itself sends (Back, Home, Recent apps)
  };
  // The volume shortcuts open the volume popup, which closes by itself. The shortcuts that open windows
  // are below, one player each.
  const std::vector<Shortcut> shortcuts = {
      {"go_home", {"ctrl", "shift", "1"}, 1, {0xE0, 0x10, 0xE0, 0x90}},
      {"go_back", {"ctrl", "shift", "2"}, 1, {0xE0, 0x6A, 0xE0, 0xEA}},
      {"open_recent_apps", {"ctrl", "shift", "5"}, 1, {0xE0, 0x19, 0xE0, 0x99}},
      {"shake", {"ctrl", "shift", "3"}, 1, {}},
      {"rotate", {"ctrl", "shift", "4"}, 1, {}},
      {"open_media_folder", {"ctrl", "shift", "6"}, 1, {}},
      {"open_mim", {"ctrl", "shift", "8"}, 1, {}},
      {"play_pause_sync_operations", {"ctrl", "shift", "p"}, 1, {}},
      // With no macro playing it has nothing to do; its keys are still the player's.
      {"pause_play_macros", {"ctrl", "shift", "u"}, 1, {}},
      {"open_location_provider", {"ctrl", "shift", "k"}, 1, {}},
      {"mute_unmute", {"ctrl", "shift", "m"}, 2, {}},
      {"airplane_mode", {"ctrl", "shift", "h"}, 2, {}},
      {"toggle_eco_mode", {"ctrl", "shift", "f"}, 2, {}},
      {"enable_disable_game_controls", {"ctrl", "shift", "F10"}, 2, {}},
      {"show_hide_on_screen_controls", {"ctrl", "shift", "F6"}, 2, {}},
      {"toggle_mouse_cursor_lock", {"ctrl", "shift", "F8"}, 2, {}},
      {"take_screenshot", {"ctrl", "shift", "s"}, 1, {}},
      {"trim_memory", {"ctrl", "shift", "t"}, 1, {}},
      {"increase_volume", {"ctrl", "shift", "Up"}, 1, {}},
      {"decrease_volume", {"ctrl", "shift", "Down"}, 1, {}},
      {"toggle_fullscreen", {"F11"}, 2, {}},
      {"boss_key", {"ctrl", "shift", "x"}, 2, {}},
  };
  std::string report;
  for (const Shortcut& shortcut : shortcuts) {
    const bool bossKey = std::string(shortcut.name) == "boss_key";
    size_t seen = 0;
    for (int press = 0; press < shortcut.presses; ++press) {
      // The boss key's two presses (hide, then show) count as one: the guest must have nothing of either.
      if (!bossKey || press == 0) seen = scancodes(p.guestLog).size();
      const size_t volumeCalls = guestCalls(p.guestLog, kGcallSetVolume).size();
      ASSERT_NO_FATAL_FAILURE(pressChord(p, shortcut.keys));
      // The boss key hides the player (muting the guest) and shows it again (unmuting it).
      if (bossKey) {
        ASSERT_EQ(nextVolumes(p.guestLog, volumeCalls, 1).size(), 1u) << lkvtest::readFile(p.guestLog);
        if (press == 0) continue;
      }
      const std::optional<std::vector<int64_t>> got = receivedBeforeLetter(seen);
      ASSERT_TRUE(got) << shortcut.name << ": the letter typed after it never reached the guest\n" << report
                       << lkvtest::readFile(p.guestLog) << lkvtest::readFile(p.setup.logPath());
      std::string codes;
      for (int64_t c : *got) codes += fmt::format(" {:02X}", c);
      report += fmt::format("{} ({}):{}\n", shortcut.name, bossKey ? "hide and show" : fmt::format("press {}", press + 1),
                            codes.empty() ? " nothing" : codes);
      // Only the action's own codes may be there: none of the typed keys, but for modifiers let go first.
      const std::optional<std::vector<int64_t>> keys = withoutModifierTaps(*got);
      ASSERT_TRUE(keys) << shortcut.name << " press " << press + 1 << ": a modifier stayed held or went with a key:"
                        << codes;
      for (int64_t c : *keys) {
        EXPECT_NE(std::find(shortcut.action.begin(), shortcut.action.end(), c), shortcut.action.end())
            << shortcut.name << " press " << press + 1 << ": the guest received " << fmt::format("{:02X}", c);
      }
    }
  }
  std::cout << "What the guest received for each shortcut:\n" << report;
  const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(shot, "player_after_every_shortcut").empty());

  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(p.player.wait(kWaitMs)), 0) << lkvtest::readFile(p.setup.logPath());
}

// Held with a game key, the player's shortcut keeps its modifiers from the guest: W is held (the guest
// has it), Ctrl+Shift+1 goes home, W is let go. The guest gets W, the Home key's codes and W's release,
// and neither Ctrl nor Shift.
TEST(PlayerKeys, AShortcutTypedWhileAGameKeyIsHeldSendsTheGuestNoneOfItsModifiers) {
  lkvtest::uiTestApp();
  PlayerOnDisplay p;
  ASSERT_NO_FATAL_FAILURE(p.start());
  const size_t seen = scancodes(p.guestLog).size();
  ASSERT_EQ(runProgram({"/usr/bin/xdotool", "keydown", "w", "sleep", "0.1"}, p.xdo), 0) << lkvtest::readFile(p.xdo);
  ASSERT_NO_FATAL_FAILURE(pressChord(p, {"ctrl", "shift", "1"}));
  ASSERT_EQ(runProgram({"/usr/bin/xdotool", "sleep", "0.1", "keyup", "w", "key", "a"}, p.xdo), 0);
  std::vector<int64_t> got;
  ASSERT_TRUE(lkvtest::waitUntil(
      [&] {
        got = scancodes(p.guestLog);
        got.erase(got.begin(), got.begin() + long(std::min(seen, got.size())));
        return std::count(got.begin(), got.end(), 0x9E) > 0;  // the letter's release
      },
      kWaitMs))
      << lkvtest::readFile(p.guestLog);
  // W (11, 91) around Home (E0 10, E0 90), then the letter (1E, 9E); Ctrl and Shift let go before Home.
  std::string codes;
  for (int64_t c : got) codes += fmt::format(" {:02X}", c);
  EXPECT_EQ(withoutModifierTaps(got), (std::vector<int64_t>{0x11, 0xE0, 0x10, 0xE0, 0x90, 0x91, 0x1E, 0x9E})) << codes;

  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(p.player.wait(kWaitMs)), 0) << lkvtest::readFile(p.setup.logPath());
}

// A drag in the game with the left button, the boss key hiding the player while the button is held,
// the button let go while the player is hidden, the boss key showing it again: the drag's finger went
// up when the player hid, and plain moves afterwards put no finger down.
TEST(PlayerKeys, AFingerHeldWithTheMouseGoesUpWhenTheBossKeyHidesThePlayer) {
  lkvtest::uiTestApp();
  PlayerOnDisplay p;
  ASSERT_NO_FATAL_FAILURE(p.start());
  // The middle of the player's window is the game picture.
  ASSERT_EQ(xdotoolSearch({"--onlyvisible", "--name", "^Pie64 shown$", "getwindowgeometry", "--shell"}, p.xdo), 0);
  int x = 0, y = 0, width = 0, height = 0;
  for (const std::string& line : readLines(p.xdo)) {
    if (line.rfind("X=", 0) == 0) x = std::stoi(line.substr(2));
    if (line.rfind("Y=", 0) == 0) y = std::stoi(line.substr(2));
    if (line.rfind("WIDTH=", 0) == 0) width = std::stoi(line.substr(6));
    if (line.rfind("HEIGHT=", 0) == 0) height = std::stoi(line.substr(7));
  }
  ASSERT_GT(width, 0) << lkvtest::readFile(p.xdo);
  const auto at = [&](int dx, int dy) {
    return std::vector<std::string>{"mousemove", std::to_string(x + width / 2 + dx), std::to_string(y + height / 2 + dy),
                                    "sleep", "0.05"};
  };
  const auto xdo = [&](std::vector<std::vector<std::string>> steps) {
    std::vector<std::string> args{"/usr/bin/xdotool"};
    for (const auto& step : steps) args.insert(args.end(), step.begin(), step.end());
    return runProgram(args, p.xdo);
  };
  // Whether a touch frame has a finger down (a slot other than 0x7FFFFFFF).
  const auto fingers = [&] {
    std::vector<bool> out;
    for (const json::object& input : guestRecords(p.guestLog, "inp")) {
      if (input.at("type") != "touch") continue;
      bool down = false;
      for (const json::value& v : input.at("points").as_array()) down |= v.to_number<uint64_t>() != 0x7FFFFFFF;
      out.push_back(down);
    }
    return out;
  };
  const size_t before = fingers().size();
  ASSERT_EQ(xdo({at(0, 0), {"mousedown", "1", "sleep", "0.1"}, at(20, 10), at(30, 15)}), 0) << lkvtest::readFile(p.xdo);
  ASSERT_TRUE(lkvtest::waitUntil([&] { return fingers().size() > before && fingers().back(); }, kWaitMs))
      << "the drag put a finger down\n" << lkvtest::readFile(p.guestLog);
  size_t volumes = guestCalls(p.guestLog, kGcallSetVolume).size();
  ASSERT_NO_FATAL_FAILURE(pressChord(p, {"ctrl", "shift", "x"}));
  ASSERT_EQ(nextVolumes(p.guestLog, volumes, 1).size(), 1u) << "hidden, the guest muted";
  ASSERT_EQ(xdo({{"mouseup", "1"}}), 0) << lkvtest::readFile(p.xdo);
  volumes = guestCalls(p.guestLog, kGcallSetVolume).size();
  ASSERT_NO_FATAL_FAILURE(pressChord(p, {"ctrl", "shift", "x"}));
  ASSERT_EQ(nextVolumes(p.guestLog, volumes, 1).size(), 1u) << "shown, the guest unmuted";
  ASSERT_EQ(xdotoolSearch({"--sync", "--onlyvisible", "--name", "^Pie64 shown$", "windowactivate", "--sync"}, p.xdo), 0);
  // Plain moves over the game, then a letter: everything before the letter has reached the guest.
  const size_t letters = scancodes(p.guestLog).size();
  ASSERT_EQ(xdo({at(0, 0), at(30, 20), at(-10, 30), {"key", "a"}}), 0) << lkvtest::readFile(p.xdo);
  ASSERT_TRUE(lkvtest::waitUntil([&] { return scancodes(p.guestLog).size() >= letters + 2; }, kWaitMs));
  const std::vector<bool> got = fingers();
  ASSERT_GT(got.size(), before);
  EXPECT_FALSE(got.back()) << "the drag's finger is still down: " << lkvtest::readFile(p.guestLog);
  // Once up, no frame put a finger down again.
  const auto up = std::find(got.begin() + long(before), got.end(), false);
  EXPECT_EQ(std::find(up, got.end(), true), got.end()) << lkvtest::readFile(p.guestLog);

  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(p.player.wait(kWaitMs)), 0) << lkvtest::readFile(p.setup.logPath());
}

// The boss key hides the player with the guest muted and shows it again with the volume the user set
// (here two steps down with the volume shortcut, 7 to 5 on the guest's scale of 15), not the one the
// guest booted with.
TEST(PlayerKeys, BossKeyGivesBackTheVolumeTheUserSet) {
  lkvtest::uiTestApp();
  PlayerOnDisplay p;
  ASSERT_NO_FATAL_FAILURE(p.start());
  using Volumes = std::vector<std::pair<bool, int64_t>>;
  size_t seen = guestCalls(p.guestLog, kGcallSetVolume).size();
  ASSERT_NO_FATAL_FAILURE(pressChord(p, {"ctrl", "shift", "Down"}));
  EXPECT_EQ(nextVolumes(p.guestLog, seen, 1), (Volumes{{false, 6}})) << lkvtest::readFile(p.guestLog);
  seen = guestCalls(p.guestLog, kGcallSetVolume).size();
  ASSERT_NO_FATAL_FAILURE(pressChord(p, {"ctrl", "shift", "Down"}));
  EXPECT_EQ(nextVolumes(p.guestLog, seen, 1), (Volumes{{false, 5}})) << lkvtest::readFile(p.guestLog);

  seen = guestCalls(p.guestLog, kGcallSetVolume).size();
  ASSERT_NO_FATAL_FAILURE(pressChord(p, {"ctrl", "shift", "x"}));
  EXPECT_EQ(nextVolumes(p.guestLog, seen, 1), (Volumes{{true, 5}})) << lkvtest::readFile(p.guestLog);
  seen = guestCalls(p.guestLog, kGcallSetVolume).size();
  ASSERT_NO_FATAL_FAILURE(pressChord(p, {"ctrl", "shift", "x"}));
  EXPECT_EQ(nextVolumes(p.guestLog, seen, 1), (Volumes{{false, 5}})) << lkvtest::readFile(p.guestLog);
  EXPECT_EQ(xdotoolSearch({"--sync", "--onlyvisible", "--name", "^Pie64 shown$"}, p.xdo), 0);

  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(p.player.wait(kWaitMs)), 0);
}

// Eco mode (Ctrl+Shift+F) mutes the guest while it is on; off again the guest gets the sound the user
// has then. Mute, eco mode on, unmute, eco mode off: the guest keeps its sound. Each switch of eco mode
// ends with the frame-rate call, after any volume call of the same switch.
TEST(PlayerKeys, EcoModeOffGivesBackTheSoundTheUserHas) {
  lkvtest::uiTestApp();
  PlayerOnDisplay p;
  ASSERT_NO_FATAL_FAILURE(p.start());
  using Volumes = std::vector<std::pair<bool, int64_t>>;
  // Switches eco mode; the volume calls that switch gave the guest.
  const auto ecoSwitch = [&p]() -> Volumes {
    const size_t volumes = guestCalls(p.guestLog, kGcallSetVolume).size();
    const size_t fps = guestCalls(p.guestLog, kGcallSetMaxFps).size();
    pressChord(p, {"ctrl", "shift", "f"});
    EXPECT_TRUE(lkvtest::waitUntil([&] { return guestCalls(p.guestLog, kGcallSetMaxFps).size() > fps; }, kWaitMs))
        << lkvtest::readFile(p.guestLog);
    return nextVolumes(p.guestLog, volumes, 0);
  };
  const auto muteSwitch = [&p]() -> Volumes {
    const size_t volumes = guestCalls(p.guestLog, kGcallSetVolume).size();
    pressChord(p, {"ctrl", "shift", "m"});
    return nextVolumes(p.guestLog, volumes, 1);
  };
  EXPECT_EQ(ecoSwitch(), (Volumes{{true, 7}}));
  EXPECT_EQ(ecoSwitch(), (Volumes{{false, 7}})) << "eco mode off left the guest muted";
  EXPECT_EQ(muteSwitch(), (Volumes{{true, 7}}));
  EXPECT_EQ(ecoSwitch(), Volumes{});
  EXPECT_EQ(muteSwitch(), (Volumes{{false, 7}}));
  EXPECT_EQ(ecoSwitch(), Volumes{}) << "eco mode off muted the guest the user had unmuted";
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), "player_eco_mode_off").empty());

  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(p.player.wait(kWaitMs)), 0);
}

// The shortcuts that open a window of the player, one player each: once the window is there (the
// shortcut's key went down before it) the player is stopped, and its guest agent's log then holds
// everything the guest received of the keys: nothing.
struct WindowShortcut {
  const char* name;
  std::vector<std::string> keys;
  const char* title;  // the window it opens; null: the player's log line instead
  const char* logLine;
};

void PrintTo(const WindowShortcut& shortcut, std::ostream* out) { *out << shortcut.name; }

class PlayerWindowShortcut : public ::testing::TestWithParam<WindowShortcut> {};

TEST_P(PlayerWindowShortcut, KeysNeverReachTheGuest) {
  const WindowShortcut& shortcut = GetParam();
  lkvtest::uiTestApp();
  PlayerOnDisplay p;
  ASSERT_NO_FATAL_FAILURE(p.start());
  const size_t seen = scancodes(p.guestLog).size();
  ASSERT_NO_FATAL_FAILURE(pressChord(p, shortcut.keys));
  if (shortcut.title) {
    EXPECT_EQ(xdotoolSearch({"--sync", "--onlyvisible", "--name", shortcut.title}, p.xdo), 0)
        << lkvtest::readFile(p.xdo) << lkvtest::readFile(p.setup.logPath());
  } else {
    EXPECT_TRUE(waitForText(p.setup.logPath(), shortcut.logLine, kWaitMs)) << lkvtest::readFile(p.setup.logPath());
  }
  const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(shot, QStringLiteral("player_shortcut_") + shortcut.name).empty());
  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(p.player.wait(kWaitMs)), 0) << lkvtest::readFile(p.setup.logPath());
  std::vector<int64_t> got = scancodes(p.guestLog);
  got.erase(got.begin(), got.begin() + long(seen));
  std::string codes;
  for (int64_t c : got) codes += fmt::format(" {:02X}", c);
  std::cout << shortcut.name << ":" << (codes.empty() ? " nothing" : codes) << "\n";
  EXPECT_EQ(withoutModifierTaps(got), std::vector<int64_t>{}) << lkvtest::readFile(p.guestLog);
}

INSTANTIATE_TEST_SUITE_P(
    Shortcuts, PlayerWindowShortcut,
    ::testing::Values(WindowShortcut{"open_settings", {"ctrl", "shift", "i"}, "^Settings$", nullptr},
                      WindowShortcut{"open_sync_operations", {"ctrl", "shift", "9"}, "^Sync operations$", nullptr},
                      WindowShortcut{"screen_translate", {"ctrl", "shift", "l"}, nullptr, "/translate/postimage"},
                      WindowShortcut{"open_macro_recorder", {"ctrl", "shift", "7"}, "macro manager$", nullptr},
                      WindowShortcut{"open_controls_editor", {"ctrl", "shift", "a"}, "Keymap Editor$", nullptr},
                      WindowShortcut{"install_apk", {"ctrl", "shift", "b"}, "^Install APK$", nullptr}),
    [](const ::testing::TestParamInfo<WindowShortcut>& info) { return std::string(info.param.name); });

// Two macros with shortcuts, One playing until stopped: Two's shortcut opens "Cannot run multiple
// macros", which takes the focus; One's own shortcut, pressed there, stops One.
TEST(PlayerKeys, ThePlayingMacrosShortcutStopsItWhileTheConflictDialogHasTheFocus) {
  lkvtest::uiTestApp();
  PlayerOnDisplay p;
  constexpr const char* kClick = R"({"EventType":"MouseDown","X":20,"Y":20,"Delta":0,"Timestamp":0},
      {"EventType":"MouseUp","X":20,"Y":20,"Delta":0,"Timestamp":100})";
  writeMacros(p.setup, {{"One", "F7", kClick, "UntilStopped"}, {"Two", "F8", kClick, "UntilStopped"}});
  ASSERT_NO_FATAL_FAILURE(p.start());
  const auto touchCount = [&] {
    size_t n = 0;
    for (const json::object& input : guestRecords(p.guestLog, "inp")) n += input.at("type") == "touch";
    return n;
  };
  const size_t touchesBefore = touchCount();
  ASSERT_EQ(runProgram({"/usr/bin/xdotool", "key", "F7"}, p.xdo), 0);
  ASSERT_TRUE(lkvtest::waitUntil([&] { return touchCount() > touchesBefore; }, kWaitMs))
      << "One does not play: " << lkvtest::readFile(p.setup.logPath());
  ASSERT_EQ(runProgram({"/usr/bin/xdotool", "key", "F8"}, p.xdo), 0);
  ASSERT_EQ(xdotoolSearch({"--sync", "--onlyvisible", "--name", "^Cannot run multiple macros$", "windowactivate", "--sync"},
                          p.xdo),
            0)
      << lkvtest::readFile(p.xdo) << lkvtest::readFile(p.setup.logPath());
  // The dialog has the focus; the picture is saved once it is drawn.
  std::string geometry;
  ASSERT_EQ(lkvtest::xdoRun({"getactivewindow", "getwindowname", "getwindowgeometry", "--shell"}, geometry, kWaitMs), 0);
  ASSERT_NE(geometry.find("Cannot run multiple macros"), std::string::npos) << geometry;
  const auto value = [&](const char* name) {
    const size_t at = geometry.find(std::string("\n") + name + "=");
    return at == std::string::npos ? 0 : std::atoi(geometry.c_str() + at + std::strlen(name) + 2);
  };
  const QRect dialogRect(value("X"), value("Y"), value("WIDTH"), value("HEIGHT"));
  QImage shot;
  EXPECT_TRUE(lkvtest::waitUntil(
      [&] {
        shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        return lkvtest::uiColourCount(shot.copy(dialogRect)) > 2;
      },
      kWaitMs))
      << geometry;
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(shot, "player_macro_conflict_dialog").empty());
  ASSERT_EQ(runProgram({"/usr/bin/xdotool", "key", "F7"}, p.xdo), 0);
  EXPECT_TRUE(waitForText(p.setup.logPath(), "playback thread stopped, macroName: One", kWaitMs))
      << lkvtest::readFile(p.setup.logPath());
  EXPECT_EQ(lkvtest::readFile(p.setup.logPath()).find("macroName: Two"), std::string::npos);

  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(p.player.wait(kWaitMs)), 0) << lkvtest::readFile(p.setup.logPath());
}

// With Settings open the player's shortcuts are off, and a combination typed into the game is no
// shortcut: the guest gets every key of it, in the order pressed, Ctrl included (the built-in zooms use
// Ctrl, which kept it from the guest).
TEST(PlayerKeys, WithSettingsOpenACombinationTypedIntoTheGameReachesTheGuestWhole) {
  lkvtest::uiTestApp();
  PlayerOnDisplay p;
  ASSERT_NO_FATAL_FAILURE(p.start());
  ASSERT_NO_FATAL_FAILURE(pressChord(p, {"ctrl", "shift", "i"}));
  ASSERT_EQ(xdotoolSearch({"--sync", "--onlyvisible", "--name", "^Settings$"}, p.xdo), 0) << lkvtest::readFile(p.xdo);
  ASSERT_EQ(xdotoolSearch({"--sync", "--onlyvisible", "--name", "^Pie64 shown$", "windowactivate", "--sync"}, p.xdo), 0)
      << lkvtest::readFile(p.xdo);
  struct Chord {
    std::vector<std::string> keys;
    std::vector<int64_t> codes;
  } chords[] = {
      {{"ctrl", "shift", "i"}, {0x1D, 0x2A, 0x17, 0x97, 0xAA, 0x9D}},
      {{"ctrl", "shift", "F6"}, {0x1D, 0x2A, 0x40, 0xC0, 0xAA, 0x9D}},
      {{"ctrl", "q"}, {0x1D, 0x10, 0x90, 0x9D}},
  };
  for (const Chord& chord : chords) {
    const size_t seen = scancodes(p.guestLog).size();
    ASSERT_NO_FATAL_FAILURE(pressChord(p, chord.keys));
    EXPECT_EQ(nextScancodes(p.guestLog, seen, chord.codes.size()), chord.codes)
        << chord.keys.back() << ": " << lkvtest::readFile(p.guestLog);
  }
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(QGuiApplication::primaryScreen()->grabWindow(0).toImage(),
                                         "player_keys_with_settings_open")
                   .empty());
  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(p.player.wait(kWaitMs)), 0) << lkvtest::readFile(p.setup.logPath());
}

// A macro recorded with Ctrl+Q (the built-in zooms use Ctrl) replays it whole: the guest gets Ctrl's
// press, Q with it, and both releases, as when it is typed.
TEST(PlayerKeys, ARecordedCombinationReplaysWhole) {
  lkvtest::uiTestApp();
  PlayerOnDisplay p;
  writeMacros(p.setup, {{"CtrlQ", "F7",
                   R"({"EventType":"KeyDown","KeyName":"Ctrl","Timestamp":0},
                      {"EventType":"KeyDown","KeyName":"Q","Timestamp":50},
                      {"EventType":"KeyUp","KeyName":"Q","Timestamp":100},
                      {"EventType":"KeyUp","KeyName":"Ctrl","Timestamp":150})",
                   "TillLoopNumber"}});
  ASSERT_NO_FATAL_FAILURE(p.start());
  const size_t seen = scancodes(p.guestLog).size();
  ASSERT_EQ(runProgram({"/usr/bin/xdotool", "key", "F7"}, p.xdo), 0);
  EXPECT_EQ(nextScancodes(p.guestLog, seen, 4), (std::vector<int64_t>{0x1D, 0x10, 0x90, 0x9D}))
      << lkvtest::readFile(p.guestLog) << lkvtest::readFile(p.setup.logPath());
  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(p.player.wait(kWaitMs)), 0) << lkvtest::readFile(p.setup.logPath());
}

}  // namespace
