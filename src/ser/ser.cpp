// The serial console device. Its registers are stored only to be read back and logged; the output
// path collects the guest's bytes into lines. Processors write concurrently, so the state is kept
// under one lock, and each writing processor (thread) has its own unfinished line: lines written at
// the same time by two processors come out whole instead of interleaved byte by byte.
#include "ser/ser.h"

#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "vmmgr/vmmgr.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_SER;

namespace {

// Unfinished lines are kept for at most this many writers; a machine has a few processors, and
// threads of an earlier run that left a line unfinished must not accumulate.
constexpr size_t kSerMaxWriters = 16;

constexpr uint8_t kLcrDlab = 0x80;
constexpr uint32_t kLineStatusThrEmpty = 0x20;
constexpr uint32_t kModemDtrRts = 3;

struct SerState {
  std::mutex mutex;
  uint8_t ier = 0;
  uint8_t lcr = 0;
  uint16_t divisor = 0;
  std::map<std::thread::id, std::string> lines;  // the unfinished line of each writing processor
};

SerState& serState() {
  static SerState* state = new SerState;  // lives for the whole process; vCPU threads may write at exit
  return *state;
}

// Under the state lock.
void serOutput(SerState& s, uint8_t byte) {
  if (byte == 13) return;
  auto it = s.lines.find(std::this_thread::get_id());
  if (it == s.lines.end()) {
    if (s.lines.size() >= kSerMaxWriters) {
      // Log and drop the oldest writer's piece rather than let the table grow.
      XLOG_I("GUEST: %s", s.lines.begin()->second.c_str());
      s.lines.erase(s.lines.begin());
    }
    it = s.lines.emplace(std::this_thread::get_id(), std::string()).first;
  }
  std::string& line = it->second;
  line.push_back(static_cast<char>(byte));
  if (byte == 10 || line.size() >= kSerMaxLineBytes) {
    XLOG_I("GUEST: %s", line.c_str());
    s.lines.erase(it);
  }
}

}  // namespace

void serLibInit(VmmgrMachine* machine) {
  VmmgrDevice device;
  device.kind = VMMGR_DEVICE_KIND_PORTS;
  device.name = "lkvserial";
  device.description = "Larkvale Serial Device";
  device.portBase = kSerPortBase;
  device.portCount = kSerPortCount;
  device.portRead = serPortRead;
  device.portWrite = serPortWrite;
  machine->devices.push_back(std::move(device));
}

int serPortRead(uint16_t port, uint32_t* value, uint32_t size) {
  if (size != 1) {
    XLOG_W("%s: Invalid port size: %04x %p %d", "serPortRead", port, static_cast<void*>(value), static_cast<int>(size));
    return XERR_INVAL;
  }
  SerState& s = serState();
  std::lock_guard<std::mutex> lock(s.mutex);
  switch (port) {
    case kSerPortBase + 1: *value = s.ier; return 0;
    case kSerPortBase + 2: *value = 0; return 0;
    case kSerPortBase + 3: *value = s.lcr; return 0;
    case kSerPortBase + 5: *value = kLineStatusThrEmpty; return 0;
    default:
      XLOG_W("%s: Cannot read from I/O register %04x", "serPortRead", static_cast<unsigned>(port - kSerPortBase));
      return XERR_INVAL;
  }
}

int serPortWrite(uint16_t port, uint32_t value, uint32_t size) {
  if (size != 1) {
    XLOG_W("%s: Invalid port size: %04x %08x %d", "serPortWrite", port, value, static_cast<int>(size));
    return XERR_INVAL;
  }
  const uint8_t byte = static_cast<uint8_t>(value);
  SerState& s = serState();
  std::lock_guard<std::mutex> lock(s.mutex);
  const bool dlab = (s.lcr & kLcrDlab) != 0;
  switch (port) {
    case kSerPortBase:
      if (dlab) {
        s.divisor = static_cast<uint16_t>((s.divisor & 0xFF00) | byte);
        XLOG_I("Serial divisor latch is now %04x", s.divisor);
      } else {
        serOutput(s, byte);
      }
      return 0;
    case kSerPortBase + 1:
      if (dlab) {
        s.divisor = static_cast<uint16_t>((s.divisor & 0x00FF) | (byte << 8));
        XLOG_I("Divisor latch is now %04x", s.divisor);
      } else {
        s.ier = byte;
        XLOG_I("IER = %02x", s.ier);
      }
      return 0;
    case kSerPortBase + 2:
      XLOG_I("Cannot handle FIFO control %02x", value);
      return 0;
    case kSerPortBase + 3:
      s.lcr = byte;
      XLOG_I("Line control set to %02x", s.lcr);
      return 0;
    case kSerPortBase + 4:
      if (value == kModemDtrRts) return 0;
      XLOG_I("Cannot set modem control to 0x%02x", value);
      return XERR_INVAL;
    default:
      XLOG_I("Cannot write to I/O port %04x", static_cast<unsigned>(port - kSerPortBase));
      return XERR_INVAL;
  }
}
