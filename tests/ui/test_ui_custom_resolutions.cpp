// The custom-resolution list of the display settings, over a configuration file of the test's own.
#include <gtest/gtest.h>

#include <filesystem>

#include "conf/conf.h"
#include "log_capture.h"
#include "stats_recorder.h"
#include "test_support.h"
#include "ui/ui_backend.h"
#include "ui_test_app.h"

namespace {

UiBackend& resolutionsBackend() {
  lkvtest::uiTestApp();
  static UiBackend* b = new UiBackend(nullptr);
  return *b;
}

// Instances Pie64_2 (current), Pie64 and Nougat64; the list as given. Returns the file's path.
std::string loadResolutions(const std::string& list, const std::string& more = {}) {
  const std::string path = lkvtest::makeTempDir("conf") + "/larkvale.conf";
  lkvtest::writeFile(path, "lkv.custom_resolutions=\"" + list + "\"\nlkv.locale=\"en-US\"\n" +
                               "lkv.instance.Pie64_2.fb_width=\"1920\"\nlkv.instance.Pie64.fb_width=\"1280\"\n" +
                               "lkv.instance.Nougat64.fb_width=\"800\"\n" + more);
  EXPECT_EQ(confInit(path, false, false), 0);
  EXPECT_EQ(confSetCurrentInstance("Pie64_2"), 0);
  return path;
}

QStringList stored() {
  QStringList out;
  for (const std::string& entry : confGetList("lkv.custom_resolutions")) out << QString::fromStdString(entry);
  return out;
}

TEST(UiCustomResolutions, ListAndRowsFollowTheStoredText) {
  UiBackend& b = resolutionsBackend();
  EXPECT_EQ(b.getRowsCount(), -1);  // nothing read yet
  struct Case {
    const char* text;
    QStringList list;
    int rows;
  } cases[] = {
      {"", {}, -1},
      {"1920 x 1080", {"1920 x 1080"}, 1},
      {"1 x 1,2 x 2,3 x 3", {"1 x 1", "2 x 2", "3 x 3"}, 1},
      {"1 x 1,2 x 2,3 x 3,4 x 4", {"1 x 1", "2 x 2", "3 x 3", "4 x 4"}, 2},
      {"1 x 1,,3 x 3", {"1 x 1", "", "3 x 3"}, 1},
      {"a,", {"a", ""}, 1},
  };
  for (const Case& c : cases) {
    loadResolutions(c.text);
    EXPECT_EQ(b.getCustomResolutionList(), c.list) << c.text;
    EXPECT_EQ(b.getRowsCount(), c.rows) << c.text;
  }
  // The rows come from the list as last read, not from the file.
  loadResolutions("1 x 1,2 x 2,3 x 3,4 x 4");
  b.getCustomResolutionList();
  loadResolutions("");
  EXPECT_EQ(b.getRowsCount(), 2);
}

TEST(UiCustomResolutions, AddAndRemoveCommitTheListAlone) {
  UiBackend& b = resolutionsBackend();
  const std::string path = loadResolutions("1280 x 720");
  b.confSetString("lkv.locale", "de-DE");  // a user's unsaved edit on another page
  lkvtest::StatsRecorder stats;
  b.setCustomResolutionList("1920 x 1080");
  b.setCustomResolutionList("1920 x 1080");  // no duplicate test here
  EXPECT_EQ(stats.count("/stats/miscellaneousstats: CustomResolution, , Display, 1920 x 1080, 5.11.40.1003, zyn, , Pie64"),
            2);
  // The file holds the new list; the unrelated edit is still only pending.
  EXPECT_NE(lkvtest::readFile(path).find("1280 x 720,1920 x 1080,1920 x 1080"), std::string::npos);
  EXPECT_EQ(lkvtest::readFile(path).find("de-DE"), std::string::npos);
  EXPECT_TRUE(b.confIsPropModified("lkv.locale"));
  EXPECT_FALSE(b.confIsPropModified("lkv.custom_resolutions"));
  // The cache is refreshed by the page, not by the add.
  EXPECT_EQ(b.getRowsCount(), -1);

  // Removing a twice-listed entry removes the first; an unlisted text changes nothing.
  loadResolutions("1920 x 1080,1280 x 720,1920 x 1080");
  b.confSetString("lkv.locale", "de-DE");
  b.updateCustomResolutionList("1920 x 1080");
  EXPECT_EQ(stored(), QStringList({"1280 x 720", "1920 x 1080"}));
  EXPECT_EQ(b.getRowsCount(), 1);  // refilled
  b.updateCustomResolutionList("1920x1080");
  b.updateCustomResolutionList("1280 X 720");
  EXPECT_EQ(stored(), QStringList({"1280 x 720", "1920 x 1080"}));
  EXPECT_TRUE(b.confIsPropModified("lkv.locale"));
  confReload();
  EXPECT_EQ(stored(), QStringList({"1280 x 720", "1920 x 1080"}));
}

// A list the file cannot take: the add and the removal say so, and stay pending for the next commit.
TEST(UiCustomResolutions, AnAddOrRemovalThatCannotBeSavedSaysSo) {
  UiBackend& b = resolutionsBackend();
  const std::string path = loadResolutions("1280 x 720");
  // A folder where the configuration's temporary file goes: the commit fails.
  std::filesystem::create_directories(path + "-temp");
  lkvtest::StatsRecorder stats;
  EXPECT_FALSE(b.setCustomResolutionList("1920 x 1080"));
  EXPECT_FALSE(b.updateCustomResolutionList("1280 x 720"));
  std::filesystem::remove_all(path + "-temp");
  EXPECT_EQ(stats.countHolding("CustomResolution"), 0);
  EXPECT_NE(lkvtest::readFile(path).find("\"1280 x 720\""), std::string::npos);
  EXPECT_TRUE(b.confIsPropModified("lkv.custom_resolutions"));
  EXPECT_EQ(stored(), QStringList({"1920 x 1080"}));
  EXPECT_TRUE(b.confCommitKeys({"lkv.custom_resolutions"}));
}

TEST(UiCustomResolutions, DeleteIsBlockedOnlyByAnotherInstanceShowingIt) {
  UiBackend& b = resolutionsBackend();
  struct Case {
    const char* instances;  // flags and sizes of the configured instances
    const char* resolution;
    bool canDelete;
  } cases[] = {
      // The current instance alone shows it.
      {"lkv.instance.Pie64_2.custom_resolution_selected=\"1\"\nlkv.instance.Pie64_2.fb_height=\"1080\"\n",
       "1920 x 1080", true},
      // Another instance shows it.
      {"lkv.instance.Pie64.custom_resolution_selected=\"1\"\nlkv.instance.Pie64.fb_width=\"1920\"\n"
       "lkv.instance.Pie64.fb_height=\"1080\"\n",
       "1920 x 1080", false},
      {"lkv.instance.Pie64.custom_resolution_selected=\"1\"\nlkv.instance.Pie64.fb_width=\"1920\"\n"
       "lkv.instance.Pie64.fb_height=\"1080\"\n",
       " 1920x1080 ", false},
      // Same size, flag cleared.
      {"lkv.instance.Pie64.custom_resolution_selected=\"0\"\nlkv.instance.Pie64.fb_width=\"1920\"\n"
       "lkv.instance.Pie64.fb_height=\"1080\"\n",
       "1920 x 1080", true},
      // Flag set, another size.
      {"lkv.instance.Nougat64.custom_resolution_selected=\"1\"\nlkv.instance.Nougat64.fb_height=\"1080\"\n",
       "1920 x 1080", true},
      // Without two numbers nothing can be matched.
      {"lkv.instance.Pie64.custom_resolution_selected=\"1\"\n", "1280", true},
      {"lkv.instance.Pie64.custom_resolution_selected=\"1\"\n", "x 1280 x", true},
      {"lkv.instance.Pie64.custom_resolution_selected=\"1\"\n", "wide x tall", true},
      {"lkv.instance.Pie64.custom_resolution_selected=\"1\"\n", "", true},
  };
  for (const Case& c : cases) {
    loadResolutions("", c.instances);
    EXPECT_EQ(b.checkIfResCanBeDeleted(c.resolution), c.canDelete) << c.instances << c.resolution;
  }
}

TEST(UiCustomResolutions, SaveCheckMatchesTheExactText) {
  UiBackend& b = resolutionsBackend();
  struct Case {
    const char* list;
    int width, height;
    bool listed;
  } cases[] = {
      {"1920 x 1080", 1920, 1080, true},   {"1920x1080", 1920, 1080, false}, {"1920  x 1080", 1920, 1080, false},
      {"1080 x 1920", 1920, 1080, false},  {"", 1920, 1080, false},          {"800 x 600,-5 x 0", -5, 0, true},
      {"01920 x 1080", 1920, 1080, false},
  };
  for (const Case& c : cases) {
    loadResolutions(c.list);
    EXPECT_EQ(b.checkIfResCanBeSaved(c.width, c.height), c.listed) << c.list;
  }
}

}  // namespace
