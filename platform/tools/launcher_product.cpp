// Stands in for the separate launcher product: records its arguments (tool_record.h) and, in
// <system root>/tools/<name>.env, the interface scale it inherited ("QT_SCALE_FACTOR=<value>", or
// "QT_SCALE_FACTOR unset").
#include "tool_record.h"

int main(int argc, char** argv) {
  const std::string name = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "launcher";
  {
    std::error_code ec;
    std::filesystem::create_directories(tools::sysRoot() / "tools", ec);
    std::ofstream env(tools::sysRoot() / "tools" / (name + ".env"), std::ios::app);
    const char* scale = std::getenv("QT_SCALE_FACTOR");
    env << (scale ? std::string("QT_SCALE_FACTOR=") + scale : std::string("QT_SCALE_FACTOR unset")) << "\n";
  }
  return tools::record(name, argc, argv);
}
