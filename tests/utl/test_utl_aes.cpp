/*
 * Checks the AES text encryption and the Base64 helpers of utl against fixed vectors and round
 * trips. Encrypted text is stored as Base64 over whole 16-byte blocks, so the AES tests use
 * utlBase64Decode to look at the raw size and blocks behind it. The tests share just the constant
 * key and the byte helper, and each builds its own UtlAESEncryption, so their order does not
 * matter.
 */
#include <gtest/gtest.h>

#include "utl/utl.h"

#include <string>

namespace {

// Stored texts below were made with an independent AES implementation under this key, the way the
// launcher writes its account list.
const std::string kKey = "Qm4TrpLe7aXbHn2W";

// Taking ints lets values above 0x7f stand in a braced list; as signed chars they would be a
// narrowing error.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

}  // namespace

TEST(UtlAes, Fips197VectorThroughTextEncryption) {
  // FIPS-197 appendix B: key 2b7e1516..., input 3243f6a8... -> 3925841d...
  const std::string key = bytes({0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c});
  const std::string plain = bytes({0x32, 0x43, 0xf6, 0xa8, 0x88, 0x5a, 0x30, 0x8d, 0x31, 0x31, 0x98, 0xa2, 0xe0, 0x37, 0x07, 0x34});
  const std::string cipher = bytes({0x39, 0x25, 0x84, 0x1d, 0x02, 0xdc, 0x09, 0xfb, 0xdc, 0x11, 0x85, 0x97, 0x19, 0x6a, 0x0b, 0x32});
  const UtlAESEncryption aes(key);
  const std::string stored = aes.encrypt(plain);
  ASSERT_EQ(stored.size(), 44u);  // 16 bytes of text + one whole padding block
  const std::string raw = utlBase64Decode(stored);
  ASSERT_EQ(raw.size(), 32u);
  // Only the first block has a published result; the second is the encrypted padding. A match also
  // means that nothing altered the first block ahead of the cipher.
  EXPECT_EQ(raw.substr(0, 16), cipher);
  EXPECT_EQ(aes.decrypt(stored), plain);
}

TEST(UtlAes, LauncherStoredTextsMatchBothWays) {
  const struct {
    std::string plain;
    std::string stored;
  } cases[] = {
      {"", "HohoaoYG7+/BQtzoFVJckQ=="},
      {"u-1001", "vX+4FRtRt8n7mZ4Rw07oxw=="},
      {"ABCDEFGHIJKLMNOP", "d4b/koDhNhLdC0ch9Nrc6x6IaGqGBu/vwULc6BVSXJE="},
      {"h\xc3\xa9llo w\xc3\xb6rld", "wvU4IQZcyjW1X3R1cb5M7A=="},
  };
  const UtlAESEncryption aes(kKey);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(aes.encrypt(c.plain), c.stored);
    EXPECT_EQ(aes.decrypt(c.stored), c.plain);
  }
}

TEST(UtlAes, EmptyTextIsOnePaddingBlock) {
  const std::string stored = UtlAESEncryption(kKey).encrypt("");
  // 16 raw bytes are five groups of three plus one left over: 5 * 4 + 2 characters and two "="
  // make 24.
  EXPECT_EQ(stored.size(), 24u);
  EXPECT_EQ(stored.substr(22), "==");
  EXPECT_EQ(utlBase64Decode(stored).size(), 16u);
}

TEST(UtlAes, RoundTripAcrossBlockBoundaries) {
  const UtlAESEncryption aes(kKey);
  for (size_t len : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 200u}) {
    std::string text;
    for (size_t i = 0; i < len; ++i) text += static_cast<char>('a' + i % 26);
    SCOPED_TRACE(len);
    const std::string stored = aes.encrypt(text);
    // The padding is never empty: 15 characters fill up to 16 bytes, 16 grow to 32, and 200 to
    // 208.
    EXPECT_EQ(utlBase64Decode(stored).size(), (len / 16 + 1) * 16);
    EXPECT_EQ(aes.decrypt(stored), text);
  }
}

TEST(UtlAes, EmbeddedNulCutsTheText) {
  const UtlAESEncryption aes(kKey);
  // The length 7 is needed, since a string built from the bare literal would already end at the
  // NUL.
  EXPECT_EQ(aes.decrypt(aes.encrypt(std::string("abc\0def", 7))), "abc");
}

TEST(UtlAes, DecryptPaddingAndCutRules) {
  const UtlAESEncryption aes(kKey);
  // Padding is also stripped from bytes that were not decrypted: "aGVsbG8CAg==" holds seven bytes,
  // no whole block, and its two trailing 2s go, leaving "hello". Count 20 reaches back over two
  // blocks and leaves 32 - 20 = 12 characters.
  const struct {
    const char* what;
    std::string stored;
    std::string plain;
  } cases[] = {
      {"three intact padding bytes", "+Jsr4+2TCaQerVn3IspFJw==", "ABCDEFGHIJKLM"},
      {"count 3 but bytes differ: blanked", "EJYR9004MpWspdL6iyI1xw==", ""},
      {"count 20 is checked although above the block size", "T7myx4t/PMrTnmv65eGmFy0w0V6sGQUymuIf1wovlQs=",
       "ABCDEFGHIJKL"},
      {"count above 22: nothing removed", "mgwojVGaybcO7ePfXgvVVA==", "ABCDEFGHIJKLMNO\x7f"},
      {"not whole blocks: left undecrypted", "aGVsbG8CAg==", "hello"},
      {"a blank stops the decoding", "aGVs bG8CAg==", "hel"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(aes.decrypt(c.stored), c.plain);
  }
}

TEST(UtlAes, WrongKeyNeverGivesThePlainText) {
  const std::string stored = UtlAESEncryption(kKey).encrypt("secret-token-value");
  EXPECT_NE(UtlAESEncryption("0000000000000000").decrypt(stored), "secret-token-value");
}

TEST(UtlBase64, EncodeAndDecodeRfc4648Vectors) {
  const struct {
    std::string raw;
    std::string text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"}};
  // The row with a NUL needs its explicit length 3; its bytes 00 ff fe also reach the last two
  // characters of the alphabet, "+" and "/".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utlBase64Encode(reinterpret_cast<const unsigned char*>(c.raw.data()), c.raw.size()), c.text);
    EXPECT_EQ(utlBase64Decode(c.text), c.raw);
  }
}

TEST(UtlBase64, LenientDecodeStopsAtFirstForeignCharacter) {
  const struct {
    std::string text;
    std::string raw;
  } cases[] = {
      {"Zm9vYg", "foob"},     // padding left out
      {"Zm9vY", "foo"},       // a final single character gives nothing
      {"Zm9v\nYmFy", "foo"},  // a line break stops it
      {"Zm 9v", "f"},         // a blank stops it
      {"Zm9v=YmFy", "foo"},   // "=" stops it
      {"Zm9v-_", "foo"},      // URL-safe characters are foreign
  };
  // Two leftover characters carry 12 bits, enough for one byte; a single one carries 6 and gives
  // none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utlBase64Decode(c.text), c.raw);
  }
}
