// The guest input channel: fixed-layout messages in the "inp" channel's reply buffer. Writes no log
// lines: senders run for every key and touch frame.
#include <atomic>
#include <cstring>

#include "gcall/gcall.h"
#include "vmsg/vmsg.h"
#include "xpl/xpl.h"

namespace {

std::atomic<int> gInpCid{-1};

void putU32(uint8_t* at, uint32_t value) { std::memcpy(at, &value, 4); }

// Takes the buffer (waiting for the guest's release), lets fill() write the message, hands it over.
// Senders hold the input-mapping lock: the guest gets a short while only.
template <typename Fill>
int sendMessage(uint32_t length, Fill fill) {
  const int cid = gInpCid.load(std::memory_order_acquire);
  uint8_t* buffer = vmsgGetSendBuffer(cid, length, kVmsgInputWaitMs);
  if (!buffer) return -1;
  fill(buffer);
  return vmsgSendBuffer(cid, kVmsgInputWaitMs);
}

}  // namespace

void inpInit() { vmsgRegisterService(vmsgTag("inp"), 1, 0, 4096, inpSetChannelId, nullptr); }

void inpSetChannelId(int cid) { gInpCid.store(cid, std::memory_order_release); }

int inpSendScancode(uint32_t scancode, bool pressed) {
  // The release bit goes on the whole code before it is split, so only the lowest byte carries it.
  const uint32_t code = pressed ? scancode : (scancode | 0x80);
  for (int shift = 24; shift >= 0; shift -= 8) {
    const uint8_t byte = static_cast<uint8_t>((code >> shift) & 0xFF);
    if (!byte) continue;
    const int err = sendMessage(kInpScancodeSize, [byte](uint8_t* b) {
      putU32(b, INP_MSG_SCANCODE);
      b[4] = byte;
    });
    if (err) return err;
  }
  return 0;
}

int inpSendText(const std::string& text) {
  if (text.size() > kInpMaxTextBytes) return XERR_OVERFLOW;
  return sendMessage(kInpTextSize, [&text](uint8_t* b) {
    putU32(b, INP_MSG_TEXT);
    putU32(b + 4, static_cast<uint32_t>(text.size()));
    std::memset(b + 8, 0, 128);
    std::memcpy(b + 8, text.data(), text.size());
  });
}

int inpSendTouchFrame(const uint32_t points[32]) {
  return sendMessage(kInpTouchFrameSize, [points](uint8_t* b) {
    putU32(b, INP_MSG_TOUCH_FRAME);
    std::memcpy(b + 4, points, 32 * sizeof(uint32_t));
  });
}

int inpSendGamepadEvent(uint32_t kind, uint32_t code, int32_t value, uint32_t gamepadIndex) {
  return sendMessage(kInpGamepadEventSize, [=](uint8_t* b) {
    putU32(b, INP_MSG_GAMEPAD_EVENT);
    putU32(b + 4, kind);
    putU32(b + 8, code);
    putU32(b + 12, static_cast<uint32_t>(value));
    putU32(b + 16, gamepadIndex);
  });
}

int inpSendReset() {
  return sendMessage(kInpResetSize, [](uint8_t* b) {
    putU32(b, INP_MSG_RESET);
    putU32(b + 4, 0);
  });
}
