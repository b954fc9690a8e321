// The product's list of the actions by which a user saves (src/res/user_saves.list), for the tests that
// drive each of them on a failing writer. A program that includes this defines LKV_USER_SAVES_LIST as
// the list's path.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace lkvtest {

struct UserSaveAction {
  std::string file;      // the QML file under src/res
  std::string function;  // the function in it
  std::string writes;    // what it writes: conf, scheme, macros, schedule
};

// The rows that write `writes` (every row when empty), in the list's order.
inline std::vector<UserSaveAction> userSaveActions(const std::string& writes = {}) {
  std::vector<UserSaveAction> rows;
  std::ifstream in(LKV_USER_SAVES_LIST);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    UserSaveAction row;
    if (!(words >> row.file >> row.function >> row.writes)) continue;
    if (writes.empty() || row.writes == writes) rows.push_back(row);
  }
  return rows;
}

}  // namespace lkvtest
