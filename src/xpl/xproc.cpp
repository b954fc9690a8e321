#include "xpl/xpl.h"
#include "xpl/xproc_wait.h"
#include "xpl/xlog_limit.h"

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

extern char** environ;

static constexpr int kLogTag = XLOG_TAG_XPROC;

namespace {

// What the opaque process handle points at.
struct XprocHandle {
  pid_t pid = -1;
  // A kill cannot choose the exit status of another process here, so the code asked for is kept and
  // reported by xprocWait when the process died of that kill.
  bool killed = false;
  unsigned killCode = 0;
};

std::mutex g_installDirMutex;
std::string g_installDir;

std::string xprocExecutableDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool xprocEndsWithNoCase(const std::string& s, const char* suffix) {
  size_t n = std::char_traits<char>::length(suffix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = s[s.size() - n + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// A started process nobody will wait for must still be reaped, or it stays a zombie for the life of
// the player.
void xprocReapDetached(pid_t pid) {
  std::thread([pid] {
    xthrSetName("xproc-reap");
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

int xprocCreateBasic(void** processHandle, const std::vector<std::string>& args) {
  const std::string program = xprocResolveProgram(args[0]);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (size_t i = 1; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
  argv.push_back(nullptr);

  // The new program starts independent of the player: no blocked signals and default handling of the
  // signals the player may ignore.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const bool hasFolder = program.find('/') != std::string::npos;
  int rc = hasFolder ? posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ)
                     : posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    XLOG_E("%s: CreateProcessW failed: cmdline %s GetLastError() %d", "xprocCreate_basic",
           xprocBuildCommandLine(args).c_str(), rc);
    return xerrFromErrno(rc);
  }
  XLOG_D("started pid %d: %s", static_cast<int>(pid), xprocBuildCommandLine(args).c_str());
  if (processHandle) {
    auto* h = new XprocHandle;
    h->pid = pid;
    *processHandle = h;
  } else {
    xprocReapDetached(pid);
  }
  return 0;
}

// Elevation ("runas") is never asked for on its own here: the program starts with the player's rights
// and the log records that it did.
int xprocCreateElevatedBasic(void** processHandle, const std::vector<std::string>& args) {
  std::vector<std::string> rest(args.begin() + 1, args.end());
  XLOG_W("%s: no elevation here, starting plainly: filename %s parameters %s", "xprocCreate_elevated_basic",
         args[0].c_str(), xprocBuildCommandLine(rest).c_str());
  return xprocCreateBasic(processHandle, args);
}

// ERROR_ELEVATION_REQUIRED as an Xerr.
constexpr int kXerrElevationRequired = 100740;

}  // namespace

void xplSetInstallDir(const std::string& dir) {
  std::lock_guard<std::mutex> lk(g_installDirMutex);
  g_installDir = dir;
}

std::string xplInstallDir() {
  std::lock_guard<std::mutex> lk(g_installDirMutex);
  if (g_installDir.empty()) g_installDir = xprocExecutableDir();
  return g_installDir;
}

std::string xprocBuildCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) line += ' ';
    line += '"';
    for (char c : args[i]) {
      if (c == '"' || c == '\\') line += '\\';
      line += c;
    }
    line += '"';
  }
  return line;
}

std::string xprocResolveProgram(const std::string& program) {
  std::string p = program;
  for (char& c : p)
    if (c == '\\') c = '/';
  const bool exe = xprocEndsWithNoCase(p, ".exe");
  if (exe) p.resize(p.size() - 4);
  if (p.find('/') != std::string::npos) return p;
  if (exe) {
    std::string dir = xplInstallDir();
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir + p;
  }
  return p;
}

int xprocCreate(void** processHandle, const std::vector<std::string>& args) {
  if (args.empty()) return XERR_INVAL;
  int rc = xprocCreateBasic(processHandle, args);
  if (rc == kXerrElevationRequired) return xprocCreateElevatedBasic(processHandle, args);
  return rc;
}

int xprocCreateElevated(void** processHandle, const std::vector<std::string>& args) {
  if (args.empty()) return XERR_INVAL;
  return xprocCreateElevatedBasic(processHandle, args);
}

int xprocKill(void** processHandle, unsigned exitCode) {
  auto* h = processHandle ? static_cast<XprocHandle*>(*processHandle) : nullptr;
  int err = XERR_INVAL;
  if (h && kill(h->pid, SIGKILL) == 0) {
    h->killed = true;
    h->killCode = exitCode;
    return 0;
  }
  if (h) err = xerrFromErrno(errno);
  XLOG_E("%s: TerminateProcess failed err=%d [%s]", "xprocKill", err, xerrToString(err).c_str());
  return err;
}

namespace {

// The end of a process whose status waitpid gave: its exit code as xprocWait reports it, the handle
// closed.
void xprocFinish(void** processHandle, int status, unsigned* exitCode) {
  auto* h = static_cast<XprocHandle*>(*processHandle);
  if (exitCode) {
    if (WIFEXITED(status)) {
      *exitCode = static_cast<unsigned>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status) && h->killed && WTERMSIG(status) == SIGKILL) {
      *exitCode = h->killCode;
    } else {
      // Another signal ended it: reported as the shells do.
      *exitCode = 128u + static_cast<unsigned>(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
  }
  delete h;
  *processHandle = nullptr;
}

// waitpid without EINTR; its failure as an Xerr (logged), else 0 with the pid or 0 (WNOHANG, still
// running) in `ended`.
int xprocWaitPid(XprocHandle* h, int& status, int options, pid_t& ended) {
  while ((ended = waitpid(h->pid, &status, options)) < 0 && errno == EINTR) {
  }
  if (ended >= 0) return 0;
  const int err = xerrFromErrno(errno);
  XLOG_E("xprocWait failed with %d %s", err, xerrToString(err).c_str());
  return err;
}

}  // namespace

int xprocWait(void** processHandle, unsigned* exitCode) {
  auto* h = processHandle ? static_cast<XprocHandle*>(*processHandle) : nullptr;
  if (!h) {
    XLOG_E("xprocWait failed with %d %s", XERR_INVAL, xerrToString(XERR_INVAL).c_str());
    return XERR_INVAL;
  }
  int status = 0;
  pid_t ended = 0;
  if (const int err = xprocWaitPid(h, status, 0, ended)) return err;
  xprocFinish(processHandle, status, exitCode);
  return 0;
}

int xprocWaitFor(void** processHandle, unsigned* exitCode, int timeoutMs) {
  auto* h = processHandle ? static_cast<XprocHandle*>(*processHandle) : nullptr;
  if (!h) {
    XLOG_E("xprocWait failed with %d %s", XERR_INVAL, xerrToString(XERR_INVAL).c_str());
    return XERR_INVAL;
  }
  // Polled: a child's end wakes nothing here but a signal handler, which the player does not own. The
  // step grows to 10 ms, so a quick program is seen at once and a slow one costs little.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  for (auto step = std::chrono::milliseconds(1);; step = std::min(step * 2, std::chrono::milliseconds(10))) {
    int status = 0;
    pid_t ended = 0;
    if (const int err = xprocWaitPid(h, status, WNOHANG, ended)) return err;
    if (ended != 0) {
      xprocFinish(processHandle, status, exitCode);
      return 0;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return XERR_TIMEDOUT;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, deadline - now));
  }
}

int xprocSetEnv(const std::string& name, const std::string& value) {
  if (setenv(name.c_str(), value.c_str(), 1) != 0) return xerrFromErrno(errno);
  return 0;
}

int xprocGetPid() { return static_cast<int>(getpid()); }

bool xprocDesktopStartAllowed(const char* what) {
  int64_t source = xlogLimitCurrent().first;
  if (source == kXlogLimitNone) return true;
  if (xlogLimitIsPeer(source)) source = kXlogLimitSourceAllPeers;
  static std::mutex* mutex = new std::mutex;
  static std::map<int64_t, int64_t>* lastStart = new std::map<int64_t, int64_t>;
  const int64_t now = xtimeSteadyUs();
  {
    std::lock_guard<std::mutex> lock(*mutex);
    const auto it = lastStart->find(source);
    if (it == lastStart->end() || now - it->second >= kXprocDesktopStartIntervalUs) {
      (*lastStart)[source] = now;
      return true;
    }
  }
  XLOG_W("%s: %s not started: another start of the same source came less than %lld s ago", __func__, what,
         static_cast<long long>(kXprocDesktopStartIntervalUs / 1000000));
  return false;
}
