// KV-ComRegistrar: stands in for the engine's COM registrar. It appends its arguments as one JSON line
// to <system root>/tools/KV-ComRegistrar.log and exits with the code in
// <system root>/tools/KV-ComRegistrar.exit (0 when absent). "-reg" with exit code 0 registers the
// engine's server: it writes <system root>/engine/com-registered, which the simulated engine checks.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/json.hpp>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const char* root = std::getenv("LKV_SYSROOT");
  const fs::path sysRoot = root && *root ? fs::path(root) : fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/tmp") / ".larkvale-system";
  const fs::path tools = sysRoot / "tools";
  std::error_code ec;
  fs::create_directories(tools, ec);
  boost::json::array args;
  for (int k = 1; k < argc; ++k) args.emplace_back(argv[k]);
  {
    std::ofstream log(tools / "KV-ComRegistrar.log", std::ios::app);
    log << boost::json::serialize(args) << "\n";
  }
  int code = 0;
  std::ifstream exitFile(tools / "KV-ComRegistrar.exit");
  if (exitFile) exitFile >> code;
  bool reg = false;
  for (int k = 1; k < argc; ++k) reg = reg || std::string(argv[k]) == "-reg";
  if (reg && code == 0) {
    fs::create_directories(sysRoot / "engine", ec);
    std::ofstream(sysRoot / "engine" / "com-registered") << "1\n";
  }
  return code;
}
