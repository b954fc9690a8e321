// Stands in for the separate launcher product: records its arguments (tool_record.h) and, in
// <system root>/tools/<name>.env, the interface scale it inherited ("QT_SCALE_FACTOR=<value>", or
// "QT_SCALE_FACTOR unset").
#include "tool_record.h"

int main(int argc, char** argv) {
  const std::string name = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "launcher";
  if (const std::filesystem::path dir = tools::toolsDir(); !dir.empty()) {
    std::ofstream env(dir / (name + ".env"), std::ios::app);
    const char* scale = std::getenv("QT_SCALE_FACTOR");
    env << (scale ? std::string("QT_SCALE_FACTOR=") + scale : std::string("QT_SCALE_FACTOR unset")) << "\n";
  }
  return tools::record(name, argc, argv);
}
