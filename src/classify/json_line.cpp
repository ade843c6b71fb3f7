// One pass over a JSON line: the grammar is checked byte by byte, member names
// are compared in place (or, when escaped, decoded into reused storage), and
// values are only located. Nested values are skipped with an explicit bracket
// stack, so depth costs memory in proportion to the line and never stack.
#include "classify/json_line.h"

#include <bit>
#include <cstring>
#include <limits>

#include "base/text.h"

namespace quellan {

namespace {

constexpr char kNoSlot = -1;
constexpr char kNestLog = -2;   // "log": its member "level"
constexpr char kNestHTTP = -3;  // "http": its member "status_code"

struct Name {
  std::string_view text;
  char slot;
};
constexpr Name kTopNames[] = {
    {"level", kSlotLevel},
    {"severity", kSlotSeverity},
    {"lvl", kSlotLvl},
    {"log.level", kSlotLogLevelFlat},
    {"status", kSlotStatus},
    {"status_code", kSlotStatusCode},
    {"http.status_code", kSlotHTTPStatusCodeFlat},
    {"duration_ms", kSlotDurationMs},
    {"latency_ms", kSlotLatencyMs},
    {"elapsed_ms", kSlotElapsedMs},
    {"took_ms", kSlotTookMs},
    {"duration", kSlotDuration},
    {"latency", kSlotLatency},
    {"msg", kSlotMsg},
    {"message", kSlotMessage},
    {"error", kSlotError},
    {"err", kSlotErr},
    {"log", kNestLog},
    {"http", kNestHTTP},
};

char topSlot(std::string_view k) {
  // The first byte rules out nearly every name before a comparison is called.
  for (const Name& n : kTopNames) {
    if (n.text.size() == k.size() && n.text[0] == k[0] && n.text == k) return n.slot;
  }
  return kNoSlot;
}

// The bytes of w that a string's scan has to look at one by one (a quote, a
// backslash, a control character, a byte that is not ASCII), each marked by
// its top bit. A zero byte b of x shows as (x - 1) & ~x; the borrow may also
// mark bytes above the first true hit, never one below it, so the lowest mark
// is exact.
uint64_t specialBytes(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const uint64_t quote = w ^ (kOnes * '"');
  const uint64_t backslash = w ^ (kOnes * '\\');
  return (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
          ((w - kOnes * 0x20) & ~w) | w) &
         kHigh;
}

bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Four hex digits at p (bounds checked by the caller), or -1.
int hex4(const char* p) {
  int v = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hexDigitValue(p[k]);
    if (h < 0) return -1;
    v = v << 4 | h;
  }
  return v;
}

class Reader {
 public:
  Reader(std::string_view t, JSONLineScratch& s) : t(t), n(t.size()), scratch(s) {}

  bool object(JSONLineFields& f) {
    ws();
    if (!eat('{')) return false;
    ws();
    if (peek('}')) {
      ++i;
    } else {
      for (;;) {
        JSONLineValue key;
        if (!string(key)) return false;
        char slot = topSlot(keyText(key));
        ws();
        if (!eat(':')) return false;
        ws();
        if (slot == kNestLog || slot == kNestHTTP) {
          JSONLineSlot inner = slot == kNestLog ? kSlotLogLevelNested : kSlotHTTPStatusCodeNested;
          // The last "log" member decides, whatever it holds.
          f.slot[inner] = {};
          if (peek('{')) {
            if (!nested(f.slot[inner], slot == kNestLog ? "level" : "status_code")) return false;
          } else {
            JSONLineValue ignored;
            if (!value(ignored)) return false;
          }
        } else if (slot != kNoSlot) {
          if (!value(f.slot[static_cast<int>(slot)])) return false;
        } else {
          JSONLineValue ignored;
          if (!value(ignored)) return false;
        }
        ws();
        if (eat(',')) {
          ws();
          continue;
        }
        if (!eat('}')) return false;
        break;
      }
    }
    ws();
    return i == n;
  }

 private:
  void ws() {
    while (i < n && isWS(t[i])) ++i;
  }
  bool peek(char c) const { return i < n && t[i] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++i;
    return true;
  }

  std::string_view keyText(const JSONLineValue& k) {
    if (!k.escaped) return k.raw;
    return JSONStringText(k, scratch.key);
  }

  // An object at depth 2; only the member `want` is kept.
  bool nested(JSONLineValue& out, std::string_view want) {
    ++i;  // '{'
    ws();
    if (eat('}')) return true;
    for (;;) {
      JSONLineValue key;
      if (!string(key)) return false;
      bool keep = keyText(key) == want;
      ws();
      if (!eat(':')) return false;
      ws();
      JSONLineValue v;
      if (!value(v)) return false;
      if (keep) out = v;
      ws();
      if (eat(',')) {
        ws();
        continue;
      }
      return eat('}');
    }
  }

  bool value(JSONLineValue& v) {
    if (i >= n) return false;
    char c = t[i];
    if (c == '"') return string(v);
    if (c == '-' || (c >= '0' && c <= '9')) return number(v);
    v = {};
    v.kind = JSONLineValue::Kind::kOther;
    if (c == '{' || c == '[') return composite();
    return literal();
  }

  bool literal() {
    for (std::string_view w :
         {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
      if (t.substr(i, w.size()) == w) {
        i += w.size();
        return true;
      }
    }
    return false;
  }

  bool string(JSONLineValue& v) {
    if (!eat('"')) return false;
    size_t start = i;
    bool escaped = false;
    while (i < n) {
      // Plain text, the bulk of most values, eight bytes at a step up to the
      // next byte that needs a look.
      for (uint64_t w; i + 8 <= n; i += 8) {
        std::memcpy(&w, t.data() + i, 8);
        if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
        if (uint64_t m = specialBytes(w)) {
          i += static_cast<size_t>(std::countr_zero(m)) / 8;
          break;
        }
      }
      if (i >= n) break;
      unsigned char c = static_cast<unsigned char>(t[i]);
      if (c == '"') {
        v.kind = JSONLineValue::Kind::kString;
        v.escaped = escaped;
        v.integer = false;
        v.raw = t.substr(start, i - start);
        ++i;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        if (i + 1 >= n) return false;
        char e = t[i + 1];
        if (e == 'u') {
          if (i + 6 > n) return false;
          int u = hex4(t.data() + i + 2);
          if (u < 0) return false;
          i += 6;
          if (u >= 0xDC00 && u <= 0xDFFF) return false;
          if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 6 > n || t[i] != '\\' || t[i + 1] != 'u') return false;
            int lo = hex4(t.data() + i + 2);
            if (lo < 0xDC00 || lo > 0xDFFF) return false;
            i += 6;
          }
          continue;
        }
        if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') return false;
        i += 2;
        continue;
      }
      if (c < 0x80) {
        ++i;
        continue;
      }
      size_t w = validSequenceLength(reinterpret_cast<const unsigned char*>(t.data()) + i, n - i);
      if (w == 0) return false;
      i += w;
    }
    return false;
  }

  bool digits() {
    size_t s = i;
    while (i < n && t[i] >= '0' && t[i] <= '9') ++i;
    return i > s;
  }

  bool number(JSONLineValue& v) {
    size_t start = i;
    bool integer = true;
    eat('-');
    if (eat('0')) {
      // no leading zeros
    } else if (!digits()) {
      return false;
    }
    if (eat('.')) {
      integer = false;
      if (!digits()) return false;
    }
    if (peek('e') || peek('E')) {
      ++i;
      integer = false;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    v.kind = JSONLineValue::Kind::kNumber;
    v.escaped = false;
    v.integer = integer;
    v.raw = t.substr(start, i - start);
    return true;
  }

  // Any array or object, checked and skipped. At entry t[i] is '{' or '['.
  bool composite() {
    std::vector<char>& stack = scratch.stack;
    stack.clear();
    JSONLineValue scalar;
    for (;;) {
      // At the start of a value.
      if (i >= n) return false;
      char c = t[i];
      if (c == '{' || c == '[') {
        stack.push_back(c);
        ++i;
        ws();
        if (eat(c == '{' ? '}' : ']')) {
          stack.pop_back();
        } else {
          if (c == '{' && !memberName()) return false;
          continue;
        }
      } else if (!value(scalar)) {
        return false;
      }
      // After a value.
      for (;;) {
        if (stack.empty()) return true;
        ws();
        if (eat(',')) {
          ws();
          if (stack.back() == '{' && !memberName()) return false;
          break;
        }
        if (eat(stack.back() == '{' ? '}' : ']')) {
          stack.pop_back();
          continue;
        }
        return false;
      }
    }
  }

  // A member name, its colon and the white space up to the value.
  bool memberName() {
    JSONLineValue k;
    if (!string(k)) return false;
    ws();
    if (!eat(':')) return false;
    ws();
    return true;
  }

  std::string_view t;
  size_t n;
  size_t i = 0;
  JSONLineScratch& scratch;
};

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

bool DecodeJSONLine(std::string_view t, JSONLineFields& f, JSONLineScratch& scratch) {
  for (JSONLineValue& v : f.slot) v = {};
  Reader r(t, scratch);
  return r.object(f);
}

std::string_view JSONStringText(const JSONLineValue& v, std::string& buf) {
  if (!v.escaped) return v.raw;
  // The value was checked when it was read: every escape is complete.
  buf.clear();
  std::string_view s = v.raw;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\') {
      size_t j = s.find('\\', i);
      if (j == std::string_view::npos) j = s.size();
      buf.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    char e = s[i + 1];
    if (e == 'u') {
      uint32_t cp = static_cast<uint32_t>(hex4(s.data() + i + 2));
      i += 6;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        uint32_t lo = static_cast<uint32_t>(hex4(s.data() + i + 2));
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        i += 6;
      }
      appendUTF8(buf, cp);
      continue;
    }
    switch (e) {
      case 'b': buf.push_back('\b'); break;
      case 'f': buf.push_back('\f'); break;
      case 'n': buf.push_back('\n'); break;
      case 'r': buf.push_back('\r'); break;
      case 't': buf.push_back('\t'); break;
      default: buf.push_back(e); break;  // " \ /
    }
    i += 2;
  }
  return buf;
}

bool JSONNumberNegative(std::string_view lit) {
  if (lit.empty() || lit[0] != '-') return false;
  for (char c : lit) {
    if (c == 'e' || c == 'E') break;
    if (c >= '1' && c <= '9') return true;
  }
  return false;
}

int64_t JSONNumberTrunc(std::string_view lit) {
  bool neg = !lit.empty() && lit[0] == '-';
  size_t i = neg ? 1 : 0;
  // The significant digits, integer part then fraction, and the power of ten
  // that scales them.
  char digits[48];
  size_t nd = 0;
  size_t dropped = 0;  // digits beyond the buffer, all in the integer part
  int64_t scale = 0;
  bool leading = true;
  auto take = [&](char c, bool fraction) {
    if (leading && c == '0') {
      if (fraction) --scale;
      return;
    }
    leading = false;
    if (nd < sizeof digits) {
      digits[nd++] = c;
      if (fraction) --scale;
    } else if (!fraction) {
      ++dropped;  // a digit too many of the integer part: only its magnitude counts
    }
  };
  for (; i < lit.size() && lit[i] >= '0' && lit[i] <= '9'; ++i) take(lit[i], false);
  if (i < lit.size() && lit[i] == '.') {
    for (++i; i < lit.size() && lit[i] >= '0' && lit[i] <= '9'; ++i) take(lit[i], true);
  }
  int64_t exp = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) eneg = lit[i++] == '-';
    for (; i < lit.size() && lit[i] >= '0' && lit[i] <= '9'; ++i) {
      if (exp < 1'000'000'000) exp = exp * 10 + (lit[i] - '0');
    }
    if (eneg) exp = -exp;
  }
  if (nd == 0) return 0;
  // The integer part holds the first nd + dropped + scale + exp digits.
  int64_t intDigits = static_cast<int64_t>(nd + dropped) + scale + exp;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const uint64_t limit = neg ? kMax + 1 : kMax;
  if (intDigits <= 0) return 0;
  if (intDigits > 19)
    return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  uint64_t v = 0;
  for (int64_t k = 0; k < intDigits; ++k) {
    uint64_t d = k < static_cast<int64_t>(nd) ? static_cast<uint64_t>(digits[k] - '0') : 0;
    if (v > (limit - d) / 10) {
      return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    v = v * 10 + d;
  }
  if (neg) return v == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

namespace {

// Go's leadingInt: digits until overflow past 1<<63.
bool leadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (x > (uint64_t{1} << 63) / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > uint64_t{1} << 63) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Go's leadingFraction: digits until they would overflow, the rest skipped.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (overflow) continue;
    if (x > ((uint64_t{1} << 63) - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > uint64_t{1} << 63) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

bool unitNanos(std::string_view u, uint64_t& unit) {
  struct U {
    std::string_view name;
    uint64_t ns;
  };
  static constexpr U kUnits[] = {
      {"ns", 1},
      {"us", 1000},
      {"\xC2\xB5s", 1000},  // µs, micro sign
      {"\xCE\xBCs", 1000},  // μs, Greek mu
      {"ms", 1000000},
      {"s", 1000000000},
      {"m", 60ull * 1000000000},
      {"h", 3600ull * 1000000000},
  };
  for (const U& x : kUnits) {
    if (x.name == u) {
      unit = x.ns;
      return true;
    }
  }
  return false;
}

}  // namespace

bool ParseGoDuration(std::string_view s, int64_t& nanos) {
  nanos = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return true;
  if (s.empty()) return false;
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return false;
    size_t before = s.size();
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!leadingInt(s, v)) return false;
    bool pre = s.size() != before;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      leadingFraction(s, f, scale);
      post = s.size() != at;
    }
    if (!pre && !post) return false;
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return false;
    uint64_t unit = 0;
    if (!unitNanos(s.substr(0, u), unit)) return false;
    s.remove_prefix(u);
    if (v > (uint64_t{1} << 63) / unit) return false;
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > uint64_t{1} << 63) return false;
    }
    d += v;
    if (d > uint64_t{1} << 63) return false;
  }
  if (neg) {
    nanos = d == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(d);
    return true;
  }
  if (d > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  nanos = static_cast<int64_t>(d);
  return true;
}

}  // namespace quellan
