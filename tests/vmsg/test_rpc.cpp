// Call message encoding: golden bytes both ways, the size limits of strings and buffers, and the
// refusal of arguments that run past the message.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "log_capture.h"
#include "vmsg/vmsg.h"

// Declared outside the unnamed namespace so that it refers to a function with external linkage;
// SeedCorpusReplaysCleanly calls it for each corpus file and takes true as a pass.
bool vmsgFuzzCheckOne(const uint8_t* data, size_t size);

namespace {

// The VMSG lines logged while it lives.
struct RpcLogCapture : lkvtest::LogCapture {
  RpcLogCapture() : lkvtest::LogCapture(XLOG_TAG_VMSG) {}
};

using Bytes = std::vector<uint8_t>;

// Spaces and commas are skipped one character at a time; anything else must start a pair of hex
// digits, because the index moves on by two whatever was matched. "ea 03" gives 0xea, 0x03, and an
// empty text gives no bytes.
Bytes hex(const std::string& text) {
  Bytes out;
  unsigned v;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ' || text[i] == ',') { ++i; continue; }
    sscanf(text.c_str() + i, "%2x", &v);
    out.push_back(static_cast<uint8_t>(v));
    i += 2;
  }
  return out;
}

// Each of these three sets a single member, so the signature letter at the same position must
// select that member. Both 'i' and 'b' use the int32 one.
RpcValue I(int32_t v) { RpcValue r; r.i = v; return r; }
RpcValue D(double v) { RpcValue r; r.d = v; return r; }
RpcValue S(const char* v) { RpcValue r; r.s = v; return r; }

// The flag ipc picks the 12-byte header (opcode, packet length, reply length) over the 8-byte one
// (opcode, length), and outLen counts only with it. The signature needs one letter per entry of
// values, since the test walks both with the same index.
struct Golden {
  const char* name;
  bool ipc;
  uint32_t opcode;
  uint32_t outLen;
  const char* sig;
  std::vector<RpcValue> values;
  std::string bytes;
};

// Numbers are little-endian, and the length in the header covers the header too. "en-US" takes 8
// header bytes, a 4-byte length word and 6 bytes of text with its NUL: 18, or 0x12.
const std::vector<Golden>& goldens() {
  static const std::vector<Golden> table = {
      {"locale 1002", false, 1002, 0, "s", {S("en-US")}, "ea 03 00 00, 12 00 00 00, 06 00 00 00, 65 6e 2d 55 53 00"},
      {"request 2000 true", true, 2000, 0, "b", {I(1)}, "d0 07 00 00, 10 00 00 00, 00 00 00 00, 01 00 00 00"},
      {"request 2001 reply 8", true, 2001, 8, "", {}, "d1 07 00 00, 0c 00 00 00, 08 00 00 00"},
      {"guest call without arguments", false, 1036, 0, "", {}, "0c 04 00 00 08 00 00 00"},
      {"empty string and false", false, 3, 0, "sb", {S(""), I(0)}, "03 00 00 00 11 00 00 00 01 00 00 00 00 00 00 00 00"},
      {"int32 -1", false, 1, 0, "i", {I(-1)}, "01 00 00 00 0c 00 00 00 ff ff ff ff"},
      // int32, two doubles, int32: 36 bytes with the doubles at 16 and 24.
      {"mouse mirroring", true, 2010, 0, "iddi", {I(2), D(1.0), D(-2.5), I(7)},
       "da 07 00 00 24 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 00 00 f0 3f 00 00 00 00 00 00 04 c0 07 00 00 00"},
      // Measured in UTF-8 bytes: "é" is two of them.
      {"non-ASCII text", false, 9, 0, "s", {S("\xc3\xa9")}, "09 00 00 00 0f 00 00 00 03 00 00 00 c3 a9 00"},
  };
  return table;
}

TEST(VmsgRpc, GoldenMessagesEncodeAndDecode) {
  for (const Golden& g : goldens()) {
    SCOPED_TRACE(g.name);
    const Bytes want = hex(g.bytes);
    const uint64_t size = g.ipc ? vmsgIpcPacketSize(g.sig, g.values.data()) : vmsgGuestCallSize(g.sig, g.values.data());
    ASSERT_EQ(size, want.size());
    // The encoder is told of all 16 spare bytes, so its own capacity check would not stop an
    // overrun; the 0xcc filling right after the message shows one.
    Bytes got(size + 16, 0xcc);
    const uint32_t n = g.ipc ? vmsgEncodeIpcPacket(got.data(), got.size(), g.opcode, g.outLen, g.sig, g.values.data())
                             : vmsgEncodeGuestCall(got.data(), got.size(), g.opcode, g.sig, g.values.data());
    ASSERT_EQ(n, want.size());
    EXPECT_EQ(Bytes(got.begin(), got.begin() + n), want);
    EXPECT_EQ(got[n], 0xcc) << "wrote past the message";

    std::vector<RpcValue> back(g.values.size());
    if (g.ipc) {
      IpcPacketHeader h;
      ASSERT_TRUE(vmsgDecodeIpcPacket(want.data(), want.size(), g.sig, &h, back.data()));
      EXPECT_EQ(h.opcode, g.opcode);
      EXPECT_EQ(h.packetLen, want.size());
      EXPECT_EQ(h.outLen, g.outLen);
    } else {
      GuestCallHeader h;
      ASSERT_TRUE(vmsgDecodeGuestCall(want.data(), want.size(), g.sig, &h, back.data()));
      EXPECT_EQ(h.opcode, g.opcode);
      EXPECT_EQ(h.length, want.size());
    }
    // Decoding starts from the golden bytes, not from the encoder's output, so a mistake made
    // alike in both directions still shows. A decoded string length counts the NUL: 6 for "en-US".
    for (size_t k = 0; g.sig[k]; ++k) {
      if (g.sig[k] == 's') {
        EXPECT_STREQ(back[k].s, g.values[k].s);
        EXPECT_EQ(back[k].len, std::strlen(g.values[k].s) + 1);
      } else if (g.sig[k] == 'd') {
        EXPECT_EQ(back[k].d, g.values[k].d);
      } else {
        EXPECT_EQ(back[k].i, g.values[k].i);
      }
    }
  }
}

// A bool takes four bytes, of which the first decides: 02 ff ff ff is true and 00 01 01 01 is
// false. Both variables start with the opposite value, so a getter that stores nothing fails the
// test.
TEST(VmsgRpc, BoolReadsFirstByteOnly) {
  const Bytes args = hex("02 ff ff ff 00 01 01 01");
  RpcArgs r = vmsgRpcReader(args.data(), args.size());
  bool a = false, b = true;
  ASSERT_TRUE(vmsgRpcGetBool(r, &a));
  ASSERT_TRUE(vmsgRpcGetBool(r, &b));
  EXPECT_TRUE(a);
  EXPECT_FALSE(b);
  EXPECT_EQ(r.pos, 8u);
}

// A message placed so that its last byte is the last readable byte before a page the process may
// not touch: any read past the message faults, which shows the checks come before the access.
class GuardedMessage {
 public:
  // Maps two pages and closes the second, then puts the message against the border: with 4096-byte
  // pages a 16-byte message starts at offset 4080. The message must fit in one page, or it would
  // start before the mapping.
  explicit GuardedMessage(const Bytes& bytes) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    base_ = static_cast<uint8_t*>(mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base_ + page_, page_, PROT_NONE);
    data_ = base_ + page_ - bytes.size();
    std::memcpy(data_, bytes.data(), bytes.size());
  }
  ~GuardedMessage() { munmap(base_, 2 * page_); }
  const uint8_t* data() const { return data_; }

 private:
  size_t page_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
};

// The argument area starts at offset 8 and the text at 12. In the wrapping case 12 + 0xfffffffd is
// 9 in 32 bits, which looks as if it were inside the 14-byte message, so the bound has to be
// checked without that sum.
TEST(VmsgRpc, StringsAtTheirLimits) {
  struct Case {
    const char* name;
    std::string args;  // hex of the argument area, which ends the message
    bool ok;
    const char* text;
  };
  const Case cases[] = {
      {"ends exactly at the end", "04 00 00 00 61 62 63 00", true, "abc"},
      {"empty string", "01 00 00 00 00", true, ""},
      {"one byte past the end", "05 00 00 00 61 62 63 00", false, nullptr},
      {"length 0xffffffff", "ff ff ff ff 61 00", false, nullptr},
      {"length wraps a 32-bit sum", "fd ff ff ff 61 00", false, nullptr},
      {"length 0", "00 00 00 00", false, nullptr},
      {"no terminating NUL", "03 00 00 00 61 62 63", false, nullptr},
      {"length field cut short", "04 00 00", false, nullptr},
      {"nothing left", "", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RpcLogCapture log;
    // The length field in this header is 0 and the valid cases still decode, so it is the size
    // passed by the caller that bounds the reads.
    Bytes message = hex("07 00 00 00 00 00 00 00 " + c.args);
    GuardedMessage guarded(message);
    GuestCallHeader h;
    RpcValue v;
    EXPECT_EQ(vmsgDecodeGuestCall(guarded.data(), message.size(), "s", &h, &v), c.ok);
    if (c.ok) {
      EXPECT_STREQ(v.s, c.text);
      EXPECT_TRUE(log.at(XLOG_W).empty());
    } else {
      EXPECT_EQ(log.at(XLOG_W).size(), 1u);
    }
  }
}

// The first int32 uses bytes 0 to 3 and the second would need 4 to 7, but the message ends after
// byte 6. The refusal leaves the position at 4 and the output untouched, and the later double is
// refused without a second log line.
TEST(VmsgRpc, RefusedReadLeavesCursorAndStaysFailed) {
  RpcLogCapture log;
  const Bytes args = hex("2a 00 00 00 01 00 00");
  RpcArgs r = vmsgRpcReader(args.data(), args.size());
  int32_t a = 0, b = 0;
  double d = 0;
  ASSERT_TRUE(vmsgRpcGetI32(r, &a));
  EXPECT_EQ(a, 42);
  EXPECT_FALSE(vmsgRpcGetI32(r, &b));
  EXPECT_EQ(r.pos, 4u);
  EXPECT_TRUE(r.failed);
  EXPECT_FALSE(vmsgRpcGetDouble(r, &d));
  EXPECT_EQ(b, 0);
  EXPECT_TRUE(log.contains(XLOG_W, "int32 of 4 bytes at offset 4 runs past the end of the 7-byte message"));
  EXPECT_EQ(log.at(XLOG_W).size(), 1u) << "one line per refused message";
}

// The smallest messages are 8 bytes for a guest call and 12 for an IPC packet. With an empty
// signature no value is stored, so the value array may be null.
TEST(VmsgRpc, ShortHeadersRefused) {
  RpcLogCapture log;
  const Bytes seven(7, 0), eleven(11, 0), twelve(12, 0);
  GuestCallHeader g;
  IpcPacketHeader p;
  EXPECT_FALSE(vmsgDecodeGuestCall(seven.data(), 7, "", &g, nullptr));
  EXPECT_FALSE(vmsgDecodeIpcPacket(eleven.data(), 11, "", &p, nullptr));
  EXPECT_TRUE(vmsgDecodeIpcPacket(twelve.data(), 12, "", &p, nullptr));
  // Eight bytes pass a guest-call header but leave no room for an argument.
  RpcValue v;
  // The size given is 8 although the vector holds 12 bytes, so an argument read here would go by
  // the buffer and not by the stated size.
  EXPECT_FALSE(vmsgDecodeGuestCall(twelve.data(), 8, "i", &g, &v));
  EXPECT_EQ(log.at(XLOG_W).size(), 3u);
}

TEST(VmsgRpc, EncoderFillsBufferExactlyOrRefuses) {
  // The host-to-guest reply buffer is one 4096-byte page: the longest string that fits a call with one
  // string argument leaves room for the header, the length word and the NUL.
  const std::string longest(4096 - 8 - 4 - 1, 'x');
  // The longest string has 4083 characters: 8 + 4 + 4083 + 1 = 4096. One more makes 4097, and the
  // encoder answers 0.
  const std::string tooLong = longest + "x";
  // The extra byte lies beyond the 4096 given to the encoder and must keep its 0xcc.
  std::vector<uint8_t> page(4096 + 1, 0xcc);
  RpcLogCapture log;

  RpcValue v = S(longest.c_str());
  ASSERT_EQ(vmsgEncodeGuestCall(page.data(), 4096, 1000, "s", &v), 4096u);
  EXPECT_EQ(page[4095], 0);
  EXPECT_EQ(page[4096], 0xcc);
  GuestCallHeader h;
  RpcValue back;
  ASSERT_TRUE(vmsgDecodeGuestCall(page.data(), 4096, "s", &h, &back));
  EXPECT_EQ(back.len, longest.size() + 1);
  EXPECT_EQ(h.length, 4096u);

  // Filled again because the successful call above has overwritten the page; otherwise page[0]
  // could not show that the refused call wrote nothing.
  std::fill(page.begin(), page.end(), 0xcc);
  v = S(tooLong.c_str());
  EXPECT_EQ(vmsgEncodeGuestCall(page.data(), 4096, 1000, "s", &v), 0u);
  EXPECT_EQ(page[0], 0xcc) << "nothing written when the call does not fit";
  EXPECT_EQ(log.at(XLOG_W).size(), 1u);

  // A writer refuses the argument that would cross its end and writes none of it.
  std::vector<uint8_t> small(6, 0xcc);
  // "a" needs a 4-byte length word, one character and the NUL, which fills the 6 bytes exactly.
  // The bool then has no room and the position stays at 6.
  RpcArgs w = vmsgRpcWriter(small.data(), small.size());
  EXPECT_TRUE(vmsgRpcPutString(w, "a"));
  EXPECT_FALSE(vmsgRpcPutBool(w, true));
  EXPECT_EQ(w.pos, 6u);
  // A null string is sized like an empty one: the length word plus a NUL.
  EXPECT_EQ(vmsgRpcStringSize(nullptr), 5u);
}

TEST(VmsgRpc, SeedCorpusReplaysCleanly) {
  RpcLogCapture log;  // keeps the refusals out of the test output
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(LKV_VMSG_CORPUS_DIR)) {
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(vmsgFuzzCheckOne(data.data(), data.size())) << entry.path();
    ++files;
  }
  // Without this an empty corpus directory would pass with nothing checked.
  EXPECT_GT(files, 0u);
}

}  // namespace
