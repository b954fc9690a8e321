// The audio device driven by a guest program on the simulated machine, with the Null wave back end
// standing in for the host's sound devices.
#include "aud_fixture.h"

#include <cstring>

using namespace audtest;

namespace {

constexpr uint32_t kPeriod = 960;  // 5 ms of 48 kHz 16-bit stereo
constexpr uint32_t kRate = 48000;

GuestAudioConfig geometry(uint32_t periods) {
  GuestAudioConfig c;
  c.rate = kRate;
  c.bits = 16;
  c.channels = 2;
  c.periodSize = kPeriod;
  c.bufferSize = kPeriod * periods;
  c.bps = 4;
  c.salign = 4;
  return c;
}

// A period whose first word is its number, so the output's marks show which periods were played.
std::vector<uint8_t> period(uint32_t number) {
  std::vector<uint8_t> p(kPeriod, 0x11);
  std::memcpy(p.data(), &number, 4);
  return p;
}

class AudDevice : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    null_ = audWaveCreateNullBackend(2, 2);
    audWaveSetBackend(null_);
    machine_ = new SimMachine(GetParam());
    audLibInit(machine_);
    machine_->start();
    machine_->guest([&](MachineVcpu& vcpu) {
      auto a = guestAudioOpen(vcpu);
      ASSERT_TRUE(a.has_value());
      audio_ = *a;
    });
    ASSERT_NE(audio_.shared, 0u);
    EXPECT_EQ(audio_.ownsMemory, !GetParam());
  }

  // Sends commands from the guest and waits until the device has handled them.
  template <typename F>
  void commands(int count, F program) {
    uint64_t before = audGetHandledCommandCount();
    machine_->guest(program);
    ASSERT_TRUE(eventually([&] { return audGetHandledCommandCount() >= before + count; }));
  }
  void command(uint32_t cmd) {
    commands(1, [&](MachineVcpu& vcpu) { ASSERT_EQ(guestAudioCommand(vcpu, audio_, cmd), 0); });
  }
  void configure(uint32_t cmd, const GuestAudioConfig& c) {
    commands(1, [&](MachineVcpu& vcpu) { ASSERT_EQ(guestAudioConfigure(vcpu, audio_, cmd, c), 0); });
  }
  void stream(uint32_t first, uint32_t count, uint32_t bufferSize) {
    commands(static_cast<int>(count), [&](MachineVcpu& vcpu) {
      for (uint32_t n = first; n < first + count; ++n) {
        auto p = period(n);
        ASSERT_EQ(guestAudioWritePeriod(vcpu, audio_, p.data(), kPeriod, bufferSize), 0);
      }
    });
  }
  uint32_t shared32(uint32_t offset) {
    uint32_t v = 0;
    machine_->guest([&](MachineVcpu& vcpu) { v = guestAudioRead32(vcpu, audio_, offset); });
    return v;
  }
  void startPlayback(uint32_t periods) {
    command(AUD_CMD_PLAYBACK_INIT);
    configure(AUD_CMD_PLAYBACK_CONFIG, geometry(periods));
    command(AUD_CMD_PLAYBACK_START);
  }

  std::shared_ptr<AudNullBackend> null_;
  SimMachine* machine_ = nullptr;
  GuestAudio audio_;
};

TEST_P(AudDevice, TenPlaybackPeriodsGiveCounterTenWithPlaybackInterrupts) {
  // Ten periods fit the ring, so none is overwritten before the output has read it.
  startPlayback(16);
  stream(0, 10, 16 * kPeriod);
  int interrupts = 0;
  machine_->guest([&](MachineVcpu& vcpu) {
    while (guestAudioRead32(vcpu, audio_, GUEST_AUDIO_SHM_PLAYBACK_COUNTER) < 10) {
      int cause = guestAudioWaitInterrupt(vcpu, audio_, 3000);
      ASSERT_EQ(cause, static_cast<int>(AUD_IRQ_PLAYBACK));
      ++interrupts;
      guestAudioAck(vcpu, audio_);
    }
  });
  EXPECT_EQ(shared32(AUD_SHM_PLAYBACK_COUNTER), 10u);
  EXPECT_GE(interrupts, 1);
  EXPECT_EQ(null_->stats(AudWaveDir::Output).marks, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(audPlaybackStop(), 0);
  EXPECT_EQ(audPlaybackGetState(), AUD_STATE_STOPPED);
  EXPECT_EQ(audSlabFreeCount(), kAudSlabBlockCount) << "every buffer header went back to the allocator";
}

TEST_P(AudDevice, CaptureDeliversToneWithCaptureInterrupts) {
  LogCapture log;
  command(AUD_CMD_CAPTURE_INIT);
  configure(AUD_CMD_CAPTURE_CONFIG, geometry(4));
  command(AUD_CMD_CAPTURE_START);
  EXPECT_TRUE(log.contains(XLOG_I, "CaptureStarted"));
  machine_->guest([&](MachineVcpu& vcpu) {
    ASSERT_EQ(guestAudioWaitInterrupt(vcpu, audio_, 3000), static_cast<int>(AUD_IRQ_CAPTURE));
    EXPECT_GE(guestAudioRead32(vcpu, audio_, GUEST_AUDIO_SHM_CAPTURE_COUNTER), 1u);
    // Hold the acknowledge while several periods complete: the input must still be kept full.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    guestAudioAck(vcpu, audio_);
    for (int k = 0; k < 5; ++k) {
      ASSERT_EQ(guestAudioWaitInterrupt(vcpu, audio_, 3000), static_cast<int>(AUD_IRQ_CAPTURE));
      guestAudioAck(vcpu, audio_);
    }
  });
  EXPECT_GE(shared32(AUD_SHM_CAPTURE_COUNTER), 6u);
  // Both input buffers are queued again (one may be on its way back from the capture thread).
  EXPECT_TRUE(eventually([&] { return null_->stats(AudWaveDir::Input).pending == 2; }))
      << null_->stats(AudWaveDir::Input).pending;
  command(AUD_CMD_CAPTURE_STOP);
  EXPECT_TRUE(log.contains(XLOG_I, "CaptureStopped"));
  EXPECT_EQ(audCaptureGetState(), AUD_STATE_STOPPED);
  // The ring is read once the device has stopped: while capturing, the device refills a period as soon
  // as the ring comes round to it, acknowledged or not, so no period is stable for the guest to check.
  // Six or more periods went round the ring of four: every one holds the tone.
  machine_->guest([&](MachineVcpu& vcpu) {
    for (uint32_t slot = 0; slot < 4; ++slot) {
      int16_t samples[kPeriod / 2];
      ASSERT_EQ(guestAudioReadCapture(vcpu, audio_, slot * kPeriod, samples, kPeriod), 0);
      int16_t peak = 0;
      for (int16_t s : samples) peak = std::max<int16_t>(peak, s);
      EXPECT_GT(peak, 4000) << "the Null input's tone reached period " << slot << " of the capture ring";
    }
  });
}

TEST_P(AudDevice, FullRingDropsTheOldestPeriod) {
  LogCapture log;
  command(AUD_CMD_PLAYBACK_INIT);
  configure(AUD_CMD_PLAYBACK_CONFIG, geometry(4));
  stream(0, 6, 4 * kPeriod);  // while stopped: nothing is handed over, the ring fills
  EXPECT_TRUE(log.contains(XLOG_I, "Dropping playback data: offset 0, size 960"));
  EXPECT_TRUE(log.contains(XLOG_I, "Dropping playback data: offset 960, size 960"));
  EXPECT_EQ(log.count("Dropping playback data"), 2);
  command(AUD_CMD_PLAYBACK_START);
  ASSERT_TRUE(eventually([&] { return shared32(AUD_SHM_PLAYBACK_COUNTER) == 4; }));
  EXPECT_EQ(null_->stats(AudWaveDir::Output).marks, (std::vector<uint32_t>{2, 3, 4, 5}));
}

TEST_P(AudDevice, FailedOutputFallsBackToTheDefaultDevice) {
  LogCapture log;
  AudNullFault unplugged;
  unplugged.writeResult = AUD_WAVE_NODRIVER;
  null_->setFault(AudWaveDir::Output, 1, unplugged);
  audPlaybackSetDeviceId(1);  // nothing open yet: only stored
  EXPECT_EQ(null_->stats(AudWaveDir::Output).opens, 0);
  startPlayback(8);
  EXPECT_EQ(null_->stats(AudWaveDir::Output).lastOpenedDevice, 1);

  stream(0, 1, 8 * kPeriod);
  EXPECT_TRUE(log.contains(XLOG_E, "waveOutWrite failed. Err = 6"));
  EXPECT_EQ(audPlaybackGetDeviceId(), kAudWaveDefaultDevice);
  AudNullStats s = null_->stats(AudWaveDir::Output);
  EXPECT_EQ(s.lastOpenedDevice, kAudWaveDefaultDevice);
  EXPECT_EQ(s.openStreams, 1) << "the failed device's handle was closed";

  stream(1, 1, 8 * kPeriod);
  ASSERT_TRUE(eventually([&] { return shared32(AUD_SHM_PLAYBACK_COUNTER) == 1; }));
  EXPECT_EQ(null_->stats(AudWaveDir::Output).marks, (std::vector<uint32_t>{1}));
}

TEST_P(AudDevice, SecondCompletionWaitsForTheAcknowledge) {
  startPlayback(8);
  stream(0, 1, 8 * kPeriod);
  machine_->guest([&](MachineVcpu& vcpu) {
    ASSERT_EQ(guestAudioWaitInterrupt(vcpu, audio_, 3000), static_cast<int>(AUD_IRQ_PLAYBACK));
    guestAudioWrite32(vcpu, audio_, GUEST_AUDIO_SHM_CAUSE, 0);
  });
  EXPECT_EQ(machine_->raises, 1);
  stream(1, 1, 8 * kPeriod);
  ASSERT_TRUE(eventually([&] { return shared32(AUD_SHM_PLAYBACK_COUNTER) == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(machine_->raises, 1) << "no second interrupt before the acknowledge";
  EXPECT_EQ(shared32(AUD_SHM_IRQ_CAUSE), 0u);
  machine_->guest([&](MachineVcpu& vcpu) {
    guestAudioAck(vcpu, audio_);
    ASSERT_EQ(guestAudioWaitInterrupt(vcpu, audio_, 3000), static_cast<int>(AUD_IRQ_PLAYBACK));
  });
  EXPECT_EQ(machine_->raises, 2);
}

TEST_P(AudDevice, ResetForgetsTheUnacknowledgedInterrupt) {
  startPlayback(8);
  stream(0, 1, 8 * kPeriod);
  machine_->guest([&](MachineVcpu& vcpu) {
    ASSERT_EQ(guestAudioWaitInterrupt(vcpu, audio_, 3000), static_cast<int>(AUD_IRQ_PLAYBACK));
  });
  // The guest goes away without acknowledging: nobody is left to do it, so the next interrupt must
  // not wait for that acknowledge.
  audPciReset();
  // On a thread of its own, so that a raise that waits for ever fails the test instead of hanging it.
  auto raised = std::make_shared<std::atomic<bool>>(false);
  std::thread([raised] {
    audRaiseInterrupt(AUD_IRQ_PLAYBACK);
    *raised = true;
  }).detach();
  EXPECT_TRUE(eventually([&] { return raised->load(); }));
  EXPECT_EQ(machine_->raises, 2);
}

TEST_P(AudDevice, MalformedCommandRecords) {
  LogCapture log;
  uint32_t params[16] = {};
  // 49 bytes of parameters need a 65-byte copy: refused by the allocator, never queued.
  uint64_t before = audGetHandledCommandCount();
  machine_->guest([&](MachineVcpu& vcpu) {
    ASSERT_EQ(guestAudioCommand(vcpu, audio_, AUD_CMD_PLAYBACK_CONFIG, params, 49), 0);
  });
  EXPECT_TRUE(log.contains(XLOG_E, "cannot allocate 65 bytes"));

  struct Case {
    uint32_t command;
    uint32_t length;
    int level;
    const char* line;  // null: nothing logged
  };
  const Case cases[] = {
      {AUD_CMD_PLAYBACK_CONFIG, 24, XLOG_E, "bad command params. cmd = 3 len = 24"},
      {AUD_CMD_PLAYBACK_CONFIG, 48, XLOG_E, "bad command params. cmd = 3 len = 48"},
      {AUD_CMD_CAPTURE_CONFIG, 8, XLOG_E, "bad command params. cmd = 10 len = 8"},
      {AUD_CMD_PLAYBACK_STREAM, 4, XLOG_E, "bad command params. cmd = 6 len = 4"},
      {7, 0, XLOG_W, "Unknown command 7"},
      {13, 0, XLOG_W, "Unknown command 13"},
      {0, 0, XLOG_W, "Unknown command 0"},
      {2, 0, XLOG_W, nullptr},
      {9, 0, XLOG_W, nullptr},
  };
  for (const Case& c : cases) {
    commands(1, [&](MachineVcpu& vcpu) {
      ASSERT_EQ(guestAudioCommand(vcpu, audio_, c.command, params, c.length), 0);
    });
    if (c.line) {
      EXPECT_TRUE(log.contains(c.level, c.line)) << c.line;
    }
  }
  EXPECT_EQ(audGetHandledCommandCount(), before + std::size(cases)) << "the 49-byte record was never handled";
  EXPECT_EQ(log.count("Unknown command"), 3) << "commands 2 and 9 log nothing";
  EXPECT_EQ(audPlaybackGetState(), AUD_STATE_STOPPED);
  EXPECT_EQ(null_->stats(AudWaveDir::Output).opens, 0) << "refused configs open nothing";
}

TEST_P(AudDevice, RegisterReadsAndUnknownWritesAreRefused) {
  LogCapture log;
  machine_->guest([&](MachineVcpu& vcpu) {
    uint32_t v = 0;
    EXPECT_NE(guestRegRead(vcpu, audio_.pci, 0x08, &v, 4), 0);
    EXPECT_EQ(guestRegWrite32(vcpu, audio_.pci, 0x18, 5), 0);
  });
  EXPECT_TRUE(log.contains(XLOG_W, "audPciRead: Unexpected read. Offset 8"));
  EXPECT_TRUE(log.contains(XLOG_E, "audPciWrite: Cannot write IOMEM. Unknown offset 24"));
  uint32_t v = 0;
  EXPECT_EQ(audPciRead(0, &v, 4), XERR_INVAL);
}

TEST_P(AudDevice, GuestGeometryThatWouldDivideByZeroIsRefused) {
  LogCapture log;
  command(AUD_CMD_PLAYBACK_INIT);
  command(AUD_CMD_CAPTURE_INIT);
  struct Case {
    uint32_t buffer, period;
    int playback, capture;
  };
  const Case cases[] = {
      {4 * kPeriod, 0, XERR_INVAL, XERR_INVAL},
      {0, kPeriod, XERR_INVAL, XERR_INVAL},
      {0, 0, XERR_INVAL, XERR_INVAL},
      {kAudRingSize + kPeriod, kPeriod, XERR_INVAL, XERR_INVAL},
      {kPeriod, 2 * kPeriod, XERR_INVAL, XERR_NOMEM},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(audPlaybackConfig(kRate, 16, 2, c.buffer, c.period, 4, 4), c.playback) << c.buffer << "/" << c.period;
    EXPECT_EQ(audCaptureConfig(kRate, 16, 2, c.buffer, c.period, 4, 4), c.capture) << c.buffer << "/" << c.period;
  }
  EXPECT_TRUE(log.contains(XLOG_E, "Failed to allocate/prepare audio capture buffers"));
  EXPECT_TRUE(log.contains(XLOG_E, "refused ring geometry"));
  // Nothing was configured: a stream and a start neither divide nor hand anything over.
  EXPECT_EQ(audPlaybackStream(kPeriod, 0), XERR_INVAL);
  EXPECT_EQ(audPlaybackStart(), 0);
  EXPECT_NE(audCaptureStart(), 0);
  EXPECT_EQ(null_->stats(AudWaveDir::Output).opens, 0);
  // The largest ring is still accepted.
  EXPECT_EQ(audPlaybackConfig(kRate, 16, 2, kAudRingSize, kPeriod, 4, 4), 0);
}

TEST_P(AudDevice, SwitchingDevicesClosesTheOldHandle) {
  startPlayback(8);
  command(AUD_CMD_CAPTURE_INIT);
  ASSERT_EQ(null_->stats(AudWaveDir::Output).openStreams, 1);
  ASSERT_EQ(null_->stats(AudWaveDir::Input).openStreams, 1);
  audPlaybackSetDeviceId(1);
  audCaptureSetDeviceId(1);
  for (AudWaveDir dir : {AudWaveDir::Output, AudWaveDir::Input}) {
    AudNullStats s = null_->stats(dir);
    EXPECT_EQ(s.openStreams, 1);
    EXPECT_EQ(s.opens, 2);
    EXPECT_EQ(s.lastOpenedDevice, 1);
  }
  EXPECT_EQ(audPlaybackGetDeviceId(), 1);
  EXPECT_EQ(audCaptureGetDeviceId(), 1);
  // Choosing the same device again opens nothing.
  audPlaybackSetDeviceId(1);
  EXPECT_EQ(null_->stats(AudWaveDir::Output).opens, 2);
  // A device that cannot be opened leaves the current one in place.
  AudNullFault broken;
  broken.openResult = AUD_WAVE_ALLOCATED;
  null_->setFault(AudWaveDir::Output, 0, broken);
  audPlaybackSetDeviceId(0);
  EXPECT_EQ(null_->stats(AudWaveDir::Output).openStreams, 1);
  EXPECT_EQ(null_->stats(AudWaveDir::Output).lastOpenedDevice, 1);
}

TEST_P(AudDevice, RepeatedInitAddsNoThread) {
  command(AUD_CMD_PLAYBACK_INIT);
  command(AUD_CMD_CAPTURE_INIT);
  const int threads = threadCount();
  for (int k = 0; k < 3; ++k) {
    command(AUD_CMD_PLAYBACK_INIT);
    command(AUD_CMD_CAPTURE_INIT);
  }
  EXPECT_EQ(threadCount(), threads);
  EXPECT_EQ(null_->stats(AudWaveDir::Input).openStreams, 1) << "each capture init replaces its input";
}

INSTANTIATE_TEST_SUITE_P(Paths, AudDevice, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "SharedBar" : "Aperture"; });

// Stop on a device that never gives its buffers back, on the virtual clock.
TEST(AudStop, PlaybackStopEndsWithTimeOutWhenBuffersNeverReturn) {
  static XtimeManualClock clock(xtimeSecToUs(1700000000), 0);
  xtimeSetClock(&clock);
  auto null = audWaveCreateNullBackend(1, 1);
  AudNullFault lost;
  lost.holdBuffers = true;
  null->setFault(AudWaveDir::Output, kAudWaveDefaultDevice, lost);
  audWaveSetBackend(null);
  auto* machine = new SimMachine(true);
  audLibInit(machine);
  machine->start();
  machine->guest([&](MachineVcpu& vcpu) { ASSERT_TRUE(guestAudioOpen(vcpu).has_value()); });

  LogCapture log;
  ASSERT_EQ(audPlaybackInit(), 0);
  ASSERT_EQ(audPlaybackConfig(kRate, 16, 2, 4 * kPeriod, kPeriod, 4, 4), 0);
  ASSERT_EQ(audPlaybackStart(), 0);
  ASSERT_EQ(audPlaybackStream(kPeriod, 0), 0);
  ASSERT_EQ(null->stats(AudWaveDir::Output).pending, 1);

  auto stop = std::async(std::launch::async, [] { return audPlaybackStop(); });
  int64_t advanced = 0;
  while (stop.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    ASSERT_LT(advanced, 10 * kAudStopTimeoutUs) << "stop never gave up";
    clock.advanceUs(50000);
    advanced += 50000;
  }
  EXPECT_EQ(stop.get(), XERR_TIMEDOUT);
  EXPECT_GE(advanced, kAudStopTimeoutUs - 50000);
  EXPECT_EQ(audPlaybackGetState(), AUD_STATE_STOPPED);
  EXPECT_TRUE(log.contains(XLOG_W, "buffers not returned by the output in time"));
  EXPECT_TRUE(log.contains(XLOG_I, "PlaybackStopped"));
  // A later start plays again on the same output.
  EXPECT_EQ(audPlaybackStart(), 0);
  xtimeSetClock(nullptr);
}

TEST(AudSlab, BlocksAreHandedOutFirstInFirstOut) {
  auto* machine = new SimMachine(true);
  audLibInit(machine);  // sets the allocator up
  LogCapture log;
  EXPECT_EQ(audSlabAlloc(0), nullptr);
  EXPECT_EQ(audSlabAlloc(65), nullptr);
  EXPECT_TRUE(log.contains(XLOG_E, "cannot allocate 65 bytes"));
  std::vector<void*> blocks;
  for (uint32_t i = 0; i < kAudSlabBlockCount; ++i) {
    void* b = audSlabAlloc(64);
    ASSERT_NE(b, nullptr);
    if (i > 0) {
      EXPECT_EQ(static_cast<uint8_t*>(b) - static_cast<uint8_t*>(blocks.back()), 64) << "address order";
    }
    blocks.push_back(b);
  }
  EXPECT_EQ(audSlabAlloc(1), nullptr) << "exhausted";
  audSlabFree(blocks[5]);
  audSlabFree(blocks[2]);
  EXPECT_EQ(audSlabAlloc(8), blocks[5]);
  EXPECT_EQ(audSlabAlloc(8), blocks[2]);
  int outside = 0;
  audSlabFree(&outside);  // not ours: refused, never handed out later
  EXPECT_EQ(audSlabFreeCount(), 0u);
}

TEST(AudWave, ResultsMapToXerr) {
  const std::pair<int, int> table[] = {{0, 0},   {2, XERR_NXIO},   {4, XERR_BUSY},   {6, XERR_NODEV},
                                       {7, XERR_NOMEM}, {32, XERR_INVAL}, {35, XERR_INVAL}, {1, 2}, {33, 2}};
  for (auto [result, xerr] : table) EXPECT_EQ(audWaveResultToXerr(result), xerr) << result;
  AudWaveFormat f = audWaveMakeFormat(44100, 16, 2);
  EXPECT_EQ(f.blockAlign, 4);
  EXPECT_EQ(f.avgBytesPerSec, 176400u);
  EXPECT_EQ(f.formatTag, 1);
}

TEST(AudWave, WithoutSoundTheNullBackendIsChosen) {
  // No Qt application in this process: the machine still gets a device that keeps time.
  EXPECT_STREQ(audWaveGetBackend()->name(), "null");
}

}  // namespace
