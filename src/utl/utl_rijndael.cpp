// The Rijndael block cipher for 16-, 24- and 32-byte keys and blocks. No maintained library offers the
// 24- and 32-byte blocks, so the cipher is written out here once, in the usual round-table form: a state
// column is a big-endian 32-bit word, and one table lookup per byte does SubBytes and MixColumns at once.
#include <algorithm>
#include <array>
#include <cstring>

#include "utl/utl.h"

namespace {

// ---- Field arithmetic and tables, all built at compile time -----------------------------------------

constexpr uint8_t xtime(uint8_t b) { return static_cast<uint8_t>((b << 1) ^ ((b & 0x80) ? 0x1b : 0)); }

constexpr uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  while (b) {
    if (b & 1) p ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return p;
}

constexpr uint8_t rotl8(uint8_t x, int n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }

struct Tables {
  uint8_t s[256] = {};
  uint8_t si[256] = {};
  uint32_t te[4][256] = {};  // encryption rounds, one table per row of the input byte
  uint32_t td[4][256] = {};  // decryption rounds
  uint32_t u[4][256] = {};   // inverse MixColumns of a round-key byte
  uint8_t rcon[30] = {};
};

constexpr uint32_t rotr32(uint32_t x, int n) { return n == 0 ? x : (x >> n) | (x << (32 - n)); }

constexpr uint32_t column(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | d;
}

constexpr Tables makeTables() {
  Tables t;
  // Inverses through powers of the generator 3: a^-1 = 3^(255 - log3 a). A search over all 256
  // candidates per byte costs a compiler's constant evaluation millions of steps; this costs a few
  // thousand.
  uint8_t exp3[255] = {};
  uint8_t log3[256] = {};
  uint8_t p = 1;
  for (int i = 0; i < 255; ++i) {
    exp3[i] = p;
    log3[p] = static_cast<uint8_t>(i);
    p = static_cast<uint8_t>(p ^ xtime(p));  // p * 3
  }
  for (int x = 0; x < 256; ++x) {
    const uint8_t b = x == 0 ? 0 : exp3[(255 - log3[x]) % 255];
    const uint8_t s = static_cast<uint8_t>(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63);
    t.s[x] = s;
    t.si[s] = static_cast<uint8_t>(x);
  }
  for (int x = 0; x < 256; ++x) {
    const uint8_t s = t.s[x];
    const uint8_t si = t.si[x];
    const uint8_t b = static_cast<uint8_t>(x);
    const uint32_t e = column(gmul(s, 2), s, s, gmul(s, 3));
    const uint32_t d = column(gmul(si, 14), gmul(si, 9), gmul(si, 13), gmul(si, 11));
    const uint32_t u = column(gmul(b, 14), gmul(b, 9), gmul(b, 13), gmul(b, 11));
    for (int r = 0; r < 4; ++r) {
      t.te[r][x] = rotr32(e, 8 * r);
      t.td[r][x] = rotr32(d, 8 * r);
      t.u[r][x] = rotr32(u, 8 * r);
    }
  }
  uint8_t r = 1;
  for (uint8_t& c : t.rcon) {
    c = r;
    r = xtime(r);
  }
  return t;
}

constexpr Tables kT = makeTables();

// FIPS-197 appendix values the tables must reproduce.
static_assert(kT.s[0x00] == 0x63 && kT.s[0x53] == 0xed && kT.s[0xff] == 0x16);
static_assert(kT.si[0x63] == 0x00 && kT.si[0xed] == 0x53);
static_assert(kT.te[0][0x00] == 0xc66363a5u && kT.td[0][0x00] == 0x51f4a750u);
static_assert(kT.rcon[0] == 0x01 && kT.rcon[8] == 0x1b && kT.rcon[9] == 0x36);

// Row offsets of ShiftRows for 4, 6 and 8 columns.
struct Shifts {
  int s1, s2, s3;
};
constexpr Shifts shiftsFor(int columns) { return columns == 8 ? Shifts{1, 3, 4} : Shifts{1, 2, 3}; }

uint8_t byteOf(uint32_t w, int row) { return static_cast<uint8_t>(w >> (24 - 8 * row)); }

uint32_t load(const unsigned char* p) { return column(p[0], p[1], p[2], p[3]); }

void store(unsigned char* p, uint32_t w) {
  p[0] = byteOf(w, 0);
  p[1] = byteOf(w, 1);
  p[2] = byteOf(w, 2);
  p[3] = byteOf(w, 3);
}

bool validLength(int n) { return n == 16 || n == 24 || n == 32; }

}  // namespace

UtlAES::UtlAES() = default;

UtlAES::~UtlAES() = default;

void UtlAES::makeKey(const unsigned char* key, const unsigned char* chain, int keyLength, int blockSize) {
  if (!key || !validLength(keyLength) || !validLength(blockSize)) return;
  const int nk = keyLength / 4;
  const int bc = blockSize / 4;
  const int rounds = std::max(nk, bc) + 6;

  // The expanded key, word by word; round r uses words r*bc .. r*bc+bc-1.
  uint32_t w[(kMaxRounds + 1) * kMaxWords];
  const int total = (rounds + 1) * bc;
  for (int i = 0; i < nk; ++i) w[i] = load(key + 4 * i);
  for (int i = nk; i < total; ++i) {
    uint32_t t = w[i - 1];
    if (i % nk == 0) {
      t = column(kT.s[byteOf(t, 1)], kT.s[byteOf(t, 2)], kT.s[byteOf(t, 3)], kT.s[byteOf(t, 0)]) ^
          (uint32_t(kT.rcon[i / nk - 1]) << 24);
    } else if (nk > 6 && i % nk == 4) {
      t = column(kT.s[byteOf(t, 0)], kT.s[byteOf(t, 1)], kT.s[byteOf(t, 2)], kT.s[byteOf(t, 3)]);
    }
    w[i] = w[i - nk] ^ t;
  }
  std::memset(ke_, 0, sizeof ke_);
  std::memset(kd_, 0, sizeof kd_);
  for (int r = 0; r <= rounds; ++r)
    for (int j = 0; j < bc; ++j) {
      ke_[r][j] = w[r * bc + j];
      kd_[rounds - r][j] = w[r * bc + j];
    }
  // The equivalent inverse cipher: the inner decryption round keys go through InvMixColumns.
  for (int r = 1; r < rounds; ++r)
    for (int j = 0; j < bc; ++j) {
      const uint32_t t = kd_[r][j];
      kd_[r][j] = kT.u[0][byteOf(t, 0)] ^ kT.u[1][byteOf(t, 1)] ^ kT.u[2][byteOf(t, 2)] ^ kT.u[3][byteOf(t, 3)];
    }

  keyLength_ = keyLength;
  blockSize_ = blockSize;
  rounds_ = rounds;
  std::memset(chain0_, 0, sizeof chain0_);
  if (chain) std::memcpy(chain0_, chain, static_cast<size_t>(blockSize));
  std::memcpy(chain_, chain0_, sizeof chain_);
  keySet_ = true;
}

void UtlAES::encryptBlock(const unsigned char* in, unsigned char* out) {
  if (!keySet_) return;
  const int bc = blockSize_ / 4;
  const Shifts sh = shiftsFor(bc);
  uint32_t a[kMaxWords];
  uint32_t t[kMaxWords];
  for (int i = 0; i < bc; ++i) a[i] = load(in + 4 * i) ^ ke_[0][i];
  for (int r = 1; r < rounds_; ++r) {
    for (int i = 0; i < bc; ++i)
      t[i] = kT.te[0][byteOf(a[i], 0)] ^ kT.te[1][byteOf(a[(i + sh.s1) % bc], 1)] ^
             kT.te[2][byteOf(a[(i + sh.s2) % bc], 2)] ^ kT.te[3][byteOf(a[(i + sh.s3) % bc], 3)] ^ ke_[r][i];
    std::memcpy(a, t, sizeof(uint32_t) * bc);
  }
  for (int i = 0; i < bc; ++i) {
    const uint32_t k = ke_[rounds_][i];
    t[i] = column(kT.s[byteOf(a[i], 0)], kT.s[byteOf(a[(i + sh.s1) % bc], 1)], kT.s[byteOf(a[(i + sh.s2) % bc], 2)],
                  kT.s[byteOf(a[(i + sh.s3) % bc], 3)]) ^
           k;
  }
  for (int i = 0; i < bc; ++i) store(out + 4 * i, t[i]);
}

void UtlAES::decryptBlock(const unsigned char* in, unsigned char* out) {
  if (!keySet_) return;
  const int bc = blockSize_ / 4;
  const Shifts sh = shiftsFor(bc);
  // Inverse ShiftRows moves row k right by its offset: the byte comes from column i - offset.
  const int d1 = bc - sh.s1, d2 = bc - sh.s2, d3 = bc - sh.s3;
  uint32_t a[kMaxWords];
  uint32_t t[kMaxWords];
  for (int i = 0; i < bc; ++i) a[i] = load(in + 4 * i) ^ kd_[0][i];
  for (int r = 1; r < rounds_; ++r) {
    for (int i = 0; i < bc; ++i)
      t[i] = kT.td[0][byteOf(a[i], 0)] ^ kT.td[1][byteOf(a[(i + d1) % bc], 1)] ^
             kT.td[2][byteOf(a[(i + d2) % bc], 2)] ^ kT.td[3][byteOf(a[(i + d3) % bc], 3)] ^ kd_[r][i];
    std::memcpy(a, t, sizeof(uint32_t) * bc);
  }
  for (int i = 0; i < bc; ++i) {
    const uint32_t k = kd_[rounds_][i];
    t[i] = column(kT.si[byteOf(a[i], 0)], kT.si[byteOf(a[(i + d1) % bc], 1)], kT.si[byteOf(a[(i + d2) % bc], 2)],
                  kT.si[byteOf(a[(i + d3) % bc], 3)]) ^
           k;
  }
  for (int i = 0; i < bc; ++i) store(out + 4 * i, t[i]);
}

void UtlAES::encrypt(const unsigned char* in, unsigned char* out, size_t n, int mode) {
  if (!keySet_ || n % static_cast<size_t>(blockSize_) != 0 || mode < ECB || mode > CFB) return;
  const size_t bs = static_cast<size_t>(blockSize_);
  unsigned char work[32];
  for (size_t at = 0; at < n; at += bs) {
    switch (mode) {
      case ECB:
        encryptBlock(in + at, out + at);
        break;
      case CBC:
        for (size_t k = 0; k < bs; ++k) chain_[k] ^= in[at + k];
        encryptBlock(chain_, chain_);
        std::memcpy(out + at, chain_, bs);
        break;
      case CFB:
        encryptBlock(chain_, work);
        for (size_t k = 0; k < bs; ++k) chain_[k] = out[at + k] = in[at + k] ^ work[k];
        break;
    }
  }
}

void UtlAES::decrypt(const unsigned char* in, unsigned char* out, size_t n, int mode) {
  if (!keySet_ || n % static_cast<size_t>(blockSize_) != 0 || mode < ECB || mode > CFB) return;
  const size_t bs = static_cast<size_t>(blockSize_);
  unsigned char work[32];
  unsigned char cipher[32];
  for (size_t at = 0; at < n; at += bs) {
    // The ciphertext block becomes the next chain block; keep it before out overwrites it.
    std::memcpy(cipher, in + at, bs);
    switch (mode) {
      case ECB:
        decryptBlock(cipher, out + at);
        break;
      case CBC:
        decryptBlock(cipher, work);
        for (size_t k = 0; k < bs; ++k) out[at + k] = work[k] ^ chain_[k];
        std::memcpy(chain_, cipher, bs);
        break;
      case CFB:
        encryptBlock(chain_, work);
        for (size_t k = 0; k < bs; ++k) out[at + k] = cipher[k] ^ work[k];
        std::memcpy(chain_, cipher, bs);
        break;
    }
  }
}
