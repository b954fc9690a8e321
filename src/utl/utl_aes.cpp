/*
 * Turns short texts into base64 of AES-128-ECB ciphertext and back. Encrypting pads the text to
 * whole blocks, runs the cipher in place and encodes the buffer; decrypting decodes, runs the
 * cipher the other way, blanks the padding and cuts the text at the first zero byte. The cipher
 * helper leaves padding alone, so each direction handles it on its own side of the cipher call.
 * Each call builds its own buffer, key block and cipher context.
 */
#include "utl/utl.h"

#include "xpl/xpl.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

static constexpr int kLogTag = XLOG_TAG_UTL;

namespace {

constexpr int kBlock = 16;
// The decryption's padding check accepts counts up to this value, larger than one block, so that stored
// texts written by earlier versions of the product keep reading the same way.
constexpr int kMaxPadCheck = 22;

// A character's position is its 6-bit value; base64Value holds the same mapping in reverse, so the
// two must change together.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Runs AES-128-ECB over whole blocks in place, without the cipher's own padding (the padding rules of
// the stored format are applied by the callers). False when the cipher cannot be set up.
bool aesEcbInPlace(const std::array<unsigned char, kBlock>& key, std::vector<unsigned char>& buf, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) return false;
  // With the cipher's own padding on, encryption would append a further block and decryption would
  // check and strip the last one, so input and output sizes would differ.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  if (buf.empty()) return true;
  // EVP_CipherUpdate may need room for a block more than its input. buf is overwritten only after
  // every step succeeded.
  std::vector<unsigned char> out(buf.size() + kBlock);
  int outLen = 0;
  int finalLen = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &outLen, buf.data(), static_cast<int>(buf.size())) != 1) return false;
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + outLen, &finalLen) != 1) return false;
  if (static_cast<size_t>(outLen + finalLen) != buf.size()) return false;
  std::memcpy(buf.data(), out.data(), buf.size());
  return true;
}

std::array<unsigned char, kBlock> keyBytes(const std::string& key) {
  std::array<unsigned char, kBlock> k{};
  std::memcpy(k.data(), key.data(), std::min<size_t>(key.size(), kBlock));
  return k;
}

}  // namespace

UtlAESEncryption::UtlAESEncryption(const std::string& key) : key_(key) {}

UtlAESEncryption::~UtlAESEncryption() = default;

std::string UtlAESEncryption::encrypt(const std::string& plainText) const {
  const size_t len = plainText.size();
  // Rounds up past the length, so at least one padding byte fits: 5 gives 16 with eleven bytes of
  // 11, 16 gives 32 with sixteen bytes of 16.
  const size_t padded = (len / kBlock + 1) * kBlock;
  std::vector<unsigned char> buf(padded, 0);
  // Up to the first NUL only: the stored format has always treated the text as zero-terminated.
  const size_t copied = std::strlen(plainText.c_str());
  // For a 5-byte text with a NUL after 2 bytes, 2 are copied, 3 stay zero from the initialisation,
  // and the padding still starts at offset 5.
  std::memcpy(buf.data(), plainText.data(), std::min(copied, len));
  std::memset(buf.data() + len, static_cast<int>(padded - len), padded - len);
  if (!aesEcbInPlace(keyBytes(key_), buf, true)) {
    XLOG_E("%s: AES set-up failed", __func__);
    return std::string();
  }
  return utlBase64Encode(buf.data(), static_cast<unsigned int>(buf.size()));
}

std::string UtlAESEncryption::decrypt(const std::string& storedText) const {
  const std::string decoded = utlBase64Decode(storedText);
  const size_t d = decoded.size();
  if (d == 0) return std::string();
  std::vector<unsigned char> buf(decoded.begin(), decoded.end());
  if (d % kBlock == 0 && !aesEcbInPlace(keyBytes(key_), buf, false)) {
    XLOG_E("%s: AES set-up failed", __func__);
    return std::string();
  }
  const int pad = static_cast<int8_t>(buf[d - 1]);
  // The count may reach 22 while d can be as small as 1, so the comparison with d keeps d - pad
  // from wrapping below zero.
  if (pad >= 1 && pad <= kMaxPadCheck && static_cast<size_t>(pad) <= d) {
    bool intact = true;
    for (size_t i = d - pad; i < d; ++i) intact = intact && buf[i] == pad;
    if (intact)
      std::memset(buf.data() + d - pad, 0, pad);
    else
      std::fill(buf.begin(), buf.end(), 0);
  }
  // Intact padding is zero by now, so the scan stops at the text's end; the bound matters when
  // there is no zero byte.
  size_t end = 0;
  while (end < d && buf[end] != 0) ++end;
  return std::string(reinterpret_cast<const char*>(buf.data()), end);
}

std::string utlBase64Encode(const unsigned char* bytes, unsigned int length) {
  std::string out;
  out.reserve((static_cast<size_t>(length) + 2) / 3 * 4);
  unsigned int i = 0;
  for (; i + 3 <= length; i += 3) {
    const uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const unsigned int rest = length - i;
  // One left byte gives two characters and two "=": "M" (77) splits into 19 and 16, hence "TQ==".
  if (rest > 0) {
    uint32_t v = uint32_t(bytes[i]) << 16;
    if (rest == 2) v |= uint32_t(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string utlBase64Decode(const std::string& text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int n = 0;
  for (unsigned char c : text) {
    const int v = base64Value(c);
    if (v < 0) break;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++n == 4) {
      out += static_cast<char>((acc >> 16) & 0xFF);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      n = 0;
    }
  }
  // "TQ" gathers 12 bits, 1232; dropping the low 4 filler bits gives 77, "M". Three characters
  // gather 18 bits and lose the low 2.
  if (n == 2) {
    out += static_cast<char>((acc >> 4) & 0xFF);
  } else if (n == 3) {
    out += static_cast<char>((acc >> 10) & 0xFF);
    out += static_cast<char>((acc >> 2) & 0xFF);
  }
  return out;
}
