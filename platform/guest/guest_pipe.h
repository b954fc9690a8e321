// Guest driver of the graphics pipe ("lkvpgaipc"): control page and apertures, the open, close and
// data commands, the client's handshake text, the basic pipe and the shared-page client.
//
// Every exchange of the basic pipe is started by the host: it raises the channel's interrupt and
// waits for the guest's next command on that cid. So the driver answers each interrupt of a cid with
// exactly one command: a write places bytes in the aperture and gives their count with command 3; a
// read gives command 4 and then sees the host's count appear in the control entry's length word.
// A length of 0 there, or a refused command, means the host has closed the channel.
//
// Interrupts are shared by all channels: whichever guest program waits takes the device interrupt,
// reads the cid it names, acknowledges it and hands it to the program waiting for that cid.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "guest/guest.h"

inline constexpr uint16_t kGuestPipeVendorId = 0x1AF4;
inline constexpr uint16_t kGuestPipeDeviceId = 0x10F0;
inline constexpr int kGuestPipeChannels = 135;
inline constexpr int kGuestPipeTimeoutMs = 20000;  // a host that does not answer in this time is gone
inline constexpr uint32_t kGuestPipeLengthPending = 0xFFFFFFFF;

enum class GuestPipeMapping {
  Registers,  // the driver takes guest RAM and programs the control page and each aperture
  Bars,       // the device's shared BARs hold the control page and the apertures
};

struct GuestPipe {
  GuestPciDevice pci;
  GuestPipeMapping mapping = GuestPipeMapping::Registers;
  uint64_t control = 0;                              // guest-physical
  std::array<uint64_t, kGuestPipeChannels> aperture{};  // guest-physical, 0 until mapped
  std::array<uint8_t*, kGuestPipeChannels> view{};      // shared-page channels: the CPU's view of the aperture

  std::mutex mutex;
  std::condition_variable cv;
  std::array<uint32_t, kGuestPipeChannels> pending{};  // interrupts taken but not yet waited for
  bool reading = false;                                // a program waits on the device interrupt
};

// One run of host data on a shared-page channel, as the guest saw it.
struct GuestHppRun {
  uint32_t bytes = 0;
  uint8_t hostStatus = 0;  // 3 when another run follows
};

inline uint32_t guestPipeApertureSize(int cid) { return cid >= 127 ? 0x400000u : 0x40000u; }

// Finds the device and prepares its interrupt and control page: 0, XERR_NODEV, or the error of a
// refused register write.
int guestPipeInit(MachineVcpu& vcpu, GuestPipe& pipe, GuestPipeMapping mapping);
// Writes the command and length into the cid's control entry and the cid to the command register;
// *result gets the host's result word. 0 or the register write's error.
int guestPipeCommand(MachineVcpu& vcpu, GuestPipe& pipe, int cid, uint32_t command, uint32_t length,
                     uint32_t* result);
// Maps the aperture when needed and opens the channel: 0, or XERR_CONNREFUSED when the host refused.
int guestPipeOpen(MachineVcpu& vcpu, GuestPipe& pipe, int cid);
// Closes the channel: 0, or XERR_NOTCONN when the host had no channel on the cid.
int guestPipeClose(MachineVcpu& vcpu, GuestPipe& pipe, int cid);
// Waits for the next interrupt that names cid: 0, XERR_TIMEDOUT or XERR_SHUTDOWN.
int guestPipeWaitInterrupt(MachineVcpu& vcpu, GuestPipe& pipe, int cid, int timeoutMs = kGuestPipeTimeoutMs);

// Basic pipe. A write goes in aperture-sized chunks, a read takes chunks until length bytes came;
// the chunk sizes are appended to *chunks when it is given. XERR_CONNRESET when the host closed.
int guestPipeWrite(MachineVcpu& vcpu, GuestPipe& pipe, int cid, const void* data, uint32_t length,
                   std::vector<uint32_t>* chunks = nullptr);
int guestPipeRead(MachineVcpu& vcpu, GuestPipe& pipe, int cid, void* buffer, uint32_t length,
                  std::vector<uint32_t>* chunks = nullptr);

// The client's self-description: "name (pid P, tid T) version sharedPage".
std::string guestPipeInfoText(const std::string& name, int pid, int tid, int version, bool sharedPage);
// Sends the 256-byte self-description; with sharedPage, waits for the host's switch and prepares the
// shared-page client (register mapping only: it needs the CPU's atomic access to guest RAM).
int guestPipeHandshake(MachineVcpu& vcpu, GuestPipe& pipe, int cid, const std::string& info, bool sharedPage);

// Shared-page pipe.
int guestHppWrite(MachineVcpu& vcpu, GuestPipe& pipe, int cid, const void* data, uint32_t length);
int guestHppRead(MachineVcpu& vcpu, GuestPipe& pipe, int cid, void* buffer, uint32_t length,
                 std::vector<GuestHppRun>* runs = nullptr);

// Renderer requests on the basic pipe: sends a GL script (the renderer's RND_OP_SCRIPT) on an open,
// handshaken channel and reads the answer: *badLine gets 0 or the first line the renderer refused,
// *linesRun the lines it applied. 0 or the driver's error.
int guestPipeSendScript(MachineVcpu& vcpu, GuestPipe& pipe, int cid, const std::string& script, int32_t* badLine,
                        uint32_t* linesRun);
