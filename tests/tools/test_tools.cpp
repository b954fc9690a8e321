#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_guard.h"
#include "conf/conf.h"
#include "ipc/ipc.h"
#include "test_support.h"
#include "utl/utl.h"

extern char** environ;

namespace {

struct ToolResult {
  int status = -1;  // exit status, or -1 when the tool did not exit normally
  std::string err;  // what it wrote on standard error
};

// Runs a tool to its end with an argument vector; its standard error goes to a file read afterwards.
ToolResult runTool(const std::vector<std::string>& args) {
  const std::string errPath = lkvtest::makeTempDir("tool") + "/stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  ToolResult r;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return r;
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  r.err = lkvtest::readFile(errPath);
  return r;
}

// A listening socket where the player of an instance would listen; what it does with a connection is
// the test's.
struct FakePlayerSocket {
  int fd = -1;
  explicit FakePlayerSocket(const std::string& instance) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s",
                  ipcGetSocketPath(utlGetObjectName("plr_" + instance)).c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd, 8), 0);
  }
  ~FakePlayerSocket() { close(fd); }
};

TEST(PlayerStopTool, ExitsNonZeroWithItsReasonUnlessThePlayerTookTheStopAndEnded) {
  // No player at all.
  ToolResult r = runTool({LKV_PLAYER_STOP, "Nobody", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no player of instance Nobody is running"), std::string::npos) << r.err;

  // A server whose connections pile up unread (its queue is full, or it is stuck): the stop is never
  // taken.
  {
    FakePlayerSocket silent("Silent");
    r = runTool({LKV_PLAYER_STOP, "Silent", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("did not acknowledge the stop request"), std::string::npos) << r.err;
  }

  // A server that accepts and closes the connection without reading it.
  {
    FakePlayerSocket dropping("Dropping");
    std::thread server([&] {
      const int c = accept(dropping.fd, nullptr, nullptr);
      pollfd p{c, POLLIN, 0};
      poll(&p, 1, 10000);  // the request has arrived, and goes unread
      close(c);
    });
    r = runTool({LKV_PLAYER_STOP, "Dropping", "5"});
    server.join();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("dropped the stop request unread"), std::string::npos) << r.err;
  }

  // A server that reads the request but whose process goes on running.
  {
    FakePlayerSocket reading("Reading");
    std::thread server([&] {
      const int c = accept(reading.fd, nullptr, nullptr);
      char buf[64];
      while (read(c, buf, sizeof buf) > 0) {
      }
      close(c);
    });
    r = runTool({LKV_PLAYER_STOP, "Reading", "1"});
    server.join();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("took the stop request but still runs after 1 s"), std::string::npos) << r.err;
  }
}

TEST(PlayerStopTool, ExitsZeroOnceThePlayerEnded) {
  const std::string name = utlGetObjectName("plr_Peer");
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>(LKV_IPC_PEER), const_cast<char*>("plr_Peer"), const_cast<char*>("1"), nullptr};
  const pid_t parent = getpid();
  pid = fork();
  if (pid == 0) {
    lkvtest::dieWithParent(parent);
    execv(argv[0], argv);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // Started on a loaded machine or under a sanitizer, the peer takes its time to listen.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool ended = false;
  while (!std::filesystem::exists(ipcGetSocketPath(name)) && std::chrono::steady_clock::now() < end) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ended || !std::filesystem::exists(ipcGetSocketPath(name))) {
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    FAIL() << "the peer never listened";
  }
  const ToolResult r = runTool({LKV_PLAYER_STOP, "Peer", "60"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The tool saw the process end; it was this test's child, so it is reaped here.
  int status = 0;
  if (r.status != 0) kill(pid, SIGKILL);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
}

TEST(DemoSetupTool, CompletesItsOwnInstancesOnlyAndAddsAnInstanceOnRequest) {
  const std::string second =
      "lkv.instance.Pie64_2.abi_list=\"x64,arm64\"\nlkv.instance.Pie64_2.cpus=\"2\"\n"
      "lkv.instance.Pie64_2.display_name=\"Pie64_2\"\nlkv.instance.Pie64_2.fb_height=\"720\"\n"
      "lkv.instance.Pie64_2.fb_width=\"1280\"\nlkv.instance.Pie64_2.graphics_engine=\"pga\"\n"
      "lkv.instance.Pie64_2.ram=\"2048\"\n";
  struct Case {
    const char* what;
    std::string before;
    std::vector<std::string> args;
    std::string after;
    std::vector<std::string> folders;  // instance folders made
  } cases[] = {
      {"another owner's instances: left as they are", "lkv.instance.Work.ram=\"4096\"\n", {},
       "lkv.instance.Work.ram=\"4096\"\n", {}},
      {"the demo instance from before the engine choice and the ABIs: the lines are added",
       "lkv.instance.Pie64.ram=\"2048\"\n", {},
       "lkv.instance.Pie64.ram=\"2048\"\nlkv.instance.Pie64.graphics_engine=\"pga\"\n"
       "lkv.instance.Pie64.abi_list=\"x64,arm64\"\n",
       {"Pie64"}},
      {"the demo instance as the player wrote it back, the ABIs empty: filled in place",
       "lkv.instance.Pie64.abi_list=\"\"\nlkv.instance.Pie64.graphics_engine=\"vlk\"\n", {},
       "lkv.instance.Pie64.abi_list=\"x64,arm64\"\nlkv.instance.Pie64.graphics_engine=\"vlk\"\n", {"Pie64"}},
      {"the demo instance with its engine and ABIs: unchanged",
       "lkv.instance.Pie64.abi_list=\"x86\"\nlkv.instance.Pie64.graphics_engine=\"vlk\"\n", {},
       "lkv.instance.Pie64.abi_list=\"x86\"\nlkv.instance.Pie64.graphics_engine=\"vlk\"\n", {"Pie64"}},
      {"a second instance asked for: added whole", "lkv.instance.Pie64.abi_list=\"x86\"\nlkv.instance.Pie64.graphics_engine=\"vlk\"\n",
       {"--instance", "Pie64_2"},
       "lkv.instance.Pie64.abi_list=\"x86\"\nlkv.instance.Pie64.graphics_engine=\"vlk\"\n" + second, {"Pie64", "Pie64_2"}},
      {"a second instance that exists: unchanged", second, {"--instance", "Pie64_2"}, second, {"Pie64_2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string demo = lkvtest::makeTempDir("demo");
    std::filesystem::create_directories(demo + "/data");
    {
      std::ofstream(demo + "/data/larkvale.conf") << c.before;
    }
    std::vector<std::string> args{LKV_DEMO_SETUP, demo, demo + "/install"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolResult r = runTool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lkvtest::readFile(demo + "/data/larkvale.conf"), c.after);
    for (const char* instance : {"Pie64", "Pie64_2", "Work"}) {
      const bool made = std::find(c.folders.begin(), c.folders.end(), instance) != c.folders.end();
      EXPECT_EQ(std::filesystem::exists(demo + "/data/Engine/" + instance + "/HypervVm.json"), made) << instance;
    }
    // Two instances started together each replace their own network endpoint, never the other's.
    if (c.folders.size() == 2) {
      std::vector<std::string> ids;
      for (const std::string& instance : c.folders) {
        const std::string text = lkvtest::readFile(demo + "/data/Engine/" + instance + "/HypervVm.json");
        const size_t at = text.find("\"EndpointId\": \"");
        ASSERT_NE(at, std::string::npos) << text;
        ids.push_back(text.substr(at + 15, 36));
      }
      EXPECT_NE(ids[0], ids[1]);
    }
  }
  // A name that would leave its folder, or that names no image the demo has, is refused with the reason.
  for (const char* name : {"../x", "Second", "Pie64_", "Pie64_a/b"}) {
    SCOPED_TRACE(name);
    const std::string demo = lkvtest::makeTempDir("demo");
    const ToolResult r = runTool({LKV_DEMO_SETUP, demo, demo + "/install", "--instance", name});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("for example Pie64_2"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(demo + "/data/larkvale.conf"));
  }
}

// An instance name whose lines the configuration cannot hold is refused with the reason before anything
// is written: the file stays byte for byte as it was and the player still starts on it.
TEST(DemoSetupTool, RefusesAnInstanceNameTooLongForTheConfiguration) {
  const std::string demo = lkvtest::makeTempDir("demo");
  const std::string conf = demo + "/data/larkvale.conf";
  ASSERT_EQ(runTool({LKV_DEMO_SETUP, demo, demo + "/install"}).status, 0);
  const std::string before = lkvtest::readFile(conf);
  const std::string name = "Pie64_" + std::string(3994, 'x');
  const ToolResult r = runTool({LKV_DEMO_SETUP, demo, demo + "/install", "--instance", name});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("(4000 characters): the name is too long for the configuration file"), std::string::npos)
      << r.err;
  EXPECT_EQ(lkvtest::readFile(conf), before);
  EXPECT_FALSE(std::filesystem::exists(conf + ".tmp"));
  // The next start reads the configuration as the player does.
  EXPECT_EQ(confInit(conf, false, false), 0);
  EXPECT_EQ(confGetInstanceNames(), std::set<std::string>{"Pie64"});
}

}  // namespace
