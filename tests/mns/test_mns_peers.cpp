// The metadata file between running instances: three peer processes add, change and remove macros at
// random at the same time; once quiet, the file and every peer's list agree, nothing added is lost and
// nothing removed comes back, names stay unique and every macro has its event file. An add in one
// peer reaches the others' lists quickly, and two default-named adds at one moment keep both macros.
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
  ~Peer() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  bool running() const {
    int status = 0;
    return pid > 0 && waitpid(pid, &status, WNOHANG) == 0;
  }
};

template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds bound = std::chrono::milliseconds(60000)) {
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

// The file's rows as the peers write their lists: one "name loops" line a row.
bool fileList(std::string& out) {
  MnsMetaDocument doc;
  std::vector<std::unique_ptr<MnsMacroInfo>> records;
  bool hasOrganization = false;
  const std::string bytes = readIfThere(mnsMacroFolder() + "/MetaData.json");
  if (mnsParseMetaData(QByteArray::fromStdString(bytes), doc, records, hasOrganization) != 0) return false;
  std::map<QString, int> loops;
  for (const auto& r : records) loops[r->name] = r->loopNumber;
  out.clear();
  for (const auto& row : doc.rows)
    out += row.name.toStdString() + " " + std::to_string(row.isFolder ? 0 : loops[row.name]) + "\n";
  return true;
}

struct Op {
  long long time;
  std::string kind, name;
};

class MnsPeersTest : public MnsTest {
 protected:
  void SetUp() override {
    MnsTest::SetUp();
    // Names of this test's own: a killed peer leaves its socket file behind.
    static int run = 0;
    ++run;
    for (int i = 0; i < 3; ++i) names_[i] = fmt::format("Peer{}x{}", run, i);
    fs::remove_all(mnsMacroFolder());
    dir_ = lkvtest::makeTempDir("peers");
    confPath_ = dir_ + "/larkvale.conf";
    std::string conf;
    for (const std::string& name : names_) conf += fmt::format("lkv.instance.{}.dpi=\"240\"\n", name);
    lkvtest::writeFile(confPath_, conf);
  }

  void start(int operations) {
    for (int i = 0; i < 3; ++i)
      peers_.push_back(std::make_unique<Peer>(std::vector<std::string>{
          LKV_MNS_PEER, confPath_, names_[i], dir_, std::to_string(1000 + i), std::to_string(operations)}));
    bool died = false;
    ASSERT_TRUE(waitFor([&] {
      for (const auto& peer : peers_) died = died || !peer->running();
      if (died) return true;
      for (const std::string& name : names_)
        if (!fs::exists(at(name, ".ready"))) return false;
      return true;
    })) << "the peers did not all see each other running";
    ASSERT_FALSE(died) << "a peer ended early";
  }

  std::string at(const std::string& name, const char* what) const { return dir_ + "/" + name + what; }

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
    for (const std::string& name : names_) {
      std::istringstream in(readIfThere(at(name, ".ops")));
      Op op;
      while (in >> op.time >> op.kind && std::getline(in >> std::ws, op.name)) out.push_back(op);
    }
    std::sort(out.begin(), out.end(), [](const Op& a, const Op& b) { return a.time < b.time; });
    return out;
  }

  // The last macro a peer added.
  std::string lastAdded(const std::string& name) const {
    std::string last;
    std::istringstream in(readIfThere(at(name, ".ops")));
    Op op;
    while (in >> op.time >> op.kind && std::getline(in >> std::ws, op.name))
      if (op.kind == "add") last = op.name;
    return last;
  }

  std::string names_[3];
  std::string dir_, confPath_;
  std::vector<std::unique_ptr<Peer>> peers_;
};

TEST_F(MnsPeersTest, RandomEditsOfThreePeersEndInOneListWithNothingLost) {
  ASSERT_NO_FATAL_FAILURE(start(40));
  lkvtest::writeFile(dir_ + "/go", "");
  ASSERT_TRUE(waitFor([&] {
    for (const std::string& name : names_)
      if (!fs::exists(at(name, ".done"))) return false;
    return true;
  }));
  const std::string file = quiet();

  // Present: the names whose last add or removal was an add.
  std::map<std::string, bool> expected;
  for (const Op& op : ops())
    if (op.kind != "change") expected[op.name] = op.kind == "add";
  std::set<std::string> listed, folded;
  std::istringstream rows(file);
  std::string line;
  while (std::getline(rows, line)) {
    const std::string name = line.substr(0, line.rfind(' '));
    listed.insert(name);
    EXPECT_TRUE(folded.insert(QString::fromStdString(name).toCaseFolded().toStdString()).second) << name;
    EXPECT_TRUE(fs::exists(mnsMacroFolder() + "/" + name + ".json")) << name;
  }
  ASSERT_FALSE(expected.empty());
  for (const auto& [name, present] : expected) EXPECT_EQ(listed.count(name) == 1, present) << name;
  EXPECT_EQ(listed.size(), static_cast<size_t>(std::count_if(expected.begin(), expected.end(),
                                                             [](const auto& e) { return e.second; })));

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

TEST_F(MnsPeersTest, TwoDefaultNamedAddsAtOneMomentKeepBothMacros) {
  ASSERT_NO_FATAL_FAILURE(start(0));
  // Both commands appear at once: each is renamed into place.
  for (int i : {1, 2}) lkvtest::writeFile(at(names_[i], ".cmd.new"), "add");
  fs::rename(at(names_[1], ".cmd.new"), at(names_[1], ".cmd"));
  fs::rename(at(names_[2], ".cmd.new"), at(names_[2], ".cmd"));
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

}  // namespace
}  // namespace mnstest
