// Host state of one open graphics-pipe channel, shared by the basic pipe (hst_host.cpp) and the
// shared-page pipe (hst_hpp.cpp). Private to the hst module.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "hst/hst.h"

// Heap bytes that start on a page boundary, as the apertures and pages copied into and out of them
// do. A heap block of this size otherwise starts 16 bytes past a page boundary; a copy whose
// destination lies just past its source modulo 4 KiB makes the processor take each load for one of
// the stores just before it and wait for that store, which made a 256 KiB copy ten times slower.
template <class T>
struct HstPageAllocator {
  using value_type = T;
  static constexpr std::align_val_t kAlign{4096};
  HstPageAllocator() = default;
  template <class U>
  HstPageAllocator(const HstPageAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlign)); }
  void deallocate(T* p, size_t) noexcept { ::operator delete(p, kAlign); }
  template <class U>
  bool operator==(const HstPageAllocator<U>&) const noexcept {
    return true;
  }
};
using HstBytes = std::vector<uint8_t, HstPageAllocator<uint8_t>>;

struct HstSocket {
  uint32_t cid = 0;
  uint8_t* aperture = nullptr;
  uint32_t apertureSize = 0;

  // Basic pipe: bytes the renderer allocated for the next hand-over and has not flushed. They lie in
  // the aperture, or in sendStage when they were allocated while the guest still held the aperture.
  uint32_t sendPending = 0;
  bool sendStaged = false;
  HstBytes sendStage;  // aperture-sized once used; never shrinks while bytes are pending
  // Basic pipe: whose turn the aperture is. The host hands it over with its length word and may write
  // into it again only after the guest's next command (until then the guest is reading the answer).
  bool hostHoldsAperture = true;
  // The guest's current message: available bytes (clamped to the aperture) and bytes consumed. They
  // lie in the aperture, or in recvCarry once the host's answer would have covered the unread rest.
  uint32_t recvAvailable = 0;
  uint32_t recvOffset = 0;
  bool recvFromCarry = false;
  HstBytes recvCarry;
  // Basic pipe, big apertures: while the renderer's thread waits for a whole chunk of a large message,
  // the guest's command copies it straight to where the receive wants it (stageTo; renderer thread:
  // recvStagedAt names where the current chunk's copy lies). The next large message lands in recvSpare,
  // so that the last one's bytes stay where the renderer was given them.
  bool recvStreaming = false;  // the last receive gathered a message larger than the aperture
  uint8_t* recvStagedAt = nullptr;
  HstBytes recvSpare;
  HstBytes recvBuffer;  // size() is the receive capacity
  int32_t sendLength = 0;
  HstBytes sendBuffer;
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
  // Set by the renderer's thread before a wait and cleared by it after (or by the command that used
  // it), all under mutex: where the guest's next whole chunk may go, and how much the command put there.
  uint8_t* stageTo = nullptr;
  uint64_t stageCapacity = 0;
  uint32_t staged = 0;

  // Renderer thread only.
  bool interruptRaised = false;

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
