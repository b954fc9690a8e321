// KV-ComRegistrar: stands in for the engine's COM registrar. It records its arguments like every tool
// stand-in (tool_record.h). "-reg" with exit code 0 registers the engine's server: it writes
// <system root>/engine/com-registered, which the simulated engine checks.
#include <string>

#include "tool_record.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const int code = tools::record("KV-ComRegistrar", argc, argv);
  bool reg = false;
  for (int k = 1; k < argc; ++k) reg = reg || std::string(argv[k]) == "-reg";
  std::error_code ec;
  if (reg && code == 0 && fs::is_directory(tools::sysRoot(), ec)) {
    fs::create_directories(tools::sysRoot() / "engine", ec);
    std::ofstream(tools::sysRoot() / "engine" / "com-registered") << "1\n";
  }
  return code;
}
