// LkvrVMMgr: stands in for the engine's manager tool, for the two commands the player runs.
//
//   clonemedium <source> <target> --format <format>
//       copies the source disk to the target byte for byte; the target must not exist yet (the tool
//       never overwrites a disk). A copy that fails midway leaves the partial target, as the real
//       tool may.
//   internalcommands sethduuid <disk> <uuid>
//       gives the disk an identity. The stand-in's disks are plain byte images with no header, so
//       there is no place for it in the file: the identity is only recorded in the log.
//   internalcommands repairhd -format <VHD|VDI|VHDX> <disk>
//       repairs the disk in place. A plain byte image has nothing to repair: the stand-in checks that
//       the disk exists and the format is one of the three, and records the call.
//
// Every run appends one JSON line to <system root>/tools/LkvrVMMgr.log:
//   {"args":[...],"pid":N,"command":"clonemedium"|"sethduuid"|"repairhd"|"",...,"exitCode":N}
//
// What tests can steer, in <system root>/tools/LkvrVMMgr.json (read at each run, every member
// optional), per command name ("clonemedium", "sethduuid", "repairhd"):
//   {"clonemedium": {"exitCode": N,      exit with N after doing the work (a failure reported late)
//                    "copyBytes": N,     copy only the first N bytes of the source, then fail
//                    "killParent": true, end the calling process with SIGKILL after the work, before
//                                        exiting (a caller that crashes while the tool runs)
//                    "skip": true,       do no work at all but still exit with exitCode (default 0)
//                    "sleepMs": N,       take N ms before exiting (a long repair)
//                    "waitForFile": F}}  before exiting, wait until the file F (a name in the tools
//                                        folder) exists, at most 60 s: a test holds the tool in the
//                                        middle of its work until it has looked at the program
// The system root is LKV_SYSROOT, else ~/.larkvale-system.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

fs::path sysRoot() {
  const char* root = std::getenv("LKV_SYSROOT");
  if (root && *root) return root;
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/tmp") / ".larkvale-system";
}

json::object scenarioFor(const fs::path& tools, const std::string& command) {
  std::ifstream in(tools / "LkvrVMMgr.json");
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  json::error_code ec;
  json::value v = json::parse(ss.str(), ec);
  if (ec || !v.is_object()) return {};
  const json::value* entry = v.as_object().if_contains(command);
  return entry && entry->is_object() ? entry->as_object() : json::object{};
}

int64_t intMember(const json::object& o, const char* name, int64_t fallback) {
  const json::value* v = o.if_contains(name);
  return v && v->is_int64() ? v->as_int64() : fallback;
}

bool boolMember(const json::object& o, const char* name) {
  const json::value* v = o.if_contains(name);
  return v && v->is_bool() && v->as_bool();
}

// Copies at most `limit` bytes (negative: all). 0, or 1 when a file cannot be opened or written or
// the copy was cut short.
int copyDisk(const std::string& from, const std::string& to, int64_t limit, std::string* error) {
  std::error_code ec;
  if (fs::exists(to, ec)) {
    *error = "target exists";
    return 1;
  }
  std::FILE* in = std::fopen(from.c_str(), "rb");
  if (!in) {
    *error = "cannot open source";
    return 1;
  }
  std::FILE* out = std::fopen(to.c_str(), "wb");
  if (!out) {
    std::fclose(in);
    *error = "cannot create target";
    return 1;
  }
  std::vector<char> buffer(1 << 20);
  int64_t copied = 0;
  int rc = 0;
  while (true) {
    size_t want = buffer.size();
    if (limit >= 0 && static_cast<int64_t>(want) > limit - copied) want = static_cast<size_t>(limit - copied);
    if (want == 0) {
      if (limit >= 0 && std::fgetc(in) != EOF) {
        *error = "cut short";
        rc = 1;
      }
      break;
    }
    const size_t n = std::fread(buffer.data(), 1, want, in);
    if (n == 0) {
      if (std::ferror(in)) {
        *error = "read failed";
        rc = 1;
      }
      break;
    }
    if (std::fwrite(buffer.data(), 1, n, out) != n) {
      *error = "write failed";
      rc = 1;
      break;
    }
    copied += static_cast<int64_t>(n);
  }
  std::fclose(in);
  if (std::fclose(out) != 0 && rc == 0) {
    *error = "write failed";
    rc = 1;
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path tools = sysRoot() / "tools";
  std::error_code fsError;
  fs::create_directories(tools, fsError);

  std::vector<std::string> args(argv + 1, argv + argc);
  json::object record;
  json::array argList;
  for (const std::string& a : args) argList.emplace_back(a);
  record["args"] = argList;
  record["pid"] = static_cast<int64_t>(::getpid());

  std::string command;
  if (args.size() == 5 && args[0] == "clonemedium" && args[3] == "--format") command = "clonemedium";
  if (args.size() == 4 && args[0] == "internalcommands" && args[1] == "sethduuid") command = "sethduuid";
  if (args.size() == 5 && args[0] == "internalcommands" && args[1] == "repairhd" && args[2] == "-format")
    command = "repairhd";
  record["command"] = command;

  const json::object scenario = scenarioFor(tools, command);
  int code = 0;
  std::string error;
  if (command.empty()) {
    error = "unknown command";
    code = 1;
  } else if (!boolMember(scenario, "skip")) {
    if (command == "clonemedium") {
      code = copyDisk(args[1], args[2], intMember(scenario, "copyBytes", -1), &error);
    } else if (command == "repairhd") {
      if (args[3] != "VHD" && args[3] != "VDI" && args[3] != "VHDX") {
        error = "unknown format";
        code = 1;
      } else if (!fs::is_regular_file(args[4], fsError)) {
        error = "no such disk";
        code = 1;
      }
    } else {
      static const std::regex kUuid("^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$");
      if (!fs::is_regular_file(args[2], fsError)) {
        error = "no such disk";
        code = 1;
      } else if (!std::regex_match(args[3], kUuid)) {
        error = "bad uuid";
        code = 1;
      } else {
        record["uuid"] = args[3];
      }
    }
  }
  if (const int64_t sleepMs = intMember(scenario, "sleepMs", 0); sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
  if (const auto* gate = scenario.if_contains("waitForFile"); gate && gate->is_string()) {
    const fs::path release = tools / fs::path(std::string(gate->as_string())).filename();
    std::error_code gateError;
    for (int waited = 0; waited < 60000 && !fs::exists(release, gateError); waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (code == 0) code = static_cast<int>(intMember(scenario, "exitCode", 0));
  if (!error.empty()) record["error"] = error;
  record["exitCode"] = code;
  {
    std::ofstream log(tools / "LkvrVMMgr.log", std::ios::app);
    log << json::serialize(record) << "\n";
  }
  if (boolMember(scenario, "killParent")) ::kill(::getppid(), SIGKILL);
  return code;
}
