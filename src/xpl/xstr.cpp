/*
 * Converts text between UTF-8 and UTF-16 and compares, trims, splits and formats byte strings. The
 * conversions meet in two helpers that take an explicit length and put U+FFFD in place of
 * ill-formed input, while the public string overloads measure their text up to the first NUL.
 * Prefix and equality tests that ignore case share one bounded compare loop, and the printf-style
 * functions hand their argument list to a va_list variant. No function keeps state between calls.
 */
#include "xpl/xpl.h"

#include <cctype>
#include <cstdio>
#include <cstring>

// Text functions never log: the logger itself formats with them.
[[maybe_unused]] static constexpr int kLogTag = XLOG_TAG_XSTR;

namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool isSurrogateHigh(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isSurrogateLow(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Decodes UTF-8 of known length. An ill-formed sequence becomes one U+FFFD for each maximal
// subpart (the longest prefix of a well-formed sequence), so a broken byte never swallows the
// valid text after it.
std::u16string utf8ToUtf16(const unsigned char* s, size_t n) {
  std::u16string out;
  // Enough for the whole result: one to three bytes give one unit, four bytes give two, and each
  // U+FFFD uses up at least one byte.
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    int need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;         // no overlong forms
      if (b == 0xED) hi = 0x9F;         // no encoded surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;         // no overlong forms
      if (b == 0xF4) hi = 0x8F;         // nothing above U+10FFFF
    } else {
      // Bytes 80 to C1 and F5 to FF cannot start a sequence: they are continuation bytes, leads of
      // overlong forms (C0, C1) or leads beyond U+10FFFF. Each one is replaced alone.
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < need; ++k, ++j) {
      unsigned char c = j < n ? s[j] : 0;
      // Only the second byte has a narrowed range. ED A0 80, an encoded surrogate, fails at A0,
      // and A0 and 80 are then rejected as leads, so it gives three U+FFFD.
      unsigned char cl = k == 0 ? lo : 0x80, ch = k == 0 ? hi : 0xBF;
      if (j >= n || c < cl || c > ch) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      out.push_back(kReplacement);
      // j is at least i + 1 here, so the loop advances. E2 82 41 fails at 41 and gives one U+FFFD
      // followed by "A".
      i = j;  // resume at the byte that broke the sequence
      continue;
    }
    if (cp >= 0x10000) {
      // Example: U+1F600 leaves 0xF600, whose top ten bits 0x3D give D83D and whose low ten bits
      // 0x200 give DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i = j;
  }
  return out;
}

// The lead byte carries the length mark and the top bits, each further byte six bits more: U+20AC
// becomes E2 82 AC. Surrogates are not checked here; utf16ToUtf8 replaces lone ones before
// calling.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf16ToUtf8(const char16_t* s, size_t n) {
  std::string out;
  // Only a first estimate, since one unit can need three bytes; the string grows when it must.
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    char32_t u = s[i];
    // The bound check comes before s[i + 1] is read, so a high surrogate in last place counts as a
    // lone one.
    if (isSurrogateHigh(u) && i + 1 < n && isSurrogateLow(s[i + 1])) {
      appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else if (isSurrogateHigh(u) || isSurrogateLow(u)) {
      appendUtf8(out, kReplacement);
    } else {
      appendUtf8(out, u);
    }
  }
  return out;
}

size_t u16len(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF, which bytes from 0x80 up would be where char is signed.
unsigned char lowerByte(char c) { return static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c))); }

}  // namespace

// ---- Conversions

std::u16string xstrUtf8ToWide(const char* text) {
  if (!text) return u"(nullptr)";
  return utf8ToUtf16(reinterpret_cast<const unsigned char*>(text), std::strlen(text));
}

// Going through c_str() cuts the text at its first NUL. The registry code relies on this for names
// and to detect values that text cannot carry exactly.
std::u16string xstrUtf8ToWide(const std::string& text) { return xstrUtf8ToWide(text.c_str()); }

std::string xstrWideToUtf8(const char16_t* text) {
  if (!text) return "(nullptr)";
  return utf16ToUtf8(text, u16len(text));
}

std::string xstrWideToUtf8(const std::u16string& text) { return xstrWideToUtf8(text.c_str()); }

// A single unit cannot hold a pair, so either half of a surrogate pair gives U+FFFD; convert such
// text as a whole string.
std::string xstrWideCharToUtf8(char16_t unit) { return utf16ToUtf8(&unit, 1); }

std::string xplPathToUtf8(const std::filesystem::path& path) {
  // Paths here are bytes; passing them through UTF-16 gives the same text the program would get
  // elsewhere (first NUL ends it, bytes that are not UTF-8 become U+FFFD).
  return xstrWideToUtf8(xstrUtf8ToWide(path.native()));
}

// ---- Comparison and search

bool xstrContains(const std::string& s, const std::string& sub) { return s.find(sub) != std::string::npos; }

bool xstrContainsNoCase(const std::string& s, const std::string& sub) {
  return xstrToLower(s).find(xstrToLower(sub)) != std::string::npos;
}

// An embedded NUL ends the prefix here, whereas xstrEndsWith compares the full stored sizes.
bool xstrStartsWith(const std::string& s, const std::string& prefix) {
  const char* p = prefix.c_str();
  return std::strncmp(s.c_str(), p, std::strlen(p)) == 0;
}

bool xstrStartsWithNoCase(const std::string& s, const std::string& prefix) {
  const char* p = prefix.c_str();
  return xstrCompareNoCaseN(s.c_str(), p, std::strlen(p)) == 0;
}

bool xstrEndsWith(const std::string& s, const std::string& suffix) {
  if (s.size() < suffix.size()) return false;
  return s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool xstrEndsWithNoCase(const std::string& s, const std::string& suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0, off = s.size() - suffix.size(); i < suffix.size(); ++i)
    if (lowerByte(s[off + i]) != lowerByte(suffix[i])) return false;
  return true;
}

bool xstrEqualNoCase(const std::string& a, const std::string& b) { return xstrCompareNoCase(a.c_str(), b.c_str()) == 0; }

int xstrCompareNoCase(const char* a, const char* b) { return xstrCompareNoCaseN(a, b, SIZE_MAX); }

// Returns the difference of the first unequal lowered bytes, so "Abc" against "abD" gives -1. A
// shorter string stops the loop at its zero, which keeps the SIZE_MAX call within both texts.
int xstrCompareNoCaseN(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    int ca = lowerByte(a[i]), cb = lowerByte(b[i]);
    if (ca != cb) return ca - cb;
    if (ca == 0) break;
  }
  return 0;
}

// ---- Transformation

std::string xstrToLower(const std::string& s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string xstrToUpper(const std::string& s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string xstrTrim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Any character of the set separates. Empty pieces before a delimiter are dropped, but a blank one
// is kept as an empty token, because the test precedes the trim. The last piece is added even when
// empty: "a,,b," split at "," gives "a", "b" and "".
std::vector<std::string> xstrSplit(const std::string& s, const std::string& delimiters) {
  std::vector<std::string> tokens;
  size_t pos = 0;
  for (;;) {
    // An empty set finds nothing: the whole text is one token.
    size_t d = delimiters.empty() ? std::string::npos : s.find_first_of(delimiters, pos);
    if (d != pos) tokens.push_back(xstrTrim(s.substr(pos, d == std::string::npos ? std::string::npos : d - pos)));
    if (d == std::string::npos) break;
    pos = d + 1;
  }
  return tokens;
}

// ---- Bounded formatting and copying

int xstrVPrintf(char* buffer, size_t size, const char* format, va_list args) {
  // The first vsnprintf uses up args, so a second pass needs its own copy, ended on every return
  // path.
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(buffer, size, format, args);
  if (n < 0) {
    va_end(again);
    return -1;
  }
  if (static_cast<size_t>(n) < size) {
    va_end(again);
    return n;
  }
  // vsnprintf keeps the last byte for its zero; callers expect the text's first `size` bytes with
  // no terminator, so format the whole text once more and copy those.
  std::string whole(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(whole.data(), whole.size(), format, again);
  va_end(again);
  if (size) std::memcpy(buffer, whole.data(), size);
  // With size 4, "abc" returns 3 and has its zero, "abcd" returns 4 without one, and "abcde"
  // stores "abcd" and returns -1.
  return static_cast<size_t>(n) == size ? n : -1;
}

int xstrPrintf(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = xstrVPrintf(buffer, size, format, args);
  va_end(args);
  return n;
}

// The first pass only measures, the second writes. A formatting error gives an empty string, just
// as empty output does.
std::string xstrVFormat(const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, args);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n));
    // resize() keeps room for the zero after size(), so formatting n + 1 bytes is safe.
    std::vsnprintf(out.data(), out.size() + 1, format, again);
  }
  va_end(again);
  return out;
}

std::string xstrFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = xstrVFormat(format, args);
  va_end(args);
  return out;
}

int xstrScanf(const char* text, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = std::vsscanf(text, format, args);
  va_end(args);
  return n;
}

char* xstrCopy(char* dst, const char* src) { return std::strcpy(dst, src); }

char* xstrCopyN(char* dst, const char* src, size_t n) { return std::strncpy(dst, src, n); }

// The copy comes from xmemAlloc and belongs to the caller. The result is null for a null input or
// a failed allocation.
char* xstrDup(const char* s) {
  if (!s) return nullptr;
  size_t n = std::strlen(s) + 1;
  char* p = static_cast<char*>(xmemAlloc(n));
  if (p) std::memcpy(p, s, n);
  return p;
}
