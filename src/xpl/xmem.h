// The base layer's allocator. Memory from xmemAlloc is released only by xmemFree, never by another
// allocator. Included through xpl/xpl.h.
#pragma once

#include <cstddef>

// `size` bytes from the runtime heap; null on failure.
void* xmemAlloc(size_t size);
// Releases memory from xmemAlloc; null is allowed.
void xmemFree(void* p);
// Copies `n` bytes; returns dst.
void* xmemCopy(void* dst, const void* src, size_t n);
// Fills `n` bytes with `byte`; returns dst.
void* xmemSet(void* dst, int byte, size_t n);
