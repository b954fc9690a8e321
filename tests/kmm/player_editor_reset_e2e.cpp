// The provider's scheme in the key-mapping editor of the real player, used as a new user would: a Tap of
// the launcher's built-in scheme moved and saved, then Reset to default, then the schemes updated from
// a fake cloud; after each step the key plays where the editor shows the Tap. Screenshots go to
// build/artifacts/ui/.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fake_cloud.h"
#include "kmm_player.h"
#include "test_support.h"
#include "ui_test_support.h"
// After the Qt headers: X11's define names Qt uses.
#include "editor_player.h"

namespace json = boost::json;
using namespace e2e;
using namespace kmmtest;

namespace {

constexpr int64_t kNewerSecs = 1893456000;  // 2030-01-01 00:00:00 UTC

// A scheme file with the built-in "Default": a Tap on A at (x, y).
std::string defaultScheme(int x, int y, const std::string& time) {
  return json::serialize(json::object{
      {"MetaData", {{"ParserVersion", "17"}, {"CloudUpdateTimeUTC", time}}},
      {"Strings", json::object()},
      {"ControlSchemes", json::array{json::object{
                             {"Name", "Default"}, {"BuiltIn", true}, {"Selected", true},
                             {"GameControls", json::array{json::object{{"Type", "Tap"}, {"X", x}, {"Y", y}, {"Key", "A"}}}}}}}});
}

// A in the player's window, with the editor closed: one finger at (x, y) percent, then none.
void expectAPlays(EditorPlayer& p, double x, double y) {
  p.xdotool({"windowactivate", "--sync", std::to_string(p.windowNamed("^Pie64 shown$"))});
  const std::vector<Input> got = p.type("a", 2);
  ASSERT_EQ(got.size(), 2u) << describe(got);
  EXPECT_TRUE(touchAt(got[0], x, y)) << describe(got);
  EXPECT_TRUE(got[1].touch && got[1].points.empty()) << describe(got);
}

// Accepts the question window named `title`: its accepting button is the right one at its foot.
void accept(EditorPlayer& p, const std::string& title, const char* screenshot) {
  const unsigned long prompt = p.windowNamed("^" + title + "$");
  ASSERT_NE(prompt, 0u) << lkvtest::readFile(p.setup.logPath());
  const Rect dialog = p.settled([&] { return p.geometryOf(prompt); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(p.screen(), screenshot).empty());
  ASSERT_NO_FATAL_FAILURE(p.click(dialog.x + dialog.w - 90, dialog.y + dialog.h - 49));
}

void closeEditor(EditorPlayer& p, const Rect& editor) {
  const QPoint close = closeButton(editor);
  ASSERT_NO_FATAL_FAILURE(p.click(close.x(), close.y()));
  ASSERT_TRUE(p.editorGone());
}

TEST(PlayerEditorReset, MovedSavedResetAndUpdatedFromTheCloud) {
  lkvtest::uiTestApp();
  lkvtest::FakeCloud cloud(true);
  EditorPlayer p;
  p.cloudUrl = cloud.url();
  setenv("LKV_CLOUD_CA_FILE", cloud.caFile().c_str(), 1);
  const std::string folder = p.setup.dataDir + "/Engine/UserData/InputMapper/";
  lkvtest::writeFile(folder + kLauncher + ".cfg", defaultScheme(20, 30, ""));
  ASSERT_NO_FATAL_FAILURE(p.startWithCompositor());
  unsetenv("LKV_CLOUD_CA_FILE");
  const std::string log = p.setup.logPath();
  const std::string installed = std::string("kmmApplyActiveScheme: package ") + kLauncher + " scheme \"Default\": 1 controls installed";

  // The Tap dragged from (20, 30) to (60, 60) and saved.
  Rect editor = p.openEditor();
  Rect canvas = p.settledRenderArea();
  ASSERT_GT(canvas.w, 0);
  // The item is taken by its ring, below its centre, once it shows.
  p.screenWhen([&](const QImage& s) { return accentPixels(s, canvas.px(20), canvas.py(30), 34) > 20; });
  ASSERT_NO_FATAL_FAILURE(p.drag(canvas.px(20), canvas.py(30) + 14, canvas.px(60), canvas.py(60) + 14));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(p.screen(), "kmm_editor_moved").empty());
  const QPoint save = saveButton(editor);
  ASSERT_NO_FATAL_FAILURE(p.click(save.x(), save.y()));
  ASSERT_TRUE(p.installedTimes(installed, 2)) << lkvtest::readFile(log);
  std::vector<SavedTap> taps = savedTaps(folder + "UserFiles/" + kLauncher + ".cfg");
  ASSERT_EQ(taps.size(), 2u);  // the user's version and the provider's
  // The item follows the pointer only once the drag has started: the first of the drag's ten steps
  // is not followed, so the Tap lands up to a tenth of the way short.
  EXPECT_NEAR(taps[0].x, 60, 5);
  EXPECT_NEAR(taps[0].y, 60, 4);
  ASSERT_NO_FATAL_FAILURE(closeEditor(p, editor));
  ASSERT_NO_FATAL_FAILURE(expectAPlays(p, taps[0].x, taps[0].y));

  // Reset to default: the Tap stands at (20, 30) again.
  editor = p.openEditor();
  canvas = p.settledRenderArea();
  const QPoint reset = resetButton(editor);
  ASSERT_NO_FATAL_FAILURE(p.click(reset.x(), reset.y()));
  ASSERT_NO_FATAL_FAILURE(accept(p, "Reset to default", "kmm_editor_reset_prompt"));
  ASSERT_TRUE(p.installedTimes(installed, 3)) << lkvtest::readFile(log);
  QImage shot = p.screenWhen([&](const QImage& s) {
    return accentPixels(s, canvas.px(20), canvas.py(30), 34) > 20 && accentPixels(s, canvas.px(60), canvas.py(60), 20) == 0;
  });
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(shot, "kmm_editor_reset").empty());
  EXPECT_GT(accentPixels(shot, canvas.px(20), canvas.py(30), 34), 20);
  EXPECT_EQ(accentPixels(shot, canvas.px(60), canvas.py(60), 20), 0);
  ASSERT_NO_FATAL_FAILURE(closeEditor(p, editor));
  ASSERT_NO_FATAL_FAILURE(expectAPlays(p, 20, 30));

  // The cloud holds a newer Default with the Tap at (40, 50).
  cloud.answer("POST", "/get_cfg_info", 200,
               json::serialize(json::object{{"success", true},
                                            {"cfg_file_url", {{"normal", cloud.url() + "/cfg/launcher.cfg"},
                                                              {"last_updated_at", std::to_string(kNewerSecs)}}}}));
  cloud.answer("GET", "/cfg/launcher.cfg", 200, defaultScheme(40, 50, "2030-01-01 00:00:00"));
  editor = p.openEditor();
  canvas = p.settledRenderArea();
  const QPoint update = cloudUpdateButton(editor);
  ASSERT_NO_FATAL_FAILURE(p.click(update.x(), update.y()));
  ASSERT_NO_FATAL_FAILURE(accept(p, "Update control schemes", "kmm_editor_update_prompt"));
  ASSERT_TRUE(waitForText(log, std::string("kmmUpdateUiOnCfgUpdate: package ") + kLauncher + ": CFG has been updated", kWaitMs))
      << lkvtest::readFile(log);
  // The canvas draws the updated scheme once the update reaches it, which a loaded machine delays.
  for (int i = 0; i < kWaitMs / 100; ++i) {
    shot = p.screen();
    if (accentPixels(shot, canvas.px(40), canvas.py(50), 34) > 20) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(shot, "kmm_editor_cloud_updated").empty());
  EXPECT_GT(accentPixels(shot, canvas.px(40), canvas.py(50), 34), 20);
  ASSERT_NO_FATAL_FAILURE(closeEditor(p, editor));
  ASSERT_NO_FATAL_FAILURE(expectAPlays(p, 40, 50));
  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(p.player.wait(kWaitMs)), 0);
}

}  // namespace
