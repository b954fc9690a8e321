#include "xpl/xpl.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using Tokens = std::vector<std::string>;

TEST(XstrSplit, TokensFollowTheDelimiterRules) {
  struct Case {
    std::string text, delimiters;
    Tokens want;
  } cases[] = {
      {"a,b,", ",", {"a", "b", ""}},           // a trailing delimiter ends with one empty token
      {"a,,b", ",", {"a", "b"}},               // consecutive delimiters add nothing between them
      {"", " ", {""}},                         // the empty text is one empty token
      {" x : y ", ":", {"x", "y"}},            // pieces are trimmed
      {"  a b  ", "", {"a b"}},                // no delimiters: the whole text, trimmed
      {"a;b,c", ";,", {"a", "b", "c"}},        // every byte of the set is a delimiter
      {"a;,b", ",;", {"a", "b"}},              // the set is not a sequence
      {",a", ",", {"a"}},                      // a leading delimiter adds nothing
      {" ,a", ",", {"", "a"}},                 // a piece of white space is an empty token
      {"a,,", ",", {"a", ""}},
      {"k=v", "=", {"k", "v"}},
  };
  for (const auto& c : cases) EXPECT_EQ(xstrSplit(c.text, c.delimiters), c.want) << "'" << c.text << "' / '" << c.delimiters << "'";
}

TEST(XstrTrim, RemovesSurroundingWhiteSpaceOnly) {
  EXPECT_EQ(xstrTrim(" \t\r\n\v\f "), "");
  EXPECT_EQ(xstrTrim(" a \t b\r\n"), "a \t b");
  EXPECT_EQ(xstrTrim("x"), "x");
  EXPECT_EQ(xstrTrim(""), "");
}

TEST(XstrCompare, PrefixSuffixContainsAndEquality) {
  EXPECT_TRUE(xstrEndsWith("abc", ""));
  EXPECT_FALSE(xstrEndsWith("ab", "abc"));
  EXPECT_TRUE(xstrEndsWith("abc", "bc"));
  EXPECT_FALSE(xstrEndsWith("abc", "Bc"));
  EXPECT_TRUE(xstrEndsWithNoCase("Setup.EXE", ".exe"));
  EXPECT_FALSE(xstrEndsWithNoCase("xe", ".exe"));
  EXPECT_TRUE(xstrStartsWithNoCase("Hello", "hE"));
  EXPECT_FALSE(xstrStartsWith("Hello", "hE"));
  EXPECT_TRUE(xstrStartsWith("Hello", ""));
  EXPECT_FALSE(xstrStartsWith("He", "Hello"));
  EXPECT_TRUE(xstrContains("abc", ""));
  EXPECT_FALSE(xstrContains("abc", "C"));
  EXPECT_TRUE(xstrContainsNoCase("HeLLo", "lLO"));
  EXPECT_FALSE(xstrContainsNoCase("Hello", "hellO!"));
  // Equality is that of zero-terminated texts: the first NUL ends it.
  EXPECT_TRUE(xstrEqualNoCase(std::string("ab\0x", 4), "AB"));
  EXPECT_FALSE(xstrEqualNoCase("abc", "ab"));
  EXPECT_TRUE(xstrEqualNoCase("Pie64", "pIE64"));
  // Bytes outside A-Z are compared as they are.
  EXPECT_FALSE(xstrEqualNoCase("\xc3\x84", "\xc3\xa4"));
}

TEST(XstrCompare, CompareNoCaseGivesTheDifferenceOfLoweredBytes) {
  EXPECT_EQ(xstrCompareNoCase("abc", "ABC"), 0);
  EXPECT_EQ(xstrCompareNoCase("abc", "ABD"), 'c' - 'd');
  EXPECT_EQ(xstrCompareNoCase("B", "a"), 'b' - 'a');
  EXPECT_EQ(xstrCompareNoCase("abc", "ab"), 'c');
  EXPECT_EQ(xstrCompareNoCase("", "a"), -'a');
  EXPECT_EQ(xstrCompareNoCaseN("abcX", "ABCy", 3), 0);
  EXPECT_NE(xstrCompareNoCaseN("abcX", "ABCy", 4), 0);
  EXPECT_EQ(xstrCompareNoCaseN("ab", "ab", 10), 0);  // stops at the terminator
}

TEST(XstrCase, OnlyAsciiLettersChange) {
  EXPECT_EQ(xstrToLower("AbC-\xc3\x84Z9"), "abc-\xc3\x84z9");
  EXPECT_EQ(xstrToUpper("aBc-\xc3\xa4z9"), "ABC-\xc3\xa4Z9");
}

TEST(XstrPrintf, BoundariesFollowTheLegacyRules) {
  char buf[8];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(xstrPrintf(buf, 4, "%s", "abcd"), 4);  // exactly fits: no terminator
  EXPECT_EQ(std::string(buf, 5), "abcd#");

  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(xstrPrintf(buf, 4, "%s", "abcde"), -1);  // too long: first size bytes, no terminator
  EXPECT_EQ(std::string(buf, 5), "abcd#");

  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(xstrPrintf(buf, 4, "%d%c", 12, 'x'), 3);
  EXPECT_STREQ(buf, "12x");

  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(xstrPrintf(buf, 0, "%s", ""), 0);
  EXPECT_EQ(xstrPrintf(buf, 0, "%s", "a"), -1);
  EXPECT_EQ(buf[0], '#');
}

TEST(XstrPrintf, VPrintfKeepsArgumentsForTheSecondPass) {
  // The overflow path formats twice; both passes must see the same arguments.
  auto call = [](char* b, size_t n, const char* f, ...) {
    va_list a;
    va_start(a, f);
    int r = xstrVPrintf(b, n, f, a);
    va_end(a);
    return r;
  };
  char buf[6] = {};
  EXPECT_EQ(call(buf, 5, "%s-%d", "ab", 42), 5);
  EXPECT_EQ(std::string(buf, 5), "ab-42");
  EXPECT_EQ(call(buf, 5, "%s-%d", "ab", 421), -1);
  EXPECT_EQ(std::string(buf, 5), "ab-42");
}

TEST(XstrFormat, ResultHasExactlyTheFormattedLength) {
  EXPECT_EQ(xstrFormat("%s", ""), "");
  EXPECT_EQ(xstrFormat("%d:%s", -7, "x"), "-7:x");
  std::string big(5000, 'q');
  std::string out = xstrFormat("<%s>", big.c_str());
  EXPECT_EQ(out.size(), 5002u);
  EXPECT_EQ(out, "<" + big + ">");
}

TEST(XstrScanf, CountsFieldsRead) {
  int n = 0;
  char word[8] = {};
  EXPECT_EQ(xstrScanf("12 abc", "%d %7s", &n, word), 2);
  EXPECT_EQ(n, 12);
  EXPECT_STREQ(word, "abc");
  EXPECT_EQ(xstrScanf("x", "%d", &n), 0);
}

TEST(XstrCopy, CopyNPadsAndMayLeaveNoTerminator) {
  char buf[7];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(xstrCopyN(buf, "ab", 5), buf);
  EXPECT_EQ(std::string(buf, 6), std::string("ab\0\0\0x", 6));
  std::memset(buf, 'x', sizeof buf);
  xstrCopyN(buf, "abcdef", 3);
  EXPECT_EQ(std::string(buf, 4), "abcx");
  EXPECT_EQ(xstrCopy(buf, "hi"), buf);
  EXPECT_STREQ(buf, "hi");

  char* dup = xstrDup("copy me");
  ASSERT_NE(dup, nullptr);
  EXPECT_STREQ(dup, "copy me");
  xmemFree(dup);
  EXPECT_EQ(xstrDup(nullptr), nullptr);
}

TEST(XstrConvert, NullPointersGiveTheNullptrText) {
  EXPECT_EQ(xstrUtf8ToWide(static_cast<const char*>(nullptr)), u"(nullptr)");
  EXPECT_EQ(xstrUtf8ToWide(static_cast<const char*>(nullptr)).size(), 9u);
  EXPECT_EQ(xstrWideToUtf8(static_cast<const char16_t*>(nullptr)), "(nullptr)");
}

TEST(XstrConvert, Utf8ToWideGolden) {
  struct Case {
    std::string utf8;
    std::u16string wide;
  } cases[] = {
      {"", u""},
      {"a\xc3\xa9\xe2\x82\xac", u"a\u00e9\u20ac"},
      {"\xf0\x9f\x98\x80", u"\xD83D\xDE00"},               // outside the BMP: a surrogate pair
      {"\xf4\x8f\xbf\xbf", u"\xDBFF\xDFFF"},               // U+10FFFF, the last code point
      {std::string("ab\0cd", 5), u"ab"},                   // the first NUL ends the text
      {"\xff" "a", u"\xFFFD" "a"},                         // a byte that never starts a sequence
      {"a\xc3", u"a\xFFFD"},                               // truncated at the end
      {"\xe2\x82x", u"\xFFFDx"},                           // one U+FFFD for the broken prefix
      {"\xc0\xaf", u"\xFFFD\xFFFD"},                       // overlong form
      {"\xe0\x80\x80", u"\xFFFD\xFFFD\xFFFD"},             // overlong three-byte form
      {"\xed\xa0\x80", u"\xFFFD\xFFFD\xFFFD"},             // an encoded surrogate is not UTF-8
      {"\xf4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD"},   // above U+10FFFF
      {"\x80z", u"\xFFFDz"},                               // a lone continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xstrUtf8ToWide(c.utf8), c.wide) << testing::PrintToString(c.utf8);
    EXPECT_EQ(xstrUtf8ToWide(c.utf8.c_str()), c.wide);
  }
}

TEST(XstrConvert, WideToUtf8ReplacesLoneSurrogates) {
  const std::string kFffd = "\xef\xbf\xbd";
  struct Case {
    std::u16string wide;
    std::string utf8;
  } cases[] = {
      {u"a\u00e9\u20ac", "a\xc3\xa9\xe2\x82\xac"},
      {u"\xD83D\xDE00", "\xf0\x9f\x98\x80"},
      {u"a\xD800", "a" + kFffd},                 // high surrogate at the end
      {u"\xD800x", kFffd + "x"},                 // high surrogate before a non-surrogate
      {u"\xDC00" "b", kFffd + "b"},              // low surrogate alone
      {u"\xDC00\xD800", kFffd + kFffd},          // a pair in the wrong order
      {u"\xD800\xD800\xDC00", kFffd + "\xf0\x90\x80\x80"},
      {std::u16string(u"ab\0c", 4), "ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xstrWideToUtf8(c.wide), c.utf8);
    EXPECT_EQ(xstrWideToUtf8(c.wide.c_str()), c.utf8);
  }
  EXPECT_EQ(xstrWideCharToUtf8(u'\u00e9'), "\xc3\xa9");
  EXPECT_EQ(xstrWideCharToUtf8(u'\xD800'), kFffd);
  EXPECT_EQ(xstrWideCharToUtf8(u'A'), "A");
}

TEST(XstrConvert, EveryCodePointRoundTrips) {
  for (char32_t cp = 1; cp <= 0x10FFFF; cp += (cp < 0x10000 ? 1 : 97)) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::u16string w;
    if (cp < 0x10000) {
      w.push_back(static_cast<char16_t>(cp));
    } else {
      w.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      w.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    }
    std::string u = xstrWideToUtf8(w);
    ASSERT_EQ(xstrUtf8ToWide(u), w) << std::hex << static_cast<uint32_t>(cp);
  }
}

TEST(XstrConvert, PathToUtf8) {
  EXPECT_EQ(xplPathToUtf8(std::filesystem::path("/data/Engine/Pie64/\xc3\xa9.vhdx")), "/data/Engine/Pie64/\xc3\xa9.vhdx");
  EXPECT_EQ(xplPathToUtf8(std::filesystem::path("/tmp/\xff")), "/tmp/\xef\xbf\xbd");
}

}  // namespace
