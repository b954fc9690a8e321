// Host state of one open graphics-pipe channel, shared by the basic pipe (hst_host.cpp) and the
// shared-page pipe (hst_hpp.cpp). Private to the hst module.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "hst/hst.h"

struct HstSocket {
  uint32_t cid = 0;
  uint8_t* aperture = nullptr;
  uint32_t apertureSize = 0;

  // Basic pipe: bytes the renderer placed in the aperture and has not flushed.
  uint32_t sendPending = 0;
  // The guest's current message: available bytes (clamped to the aperture) and bytes consumed.
  uint32_t recvAvailable = 0;
  uint32_t recvOffset = 0;
  std::vector<uint8_t> recvBuffer;  // size() is the receive capacity
  int32_t sendLength = 0;
  std::vector<uint8_t> sendBuffer;
  char info[256] = {};

  // Shared-page pipe. Set by the renderer's handshake; the guest's close reads it on a vCPU.
  std::atomic<bool> sharedPage{false};
  uint8_t* pageData = nullptr;
  uint32_t pageCount = 0;
  uint32_t readIndex = 0;  // the host's own copy; the header's copy is only published
  bool longSpin = false;

  // The guest's commands reach the renderer through wake; guestLength and lengthWord travel with it.
  // All three change under mutex; wake is atomic so that a waiter can look for it without the lock.
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<bool> wake{false};
  uint32_t guestLength = 0;
  uint32_t* lengthWord = nullptr;
  // The processor the guest's last data command ran on (-1: not known).
  std::atomic<int> guestCpu{-1};

  // Work the renderer hands to the device while it waits for the guest (basic pipe), so that the guest's
  // command finishes it on the guest's own thread and the guest goes on without waiting for the
  // renderer's thread to be scheduled. Under mutex, like wake.
  //
  // A receive larger than the aperture: each data command copies its chunk into the receive buffer at
  // gatherTo and, while gatherLeft bytes are still wanted, raises the channel's interrupt for the next
  // chunk itself; the renderer is woken once the message is whole (or when the device cannot go on).
  uint8_t* gatherTo = nullptr;  // null: no receive handed over
  uint32_t gatherLeft = 0;
  uint32_t gatherChunkTaken = 0;  // bytes of the guest's last chunk that went into the receive buffer
  bool gatherTookLast = false;    // the guest's last chunk was taken by the device, not left in the aperture
  // A renderer that receives messages larger than the aperture one after the other, waiting for the
  // next one: a data command that fills the aperture copies it to stageTo (the receive buffer, of
  // stageCapacity bytes) on the guest's processor, where its bytes still are, and sets staged to the
  // count. The renderer's thread then takes the bytes from there instead of reading the aperture.
  uint8_t* stageTo = nullptr;  // null: nothing handed over
  uint32_t stageCapacity = 0;
  uint32_t staged = 0;
  // Bytes the renderer placed in the aperture for the guest: the guest's next command gets their count
  // in its length word at once. 0: none waiting.
  uint32_t replyLength = 0;
  bool replyDelivered = false;
  // With the reply, the device raised the channel's interrupt for the renderer's next exchange (which
  // starts with that raise whatever it is), so the guest finds it waiting when it comes back.
  bool deviceRaised = false;
  // The guest answered that interrupt before the renderer's thread took the reply's wake: the wake
  // stands for two commands, and the renderer's next wait gets the second one.
  bool deviceRaisedAnswered = false;

  // Renderer thread only.
  bool interruptRaised = false;
  bool recvStreaming = false;  // the last receive was larger than the aperture
  uint32_t recvStaged = 0;     // the aperture's current chunk is also at the receive buffer's start

  std::atomic<bool> guestClosed{false};  // the guest's close command (or a reset) ran
  std::atomic<bool> hostClosed{false};   // the renderer's close ran
  std::atomic<bool> broken{false};       // the guest broke the shared-page protocol
  std::atomic<uint32_t> closeCount{2};   // close rendezvous of shared-page channels

  // Every operation of the renderer ends with XERR_CONNRESET once this is true.
  bool closed() const { return guestClosed.load(std::memory_order_acquire) || broken.load(std::memory_order_acquire); }
};

// Basic-pipe services the shared-page pipe builds on (hst_host.cpp).
int hstRaiseInterruptAcked(HstSocket& s);
int hstWaitForGuest(HstSocket& s, uint64_t timeoutUs);
// A guest that broke the protocol: its channel is closed for the renderer; the player goes on.
void hstMarkBroken(HstSocket& s);

// Shared-page pipe (hst_hpp.cpp).
void hppNegotiatePipeType(HstSocket& s);
void* hppAlloc(HstSocket& s, int32_t length);
int hppFlush(HstSocket& s);
int hppPeek(HstSocket& s, int32_t length, void** data);
int hppRecv(HstSocket& s, int32_t length, void** data);
// The two halves of the close rendezvous. Both run for every channel, so that the count stays right
// when the guest closes while the handshake switches the pipe; only shared-page channels wait.
// `wait` false lets a reset pass without the renderer.
void hppCloseGuest(HstSocket& s, bool wait);
void hppCloseHost(HstSocket& s);
