// The serial console device: its registers, the "GUEST: " lines, and lines written by several
// processors at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "log_lines.h"
#include "ser/ser.h"
#include "vmmgr/vmmgr.h"
#include "xpl/xpl.h"

namespace {

// Drives the serial port byte by byte through serPortWrite and serPortRead and judges the outcome
// by return codes, values read back and the log lines captured in serLog. Tests send text with put
// and collect finished lines with guestLines, which keeps the guest's text apart from the device's
// own messages. The port functions take no device object, so consecutive calls in a test act on
// the same registers and pending text, and the order of writes matters.
class SerTest : public ::testing::Test {
 protected:
  // Static, so the worker threads can call it without the fixture. A refused byte ends only this
  // call, not the test that made it.
  static void put(const std::string& text) {
    for (char c : text) ASSERT_EQ(serPortWrite(0x3F8, static_cast<uint8_t>(c), 1), 0);
  }
  std::vector<std::string> guestLines() {
    std::vector<std::string> out;
    // The prefix is 10 characters long, so "I: GUEST: ab\n" gives "ab\n"; the line feed stays and
    // shows that the line was ended by the guest. Reading does not drain the log: later calls
    // return earlier lines again.
    for (const auto& l : serLog.startingWith("I: GUEST: ")) out.push_back(l.substr(10));
    return out;
  }
  lkvtest::LogLines serLog{{XLOG_TAG_SER}};
};

TEST_F(SerTest, DescriptorIsAnIoPortRangeAtCom1) {
  struct Machine : VmmgrMachine {
    void start() override {}
    void stop() override {}
    void resume() override {}
    int waitForFinish() override { return 0; }
    int raiseInterrupt(uint64_t, int) override { return 0; }
    void* createGuestMemoryAperture(uint64_t, uint64_t, uint64_t) override { return nullptr; }
    void destroyGuestMemoryAperture(uint64_t, void*) override {}
  } machine;
  serLibInit(&machine);
  ASSERT_EQ(machine.devices.size(), 1u);
  const VmmgrDevice& d = machine.devices[0];
  EXPECT_EQ(d.kind, VMMGR_DEVICE_KIND_PORTS);
  EXPECT_EQ(d.name, "lkvserial");
  EXPECT_EQ(d.description, "Larkvale Serial Device");
  EXPECT_EQ(d.portBase, 0x3F8u);
  EXPECT_EQ(d.portCount, 8u);
  EXPECT_TRUE(d.regions.empty());
  EXPECT_EQ(d.engineHandle, 0u);
  // Goes through the registered handler rather than serPortRead, so a descriptor wired to the
  // wrong function fails here.
  uint32_t v = 0;
  EXPECT_EQ(d.portRead(0x3FD, &v, 1), 0);
  EXPECT_EQ(v, 0x20u);
}

TEST_F(SerTest, BytesBecomeLinesAtLineFeedOnly) {
  put("a\r\n");
  // The carriage return is dropped and "b" stays pending across calls, so the later "c" and line
  // feed complete "bc\n".
  put("b\r");
  put("c");
  EXPECT_EQ(guestLines(), std::vector<std::string>{"a\n"});
  put("\n");
  EXPECT_EQ(guestLines(), (std::vector<std::string>{"a\n", "bc\n"}));
}

TEST_F(SerTest, RegisterAccessesAcceptedAndRefused) {
  struct Access {
    bool write;
    uint16_t port;
    uint32_t value;
    uint32_t size;
    int result;
    uint32_t read;  // the value read back, for reads that succeed
  };
  // Rows run in order on the same registers. With DLAB on, 0x0C and then 0x01 make the divisor
  // 0x010c, and the 0x01 sent to 0x3F9 must not show up in IER. After DLAB goes off, the same port
  // sets IER to 0x05.
  const Access accesses[] = {
      {true, 0x3FB, 0x83, 1, 0, 0},          // DLAB on
      {true, 0x3F8, 0x0C, 1, 0, 0},          // divisor low, not output
      {true, 0x3F9, 0x01, 1, 0, 0},          // divisor high
      {false, 0x3F9, 0, 1, 0, 0x00},         // IER even while DLAB is set
      {false, 0x3FB, 0, 1, 0, 0x83},
      {true, 0x3FB, 0x03, 1, 0, 0},          // DLAB off
      {true, 0x3F9, 0x05, 1, 0, 0},
      {false, 0x3F9, 0, 1, 0, 0x05},
      {false, 0x3FA, 0, 1, 0, 0},
      {false, 0x3FD, 0, 1, 0, 0x20},
      {true, 0x3FA, 0xC7, 1, 0, 0},          // FIFO control: logged, accepted
      {true, 0x3FC, 0x03, 1, 0, 0},
      {true, 0x3FC, 0x0B, 1, XERR_INVAL, 0},
      {true, 0x3FD, 0x00, 1, XERR_INVAL, 0},
      {true, 0x3FE, 0x00, 1, XERR_INVAL, 0},
      {true, 0x3FF, 0x00, 1, XERR_INVAL, 0},
      {false, 0x3F8, 0, 1, XERR_INVAL, 0},
      {false, 0x3FC, 0, 1, XERR_INVAL, 0},
      {false, 0x3FE, 0, 1, XERR_INVAL, 0},
      {false, 0x3FF, 0, 1, XERR_INVAL, 0},
      {false, 0x3FD, 0, 2, XERR_INVAL, 0},
      {false, 0x3F9, 0, 4, XERR_INVAL, 0},
      {true, 0x3F8, 0x41, 2, XERR_INVAL, 0},
      {true, 0x3FB, 0x03, 4, XERR_INVAL, 0},
  };
  for (const Access& a : accesses) {
    SCOPED_TRACE(testing::Message() << (a.write ? "write " : "read ") << std::hex << a.port << " size " << a.size);
    if (a.write) {
      EXPECT_EQ(serPortWrite(a.port, a.value, a.size), a.result);
    } else {
      // No row expects this value, so a read that reports success without storing anything fails.
      uint32_t v = 0xDEAD;
      EXPECT_EQ(serPortRead(a.port, &v, a.size), a.result);
      if (a.result == 0) {
        EXPECT_EQ(v, a.read);
      }
    }
  }
  EXPECT_TRUE(guestLines().empty());  // the divisor bytes never reached the line
  // Each line must appear somewhere; order and additional lines are not checked. Ports are logged
  // as offsets from 0x3F8, so 0x3FD appears as 0005.
  const std::vector<std::string> expected = {"I: Line control set to 83", "I: Serial divisor latch is now 000c",
                                             "I: Divisor latch is now 010c", "I: IER = 05",
                                             "I: Cannot handle FIFO control c7", "I: Cannot set modem control to 0x0b",
                                             "I: Cannot write to I/O port 0005",
                                             "W: serPortRead: Cannot read from I/O register 0000"};
  const std::vector<std::string> lines = serLog.lines();
  for (const auto& line : expected)
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
}

TEST_F(SerTest, LineWithoutLineFeedIsLoggedInBoundedPieces) {
  // Two full pieces are logged without a line feed, and the 10 bytes left over wait for one.
  put(std::string(kSerMaxLineBytes * 2 + 10, 'x'));
  std::vector<std::string> lines = guestLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(kSerMaxLineBytes, 'x'));
  put("\n");
  lines = guestLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], std::string(10, 'x') + "\n");
}

TEST_F(SerTest, LinesFromSeveralProcessorsComeOutWhole) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Every byte is a separate call with no lock around the line, so bytes of different threads
      // can arrive interleaved.
      for (int k = 0; k < kLines; ++k) put("cpu" + std::to_string(t) + " line " + std::to_string(k) + "\n");
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> lines = guestLines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  int next[kThreads] = {};
  for (const std::string& l : lines) {
    ASSERT_EQ(l.rfind("cpu", 0), 0u) << l;
    // Reads a single digit, so kThreads must not exceed 10. The range check has to come before
    // next is indexed.
    const int t = l[3] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << l;
    EXPECT_EQ(l, "cpu" + std::to_string(t) + " line " + std::to_string(next[t]) + "\n");
    ++next[t];
  }
}

}  // namespace
