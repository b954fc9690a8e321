// The notices the fake launcher has recorded so far, one JSON value per line.
#pragma once

#include <boost/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace lkvtest {

// A line the launcher is still writing has no line feed yet and is left for the next read.
inline std::vector<boost::json::value> readLauncherNotices(const std::string& path) {
  std::vector<boost::json::value> out;
  std::string text = readFile(path);
  const size_t end = text.rfind('\n');
  text.resize(end == std::string::npos ? 0 : end + 1);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(boost::json::parse(line));
  return out;
}

}  // namespace lkvtest
