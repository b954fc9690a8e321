// The invariants of the macro list's folder tree, for the tests and the peer processes that check them
// after every operation.
#pragma once

#include <fmt/format.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "mns/mns_view_model.h"

namespace mnstest {

// What must hold after every operation: rows in tree order with existing, earlier parents (so no
// loops), the folder index naming each row at its row, children lists matching the parents, anyChild
// and nesting levels.
inline std::string treeFaults(const MnsMacroViewModel& model) {
  std::string faults;
  const auto fault = [&](const std::string& text) { faults += text + "; "; };
  std::vector<int> ancestors;
  std::map<int, std::set<int>> children;
  const auto& rows = model.rows();
  if (model.folderIndex().size() != rows.size()) fault(fmt::format("{} index entries for {} rows", model.folderIndex().size(), rows.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    const MnsMacroInfo& r = *rows[i];
    const std::string name = r.name.toStdString();
    const auto entry = model.folderIndex().find(r.id);
    if (entry == model.folderIndex().end() || entry->second.record != rows[i] || entry->second.row != static_cast<int>(i))
      fault(name + " not indexed at its row");
    while (!ancestors.empty() && ancestors.back() != r.parentFolder) ancestors.pop_back();
    if (r.parentFolder != -1 && ancestors.empty()) fault(name + " outside its parent's subtree");
    if (r.nestingLevel != static_cast<int>(ancestors.size())) fault(fmt::format("{} at level {}", name, r.nestingLevel));
    if (r.parentFolder != -1) children[r.parentFolder].insert(r.id);
    if (r.isFolder) ancestors.push_back(r.id);
  }
  for (const auto& r : rows) {
    if (!r->isFolder) continue;
    const std::vector<int>& listed = model.folderIndex().at(r->id).children;
    if (std::set<int>(listed.begin(), listed.end()) != children[r->id] || listed.size() != children[r->id].size())
      fault(r->name.toStdString() + "'s children list is off");
    if (r->anyChild != !children[r->id].empty()) fault(r->name.toStdString() + "'s anyChild is off");
  }
  return faults;
}

}  // namespace mnstest
