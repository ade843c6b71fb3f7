// Text primitives written once for the whole agent: strict UTF-8 decoding,
// Unicode white space and trimming, hexadecimal digits and percent-decoding.
#include "base/text.h"

namespace quellan {

namespace {

constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";

bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Width of the white-space character that ends s (not empty), or 0. Every
// non-ASCII white space is a lead byte followed only by continuation bytes, so
// decoding from the nearest lead byte behind the end is exact.
size_t trailingSpace(std::string_view s) {
  const size_t n = s.size();
  const auto last = static_cast<unsigned char>(s[n - 1]);
  if (last < 0x80) return isAsciiSpace(last) ? 1 : 0;
  size_t start = n - 1;
  while (start > 0 && n - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  const Rune r = decodeRune(s, start);
  return start + r.width == n && isUnicodeSpace(r.cp) ? r.width : 0;
}

}  // namespace

bool isValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (!r.valid) return false;
    i += r.width;
  }
  return true;
}

std::string replaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (r.valid) out.append(s.substr(i, r.width));
    else out.append(kReplacementUTF8);
    i += r.width;
  }
  return out;
}

// Lines are mostly ASCII, so ASCII bytes are tested without decoding.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    const auto c = static_cast<unsigned char>(s[b]);
    if (c < 0x80) {
      if (!isAsciiSpace(c)) break;
      ++b;
      continue;
    }
    const Rune r = decodeRune(s, b);
    if (!isUnicodeSpace(r.cp)) break;
    b += r.width;
  }
  s.remove_prefix(b);
  while (!s.empty()) {
    const size_t w = trailingSpace(s);
    if (w == 0) break;
    s.remove_suffix(w);
  }
  return s;
}

bool percentDecode(std::string_view in, std::string& out, BadEscape bad) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    const int hi = i + 2 < in.size() ? hexDigitValue(in[i + 1]) : -1;
    const int lo = hi >= 0 ? hexDigitValue(in[i + 2]) : -1;
    if (lo < 0) {
      if (bad == BadEscape::kReject) return false;
      out.push_back('%');
      continue;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::string quoteJSON(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

}  // namespace quellan
