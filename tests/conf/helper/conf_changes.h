// The changes the writer processes of the configuration tests make, known to both sides.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "conf/conf_context.h"

namespace conftest {

struct Change {
  std::string key;
  int32_t type;
  std::string value;
};

// The j-th change of writer i: keys of its own instances, one key per change, values no default has.
// Needs the property directory (after confInit).
inline std::vector<Change> changesOf(int writer, int count) {
  std::vector<std::pair<std::string, int32_t>> props;
  for (const auto& [name, info] : confCtx().instancePropDirectory)
    if (info.type != CONF_PROP_BOOL) props.emplace_back(name, info.type);
  std::vector<Change> changes;
  for (int j = 0; j < count; ++j) {
    const auto& [prop, type] = props[j % props.size()];
    std::string key = "lkv.instance.P" + std::to_string(writer) + "_" + std::to_string(j / props.size()) + "." + prop;
    std::string value = type == CONF_PROP_I32 || type == CONF_PROP_I64 ? std::to_string(100000 + writer * 1000 + j)
                                                                       : "p" + std::to_string(writer) + "c" + std::to_string(j);
    changes.push_back({std::move(key), type, std::move(value)});
  }
  return changes;
}

}  // namespace conftest
