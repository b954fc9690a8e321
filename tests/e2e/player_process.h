// Starting the real player (and its peers) as child processes of a test, with a data folder of the
// test's own under the test's system root.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <memory>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "sanitizer_slowdown.h"
#include "vmsg/vmsg.h"

struct IpcClient;

namespace e2e {

// How long a test waits for a step of a player (its start, a log line, a guest call).
inline constexpr int kStepWaitMs = 30000 * lkvtest::kSanitizerSlowdown;

// A data folder named in the registry stand-in, with the install folder of the build.
struct PlayerSetup {
  std::string dataDir;
  std::string logPath() const { return dataDir + "/Logs/Player.log"; }
  std::string confPath() const { return dataDir + "/larkvale.conf"; }
};

// Registry values for a new data folder; the configuration is the caller's (writeConf).
PlayerSetup makePlayerSetup();
// A configuration with these instances (display name and frame-buffer size each), each with the
// machine description of a simulated Hyper-V machine (writeMachine).
// The player's requests go to cloudUrl; by default a loopback port that refuses at once, so that no test
// resolves a name.
void writeConf(const PlayerSetup& setup, const std::vector<std::string>& instances,
               const std::string& cloudUrl = "http://127.0.0.1:9");
void writeMachine(const PlayerSetup& setup, const std::string& instance);
// A macro of the macro folder every instance shares: its events (the members of its file's "Events"
// array), its shortcut and its loop type ("TillLoopNumber" plays it once, "UntilStopped").
struct MacroFile {
  std::string name;
  std::string shortcut;
  std::string events;
  std::string loopType;
};
// Writes the macros' files and a metadata file listing them in order (before a player starts).
void writeMacros(const PlayerSetup& setup, const std::vector<MacroFile>& macros);

// A started child process, leader of a process group of its own. Its output goes to a file next to
// the log. Whatever still runs when the Child goes (a failed assertion returning early included) is
// killed with everything it started and reaped, so no test leaves a process behind.
struct Child {
  pid_t pid = -1;
  Child() = default;
  Child(Child&& other) noexcept : pid(other.pid) { other.pid = -1; }
  Child& operator=(Child&& other) noexcept {
    if (this != &other) {
      kill();
      pid = other.pid;
      other.pid = -1;
    }
    return *this;
  }
  ~Child() { kill(); }
  // Waits up to ms for the end: the raw wait status, or -1 on time-out.
  int wait(int ms);
  // Kills the process and its group (SIGKILL) and reaps it; nothing once it has ended.
  void kill();
};
Child startProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::string& outputPath);
Child startPlayer(const PlayerSetup& setup, const std::vector<std::string>& args);

// Polls the file until it holds the text (up to ms).
bool waitForText(const std::string& path, const std::string& text, int ms);
// The lines of a file, without their line feeds.
std::vector<std::string> readLines(const std::string& path);
// Whether the file holds the text now.
bool has(const std::string& path, const std::string& text);

// The records of one kind ("gcall", "inp", ...) in the guest agent's JSON-lines log, in arrival order;
// a last line still being written is left for the next read.
std::vector<boost::json::object> guestRecords(const std::string& guestLog, const char* kind);
// The host-to-guest calls of this opcode in the guest agent's JSON-lines record, each as its arguments.
std::vector<boost::json::array> guestCalls(const std::string& guestLog, int opcode);

// The exit code of a wait status; -1000 - status when the process did not exit by itself.
int exitCodeOf(int status);

// A client of the running player's IPC server for the instance, as a sibling process has one.
std::unique_ptr<IpcClient> playerIpcClient(const std::string& instance);
// A plain connection to the running player's IPC server of the instance, for a burst of packets that
// no encoder sends at once; -1 when it cannot connect.
int connectPlayerSocket(const std::string& instance);
// Appends one request packet that asks for no reply.
void appendRequest(std::vector<uint8_t>& burst, uint32_t opcode, const char* signature,
                   const std::vector<RpcValue>& args);
// Writes the bytes until all are sent or the player ends the connection; whether all were sent.
bool sendAll(int fd, const std::vector<uint8_t>& bytes);
// Asks the running player of the instance to stop, as a sibling process would (request 2000).
void requestStop(const std::string& instance);
// The same once the player's log shows the end of its start-up: the simulated guest can get far
// before the player's IPC server listens. A start-up that does not end in ms fails the test.
void requestStopWhenStarted(const std::string& logPath, const std::string& instance, int ms);

// Kills the player when a test leaves early, so that no player outlives its test.
struct KillAtExit {
  Child& child;
  ~KillAtExit() { child.kill(); }
};

}  // namespace e2e
