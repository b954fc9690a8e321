// Text encryption for short values the product keeps in the registry (the launcher's account list and
// the player's own account values): AES-128 in ECB mode with PKCS#7 padding, stored as base64 text.
// Included through utl/utl.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The Rijndael block cipher with keys and blocks of 16, 24 or 32 bytes each (a 16-byte block is AES), in
// the round-table form, over single blocks or whole-block buffers in ECB, CBC or CFB mode. CFB works on
// whole blocks: the chain block is encrypted and XORed into the block, and the ciphertext becomes the
// next chain block. CBC and CFB carry the chain block from one buffer call to the next; setting up the
// key again starts over from the chain block given there.
//
// One object serves one thread at a time; objects share nothing.
class UtlAES {
 public:
  enum Mode : int { ECB = 0, CBC = 1, CFB = 2 };

  UtlAES();
  virtual ~UtlAES();

  // Sets up the key and the initial chain block (blockSize bytes; null means zeros). Ignored, leaving
  // the object as it was, when the key is null or a length is not 16, 24 or 32.
  void makeKey(const unsigned char* key, const unsigned char* chain, int keyLength = 16, int blockSize = 16);

  // One block of blockSize bytes; in and out may be the same buffer. Nothing happens before a key.
  void encryptBlock(const unsigned char* in, unsigned char* out);
  void decryptBlock(const unsigned char* in, unsigned char* out);

  // A buffer of n bytes, a whole number of blocks, in the given mode; in and out may be the same
  // buffer. Nothing happens for another length, an unknown mode, or before a key.
  void encrypt(const unsigned char* in, unsigned char* out, size_t n, int mode = ECB);
  void decrypt(const unsigned char* in, unsigned char* out, size_t n, int mode = ECB);

  bool hasKey() const { return keySet_; }
  int keyLength() const { return keyLength_; }
  int blockSize() const { return blockSize_; }
  int rounds() const { return rounds_; }

 private:
  static constexpr int kMaxRounds = 14;
  static constexpr int kMaxWords = 8;

  bool keySet_ = false;
  uint32_t ke_[kMaxRounds + 1][kMaxWords] = {};  // encryption round keys
  uint32_t kd_[kMaxRounds + 1][kMaxWords] = {};  // decryption round keys, inner rounds inverse-mixed
  int keyLength_ = 0;
  int blockSize_ = 0;
  int rounds_ = 0;
  unsigned char chain0_[32] = {};
  unsigned char chain_[32] = {};
};

// Encrypts and decrypts stored texts under one 16-byte key. The object holds only the key text, so one
// object may be shared by any number of threads.
//
// Stored text: base64 (A-Z a-z 0-9 + /, "=" padding, no line breaks) of the ciphertext; the ciphertext is
// the text's bytes followed by 1 to 16 PKCS#7 padding bytes, each block encrypted on its own. Equal
// texts under equal keys give equal stored texts; the empty text gives 24 characters ending in "==".
class UtlAESEncryption {
 public:
  // The first 16 bytes of `key` are the AES-128 key; a shorter key is filled up with zero bytes.
  explicit UtlAESEncryption(const std::string& key);
  virtual ~UtlAESEncryption();

  // The stored text of `plainText`. Bytes after an embedded NUL are encrypted as zeros, so such a text
  // comes back cut at the NUL.
  std::string encrypt(const std::string& plainText) const;

  // The plain text of a stored text. Never fails: text that is not base64 is decoded up to its first
  // invalid character; a decoded length that is not a whole number of blocks is left undecrypted; a
  // padding that does not check out blanks the result; the result ends at its first zero byte.
  std::string decrypt(const std::string& storedText) const;

 private:
  std::string key_;
};

// Base64 of `length` bytes (RFC 4648 alphabet, "=" padding); empty input gives empty text.
std::string utlBase64Encode(const unsigned char* bytes, unsigned int length);

// Lenient base64 decoding that never fails: reads characters of the alphabet from the start and stops at
// the first "=" or other character (white space included), ignoring the rest. Every 4 characters give 3
// bytes; a final group of 2 or 3 characters gives 1 or 2 bytes, a final single character nothing.
std::string utlBase64Decode(const std::string& text);
