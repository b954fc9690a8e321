// Text functions of the base layer: UTF-8 <-> UTF-16 conversions, byte-wise comparisons, case,
// trimming and splitting, and printf-style bounded formatting. Included through xpl/xpl.h.
//
// Text inside the program is UTF-8 in std::string; UTF-16 ("wide") text is std::u16string and only
// appears where a format or peer needs it. Nothing here keeps state or logs.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

// ---- Conversions. Both stop at the first NUL of the source; nothing fails: text that cannot be
// converted becomes U+FFFD. A null pointer converts to the text "(nullptr)".
std::u16string xstrUtf8ToWide(const std::string& text);
std::u16string xstrUtf8ToWide(const char* text);
std::string xstrWideToUtf8(const std::u16string& text);
std::string xstrWideToUtf8(const char16_t* text);
// One UTF-16 unit on its own (a lone surrogate gives U+FFFD).
std::string xstrWideCharToUtf8(char16_t unit);
// The path's text as UTF-8.
std::string xplPathToUtf8(const std::filesystem::path& path);

// ---- Comparison and search, byte-wise. "NoCase" lower-cases both sides byte by byte with the C
// library's tolower, which only changes A-Z under the UTF-8 locale the program runs in.
bool xstrContains(const std::string& s, const std::string& sub);
bool xstrContainsNoCase(const std::string& s, const std::string& sub);
bool xstrStartsWith(const std::string& s, const std::string& prefix);
bool xstrStartsWithNoCase(const std::string& s, const std::string& prefix);
bool xstrEndsWith(const std::string& s, const std::string& suffix);
bool xstrEndsWithNoCase(const std::string& s, const std::string& suffix);
// Compared as zero-terminated texts: the comparison ends at the first NUL.
bool xstrEqualNoCase(const std::string& a, const std::string& b);
// 0 when equal ignoring case, else lower(a[i]) - lower(b[i]) at the first difference.
int xstrCompareNoCase(const char* a, const char* b);
int xstrCompareNoCaseN(const char* a, const char* b, size_t n);

// ---- Transformation.
std::string xstrToLower(const std::string& s);
std::string xstrToUpper(const std::string& s);
// Without leading and trailing white space (isspace); all white space gives "".
std::string xstrTrim(const std::string& s);
// Every byte of `delimiters` separates tokens. Each piece is trimmed; an empty piece between two
// delimiters adds nothing, a trailing delimiter (or the empty text) adds one empty token, and an
// empty delimiter set gives the whole text, trimmed, as the one token.
std::vector<std::string> xstrSplit(const std::string& s, const std::string& delimiters);

// ---- Bounded formatting and copying.
// Formats into at most `size` bytes and returns the length written without the terminating zero.
// A text of exactly `size` bytes is written without a terminating zero and returns `size`; a text
// that does not fit (or a format error) leaves the first `size` bytes, unterminated, and returns -1.
int xstrPrintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int xstrVPrintf(char* buffer, size_t size, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
// The formatted text as a std::string of exactly its length ("" on a format error).
std::string xstrFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string xstrVFormat(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
// sscanf over `text`; returns the number of fields read (EOF when the input ends first).
int xstrScanf(const char* text, const char* format, ...) __attribute__((format(scanf, 2, 3)));
// Copies up to and including the terminating zero, with no bound; returns dst.
char* xstrCopy(char* dst, const char* src);
// strncpy: pads with zeros; no terminator when src has n or more bytes. Returns dst.
char* xstrCopyN(char* dst, const char* src, size_t n);
// A copy in memory from xmemAlloc (release with xmemFree); null when s is null or memory runs out.
char* xstrDup(const char* s);
