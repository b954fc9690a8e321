// The renderer library stand-in's graphics-pipe side: readiness, channel registration, and one
// service thread per registered channel.
#include "renderer/renderer.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "gr/gr.h"
#include "hst/hst.h"
#include "rnd_internal.h"
#include "xpl/xlog.h"

namespace {

// The mutex guards active and lastInfo; ready and accept are atomics, so the checks on them take
// no lock.
struct RndState {
  std::mutex mutex;
  std::condition_variable idle;
  int active = 0;
  std::string lastInfo;
  std::atomic<bool> ready{true};
  std::atomic<bool> accept{true};
};

RndState& state() {
  static RndState* s = new RndState;  // service threads may outlive any static destructor
  return *s;
}

// Returns 0 to keep the channel open; any other result makes serveChannel leave its loop and close
// the host.
int serveRequest(HstSocketHost* host, const RndRequest& request) {
  void* data = nullptr;
  switch (request.op) {
    case RND_OP_ECHO: {
      if (const int rc = host->recv(static_cast<int32_t>(request.length), &data); rc != 0) return rc;
      void* out = host->alloc(static_cast<int32_t>(request.length));
      if (out == nullptr) return -1;
      std::memmove(out, data, request.length);  // on the basic pipe both may lie in the aperture
      return host->flush();
    }
    case RND_OP_SEND: {
      auto* out = static_cast<uint8_t*>(host->alloc(static_cast<int32_t>(request.length)));
      if (out == nullptr) return -1;
      for (uint32_t i = 0; i < request.length; ++i) out[i] = rndPatternByte(i);
      return host->flush();
    }
    case RND_OP_SINK: {
      if (const int rc = host->recv(static_cast<int32_t>(request.length), &data); rc != 0) return rc;
      // The payload is read only when there is one: length 0 answers {0, 0}.
      const uint32_t answer[2] = {request.length, request.length ? *static_cast<uint8_t*>(data) : 0u};
      if (host->allocCopy(answer, sizeof answer) != 0) return -1;
      return host->flush();
    }
    case RND_OP_SCRIPT: {
      // Guest input: bounded, and never allowed to name host files.
      if (request.length > kRndMaxScriptBytes) return -1;
      if (const int rc = host->recv(static_cast<int32_t>(request.length), &data); rc != 0) return rc;
      // Built with an explicit length, so a zero byte in the payload does not cut the script
      // short.
      const std::string script(static_cast<const char*>(data), request.length);
      uint32_t linesRun = 0;
      const int32_t result = rnd::replay(script, false, &linesRun);
      rnd::log(XLOG_I, "guest script: %u lines run, result %d", linesRun, result);
      const uint32_t answer[2] = {static_cast<uint32_t>(result), linesRun};
      if (host->allocCopy(answer, sizeof answer) != 0) return -1;
      return host->flush();
    }
    default:
      return -1;
  }
}

void serveChannel(HstSocketHost* host) {
  // Named directly: the library takes only the logging of the program that loads it.
  pthread_setname_np(pthread_self(), "vm-rnd-channel");
  int rc = host->handshake();
  if (rc == 0) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().lastInfo = host->info();
  }
  while (rc == 0) {
    void* header = nullptr;
    rc = host->peek(sizeof(RndRequest), &header);
    RndRequest request{};
    if (rc == 0) rc = host->recvCopy(&request, sizeof request);
    if (rc != 0) break;
    if (request.op == RND_OP_CLOSE) break;
    rc = serveRequest(host, request);
  }
  // Reached on every way out, a failed handshake included. It comes before the count drops, so
  // when rndWaitIdle returns 0 the counted channels have been through close().
  host->close();
  RndState& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    --s.active;
  }
  s.idle.notify_all();
}

}  // namespace

bool rnd::isReady() { return state().ready.load(); }

int32_t rnd::registerSocketHost(HstSocketHost* host) {
  RndState& s = state();
  if (!s.accept.load()) return -1;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Counted before the thread starts; counted inside the thread, a wait right after registering
    // could still see 0 and return too early.
    ++s.active;
  }
  // Nobody joins the thread, so the count in active is what tells that it is still running.
  std::thread(serveChannel, host).detach();
  return 0;
}

extern "C" {

__attribute__((visibility("default"))) void rndSetReady(int ready) { state().ready = ready != 0; }

__attribute__((visibility("default"))) void rndSetAcceptChannels(int accept) { state().accept = accept != 0; }

__attribute__((visibility("default"))) int rndWaitIdle(int timeoutMs) {
  RndState& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  // The predicate is tested under the lock, before waiting and after each wake-up, so a timeout of
  // 0 just reports the present state.
  return s.idle.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return s.active == 0; }) ? 0 : 110;
}

__attribute__((visibility("default"))) void rndLastInfo(char* out, int size) {
  // Keeps size - 1 from going negative and then becoming a huge size_t. Size 1 yields just the
  // terminator.
  if (out == nullptr || size <= 0) return;
  std::lock_guard<std::mutex> lock(state().mutex);
  // strncpy writes no terminator when it truncates, hence the line below: with size 8, at most 7
  // characters are copied and byte 7 is zero.
  std::strncpy(out, state().lastInfo.c_str(), static_cast<size_t>(size) - 1);
  out[size - 1] = '\0';
}
}
