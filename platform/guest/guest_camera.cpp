// The guest kit's camera driver.
#include "guest/guest_camera.h"

#include <algorithm>

#include "xpl/xpl.h"

// Runs the camera device through its registers, a control page of status words and a frame buffer
// holding two slots. After opening, the caller sets the format, queues slots and starts streaming;
// the wait then hands back finished slots, whose pixels are read from the frame buffer. The queued
// list carries the order between queueing and waiting. The format call fixes the slot size that
// reading depends on.
static constexpr int kLogTag = XLOG_TAG_CAM;

namespace {

enum : uint64_t {
  kRegControl = 0x00,
  kRegIntStatus = 0x08,
  kRegWidth = 0x10,
  kRegHeight = 0x18,
  kRegEnqueue = 0x20,
  kRegControlPage = 0x28,
  // Written, it takes the frame buffer's address; read, it gives the host camera's largest width.
  kRegFrameBuffer = 0x30,
  kRegMirror = 0x38,
};
constexpr uint32_t kControlIrqEnable = 1, kControlStreaming = 2;

}  // namespace

std::optional<GuestCamera> guestCameraOpen(MachineVcpu& vcpu, bool useGuestRam) {
  std::optional<GuestPciDevice> device = guestFindPciDevice(vcpu, kGuestCameraVendorId, kGuestCameraDeviceId);
  if (!device) return std::nullopt;
  GuestCamera camera;
  camera.device = *device;
  guestEnableInterrupt(vcpu, camera.device);
  // Both BARs are needed; with either one absent, both areas come from guest RAM.
  if (!useGuestRam && camera.device.bar[1] && camera.device.bar[2]) {
    camera.controlPage = camera.device.bar[1];
    camera.frameBuffer = camera.device.bar[2];
    return camera;
  }
  camera.controlPage = guestAllocMemory(vcpu, kGuestCameraControlPageSize);
  camera.frameBuffer = guestAllocMemory(vcpu, kGuestCameraFrameBufferSize);
  if (!camera.controlPage || !camera.frameBuffer) {
    XLOG_W("guest camera: no memory for the control page or the frame buffer");
    // One of the two allocations may have succeeded, so each is checked and given back on its own.
    if (camera.controlPage) guestFreeMemory(vcpu, camera.controlPage);
    if (camera.frameBuffer) guestFreeMemory(vcpu, camera.frameBuffer);
    return std::nullopt;
  }
  camera.ownsMemory = true;
  guestRegWrite64(vcpu, camera.device, kRegControlPage, camera.controlPage);
  guestRegWrite64(vcpu, camera.device, kRegFrameBuffer, camera.frameBuffer);
  return camera;
}

void guestCameraClose(MachineVcpu& vcpu, GuestCamera& camera) {
  // Streaming is switched off before the memory the device was given goes back to the guest.
  guestCameraStop(vcpu, camera);
  if (camera.ownsMemory) {
    guestFreeMemory(vcpu, camera.controlPage);
    guestFreeMemory(vcpu, camera.frameBuffer);
  }
  // Clears ownsMemory and both addresses, so a second close does not free the same RAM again.
  camera = GuestCamera{};
}

uint32_t guestCameraMaxWidth(MachineVcpu& vcpu, GuestCamera& camera) {
  return guestRegRead32(vcpu, camera.device, kRegFrameBuffer);
}

int guestCameraSetFormat(MachineVcpu& vcpu, GuestCamera& camera, uint32_t width, uint32_t height, bool mirror) {
  if (int rc = guestRegWrite32(vcpu, camera.device, kRegWidth, width)) return rc;
  if (int rc = guestRegWrite32(vcpu, camera.device, kRegHeight, height)) return rc;
  if (int rc = guestRegWrite32(vcpu, camera.device, kRegMirror, mirror ? 1 : 0)) return rc;
  // The fields change only once all three writes were accepted, so a refused format leaves the
  // earlier geometry in place.
  camera.width = width;
  camera.height = height;
  // Rounds up to whole pages, multiplying in 64 bits: 320 x 180 x 2 = 115200 bytes become 29
  // pages, 118784 bytes, while 640 x 480 x 2 = 614400 is already 150 pages.
  camera.slotSize = static_cast<uint32_t>((static_cast<uint64_t>(width) * height * 2 + 4095) / 4096 * 4096);
  return 0;
}

uint32_t guestCameraStart(MachineVcpu& vcpu, GuestCamera& camera, bool interruptEnable) {
  guestRegWrite32(vcpu, camera.device, kRegControl, kControlStreaming | (interruptEnable ? kControlIrqEnable : 0));
  return guestRegRead32(vcpu, camera.device, kRegControl);
}

uint32_t guestCameraStop(MachineVcpu& vcpu, GuestCamera& camera) {
  guestRegWrite32(vcpu, camera.device, kRegControl, 0);
  // Slots queued before the stop are forgotten, so they must be queued again before a wait can
  // return them.
  camera.queued.clear();
  return guestRegRead32(vcpu, camera.device, kRegControl);
}

int guestCameraQueue(MachineVcpu& vcpu, GuestCamera& camera, int slot) {
  const int rc = guestRegWrite32(vcpu, camera.device, kRegEnqueue, static_cast<uint32_t>(slot));
  if (rc == 0 && (slot == 0 || slot == 1)) {
    // Queueing a slot again moves it to the end instead of listing it twice: with 0, 1 queued,
    // queueing 0 gives 1, 0.
    camera.queued.erase(std::remove(camera.queued.begin(), camera.queued.end(), slot), camera.queued.end());
    camera.queued.push_back(slot);
  }
  return rc;
}

uint32_t guestCameraSlotStatus(MachineVcpu& vcpu, GuestCamera& camera, int slot) {
  uint32_t status = 0xFFFFFFFF;
  guestReadMemory(vcpu, camera.controlPage + static_cast<uint64_t>(slot) * 4, &status, 4);
  return status;
}

int guestCameraWaitFrame(MachineVcpu& vcpu, GuestCamera& camera, int timeoutMs, int* waitResult) {
  // A frame completed before the wait has left its status word set; take it without waiting.
  for (;;) {
    // Scans from the oldest slot but does not insist on it: if only the second is done, that one
    // is returned. The scan runs again after each acknowledge, so the status words, not the
    // interrupt, decide which frame is ready.
    for (size_t i = 0; i < camera.queued.size(); ++i) {
      const int slot = camera.queued[i];
      if (guestCameraSlotStatus(vcpu, camera, slot) == 1) {
        // Off the list, the slot is not returned again until it is queued anew.
        camera.queued.erase(camera.queued.begin() + static_cast<std::ptrdiff_t>(i));
        if (waitResult) *waitResult = 0;
        return slot;
      }
    }
    // The timeout applies to each wait; an interrupt that leaves no queued slot done starts
    // another full one.
    const int rc = guestWaitInterrupt(vcpu, camera.device, timeoutMs);
    if (waitResult) *waitResult = rc;
    if (rc != 0) return -1;
    // Acknowledge: clearing the status lowers the line until the next frame.
    guestRegWrite32(vcpu, camera.device, kRegIntStatus, 0);
  }
}

std::vector<uint8_t> guestCameraReadFrame(MachineVcpu& vcpu, GuestCamera& camera, int slot) {
  // Sized from the last format set, without the page rounding; before any format it is empty.
  std::vector<uint8_t> bytes(static_cast<size_t>(camera.width) * camera.height * 2);
  guestReadMemory(vcpu, camera.frameBuffer + static_cast<uint64_t>(slot) * camera.slotSize, bytes.data(),
                  bytes.size());
  return bytes;
}
