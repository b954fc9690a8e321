// The files shared by running instances, between peer processes. The metadata file: three peers add,
// change and remove macros, add folders, drag macros and folders and delete folders with what they
// hold, at random at the same time; once quiet, the file and every peer's tree agree, nothing added is
// lost and nothing removed comes back, names stay unique, every macro has its event file and no
// peer's tree ever broke its invariants. An add in one peer reaches the others' lists quickly, and two default-named adds at
// one moment keep both macros. The activity log: four peers log 25 entries each while they edit
// macros, and every entry lands once, in its peer's order, with every reader of the file finding a
// whole file; a peer killed while it holds the log's lock, or a player start while it is held, never
// lets two writers in at once or keeps the others waiting.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QJsonDocument>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "mns/mns_history.h"
#include "mns/mns_metadata.h"
#include "mns_fixture.h"

extern char** environ;

namespace mnstest {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
constexpr auto kReachBound = std::chrono::milliseconds(3000);  // everything runs slower under the sanitizer
#else
constexpr auto kReachBound = std::chrono::milliseconds(1000);
#endif

// A peer process, killed and reaped when the test ends however it ends.
struct Peer {
  pid_t pid = -1;
  explicit Peer(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
  }
  ~Peer() { kill(); }
  void kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
  }
  bool running() const {
    int status = 0;
    return pid > 0 && waitpid(pid, &status, WNOHANG) == 0;
  }
};

template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds bound = std::chrono::milliseconds(180000)) {
  const auto deadline = SteadyClock::now() + bound;
  while (!condition()) {
    if (SteadyClock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string readIfThere(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The file's rows as the peers write their lists: "name loops" for a macro, "name / #id" for a folder,
// indented by two blanks a nesting level.
bool fileList(std::string& out) {
  MnsMetaDocument doc;
  std::vector<std::unique_ptr<MnsMacroInfo>> records;
  bool hasOrganization = false;
  const std::string bytes = readIfThere(mnsMacroFolder() + "/MetaData.json");
  if (mnsParseMetaData(QByteArray::fromStdString(bytes), doc, records, hasOrganization) != 0) return false;
  std::map<QString, int> loops;
  for (const auto& r : records) loops[r->name] = r->loopNumber;
  out.clear();
  std::map<int, int> levels;
  for (const auto& row : doc.rows) {
    const auto parent = levels.find(row.parentFolder);
    const int level = parent == levels.end() ? 0 : parent->second + 1;
    levels[row.id] = level;
    out += std::string(static_cast<size_t>(2 * level), ' ') + row.name.toStdString() + " " +
           (row.isFolder ? "/ #" + std::to_string(row.id) : std::to_string(loops[row.name])) + "\n";
  }
  return true;
}

// A list without its folders' ids.
std::string withoutIds(const std::string& list) {
  std::string out;
  std::istringstream in(list);
  for (std::string line; std::getline(in, line);) {
    const size_t id = line.rfind(" / #");
    out += (id == std::string::npos ? line : line.substr(0, id + 2)) + "\n";
  }
  return out;
}

// One line of a peer's operations: a folder's carry its id.
struct Op {
  long long time;
  std::string kind, name;
  int id = -1;
};

std::vector<Op> readOps(const std::string& text) {
  std::vector<Op> out;
  std::istringstream in(text);
  Op op;
  while (in >> op.time >> op.kind && std::getline(in >> std::ws, op.name)) {
    op.id = -1;
    if (op.name.rfind('#', 0) == 0) {
      const size_t space = op.name.find(' ');
      op.id = std::stoi(op.name.substr(1, space - 1));
      op.name = space == std::string::npos ? "" : op.name.substr(space + 1);
    }
    out.push_back(op);
  }
  return out;
}

class MnsPeersTest : public MnsTest {
 protected:
  // The configuration lists `count` peers.
  void configure(int count) {
    // Names of this test's own: a killed peer leaves its socket file behind.
    static int run = 0;
    ++run;
    names_.clear();
    for (int i = 0; i < count; ++i) names_.push_back(fmt::format("Peer{}x{}", run, i));
    fs::remove_all(mnsMacroFolder());
    dir_ = lkvtest::makeTempDir("peers");
    confPath_ = dir_ + "/larkvale.conf";
    std::string conf;
    for (const std::string& name : names_) conf += fmt::format("lkv.instance.{}.dpi=\"240\"\n", name);
    lkvtest::writeFile(confPath_, conf);
  }

  // Starts the peers `which` (indices into names_) with these options and waits until they are ready.
  void startPeers(const std::vector<int>& which, int operations, const std::vector<std::string>& options) {
    for (int i : which) {
      std::vector<std::string> args{LKV_MNS_PEER, confPath_, names_[i], dir_, std::to_string(1000 + i),
                                    std::to_string(operations)};
      args.insert(args.end(), options.begin(), options.end());
      peers_.push_back(std::make_unique<Peer>(args));
    }
    bool died = false;
    ASSERT_TRUE(waitFor([&] {
      for (const auto& peer : peers_) died = died || (peer->pid > 0 && !peer->running());
      if (died) return true;
      for (int i : which)
        if (!fs::exists(at(names_[i], ".ready"))) return false;
      return true;
    })) << "the peers did not all see each other running";
    ASSERT_FALSE(died) << "a peer ended early";
  }

  void start(int operations, int count = 3, const std::vector<std::string>& options = {}) {
    configure(count);
    std::vector<int> all(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) all[static_cast<size_t>(i)] = i;
    startPeers(all, operations, options);
  }

  std::string at(const std::string& name, const char* what) const { return dir_ + "/" + name + what; }

  bool allHave(const char* what) const {
    for (const std::string& name : names_)
      if (!fs::exists(at(name, what))) return false;
    return true;
  }

  // Waits until every peer's list equals the file's; the file's list.
  std::string quiet() {
    std::string file;
    const bool agreed = waitFor([&] {
      if (!fileList(file)) return false;
      for (const std::string& name : names_)
        if (readIfThere(at(name, ".list")) != file) return false;
      return true;
    });
    EXPECT_TRUE(agreed) << "file:\n" << file << "\nfirst peer:\n" << readIfThere(at(names_[0], ".list"));
    for (const auto& peer : peers_) EXPECT_TRUE(peer->running());
    return file;
  }

  std::vector<Op> ops() const {
    std::vector<Op> out;
    for (const std::string& name : names_)
      for (const Op& op : readOps(readIfThere(at(name, ".ops")))) out.push_back(op);
    std::sort(out.begin(), out.end(), [](const Op& a, const Op& b) { return a.time < b.time; });
    return out;
  }

  // Every peer's operations on `name`, oldest first: "<steady ns> <peer> <kind>" lines.
  std::string history(const std::string& name) const {
    std::vector<std::pair<long long, std::string>> lines;
    for (const std::string& peer : names_)
      for (const Op& op : readOps(readIfThere(at(peer, ".ops"))))
        if (op.name == name)
          lines.emplace_back(op.time, std::to_string(op.time) + " " + peer + " " + op.kind +
                                          (op.id >= 0 ? " #" + std::to_string(op.id) : ""));
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const auto& line : lines) text += line.second + "\n";
    return text;
  }

  // The last macro a peer added (or the last operation of another kind).
  std::string lastAdded(const std::string& name, const char* kind = "add") const {
    std::string last;
    for (const Op& op : readOps(readIfThere(at(name, ".ops"))))
      if (op.kind == kind) last = op.name;
    return last;
  }

  // Gives the peers `which` the command at one moment: each file is renamed into place.
  void command(const std::vector<int>& which, const char* what) {
    for (int i : which) lkvtest::writeFile(at(names_[static_cast<size_t>(i)], ".cmd.new"), what);
    for (int i : which) fs::rename(at(names_[static_cast<size_t>(i)], ".cmd.new"), at(names_[static_cast<size_t>(i)], ".cmd"));
  }

  // Once the peers' random operations are done and quiet: the file and every tree agree, every macro
  // whose last add or removal was an add is there once, with its event file, every folder made and
  // not deleted is there under its id (a folder is the one of its id: a stale peer's deletion or move
  // of a folder the file no longer holds touches no other of its name), names stay unique ignoring
  // case, and nothing else is there; no peer's tree broke an invariant. The macros' names present.
  std::map<std::string, bool> checkMacrosAgree() {
    const std::string file = quiet();
    std::map<std::string, bool> expected;
    std::set<int> made, deleted;
    for (const Op& op : ops()) {
      if (op.kind == "add" || op.kind == "remove") expected[op.name] = op.kind == "add";
      if (op.kind == "folder") made.insert(op.id);
      if (op.kind == "rmdir") deleted.insert(op.id);
    }
    std::set<std::string> listed, folded;
    std::set<int> folders;
    std::istringstream rows(file);
    std::string line;
    while (std::getline(rows, line)) {
      const size_t indent = line.find_first_not_of(' ');
      const size_t folder = line.rfind(" / #");
      const std::string name = folder != std::string::npos ? line.substr(indent, folder - indent)
                                                           : line.substr(indent, line.rfind(' ') - indent);
      EXPECT_TRUE(folded.insert(QString::fromStdString(name).toCaseFolded().toStdString()).second) << name;
      if (folder != std::string::npos) {
        const int id = std::stoi(line.substr(folder + 4));
        folders.insert(id);
        EXPECT_TRUE(made.count(id) && !deleted.count(id)) << name << " #" << id << ":\n" << history(name);
        continue;
      }
      listed.insert(name);
      EXPECT_TRUE(fs::exists(mnsMacroFolder() + "/" + name + ".json")) << name;
    }
    for (const std::string& name : names_)
      EXPECT_FALSE(fs::exists(at(name, ".faults"))) << name << ": " << readIfThere(at(name, ".faults"));
    EXPECT_FALSE(expected.empty());
    for (const auto& [name, present] : expected) EXPECT_EQ(listed.count(name) == 1, present) << name << ":\n" << history(name);
    EXPECT_EQ(listed.size(), static_cast<size_t>(std::count_if(expected.begin(), expected.end(),
                                                               [](const auto& e) { return e.second; })));
    for (const int id : made)
      if (!deleted.count(id)) EXPECT_EQ(folders.count(id), 1u) << "folder #" << id << " made and never deleted";
    return expected;
  }

  std::vector<std::string> names_;
  std::string dir_, confPath_;
  std::vector<std::unique_ptr<Peer>> peers_;
};

// The activities of the activity log, newest first; false when the file is there but no whole log.
bool logActivities(std::vector<std::string>& out) {
  out.clear();
  const std::string path = mnsMacroFolder() + "/MacroLogs.json";
  if (!fs::exists(path)) return true;
  MnsMacroLogsFile file;
  std::vector<MnsMacroHistoryInfo> entries;
  if (!mnsParseMacroLogs(QByteArray::fromStdString(readIfThere(path)), file, entries) ||
      !file.object.value("Logs").isArray())
    return false;
  for (const MnsMacroHistoryInfo& e : entries) out.push_back(e.activity.toStdString());
  return true;
}

// The lines of a list, in any order.
std::multiset<std::string> lines(const std::string& text) {
  std::istringstream in(text);
  std::multiset<std::string> out;
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST_F(MnsPeersTest, RandomEditsOfThreePeersEndInOneListWithNothingLost) {
  ASSERT_NO_FATAL_FAILURE(start(40));
  lkvtest::writeFile(dir_ + "/go", "");
  ASSERT_TRUE(waitFor([&] { return allHave(".done"); }));
  const std::map<std::string, bool> expected = checkMacrosAgree();
  std::set<std::string> kinds;
  for (const Op& op : ops()) kinds.insert(op.kind);
  for (const char* kind : {"add", "remove", "change", "folder", "move", "rmdir"}) EXPECT_EQ(kinds.count(kind), 1u) << kind;

  // One more add in Peer0 reaches the others' lists.
  const auto t0 = SteadyClock::now();
  lkvtest::writeFile(at(names_[0], ".cmd"), "add");
  std::string added;
  ASSERT_TRUE(waitFor([&] { return !(added = lastAdded(names_[0])).empty() && expected.count(added) == 0; }));
  const bool reached = waitFor(
      [&] {
        for (const std::string& name : {names_[1], names_[2]}) {
          const std::string list = readIfThere(at(name, ".list"));
          if (list.find(added + " 1\n") == std::string::npos) return false;
        }
        return true;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kReachBound));
  EXPECT_TRUE(reached) << "after " << std::chrono::duration<double>(SteadyClock::now() - t0).count() << " s";
}

// Twelve peers at once meet each other's edits far more often: folders deleted or closed by one while
// another drops rows into them. No tree ever breaks, and all end in one list.
TEST_F(MnsPeersTest, TwelvePeersEditingAtOnceKeepEveryTreeWhole) {
  ASSERT_NO_FATAL_FAILURE(start(40, 12));
  lkvtest::writeFile(dir_ + "/go", "");
  ASSERT_TRUE(waitFor([&] { return allHave(".done"); }));
  checkMacrosAgree();
}

TEST_F(MnsPeersTest, TwoDefaultNamedAddsAtOneMomentKeepBothMacros) {
  ASSERT_NO_FATAL_FAILURE(start(0));
  command({1, 2}, "add");
  std::string first, second;
  ASSERT_TRUE(waitFor([&] {
    first = lastAdded(names_[1]);
    second = lastAdded(names_[2]);
    return !first.empty() && !second.empty();
  }));
  EXPECT_NE(QString::fromStdString(first).toCaseFolded(), QString::fromStdString(second).toCaseFolded());
  const std::string file = quiet();
  EXPECT_NE(file.find(first + " 1\n"), std::string::npos) << file;
  EXPECT_NE(file.find(second + " 1\n"), std::string::npos) << file;
  EXPECT_TRUE(fs::exists(mnsMacroFolder() + "/" + first + ".json"));
  EXPECT_TRUE(fs::exists(mnsMacroFolder() + "/" + second + ".json"));
}

TEST_F(MnsPeersTest, TwoNewFoldersAtOneMomentGetTwoNames) {
  ASSERT_NO_FATAL_FAILURE(start(0));
  command({0, 1, 2}, "folder");
  std::vector<std::string> made(3);
  ASSERT_TRUE(waitFor([&] {
    for (size_t i = 0; i < 3; ++i)
      if ((made[i] = lastAdded(names_[i], "folder")).empty()) return false;
    return true;
  }));
  EXPECT_EQ(std::set<std::string>(made.begin(), made.end()),
            (std::set<std::string>{"New folder", "New folder (1)", "New folder (2)"}));
  EXPECT_EQ(lines(withoutIds(quiet())), (std::multiset<std::string>{"New folder /", "New folder (1) /", "New folder (2) /"}));
}

// Three peers stop a recording each while another process holds the names' lock past the claim's
// wait: no recording is dropped, and once the lock is free each becomes a macro of its own name with
// its events.
TEST_F(MnsPeersTest, ThreeRecordingsStoppedBehindAHeldLockAreAllKeptUnderThreeNames) {
  ASSERT_NO_FATAL_FAILURE(start(0));
  XmutexNamed held;
  ASSERT_EQ(held.init(utlGetObjectName("mns_metadata")), 0);
  held.lock();
  command({0, 1, 2}, "record");
  EXPECT_TRUE(waitFor([&] {
    for (const std::string& name : names_)
      if (lastAdded(name, "stopped").empty()) return false;
    return true;
  }));
  // Longer than a claim waits: every peer's first claim gave up.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  const auto macroFiles = [] {
    std::set<std::string> files;
    for (const auto& e : fs::directory_iterator(mnsMacroFolder()))
      if (e.path().filename().string().rfind("Macro (", 0) == 0) files.insert(e.path().filename().string());
    return files;
  };
  EXPECT_TRUE(macroFiles().empty());
  held.unlock();
  EXPECT_EQ(lines(quiet()), (std::multiset<std::string>{"Macro (1) 1", "Macro (2) 1", "Macro (3) 1"}));
  EXPECT_EQ(macroFiles(), (std::set<std::string>{"Macro (1).json", "Macro (2).json", "Macro (3).json"}));
  for (const std::string& macro : macroFiles()) {
    const QJsonDocument events = QJsonDocument::fromJson(QByteArray::fromStdString(readIfThere(mnsMacroFolder() + "/" + macro)));
    EXPECT_EQ(events.object().value("Events").toArray().size(), 2) << macro;
  }
}

TEST_F(MnsPeersTest, FourPeersLogTwentyFiveEntriesEachWhileEditingMacros) {
  ASSERT_NO_FATAL_FAILURE(start(20, 4, {"--log", "25"}));
  lkvtest::writeFile(dir_ + "/go", "");
  // A reader takes no lock: whenever the file is there, it is a whole log.
  int reads = 0;
  std::vector<std::string> activities;
  ASSERT_TRUE(waitFor([&] {
    ++reads;
    EXPECT_TRUE(logActivities(activities)) << "read " << reads;
    return allHave(".logged") && allHave(".done");
  }));
  ASSERT_TRUE(logActivities(activities));
  ASSERT_EQ(activities.size(), 100u) << joined(activities);
  std::map<std::string, int> previous;  // per peer, the index of its entry seen last (newest first)
  std::set<std::string> seen;
  for (const std::string& activity : activities) {
    EXPECT_TRUE(seen.insert(activity).second) << activity << " twice";
    const size_t hash = activity.find(" #");
    ASSERT_NE(hash, std::string::npos) << activity;
    const std::string peer = activity.substr(0, hash);
    const int index = std::stoi(activity.substr(hash + 2));
    if (previous.count(peer)) {
      EXPECT_LT(index, previous[peer]) << peer << " out of order:\n" << joined(activities);
    }
    previous[peer] = index;
  }
  EXPECT_EQ(previous.size(), 4u);
  EXPECT_FALSE(fs::exists(dir_ + "/overlap")) << readIfThere(dir_ + "/overlap");
  // Every peer was told and shows the file's entries.
  const std::string file = joined(activities);
  EXPECT_TRUE(waitFor([&] {
    for (const std::string& name : names_)
      if (readIfThere(at(name, ".history")) != file) return false;
    return true;
  })) << "file:\n" << file << "\nlast peer:\n" << readIfThere(at(names_[3], ".history"));
  checkMacrosAgree();
}

TEST_F(MnsPeersTest, APeerKilledWhileHoldingTheLogsLockDelaysTheOthersAtMostFiveSeconds) {
  configure(3);
  ASSERT_NO_FATAL_FAILURE(startPeers({0}, 0, {"--alone", "--log", "1", "--hold"}));
  ASSERT_NO_FATAL_FAILURE(startPeers({1, 2}, 0, {"--alone", "--log", "5"}));
  lkvtest::writeFile(at(names_[0], ".go"), "");
  ASSERT_TRUE(waitFor([&] { return fs::exists(at(names_[0], ".holding")); }));
  for (int i : {1, 2}) lkvtest::writeFile(at(names_[i], ".go"), "");
  ASSERT_TRUE(waitFor([&] { return fs::exists(at(names_[1], ".waiting")) && fs::exists(at(names_[2], ".waiting")); }));
  peers_[0]->kill();
  const auto killed = SteadyClock::now();
  ASSERT_TRUE(waitFor([&] { return fs::exists(at(names_[1], ".logged")) && fs::exists(at(names_[2], ".logged")); }));
  const double delay = std::chrono::duration<double>(SteadyClock::now() - killed).count();
  EXPECT_LE(delay, 5.0);
  std::vector<std::string> activities;
  ASSERT_TRUE(logActivities(activities));
  std::sort(activities.begin(), activities.end());
  std::vector<std::string> expected;
  for (int i : {1, 2})
    for (int k = 0; k < 5; ++k) expected.push_back(fmt::format("{} #{}", names_[i], k));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(activities, expected) << "the killed holder wrote nothing";
}

TEST_F(MnsPeersTest, APlayerStartWhileTheLogIsLockedKeepsTheWritersApart) {
  configure(3);
  ASSERT_NO_FATAL_FAILURE(startPeers({0}, 0, {"--alone", "--log", "1", "--hold"}));
  ASSERT_NO_FATAL_FAILURE(startPeers({1}, 0, {"--alone", "--log", "5"}));
  lkvtest::writeFile(at(names_[0], ".go"), "");
  ASSERT_TRUE(waitFor([&] { return fs::exists(at(names_[0], ".holding")); }));
  // A peer starting now makes the shared-memory marker afresh, as a player's start does.
  const std::string marker = lkvtest::sysRoot() + "/shm/LkvShm_" LKV_VERSION "_" LKV_EDITION;
  lkvtest::writeFile(marker, "held");
  ASSERT_NO_FATAL_FAILURE(startPeers({2}, 0, {"--alone", "--log", "5"}));
  EXPECT_EQ(readIfThere(marker), std::string(4, '\0'));
  for (int i : {1, 2}) lkvtest::writeFile(at(names_[i], ".go"), "");
  ASSERT_TRUE(waitFor([&] { return fs::exists(at(names_[1], ".waiting")) && fs::exists(at(names_[2], ".waiting")); }));
  std::vector<std::string> activities;
  ASSERT_TRUE(logActivities(activities));
  EXPECT_TRUE(activities.empty()) << "written while the lock was held:\n" << joined(activities);

  lkvtest::writeFile(at(names_[0], ".release"), "");
  ASSERT_TRUE(waitFor([&] { return allHave(".logged"); }));
  EXPECT_FALSE(fs::exists(dir_ + "/overlap")) << readIfThere(dir_ + "/overlap");
  ASSERT_TRUE(logActivities(activities));
  EXPECT_EQ(activities.size(), 11u) << joined(activities);
}

}  // namespace
}  // namespace mnstest
