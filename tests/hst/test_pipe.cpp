// The graphics pipe end to end: guest programs on the simulated machine drive the device through its
// registers, control page and apertures; the renderer stand-in serves the channels from its threads.
#include <atomic>
#include <cstring>
#include <thread>

#include "hst_fixture.h"

namespace hsttest {
namespace {

// Guest steps: a failing step returns step * 1000 + its error, so a failure names the step.
#define G(expr)                                            \
  do {                                                     \
    ++step;                                                \
    if (const int r_ = (expr); r_ != 0) return step * 1000 + r_; \
  } while (0)
#define G_CHECK(cond)               \
  do {                              \
    ++step;                         \
    if (!(cond)) return step * 1000; \
  } while (0)

std::vector<uint8_t> request(uint32_t op, uint32_t length, const std::vector<uint8_t>& payload = {}) {
  std::vector<uint8_t> bytes(sizeof(RndRequest));
  const RndRequest r{op, length};
  std::memcpy(bytes.data(), &r, sizeof r);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

std::vector<uint8_t> payloadOf(uint32_t length, uint8_t seed) {
  std::vector<uint8_t> p(length);
  for (uint32_t i = 0; i < length; ++i) p[i] = static_cast<uint8_t>(i * 13 + seed + i / 4093);
  return p;
}

bool isPattern(const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i)
    if (bytes[i] != rndPatternByte(i)) return false;
  return true;
}

class PipeFixture : public ::testing::TestWithParam<GuestPipeMapping> {
 protected:
  void SetUp() override {
    renderer_ = &loadRenderer();
    ASSERT_NE(renderer_->waitIdle, nullptr) << "renderer stand-in not found in " << xplInstallDir();
    renderer_->setReady(1);
    renderer_->setAccept(1);
    sim_ = std::make_unique<SimMachine>(GetParam() == GuestPipeMapping::Bars);
    ASSERT_EQ(hstLibInit(sim_.get()), 0);
    sim_->start();
    ASSERT_EQ(runGuest(*sim_, [this](MachineVcpu& v) { return guestPipeInit(v, pipe_, GetParam()); }), 0);
  }
  void TearDown() override {
    // Stopping resets the device, which ends every channel still open.
    sim_->stop();
    EXPECT_EQ(renderer_->waitIdle(20000), 0);
    sim_.reset();
  }

  Renderer* renderer_ = nullptr;
  std::unique_ptr<SimMachine> sim_;
  GuestPipe pipe_;
};

class BasicPipe : public PipeFixture {};
class SharedPagePipe : public PipeFixture {};

TEST_P(BasicPipe, EchoesAndSplitsLargeMessagesIntoApertureChunks) {
  std::vector<uint32_t> sent, written, echoed, bigEchoed;
  std::string info;
  const int rc = runGuest(*sim_, [&](MachineVcpu& v) {
    int step = 0;
    G(guestPipeOpen(v, pipe_, 5));
    G(guestPipeHandshake(v, pipe_, 5, guestPipeInfoText("echo", 10, 11, 1, false), false));
    const std::vector<uint8_t> small = payloadOf(100, 1);
    auto message = request(RND_OP_ECHO, 100, small);
    G(guestPipeWrite(v, pipe_, 5, message.data(), static_cast<uint32_t>(message.size())));
    std::vector<uint8_t> back(100);
    G(guestPipeRead(v, pipe_, 5, back.data(), 100));
    G_CHECK(back == small);

    message = request(RND_OP_SEND, 0x50000);
    G(guestPipeWrite(v, pipe_, 5, message.data(), static_cast<uint32_t>(message.size())));
    back.assign(0x50000, 0);
    G(guestPipeRead(v, pipe_, 5, back.data(), 0x50000, &sent));
    G_CHECK(isPattern(back));

    const std::vector<uint8_t> large = payloadOf(0x50000, 2);
    message = request(RND_OP_ECHO, 0x50000, large);
    G(guestPipeWrite(v, pipe_, 5, message.data(), static_cast<uint32_t>(message.size()), &written));
    back.assign(0x50000, 0);
    G(guestPipeRead(v, pipe_, 5, back.data(), 0x50000, &echoed));
    G_CHECK(back == large);

    // A big channel carries the same message in one piece.
    G(guestPipeOpen(v, pipe_, 130));
    G(guestPipeHandshake(v, pipe_, 130, guestPipeInfoText("big", 10, 12, 1, false), false));
    G(guestPipeWrite(v, pipe_, 130, message.data(), static_cast<uint32_t>(message.size())));
    back.assign(0x50000, 0);
    G(guestPipeRead(v, pipe_, 130, back.data(), 0x50000, &bigEchoed));
    G_CHECK(back == large);
    G(guestPipeClose(v, pipe_, 130));
    G(guestPipeClose(v, pipe_, 5));
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(sent, (std::vector<uint32_t>{0x40000, 0x10000}));
  EXPECT_EQ(written, (std::vector<uint32_t>{0x40000, 0x10008}));
  EXPECT_EQ(echoed, (std::vector<uint32_t>{0x40000, 0x10000}));
  EXPECT_EQ(bigEchoed, (std::vector<uint32_t>{0x50000}));
  EXPECT_FALSE(hstIsChannelOpen(5));
}

// A message larger than the aperture whose last chunk also carries the start of the next one: the
// device gathers the first message from the guest's chunks and leaves the rest for the next read, and
// two answers in a row both reach the guest.
TEST_P(BasicPipe, BytesAfterAGatheredMessageStartTheNextOne) {
  uint32_t first[2] = {}, second[2] = {};
  std::vector<uint32_t> written;
  const int rc = runGuest(*sim_, [&](MachineVcpu& v) {
    int step = 0;
    G(guestPipeOpen(v, pipe_, 5));
    G(guestPipeHandshake(v, pipe_, 5, guestPipeInfoText("gather", 10, 13, 1, false), false));
    std::vector<uint8_t> both = request(RND_OP_SINK, 0x40000, payloadOf(0x40000, 7));
    const std::vector<uint8_t> next = request(RND_OP_SINK, 4, {0xC3, 1, 2, 3});
    both.insert(both.end(), next.begin(), next.end());
    G(guestPipeWrite(v, pipe_, 5, both.data(), static_cast<uint32_t>(both.size()), &written));
    G(guestPipeRead(v, pipe_, 5, first, sizeof first));
    G(guestPipeRead(v, pipe_, 5, second, sizeof second));
    G(guestPipeClose(v, pipe_, 5));
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(written, (std::vector<uint32_t>{0x40000, 8 + 8 + 4}));
  EXPECT_EQ(first[0], 0x40000u);
  EXPECT_EQ(first[1], payloadOf(0x40000, 7)[0]);
  EXPECT_EQ(second[0], 4u);
  EXPECT_EQ(second[1], 0xC3u);
}

// The renderer's answer goes to the aperture's start, where the unread start of the next message may
// still lie (it came in the same chunk): the answer must not cover it, whether the answer is handed
// over in aperture-sized chunks or built in place.
TEST_P(BasicPipe, AnAnswerDoesNotCoverTheNextMessageOfTheSameChunk) {
  std::vector<uint8_t> pattern(0x1000);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = rndPatternByte(i);
  const struct {
    const char* name;
    int cid;  // a cid of its own: the closed channel of an earlier case may leave an interrupt behind
    std::vector<uint8_t> message;
    std::vector<uint8_t> answer;
  } cases[] = {
      {"gathered echo sent back in chunks", 6, request(RND_OP_ECHO, 0x40001, payloadOf(0x40001, 9)), payloadOf(0x40001, 9)},
      {"short request with a longer answer", 16, request(RND_OP_SEND, 0x1000), pattern},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> answer(c.answer.size());
    uint32_t second[2] = {};
    const int rc = runGuest(*sim_, [&](MachineVcpu& v) {
      int step = 0;
      G(guestPipeOpen(v, pipe_, c.cid));
      G(guestPipeHandshake(v, pipe_, c.cid, guestPipeInfoText("cover", 10, 14, 1, false), false));
      std::vector<uint8_t> both = c.message;
      const std::vector<uint8_t> next = request(RND_OP_SINK, 4, {0xC5, 1, 2, 3});
      both.insert(both.end(), next.begin(), next.end());
      G(guestPipeWrite(v, pipe_, c.cid, both.data(), static_cast<uint32_t>(both.size())));
      G(guestPipeRead(v, pipe_, c.cid, answer.data(), static_cast<uint32_t>(answer.size())));
      G(guestPipeRead(v, pipe_, c.cid, second, sizeof second));
      G(guestPipeClose(v, pipe_, c.cid));
      return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(answer == c.answer);
    EXPECT_EQ(second[0], 4u);
    EXPECT_EQ(second[1], 0xC5u);
    EXPECT_EQ(renderer_->waitIdle(10000), 0);
  }
}

// Large messages on a big channel, one after another: the first chunks of later ones are copied out
// by the guest's commands while the renderer waits, and every message comes back whole and its own,
// whether it takes two chunks or three, or has another message after it in its last chunk.
TEST_P(BasicPipe, LargeMessagesOnABigChannelArriveWholeOneAfterAnother) {
  constexpr uint32_t kBig = 0x400000;
  const struct {
    uint32_t size;
    uint32_t after;  // bytes of a short echo sent behind it in the same write
  } messages[] = {{kBig, 0}, {kBig, 0}, {2 * kBig + 100, 0}, {kBig - 4, 0}, {kBig + 0x1000, 24}, {kBig, 0}};
  std::vector<std::string> wrong;
  const int rc = runGuest(*sim_, [&](MachineVcpu& v) {
    int step = 0;
    G(guestPipeOpen(v, pipe_, 131));
    G(guestPipeHandshake(v, pipe_, 131, guestPipeInfoText("stream", 10, 15, 1, false), false));
    uint8_t seed = 20;
    for (const auto& m : messages) {
      const std::vector<uint8_t> payload = payloadOf(m.size, ++seed);
      std::vector<uint8_t> write = request(RND_OP_ECHO, m.size, payload);
      const std::vector<uint8_t> shortPayload = payloadOf(m.after, ++seed);
      if (m.after != 0) {
        const std::vector<uint8_t> next = request(RND_OP_ECHO, m.after, shortPayload);
        write.insert(write.end(), next.begin(), next.end());
      }
      G(guestPipeWrite(v, pipe_, 131, write.data(), static_cast<uint32_t>(write.size())));
      std::vector<uint8_t> back(m.size);
      G(guestPipeRead(v, pipe_, 131, back.data(), m.size));
      if (back != payload) wrong.push_back("echo of " + std::to_string(m.size));
      if (m.after != 0) {
        back.assign(m.after, 0);
        G(guestPipeRead(v, pipe_, 131, back.data(), m.after));
        if (back != shortPayload) wrong.push_back("short echo after " + std::to_string(m.size));
      }
    }
    G(guestPipeClose(v, pipe_, 131));
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(wrong, std::vector<std::string>{});
}

TEST_P(BasicPipe, GuestCommandAfterRendererCloseIsRefused) {
  uint32_t result = 0;
  int writeRc = -1;
  const int rc = runGuest(*sim_, [&](MachineVcpu& v) {
    int step = 0;
    G(guestPipeOpen(v, pipe_, 9));
    G(guestPipeHandshake(v, pipe_, 9, guestPipeInfoText("early", 1, 2, 1, false), false));
    const auto message = request(RND_OP_CLOSE, 0);
    G(guestPipeWrite(v, pipe_, 9, message.data(), static_cast<uint32_t>(message.size())));
    uint8_t byte = 0;
    G_CHECK(guestPipeRead(v, pipe_, 9, &byte, 1) == XERR_CONNRESET);
    writeRc = guestPipeCommand(v, pipe_, 9, 3, 16, &result);
    G_CHECK(guestPipeClose(v, pipe_, 9) == XERR_NOTCONN);
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(writeRc, 0);
  EXPECT_EQ(result, kHstResultRefused);
  EXPECT_FALSE(hstIsChannelOpen(9));
  EXPECT_EQ(renderer_->waitIdle(10000), 0);
}

TEST_P(BasicPipe, RendererThatNeverBecomesReadyFailsTheOpenAfterTheTimeout) {
  static XtimeManualClock clock(0, 0);
  xtimeSetClock(&clock);
  renderer_->setReady(0);
  std::future<int> open = startGuest(*sim_, [&](MachineVcpu& v) { return guestPipeOpen(v, pipe_, 3); });
  int64_t advanced = 0;
  for (int i = 0; i < 2000 && open.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready; ++i) {
    if (clock.waiterCount() > 0) {
      clock.advanceUs(1000000);
      advanced += 1000000;
    }
  }
  ASSERT_EQ(open.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(open.get(), XERR_CONNREFUSED);
  EXPECT_GE(advanced, kHstReadyTimeoutUs);
  EXPECT_LE(advanced, kHstReadyTimeoutUs + 2000000);
  xtimeSetClock(nullptr);
  EXPECT_FALSE(hstIsChannelOpen(3));

  // Once ready, the same cid opens; a renderer that refuses channels gets none.
  renderer_->setReady(1);
  renderer_->setAccept(0);
  EXPECT_EQ(runGuest(*sim_, [&](MachineVcpu& v) { return guestPipeOpen(v, pipe_, 3); }), XERR_CONNREFUSED);
  renderer_->setAccept(1);
  EXPECT_EQ(runGuest(*sim_, [&](MachineVcpu& v) { return guestPipeOpen(v, pipe_, 3); }), 0);
  EXPECT_TRUE(hstIsChannelOpen(3));
  EXPECT_EQ(runGuest(*sim_, [&](MachineVcpu& v) { return guestPipeClose(v, pipe_, 3); }), 0);
}

TEST_P(BasicPipe, LastSmallChannelHasNoRoomInTheSharedRegion) {
  if (GetParam() != GuestPipeMapping::Bars) GTEST_SKIP() << "only the shared region lacks room";
  EXPECT_EQ(runGuest(*sim_, [&](MachineVcpu& v) {
              // The guest's view of cid 126 would end past the BAR: give it the register contract's way.
              pipe_.aperture[126] = pipe_.pci.bar[1] + 0x40000ull * 126;
              return guestPipeOpen(v, pipe_, 126);
            }),
            XERR_CONNREFUSED);
  EXPECT_EQ(runGuest(*sim_, [&](MachineVcpu& v) {
              int step = 0;
              G(guestPipeOpen(v, pipe_, 125));
              G(guestPipeClose(v, pipe_, 125));
              return 0;
            }),
            0);
}

TEST_P(BasicPipe, ResetEndsOpenChannels) {
  ASSERT_EQ(runGuest(*sim_, [&](MachineVcpu& v) {
              int step = 0;
              G(guestPipeOpen(v, pipe_, 4));
              G(guestPipeHandshake(v, pipe_, 4, guestPipeInfoText("left", 1, 1, 1, false), false));
              return 0;
            }),
            0);
  EXPECT_TRUE(hstIsChannelOpen(4));
  sim_->stop();
  EXPECT_FALSE(hstIsChannelOpen(4));
  EXPECT_EQ(renderer_->waitIdle(10000), 0);
}

INSTANTIATE_TEST_SUITE_P(Mappings, BasicPipe, ::testing::Values(GuestPipeMapping::Registers, GuestPipeMapping::Bars),
                         [](const ::testing::TestParamInfo<GuestPipeMapping>& info) {
                           return info.param == GuestPipeMapping::Bars ? std::string("SharedBars")
                                                                       : std::string("GuestMemoryApertures");
                         });

// ---- Shared-page pipe ----------------------------------------------------------------------------

std::atomic_ref<uint8_t> headerByte(GuestPipe& pipe, int cid, uint32_t offset) {
  return std::atomic_ref<uint8_t>(pipe.view[cid][offset]);
}

// Waits until the renderer's thread sleeps in a read (host status 2).
bool waitHostSleeping(GuestPipe& pipe, int cid) {
  for (int i = 0; i < 20000; ++i) {
    if (headerByte(pipe, cid, HPP_OFF_HOST_STATUS).load() == HPP_STATUS_GUEST_TAKE) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool waitChannelGone(int cid) {
  for (int i = 0; i < 20000 && hstIsChannelOpen(cid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return !hstIsChannelOpen(cid);
}

TEST_P(SharedPagePipe, EchoesAndSendsInPageRuns) {
  std::vector<GuestHppRun> tenThousand, large;
  LogCapture log;
  const int rc = runGuest(*sim_, [&](MachineVcpu& v) {
    int step = 0;
    G(guestPipeOpen(v, pipe_, 7));
    G(guestPipeHandshake(v, pipe_, 7, guestPipeInfoText("pages", 20, 21, 1, true), true));
    const std::vector<uint8_t> small = payloadOf(100, 3);
    auto message = request(RND_OP_ECHO, 100, small);
    G(guestHppWrite(v, pipe_, 7, message.data(), static_cast<uint32_t>(message.size())));
    std::vector<uint8_t> back(100);
    G(guestHppRead(v, pipe_, 7, back.data(), 100));
    G_CHECK(back == small);

    message = request(RND_OP_SEND, 10000);
    G(guestHppWrite(v, pipe_, 7, message.data(), static_cast<uint32_t>(message.size())));
    back.assign(10000, 0);
    G(guestHppRead(v, pipe_, 7, back.data(), 10000, &tenThousand));
    G_CHECK(isPattern(back));
    // The run's last page: 10000 = 2 x 4096 + 1808.
    G_CHECK(std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(pipe_.view[7] + HPP_OFF_PAGE_LENGTHS + 8)).load() == 1808);

    message = request(RND_OP_SEND, 300000);
    G(guestHppWrite(v, pipe_, 7, message.data(), static_cast<uint32_t>(message.size())));
    back.assign(300000, 0);
    G(guestHppRead(v, pipe_, 7, back.data(), 300000, &large));
    G_CHECK(isPattern(back));

    // Guest to host beyond the ring: the guest waits for the host to take pages.
    const std::vector<uint8_t> big = payloadOf(300000, 4);
    message = request(RND_OP_ECHO, 300000, big);
    G(guestHppWrite(v, pipe_, 7, message.data(), static_cast<uint32_t>(message.size())));
    back.assign(300000, 0);
    G(guestHppRead(v, pipe_, 7, back.data(), 300000));
    G_CHECK(back == big);
    // The guest closes first, while the renderer waits for its next request.
    G(guestPipeClose(v, pipe_, 7));
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(log.contains(XLOG_I, "Enable HPP for pages"));
  ASSERT_EQ(tenThousand.size(), 1u);
  EXPECT_EQ(tenThousand[0].bytes, 10000u);
  EXPECT_NE(tenThousand[0].hostStatus, HPP_STATUS_WAIT_DATA);
  ASSERT_EQ(large.size(), 2u);
  EXPECT_EQ(large[0].bytes, 253952u);
  EXPECT_EQ(large[0].hostStatus, HPP_STATUS_WAIT_DATA);
  EXPECT_EQ(large[1].bytes, 46048u);
  EXPECT_NE(large[1].hostStatus, HPP_STATUS_WAIT_DATA);
  EXPECT_EQ(renderer_->waitIdle(10000), 0);
  EXPECT_FALSE(hstIsChannelOpen(7));
}

// Messages of several rings, whose lengths are no multiple of a page: the writer wakes a renderer
// that fell asleep with its first pages, refills the ring as pages are taken (batches that wrap at the
// ring's end), and every byte arrives in order, also when the next message follows at once.
TEST_P(SharedPagePipe, MessagesOfSeveralRingsArriveWholeAndInOrder) {
  constexpr uint32_t kRing = 62 * 4096;
  const int rc = runGuest(*sim_, [&](MachineVcpu& v) {
    int step = 0;
    G(guestPipeOpen(v, pipe_, 12));
    G(guestPipeHandshake(v, pipe_, 12, guestPipeInfoText("rings", 1, 2, 1, true), true));
    G_CHECK(waitHostSleeping(pipe_, 12));
    for (uint32_t size : {4 * kRing + 1234, kRing - 8, kRing + 1, 3 * kRing}) {
      const std::vector<uint8_t> payload = payloadOf(size, static_cast<uint8_t>(size));
      const auto message = request(RND_OP_ECHO, size, payload);
      G(guestHppWrite(v, pipe_, 12, message.data(), static_cast<uint32_t>(message.size())));
      std::vector<uint8_t> back(size);
      G(guestHppRead(v, pipe_, 12, back.data(), size));
      G_CHECK(back == payload);
    }
    G(guestPipeClose(v, pipe_, 12));
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(renderer_->waitIdle(10000), 0);
}

TEST_P(SharedPagePipe, RendererClosesFirstAndTheGuestsCloseCompletesTheRendezvous) {
  uint32_t result = 0;
  int writeRc = -1;
  const int rc = runGuest(*sim_, [&](MachineVcpu& v) {
    int step = 0;
    G(guestPipeOpen(v, pipe_, 8));
    G(guestPipeHandshake(v, pipe_, 8, guestPipeInfoText("early", 1, 2, 1, true), true));
    const auto message = request(RND_OP_CLOSE, 0);
    G(guestHppWrite(v, pipe_, 8, message.data(), static_cast<uint32_t>(message.size())));
    uint8_t byte = 0;
    G_CHECK(guestHppRead(v, pipe_, 8, &byte, 1) == XERR_CONNRESET);
    // The renderer waits in its close for ours; meanwhile data commands are refused.
    writeRc = guestPipeCommand(v, pipe_, 8, 3, 16, &result);
    G(guestPipeClose(v, pipe_, 8));
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(writeRc, 0);
  EXPECT_EQ(result, kHstResultRefused);
  EXPECT_EQ(renderer_->waitIdle(10000), 0);
  EXPECT_FALSE(hstIsChannelOpen(8));
}

TEST_P(SharedPagePipe, BrokenLockByteClosesOnlyTheChannel) {
  LogCapture log;
  const int rc = runGuest(*sim_, [&](MachineVcpu& v) {
    int step = 0;
    G(guestPipeOpen(v, pipe_, 10));
    G(guestPipeHandshake(v, pipe_, 10, guestPipeInfoText("rogue", 1, 2, 1, true), true));
    G_CHECK(waitHostSleeping(pipe_, 10));
    headerByte(pipe_, 10, HPP_OFF_LOCK).store(0x42);
    uint32_t result = 0;
    G(guestPipeCommand(v, pipe_, 10, 6, 0, &result));
    G_CHECK(waitChannelGone(10));
    G_CHECK(guestPipeClose(v, pipe_, 10) == XERR_NOTCONN);
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(log.contains(XLOG_E, "hppPipeLock(40): Unexpected condition. lock old value 0x42."));
  EXPECT_EQ(renderer_->waitIdle(10000), 0);
}

TEST_P(SharedPagePipe, GuestStatusTwoWhileTheHostSendsClosesOnlyTheChannel) {
  LogCapture log;
  const int rc = runGuest(*sim_, [&](MachineVcpu& v) {
    int step = 0;
    G(guestPipeOpen(v, pipe_, 11));
    G(guestPipeHandshake(v, pipe_, 11, guestPipeInfoText("rogue", 1, 2, 1, true), true));
    G_CHECK(waitHostSleeping(pipe_, 11));
    auto lock = headerByte(pipe_, 11, HPP_OFF_LOCK);
    while (lock.exchange(kHppLockHeld) != kHppLockFree) {
    }
    headerByte(pipe_, 11, HPP_OFF_GUEST_STATUS).store(HPP_STATUS_GUEST_TAKE);
    lock.exchange(kHppLockFree);
    const auto message = request(RND_OP_SEND, 100);
    G(guestHppWrite(v, pipe_, 11, message.data(), static_cast<uint32_t>(message.size())));
    G_CHECK(waitChannelGone(11));
    G_CHECK(guestPipeClose(v, pipe_, 11) == XERR_NOTCONN);
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(log.contains(XLOG_E, "hppFlush(387): Unexpected condition. guest status 2."));
  EXPECT_EQ(renderer_->waitIdle(10000), 0);
}

INSTANTIATE_TEST_SUITE_P(Mappings, SharedPagePipe, ::testing::Values(GuestPipeMapping::Registers),
                         [](const ::testing::TestParamInfo<GuestPipeMapping>&) { return std::string("GuestMemoryApertures"); });

}  // namespace
}  // namespace hsttest
