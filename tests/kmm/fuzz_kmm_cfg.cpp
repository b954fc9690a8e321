// Fuzz entry point of the scheme file reader and writer. Also linked into test_kmm, which replays the
// seed corpus (corpus/) through it with the normal compiler.
//
// The bytes are parsed as a scheme file would be; a file the reader takes is written, the text read
// and written again, and a deep copy written too: all three texts must be equal, so nothing the
// writer produces is unreadable or changes on the next save. A rejected file must leave nothing
// behind (the address sanitizer reports leaks).
#include <boost/json/parse.hpp>

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "kmm/kmm_cfg.h"
#include "xpl/xpl.h"

namespace {

std::string kmmFuzzWrite(const KmmCfg& cfg) {
  std::ostringstream out;
  xjsonPrettyPrint(kmmCfgToJson(cfg), out);
  return out.str();
}

bool kmmFuzzRead(std::string_view text, KmmCfg& cfg) {
  boost::system::error_code error;
  const boost::json::value json = boost::json::parse(text, error);
  if (error) return false;
  try {
    cfg = kmmCfgFromJson("com.example.fuzz", json);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace

// False when a written file does not read back to the same text.
bool kmmFuzzCfgOne(const uint8_t* data, size_t size) {
  KmmCfg cfg;
  if (!kmmFuzzRead(std::string_view(reinterpret_cast<const char*>(data), size), cfg)) return true;
  const std::string first = kmmFuzzWrite(cfg);
  KmmCfg again;
  if (!kmmFuzzRead(first, again)) return false;
  const KmmCfg copy(again);
  return kmmFuzzWrite(again) == first && kmmFuzzWrite(copy) == first;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Unknown control types are common here; an E line for each would only slow the run.
  xlogGetLogger()->isEnabled = [](int, int) { return 0; };
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kmmFuzzCfgOne(data, size)) __builtin_trap();
  return 0;
}
