// What every sibling-program stand-in does first: append its arguments as one JSON line to
// <system root>/tools/<name>.log and read the exit code a test chose from <system root>/tools/<name>.exit
// (0 when absent). A test that needs a tool which does not end writes <name>.hang (seconds): the tool
// then writes its process id to <name>.pid and sleeps that long (at most an hour) before it ends.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include <boost/json.hpp>

namespace tools {

inline std::filesystem::path sysRoot() {
  const char* root = std::getenv("LKV_SYSROOT");
  if (root && *root) return root;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/tmp") / ".larkvale-system";
}

// <system root>/tools, made when missing; empty when the system root itself does not exist: a tool a
// program starts on its way out may run after the root is gone (a test's, removed once its test
// ended), and must not make it again.
inline std::filesystem::path toolsDir() {
  std::error_code ec;
  if (!std::filesystem::is_directory(sysRoot(), ec)) return {};
  const std::filesystem::path dir = sysRoot() / "tools";
  std::filesystem::create_directory(dir, ec);
  return dir;
}

// Records the call and returns the exit code to end with.
inline int record(const std::string& name, int argc, char** argv) {
  const std::filesystem::path dir = toolsDir();
  if (dir.empty()) return 0;
  boost::json::array args;
  for (int k = 1; k < argc; ++k) args.emplace_back(argv[k]);
  {
    std::ofstream log(dir / (name + ".log"), std::ios::app);
    log << boost::json::serialize(args) << "\n";
  }
  if (std::ifstream hangFile(dir / (name + ".hang")); hangFile) {
    int seconds = 0;
    hangFile >> seconds;
    std::ofstream(dir / (name + ".pid")) << getpid() << "\n";
    std::this_thread::sleep_for(std::chrono::seconds(std::min(seconds, 3600)));
  }
  int code = 0;
  std::ifstream exitFile(dir / (name + ".exit"));
  if (exitFile) exitFile >> code;
  return code;
}

}  // namespace tools
