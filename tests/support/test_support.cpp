#include "test_support.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lkvtest {

namespace {
std::string g_root;
// Where the processes this test starts write their sanitizer reports; empty outside sanitizer builds.
std::string g_reportDir;

// A sanitizer report of a player, peer or tool this test starts would go to that process's standard
// error, which the test reads, discards or lets the process's log take, and a process that stops at its
// report may only look like a slow or a failed start. The children write their reports into a folder of
// their own beside the system root instead (each into "report.<pid>"), which the program reads at the
// end. This process's own options were read when it started: its reports still go to standard error.
void routeChildSanitizerReports() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  g_reportDir = g_root + "-sanitizer";
  std::filesystem::create_directories(g_reportDir);
  // The leak checker's count of suppressed leaks is no report: it stays out of the files.
  const std::string childOptions = "log_path=" + g_reportDir + "/report:print_suppressions=0";
  for (const char* var : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* old = getenv(var);
    const std::string value = old && *old ? std::string(old) + ":" + childOptions : childOptions;
    setenv(var, value.c_str(), 1);
  }
#endif
}
}  // namespace

void initSysRoot() {
  char tmpl[] = "/tmp/lkv-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  g_root = tmpl;
  setenv("LKV_SYSROOT", g_root.c_str(), 1);
  routeChildSanitizerReports();
}

int takeChildSanitizerReports() {
  if (g_reportDir.empty()) return 0;
  int reports = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(g_reportDir, ec)) {
    const std::string text = readFile(entry.path().string());
    std::filesystem::remove(entry.path(), ec);
    if (text.empty()) continue;
    std::fprintf(stderr, "== Sanitizer report of a process this test started (%s):\n%s\n",
                 entry.path().filename().c_str(), text.c_str());
    ++reports;
  }
  return reports;
}

void removeSysRoot() {
  if (g_root.empty() || getenv("LKV_KEEP_TEST_ROOT")) return;
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
  if (!g_reportDir.empty()) std::filesystem::remove_all(g_reportDir, ec);
}

const std::string& sysRoot() { return g_root; }

std::string makeTempDir(const std::string& hint) {
  static std::atomic<int> n{0};
  std::string dir = g_root + "/" + hint + "-" + std::to_string(n++);
  std::filesystem::create_directories(dir);
  return dir;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t forEachFileIn(const std::string& dir, const std::function<void(const std::string&, const std::string&)>& fn) {
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string path = entry.path().string();
    fn(path, readFile(path));
    ++files;
  }
  return files;
}

void writeFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::string schemeFileText(const std::string& controls, const std::string& images, const std::string& name) {
  return R"({"MetaData": {"ParserVersion": "17"}, "Strings": {}, "ControlSchemes": [{"Name": ")" + name +
         R"(", "BuiltIn": false, "Selected": true, "Images": )" + images + R"(, "GameControls": )" + controls + "}]}";
}

std::string writeSchemeFile(const std::string& dataDir, const std::string& package, const std::string& controls,
                            bool userCopy, const std::string& images) {
  const std::string path =
      dataDir + "/Engine/UserData/InputMapper/" + (userCopy ? "UserFiles/" : "") + package + ".cfg";
  writeFile(path, schemeFileText(controls, images));
  return path;
}

std::vector<std::string> splitNul(const std::string& data) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\0') {
      out.push_back(data.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string installDir() {
  const char* d = getenv("LKV_INSTALL_DIR");
  return d ? d : LKV_TEST_INSTALL_DIR;
}

}  // namespace lkvtest
