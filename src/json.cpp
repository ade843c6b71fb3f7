// The JSON writer: string escapes, integers, and the compact and indented layouts.
#include "json.h"

#include <array>
#include <charconv>

namespace quellan::json {
namespace {

// 0: copy the byte; 1: needs an escape (control, quote, backslash, < > &);
// 2: first byte of a multi-byte sequence, or a stray byte >= 0x80.
constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the start of s (s[0] >= 0x80), or 0
// when its first byte is not the start of one. Accepts exactly the shortest
// forms of U+0080..U+10FFFF without the surrogates, the same set as the
// standard decoders, so each rejected byte is replaced on its own.
size_t validSeqLen(const unsigned char* s, size_t n) {
  const unsigned char c = s[0];
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && s[i] >= lo && s[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;       // shorter forms are overlong
    else if (c == 0xED) hi = 0x9F;  // U+D800..U+DFFF are surrogates
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xF0) lo = 0x90;       // overlong
    else if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

void AppendString(std::string& out, std::string_view sv) {
  const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
  const size_t n = sv.size();
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  auto flush = [&] { out.append(sv.data() + run, i - run); };
  while (i < n) {
    const unsigned char c = s[i];
    const uint8_t cls = kClass[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 1) {
      flush();
      out.push_back('\\');
      switch (c) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '\n': out.push_back('n'); break;
        case '\r': out.push_back('r'); break;
        case '\t': out.push_back('t'); break;
        case '\b': out.push_back('b'); break;
        case '\f': out.push_back('f'); break;
        default: {
          const char esc[5] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, 5);
        }
      }
      run = ++i;
      continue;
    }
    const size_t len = validSeqLen(s + i, n - i);
    if (len == 0) {
      flush();
      out.append("\\ufffd");
      run = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript, so they are escaped too.
    if (len == 3 && c == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
      flush();
      out.append(s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      run = i;
      continue;
    }
    i += len;
  }
  flush();
  out.push_back('"');
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendInt(std::string& out, int64_t v) {
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void Writer::newline(size_t depth) {
  out.push_back('\n');
  out.append(depth * 2, ' ');
}

void Writer::beforeValue() {
  if (afterKey) {
    afterKey = false;
    return;
  }
  if (nonEmpty.empty()) return;  // the top-level value
  if (nonEmpty.back()) out.push_back(',');
  nonEmpty.back() = true;
  if (style == Style::kIndented) newline(nonEmpty.size());
}

void Writer::open(char c) {
  beforeValue();
  out.push_back(c);
  nonEmpty.push_back(false);
}

void Writer::close(char c) {
  const bool had = nonEmpty.back();
  nonEmpty.pop_back();
  if (had && style == Style::kIndented) newline(nonEmpty.size());
  out.push_back(c);
}

void Writer::Key(std::string_view k) {
  beforeValue();
  AppendString(out, k);
  out.push_back(':');
  if (style == Style::kIndented) out.push_back(' ');
  afterKey = true;
}

void Writer::String(std::string_view s) {
  beforeValue();
  AppendString(out, s);
}

void Writer::Uint(uint64_t v) {
  beforeValue();
  AppendUint(out, v);
}

void Writer::Int(int64_t v) {
  beforeValue();
  AppendInt(out, v);
}

void Writer::Null() {
  beforeValue();
  out.append("null");
}

}  // namespace quellan::json
