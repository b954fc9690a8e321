// Fuzz entry point of the configuration file reader: the input is the file. What the reader takes,
// a commit writes back, and the file written reads again as the same values: a file the reader
// accepts never makes every later commit fail, and a commit never changes or loses a value it read
// (only deprecated keys are dropped, as every commit drops them).
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "conf/conf.h"
#include "conf/conf_context.h"
#include "xpl/xpl.h"

namespace {

std::string gRead, gWritten;

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

ConfValueMap withoutDeprecated(const ConfContext& ctx) {
  ConfValueMap values = ctx.loadedValues;
  for (const std::string& key : ctx.deprecatedKeys) values.erase(key);
  return values;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Refused files are the common case here; an E line for each would only slow the run.
  xlogGetLogger()->isEnabled = [](int, int) { return 0; };
  // The machine-wide folder the run was given (the fuzz runner's and the replay's own), else one of ours.
  const char* root = std::getenv("LKV_SYSROOT");
  char fallback[] = "/tmp/lkv-conf-fuzz-XXXXXX";
  const std::string dir = root && *root ? std::string(root) : std::string(mkdtemp(fallback) ? fallback : "/tmp");
  gRead = dir + "/read.conf";
  gWritten = dir + "/written.conf";
  writeFile(gRead, nullptr, 0);
  if (confInit(gRead, false, false) != 0) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256 * 1024) return 0;  // far past any real file; keeps each run short
  ConfContext& ctx = confCtx();
  writeFile(gRead, data, size);
  ctx.filePath = gRead;
  ctx.deprecatedKeys.clear();
  if (confReload() != 0) return 0;
  const ConfValueMap read = withoutDeprecated(ctx);
  // The commit re-reads the file it was given and writes the merge to another.
  if (confCommitToFile(gWritten) != 0) __builtin_trap();
  ctx.filePath = gWritten;
  ctx.deprecatedKeys.clear();
  if (confReload() != 0) __builtin_trap();
  if (withoutDeprecated(ctx) != read) __builtin_trap();
  return 0;
}
