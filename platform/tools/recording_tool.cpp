// Stands in for sibling programs the player only starts (disk compaction, disk format check, backup and
// restore, GPU preference, log collector, Hyper-V utility, instance manager, graphics check, machine restart): records its arguments under
// its own program name and exits with the code a test chose (tool_record.h).
#include "tool_record.h"

int main(int argc, char** argv) {
  const std::string name = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "tool";
  return tools::record(name, argc, argv);
}
