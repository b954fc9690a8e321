// Committing or dropping the changes of some keys only, as handlers that change a setting on their own
// do while a settings page may hold unsaved edits.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "conf_test_util.h"

using conftest::ConfTest;
using conftest::clearLogs;
using conftest::logged;

namespace {

// Whether the file holds this whole line.
bool fileHas(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

TEST_F(ConfTest, PartialCommitWritesOnlyItsKeysAndLeavesTheRestPending) {
  ASSERT_EQ(load("lkv.locale=\"de\"\nlkv.country=\"AT\"\nlkv.instance.Pie64.dpi=\"320\"\n"
                 "lkv.instance.Old.dpi=\"160\"\n"),
            0);
  ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
  confSetString("lkv.locale", "en");  // a user's unsaved edit
  confDeleteInstance("Old");          // an unsaved deletion
  confSetI32("lkv.instance.Pie64.cpus", 4);
  confSetInstanceString("android_google_ad_id", "ad-1");
  // Meanwhile another process changed a key nobody here touched.
  lkvtest::writeFile(path, "lkv.locale=\"de\"\nlkv.country=\"CH\"\nlkv.instance.Pie64.dpi=\"320\"\n"
                           "lkv.instance.Old.dpi=\"160\"\n");

  EXPECT_EQ(confGetInstanceKey("android_google_ad_id"), "lkv.instance.Pie64.android_google_ad_id");
  ASSERT_EQ(confCommitKeys({confGetInstanceKey("android_google_ad_id"), "lkv.instance.Pie64.cpus"}), 0);
  std::string text = file();
  EXPECT_TRUE(fileHas(text, "lkv.instance.Pie64.android_google_ad_id=\"ad-1\""));
  EXPECT_TRUE(fileHas(text, "lkv.instance.Pie64.cpus=\"4\""));
  EXPECT_TRUE(fileHas(text, "lkv.country=\"CH\""));
  EXPECT_TRUE(fileHas(text, "lkv.locale=\"de\""));
  EXPECT_TRUE(fileHas(text, "lkv.instance.Old.dpi=\"160\""));
  EXPECT_FALSE(std::filesystem::exists(path + "-temp"));
  // The other changes are still pending and still read back.
  EXPECT_FALSE(confIsInstancePropModified("cpus"));
  EXPECT_TRUE(confIsPropModified("lkv.locale"));
  EXPECT_TRUE(confIsPropModified("lkv.instance.Old.dpi"));
  EXPECT_EQ(confGetString("lkv.locale"), "en");

  // The next full commit writes them.
  ASSERT_EQ(confCommit(), 0);
  text = file();
  EXPECT_TRUE(fileHas(text, "lkv.locale=\"en\""));
  EXPECT_EQ(text.find("lkv.instance.Old."), std::string::npos);
  EXPECT_TRUE(fileHas(text, "lkv.instance.Pie64.cpus=\"4\""));
  EXPECT_FALSE(confIsModified());
}

TEST_F(ConfTest, PartialCommitOfKeysWithoutChangesWritesNothing) {
  ASSERT_EQ(load("lkv.locale=\"de\"\n"), 0);
  confSetString("lkv.country", "AT");
  confSetString("lkv.locale", "de");  // pending, but the value it already has
  const std::string before = file();
  const ino_t inode = inodeOf(path);
  clearLogs();
  EXPECT_EQ(confCommitKeys({"lkv.locale", "lkv.enable_adb_access"}), 0);
  EXPECT_EQ(confCommitKeys({}), 0);
  EXPECT_TRUE(logged("No changes of lkv.enable_adb_access, lkv.locale in conf file, so nothing to commit."));
  EXPECT_FALSE(logged("confCommitKeys args"));
  EXPECT_EQ(file(), before);
  EXPECT_EQ(inodeOf(path), inode);  // not even rewritten with the same bytes
  EXPECT_TRUE(confIsPropModified("lkv.country"));
}

TEST_F(ConfTest, FailedPartialCommitKeepsItsKeysPending) {
  ASSERT_EQ(load("lkv.locale=\"de\"\n"), 0);
  confSetString("lkv.country", "AT");
  confSetString("lkv.locale", "en");
  std::filesystem::remove(path);
  EXPECT_EQ(confCommitKeys({"lkv.country"}), -1);
  EXPECT_FALSE(std::filesystem::exists(path));
  lkvtest::writeFile(path, "lkv.locale=\"de\"\n");
  // A temporary file that cannot be made (its name taken by a folder) fails the commit without
  // writing the committed keys.
  confSetString("lkv.ui_scale_factor", "1.50");
  std::filesystem::create_directory(path + "-temp");
  EXPECT_NE(confCommitKeys({"lkv.country", "lkv.ui_scale_factor"}), 0);
  EXPECT_EQ(file(), "lkv.locale=\"de\"\n");
  EXPECT_TRUE(confIsPropModified("lkv.country"));
  std::filesystem::remove(path + "-temp");

  confDiscardKeys({"lkv.ui_scale_factor"});
  ASSERT_EQ(confCommitKeys({"lkv.country", "lkv.ui_scale_factor"}), 0);
  EXPECT_TRUE(fileHas(file(), "lkv.country=\"AT\""));
  EXPECT_TRUE(fileHas(file(), "lkv.locale=\"de\""));
  EXPECT_TRUE(confIsPropModified("lkv.locale"));
}

TEST_F(ConfTest, DiscardKeysDropsOnlyTheirChanges) {
  ASSERT_EQ(load("lkv.locale=\"de\"\nlkv.instance.Pie64.dpi=\"320\"\n"), 0);
  confSetString("lkv.locale", "en");
  confSetString("lkv.country", "AT");
  confDeleteInstance("Pie64");
  EXPECT_EQ(confDiscardKeys({"lkv.locale", "lkv.instance.Pie64.dpi", "lkv.not_pending"}), 0);
  EXPECT_EQ(confGetString("lkv.locale"), "de");
  EXPECT_FALSE(confIsPropModified("lkv.instance.Pie64.dpi"));
  EXPECT_TRUE(confIsPropModified("lkv.instance.Pie64.cpus"));
  EXPECT_EQ(confGetString("lkv.country"), "AT");
  ASSERT_EQ(confCommit(), 0);
  const std::string text = file();
  EXPECT_TRUE(fileHas(text, "lkv.locale=\"de\""));
  EXPECT_TRUE(fileHas(text, "lkv.country=\"AT\""));
  EXPECT_TRUE(fileHas(text, "lkv.instance.Pie64.dpi=\"320\""));
  EXPECT_EQ(text.find("lkv.instance.Pie64.cpus"), std::string::npos);
}

// A commit writes the file without holding the store's own lock, so values keep changing while it
// writes: a value set meanwhile stays pending and is neither lost nor taken back by the commit's end,
// and commits and reloads of several threads neither deadlock nor drop a change.
TEST_F(ConfTest, ValuesSetWhileOtherThreadsCommitAreNeitherLostNorTakenBack) {
  ASSERT_EQ(load("lkv.locale=\"de\"\nlkv.instance.Pie64.dpi=\"320\"\n"), 0);
  ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
  constexpr int kRounds = 60;
  std::atomic<bool> done{false};
  std::atomic<int> takenBack{0};
  int lastCpus = 0;
  // One thread keeps changing a value and reading it back, another commits it now and then by itself
  // (its own key only), while a third commits everything and reloads.
  std::thread setter([&] {
    for (int i = 1; !done; ++i) {
      confSetI32("lkv.instance.Pie64.cpus", i);
      for (int read = 0; read < 200; ++read)
        if (confGetI32("lkv.instance.Pie64.cpus") != i) ++takenBack;
      if (i % 50 == 0) confCommitKeys({"lkv.instance.Pie64.cpus"});
      lastCpus = i;
    }
  });
  std::thread full([&] {
    for (int i = 0; i < kRounds; ++i) {
      confSetString("lkv.locale", "l" + std::to_string(i));
      confCommit();
      if (i % 10 == 0) confReload();
      if (confGetString("lkv.locale") != "l" + std::to_string(i)) ++takenBack;
    }
    done = true;
  });
  full.join();
  setter.join();
  EXPECT_EQ(takenBack, 0);
  ASSERT_EQ(confCommit(), 0);
  EXPECT_FALSE(confIsModified());
  EXPECT_EQ(confGetI32("lkv.instance.Pie64.cpus"), lastCpus);
  EXPECT_EQ(confGetString("lkv.locale"), "l" + std::to_string(kRounds - 1));
  const std::string text = file();
  EXPECT_TRUE(fileHas(text, "lkv.instance.Pie64.cpus=\"" + std::to_string(lastCpus) + "\"")) << text;
  EXPECT_TRUE(fileHas(text, "lkv.locale=\"l" + std::to_string(kRounds - 1) + "\"")) << text;
}
