// The device's register contract and the renderer operations, with the test itself as the renderer:
// a guest program drives the registers on a vCPU while the test thread calls the HstSocketHost.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <vector>

#include "hst_fixture.h"

namespace hsttest {
namespace {

// Hand-over queue between the device, which registers new channels through takeChannel, and the
// test thread, which collects them in nextHost. The mutex guards the deque, and the pointers in it
// are borrowed, not owned.
struct Registered {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<HstSocketHost*> hosts;
};
// The function-local static is built on first use and outlives every fixture, so its contents
// carry over from one test to the next unless they are cleared.
Registered& registered() {
  static Registered r;
  return r;
}
bool alwaysReady() { return true; }
// Plays the renderer's part when a guest opens a channel: it queues the host and returns 0 to
// accept it. The push happens under the mutex so that a waiter cannot miss it between checking the
// queue and going to sleep. The lock is dropped before the notify so that the woken thread can
// take it at once.
int32_t takeChannel(HstSocketHost* host) {
  {
    std::lock_guard<std::mutex> lock(registered().mutex);
    registered().hosts.push_back(host);
  }
  registered().cv.notify_all();
  return 0;
}

class SocketOps : public ::testing::Test {
 protected:
  void SetUp() override {
    grGetApi()->isReady = alwaysReady;
    grGetApi()->registerSocketHost = takeChannel;
    grPublishApi();
    // Hosts queued by an earlier test belong to a machine that is gone by now; without the clear,
    // nextHost would hand out such a stale pointer first.
    registered().hosts.clear();
    sim_ = std::make_unique<SimMachine>(false);
    ASSERT_EQ(hstLibInit(sim_.get()), 0);
    sim_->start();
    ASSERT_EQ(runGuest(*sim_, [this](MachineVcpu& v) { return guestPipeInit(v, pipe_, GuestPipeMapping::Registers); }), 0);
  }
  void TearDown() override {
    sim_->stop();
    sim_.reset();
  }
  // Returns the channels in the order in which they were registered. The predicate covers both a
  // channel that arrived before the call and a spurious wakeup. After 20 seconds without a channel
  // the result is null, which callers must check before use.
  HstSocketHost* nextHost() {
    std::unique_lock<std::mutex> lock(registered().mutex);
    if (!registered().cv.wait_for(lock, std::chrono::seconds(20), [] { return !registered().hosts.empty(); })) return nullptr;
    HstSocketHost* host = registered().hosts.front();
    registered().hosts.pop_front();
    return host;
  }
  // Bounds the wait so that a stuck guest fails the test with -1000 instead of hanging here. A
  // successful call consumes the future, so it can be waited for only once.
  int waitGuest(std::future<int>& f) {
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return -1000;
    return f.get();
  }

  std::unique_ptr<SimMachine> sim_;
  GuestPipe pipe_;
};

uint32_t readWord(MachineVcpu& v, uint64_t address) {
  uint32_t w = 0;
  guestReadMemory(v, address, &w, 4);
  return w;
}
void writeWord(MachineVcpu& v, uint64_t address, uint32_t w) { guestWriteMemory(v, address, &w, 4); }

// The guest records every outcome in seen, in program order, and the test compares the whole list
// afterwards. A new step therefore needs its expected value at the same position in the list
// below.
TEST_F(SocketOps, RegisterContract) {
  // Must exist before the guest runs, since the messages checked at the end are logged while it
  // drives the registers.
  LogCapture log;
  std::vector<int64_t> seen;
  ASSERT_EQ(runGuest(*sim_, [&](MachineVcpu& v) {
              GuestPciDevice& pci = pipe_.pci;
              std::vector<uint8_t> page(4096);
              guestReadMemory(v, pipe_.control, page.data(), page.size());
              seen.push_back(std::all_of(page.begin(), page.end(), [](uint8_t b) { return b == 0xFF; }));
              uint32_t value = 0, result = 0;
              seen.push_back(guestRegRead(v, pci, HST_REG_COMMAND, &value, 4));
              seen.push_back(guestRegWrite32(v, pci, HST_REG_COMMAND, 135));
              seen.push_back(guestPipeCommand(v, pipe_, 3, 5, 0, &result));
              // Two outcomes are recorded for a command: the return value tells whether the
              // register write went through, and result holds the device's answer. A close on a
              // channel that was never opened gives 0 for the first and a refusal for the second.
              seen.push_back(guestPipeCommand(v, pipe_, 9, HST_CMD_CLOSE, 0, &result));
              seen.push_back(result);
              seen.push_back(guestPipeCommand(v, pipe_, 9, HST_CMD_DATA, 4, &result));
              seen.push_back(result);
              // The control word names the channel that the next aperture write is for. Here 130
              // is a big cid, so the small register refuses it.
              writeWord(v, pipe_.control, 130);
              seen.push_back(guestRegWrite64(v, pci, HST_REG_SMALL_APERTURE, guestAllocMemory(v, 0x40000)));
              writeWord(v, pipe_.control, 7);
              seen.push_back(guestRegWrite64(v, pci, HST_REG_BIG_APERTURE, guestAllocMemory(v, 0x400000)));
              // The 7 is not written again after the big register refused it. That this write
              // succeeds shows that a refused write leaves the argument in place, while a
              // successful one replaces it with kHstControlNone.
              seen.push_back(guestRegWrite64(v, pci, HST_REG_SMALL_APERTURE, guestAllocMemory(v, 0x40000)));
              seen.push_back(readWord(v, pipe_.control));
              seen.push_back(guestPipeCommand(v, pipe_, 12, HST_CMD_OPEN, 0, &result));
              seen.push_back(result);
              seen.push_back(guestRegWrite32(v, pci, 40, 1));
              return 0;
            }),
            0);
  EXPECT_EQ(seen, (std::vector<int64_t>{1,                       // control page filled with 0xFF
                                        XERR_INVAL,              // no register can be read
                                        XERR_INVAL,              // cid out of range
                                        0,                       // unknown command: logged only
                                        0, kHstResultRefused,    // close without a channel
                                        0, kHstResultRefused,    // data without a channel
                                        XERR_INVAL,              // big cid through the small register
                                        XERR_INVAL,              // small cid through the big register
                                        0, kHstControlNone,      // small aperture mapped, argument used up
                                        XERR_INVAL, kHstResultRefused,  // open without an aperture
                                        0}));                    // unknown offset: logged only
  // The unknown command and the unknown offset both return 0 to the guest, so the log is the only
  // place where they show.
  EXPECT_TRUE(log.contains(XLOG_E, "Unknown command 5 for cid 3"));
  EXPECT_TRUE(log.contains(XLOG_E, "Cannot write IOMEM. Unknown offset 40"));
  EXPECT_TRUE(log.contains(XLOG_W, "Unexpected read. Offset 0"));
}

TEST_F(SocketOps, PeekTimedRunsOutAndStatsCountCommandsOnce) {
  std::future<int> open = startGuest(*sim_, [&](MachineVcpu& v) { return guestPipeOpen(v, pipe_, 2); });
  HstSocketHost* host = nextHost();
  ASSERT_NE(host, nullptr);
  ASSERT_EQ(waitGuest(open), 0);
  void* data = nullptr;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(host->peekTimed(8, &data, 1000), XERR_TIMEDOUT);
  // Shows the unit of the timeout: were the 1000 taken as milliseconds, the wait would last a full
  // second and break this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));

  const std::vector<uint8_t> message{1, 2, 3, 4, 5, 6, 7, 8};
  std::future<int> write = startGuest(*sim_, [&](MachineVcpu& v) { return guestPipeWrite(v, pipe_, 2, message.data(), 8); });
  // Peeking does not consume: the recvCopy below must deliver the same 8 bytes again.
  ASSERT_EQ(host->peek(8, &data), 0);
  EXPECT_EQ(std::memcmp(data, message.data(), 8), 0);
  uint8_t copy[8] = {};
  EXPECT_EQ(host->recvCopy(copy, 8), 0);
  EXPECT_EQ(std::memcmp(copy, message.data(), 8), 0);
  ASSERT_EQ(waitGuest(write), 0);

  // The starting value of sent is deliberately not 0, so the check below proves that stats wrote
  // to it.
  uint64_t sent = 1, received = 0, commands = 0;
  host->stats(&sent, &received, &commands);
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(received, 8u);
  EXPECT_EQ(commands, 2u);  // the open and the data command
  // Reading the counters also resets them, so commands drops from 2 to 0. Null is accepted for the
  // counters that are not wanted.
  host->stats(nullptr, nullptr, &commands);
  EXPECT_EQ(commands, 0u);

  std::future<int> close = startGuest(*sim_, [&](MachineVcpu& v) { return guestPipeClose(v, pipe_, 2); });
  ASSERT_EQ(waitGuest(close), 0);
  host->close();
}

// The first chunk fills the aperture with 0x40000 bytes but claims 0x7FFFFFFF. Only if the claim
// is cut down to 0x40000 does the second chunk of 0x10000 complete the 0x50000 bytes the renderer
// asks for, with both patterns in the right places.
TEST_F(SocketOps, GuestLengthIsClampedToTheAperture) {
  const std::vector<uint8_t> first(0x40000, 0xA1), second(0x10000, 0xB2);
  std::future<int> guest = startGuest(*sim_, [&](MachineVcpu& v) {
    if (int rc = guestPipeOpen(v, pipe_, 2); rc != 0) return rc;
    uint32_t result = 0;
    // The first chunk claims far more than the aperture holds.
    if (int rc = guestPipeWaitInterrupt(v, pipe_, 2); rc != 0) return rc;
    guestWriteMemory(v, pipe_.aperture[2], first.data(), first.size());
    if (int rc = guestPipeCommand(v, pipe_, 2, HST_CMD_DATA, 0x7FFFFFFF, &result); rc != 0 || result != 0) return 99;
    // Both chunks go through the same aperture, so the guest must wait until the renderer asks for
    // more; writing earlier could overwrite bytes not yet copied out.
    if (int rc = guestPipeWaitInterrupt(v, pipe_, 2); rc != 0) return rc;
    guestWriteMemory(v, pipe_.aperture[2], second.data(), second.size());
    // The codes 99 and 98 tell which of the two chunks failed when waitGuest reports a mismatch.
    if (int rc = guestPipeCommand(v, pipe_, 2, HST_CMD_DATA, 0x10000, &result); rc != 0 || result != 0) return 98;
    return 0;  // a close now could overtake the renderer's wait; the reset closes the channel
  });
  HstSocketHost* host = nextHost();
  ASSERT_NE(host, nullptr);
  void* data = nullptr;
  ASSERT_EQ(host->recv(0x50000, &data), 0);
  std::vector<uint8_t> expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(std::memcmp(data, expected.data(), expected.size()), 0);
  EXPECT_EQ(waitGuest(guest), 0);
  host->close();
}

TEST_F(SocketOps, AfterTheGuestClosesEveryWaitEndsWithConnReset) {
  std::future<int> guest = startGuest(*sim_, [&](MachineVcpu& v) {
    if (int rc = guestPipeOpen(v, pipe_, 2); rc != 0) return rc;
    return guestPipeClose(v, pipe_, 2);
  });
  HstSocketHost* host = nextHost();
  ASSERT_NE(host, nullptr);
  // The guest has to be finished first, so that each call below meets a channel that is already
  // closed rather than racing with the close.
  ASSERT_EQ(waitGuest(guest), 0);
  void* data = nullptr;
  EXPECT_EQ(host->peek(8, &data), XERR_CONNRESET);
  // A send buffer is still handed out after the close; the lost connection is reported only by the
  // flush.
  ASSERT_NE(host->alloc(0x50000), nullptr);
  EXPECT_EQ(host->flush(), XERR_CONNRESET);
  EXPECT_EQ(host->recv(0x50000, &data), XERR_CONNRESET);
  EXPECT_EQ(host->handshake(), XERR_CONNRESET);
  host->close();
}

TEST_F(SocketOps, HandshakeTextChoosesThePipe) {
  // One handshake: the text the guest sends, the kind of pipe it sets up on its side, and the info
  // the host should report afterwards.
  struct Case {
    const char* text;
    bool sharedPage;
    const char* info;
  };
  // The last number is the flag that picks the pipe, and it is cut from the info: "gl (pid 1, tid
  // 2) 3 1" selects the shared page and leaves "gl (pid 1, tid 2) 3". Text without the flag is
  // kept whole and gets the basic pipe, with a warning.
  const Case cases[] = {
      {"gl (pid 1, tid 2) 3 0", false, "gl (pid 1, tid 2) 3"},
      {"gl (pid 1, tid 2) 3 1", true, "gl (pid 1, tid 2) 3"},
      {"gl client", false, "gl client"},
  };
  LogCapture log;
  int cid = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Neither side closes before the other is through the handshake, or the close would overtake it.
    std::promise<void> guestDone, hostDone;
    std::shared_future<void> hostDoneFuture = hostDone.get_future().share();
    std::future<int> guest = startGuest(*sim_, [&, cid](MachineVcpu& v) {
      if (int rc = guestPipeOpen(v, pipe_, cid); rc != 0) return rc;
      const int rc = guestPipeHandshake(v, pipe_, cid, c.text, c.sharedPage);
      // Signalled whether or not the handshake succeeded, so the renderer side is not left waiting
      // after an error. Each side signals before it waits; if both waited first, neither would go
      // on.
      guestDone.set_value();
      hostDoneFuture.wait();
      // The renderer may have retired a basic channel already.
      const int closed = guestPipeClose(v, pipe_, cid);
      // A handshake error takes precedence over the result of the close, and XERR_NOTCONN counts
      // as success.
      return rc != 0 ? rc : closed == XERR_NOTCONN ? 0 : closed;
    });
    HstSocketHost* host = nextHost();
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->handshake(), 0);
    EXPECT_STREQ(host->info(), c.info);
    hostDone.set_value();
    guestDone.get_future().wait();
    host->close();
    EXPECT_EQ(waitGuest(guest), 0);
    ++cid;
  }
  EXPECT_TRUE(log.contains(XLOG_I, "Enable HPP for gl"));
  EXPECT_TRUE(log.contains(XLOG_W, "HST socket info is gl client. The hpp flag does not exist"));
}

// A message larger than what the renderer may read in place is gathered in the receive buffer, which
// starts on a page boundary as the aperture and the pages copied into it do: a copy whose destination
// lies a few bytes past its source modulo 4 KiB ran ten times slower.
TEST_F(SocketOps, LargeMessagesAreGatheredOnAPageBoundary) {
  std::vector<uint8_t> message(0x50000);
  // The term i * 7 repeats every 256 bytes, so on its own it would make all 4 KiB pages alike.
  // Adding the page number makes each of the 80 pages differ: byte 0 is 0 and byte 4096 is 1. A
  // page copied twice or out of order is thus caught.
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  int cid = 40;
  for (const bool sharedPage : {false, true}) {
    SCOPED_TRACE(sharedPage ? "shared-page pipe" : "basic pipe");
    std::promise<void> hostDone;
    std::shared_future<void> hostDoneFuture = hostDone.get_future().share();
    std::future<int> guest = startGuest(*sim_, [&, cid, sharedPage](MachineVcpu& v) {
      if (int rc = guestPipeOpen(v, pipe_, cid); rc != 0) return rc;
      if (int rc = guestPipeHandshake(v, pipe_, cid, guestPipeInfoText("gl", 1, 2, 3, sharedPage), sharedPage); rc != 0)
        return rc;
      const uint32_t length = static_cast<uint32_t>(message.size());
      const int rc = sharedPage ? guestHppWrite(v, pipe_, cid, message.data(), length)
                                : guestPipeWrite(v, pipe_, cid, message.data(), length);
      // Keeps the channel open until the renderer has received and checked the whole message, so
      // that the guest's close cannot overtake it.
      hostDoneFuture.wait();
      const int closed = guestPipeClose(v, pipe_, cid);
      return rc != 0 ? rc : closed == XERR_NOTCONN ? 0 : closed;
    });
    HstSocketHost* host = nextHost();
    ASSERT_NE(host, nullptr);
    ASSERT_EQ(host->handshake(), 0);
    void* data = nullptr;
    // The 0x50000 bytes exceed the 0x40000 of a small aperture, so the message cannot be returned
    // in place and has to be gathered.
    ASSERT_EQ(host->recv(static_cast<int32_t>(message.size()), &data), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 4096, 0u);
    EXPECT_EQ(std::memcmp(data, message.data(), message.size()), 0);
    // Comes after the checks on data, because from here on both sides may close the channel.
    hostDone.set_value();
    host->close();
    EXPECT_EQ(waitGuest(guest), 0);
    ++cid;
  }
}

}  // namespace
}  // namespace hsttest
