// The JSON writer driven by any bytes: a document of nested objects, arrays,
// strings from the input, integers and nulls, written compact and indented.
// Both texts must parse as JSON and decode to the values written, strings
// included, with each byte that is not valid UTF-8 read back as U+FFFD; neither
// may hold a raw < > & or U+2028/U+2029; the indented text is the compact one
// with a line break and two blanks per level before each member and element.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace {

using nlohmann::json;
namespace qj = quellan::json;

[[noreturn]] void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "json_fuzz: %s\n%s\n", what, text.c_str());
  __builtin_trap();
}

// Length of the shortest-form UTF-8 sequence at s[i], or 0: written out
// plainly, apart from the writer's own table.
size_t utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  int need;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    need = 1, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    need = 2, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    need = 3, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + need >= s.size()) return 0;
  for (int k = 1; k <= need; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static const uint32_t minFor[] = {0, 0x80, 0x800, 0x10000};
  if (cp < minFor[need] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return static_cast<size_t>(need) + 1;
}

// The text a reader must decode: each byte outside a valid sequence is U+FFFD.
std::string expectedText(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Len(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Writes one random value through w and returns what it must decode to.
json writeValue(FuzzedDataProvider& in, qj::Writer& w, int depth) {
  int kind = in.ConsumeIntegralInRange<int>(0, depth >= 12 ? 4 : 7);
  switch (kind) {
    case 0: {
      std::string s = in.ConsumeRandomLengthString(256);
      w.String(s);
      return expectedText(s);
    }
    case 1: {
      uint64_t v = in.ConsumeIntegral<uint64_t>();
      w.Uint(v);
      return v;
    }
    case 2: {
      int64_t v = in.ConsumeIntegral<int64_t>();
      w.Int(v);
      return v;
    }
    case 3: w.Null(); return nullptr;
    case 4: {
      std::map<std::string, uint64_t> m;
      int n = in.ConsumeIntegralInRange<int>(0, 4);
      for (int i = 0; i < n; ++i)
        m[in.ConsumeRandomLengthString(32)] = in.ConsumeIntegral<uint64_t>();
      w.UintMap(m);
      json j = json::object();
      for (const auto& [k, v] : m) j[expectedText(k)] = v;
      return j;
    }
    case 5:
    case 6: {
      w.BeginObject();
      json j = json::object();
      int n = in.ConsumeIntegralInRange<int>(0, 6);
      for (int i = 0; i < n && in.remaining_bytes() > 0; ++i) {
        std::string k = in.ConsumeRandomLengthString(64);
        w.Key(k);
        j[expectedText(k)] = writeValue(in, w, depth + 1);  // a repeated key: the last one wins
      }
      w.EndObject();
      return j;
    }
    default: {
      w.BeginArray();
      json j = json::array();
      int n = in.ConsumeIntegralInRange<int>(0, 6);
      for (int i = 0; i < n && in.remaining_bytes() > 0; ++i)
        j.push_back(writeValue(in, w, depth + 1));
      w.EndArray();
      return j;
    }
  }
}

// The bytes outside string literals, which must be JSON structure only.
void checkBytes(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '<' || c == '>' || c == '&') fail("raw < > &", text);
    if (c < 0x20 && c != '\n') fail("raw control byte", text);
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      fail("raw U+2028/U+2029", text);
    }
  }
}

// Checks the indentation of `indented` and returns it without the layout.
std::string stripLayout(const std::string& indented) {
  std::string out;
  bool inString = false;
  int depth = 0;
  for (size_t i = 0; i < indented.size(); ++i) {
    char c = indented[i];
    if (inString) {
      out.push_back(c);
      if (c == '\\') {
        out.push_back(indented[++i]);
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '\n') {
      size_t j = i + 1;
      while (j < indented.size() && indented[j] == ' ') ++j;
      if (i == 0 || j == indented.size()) fail("line break at an end", indented);
      int want = depth - (indented[j] == '}' || indented[j] == ']' ? 1 : 0);
      if (static_cast<int>(j - i - 1) != 2 * want) fail("indentation", indented);
      if (indented[i - 1] == '{' && indented[j] == '}') fail("empty object spread out", indented);
      if (indented[i - 1] == '[' && indented[j] == ']') fail("empty array spread out", indented);
      i = j - 1;
      continue;
    }
    if (c == ' ') {
      if (i == 0 || indented[i - 1] != ':') fail("blank outside a member", indented);
      continue;
    }
    if (c == '"') inString = true;
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    out.push_back(c);
  }
  return out;
}

json parseOrFail(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) fail("does not parse", text);
  return j;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The free functions, appended after text already in the buffer.
  {
    FuzzedDataProvider in(data, size);
    std::string s = in.ConsumeRandomLengthString(1024);
    std::string out = "[";
    qj::AppendString(out, s);
    out += ",";
    uint64_t u = in.ConsumeIntegral<uint64_t>();
    qj::AppendUint(out, u);
    out += ",";
    int64_t v = in.ConsumeIntegral<int64_t>();
    qj::AppendInt(out, v);
    out += "]";
    checkBytes(out);
    json got = parseOrFail(out);
    if (got != json::array({expectedText(s), u, v})) fail("free functions decode", out);
  }

  // One document through the writer in both layouts; both writers see the same choices.
  std::string prefix = "prefix:";
  std::string compact = prefix, indented = prefix;
  json want, wantIndented;
  {
    FuzzedDataProvider in(data, size);
    qj::Writer w(compact, qj::Writer::Style::kCompact);
    want = writeValue(in, w, 0);
  }
  {
    FuzzedDataProvider in(data, size);
    qj::Writer w(indented, qj::Writer::Style::kIndented);
    wantIndented = writeValue(in, w, 0);
    w.Finish();
  }
  if (compact.compare(0, prefix.size(), prefix) != 0 ||
      indented.compare(0, prefix.size(), prefix) != 0) {
    fail("text before the writer changed", compact);
  }
  compact.erase(0, prefix.size());
  indented.erase(0, prefix.size());
  checkBytes(compact);
  checkBytes(indented);
  if (compact.find('\n') != std::string::npos) fail("line break in compact text", compact);
  if (parseOrFail(compact) != want) fail("compact decode", compact);
  if (parseOrFail(indented) != wantIndented) fail("indented decode", indented);
  if (stripLayout(indented) != compact) fail("indented is not compact plus layout", indented);
  return 0;
}
