// A hostile peer of a local-socket server, for tests: it keeps a number of connections open, each holding
// the first bytes of a packet it never finishes, and opens a new one for every connection the server
// closes. It runs on a thread of its own from construction until destruction, and raises the process's
// descriptor limit to hold its connections.
#pragma once

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace lkvtest {

class HalfSentFlood {
 public:
  HalfSentFlood(const std::string& socketPath, size_t count, std::vector<uint8_t> start)
      : count_(count), start_(std::move(start)) {
    signal(SIGPIPE, SIG_IGN);
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    const rlim_t wanted = count + 3000;  // and the server's, when it lives in this process
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < wanted) {
      files.rlim_cur = files.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, files.rlim_max);
      setrlimit(RLIMIT_NOFILE, &files);
    }
    addr_.sun_family = AF_UNIX;
    std::snprintf(addr_.sun_path, sizeof addr_.sun_path, "%s", socketPath.c_str());
    thread_ = std::thread([this] { run(); });
  }
  ~HalfSentFlood() {
    done_ = true;
    thread_.join();
  }
  HalfSentFlood(const HalfSentFlood&) = delete;
  HalfSentFlood& operator=(const HalfSentFlood&) = delete;

  size_t opened() const { return opened_; }  // connections held now
  int reopened() const { return reopened_; }  // connections opened again after the server closed one

 private:
  // A connection with the packet's first bytes; -1 when it could not be made within 200 ms (a full
  // listen queue) or the bytes were refused.
  int connectHalf() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval limit{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) != 0 ||
        ::send(fd, start_.data(), start_.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != ssize_t(start_.size())) {
      close(fd);
      return -1;
    }
    return fd;
  }
  void run() {
    std::vector<pollfd> fds;
    while (!done_) {
      if (fds.size() < count_) {
        const int fd = connectHalf();
        if (fd >= 0) fds.push_back({fd, POLLIN, 0});
        opened_ = fds.size();
        continue;
      }
      if (poll(fds.data(), fds.size(), 10) <= 0) continue;
      for (pollfd& p : fds) {
        if (p.revents == 0 || done_) continue;
        close(p.fd);
        p.fd = connectHalf();
        p.revents = 0;
        ++reopened_;
      }
      // Failed reconnects leave a -1 that poll skips; they are tried again below the count.
      fds.erase(std::remove_if(fds.begin(), fds.end(), [](const pollfd& p) { return p.fd < 0; }), fds.end());
    }
    for (const pollfd& p : fds) close(p.fd);
  }

  const size_t count_;
  const std::vector<uint8_t> start_;
  sockaddr_un addr_{};
  std::atomic<bool> done_{false};
  std::atomic<size_t> opened_{0};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

}  // namespace lkvtest
