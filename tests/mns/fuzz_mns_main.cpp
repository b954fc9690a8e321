// The libFuzzer entry of the macro module's fuzz targets. Each target compiles this file with its
// check named by LKV_MNS_FUZZ_CHECK: a bool(const uint8_t*, size_t) in the target's own source, false
// when an input read does not hold what the reader promises. The checks are also linked into
// test_mns, which replays the seed corpora through them with the normal compiler.
#include <QDateTime>

#include <cstddef>
#include <cstdint>

#include "../support/fuzz_qt_json_leak.h"
#include "xpl/xpl.h"

bool LKV_MNS_FUZZ_CHECK(const uint8_t* data, size_t size);



extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Rejected input is the common case here; an E line for each would only slow the run.
  xlogGetLogger()->isEnabled = [](int, int) { return 0; };
  // Qt sets up its date parsing and local time zone once per process; doing it here keeps that
  // one-time allocation out of the leak check of the first input that reads a time.
  QDateTime::fromString("20240102T030405", "yyyyMMddTHHmmss").toString("yyyyMMddTHHmmss");
  QDateTime::fromString("x", "yyyyMMddTHHmmss");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!LKV_MNS_FUZZ_CHECK(data, size)) __builtin_trap();
  return 0;
}
