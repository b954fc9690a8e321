#include "player_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <QCoreApplication>

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include "child_guard.h"
#include "demo_machine.h"
#include "ipc/ipc.h"
#include "plr/client/plr_client.h"
#include "utl/utl.h"
#include "test_support.h"
#include "xpl/xpl.h"

extern char** environ;

namespace e2e {

// The registry keys carry no test or instance name, so a later setup points the same values at its
// own folder.
PlayerSetup makePlayerSetup() {
  PlayerSetup s;
  s.dataDir = lkvtest::makeTempDir("data");
  xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "InstallDir", lkvtest::installDir());
  xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "UserDefinedDir", s.dataDir);
  // The Hyper-V path on the simulated compute service, whatever processor runs the test.
  xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\LkvPlatform", "HypervisorVendor", "Microsoft Hv");
  return s;
}

void writeMachine(const PlayerSetup& setup, const std::string& instance) {
  lkvtest::writeFile(setup.dataDir + "/Engine/" + instance + "/HypervVm.json", lkvDemoHypervVm(instance, 256));
}

// A macro's position in the vector becomes its ID, and NextMacroId is the first free one: two
// macros get 0 and 1, and NextMacroId 2. All fields go into the JSON unescaped, so they must
// already be valid there.
void writeMacros(const PlayerSetup& setup, const std::vector<MacroFile>& files) {
  const std::string folder = setup.dataDir + "/Engine/UserData/InputMapper/UserScripts";
  std::string macros, organization;
  for (size_t id = 0; id < files.size(); ++id) {
    const MacroFile& m = files[id];
    const std::string comma = id ? ", " : "";
    lkvtest::writeFile(folder + "/" + m.name + ".json", "{\"Events\":[" + m.events + "]}");
    macros += comma + "{\"Name\": \"" + m.name + "\", \"CreationTime\": \"20240101T100000\", \"LoopType\": \"" +
              m.loopType +
              "\", \"LoopIterations\": 1, \"LoopDuration\": 0, \"LoopInterval\": 1, \"Acceleration\": 1, "
              "\"DoNotShowWindowOnFinish\": true, \"RestartPlayer\": false, \"RestartPlayerAfterMinutes\": 60, "
              "\"Shortcut\": \"" +
              m.shortcut + "\"}";
    organization += comma + "{\"Name\": \"" + m.name + "\", \"ID\": " + std::to_string(id) +
                    ", \"IsFolder\": false, \"ParentFolder\": -1, \"IsOpen\": false, \"IsVisible\": true}";
  }
  lkvtest::writeFile(folder + "/MetaData.json", "{\"Macros\": [" + macros + "], \"Organization\": [" + organization +
                                                    "], \"NextMacroId\": " + std::to_string(files.size()) +
                                                    ", \"TabIndex\": 0}");
}

void writeConf(const PlayerSetup& setup, const std::vector<std::string>& instances, const std::string& cloudUrl) {
  std::string text;
  for (const std::string& name : instances) {
    text += "lkv.instance." + name + ".display_name=\"" + name + " shown\"\n";
    text += "lkv.instance." + name + ".fb_height=\"720\"\n";
    text += "lkv.instance." + name + ".fb_width=\"1280\"\n";
    text += "lkv.instance." + name + ".graphics_engine=\"pga\"\n";
    writeMachine(setup, name);
  }
  text += "lkv.larkvale_cloud_url=\"" + cloudUrl + "\"\n";
  lkvtest::writeFile(setup.confPath(), text);
}

// Polls without blocking, at least once even for ms 0.
int Child::wait(int ms) {
  for (int waited = 0; waited <= ms; waited += 10) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      // The pid is reaped and the system may give it to another process, so kill() must not signal
      // it any more.
      pid = -1;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void Child::kill() {
  // With pid -1 the fallback below would be kill(-1), which signals every process the test may
  // reach.
  if (pid <= 0) return;
  // The group: what the program started (a player's helper programs) goes with it.
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  // SIGKILL can't be caught or ignored, so this wait needs no time limit.
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

Child startProgram(const std::string& program, const std::vector<std::string>& args, const std::string& outputPath) {
  std::vector<std::string> env;
  // Copies the environment of this moment, so variables a test sets with setenv just before reach
  // the child. The 16 characters compared include the "=", which lets longer names with the same
  // beginning through.
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0) env.emplace_back(*e);
  }
  env.emplace_back("QT_QPA_PLATFORM=offscreen");
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // The pointers are taken once env is complete, since a growing vector could move its strings.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  Child child;
  // Appending lets programs started one after another share an output file without erasing what is
  // there.
  const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  child.pid = lkvtest::spawnGuarded(program.c_str(), argv.data(), envp.data(), out, out, true);
  if (out >= 0) ::close(out);
  return child;
}

Child startPlayer(const PlayerSetup& setup, const std::vector<std::string>& args) {
  return startProgram(LKV_PLAYER, args, setup.dataDir + "/player-output.txt");
}

// Only the sleeps count towards ms, not the time spent reading. Text already in the file before
// the call matches too.
bool waitForText(const std::string& path, const std::string& text, int ms) {
  for (int waited = 0; waited <= ms; waited += 20) {
    if (lkvtest::readFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A last line without a line feed is returned as well, so it may be half written.
std::vector<std::string> readLines(const std::string& path) {
  std::istringstream in(lkvtest::readFile(path));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool has(const std::string& path, const std::string& text) {
  return lkvtest::readFile(path).find(text) != std::string::npos;
}

// An exit with 114 gives 114, a death by SIGKILL (status 9) gives -1009, and the -1 of a timed-out
// Child::wait gives -999.
int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status; }

namespace {
// The IPC client's thread posts to an application object; the tests need no event loop of their own.
// A display test's own application object serves (a second one would take its place).
void ensureApplication() {
  // Static because QCoreApplication keeps a reference to argc and uses argv for as long as it
  // lives.
  static int argc = 1;
  static char name[] = "test_e2e";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}
}  // namespace

std::unique_ptr<IpcClient> playerIpcClient(const std::string& instance) {
  ensureApplication();
  return ipcClientCreate(utlGetObjectName("plr_" + instance));
}

// The caller owns the returned descriptor and closes it.
int connectPlayerSocket(const std::string& instance) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", ipcGetSocketPath(utlGetObjectName("plr_" + instance)).c_str());
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

void appendRequest(std::vector<uint8_t>& burst, uint32_t opcode, const char* signature,
                   const std::vector<RpcValue>& args) {
  // An offset, not a pointer, because resize may move the buffer. With 40 bytes in the burst and a
  // packet of 24, the burst grows to 64 and the encoder gets the last 24.
  const size_t at = burst.size();
  burst.resize(at + vmsgIpcPacketSize(signature, args.data()));
  vmsgEncodeIpcPacket(burst.data() + at, static_cast<uint32_t>(burst.size() - at), opcode, 0, signature, args.data());
}

bool sendAll(int fd, const std::vector<uint8_t>& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed connection
    // into an error return, where SIGPIPE would end the test process.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void requestStop(const std::string& instance) {
  plrRequestShutdownRpc(playerIpcClient(instance).get(), false);
}

void requestStopWhenStarted(const std::string& logPath, const std::string& instance, int ms) {
  if (!waitForText(logPath, "Initialization complete", ms)) {
    // Records a failure without ending the test, and no stop is requested, so the caller's code
    // goes on with the player still running.
    ADD_FAILURE() << "the player did not finish its start-up:\n" << lkvtest::readFile(logPath);
    return;
  }
  requestStop(instance);
}

}  // namespace e2e

namespace e2e {

std::vector<boost::json::object> guestRecords(const std::string& guestLog, const char* kind) {
  std::vector<boost::json::object> records;
  for (const std::string& line : readLines(guestLog)) {
    // The agent may be writing the last line: it is read next time.
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    // Reading ends at the first line that isn't a JSON object, and the records before it are still
    // returned.
    if (ec || !v.is_object()) break;
    if (v.as_object().at("kind") == kind) records.push_back(std::move(v.as_object()));
  }
  return records;
}

std::vector<boost::json::array> guestCalls(const std::string& guestLog, int opcode) {
  std::vector<boost::json::array> calls;
  for (const boost::json::object& o : guestRecords(guestLog, "gcall")) {
    // Calls recorded without "args" are left out, so the result can be shorter than the number of
    // calls logged.
    if (o.at("opcode") == opcode && o.contains("args")) calls.push_back(o.at("args").as_array());
  }
  return calls;
}

}  // namespace e2e
