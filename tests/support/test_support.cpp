#include "test_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace lkvtest {

void removeSysRoot();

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
  // The leak checker's count of suppressed leaks is no report: it stays out of the files. The thread
  // sanitizer's list of the suppressions that matched is kept: the program prints it apart from the
  // reports (takeChildSanitizerReports), so a run shows which lines of the file were used.
  const std::string childOptions = "log_path=" + g_reportDir + "/report:print_suppressions=0";
  for (const char* var : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* old = getenv(var);
    const std::string options =
        std::strcmp(var, "TSAN_OPTIONS") == 0 ? "log_path=" + g_reportDir + "/report:print_suppressions=1" : childOptions;
    const std::string value = old && *old ? std::string(old) + ":" + options : options;
    setenv(var, value.c_str(), 1);
  }
#endif
}

// The thread sanitizer's closing list of the suppressions that matched ("ThreadSanitizer: Matched N
// suppressions (pid=P):" and a line per suppression), taken out of a report file's text.
std::string takeMatchedSuppressions(std::string* text) {
  static const std::string kHead = "ThreadSanitizer: Matched ";
  const size_t start = text->rfind(kHead);
  if (start == std::string::npos || (start != 0 && (*text)[start - 1] != '\n')) return {};
  size_t end = text->find('\n', start);
  // The list's lines are "<hits> <type>:<pattern>".
  while (end != std::string::npos && end + 1 < text->size() && std::isdigit(static_cast<unsigned char>((*text)[end + 1])))
    end = text->find('\n', end + 1);
  end = end == std::string::npos ? text->size() : end + 1;
  std::string list = text->substr(start, end - start);
  text->erase(start, end - start);
  return list;
}

// Removes this process's system root at its exit as well: a test that ends the program (exit, a Qt
// application's quit reaching past main's clean-up) leaves nothing behind either.
pid_t g_owner = 0;
void removeSysRootAtExit() {
  if (getpid() == g_owner) removeSysRoot();
}

// A system root made by a test program: the folder name that LKV_TEST_ROOT_TAG (letters and digits)
// puts into the names, for a run that checks at its end that every one of them is gone.
std::string testRootPrefix() {
  std::string prefix = "/tmp/lkv-test-";
  const char* tag = getenv("LKV_TEST_ROOT_TAG");
  if (!tag || !*tag || std::strlen(tag) > 16) return prefix;
  for (const char* c = tag; *c; ++c)
    if (!std::isalnum(static_cast<unsigned char>(*c))) return prefix;
  return prefix + tag + "-";
}
}  // namespace

void initSysRoot() {
  // A test program started by another one (the child of a death test, a peer started from the test's
  // own program) makes its root inside its parent's: a child that is killed, or that dies as its test
  // expects, leaves nothing behind once the parent removes its own.
  std::string tmpl = testRootPrefix() + "XXXXXX";
  const char* parent = getenv("LKV_SYSROOT");
  std::error_code ec;
  if (parent && std::string(parent).rfind("/tmp/lkv-test-", 0) == 0 && std::filesystem::is_directory(parent, ec))
    tmpl = std::string(parent) + "/child-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  g_root = tmpl;
  setenv("LKV_SYSROOT", g_root.c_str(), 1);
  routeChildSanitizerReports();
  if (g_owner == 0) std::atexit(removeSysRootAtExit);
  g_owner = getpid();
}

int takeChildSanitizerReports() {
  if (g_reportDir.empty()) return 0;
  int reports = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(g_reportDir, ec)) {
    std::string text = readFile(entry.path().string());
    std::filesystem::remove(entry.path(), ec);
    const std::string matched = takeMatchedSuppressions(&text);
    if (!matched.empty())
      std::fprintf(stderr, "== Suppressions matched in a process this test started (%s):\n%s",
                   entry.path().filename().c_str(), matched.c_str());
    if (text.find_first_not_of(" \n") == std::string::npos) continue;
    std::fprintf(stderr, "== Sanitizer report of a process this test started (%s):\n%s\n",
                 entry.path().filename().c_str(), text.c_str());
    ++reports;
  }
  return reports;
}

namespace {

// Whether a process's starting environment (its /proc environ: NUL-separated) names this root, or a
// root inside it, as its system root: then this program or one it started started it.
bool startedUnder(const std::string& environ, const std::string& root) {
  const std::string key = "LKV_SYSROOT=" + root;
  for (size_t at = 0; at < environ.size();) {
    size_t end = environ.find('\0', at);
    if (end == std::string::npos) end = environ.size();
    const std::string_view entry(environ.data() + at, end - at);
    if (entry.substr(0, key.size()) == key && (entry.size() == key.size() || entry[key.size()] == '/')) return true;
    at = end + 1;
  }
  return false;
}

bool ended(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == pid) return true;  // a child of this program, reaped
  if (::kill(pid, 0) != 0) return true;
  // A zombie its own parent has yet to reap runs no more.
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// Processes started under this program's root that still run at its end: a program a player started
// on its own, out of the test's process group, say. Each is named and killed before the root goes, so
// that none writes into the root afterwards (a sanitizer's report at a process's exit makes its report
// folder again).
void endLeftoverProcesses() {
  std::vector<pid_t> left;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == getpid() || !startedUnder(readFile("/proc/" + name + "/environ"), g_root)) continue;
    std::string command = readFile("/proc/" + name + "/cmdline");
    for (char& c : command)
      if (c == '\0') c = ' ';
    std::fprintf(stderr, "== A process started under this test program still ran at its end, killed: %d %s\n", pid,
                 command.c_str());
    ::kill(pid, SIGKILL);
    left.push_back(pid);
  }
  for (const pid_t pid : left) {
    for (int i = 0; i < 500 && !ended(pid); ++i) usleep(10000);
  }
}

}  // namespace

void removeSysRoot() {
  if (g_root.empty() || getenv("LKV_KEEP_TEST_ROOT")) return;
  endLeftoverProcesses();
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
