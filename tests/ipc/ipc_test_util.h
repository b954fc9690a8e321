// Helpers shared by the local-socket tests (ipc, bridge, csm): a Qt application for the process, log
// capture, raw socket clients, and child processes.
#pragma once

#include <QCoreApplication>

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_guard.h"
#include "ipc/ipc.h"
#include "log_capture.h"
#include "xpl/xpl.h"

extern char** environ;

namespace ipctest {

// Socket threads need a Qt application in the process; it lives on the test's main thread.
inline QCoreApplication* app() {
  static int argc = 1;
  static char name[] = "test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* a = new QCoreApplication(argc, argv);
  return a;
}

// Every log line of the process from the first get() on; W and E lines are echoed to stderr.
struct Logs : lkvtest::LogCapture {
  static Logs& get() {
    static Logs* l = new Logs;
    return *l;
  }
  void capture() { install(); }
  bool any(const std::string& part) { return contains(part); }

 private:
  Logs()
      : LogCapture(lkvtest::kLogAnyTag, XLOG_V, [](const lkvtest::LogEntry& e) {
          if (e.level <= XLOG_W) fprintf(stderr, "[%d] %s: %s\n", e.level, e.function.c_str(), e.text.c_str());
        }) {}
};

// Waits for cond while running the main thread's queued work.
inline bool waitFor(const std::function<bool()>& cond, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A plain Unix-socket client of a server name, for bytes no encoder would send.
struct RawClient {
  int fd = -1;
  // The server's end of a connection the test accepted itself.
  explicit RawClient(int acceptedFd) : fd(acceptedFd) {}
  explicit RawClient(const std::string& serverName) {
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", ipcGetSocketPath(serverName).c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~RawClient() {
    if (fd >= 0) close(fd);
  }
  bool send(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads up to n bytes within ms; returns what came. eof is set when the peer closed.
  std::vector<uint8_t> recv(size_t n, int ms, bool* eof = nullptr) {
    std::vector<uint8_t> out;
    if (eof) *eof = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < n) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) break;
      uint8_t buf[4096];
      ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
      if (r <= 0) {
        if (eof) *eof = true;
        break;
      }
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }
};

inline std::vector<uint8_t> packet(uint32_t opcode, uint32_t outLen, const char* sig, const RpcValue* v) {
  std::vector<uint8_t> p(vmsgIpcPacketSize(sig, v));
  EXPECT_EQ(vmsgEncodeIpcPacket(p.data(), static_cast<uint32_t>(p.size()), opcode, outLen, sig, v), p.size());
  return p;
}
inline std::vector<uint8_t> header(uint32_t opcode, uint32_t packetLen, uint32_t outLen) {
  std::vector<uint8_t> p(12);
  vmsgPutIpcPacketHeader(p.data(), IpcPacketHeader{opcode, packetLen, outLen});
  return p;
}

// A child process started with an argument vector; killed on destruction.
struct Child {
  pid_t pid = -1;
  explicit Child(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
      lkvtest::dieWithParent(parent);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  void kill(int sig = SIGKILL) {
    if (pid <= 0) return;
    ::kill(pid, sig);
    int status;
    waitpid(pid, &status, 0);
    pid = -1;
  }
  ~Child() { kill(); }
};

// Packets decoded by an in-process server, in arrival order.
struct Received {
  static Received& get() {
    static Received r;
    return r;
  }
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> packets;
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return packets.size();
  }
  std::vector<uint8_t> at(size_t k) {
    std::lock_guard<std::mutex> lock(mutex);
    return packets.at(k);
  }
};

}  // namespace ipctest
