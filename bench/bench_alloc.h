// Heap allocations of the measuring thread: a benchmark that includes this (in its one source file)
// counts every operator new made while tCounting is set on the thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {
thread_local bool tCounting = false;
std::atomic<uint64_t> gAllocations{0};
}  // namespace

void* operator new(size_t size) {
  if (tCounting) gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
