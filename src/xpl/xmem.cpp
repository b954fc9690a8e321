/*
 * Forwards to the C heap and byte routines, keeping no state.
 */
#include "xpl/xpl.h"

#include <cstdlib>
#include <cstring>

[[maybe_unused]] static constexpr int kLogTag = XLOG_TAG_XMEM;

void* xmemAlloc(size_t size) { return std::malloc(size); }

void xmemFree(void* p) { std::free(p); }

// memcpy needs valid pointers even for zero bytes, so an empty copy skips it.
void* xmemCopy(void* dst, const void* src, size_t n) { return n ? std::memcpy(dst, src, n) : dst; }

void* xmemSet(void* dst, int byte, size_t n) { return n ? std::memset(dst, byte, n) : dst; }
