// Helpers shared by the test programs.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace lkvtest {

// The fresh system root made for this test process (also in LKV_SYSROOT).
const std::string& sysRoot();

// Sanitizer builds: prints the sanitizer reports that processes this program started wrote so far
// (they write them into a folder of the program's, not to their standard error) and forgets them; the
// number printed. The program's main fails the run when any are left at its end. 0 elsewhere.
int takeChildSanitizerReports();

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

// A package's scheme file with one selected user scheme `name` of these controls and images (JSON
// array texts), written under the data folder as the base file or, with userCopy, the user's copy.
// Returns the file's path.
std::string schemeFileText(const std::string& controls, const std::string& images = "[]",
                           const std::string& name = "Default");
std::string writeSchemeFile(const std::string& dataDir, const std::string& package, const std::string& controls,
                            bool userCopy = false, const std::string& images = "[]");

// Directory that holds the built programs and libraries that play the installed product.
std::string installDir();

}  // namespace lkvtest
