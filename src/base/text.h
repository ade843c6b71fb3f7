// Text primitives written once for the whole agent: strict UTF-8 decoding,
// Unicode white space and trimming, hexadecimal digits and percent-decoding,
// and the quoting that names a text in a message.
// All of it works on bytes; only the functions that fill a string allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quellan {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One decoded code point.
struct Rune {
  char32_t cp;     // U+FFFD when !valid
  uint32_t width;  // bytes taken, 1 to 4; 1 when !valid
  bool valid;
};

// The length of the UTF-8 sequence at p[0..n), n >= 1, or 0 when it is not
// valid. Strict: only the shortest form of U+0000..U+10FFFF without the
// surrogates is valid. Anything else (a stray continuation byte, an overlong
// form, a surrogate, a value above U+10FFFF, a sequence cut short) is invalid
// at its first byte, so a caller that goes on at the next byte rejects or
// replaces each bad byte on its own.
// Inline because the line classifier and the JSON writer call it per
// character. ASCII is tested last: the writer asks only about bytes >= 0x80,
// and an ASCII test first made the compiler slow down the writer's ASCII loop.
inline size_t validSequenceLength(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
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
  return c < 0x80 ? 1 : 0;
}

// The code point at p[0..n), n >= 1, by the rules of validSequenceLength; an
// invalid sequence gives U+FFFD, width 1.
inline Rune decodeRune(const unsigned char* p, size_t n) {
  const unsigned char b0 = p[0];
  switch (validSequenceLength(p, n)) {
    case 1: return {b0, 1, true};
    case 2: return {char32_t((b0 & 0x1F) << 6 | (p[1] & 0x3F)), 2, true};
    case 3: return {char32_t((b0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3, true};
    case 4:
      return {
          char32_t((b0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F)), 4,
          true};
    default: return {kReplacementChar, 1, false};
  }
}

// The same at s[i], i < s.size().
inline Rune decodeRune(std::string_view s, size_t i) {
  return decodeRune(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i);
}

// Whether every byte of `s` belongs to a valid sequence (the rejecting reader).
bool isValidUTF8(std::string_view s);

// `s` with every byte that belongs to no valid sequence replaced by U+FFFD,
// one replacement per byte, as a lenient decoder reads it.
std::string replaceInvalidUTF8(std::string_view s);

// The White_Space characters: tab, line feed, vertical tab, form feed, carriage
// return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
constexpr bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

// `s` without its leading and trailing Unicode white space. Bytes that are not
// valid UTF-8 are never white space, so they stop the trimming and are kept.
std::string_view trimSpace(std::string_view s);

// `s` with A-Z as a-z; every other byte as it is.
std::string lowerASCII(std::string_view s);

// The value of a hexadecimal digit in either case, or -1.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What percentDecode does with a '%' that two hexadecimal digits do not follow.
enum class BadEscape {
  kKeep,    // copy it as written and go on; the call always succeeds
  kReject,  // fail
};

// Replaces `out` with `in`, every "%XX" (hexadecimal digits in either case)
// decoded to its byte. Nothing else is decoded ('+' stays '+'), and a decoded
// byte is never decoded again. False only with BadEscape::kReject on a
// malformed escape; `out` then holds what came before it.
bool percentDecode(std::string_view in, std::string& out, BadEscape bad);

// `s` as a JSON string literal, for naming a key, path or argument in a
// message: '"' and '\\' escaped, control bytes as \u00xx, all else as it is.
std::string quoteJSON(std::string_view s);

}  // namespace quellan
