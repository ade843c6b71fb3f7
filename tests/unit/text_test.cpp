#include "base/text.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <random>
#include <string>
#include <vector>

#include "parser_reference.h"

namespace quellan {
namespace {

TEST(DecodeRune, StrictTable) {
  struct {
    std::string in;
    char32_t cp;
    uint32_t width;
    bool valid;
  } cases[] = {
      {"A", 'A', 1, true},
      {std::string("\0", 1), 0, 1, true},
      {"\x7F", 0x7F, 1, true},
      {"\xC2\x80", 0x80, 2, true},
      {"\xDF\xBF", 0x7FF, 2, true},
      {"\xE0\xA0\x80", 0x800, 3, true},
      {"\xE2\x80\xA8", 0x2028, 3, true},
      {"\xED\x9F\xBF", 0xD7FF, 3, true},  // last before the surrogates
      {"\xEE\x80\x80", 0xE000, 3, true},  // first after them
      {"\xEF\xBF\xBD", 0xFFFD, 3, true},  // a real U+FFFD is valid
      {"\xEF\xBF\xBF", 0xFFFF, 3, true},
      {"\xF0\x90\x80\x80", 0x10000, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\xC3\xA9tail", 0xE9, 2, true},  // only the first sequence is read
      // Stray continuation bytes and bytes that start nothing.
      {"\x80", 0xFFFD, 1, false},
      {"\xBF", 0xFFFD, 1, false},
      {"\xF5\x80\x80\x80", 0xFFFD, 1, false},
      {"\xFE", 0xFFFD, 1, false},
      {"\xFF", 0xFFFD, 1, false},
      // Overlong forms.
      {"\xC0\x80", 0xFFFD, 1, false},
      {"\xC1\xBF", 0xFFFD, 1, false},
      {"\xE0\x80\x80", 0xFFFD, 1, false},
      {"\xE0\x9F\xBF", 0xFFFD, 1, false},
      {"\xF0\x80\x80\x80", 0xFFFD, 1, false},
      {"\xF0\x8F\xBF\xBF", 0xFFFD, 1, false},
      // Surrogates.
      {"\xED\xA0\x80", 0xFFFD, 1, false},
      {"\xED\xBF\xBF", 0xFFFD, 1, false},
      // Above U+10FFFF.
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},
      {"\xF7\xBF\xBF\xBF", 0xFFFD, 1, false},
      // Cut short by the end of the text.
      {"\xC2", 0xFFFD, 1, false},
      {"\xE2\x82", 0xFFFD, 1, false},
      {"\xE2", 0xFFFD, 1, false},
      {"\xF0\x9F\x98", 0xFFFD, 1, false},
      {"\xF0\x9F", 0xFFFD, 1, false},
      // Cut short by a byte that is no continuation.
      {"\xC2"
       "A",
       0xFFFD, 1, false},
      {"\xE2\x82"
       "A",
       0xFFFD, 1, false},
      {"\xF0\x9F\x98"
       "A",
       0xFFFD, 1, false},
      {"\xE2\xC2\xA0", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    // In a buffer of exactly its size, so that a read past the end is a fault
    // the address sanitizer reports.
    const std::vector<unsigned char> buf(c.in.begin(), c.in.end());
    const Rune r = decodeRune(buf.data(), buf.size());
    EXPECT_EQ(r.cp, c.cp);
    EXPECT_EQ(r.width, c.width);
    EXPECT_EQ(r.valid, c.valid);
    EXPECT_EQ(validSequenceLength(buf.data(), buf.size()), c.valid ? c.width : 0);
  }
}

TEST(DecodeRune, ReadsNothingPastTheViewAtAnOffset) {
  const std::string s = "x\xE2\x82\xAC";  // x and the euro sign
  EXPECT_EQ(decodeRune(s, 1).cp, 0x20AC);
  EXPECT_FALSE(decodeRune(std::string_view(s).substr(0, 3), 1).valid);
}

// The rejecting and the replacing reader agree on what is bad, and the
// replacing one puts one U+FFFD for each bad byte.
TEST(InvalidUTF8, RejectedOrReplacedBytewise) {
  const std::string R = "\xEF\xBF\xBD";
  struct {
    std::string in;
    bool valid;
    std::string replaced;
  } cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBD", true, "\xEF\xBF\xBD"},
      {"a\x80z", false, "a" + R + "z"},
      {"\xE2\x82", false, R + R},
      {"\xF0\x9F\x98"
       "A",
       false, R + R + R + "A"},
      {"a\xC0\xAF"
       "b",
       false, "a" + R + R + "b"},
      {"\xED\xA0\x80", false, R + R + R},
      {"\xF4\x90\x80\x80", false, R + R + R + R},
      {"ok\xC3", false, "ok" + R},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(isValidUTF8(c.in), c.valid);
    EXPECT_EQ(replaceInvalidUTF8(c.in), c.replaced);
  }
}

// Against the Unicode character database: the space separators, the line and
// paragraph separators, and the five controls and U+0085 that are white space.
TEST(IsUnicodeSpace, MatchesTheWhiteSpacePropertyForEveryCodePoint) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    const bool want = (c >= '\t' && c <= '\r') || c == 0x85 || cat == UTF8PROC_CATEGORY_ZS ||
                      cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
    ASSERT_EQ(isUnicodeSpace(c), want) << std::hex << "U+" << static_cast<uint32_t>(c);
  }
}

TEST(TrimSpace, Table) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"a", "a"},
      {" a  b ", "a  b"},
      {"\t\n\v\f\r a\r\n", "a"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},                              // U+00A0, U+3000
      {"\xC2\x85x\xC2\x85", "x"},                                  // U+0085
      {"\xE1\x9A\x80\xE2\x80\x80x\xE2\x80\x8A\xE2\x80\xAF", "x"},  // U+1680, U+2000, U+200A, U+202F
      {"a\xE2\x80\xA8\xE2\x80\xA9\xE2\x81\x9F", "a"},              // U+2028, U+2029, U+205F
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is no white space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                          // nor the byte order mark
      {" \xC2\xA0 ", ""},
      // Bytes that are not UTF-8 are never white space.
      {"\x85x", "\x85x"},            // a bare byte 0x85 is not U+0085
      {"\xA0 x", "\xA0 x"},          // a stray continuation byte stops the front
      {"x \xA0", "x \xA0"},          // ... and the back
      {"x \xC2", "x \xC2"},          // a cut U+00A0
      {" x\x80\xC2\xA0 ", "x\x80"},  // trimmed up to the bad byte
      {"x\x80\x80\x80\x80", "x\x80\x80\x80\x80"},
      {"\xE0\x80\xA0x", "\xE0\x80\xA0x"},  // an overlong blank
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(trimSpace(c.in), c.want);
  }
}

// Random mixtures of white space, other text and broken sequences, trimmed
// the plain way: decode every code point, drop white space from both ends.
TEST(TrimSpace, AgreesWithDecodingEverything) {
  static const char* pieces[] = {
      " ",
      "\t",
      "\v",
      "\r\n",
      "x",
      "\xC2\xA0",
      "\xC2\x85",
      "\xE3\x80\x80",
      "\xE2\x80\x8A",
      "\xE2\x80\xA8",
      "\xE2\x80\x8B",
      "\xC2",
      "\xA0",
      "\x80",
      "\xE2\x80",
      "\xF0\x9F\x98\x80",
      "\xF0\x9F\x98",
      "\xED\xA0\x80",
      "\xE0\x80\xA0",
      "\xE9",
  };
  std::mt19937 rng(1213);
  std::uniform_int_distribution<int> len(0, 8);
  std::uniform_int_distribution<size_t> piece(0, std::size(pieces) - 1);
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    for (int n = len(rng); n > 0; --n) s += pieces[piece(rng)];
    SCOPED_TRACE(::testing::PrintToString(s));
    ASSERT_EQ(std::string(trimSpace(s)), reference::trimSpace(s));
  }
}

TEST(HexDigitValue, Table) {
  struct {
    char c;
    int want;
  } cases[] = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'g', -1},  {'G', -1},
      {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {' ', -1}, {'%', -1}, {'\0', -1}, {'\xFF', -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.c);
    EXPECT_EQ(hexDigitValue(c.c), c.want);
  }
}

// kKeep is the shipper's reading of a URL's password (a malformed escape stays
// as written); kReject is the dashboard's reading of a request path.
TEST(PercentDecode, KeepOrRejectMalformedEscapes) {
  struct {
    std::string in;
    std::string kept;      // with BadEscape::kKeep
    bool ok;               // with BadEscape::kReject
    std::string rejected;  // what kReject leaves in out
  } cases[] = {
      {"", "", true, ""},
      {"abc", "abc", true, "abc"},
      {"%41", "A", true, "A"},
      {"%4a%4A", "JJ", true, "JJ"},
      {"/a%2Fb%20c", "/a/b c", true, "/a/b c"},
      {"%2541", "%41", true, "%41"},  // a decoded byte is not decoded again
      {"a+b", "a+b", true, "a+b"},
      {"%00", std::string("\0", 1), true, std::string("\0", 1)},
      {"%ff%C3%A9", "\xFF\xC3\xA9", true, "\xFF\xC3\xA9"},
      {"%", "%", false, ""},
      {"a%", "a%", false, "a"},
      {"%4", "%4", false, ""},
      {"x%4G", "x%4G", false, "x"},
      {"%G4", "%G4", false, ""},
      {"%%41", "%A", false, ""},
      {"%41%", "A%", false, "A"},
      {"p%w%2", "p%w%2", false, "p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    std::string out = "left over";
    EXPECT_TRUE(percentDecode(c.in, out, BadEscape::kKeep));
    EXPECT_EQ(out, c.kept);
    out = "left over";
    EXPECT_EQ(percentDecode(c.in, out, BadEscape::kReject), c.ok);
    EXPECT_EQ(out, c.rejected);
  }
}

}  // namespace
}  // namespace quellan
