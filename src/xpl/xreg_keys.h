// Listing registry keys, for the few callers that enumerate instead of reading values by name.
#pragma once

#include <string>
#include <vector>

#include "xpl/xreg.h"

// The names of the direct subkeys of a key (case as stored, each once, ordered ignoring ASCII case as
// the system registry lists them); empty when the key has none or the hive cannot be read.
std::vector<std::string> xregListSubkeys(XregRoot root, const std::string& subkey);
