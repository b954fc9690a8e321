#include "xpl/xpl.h"

#include <gtest/gtest.h>

namespace {

TEST(Xmem, AllocSetCopyFree) {
  auto* a = static_cast<unsigned char*>(xmemAlloc(16));
  auto* b = static_cast<unsigned char*>(xmemAlloc(16));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(xmemSet(a, 0x5A, 16), a);
  EXPECT_EQ(xmemSet(b, 0x100 | 0x01, 16), b);  // only the low byte is the fill value
  EXPECT_EQ(xmemCopy(b + 4, a, 8), b + 4);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(b[i], (i >= 4 && i < 12) ? 0x5A : 0x01) << i;
  EXPECT_EQ(xmemCopy(b, nullptr, 0), b);  // empty copies touch nothing
  xmemFree(a);
  xmemFree(b);
  xmemFree(nullptr);
}

}  // namespace
