// The guest's side of the host-to-guest channel for tests: records the calls the host writes while a
// function runs. Header only; the test program links lkv_gcall and lkv_vmsg through the code under test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "gcall/gcall.h"
#include "log_capture.h"
#include "vmsg/vmsg.h"

namespace lkvtest {

// Runs fn on a thread of its own while one request stays posted; each call the host writes into it is
// read once the channel has logged its completion (no machine is attached, so each completion is a W
// line) and recorded as "opcode(arg, ...)". `log` must capture W lines of every tag.
inline std::vector<std::string> guestCallsDuring(LogCapture& log, const std::function<void()>& fn) {
  static std::vector<uint8_t> reply(kGcallBufferSize);  // a request left posted outlives the call
  const auto completions = [&] { return log.count(XLOG_W, "completion for unknown cid"); };
  const auto post = [] {
    std::fill(reply.begin(), reply.end(), 0);
    uint32_t length = 0;
    gcallOnRequest(7, nullptr, 0, reply.data(), &length);
  };
  std::vector<std::string> calls;
  int seen = completions();
  post();
  auto done = std::async(std::launch::async, fn);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    const bool finished = done.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
    if (completions() > seen) {
      ++seen;
      GuestCallHeader header;
      std::memcpy(&header.opcode, reply.data(), 4);
      const char* sig = gcallGetSignature(header.opcode);
      RpcValue values[8];
      std::string text = std::to_string(header.opcode) + "(";
      if (sig && vmsgDecodeGuestCall(reply.data(), kGcallBufferSize, sig, &header, values))
        for (size_t k = 0; sig[k]; ++k)
          text += (k ? ", " : "") + (sig[k] == 's' ? std::string(values[k].s) : std::to_string(values[k].i));
      calls.push_back(text + ")");
      post();
      continue;
    }
    if (finished) break;
  }
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the handler hangs";
  return calls;
}

}  // namespace lkvtest
