// The classifier written the plain way, four searches with their groups, an
// upper-cased copy of the line and a set of keyword strings. Tests compare
// ParseLine with it; the benchmark measures ParseLine against it.
#pragma once

#include <re2/re2.h>
#include <utf8proc.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "classify/parser.h"

namespace quellan::reference {

// The defaults are the result for a blank line, and each field keeps its default when its search
// finds nothing.
struct Parsed {
  std::string Level = "UNKNOWN";
  int64_t HTTPCode = 0;
  int64_t LatencyMs = 0;
  std::set<std::string> ErrKW;
  bool ok = false;
  bool HasLatency = false;  // the latency pattern matched, 0 ms included
  bool operator==(const Parsed&) const = default;
};

// Offset and width are in bytes of the decoded string, so a range of runes can be cut out of the
// original.
struct DecodedRune {
  int32_t cp;
  size_t offset;
  size_t width;
};

// Decodes every code point; an invalid byte becomes U+FFFD and is skipped alone.
inline std::vector<DecodedRune> decodeAll(std::string_view s) {
  std::vector<DecodedRune> out;
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                          static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // An error moves on by one byte, which keeps the loop advancing: the bytes FF 61 give U+FFFD
    // at offset 0 and 'a' at offset 1.
    if (n <= 0) {
      out.push_back({0xFFFD, i, 1});
      i += 1;
    } else {
      out.push_back({cp, i, static_cast<size_t>(n)});
      i += static_cast<size_t>(n);
    }
  }
  return out;
}

inline bool isSpace(int32_t c) {
  // U+0085 has to be named here because its Unicode category is control, not separator.
  if (c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0) return true;
  utf8proc_category_t cat = utf8proc_category(c);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

inline std::string trimSpace(std::string_view s) {
  // A line that begins and ends with such a byte has nothing to trim, so it is copied without
  // being decoded.
  auto plain = [](unsigned char c) { return c > ' ' && c < 0x80; };
  if (!s.empty() && plain(static_cast<unsigned char>(s.front())) &&
      plain(static_cast<unsigned char>(s.back()))) {
    return std::string(s);
  }
  std::vector<DecodedRune> rs = decodeAll(s);
  size_t b = 0, e = rs.size();
  while (b < e && isSpace(rs[b].cp)) ++b;
  while (e > b && isSpace(rs[e - 1].cp)) --e;
  if (b == e) return "";
  // Cut from the original bytes rather than encoded again, so invalid bytes inside the line
  // survive the trim.
  return std::string(s.substr(rs[b].offset, rs[e - 1].offset + rs[e - 1].width - rs[b].offset));
}

// Applies `f` to each code point and encodes the result. An invalid byte comes out as the three
// bytes of U+FFFD, so the output can be longer than the input.
template <class Map>
std::string mapRunes(std::string_view s, Map f) {
  std::string out;
  for (const DecodedRune& r : decodeAll(s)) {
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t n = utf8proc_encode_char(f(r.cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

inline std::string toUpper(std::string_view s) {
  // Pure ASCII is converted in place; one byte of 0x80 or above sends the whole string through
  // mapRunes.
  bool ascii = true;
  for (unsigned char c : s) ascii = ascii && c < 0x80;
  if (ascii) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return out;
  }
  return mapRunes(s, [](int32_t c) { return utf8proc_toupper(c); });
}
inline std::string toLower(std::string_view s) {
  return mapRunes(s, [](int32_t c) { return utf8proc_tolower(c); });
}

// Reads the leading digits and stops at the first other character; no digits give 0. The sum is
// unsigned, so too long a number wraps modulo 2^64 instead of overflowing a signed type.
inline int64_t atoiSafe(std::string_view s) {
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return static_cast<int64_t>(n);
}

// The word boundaries keep INFORMATION from matching as INFO. In `http` the optional protocol
// prefix is group 1, so the code itself is group 2.
struct Patterns {
  RE2 level{R"((?i)\b(INFO|WARN|WARNING|ERROR|DEBUG|TRACE)\b)"};
  RE2 http{R"(\b(HTTP/\d\.\d"\s+)?([1-5]\d\d)\b)"};
  RE2 ms{R"((?i)\b(?:duration|latency|took|elapsed)\s*=\s*(\d+)\s*ms\b)"};
  RE2 errKW{R"((?i)\b(timeout|panic|exception|failed|refused|unreachable|denied)\b)"};
};

inline const Patterns& patterns() {
  // Compiled on the first call and shared by later ones, so parsing a line does not pay for
  // building the expressions.
  static const Patterns p;
  return p;
}

inline Parsed ParseLine(std::string_view s) {
  Parsed out;
  std::string trim = trimSpace(s);
  if (trim.empty()) return out;
  out.ok = true;
  const Patterns& p = patterns();
  re2::StringPiece text(trim);
  // g[0] is the whole match and the groups follow; three entries suit `http`, the pattern with the
  // most groups.
  re2::StringPiece g[3];

  // The leftmost level word wins, whatever its severity: "INFO retry after ERROR" is INFO.
  if (p.level.Match(text, 0, text.size(), RE2::UNANCHORED, g, 2)) {
    out.Level = toUpper(std::string_view(g[1].data(), g[1].size()));
    if (out.Level == "WARNING") out.Level = "WARN";
  } else {
    // The short forms need a space on both sides, and the line is already trimmed, so one at its
    // very start or end does not count. ERR is tried before WRN and INF wherever they stand.
    std::string up = toUpper(trim);
    if (up.find(" ERR ") != std::string::npos) {
      out.Level = "ERROR";
    } else if (up.find(" WRN ") != std::string::npos) {
      out.Level = "WARN";
    } else if (up.find(" INF ") != std::string::npos) {
      out.Level = "INFO";
    } else {
      out.Level = "UNKNOWN";
    }
  }

  if (p.http.Match(text, 0, text.size(), RE2::UNANCHORED, g, 3)) {
    int64_t code = atoiSafe(std::string_view(g[2].data(), g[2].size()));
    out.HTTPCode = code >= 100 && code <= 599 ? code : 0;
  }

  if (p.ms.Match(text, 0, text.size(), RE2::UNANCHORED, g, 2)) {
    out.LatencyMs = atoiSafe(std::string_view(g[1].data(), g[1].size()));
    out.HasLatency = true;
  }

  size_t pos = 0;
  while (pos < text.size() && p.errKW.Match(text, pos, text.size(), RE2::UNANCHORED, g, 2)) {
    // Lower-cased first, so "Timeout" and "TIMEOUT" become one entry.
    out.ErrKW.insert(toLower(std::string_view(g[1].data(), g[1].size())));
    // The next search starts where this match ended: in "failed: timeout" pos goes from 0 to 6,
    // then to 15, the end of the text. The pos + 1 branch keeps the loop moving should a match not
    // advance it.
    size_t end = static_cast<size_t>(g[0].data() + g[0].size() - text.data());
    pos = end > pos ? end : pos + 1;
  }
  return out;
}

// What ParseLine (or its fallback) filled `p` with, having returned `ok`.
inline Parsed FromParsedLine(bool ok, const ParsedLine& p) {
  Parsed r;
  r.ok = ok;
  r.Level = std::string(p.Level);
  r.HTTPCode = p.HTTPCode;
  r.LatencyMs = p.LatencyMs;
  r.HasLatency = p.HasLatency;
  for (std::string_view kw : p.ErrKW) r.ErrKW.insert(std::string(kw));
  return r;
}

// One line for a failure message: "{LEVEL http ms [kw,...] ok}".
inline std::string Describe(const Parsed& p) {
  std::string s = "{" + p.Level + " " + std::to_string(p.HTTPCode) + " " +
                  std::to_string(p.LatencyMs) + " [";
  // The set yields its keywords sorted and each is followed by a comma, as in "{ERROR 500 12
  // [failed,timeout,] ok}".
  for (const auto& k : p.ErrKW) s += k + ",";
  return s + "] " + (p.ok ? "ok" : "not ok") + "}";
}

}  // namespace quellan::reference
