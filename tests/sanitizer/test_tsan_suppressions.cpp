// The thread sanitizer's suppression file and Qt hand-over wrappers, checked against small programs:
// a race of the project's own code that runs inside Qt's or the system's frames (a functor called
// through an invocation, on its own thread or queued to another; an event's destructor after delivery;
// a connected functor's state freed when its connection is dropped; a run-time loaded module's
// thread-local state; a buffer recvmsg fills; a signal's handler run on another thread than its emitter)
// is still reported with the file in place, and a functor handed to the main thread and let go by its
// poster after the main thread ran it is not. A race on a Qt container written inside Qt's own code (a
// QString appended on a worker and read on the main thread) is reported without the file and unseen
// with it: docs/testing.md names that blind spot. Each case runs in a child of this program (the
// scenario named in LKV_TSAN_SCENARIO) with the file (or none) and its report on standard error, which
// the test reads.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// Written without a lock by both threads of each racing scenario.
int g_racy = 0;
// Only tells the main thread when to stop waiting: relaxed, so it orders nothing for the tool.
std::atomic<bool> g_done{false};

void runEventsUntilDone(QCoreApplication& app) {
  while (!g_done.load(std::memory_order_relaxed)) app.processEvents(QEventLoop::AllEvents, 10);
}

class RacyEvent : public QEvent {
 public:
  RacyEvent() : QEvent(QEvent::Type(QEvent::User + 1)) {}
  ~RacyEvent() override {
    g_racy = 1;
    g_done.store(true, std::memory_order_relaxed);
  }
};

// The scenarios, each in a process of its own; a race writes g_racy from two threads.
void runScenario(const std::string& name) {
  int argc = 1;
  char arg0[] = "tsan-scenario";
  char* argv[] = {arg0, nullptr};
  QCoreApplication app(argc, argv);
  if (name == "functor-on-its-own-thread") {
    // A functor called through an invocation on the calling thread, racing the main thread.
    std::thread worker([] {
      QObject here;
      QMetaObject::invokeMethod(&here, [] { g_racy = 1; }, Qt::DirectConnection);
    });
    g_racy = 2;
    worker.join();
  } else if (name == "functor-queued") {
    // A functor queued to the main thread, racing what its poster does after the post.
    std::thread worker([&app] {
      QMetaObject::invokeMethod(
          &app, [] {
            g_racy = 1;
            g_done.store(true, std::memory_order_relaxed);
          },
          Qt::QueuedConnection);
      g_racy = 2;
    });
    runEventsUntilDone(app);
    worker.join();
  } else if (name == "event-destructor") {
    // An event posted to the main thread whose destructor races its poster.
    std::thread worker([&app] {
      QCoreApplication::postEvent(&app, new RacyEvent);
      g_racy = 2;
    });
    runEventsUntilDone(app);
    worker.join();
  } else if (name == "functor-connected-dropped") {
    // A functor connected to a signal, whose captured state goes with the connection (dropped by a
    // disconnect, inside Qt's freeing of orphaned connections), racing a worker.
    struct Captured {
      ~Captured() { g_racy = 1; }
    };
    QObject sender;
    auto captured = std::make_shared<Captured>();
    const QMetaObject::Connection connection = QObject::connect(&sender, &QObject::objectNameChanged, [captured] {});
    captured.reset();  // the functor holds the only one
    std::thread worker([] { g_racy = 2; });
    QObject::disconnect(connection);
    worker.join();
  } else if (name == "signal-handler-across-threads") {
    // A signal emitted on a worker, its handler (a functor with a receiver on the main thread) run on the
    // main thread, racing what the emitter does after the emit.
    QObject sender, receiver;
    QObject::connect(&sender, &QObject::objectNameChanged, &receiver, [](const QString&) {
      g_racy = 1;
      g_done.store(true, std::memory_order_relaxed);
    });
    std::thread worker([&sender] {
      sender.setObjectName(QStringLiteral("emitted"));
      g_racy = 2;
    });
    runEventsUntilDone(app);
    worker.join();
  } else if (name == "qstring-appended-on-worker") {
    // A QString appended on a worker and read on the main thread without a lock: the writes are Qt
    // Core's own (its allocation and copies), the reads the project's (inline).
    static QString text;
    std::thread worker([] {
      for (int i = 0; i < 2000; ++i) text.append(QStringLiteral("abc"));
      g_done.store(true, std::memory_order_relaxed);
    });
    qsizetype seen = 0;
    const auto read = [&seen] { seen += text.size() > 0 ? text.at(0).unicode() : 0; };
    while (!g_done.load(std::memory_order_relaxed)) read();
    read();  // at least once after the worker's last append, which nothing orders before it
    worker.join();
    std::printf("read %lld\n", static_cast<long long>(seen));
  } else if (name == "module-thread-local") {
    // A module loaded at run time: a worker's block of its thread-local state, which the loader makes
    // on the worker's first use, published with a relaxed store and written by the main thread.
    void* module = dlopen(LKV_TSAN_TLS_MODULE, RTLD_NOW);
    if (!module) std::abort();
    auto touch = reinterpret_cast<char* (*)()>(dlsym(module, "tsanTlsModuleTouch"));
    static std::atomic<char*> published{nullptr};
    std::thread worker([touch] {
      published.store(touch(), std::memory_order_relaxed);
      while (!g_done.load(std::memory_order_relaxed)) sched_yield();
    });
    char* state = nullptr;
    while (!(state = published.load(std::memory_order_relaxed))) sched_yield();
    state[0] = 2;
    g_done.store(true, std::memory_order_relaxed);
    worker.join();
  } else if (name == "received-buffer") {
    // A buffer a worker's recvmsg fills, written by the main thread meanwhile.
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    std::thread worker([fd = fds[0]] {
      iovec io{&g_racy, sizeof g_racy};
      msghdr msg{};
      msg.msg_iov = &io;
      msg.msg_iovlen = 1;
      if (recvmsg(fd, &msg, 0) != ssize_t(sizeof g_racy)) std::abort();
    });
    // After the send, which the tool takes as ordering what came before it with the receipt.
    const int value = 1;
    if (write(fds[1], &value, sizeof value) != ssize_t(sizeof value)) std::abort();
    g_racy = 2;
    worker.join();
    close(fds[0]);
    close(fds[1]);
  } else if (name == "functor-handed-over") {
    // Functors queued to the main thread that write their own captured state there, and are let go
    // by whichever thread Qt drops them on: ordered, no report. Both threads share one processor and
    // the poster runs only when the main thread waits, so the main thread runs each functor and drops
    // its event while the poster is still inside its posting call, and the poster frees the functor.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    constexpr int kPosts = 200;
    static int ran = 0;
    std::thread worker([&app] {
      const sched_param idle{};
      pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
      for (int i = 0; i < kPosts; ++i) {
        std::function<void()> fn = [state = std::vector<int>(8, i)]() mutable {
          state.assign(64, 1);
          if (++ran == kPosts) g_done.store(true, std::memory_order_relaxed);
        };
        QMetaObject::invokeMethod(&app, std::move(fn), Qt::QueuedConnection);
      }
    });
    // Single shots queued from the worker too, with their functors let go the same way.
    std::thread timers([&app] {
      const sched_param idle{};
      pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
      for (int i = 0; i < 50; ++i) QTimer::singleShot(0, &app, [state = std::vector<int>(8, i)]() mutable { state.clear(); });
    });
    runEventsUntilDone(app);
    worker.join();
    timers.join();
    app.processEvents();
  }
}

struct ChildRun {
  int status = -1;
  std::string output;
};

// This program again, running one scenario under the suppression file (or none), its report on
// standard error.
ChildRun runChild(const std::string& scenario, bool withSuppressions = true) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "TSAN_OPTIONS=", 13) != 0) env.emplace_back(*e);
  env.push_back("LKV_TSAN_SCENARIO=" + scenario);
  env.push_back(std::string("TSAN_OPTIONS=") +
                (withSuppressions ? std::string("suppressions=") + LKV_TSAN_SUPPRESSIONS + ":" : std::string()) +
                "halt_on_error=0:exitcode=66:log_path=stderr:print_suppressions=1");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=TsanScenario.DISABLED_Run", all = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), all.data(), nullptr};
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  ChildRun run;
  const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return run;
  }
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) run.output.append(buf, size_t(n));
  close(out[0]);
  waitpid(pid, &run.status, 0);
  return run;
}

TEST(TsanScenario, DISABLED_Run) {
  const char* scenario = std::getenv("LKV_TSAN_SCENARIO");
  ASSERT_NE(scenario, nullptr);
  runScenario(scenario);
}

TEST(TsanSuppressions, RacesOfTheProjectsCodeInsideQtsAndTheSystemsFramesAreReported) {
  // Each scenario and a text of its report: the racing variable, or the module's block.
  const std::pair<const char*, const char*> cases[] = {
      {"functor-on-its-own-thread", "g_racy"},
      {"functor-queued", "g_racy"},
      {"event-destructor", "g_racy"},
      {"functor-connected-dropped", "g_racy"},
      {"module-thread-local", "heap block of size 65536"},
      {"received-buffer", "g_racy"},
      {"signal-handler-across-threads", "g_racy"},
  };
  for (const auto& [scenario, text] : cases) {
    const ChildRun run = runChild(scenario);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 66) << scenario << ": status " << run.status;
    EXPECT_NE(run.output.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << scenario << "\n" << run.output;
    EXPECT_NE(run.output.find(text), std::string::npos) << scenario << "\n" << run.output;
  }
}

// The blind spot docs/testing.md names: Qt Core is not built for the checker, and the file leaves out the
// library calls it makes (its allocation and copies), the only part of a Qt container's write inside Qt
// the tool could see. The race is there (reported without the file) and unseen with it. When this test
// fails because the race is reported with the file, the blind spot is gone: say so in docs/testing.md.
TEST(TsanSuppressions, AQtContainerWrittenInsideQtIsUnseenWithTheFileAndReportedWithout) {
  const ChildRun bare = runChild("qstring-appended-on-worker", false);
  EXPECT_TRUE(WIFEXITED(bare.status) && WEXITSTATUS(bare.status) == 66) << "status " << bare.status;
  EXPECT_NE(bare.output.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << bare.output;
  const ChildRun filtered = runChild("qstring-appended-on-worker");
  EXPECT_TRUE(WIFEXITED(filtered.status) && WEXITSTATUS(filtered.status) == 0) << "status " << filtered.status;
  EXPECT_EQ(filtered.output.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << filtered.output;
}

TEST(TsanSuppressions, AFunctorHandedToTheMainThreadAndLetGoByItsPosterIsNotReported) {
  const ChildRun run = runChild("functor-handed-over");
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "status " << run.status;
  EXPECT_EQ(run.output.find("WARNING: ThreadSanitizer"), std::string::npos) << run.output;
}

}  // namespace
