/*
 * Checks normalization at three levels: the two code point maps on their own, whole strings
 * together with the words cut from them, and ill-formed UTF-8, where the error line is read back
 * from the process-wide log. The cases sit in tables with input and expected output side by side.
 * The last test covers the byte-wise prefix comparison.
 */
#include "syncer/core/search/normalize.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/log_hub.h"

namespace syncer {
namespace {

// Copies each word, because the callback's argument is overwritten by the next one.
std::vector<std::string> Tokens(const std::string& text) {
  std::vector<std::string> tokens;
  ForEachNormalizedToken(text, [&](const std::string& token) { tokens.push_back(token); });
  return tokens;
}

std::string LastLogLine() {
  google::protobuf::RepeatedPtrField<LogMessage> recent;
  Log::instance().GetRecentMessages(&recent, 1);
  // With no message logged, recent[0] would be out of range.
  return recent.empty() ? std::string() : recent[0].message();
}

TEST(NormalizeTest, MapsEachCodePointByTheUnicode8Tables) {
  // Both maps are given the original code point, so `base` is not taken from `lower`: U+00C5
  // lowers to U+00E5, but its base is capital "A". U+1E69 carries two marks, and its base is plain
  // "s", not the letter with one mark left.
  const struct {
    uint32_t in, lower, base;
  } kCases[] = {
      {'A', 'a', 'A'},
      {0xC5, 0xE5, 'A'},
      {0xD7, 0xD7, 0xD7},
      {0x130, 'i', 'I'},
      {0x178, 0xFF, 'Y'},
      {0x1C4, 0x1C6, 0x1C4},
      {0x1C5, 0x1C5, 0x1C5},
      {0x1E9E, 0xDF, 0x1E9E},
      {0x212A, 'k', 'K'},
      {0x212B, 0xE5, 'A'},
      {0x2126, 0x3C9, 0x3A9},
      {0x3A3, 0x3C3, 0x3A3},
      {0x13A0, 0xAB70, 0x13A0},
      {0xFF21, 0xFF41, 0xFF21},
      {0x10400, 0x10428, 0x10400},
      {0x1F88, 0x1F88, 0x391},
      {0x1E69, 0x1E69, 's'},
      {0x958, 0x958, 0x915},
      {0x3AC, 0x3AC, 0x3B1},
      {0x1F80, 0x1F80, 0x3B1},
      {0x344, 0x344, 0x308},
      {0x385, 0x385, 0xA8},
      {0x1E9B, 0x1E9B, 0x17F},
      {0x2000, 0x2000, 0x2002},
      {0xFB1D, 0xFB1D, 0x5D9},
      {0x1D160, 0x1D160, 0x1D158},
      {0x2F800, 0x2F800, 0x4E3D},
      {0x301, 0x301, 0x301},
      {0xBD, 0xBD, 0xBD},
      {0xFB01, 0xFB01, 0xFB01},
      {0xAC00, 0xAC00, 0xAC00},
      {0x216B, 0x216B, 0x216B},
      {0x24B6, 0x24B6, 0x24B6},
      {0x10C80, 0x10CC0, 0x10C80},  // Old Hungarian came with 8.0,
      {0x104B0, 0x104B0, 0x104B0},
      {0x1E900, 0x1E900, 0x1E900},  // Osage and Adlam after it.
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(LowercaseCodePoint(c.in), c.lower) << std::hex << c.in;
    EXPECT_EQ(BaseCodePoint(c.in), c.base) << std::hex << c.in;
  }
}

TEST(NormalizeTest, NormalisesAndCutsTextIntoWords) {
  const struct {
    std::string text, normalized;
    std::vector<std::string> tokens;
  } kCases[] = {
      {"", "", {}},
      {"   ", "   ", {}},
      {"Foo-Bar/baz", "foo bar baz", {"foo", "bar", "baz"}},
      {"Ångström", "angstrom", {"angstrom"}},
      {"İstanbul", "istanbul", {"istanbul"}},
      {"ẞ ß", "ß ß", {"ß", "ß"}},
      {"e\u0301", "e\u0301", {"e\u0301"}},
      {"ǅ ᾈ", "ǅ Α", {"ǅ", "Α"}},
      {"Ⅻ Ⓐ ½ ﬁ Ａ 가", "Ⅻ Ⓐ ½ ﬁ ａ 가", {"Ⅻ", "Ⓐ", "½", "ﬁ", "ａ", "가"}},
      {"a\u00A0b", "a b", {"a", "b"}},
      {"a\u2003b", "a\u2003b", {"a\u2003b"}},
      {"a\tb\nc\vd\fe\rf", "a\tb\nc\vd\fe\rf", {"a", "b", "c", "d", "e", "f"}},
      {"(hello) ... -- / $100 #tag «Paris»",
       "(hello) ...      $100 #tag «paris»",
       {"hello)", "100", "tag", "paris»"}},
      {"to be or not to be", "to be or not to be", {"to", "be", "or", "not", "to", "be"}},
      {"\uFEFFStart", "\uFEFFstart", {"\uFEFFstart"}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Normalize(c.text), c.normalized) << c.text;
    EXPECT_EQ(Tokens(c.text), c.tokens) << c.text;
  }
}

TEST(NormalizeTest, IllFormedTextGivesNothingAndLogsItsBytes) {
  const struct {
    std::string text, dump;
  } kCases[] = {
      {"\xff", "\\xff"},
      {"\xc3\xa9\xff", "\\xc3\\xa9\\xff"},
      {"ok\n\xe2\x82", "\\x6f\\x6b\\xa\\xe2\\x82"},  // Ends inside a sequence.
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // Above U+10FFFF.
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // An encoded surrogate.
      {"\xc0\xaf", "\\xc0\\xaf"},                    // An overlong "/".
  };
  for (const auto& c : kCases) {
    // A non-empty start shows that nothing is appended, not even the valid "é" before the bad byte
    // in the second case.
    std::string out = "kept";
    Normalize(c.text, &out);
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(LastLogLine(), "Error converting UTF-8 to UTF-32: " + c.dump);
    EXPECT_TRUE(Tokens(c.text).empty());
  }
}

TEST(NormalizeTest, StartsWithComparesBytes) {
  EXPECT_TRUE(StartsWith("budget", "bud"));
  EXPECT_TRUE(StartsWith("bud", ""));
  EXPECT_FALSE(StartsWith("bu", "bud"));
  // The explicit length 3 keeps the NUL and the byte after it in the strings; a comparison that
  // stopped at the NUL would find them equal.
  EXPECT_FALSE(StartsWith(std::string("a\0x", 3), std::string("a\0y", 3)));
}

}  // namespace
}  // namespace syncer
