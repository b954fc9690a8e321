// Scheme files from the cloud in the real player on a virtual X display, pointed at a fake cloud over
// TLS: a newer file of the app in front becomes its base file with the controls-updated prompt, a newer
// file of an app the user changed is merged into the user's copy, and an app the guest installs gets its
// base file without a prompt. Screenshots go to build/artifacts/ui/.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QSet>
#include <boost/json.hpp>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "fake_cloud.h"
#include "kmm_player.h"
#include "player_on_display.h"
#include "player_process.h"
#include "test_support.h"
#include "ui_test_support.h"
#include "xpl/xpl.h"

using namespace e2e;
using namespace kmmtest;
using lkvtest::FakeCloud;

namespace {

const char kPrompt[] = "^Game controls updated$";
// The files' update times: T locally, T + 60 s at the cloud.
const char kT[] = "2024-05-01 10:00:00";
const char kT60[] = "2024-05-01 10:01:00";
constexpr int64_t kT60Secs = 1714557660;

struct Scheme {
  const char* name;
  bool builtIn;
  bool selected;
  int x;
  int y;
};

std::string cfgText(std::initializer_list<Scheme> schemes, const std::string& time, const std::string& version) {
  json::array list;
  for (const Scheme& s : schemes) {
    list.push_back({{"Name", s.name}, {"BuiltIn", s.builtIn}, {"Selected", s.selected},
                    {"GameControls", json::array{json::object{{"Type", "Tap"}, {"X", s.x}, {"Y", s.y}, {"Key", "A"}}}}});
  }
  return json::serialize(json::object{
      {"MetaData", {{"ParserVersion", "17"}, {"UpdateVersion", version}, {"UpdateArticleKey", ""}, {"CloudUpdateTimeUTC", time}}},
      {"Strings", json::object()},
      {"ControlSchemes", list}});
}

// The schemes of a scheme file: name, selected, tap X and Y.
std::string schemesOf(const std::string& path) {
  std::string out;
  try {
    const json::value file = json::parse(lkvtest::readFile(path));
    for (const json::value& s : file.at("ControlSchemes").as_array()) {
      const json::value& tap = s.at("GameControls").at(0);
      out += std::string(s.at("Name").as_string()) + (s.at("Selected").as_bool() ? "*" : "") + " (" +
             std::to_string(int(tap.at("X").to_number<double>())) + ", " +
             std::to_string(int(tap.at("Y").to_number<double>())) + "); ";
    }
  } catch (const std::exception&) {
    return "<unreadable>";
  }
  return out;
}

bool waitForSchemes(const std::string& path, const std::string& want) {
  for (int i = 0; i < kWaitMs / 20; ++i) {
    if (schemesOf(path) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The cloud names the package's file, updated at T + 60 s, and serves it.
void offerFile(FakeCloud& cloud, const std::string& name, const std::string& text) {
  const std::string answer = json::serialize(json::object{
      {"success", true},
      {"cfg_file_url", {{"normal", cloud.url() + "/cfg/" + name}, {"last_updated_at", std::to_string(kT60Secs)}}}});
  cloud.answer("POST", "/get_cfg_info", 200, answer);
  cloud.answer("GET", "/cfg/" + name, 200, text);
}

size_t colours(const QImage& image) {
  QSet<QRgb> seen;
  for (int y = 0; y < image.height(); y += 2)
    for (int x = 0; x < image.width(); x += 2) seen.insert(image.pixel(x, y));
  return size_t(seen.size());
}

TEST(PlayerKmmCloud, NewerSchemeFilesFromTheCloudAreWrittenMergedAndUsed) {
  QGuiApplication& app = lkvtest::uiTestApp();
  FakeCloud cloud(true);
  KmmPlayer p;
  p.cloudUrl = cloud.url();
  setenv("LKV_CLOUD_CA_FILE", cloud.caFile().c_str(), 1);
  const std::string& data = p.setup.dataDir;
  const std::string folder = data + "/Engine/UserData/InputMapper/";
  lkvtest::writeFile(folder + "com.example.alpha.cfg", cfgText({{"Default", true, true, 20, 30}}, kT, "2"));
  lkvtest::writeFile(folder + "com.example.beta.cfg", cfgText({{"Default", true, true, 10, 10}}, kT, ""));
  lkvtest::writeFile(folder + "UserFiles/com.example.beta.cfg",
                     cfgText({{"Default", true, false, 10, 10}, {"Mine", false, true, 60, 60}}, kT, ""));
  offerFile(cloud, "alpha.cfg", cfgText({{"Default", true, true, 40, 50}}, kT60, "3"));

  const std::string apps = json::serialize(json::object{
      {"filename", ""},
      {"apps", json::array{json::object{{"package", "com.example.alpha"}, {"activity", "com.example.alpha.Main"},
                                        {"appLabel", "Alpha"}, {"versionCode", 1}, {"versionName", "1"}},
                           json::object{{"package", "com.example.beta"}, {"activity", "com.example.beta.Main"},
                                        {"appLabel", "Beta"}, {"versionCode", 1}, {"versionName", "1"}}}}});
  // The guest's kernel boots for a few seconds, as a real one takes longer still: the player's window is
  // up before the guest's first app is shown and the key mapping is handed the window.
  const std::string scenario = json::serialize(json::object{
      {"boot_delay_ms", 5000},
      {"steps", json::array{
                    json::object{{"call", 6}, {"args", json::array{apps}}},
                    json::object{{"wait_file", data + "/alpha"}},
                    json::object{{"call", 10}, {"args", {"com.example.alpha", "com.example.alpha.Main", ""}}},
                    json::object{{"wait_file", data + "/beta"}},
                    json::object{{"call", 10}, {"args", {"com.example.beta", "com.example.beta.Main", ""}}},
                    json::object{{"wait_file", data + "/gamma"}},
                    json::object{{"call", 13},
                                 {"args", {"com.example.gamma", "com.example.gamma.Main", "Gamma", 1, "1.0", "", "store",
                                           false, false, "t1"}}},
                }}});
  ASSERT_NO_FATAL_FAILURE(p.start(scenario));
  unsetenv("LKV_CLOUD_CA_FILE");
  const std::string log = p.setup.logPath();

  // Alpha: the cloud's newer file is its base file and is installed, and the prompt shows.
  p.release("alpha");
  ASSERT_TRUE(waitForSchemes(folder + "com.example.alpha.cfg", "Default* (40, 50); ")) << lkvtest::readFile(log);
  ASSERT_TRUE(p.installedTimes("kmmApplyActiveScheme: package com.example.alpha scheme \"Default\"", 2))
      << lkvtest::readFile(log);
  const std::string found = data + "/prompt.txt";
  ASSERT_EQ(xdotoolSearch({"--sync", "--onlyvisible", "--name", kPrompt}, found), 0) << lkvtest::readFile(log);
  const WId prompt = std::stoul(lkvtest::readFile(found));
  // Drawn once it is mapped, which a loaded machine or a sanitizer's slowdown can make take seconds.
  QImage shot;
  for (int i = 0; i < kWaitMs / 50 && colours(shot) <= 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    shot = app.primaryScreen()->grabWindow(prompt).toImage();
  }
  EXPECT_GT(colours(shot), 3u) << "the prompt looks blank";
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(shot, "kmm_controls_updated").empty());
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(app.primaryScreen()->grabWindow(0).toImage(), "kmm_controls_updated_screen").empty());
  // "Okay" closes the prompt, and keys go to the player again.
  ASSERT_EQ(runProgram({"/usr/bin/xdotool", "mousemove", "--sync", "--window", std::to_string(prompt),
                        std::to_string(shot.width() - 40), std::to_string(shot.height() - 40), "click", "1"},
                       p.xdo), 0);
  bool closed = false;
  for (int i = 0; i < kWaitMs / 100 && !closed; ++i) {
    closed = xdotoolSearch({"--name", kPrompt}, found) != 0;
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(closed);
  ASSERT_EQ(xdotoolSearch({"--name", "^Pie64 shown$", "windowactivate", "--sync"}, p.xdo), 0) << lkvtest::readFile(p.xdo);
  std::vector<Input> got = p.type("a", 2);
  ASSERT_EQ(got.size(), 2u) << describe(got) << lkvtest::readFile(log);
  EXPECT_TRUE(touchAt(got[0], 40, 50)) << describe(got);
  EXPECT_TRUE(lkvtest::readFile(log).find("package com.example.alpha controls updated to version 3") != std::string::npos);

  // Beta: the cloud's new Default joins the user's own scheme, which stays selected.
  ASSERT_TRUE(cloud.waitForRequests("/cfg/alpha.cfg", 1));
  offerFile(cloud, "beta.cfg", cfgText({{"Default", true, true, 15, 15}}, kT60, ""));
  p.release("beta");
  ASSERT_TRUE(waitForSchemes(folder + "UserFiles/com.example.beta.cfg", "Default (15, 15); Mine* (60, 60); "))
      << schemesOf(folder + "UserFiles/com.example.beta.cfg") << lkvtest::readFile(log);
  EXPECT_EQ(schemesOf(folder + "com.example.beta.cfg"), "Default* (15, 15); ");
  ASSERT_TRUE(p.installedTimes("kmmApplyActiveScheme: package com.example.beta scheme \"Mine\"", 2)) << lkvtest::readFile(log);
  got = p.type("a", 2);
  ASSERT_EQ(got.size(), 2u) << describe(got);
  EXPECT_TRUE(touchAt(got[0], 60, 60)) << describe(got);

  // Gamma, installed by the guest: its base file, no prompt.
  ASSERT_TRUE(cloud.waitForRequests("/cfg/beta.cfg", 1));
  offerFile(cloud, "gamma.cfg", cfgText({{"Default", true, true, 70, 70}}, kT60, "4"));
  p.release("gamma");
  ASSERT_TRUE(waitForSchemes(folder + "com.example.gamma.cfg", "Default* (70, 70); ")) << lkvtest::readFile(log);
  EXPECT_EQ(lkvtest::readFile(log).find("package com.example.gamma controls updated"), std::string::npos);

  // Each request named its package and the parser version.
  std::vector<std::string> packages;
  for (const json::object& request : cloud.requestsTo("/get_cfg_info")) {
    std::string package = "<none>", parser = "<none>";
    for (const auto& [key, value] : FakeCloud::form(request)) {
      if (key == "package_name") package = value;
      if (key == "parser_version") parser = value;
    }
    EXPECT_EQ(parser, "17") << package;
    packages.push_back(package);
  }
  EXPECT_EQ(packages, (std::vector<std::string>{"com.example.alpha", "com.example.beta", "com.example.gamma"}));

  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(p.player.wait(kWaitMs)), 0);
}

}  // namespace
