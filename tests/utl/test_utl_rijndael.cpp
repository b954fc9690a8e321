// The Rijndael block cipher against the standard's vectors and two independent implementations: the
// mcrypt library for every key and block length, OpenSSL for the 16-byte block.
#include <gtest/gtest.h>
#include <mcrypt.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "utl/utl.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Takes two digits a step, so "2b7e" gives 0x2b, 0x7e. An odd last digit is dropped by the i + 1
// bound, and a pair that does not start as a number makes std::stoi throw.
Bytes hexBytes(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The bytes 00 01 02 and so on; 16, 24 or 32 of them are the keys of the standard's example
// vectors.
Bytes counting(size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(i);
  return out;
}

// The standard fixes the output of mt19937 for a given seed, so a failing case comes back with the
// same bytes on the next run.
Bytes randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<unsigned char>(rng());
  return out;
}

// Every value but ECB and CBC becomes "ncfb". mcrypt's plain "cfb" feeds back one byte at a time
// and would give other ciphertext.
const char* modeName(int mode) { return mode == UtlAES::ECB ? "ecb" : mode == UtlAES::CBC ? "cbc" : "ncfb"; }

// mcrypt's rijndael-<bits> (bits of the block) in ECB, CBC or whole-block CFB ("ncfb").
Bytes mcryptRun(bool encrypt, const Bytes& key, const Bytes& iv, int blockSize, int mode, Bytes data) {
  // The number in mcrypt's name is the block length, not the key length: a 24-byte block gives
  // "rijndael-192" with a 16, 24 or 32-byte key alike.
  const std::string algorithm = "rijndael-" + std::to_string(blockSize * 8);
  MCRYPT td = mcrypt_module_open(const_cast<char*>(algorithm.c_str()), nullptr, const_cast<char*>(modeName(mode)), nullptr);
  if (td == MCRYPT_FAILED) {
    ADD_FAILURE() << "mcrypt cannot open " << algorithm << " " << modeName(mode);
    return {};
  }
  EXPECT_EQ(mcrypt_enc_get_block_size(td), blockSize);
  // mcrypt takes the IV through a non-const pointer, so it gets a copy and the caller's IV stays
  // usable for the next run.
  Bytes ivCopy = iv;
  EXPECT_EQ(mcrypt_generic_init(td, const_cast<unsigned char*>(key.data()), static_cast<int>(key.size()),
                                mode == UtlAES::ECB ? nullptr : ivCopy.data()),
            0);
  // Both calls work in place. data is a by-value parameter, so the caller's buffer keeps its
  // contents.
  if (encrypt)
    mcrypt_generic(td, data.data(), static_cast<int>(data.size()));
  else
    mdecrypt_generic(td, data.data(), static_cast<int>(data.size()));
  mcrypt_generic_deinit(td);
  mcrypt_module_close(td);
  return data;
}

// cfb128 feeds back the whole 16-byte block, which makes it the counterpart of mcrypt's "ncfb". A
// key length other than 16 or 24 falls to the 256-bit ciphers, so callers pass only 16, 24 or 32.
const EVP_CIPHER* opensslCipher(size_t keyLength, int mode) {
  switch (keyLength) {
    case 16:
      return mode == UtlAES::ECB ? EVP_aes_128_ecb() : mode == UtlAES::CBC ? EVP_aes_128_cbc() : EVP_aes_128_cfb128();
    case 24:
      return mode == UtlAES::ECB ? EVP_aes_192_ecb() : mode == UtlAES::CBC ? EVP_aes_192_cbc() : EVP_aes_192_cfb128();
    default:
      return mode == UtlAES::ECB ? EVP_aes_256_ecb() : mode == UtlAES::CBC ? EVP_aes_256_cbc() : EVP_aes_256_cfb128();
  }
}

Bytes opensslRun(bool encrypt, const Bytes& key, const Bytes& iv, int mode, const Bytes& data) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_CipherInit_ex(ctx, opensslCipher(key.size(), mode), nullptr, key.data(),
                              mode == UtlAES::ECB ? nullptr : iv.data(), encrypt ? 1 : 0),
            1);
  // OpenSSL pads by default. Encrypting 112 bytes would then give 128, and decrypting would look
  // for padding that the data does not have.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  // The spare 32 bytes leave room for the block OpenSSL may write beyond the input length; the
  // resize below cuts the result to what was really written.
  Bytes out(data.size() + 32);
  int n = 0, tail = 0;
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())), 1);
  EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &tail), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// Runs the cipher over the data in two buffer calls, so a chain block carried between calls counts.
Bytes ours(bool encrypt, const Bytes& key, const Bytes& iv, int blockSize, int mode, const Bytes& data) {
  UtlAES aes;
  aes.makeKey(key.data(), iv.data(), static_cast<int>(key.size()), blockSize);
  EXPECT_TRUE(aes.hasKey());
  Bytes out(data.size());
  // The first call gets one block and the second the rest: 80 bytes in 16-byte blocks go as 16 and
  // 64. The data must hold at least one block, or the unsigned subtraction wraps.
  const size_t first = static_cast<size_t>(blockSize);
  if (encrypt) {
    aes.encrypt(data.data(), out.data(), first, mode);
    aes.encrypt(data.data() + first, out.data() + first, data.size() - first, mode);
  } else {
    aes.decrypt(data.data(), out.data(), first, mode);
    aes.decrypt(data.data() + first, out.data() + first, data.size() - first, mode);
  }
  return out;
}

}  // namespace

// The round count is the number of 4-byte words in the key plus 6 for this block length: 16 bytes
// give 4 + 6 = 10, 24 give 12 and 32 give 14. The IV may be null because only the single-block
// calls are used.
TEST(UtlRijndael, Fips197AppendixVectors) {
  const struct {
    Bytes key;
    Bytes plain;
    Bytes cipher;
    int rounds;
  } cases[] = {
      {hexBytes("2b7e151628aed2a6abf7158809cf4f3c"), hexBytes("3243f6a8885a308d313198a2e0370734"),
       hexBytes("3925841d02dc09fbdc118597196a0b32"), 10},
      {counting(16), hexBytes("00112233445566778899aabbccddeeff"), hexBytes("69c4e0d86a7b0430d8cdb78070b4c55a"), 10},
      {counting(24), hexBytes("00112233445566778899aabbccddeeff"), hexBytes("dda97ca4864cdfe06eaf70a0ec0d7191"), 12},
      {counting(32), hexBytes("00112233445566778899aabbccddeeff"), hexBytes("8ea2b7ca516745bfeafc49904b496089"), 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.size());
    UtlAES aes;
    aes.makeKey(c.key.data(), nullptr, static_cast<int>(c.key.size()), 16);
    EXPECT_EQ(aes.rounds(), c.rounds);
    Bytes out(16);
    aes.encryptBlock(c.plain.data(), out.data());
    EXPECT_EQ(out, c.cipher);
    aes.decryptBlock(out.data(), out.data());  // in place
    EXPECT_EQ(out, c.plain);
  }
}

// Comparing with mcrypt in both directions catches a mistake that encryption and decryption share,
// which a round trip alone would let through.
TEST(UtlRijndael, EveryKeyAndBlockLengthInEveryModeMatchesMcrypt) {
  for (int keyLength : {16, 24, 32})
    for (int blockSize : {16, 24, 32})
      for (int mode : {UtlAES::ECB, UtlAES::CBC, UtlAES::CFB}) {
        SCOPED_TRACE(testing::Message() << "key " << keyLength << " block " << blockSize << " " << modeName(mode));
        // Key seeds are 17, 25 and 33, IV seeds 18, 26 and 34, so the key and the IV never come
        // from the same sequence.
        const Bytes key = randomBytes(static_cast<size_t>(keyLength), 1u + keyLength);
        const Bytes iv = randomBytes(static_cast<size_t>(blockSize), 2u + blockSize);
        const Bytes plain = randomBytes(static_cast<size_t>(blockSize) * 5, 3u + mode);
        const Bytes cipher = ours(true, key, iv, blockSize, mode, plain);
        EXPECT_EQ(cipher, mcryptRun(true, key, iv, blockSize, mode, plain));
        EXPECT_NE(cipher, plain);
        EXPECT_EQ(ours(false, key, iv, blockSize, mode, cipher), plain);
        EXPECT_EQ(mcryptRun(false, key, iv, blockSize, mode, cipher), plain);
      }
}

// AES fixes the block at 16 bytes, so OpenSSL can check only this part of the key and block table.
TEST(UtlRijndael, SixteenByteBlocksMatchOpenssl) {
  for (int keyLength : {16, 24, 32})
    for (int mode : {UtlAES::ECB, UtlAES::CBC, UtlAES::CFB}) {
      SCOPED_TRACE(testing::Message() << "key " << keyLength << " " << modeName(mode));
      const Bytes key = randomBytes(static_cast<size_t>(keyLength), 7u + keyLength);
      const Bytes iv = randomBytes(16, 8u);
      const Bytes plain = randomBytes(16 * 7, 9u + mode);
      const Bytes cipher = ours(true, key, iv, 16, mode, plain);
      EXPECT_EQ(cipher, opensslRun(true, key, iv, mode, plain));
      EXPECT_EQ(ours(false, key, iv, 16, mode, cipher), plain);
    }
}

TEST(UtlRijndael, IgnoresBadSetUpPartialBuffersAndCallsBeforeAKey) {
  const Bytes key = counting(32);
  const Bytes plain = randomBytes(48, 11);
  // The 0xAA fill makes a write by a refused call show up in the comparison.
  const Bytes untouched(48, 0xAA);

  UtlAES fresh;
  Bytes out = untouched;
  fresh.encrypt(plain.data(), out.data(), 48, UtlAES::ECB);
  fresh.encryptBlock(plain.data(), out.data());
  fresh.decrypt(plain.data(), out.data(), 48, UtlAES::CBC);
  EXPECT_EQ(out, untouched);

  // Each row breaks one condition: a null key, a key length of 20 or 0, a block length of 8 or 33.
  const struct {
    const unsigned char* key;
    int keyLength;
    int blockSize;
  } refused[] = {{nullptr, 16, 16}, {key.data(), 20, 16}, {key.data(), 16, 8}, {key.data(), 0, 32}, {key.data(), 32, 33}};
  for (const auto& r : refused) {
    SCOPED_TRACE(testing::Message() << r.keyLength << "/" << r.blockSize);
    UtlAES aes;
    aes.makeKey(r.key, nullptr, r.keyLength, r.blockSize);
    EXPECT_FALSE(aes.hasKey());
  }

  // A refused set-up keeps the key already there.
  UtlAES aes;
  aes.makeKey(key.data(), nullptr, 16, 16);
  // The key length 24 is valid and only the block length 20 is not, so this also shows that no
  // half of a refused set-up is stored.
  aes.makeKey(key.data(), nullptr, 24, 20);
  EXPECT_EQ(aes.keyLength(), 16);
  EXPECT_EQ(aes.blockSize(), 16);

  // Buffers that are not whole blocks, and unknown modes, are left alone.
  aes.makeKey(key.data(), nullptr, 32, 24);
  // With 24-byte blocks, 16 is less than one block, 25 is one byte over a block and 47 one byte
  // short of two.
  for (size_t n : {size_t(16), size_t(47), size_t(25)}) {
    out = untouched;
    aes.encrypt(plain.data(), out.data(), n, UtlAES::ECB);
    aes.decrypt(plain.data(), out.data(), n, UtlAES::CFB);
    EXPECT_EQ(out, untouched) << n;
  }
  // 48 bytes are two whole blocks, so only the mode can cause the refusal; the ECB call after it
  // shows that the same buffer is otherwise accepted.
  aes.encrypt(plain.data(), out.data(), 48, 3);
  EXPECT_EQ(out, untouched);
  aes.encrypt(plain.data(), out.data(), 48, UtlAES::ECB);
  EXPECT_NE(out, untouched);
}

// When decrypting in place, each ciphertext block is overwritten by its plaintext but is still
// needed to chain the next block, so the cipher has to save it first.
TEST(UtlRijndael, InPlaceChainingEqualsSeparateBuffers) {
  const Bytes key = randomBytes(24, 21);
  const Bytes iv = randomBytes(32, 22);
  const Bytes plain = randomBytes(32 * 4, 23);
  for (int mode : {UtlAES::CBC, UtlAES::CFB}) {
    Bytes buf = plain;
    UtlAES a;
    a.makeKey(key.data(), iv.data(), 24, 32);
    a.encrypt(buf.data(), buf.data(), buf.size(), mode);
    EXPECT_EQ(buf, ours(true, key, iv, 32, mode, plain)) << mode;
    // A second object starts its chain at the IV again, while the first one has moved on to the
    // last block it encrypted.
    UtlAES b;
    b.makeKey(key.data(), iv.data(), 24, 32);
    b.decrypt(buf.data(), buf.data(), buf.size(), mode);
    EXPECT_EQ(buf, plain) << mode;
  }
}

// Rebuilds the text encryption by hand: pad, encrypt in ECB, then Base64.
TEST(UtlRijndael, TextEncryptionBytesAreTheCiphersOwn) {
  const std::string keyText = "Qm4TrpLe7aXbHn2W";
  for (const std::string text : {"", "u-1001", "ABCDEFGHIJKLMNOP", "a longer text of forty-one bytes in total"}) {
    SCOPED_TRACE(text);
    // Padding is added even to whole blocks, and each padding byte holds the padding length. 41
    // bytes grow to 48 with seven bytes of 7, 16 bytes grow to 32 with sixteen of 16, and the
    // empty text becomes one block of 16s.
    const size_t padded = (text.size() / 16 + 1) * 16;
    Bytes buf(padded, static_cast<unsigned char>(padded - text.size()));
    std::copy(text.begin(), text.end(), buf.begin());
    UtlAES aes;
    aes.makeKey(reinterpret_cast<const unsigned char*>(keyText.data()), nullptr, 16, 16);
    aes.encrypt(buf.data(), buf.data(), buf.size(), UtlAES::ECB);
    EXPECT_EQ(utlBase64Encode(buf.data(), static_cast<unsigned int>(buf.size())), UtlAESEncryption(keyText).encrypt(text));
  }
}
