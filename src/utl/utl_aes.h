// Text encryption for short values the product keeps in the registry (the launcher's account list and
// the player's own account values): AES-128 in ECB mode with PKCS#7 padding, stored as base64 text.
// Included through utl/utl.h.
#pragma once

#include <string>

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
