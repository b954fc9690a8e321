#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <set>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log_capture.h"
#include "save_fault.h"
#include "test_support.h"
#include "xpl/xfile_regular.h"
#include "xpl/xpl.h"

namespace fs = std::filesystem;

namespace {

class Xfile : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = lkvtest::makeTempDir("xfile"); }
  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

}  // namespace

TEST_F(Xfile, OpenModes) {
  struct Case {
    int mode;
    bool exists;
    int openResult;
    bool readable;
    bool writable;
    const char* after;  // content after writing "XY" through the handle
  };
  const Case cases[] = {
      {XFILE_READ, true, 0, true, false, "abc"},
      {XFILE_READ, false, XERR_NOENT, false, false, nullptr},
      {XFILE_READ_WRITE, true, 0, true, true, "XYc"},
      {XFILE_READ_WRITE, false, 0, true, true, "XY"},
      {XFILE_APPEND, true, 0, false, true, "abcXY"},
      {XFILE_APPEND, false, 0, false, true, "XY"},
      {XFILE_TRUNCATE, true, 0, true, true, "XY"},
      {XFILE_TRUNCATE, false, 0, true, true, "XY"},
      {XFILE_OPEN_EXISTING, true, 0, true, true, "XYc"},
      {XFILE_OPEN_EXISTING, false, XERR_NOENT, false, false, nullptr},
      {9, true, 0, true, false, "abc"},  // unknown modes read
      {0, false, XERR_NOENT, false, false, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = at("f" + std::to_string(n++));
    const std::string what = "mode " + std::to_string(c.mode) + (c.exists ? " existing" : " missing");
    if (c.exists) lkvtest::writeFile(path, "abc");
    void* h = nullptr;
    ASSERT_EQ(xfileOpen(&h, path, c.mode), c.openResult) << what;
    if (c.openResult) {
      EXPECT_EQ(h, nullptr) << what;
      EXPECT_FALSE(fs::exists(path)) << what;
      continue;
    }
    char b[4];
    size_t got = 0;
    EXPECT_EQ(xfileWinntRead(&h, b, 1, &got) == 0, c.readable) << what;
    ASSERT_EQ(xfileWinntSeek(&h, 0, 0, nullptr), 0) << what;
    EXPECT_EQ(xfileWriteAll(&h, "XY", 2) == 0, c.writable) << what;
    EXPECT_EQ(xfileClose(&h), 0) << what;
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(lkvtest::readFile(path), c.after) << what;
  }
}

TEST_F(Xfile, OpenCreatesMissingFoldersExceptForReading) {
  void* h = nullptr;
  EXPECT_EQ(xfileOpen(&h, dir_ + "\\r\\s\\f.txt", XFILE_READ), XERR_NOENT);
  EXPECT_FALSE(fs::exists(at("r")));
  ASSERT_EQ(xfileOpen(&h, dir_ + "\\a\\b/c\\f.txt", XFILE_READ_WRITE), 0);
  ASSERT_EQ(xfileWriteAll(&h, "hi", 2), 0);
  ASSERT_EQ(xfileClose(&h), 0);
  EXPECT_EQ(lkvtest::readFile(at("a/b/c/f.txt")), "hi");
  EXPECT_EQ(xfileClose(&h), XERR_BADF);
}

TEST_F(Xfile, AppendGoesToTheEndEvenAfterAnotherWriter) {
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(xfileOpen(&a, at("log"), XFILE_APPEND), 0);
  ASSERT_EQ(xfileOpen(&b, at("log"), XFILE_APPEND), 0);
  size_t w = 0;
  ASSERT_EQ(xfileWrite(&a, "A", 1, &w), 0);
  EXPECT_EQ(w, 1u);
  ASSERT_EQ(xfileWrite(&b, "BB", 2, &w), 0);
  ASSERT_EQ(xfileWrite(&a, "C", 1, &w), 0);
  xfileClose(&a);
  xfileClose(&b);
  EXPECT_EQ(lkvtest::readFile(at("log")), "ABBC");
}

TEST_F(Xfile, ReadAllAndSizes) {
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  void* h = nullptr;
  ASSERT_EQ(xfileOpen(&h, at("d"), XFILE_TRUNCATE), 0);
  ASSERT_EQ(xfileWriteAll(&h, data.data(), data.size()), 0);
  uint64_t size = 0;
  ASSERT_EQ(xfileGetSize(&h, &size), 0);
  EXPECT_EQ(size, data.size());
  uint64_t pos = 0;
  ASSERT_EQ(xfileWinntSeek(&h, -10, 2, &pos), 0);
  EXPECT_EQ(pos, data.size() - 10);
  ASSERT_EQ(xfileWinntSeek(&h, 0, 0, nullptr), 0);
  std::string back(data.size(), '\0');
  ASSERT_EQ(xfileReadAll(&h, back.data(), back.size()), 0);
  EXPECT_EQ(back, data);
  // At the end of the file a read for more returns at once with an error instead of waiting.
  char more[8];
  EXPECT_EQ(xfileReadAll(&h, more, sizeof more), XERR_NODATA);
  EXPECT_EQ(xfileReadAll(&h, more, 0), 0);
  xfileClose(&h);
  ASSERT_EQ(xfileStatSize(at("d"), &size), 0);
  EXPECT_EQ(size, data.size());
  EXPECT_EQ(xfileStatSize(at("none"), &size), XERR_NOENT);
}

// Files that others write: only regular ones within the bound are read, and nothing waits.
TEST_F(Xfile, ReadRegularRefusesOtherKindsAndOversizedFilesUnread) {
  lkvtest::writeFile(at("small"), "abc");
  lkvtest::writeFile(at("empty"), "");
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  fs::create_directory(at("dir"));
  // Sparse: its size costs no disk and, refused unread, no memory.
  lkvtest::writeFile(at("huge"), "");
  fs::resize_file(at("huge"), 120u << 20);
  struct Case {
    const char* name;
    uint64_t maxBytes;
    int result;
    const char* text;
  };
  const Case cases[] = {
      {"small", 3, 0, "abc"},         {"small", 2, XERR_FBIG, ""}, {"empty", 0, 0, ""},
      {"fifo", 1 << 20, XERR_INVAL, ""}, {"dir", 1 << 20, XERR_INVAL, ""}, {"huge", 8u << 20, XERR_FBIG, ""},
      {"missing", 1 << 20, XERR_NOENT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " bound " + std::to_string(c.maxBytes));
    std::string text = "unchanged";
    EXPECT_EQ(xfileReadRegular(at(c.name), c.maxBytes, &text), c.result);
    EXPECT_EQ(text, c.result == 0 ? c.text : "unchanged");
  }
  void* handle = nullptr;
  EXPECT_EQ(xfileOpenRegular(&handle, at("fifo")), XERR_INVAL);
  EXPECT_EQ(handle, nullptr);
  ASSERT_EQ(xfileOpenRegular(&handle, at("small")), 0);
  char buffer[3];
  EXPECT_EQ(xfileReadAll(&handle, buffer, 3), 0);
  EXPECT_EQ(xfileClose(&handle), 0);
}

TEST_F(Xfile, ExistsDeleteFolders) {
  lkvtest::writeFile(at("f"), "x");
  EXPECT_EQ(xfileExists(at("f")), 0);
  EXPECT_EQ(xfileExists(dir_), 0);
  EXPECT_EQ(xfileExists(at("missing")), XERR_NOENT);
  EXPECT_EQ(xfileExists(at("f/below")), XERR_NOTDIR);
  EXPECT_EQ(xfileDelete(at("f")), 0);
  EXPECT_EQ(xfileDelete(at("f")), 0);  // a missing file counts as deleted
  EXPECT_EQ(xfileMkdirRecursive(dir_ + "\\p\\ q \\r", 0), 0);
  EXPECT_TRUE(fs::is_directory(at("p/ q /r")));
  EXPECT_EQ(xfileWinntMkdir(at("p")), 0);  // existing folder
  EXPECT_EQ(xfileRmdir(at("p")), XERR_NOTEMPTY);
  EXPECT_EQ(xfileRmdir(at("p/ q /r")), 0);
  EXPECT_FALSE(fs::exists(at("p/ q /r")));
}

TEST_F(Xfile, FullPath) {
  std::string full;
  const std::string cwd = fs::current_path().string();
  ASSERT_EQ(xfileWinntFullPath("a\\b\\..\\c", &full), 0);
  EXPECT_EQ(full, cwd + "/a/c");
  ASSERT_EQ(xfileWinntFullPath("/x/./y//z", &full), 0);
  EXPECT_EQ(full, "/x/y/z");
}

TEST_F(Xfile, MoveReplacesTargetAndFollowsOpenHandles) {
  lkvtest::writeFile(at("new"), "new");
  lkvtest::writeFile(at("old"), "old");
  void* h = nullptr;
  ASSERT_EQ(xfileOpen(&h, at("new"), XFILE_APPEND), 0);
  ASSERT_EQ(xfileMove(at("new"), at("old")), 0);
  // The handle still refers to the moved file.
  ASSERT_EQ(xfileWriteAll(&h, "+", 1), 0);
  xfileClose(&h);
  EXPECT_EQ(lkvtest::readFile(at("old")), "new+");
  EXPECT_FALSE(fs::exists(at("new")));
}

TEST_F(Xfile, MoveOfMissingSourceWarnsAndFails) {
  const std::string log = at("x.log");
  ASSERT_EQ(xlogSetLogFile(log), 0);
  ASSERT_EQ(xlogSetLevels("*:E XFILE:W"), 0);
  EXPECT_EQ(xfileMove(at("missing"), at("to")), XERR_NOENT);
  EXPECT_NE(lkvtest::readFile(log).find(" W: Error in flushing file " + at("missing") + " to disk. Error = 2\n"),
            std::string::npos)
      << lkvtest::readFile(log);
}

// A move whose source cannot be flushed to disk (here a folder, which a rename would move) is refused.
TEST_F(Xfile, MoveAfterAFailedFlushIsRefused) {
  fs::create_directory(at("folder"));
  lkvtest::writeFile(at("folder/x"), "x");
  fs::create_directory(at("target"));
  EXPECT_EQ(xfileMove(at("folder"), at("target")), XERR_ISDIR);
  EXPECT_TRUE(fs::exists(at("folder/x")));
  EXPECT_TRUE(fs::is_empty(at("target")));
}

TEST_F(Xfile, CopyRefusesAnExistingTarget) {
  lkvtest::writeFile(at("src"), "source");
  lkvtest::writeFile(at("dst"), "keep");
  EXPECT_EQ(xfileWinntCopy(at("src"), at("dst")), XERR_EXIST);
  EXPECT_EQ(lkvtest::readFile(at("dst")), "keep");
  EXPECT_EQ(xfileWinntCopy(at("src"), at("copy")), 0);
  EXPECT_EQ(lkvtest::readFile(at("copy")), "source");
  EXPECT_EQ(xfileWinntCopy(at("none"), at("copy2")), XERR_NOENT);
  EXPECT_FALSE(fs::exists(at("copy2")));
}

TEST_F(Xfile, LinkAndFlush) {
  lkvtest::writeFile(at("a"), "data");
  EXPECT_EQ(xfileWinntLink(at("a"), at("b")), 0);
  EXPECT_EQ(fs::hard_link_count(at("a")), 2u);
  EXPECT_EQ(xfileWinntLink(at("a"), at("b")), XERR_EXIST);
  EXPECT_EQ(xfileWinntFlush(at("a")), 0);
  EXPECT_EQ(xfileWinntFlush(at("zz")), XERR_NOENT);
}

// ---- Saving a file whole

namespace {

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// A failure at any step of a save (a full disk at the write or only at the flush, a rename refused)
// leaves the old file byte for byte and no temporary file, reports the error and logs it.
TEST_F(Xfile, ASaveThatFailsAnywhereKeepsTheOldFile) {
  const std::string old = "the user's data\n";
  const std::string data(100000, 'x');
  const struct {
    int step;
    int err;
  } cases[] = {{XFILE_SAVE_OPEN, XERR_NOSPC}, {XFILE_SAVE_WRITE, XERR_NOSPC}, {XFILE_SAVE_FLUSH, XERR_NOSPC},
               {XFILE_SAVE_FLUSH, XERR_IO},   {XFILE_SAVE_RENAME, XERR_ACCES}, {XFILE_SAVE_WRITE, XERR_FBIG}};
  for (const auto& c : cases) {
    SCOPED_TRACE("step " + std::to_string(c.step) + " err " + std::to_string(c.err));
    lkvtest::writeFile(at("MetaData.json"), old);
    lkvtest::LogCapture log;
    lkvtest::SaveFault fault(c.step, c.err);
    EXPECT_EQ(xfileSaveWhole(at("MetaData.json"), data.data(), data.size(), UINT64_MAX), c.err);
    EXPECT_EQ(fault.hits(), 1);
    EXPECT_EQ(lkvtest::readFile(at("MetaData.json")), old);
    EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"MetaData.json"});
    EXPECT_EQ(log.count(XLOG_E, "Saving " + at("MetaData.json") + " failed"), 1);
  }
  // Without a fault: replaced whole, its mode kept.
  fs::permissions(at("MetaData.json"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_EQ(xfileSaveWhole(at("MetaData.json"), data.data(), data.size(), data.size()), 0);
  EXPECT_EQ(lkvtest::readFile(at("MetaData.json")), data);
  EXPECT_EQ(fs::status(at("MetaData.json")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"MetaData.json"});
}

// Nothing is written larger than its reader takes back.
TEST_F(Xfile, ASaveLargerThanItsReaderTakesIsRefused) {
  lkvtest::writeFile(at("f"), "old");
  lkvtest::LogCapture log;
  EXPECT_EQ(xfileSaveWhole(at("f"), "12345", 5, 4), XERR_FBIG);
  EXPECT_EQ(lkvtest::readFile(at("f")), "old");
  EXPECT_EQ(log.count(XLOG_E, "more than the 4 its reader accepts"), 1);
  EXPECT_EQ(xfileSaveWhole(at("f"), "1234", 4, 4), 0);
  EXPECT_EQ(lkvtest::readFile(at("f")), "1234");
}

// A save into a folder another writer fills replaces a link under the name with the file; an ordinary
// save writes through the link, as a save of the user's own file does.
TEST_F(Xfile, ASaveHereReplacesALinkAndAnOrdinarySaveFollowsIt) {
  lkvtest::writeFile(at("elsewhere"), "outside");
  fs::create_symlink(at("elsewhere"), at("here.json"));
  ASSERT_EQ(xfileSaveWholeHere(at("here.json"), "new", 3, 3), 0);
  EXPECT_FALSE(fs::is_symlink(at("here.json")));
  EXPECT_EQ(lkvtest::readFile(at("here.json")), "new");
  EXPECT_EQ(lkvtest::readFile(at("elsewhere")), "outside");

  fs::create_symlink(at("elsewhere"), at("through.json"));
  ASSERT_EQ(xfileSaveWhole(at("through.json"), "via", 3, 3), 0);
  EXPECT_TRUE(fs::is_symlink(at("through.json")));
  EXPECT_EQ(lkvtest::readFile(at("elsewhere")), "via");
}

// The temporary file of a save is created, never opened: a second name of another file planted where
// the temporary one goes (in a folder the guest writes) is neither truncated nor written through, and
// the name the save picks itself is not one a planter can know beforehand.
TEST_F(Xfile, ASavesTemporaryFileIsCreatedExclusively) {
  lkvtest::writeFile(at("private"), "the user's");
  fs::create_hard_link(at("private"), at("planted.tmp"));
  lkvtest::writeFile(at("shared.json"), "old");
  EXPECT_EQ(xfileSaveWhole(at("shared.json"), "guest", 5, 5, at("planted.tmp")), XERR_EXIST);
  EXPECT_EQ(lkvtest::readFile(at("private")), "the user's");
  EXPECT_EQ(lkvtest::readFile(at("shared.json")), "old");

  // The names the saves choose: this process's id and count, then bits no other process can tell.
  fs::remove(at("planted.tmp"));
  const std::string old = at("shared.json") + "." + std::to_string(getpid()) + "-";
  for (int k = 0; k < 4; ++k) fs::create_hard_link(at("private"), old + std::to_string(k) + ".tmp");
  ASSERT_EQ(xfileSaveWhole(at("shared.json"), "new", 3, 3), 0);
  EXPECT_EQ(lkvtest::readFile(at("shared.json")), "new");
  EXPECT_EQ(lkvtest::readFile(at("private")), "the user's");
}

// Over the process's file-size limit a write fails (the signal ignored, as the player does): the old
// file stays. A process killed between the write and the rename leaves the old file too.
TEST_F(Xfile, AFileSizeLimitOrAKillBeforeTheRenameKeepsTheOldFile) {
  const std::string old(10000, 'o');
  const std::string data(200000, 'n');
  lkvtest::writeFile(at("limited"), old);
  lkvtest::writeFile(at("killed"), old);
  const std::string helper = std::string(XPL_TEST_HELPER_DIR) + "/xpl-test-helper";
  const auto run = [&](std::vector<std::string> args) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> argv{const_cast<char*>(helper.c_str())};
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(helper.c_str(), argv.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  };
  const int limited = run({"save", at("limited"), std::to_string(data.size()), "65536"});
  EXPECT_TRUE(WIFEXITED(limited) && WEXITSTATUS(limited) == XERR_FBIG) << limited;
  EXPECT_EQ(lkvtest::readFile(at("limited")), old);
  const int killed = run({"savekill", at("killed"), std::to_string(data.size())});
  EXPECT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed;
  EXPECT_EQ(lkvtest::readFile(at("killed")), old);
}

// What a save killed before its rename left is removed by the next save of the file; a temporary file
// of a process that still runs, and names of other forms, are not.
TEST_F(Xfile, TheNextSaveRemovesWhatAKilledSaveLeft) {
  lkvtest::writeFile(at("kept"), "old");
  const pid_t pid = ::fork();
  if (pid == 0) {
    xfileSetSaveHook([](const std::string&, int step) {
      if (step == XFILE_SAVE_RENAME) ::raise(SIGKILL);
      return 0;
    });
    xfileSaveWhole(at("kept"), "new", 3, 100);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  const auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  };
  ASSERT_EQ(names().size(), 2u) << "the killed save's temporary file";
  const std::string running = "kept." + std::to_string(::getppid()) + "-0-0123456789abcdef.tmp";
  for (const std::string& other : {running, std::string("kept.notes.tmp"), std::string("kept.1x-0-0123456789abcdef.tmp"),
                                   std::string("other.99999999-0-0123456789abcdef.tmp")})
    lkvtest::writeFile(at(other), "x");
  ASSERT_EQ(xfileSaveWhole(at("kept"), "newer", 5, 100), 0);
  EXPECT_EQ(names(), (std::set<std::string>{"kept", running, "kept.notes.tmp", "kept.1x-0-0123456789abcdef.tmp",
                                            "other.99999999-0-0123456789abcdef.tmp"}));
  EXPECT_EQ(lkvtest::readFile(at("kept")), "newer");
}

// A new file never replaces what holds its name: a file, a link (nothing is written through it).
TEST_F(Xfile, ASaveOfANewFileReplacesNothing) {
  lkvtest::writeFile(at("mine.json"), "the user's own");
  lkvtest::writeFile(at("elsewhere"), "precious");
  fs::create_symlink(at("elsewhere"), at("link.json"));
  for (const char* name : {"mine.json", "link.json"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(xfileSaveNew(at(name), "new", 3, UINT64_MAX), XERR_EXIST);
  }
  EXPECT_EQ(lkvtest::readFile(at("mine.json")), "the user's own");
  EXPECT_EQ(lkvtest::readFile(at("elsewhere")), "precious");
  EXPECT_TRUE(fs::is_symlink(at("link.json")));
  EXPECT_EQ(xfileSaveNew(at("free.json"), "new", 3, UINT64_MAX), 0);
  EXPECT_EQ(lkvtest::readFile(at("free.json")), "new");
  EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"elsewhere", "free.json", "link.json", "mine.json"}));
}
