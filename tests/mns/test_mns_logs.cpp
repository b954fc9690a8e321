// The macro activity log shared by all instances: the writer's rewrite of the file (newest first, the
// newest 100, other keys kept, odd entries written back as read), an unusable file kept aside, the
// notice to starting and running instances only, the Logs tab's model and its reload behind the macro
// manager window, and the seed corpus of the file's fuzz target.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSignalSpy>

#include <array>
#include <filesystem>

#include "core_app.h"
#include "fuzz_replay.h"
#include "log_capture.h"
#include "mns/mns_history.h"
#include "mns_fixture.h"
#include "wait_until.h"

// Drives the macro activity log from end to end: an event goes in through mnsLogMacroEvent,
// mnsFlushMacroLogs waits for the writer, and the test then reads the file back from disk. The
// fixture replaces two services, the list of instance states and the change notice, so a notice
// becomes a recorded line that taken() hands over. A flush has to come before a look at the file,
// and drain() before a look at a model reloaded through the event loop. The function declared here
// is the fuzz target's entry, which a later test runs over the stored seed inputs.
bool mnsFuzzLogsOne(const uint8_t* data, size_t size);

namespace mnstest {
namespace {

// The player's QML root as the module sees it: the manager window property and the two functions;
// each call notes how many rows the Logs tab's model holds at that moment.
class FakeMainWindow : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* pMacroManagerWindow MEMBER managerWindow)

 public:
  QObject* managerWindow = nullptr;
  Q_INVOKABLE void fDestroyMacroManagerWindow() {
    // Recorded before the pointer is cleared, so "open" tells the state the caller found.
    record(fmt::format("destroy (open {}, rows {})", managerWindow != nullptr, rows()));
    managerWindow = nullptr;
  }
  Q_INVOKABLE void fOpenMacroManagerWindow() {
    record(fmt::format("open (rows {})", rows()));
    // A non-null pointer is all that marks the window as open here, so the object's own address
    // will do.
    managerWindow = this;
  }

 private:
  // -1 tells "no model yet" apart from a model with 0 rows.
  static int rows() {
    const auto& model = mnsCtx().historyViewModel;
    return model ? model->rowCount() : -1;
  }
};

namespace fs = std::filesystem;

std::string logsPath() { return mnsMacroFolder() + "/MacroLogs.json"; }

// The doubled braces are fmt's escape for a single one. The arguments go in unescaped, so a quote
// or backslash in them would break the JSON.
std::string entryText(const std::string& time, const std::string& activity, int status) {
  return fmt::format(R"({{"Timestamp":"{}","Activity":"{}","Source":"Pie64","Status":{},"Success":true}})", time,
                     activity, status);
}

// 2024-01-02 03:04:05 local time, in microseconds since 1970.
int64_t localUs(int minute = 4) {
  // Built from a local date instead of a fixed epoch number, so the log text is 20240102T030405 in
  // whatever time zone the test runs. A minute of 1 gives 03:01:05; the factor 1000 turns Qt's
  // milliseconds into microseconds.
  return QDateTime(QDate(2024, 1, 2), QTime(3, minute, 5)).toMSecsSinceEpoch() * 1000;
}

class MnsLogsTest : public MnsTest {
 protected:
  void SetUp() override {
    MnsTest::SetUp();
    lkvtest::coreApp();
    // Starts with an empty folder, since several tests count or list the files in it.
    fs::remove_all(mnsMacroFolder());
    fs::create_directories(mnsMacroFolder());
    MnsServices& s = mnsServices();
    s.instanceStates = [] {
      // One instance for each state from 0 to 4, named after it, so a recorded notice shows which
      // states were picked.
      return std::vector<std::pair<std::string, uint32_t>>{{"Run", 0}, {"Start", 1}, {"Ready", 2}, {"Stop", 3}, {"Off", 4}};
    };
    // Records the client's server name in place of sending, which lets a test compare the notices
    // and their order.
    s.macroLogsChanged = [](IpcClient* c) { record("2021 " + c->serverName); };
  }
  void TearDown() override {
    // Entries still waiting must be written before the next test empties the folder. The drain
    // after it runs reloads already queued while this test's context is still in place.
    ASSERT_TRUE(mnsFlushMacroLogs(20000));
    drain();
    MnsTest::TearDown();
  }
  static void drain() {
    // Several passes, so that work queued by one pass gets its turn in the next. This does not
    // wait for another thread, so flush first when the writer is to queue something.
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  }
  // Reads from disk on each call. A missing "Logs", or one that is no array, comes out as an empty
  // array, so a size of 0 does not tell these cases apart.
  static QJsonArray logs() { return parseObject(lkvtest::readFile(logsPath())).value("Logs").toArray(); }
};

TEST_F(MnsLogsTest, TheWriterPutsNewEntriesOnTopAndWritesBackWhatItRead) {
  struct Case {
    const char* what;
    std::string file;      // empty: no file
    std::string expected;  // compact "Logs" after one entry "Farm" (status 2)
  };
  // The same values as the event logged in the loop: localUs() with its default minute gives
  // exactly this time text.
  const std::string newest = entryText("20240102T030405", "Farm", 2);
  const Case cases[] = {
      {"no file", "", "[" + newest + "]"},
      {"file order kept under the new entry",
       R"({"Logs":[)" + entryText("20240101T000002", "B", 0) + "," + entryText("20240101T000001", "A", 1) + "]}",
       "[" + newest + "," + entryText("20240101T000002", "B", 0) + "," + entryText("20240101T000001", "A", 1) + "]"},
      {"status 7 and an unparsable time written back as read (the time empty)",
       R"({"Logs":[)" + entryText("yesterday", "Odd", 7) + "]}", "[" + newest + "," + entryText("", "Odd", 7) + "]"},
      {"Logs missing", R"({"Other":1})", "[" + newest + "]"},
  };
  // The check after the loop reads the file left by the last case, so the case with "Other" has to
  // stay last.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(logsPath());
    if (!c.file.empty()) lkvtest::writeFile(logsPath(), c.file);
    mnsLogMacroEvent(localUs(), "Farm", "Pie64", 2, true);
    ASSERT_TRUE(mnsFlushMacroLogs(20000));
    // Both sides pass through QJsonDocument, so spacing and key order do not count, but the values
    // and the order of entries do.
    EXPECT_EQ(QJsonDocument(logs()).toJson(QJsonDocument::Compact).toStdString(),
              QJsonDocument::fromJson(QByteArray::fromStdString(c.expected)).toJson(QJsonDocument::Compact).toStdString());
  }
  // Other top-level keys survive.
  EXPECT_EQ(parseObject(lkvtest::readFile(logsPath())).value("Other").toInt(), 1);
}

TEST_F(MnsLogsTest, MembersTheWriterDoesNotUseAreWrittenBackAsTheFileHadThem) {
  // Integers beyond a double's 53 bits, a number's own form, escapes, nesting, a key given twice, and
  // "Logs" where the file had it.
  const std::string file = R"({ "x": 9007199254740993, "Big" :7777777777777777777,"Form": 1.50e+3,)"
                           R"( "Esc\u0041": "a\"b\u00e9", "Nest": {"n": [1, 2.0, {"m": -0.0}]},)"
                           "\n\t\"Logs\": [" + entryText("20240101T000001", "A", 1) + R"(], "Dup": 1, "Dup": 2})";
  lkvtest::writeFile(logsPath(), file);
  mnsLogMacroEvent(localUs(), "Farm", "Pie64", 2, true);
  ASSERT_TRUE(mnsFlushMacroLogs(20000));
  const std::string written = lkvtest::readFile(logsPath());
  // Cuts the output in three: the text before "Logs" and the text after it are compared byte for
  // byte, the entries between them by parsing.
  const std::string logsStart = "    \"Logs\": [\n";
  const size_t logsAt = written.find(logsStart);
  ASSERT_NE(logsAt, std::string::npos) << written;
  EXPECT_EQ(written.substr(0, logsAt),
            "{\n    \"x\": 9007199254740993,\n    \"Big\": 7777777777777777777,\n    \"Form\": 1.50e+3,\n"
            "    \"Esc\\u0041\": \"a\\\"b\\u00e9\",\n    \"Nest\": {\"n\": [1, 2.0, {\"m\": -0.0}]},\n")
      << written;
  const std::string tail = "\n    ],\n    \"Dup\": 1,\n    \"Dup\": 2\n}\n";
  // Guards the subtraction below: the sizes are unsigned, so a shorter output would wrap round to
  // a huge offset.
  ASSERT_GE(written.size(), tail.size());
  EXPECT_EQ(written.substr(written.size() - tail.size()), tail) << written;
  ASSERT_EQ(logs().size(), 2);
  EXPECT_EQ(logs()[1].toObject().value("Activity").toString(), "A");
}

TEST_F(MnsLogsTest, TheFileKeepsTheNewest100AndTheGoldenForm) {
  std::string file = R"({"Keep":"me","Logs":[)";
  // Fills the file to the limit, newest first: i = 0 makes M99 and i = 99 makes M0. One more entry
  // makes 101, so the last one must go.
  for (int i = 0; i < 100; ++i) file += (i ? "," : "") + entryText(fmt::format("20240101T0000{:02}", 99 - i), fmt::format("M{}", 99 - i), 0);
  lkvtest::writeFile(logsPath(), file + "]}");
  mnsLogMacroEvent(localUs(), "Newest", "Pie64", 3, false);
  ASSERT_TRUE(mnsFlushMacroLogs(20000));
  const QJsonArray written = logs();
  ASSERT_EQ(written.size(), 100);
  EXPECT_EQ(written[0].toObject().value("Activity").toString(), "Newest");
  EXPECT_EQ(written[1].toObject().value("Activity").toString(), "M99");
  EXPECT_EQ(written[99].toObject().value("Activity").toString(), "M1");  // M0, the oldest, is gone

  // Without an old file the bytes depend on this single entry alone, which makes them fit for a
  // byte comparison.
  fs::remove(logsPath());
  mnsLogMacroEvent(localUs(), "Farm run", "Pie64 (2)", 4, false);
  ASSERT_TRUE(mnsFlushMacroLogs(20000));
  // With the variable set, the golden file is replaced by the present output and the comparison
  // below cannot fail. Look at the changed golden file before keeping it.
  if (std::getenv("LKV_UPDATE_GOLDEN")) lkvtest::writeFile(std::string(LKV_MNS_GOLDEN_DIR) + "/macro_logs.json", lkvtest::readFile(logsPath()));
  EXPECT_EQ(lkvtest::readFile(logsPath()), lkvtest::readFile(std::string(LKV_MNS_GOLDEN_DIR) + "/macro_logs.json"));
}

TEST_F(MnsLogsTest, AnUnusableFileIsKeptAsideAndRewritten) {
  // Three ways to be unusable: no JSON at all, "Logs" of the wrong type, and well-formed JSON
  // whose padding alone is 1 MiB, which shows that size by itself is enough.
  for (const std::string& bad : {std::string("{ nope"), std::string(R"({"Logs":"x"})"),
                                R"({"Logs":[],"pad":")" + std::string(1024 * 1024, 'x') + "\"}"}) {
    fs::remove_all(mnsMacroFolder());
    fs::create_directories(mnsMacroFolder());
    lkvtest::writeFile(logsPath(), bad);
    mnsLogMacroEvent(localUs(), "Farm", "Pie64", 0, true);
    ASSERT_TRUE(mnsFlushMacroLogs(20000));
    EXPECT_EQ(logs().size(), 1);
    int copies = 0;
    // The folder was emptied for this round, so exactly one kept file belongs to this bad input,
    // and it must hold the same bytes.
    for (const auto& e : fs::directory_iterator(mnsMacroFolder()))
      if (e.path().filename().string().rfind("MacroLogs.json.bad-", 0) == 0) {
        ++copies;
        EXPECT_EQ(lkvtest::readFile(e.path().string()), bad);
      }
    EXPECT_EQ(copies, 1);
  }
}

// A damaged log of any size is moved aside, not copied: a sparse file of 2 GiB costs no disk and must
// not come to cost 2 GB, nor the time to write them.
TEST_F(MnsLogsTest, AnUnusableFileOfAnySizeIsMovedAsideNotCopied) {
  {
    const int fd = ::open(logsPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Extends the file without writing, which leaves a hole. The cast comes first so that the
    // product is worked out in off_t: 2147483648 is one more than a 32-bit int can hold.
    ASSERT_EQ(::ftruncate(fd, off_t(2) * 1024 * 1024 * 1024), 0);
    ::close(fd);
  }
  // The inode number is noted beforehand: a rename keeps it, while a copy would get a new one.
  struct stat before{};
  ASSERT_EQ(::stat(logsPath().c_str(), &before), 0);
  mnsLogMacroEvent(localUs(), "Farm", "Pie64", 0, true);
  ASSERT_TRUE(mnsFlushMacroLogs(20000));
  EXPECT_EQ(logs().size(), 1);
  int kept = 0;
  blkcnt_t blocks = 0;
  for (const auto& e : fs::directory_iterator(mnsMacroFolder())) {
    struct stat st{};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    // Sums up the whole folder, the new log included, so a stray temporary copy would show as
    // well.
    blocks += st.st_blocks;
    if (e.path().filename().string().rfind("MacroLogs.json.bad-", 0) != 0) continue;
    ++kept;
    EXPECT_EQ(st.st_ino, before.st_ino) << "the damaged file itself is kept, not a copy";
    EXPECT_EQ(st.st_size, before.st_size);
  }
  EXPECT_EQ(kept, 1);
  // st_blocks counts units of 512 bytes, so the folder must stay under 2048 of them, or 1 MiB.
  EXPECT_LT(blocks * 512, 1024 * 1024) << "the folder came to use disk";
}

TEST_F(MnsLogsTest, ALinkOutOfTheMacroFolderIsNeitherReadNorWritten) {
  const std::string outside = lkvtest::makeTempDir("outside");
  lkvtest::writeFile(outside + "/notes.txt", "my notes");
  const std::string log = R"({"Logs":[)" + entryText("20240101T000001", "Old", 0) + "]}";
  lkvtest::writeFile(outside + "/logs.json", log);
  const struct {
    const char* what;
    std::string target;
  } cases[] = {{"a user's text file", outside + "/notes.txt"},
               {"a log elsewhere", outside + "/logs.json"},
               {"a dangling link", outside + "/none.json"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(mnsMacroFolder());
    fs::create_directories(mnsMacroFolder());
    fs::create_symlink(c.target, logsPath());
    lkvtest::LogCapture capture;
    mnsLoadMacroLogs();
    // The second target is a well-formed log with one entry, so 0 rows there means that the link
    // was not followed, not that the content was bad.
    EXPECT_EQ(mnsCtx().historyViewModel->rowCount(), 0);
    mnsLogMacroEvent(localUs(), "Farm", "Pie64", 2, true);
    // The flush succeeds although nothing was written, and each round reports 1 entry: a refused
    // entry is given up and does not wait as one of a failed write does.
    ASSERT_TRUE(mnsFlushMacroLogs(20000));
    EXPECT_TRUE(capture.contains(XLOG_E, "leads out of the macro folder: refused"));
    EXPECT_TRUE(capture.contains(XLOG_E, "1 entries not written"));
    EXPECT_EQ(lkvtest::readFile(outside + "/notes.txt"), "my notes");
    EXPECT_EQ(lkvtest::readFile(outside + "/logs.json"), log);
    EXPECT_FALSE(fs::exists(outside + "/none.json"));
    EXPECT_TRUE(fs::is_symlink(logsPath()));
    // The link must be the only thing in the folder: nothing was set aside and no temporary file
    // was left.
    for (const auto& e : fs::directory_iterator(mnsMacroFolder())) EXPECT_EQ(e.path(), fs::path(logsPath()));
    EXPECT_EQ(taken(), Calls{}) << "nobody is told of a file that did not change";
  }
  // A link to a macro's events beside it is no log: it is moved aside, and the macro stays as it was.
  fs::remove(logsPath());
  const std::string macro = R"({"Events":[],"MacroSchemaVersion":3})";
  lkvtest::writeFile(mnsMacroFolder() + "/Farm.json", macro);
  // A relative target is resolved from the link's own folder, so this link stays inside the macro
  // folder and is judged by its content.
  fs::create_symlink("Farm.json", logsPath());
  mnsLogMacroEvent(localUs(), "Farm", "Pie64", 2, true);
  ASSERT_TRUE(mnsFlushMacroLogs(20000));
  EXPECT_EQ(lkvtest::readFile(mnsMacroFolder() + "/Farm.json"), macro);
  EXPECT_FALSE(fs::is_symlink(logsPath()));
  EXPECT_EQ(logs().size(), 1);
  for (const auto& e : fs::directory_iterator(mnsMacroFolder()))
    if (e.path().filename().string().rfind("MacroLogs.json.bad-", 0) == 0) fs::remove(e.path());
  // Drops the notices of the write that succeeded, so they do not count in a later comparison.
  taken();
  // A link to a file beside it is the log.
  fs::remove(logsPath());
  lkvtest::writeFile(mnsMacroFolder() + "/real.json", log);
  fs::create_symlink("real.json", logsPath());
  mnsLogMacroEvent(localUs(), "Farm", "Pie64", 2, true);
  ASSERT_TRUE(mnsFlushMacroLogs(20000));
  // Read through the link, the log now has the old entry and the new one, and the link has not
  // been replaced by a plain file.
  EXPECT_EQ(logs().size(), 2);
  EXPECT_TRUE(fs::is_symlink(logsPath()));
  taken();
}

// The failure is logged once, not at every attempt (a full disk would make two lines a second), and
// once more when the writes come back.
TEST_F(MnsLogsTest, EntriesOfAFailedWriteWaitAndLandInOrder) {
  lkvtest::LogCapture capture(XLOG_TAG_MNS);
  // Atomic because the hook may run on the writer's thread while this one polls the count.
  std::atomic<int> attempts{0};
  mnsSetMacroLogsTestHooks({{}, [&] { ++attempts; }, {}});
  // A folder where the file should be: every write fails until it goes.
  fs::create_directories(logsPath());
  mnsLogMacroEvent(localUs(1), "First", "Pie64", 0, true);
  mnsLogMacroEvent(localUs(2), "Second", "Pie64", 1, true);
  // The short limit is meant to run out: false says that entries are still waiting.
  EXPECT_FALSE(mnsFlushMacroLogs(300));
  EXPECT_EQ(taken(), Calls{}) << "nobody is told of a failed write";
  mnsLogMacroEvent(localUs(3), "Third", "Pie64", 2, true);
  // Lets at least three attempts fail, so that the single error line checked next proves that
  // repeats stay quiet.
  ASSERT_TRUE(lkvtest::waitUntil([&] { return attempts >= 3; }, 20000));
  EXPECT_EQ(capture.count(XLOG_E, "Failed to commit changes to file"), 1);
  fs::remove_all(logsPath());
  ASSERT_TRUE(mnsFlushMacroLogs(20000));
  // The hook refers to a local variable, so it is removed before the test returns.
  mnsSetMacroLogsTestHooks({});
  EXPECT_EQ(capture.count(XLOG_I, "the activity log is written again"), 1);
  const QJsonArray written = logs();
  // Exactly 3: the failed attempts neither lost an entry nor wrote one twice.
  ASSERT_EQ(written.size(), 3);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(written[i].toObject().value("Activity").toString(), QString(std::array{"Third", "Second", "First"}[i]));
}

TEST_F(MnsLogsTest, OnlyStartingAndRunningInstancesAreToldAndTheModelFollows) {
  mnsLogMacroEvent(localUs(), "Farm", "Pie64", 1, true);
  ASSERT_TRUE(mnsFlushMacroLogs(20000));
  // Of the five states only 1 and 2 are told, in the order of the list.
  EXPECT_EQ(taken(), (Calls{"2021 lkv_plr_Start_zyn", "2021 lkv_plr_Ready_zyn"}));
  drain();
  ASSERT_TRUE(mnsCtx().historyViewModel);
  const MnsMacroHistoryViewModel& model = *mnsCtx().historyViewModel;
  ASSERT_EQ(model.rowCount(), 1);
  EXPECT_EQ(model.data(model.index(0), MnsMacroHistoryViewModel::kStatus).toString(), "Stopped");
  EXPECT_EQ(model.data(model.index(0), MnsMacroHistoryViewModel::kTimestamp).toString(), "2024-01-02 03:04:05");

  // Another instance's change is read again on the GUI thread.
  lkvtest::writeFile(logsPath(), R"({"Logs":[)" + entryText("20240101T000001", "A", 7) + "," +
                                     entryText("x", "B", 0) + "]}");
  mnsOnMacroLogsChanged();
  drain();
  const MnsMacroHistoryViewModel& again = *mnsCtx().historyViewModel;
  ASSERT_EQ(again.rowCount(), 2);
  EXPECT_EQ(again.data(again.index(0), MnsMacroHistoryViewModel::kStatus).toString(), "");
  EXPECT_EQ(again.data(again.index(1), MnsMacroHistoryViewModel::kTimestamp).toString(), "");
  EXPECT_EQ(again.data(again.index(1), MnsMacroHistoryViewModel::kActivity).toString(), "B");
}

// The log a manager window shows is refilled in place: the window is neither closed nor opened again.
TEST_F(MnsLogsTest, AReloadRefillsTheShownLogAndLeavesTheManagerWindowAlone) {
  FakeMainWindow root;
  mnsCtx().mainWindow = &root;
  mnsLoadMacroLogs();
  // The address is kept to prove that later reloads fill this same object, which a view may be
  // bound to.
  const MnsMacroHistoryViewModel* shown = mnsCtx().historyViewModel.get();
  for (bool open : {false, true}) {
    SCOPED_TRACE(open ? "open" : "closed");
    root.managerWindow = open ? &root : nullptr;
    std::string file = R"({"Logs":[)";
    // 2 rows, then 3, so that each round's reload can be seen in the row count.
    for (int i = 0; i < (open ? 3 : 2); ++i) file += (i ? "," : "") + entryText("20240101T000001", "A", 0);
    lkvtest::writeFile(logsPath(), file + "]}");
    taken();
    mnsOnMacroLogsChanged();
    EXPECT_EQ(taken(), Calls{}) << "the reload runs on the GUI thread's loop";
    drain();
    EXPECT_EQ(taken(), Calls{});
    EXPECT_EQ(mnsCtx().historyViewModel.get(), shown);
    EXPECT_EQ(shown->rowCount(), open ? 3 : 2);
  }
  // The fake window lives on this function's stack, so the context must let go of it before
  // TearDown runs the event loop again.
  mnsCtx().mainWindow = nullptr;
}

TEST(MnsLogsFuzz, SeedCorpusReadsAndWritesBackTheSameEntries) {
  // The target's true becomes 0, the value for success. The lower bound of 5 inputs keeps an empty
  // or misplaced corpus folder from passing unnoticed.
  EXPECT_GE(lkvtest::replayCorpus(LKV_MNS_LOGS_CORPUS_DIR, [](const uint8_t* data, size_t size) {
              return mnsFuzzLogsOne(data, size) ? 0 : 1;
            }),
            5u);
}

TEST_F(MnsLogsTest, TheModelDropsItsOldestAtTheLimitAndShadesRows) {
  MnsMacroHistoryViewModel model;
  QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
  // Each entry goes in at the top. The 101st passes the limit of 100, so one row is removed, with
  // one notice, and it is M0.
  for (int i = 0; i < 101; ++i) {
    auto e = std::make_shared<MnsMacroHistoryInfo>();
    e->activity = QString("M%1").arg(i);
    model.insertHistoryInfo(e, 0);
  }
  EXPECT_EQ(model.rowCount(), 100);
  EXPECT_EQ(removed.count(), 1);
  EXPECT_EQ(model.entries().front()->activity, "M100");
  EXPECT_EQ(model.entries().back()->activity, "M1");
  // The shading alternates from the top row down, so it has to be right after insertions that
  // shifted all the older rows.
  EXPECT_TRUE(model.entries()[0]->oddColor);
  EXPECT_FALSE(model.entries()[1]->oddColor);
  EXPECT_FALSE(model.data(model.index(0), 6).isValid());
  // Each known status must survive the way to text and back; a text that is none of them gives -1.
  for (int status = 0; status <= 4; ++status)
    EXPECT_EQ(MnsMacroHistoryViewModel::statusFromText(MnsMacroHistoryViewModel::statusToText(status)), status);
  EXPECT_EQ(MnsMacroHistoryViewModel::statusFromText("Bogus"), -1);
  // The model takes the status as text and stores its number.
  EXPECT_TRUE(model.setData(model.index(0), "Paused", MnsMacroHistoryViewModel::kStatus));
  EXPECT_EQ(model.entries()[0]->status, kMnsLogPaused);
}

}  // namespace
}  // namespace mnstest

#include "test_mns_logs.moc"
