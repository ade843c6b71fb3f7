#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

namespace quellan::json {
namespace {

std::string encoded(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

TEST(AppendString, EscapeTable) {
  struct {
    std::string in;
    std::string want;  // without the surrounding quotes
  } cases[] = {
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"a\nb\rc\td\be\ff", "a\\nb\\rc\\td\\be\\ff"},
      {std::string("\0", 1), "\\u0000"},
      {"\x01\x1f\x0b\x1b", "\\u0001\\u001f\\u000b\\u001b"},
      {"<>&", "\\u003c\\u003e\\u0026"},
      {"a<b>&c", "a\\u003cb\\u003e\\u0026c"},
      {"\x7f", "\x7f"},                            // delete is not escaped
      {"/'", "/'"},                                // nor slash and apostrophe
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // été
      {"\xe2\x80\xa8", "\\u2028"},
      {"\xe2\x80\xa9", "\\u2029"},
      {"x\xe2\x80\xa8y\xe2\x80\xa9z", "x\\u2028y\\u2029z"},
      {"\xe2\x80\xa7\xe2\x80\xaa",
       "\xe2\x80\xa7\xe2\x80\xaa"},      // the neighbours of U+2028/9 are not
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},  // a real U+FFFD stays as it is
      // Boundaries of the valid ranges.
      {"\xc2\x80", "\xc2\x80"},                  // U+0080
      {"\xdf\xbf", "\xdf\xbf"},                  // U+07FF
      {"\xe0\xa0\x80", "\xe0\xa0\x80"},          // U+0800
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},          // U+D7FF
      {"\xee\x80\x80", "\xee\x80\x80"},          // U+E000
      {"\xef\xbf\xbf", "\xef\xbf\xbf"},          // U+FFFF
      {"\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},  // U+10000
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},  // U+10FFFF
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // an emoji
      // One \ufffd per byte that is not part of a valid sequence.
      {"\x80", "\\ufffd"},
      {"\xbf", "\\ufffd"},
      {"\xff", "\\ufffd"},
      {"\xfe\xff", "\\ufffd\\ufffd"},
      {"a\x80z", "a\\ufffdz"},
      {"\xc0\x80", "\\ufffd\\ufffd"},                        // overlong U+0000
      {"\xc1\xbf", "\\ufffd\\ufffd"},                        // overlong U+007F
      {"\xe0\x80\x80", "\\ufffd\\ufffd\\ufffd"},             // overlong 3-byte
      {"\xe0\x9f\xbf", "\\ufffd\\ufffd\\ufffd"},             // overlong U+07FF
      {"\xf0\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // overlong 4-byte
      {"\xf0\x8f\xbf\xbf", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // overlong U+FFFF
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},             // U+D800, a surrogate
      {"\xed\xbf\xbf", "\\ufffd\\ufffd\\ufffd"},             // U+DFFF
      {"\xed\xa0\xbd\xed\xb8\x80", "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd"},  // a CESU pair
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},                        // U+110000
      {"\xf5\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"\xf8\x88\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"\xc3", "\\ufffd"},  // truncated at the end
      {"\xe2\x82", "\\ufffd\\ufffd"},
      {"\xf0\x9f\x98", "\\ufffd\\ufffd\\ufffd"},
      {"\xe2\x82x", "\\ufffd\\ufffdx"},                        // cut short by ASCII
      {"\xe2\x82\xe2\x82\xac", "\\ufffd\\ufffd\xe2\x82\xac"},  // then a valid euro sign
      {"\xc3<", "\\ufffd\\u003c"},
      {"\xc3\n", "\\ufffd\\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(encoded(c.in), "\"" + c.want + "\"");
  }
}

// Length of the valid UTF-8 sequence at s[i], or 0: decodes the code point and
// rejects overlong forms, surrogates and values above U+10FFFF. Written apart
// from the writer's range table so that the two can check each other.
size_t referenceSeqLen(const std::string& s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t need;
  uint32_t cp, min;
  if ((c & 0xE0) == 0xC0) {
    need = 1, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    need = 2, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    need = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + need >= s.size()) return 0;
  for (size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return need + 1;
}

std::string replaceInvalid(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const size_t len = referenceSeqLen(s, i);
    if (len == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  return out;
}

std::string randomText(std::mt19937& rng) {
  static const char* pieces[] = {
      "\xc2\x80",
      "\xdf\xbf",
      "\xe0\xa0\x80",
      "\xed\x9f\xbf",
      "\xee\x80\x80",
      "\xef\xbf\xbd",
      "\xf0\x90\x80\x80",
      "\xf4\x8f\xbf\xbf",
      "\xe2\x80\xa8",
      "\xe2\x80\xa9",
      "<",
      ">",
      "&",
      "\"",
      "\\",
      "\n",
      "\t",
      "ok",
      "\xed\xa0\x80",
      "\xc0\xaf",
      "\xf4\x90\x80\x80",
  };
  std::uniform_int_distribution<int> len(0, 40), kind(0, 3), byte(0, 255),
      piece(0, std::size(pieces) - 1);
  std::string s;
  for (int n = len(rng); n > 0; --n) {
    switch (kind(rng)) {
      case 0: s.push_back(static_cast<char>(byte(rng))); break;
      case 1: s.push_back(static_cast<char>(byte(rng) & 0x7F)); break;
      case 2: s += pieces[piece(rng)]; break;
      default: {  // a prefix of a valid sequence, possibly cut short
        std::string p = pieces[piece(rng)];
        s.append(p, 0, std::uniform_int_distribution<size_t>(1, p.size())(rng));
      }
    }
  }
  return s;
}

TEST(AppendString, RandomBytesGiveValidJsonThatDecodesToTheRepairedText) {
  std::mt19937 rng(20261220);
  for (int i = 0; i < 5000; ++i) {
    const std::string in = randomText(rng);
    SCOPED_TRACE(::testing::PrintToString(in));
    const std::string out = encoded(in);
    for (unsigned char c : out) {
      ASSERT_GE(c, 0x20);
      ASSERT_TRUE(c != '<' && c != '>' && c != '&');
    }
    ASSERT_EQ(out.find("\xe2\x80\xa8"), std::string::npos);
    ASSERT_EQ(out.find("\xe2\x80\xa9"), std::string::npos);
    // nlohmann/json rejects invalid UTF-8 inside strings, so parsing also
    // proves that no bad byte got through.
    nlohmann::json j;
    ASSERT_NO_THROW(j = nlohmann::json::parse(out));
    ASSERT_EQ(j.get<std::string>(), replaceInvalid(in));
  }
}

TEST(Writer, RandomBytesInOneLargeDocument) {
  // Many strings through one writer, so its buffer grows many times over.
  std::mt19937 rng(7);
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) texts.push_back(randomText(rng));
  for (auto style : {Writer::Style::kCompact, Writer::Style::kIndented}) {
    std::string out;
    {
      Writer w(out, style);
      w.BeginObject();
      w.Key("texts");
      w.BeginArray();
      for (const auto& t : texts) w.String(t);
      w.EndArray();
      w.Key("keys");
      w.BeginObject();
      for (size_t i = 0; i < texts.size(); ++i) {
        w.Key(texts[i]);
        w.Uint(i);
      }
      w.EndObject();
      w.EndObject();
    }  // the destructor trims the spare room
    ASSERT_EQ(out.back(), '}');
    nlohmann::json j;
    ASSERT_NO_THROW(j = nlohmann::json::parse(out));
    ASSERT_EQ(j["texts"].size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(j["texts"][i], replaceInvalid(texts[i]));
    ASSERT_EQ(out.find('\n') == std::string::npos, style == Writer::Style::kCompact);
  }
}

TEST(AppendNumbers, FullRange) {
  struct {
    uint64_t v;
    std::string want;
  } us[] = {{0, "0"},
            {7, "7"},
            {1000, "1000"},
            {std::numeric_limits<uint64_t>::max(), "18446744073709551615"}};
  for (const auto& c : us) {
    std::string out;
    AppendUint(out, c.v);
    EXPECT_EQ(out, c.want);
  }
  struct {
    int64_t v;
    std::string want;
  } is[] = {{0, "0"},
            {-1, "-1"},
            {1797755589, "1797755589"},
            {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
            {std::numeric_limits<int64_t>::max(), "9223372036854775807"}};
  for (const auto& c : is) {
    std::string out;
    AppendInt(out, c.v);
    EXPECT_EQ(out, c.want);
  }
}

// One nested value written in both styles: empty and filled containers, an
// array of objects, null, and a key that needs escaping.
void writeSample(Writer& w) {
  w.BeginObject();
  w.Key("a");
  w.Uint(1);
  w.Key("empty_obj");
  w.BeginObject();
  w.EndObject();
  w.Key("empty_arr");
  w.BeginArray();
  w.EndArray();
  w.Key("map");
  w.UintMap(std::map<std::string, uint64_t>{{"x", 1}, {"y", 2}});
  w.Key("list");
  w.BeginArray();
  w.BeginObject();
  w.Key("k");
  w.String("v");
  w.EndObject();
  w.Int(-3);
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("<n>");
  w.Null();
  w.EndObject();
}

TEST(Writer, CompactHasNothingBetweenTokens) {
  std::string out;
  Writer w(out);
  writeSample(w);
  w.Finish();
  EXPECT_EQ(out, R"({"a":1,"empty_obj":{},"empty_arr":[],"map":{"x":1,"y":2},)"
                 R"("list":[{"k":"v"},-3,[]],"\u003cn\u003e":null})");
}

// A raw value takes the place of any other: after a member name, and as an
// element that needs its comma.
TEST(Writer, RawValueIsSeparatedLikeAnyOther) {
  std::string out;
  {
    json::Writer w(out);
    w.BeginObject();
    w.Key("a");
    w.Raw(R"({"x":1})");
    w.Key("b");
    w.BeginArray();
    w.Raw("2");
    w.Raw("[3]");
    w.Uint(4);
    w.EndArray();
    w.EndObject();
  }
  EXPECT_EQ(out, R"({"a":{"x":1},"b":[2,[3],4]})");
}

TEST(Writer, IndentedTwoBlanksALevel) {
  std::string out;
  Writer w(out, Writer::Style::kIndented);
  writeSample(w);
  w.Finish();
  EXPECT_EQ(out,
            "{\n"
            "  \"a\": 1,\n"
            "  \"empty_obj\": {},\n"
            "  \"empty_arr\": [],\n"
            "  \"map\": {\n"
            "    \"x\": 1,\n"
            "    \"y\": 2\n"
            "  },\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"k\": \"v\"\n"
            "    },\n"
            "    -3,\n"
            "    []\n"
            "  ],\n"
            "  \"\\u003cn\\u003e\": null\n"
            "}");
}

TEST(Writer, AppendsToWhatIsInTheBuffer) {
  std::string out = "prefix ";
  Writer w(out);
  w.BeginArray();
  w.String("a");
  w.Uint(2);
  w.EndArray();
  w.Finish();
  EXPECT_EQ(out, "prefix [\"a\",2]");
}

}  // namespace
}  // namespace quellan::json
