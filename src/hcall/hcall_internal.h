// Shared between the decoder table and the service: the row of one call.
#pragma once

#include <functional>
#include <string>

#include "hcall/hcall.h"

enum HcallLogStyle : int {
  HCALL_LOG_ARGS = 0,          // "<handler> : a = 1, b = x"
  HCALL_LOG_ARGS_COLON,        // "<handler>: a = 1, b = x"
  HCALL_LOG_CALLED,            // "<handler> called"
  HCALL_LOG_IS_CALLED,         // "<handler> : is called" (the argument is never logged)
  HCALL_LOG_COLON_CALLED,      // "<handler>: called" (the argument is never logged)
};

struct HcallEntry {
  const char* name = nullptr;
  const char* sig = "";
  const char* params = "";
  bool now = false;
  int logStyle = HCALL_LOG_ARGS;
  int (*run)(HcallCall& call) = nullptr;
};

const HcallEntry* hcallGetEntry(uint32_t opcode);

// Longest advertising id the guest may set (a UUID is 36 bytes).
inline constexpr size_t kHcallMaxAdIdLen = 128;
// A secret as the handlers' log lines show it (the player's mask).
std::string hcallMaskSecret(const char* text);
