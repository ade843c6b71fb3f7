// The JSON writer: string escapes, integers, and the compact and indented layouts.
#include "base/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "base/text.h"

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

// Writes sv between quotes at p, which has room for quotedMax(sv.size())
// bytes, and returns the end.
char* writeQuoted(char* p, std::string_view sv) {
  const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
  const size_t n = sv.size();
  *p++ = '"';
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    const uint8_t cls = kClass[c];
    if (cls == 0) {
      *p++ = static_cast<char>(c);
      ++i;
      continue;
    }
    if (cls == 1) {
      *p++ = '\\';
      switch (c) {
        case '"': *p++ = '"'; break;
        case '\\': *p++ = '\\'; break;
        case '\n': *p++ = 'n'; break;
        case '\r': *p++ = 'r'; break;
        case '\t': *p++ = 't'; break;
        case '\b': *p++ = 'b'; break;
        case '\f': *p++ = 'f'; break;
        default: *p++ = 'u', *p++ = '0', *p++ = '0', *p++ = kHex[c >> 4], *p++ = kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    // Each byte that belongs to no valid sequence is replaced on its own.
    const size_t len = validSequenceLength(s + i, n - i);
    if (len == 0) {
      std::memcpy(p, "\\ufffd", 6);
      p += 6;
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript, so they are escaped too.
    if (len == 3 && c == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
      std::memcpy(p, s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      p += 6;
      i += 3;
      continue;
    }
    std::memcpy(p, s + i, len);
    p += len;
    i += len;
  }
  *p++ = '"';
  return p;
}

// Every input byte becomes at most six output bytes (\u00xx, \ufffd, and
// \u2028 from three bytes), plus the two quotes.
constexpr size_t quotedMax(size_t n) { return 6 * n + 2; }

constexpr size_t kIntMax = 20;  // "-9223372036854775808" and "18446744073709551615"

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  const size_t old = out.size();
  out.resize(old + quotedMax(s.size()));
  char* end = writeQuoted(out.data() + old, s);
  out.resize(static_cast<size_t>(end - out.data()));
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[kIntMax];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendInt(std::string& out, int64_t v) {
  char buf[kIntMax];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

Writer::Writer(std::string& out, Style style) : out(out), style(style), pos(out.size()) {
  nonEmpty.reserve(8);
}

Writer::~Writer() { Finish(); }

void Writer::Finish() {
  if (finished) return;
  finished = true;
  out.resize(pos);
}

void Writer::grow(size_t n) {
  out.resize(std::max({out.capacity(), out.size() * 2, pos + n + 256}));
}

void Writer::newline(size_t depth) {
  char* p = room(1 + depth * 2);
  *p++ = '\n';
  std::memset(p, ' ', depth * 2);
  pos += 1 + depth * 2;
}

void Writer::separate() {
  if (nonEmpty.back()) put(',');
  nonEmpty.back() = 1;
  if (style == Style::kIndented) newline(nonEmpty.size());
}

void Writer::open(char c) {
  beforeValue();
  put(c);
  nonEmpty.push_back(0);
}

void Writer::close(char c) {
  const bool had = nonEmpty.back();
  nonEmpty.pop_back();
  if (had && style == Style::kIndented) newline(nonEmpty.size());
  put(c);
}

void Writer::Key(std::string_view k) {
  beforeValue();
  char* p = writeQuoted(room(quotedMax(k.size()) + 2), k);
  *p++ = ':';
  if (style == Style::kIndented) *p++ = ' ';
  pos = static_cast<size_t>(p - out.data());
  afterKey = true;
}

void Writer::String(std::string_view s) {
  beforeValue();
  pos = static_cast<size_t>(writeQuoted(room(quotedMax(s.size())), s) - out.data());
}

void Writer::Uint(uint64_t v) {
  beforeValue();
  char* p = room(kIntMax);
  pos = static_cast<size_t>(std::to_chars(p, p + kIntMax, v).ptr - out.data());
}

void Writer::Int(int64_t v) {
  beforeValue();
  char* p = room(kIntMax);
  pos = static_cast<size_t>(std::to_chars(p, p + kIntMax, v).ptr - out.data());
}

void Writer::Raw(std::string_view json) {
  beforeValue();
  std::memcpy(room(json.size()), json.data(), json.size());
  pos += json.size();
}

void Writer::Null() {
  beforeValue();
  std::memcpy(room(4), "null", 4);
  pos += 4;
}

}  // namespace quellan::json
