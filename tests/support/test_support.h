// Helpers shared by the test programs.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace lkvtest {

// The fresh system root made for this test process (also in LKV_SYSROOT).
const std::string& sysRoot();

// A new empty folder inside the test's system root; the name is made unique.
std::string makeTempDir(const std::string& hint = "tmp");

// Whole-file helpers for assertions.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);
// Calls fn with the path and the bytes of every file in `dir` (a fuzz target's seed corpus); the
// number of files.
size_t forEachFileIn(const std::string& dir, const std::function<void(const std::string& path, const std::string& data)>& fn);
// The NUL-terminated strings of `data` (a child's argv written out as it received it); text after
// the last NUL is not a whole string and is left out.
std::vector<std::string> splitNul(const std::string& data);

// Directory that holds the built programs and libraries that play the installed product.
std::string installDir();

}  // namespace lkvtest
