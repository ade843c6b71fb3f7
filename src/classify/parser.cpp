// Classifies one log line: severity level, HTTP status, latency, error keywords.
// The classification pool calls this once per line, from several threads at
// once, so its rate is the agent's ceiling. A line is read in one scan of its
// ASCII words, which answers all four patterns exactly (see scanWords); a line
// holding one of the two non-ASCII letters that case-insensitive matching folds
// onto ASCII ones goes to RE2 instead: one RE2::Set pass finds which patterns
// match at all (and already answers the keywords and, mostly, the level); only
// the patterns whose match position matters are searched again.
#include "classify/parser.h"

#include <re2/re2.h>
#include <re2/set.h>
#include <utf8proc.h>

#include <array>
#include <bit>
#include <cstring>

#include "base/text.h"
#include "classify/word_scan.h"

namespace quellan {

namespace {

constexpr const char* kLevelPattern = R"((?i)\b(INFO|WARN|WARNING|ERROR|DEBUG|TRACE)\b)";
constexpr const char* kHTTPPattern = R"(\b(HTTP/\d\.\d"\s+)?([1-5]\d\d)\b)";
constexpr const char* kMsPattern = R"((?i)\b(?:duration|latency|took|elapsed)\s*=\s*(\d+)\s*ms\b)";
constexpr const char* kErrKWPattern =
    R"((?i)\b(timeout|panic|exception|failed|refused|unreachable|denied)\b)";

constexpr std::string_view kInfo = "INFO";
constexpr std::string_view kWarn = "WARN";
constexpr std::string_view kError = "ERROR";
constexpr std::string_view kDebug = "DEBUG";
constexpr std::string_view kTrace = "TRACE";
constexpr std::string_view kUnknown = "UNKNOWN";

// Case-insensitive matching folds two non-ASCII letters onto ASCII ones:
// U+017F (long s) onto s and U+212A (Kelvin sign) onto k. Lower-casing keeps
// the long s, so "refuſed" is a keyword text of its own.
constexpr std::array<std::string_view, 7> kKeywords = {
    "timeout", "panic", "exception", "failed", "refused", "unreachable", "denied"};
constexpr std::string_view kRefusedLongS = "refu\u017Fed";

// The one pass over a line asks which of these can match. The level pattern is
// split by the level it gives, so a line with one kind of level word needs no
// level search; the keyword pattern is split by the lower-cased text it gives.
// Keyword matches are whole words that cannot overlap, so the keywords of all
// non-overlapping matches are exactly the entries that match somewhere, and
// the line needs no keyword search at all.
enum class Kind { kLevel, kHTTP, kMs, kKeyword };
struct SetEntry {
  const char* pattern;
  Kind kind;
  std::string_view text;
};
constexpr SetEntry kSetEntries[] = {
    {R"((?i)\b(INFO)\b)", Kind::kLevel, kInfo},
    {R"((?i)\b(WARN|WARNING)\b)", Kind::kLevel, kWarn},
    {R"((?i)\b(ERROR)\b)", Kind::kLevel, kError},
    {R"((?i)\b(DEBUG)\b)", Kind::kLevel, kDebug},
    {R"((?i)\b(TRACE)\b)", Kind::kLevel, kTrace},
    {kHTTPPattern, Kind::kHTTP, {}},
    {kMsPattern, Kind::kMs, {}},
    {R"((?i)\b(timeout)\b)", Kind::kKeyword, kKeywords[0]},
    {R"((?i)\b(panic)\b)", Kind::kKeyword, kKeywords[1]},
    {R"((?i)\b(exception)\b)", Kind::kKeyword, kKeywords[2]},
    {R"((?i)\b(failed)\b)", Kind::kKeyword, kKeywords[3]},
    {R"((?i)\b(refu(?-i:[sS])ed)\b)", Kind::kKeyword, kKeywords[4]},
    {R"((?i)\b(refu(?-i:\x{17F})ed)\b)", Kind::kKeyword, kRefusedLongS},
    {R"((?i)\b(unreachable)\b)", Kind::kKeyword, kKeywords[5]},
    {R"((?i)\b(denied)\b)", Kind::kKeyword, kKeywords[6]},
};
constexpr int kSetSize = static_cast<int>(std::size(kSetEntries));

// What the one pass found.
struct Selection {
  int levels = 0;                     // how many kinds of level word occur
  std::string_view level = kUnknown;  // the level, when exactly one kind occurs
  bool http = false;
  bool ms = false;
};

RE2::Options quietOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// Each thread that classifies keeps its own compiled patterns: RE2's DFA cache
// sits behind a lock that contending threads would bounce between cores.
struct Patterns {
  RE2 level{kLevelPattern};
  RE2 http{kHTTPPattern};
  RE2 ms{kMsPattern};
  RE2 errKW{kErrKWPattern};
  // A set whose DFA runs out of memory is answered by full searches instead;
  // RE2 must not write about it to standard error.
  RE2::Set set{quietOptions(), RE2::UNANCHORED};
  bool setOK = true;
  std::vector<int> hits;  // reused so that a call allocates nothing of ours

  Patterns() {
    for (int i = 0; i < kSetSize; ++i) {
      if (set.Add(kSetEntries[i].pattern, nullptr) != i) setOK = false;
    }
    setOK = setOK && set.Compile();
    hits.reserve(kSetSize);
  }

  // One pass over t. Fills the keywords straight into kws. False when the
  // pass could not run (a DFA out of memory knows nothing).
  bool selectFor(std::string_view t, Selection& sel, std::vector<std::string_view>& kws) {
    if (!setOK) return false;
    hits.clear();
    RE2::Set::ErrorInfo info{RE2::Set::kNoError};
    if (!set.Match(t, &hits, &info)) return info.kind == RE2::Set::kNoError;
    for (int i : hits) {
      const SetEntry& e = kSetEntries[i];
      switch (e.kind) {
        case Kind::kLevel:
          ++sel.levels;
          sel.level = e.text;
          break;
        case Kind::kHTTP: sel.http = true; break;
        case Kind::kMs: sel.ms = true; break;
        case Kind::kKeyword: kws.push_back(e.text); break;
      }
    }
    return true;
  }
};

Patterns& patterns() {
  thread_local Patterns p;
  return p;
}

// RE2's \s: no vertical tab.
bool isReSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
constexpr size_t kMaxLatencyName = 8;

// The upper-case form of the code point at i (U+FFFD for an invalid byte).
Rune upperAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {char32_t(c >= 'a' && c <= 'z' ? c - 32 : c), 1, true};
  Rune r = decodeRune(s, i);
  if (r.valid) r.cp = static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r.cp)));
  return r;
}

// The level markers " ERR ", " WRN ", " INF " of the upper-cased line, found
// without building the upper-cased copy. Upper-casing maps nothing but the
// blank itself to a blank, so every marker starts at a blank of the line; a
// non-ASCII letter can still upper-case to a marker letter (U+0131 to I).
std::string_view markerLevel(std::string_view t) {
  static constexpr char32_t kMarks[3][3] = {{'E', 'R', 'R'}, {'W', 'R', 'N'}, {'I', 'N', 'F'}};
  bool found[3] = {false, false, false};
  const char* base = t.data();
  size_t pos = 0;
  while (pos < t.size()) {
    const void* hit = std::memchr(base + pos, ' ', t.size() - pos);
    if (!hit) break;
    size_t blank = static_cast<size_t>(static_cast<const char*>(hit) - base);
    pos = blank + 1;
    if (pos < t.size()) {
      // Most blanks are followed by an ASCII byte that starts no marker.
      unsigned char c = static_cast<unsigned char>(t[pos]);
      if (c < 0x80 && (c | 0x20) != 'e' && (c | 0x20) != 'w' && (c | 0x20) != 'i') continue;
    }
    size_t i = pos;
    char32_t got[3];
    bool complete = true;
    for (int k = 0; k < 3; ++k) {
      if (i >= t.size()) {
        complete = false;
        break;
      }
      Rune r = upperAt(t, i);
      got[k] = r.cp;
      i += r.width;
    }
    if (!complete || i >= t.size() || t[i] != ' ') continue;
    for (int m = 0; m < 3; ++m) {
      if (got[0] == kMarks[m][0] && got[1] == kMarks[m][1] && got[2] == kMarks[m][2]) {
        found[m] = true;
      }
    }
    if (found[0]) return kError;
  }
  if (found[1]) return kWarn;
  if (found[2]) return kInfo;
  return kUnknown;
}

// The level text for a whole match of the level pattern (always ASCII).
std::string_view levelText(std::string_view m) {
  char c = static_cast<char>(m[0] | 0x20);
  switch (c) {
    case 'i': return kInfo;
    case 'w': return kWarn;  // WARN and WARNING
    case 'e': return kError;
    case 'd': return kDebug;
    case 't': return kTrace;
    default: return kUnknown;
  }
}

// The lower-case keyword text for a whole match of the keyword pattern.
std::string_view keywordText(std::string_view m) {
  char skel[16];
  size_t n = 0;
  bool longS = false;
  for (size_t i = 0; i < m.size() && n < sizeof skel; ++i) {
    unsigned char c = static_cast<unsigned char>(m[i]);
    if (c < 0x80) {
      skel[n++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    } else if (c == 0xC5 && i + 1 < m.size() && static_cast<unsigned char>(m[i + 1]) == 0xBF) {
      skel[n++] = 's';
      longS = true;
      i += 1;
    } else if (c == 0xE2 && i + 2 < m.size() && static_cast<unsigned char>(m[i + 1]) == 0x84 &&
               static_cast<unsigned char>(m[i + 2]) == 0xAA) {
      skel[n++] = 'k';
      i += 2;
    }
  }
  std::string_view sk(skel, n);
  for (std::string_view kw : kKeywords) {
    if (sk == kw) return longS ? kRefusedLongS : kw;
  }
  return kKeywords[0];  // unreachable: the pattern matches nothing else
}

void addKeyword(std::vector<std::string_view>& kws, std::string_view kw) {
  for (std::string_view have : kws) {
    if (have.data() == kw.data()) return;
  }
  kws.push_back(kw);
}

// The word scan. Every pattern is made of ASCII letters, digits and
// separators between \b's, so on a line without a folded letter (U+017F,
// U+212A) each match is fixed by the ASCII word it starts at:
// - "\b(INFO|...)\b" and the keyword pattern match exactly the words (maximal
//   runs of [0-9A-Za-z_]) that equal one of theirs, letter case aside: \b
//   before and after letters means no word byte on either side. The level is
//   that of the first such word; the keywords are those of all such words,
//   which cannot overlap.
// - The status pattern's leftmost match is the first word of exactly three
//   digits starting with 1..5: a match with the "HTTP/d.d\"" prefix starts
//   earlier but ends in such a word, and holds none before it.
// - The latency pattern starts at a name word and is then fixed: \s, '=',
//   digits and "ms" are disjoint classes, so no backtracking changes it. The
//   first name word that the rest follows is the leftmost match.
// The scan itself, and its classes of bytes, are word_scan.h's.
using detail::IsWordByte;
using detail::kWordByteClass;

// The 8 bytes at p, or the `left` there are, zero-filled; byte k of the text
// in bits 8k to 8k + 7. Near the end of the text the bytes are taken one by
// one: a copy of variable size would be read back slowly.
uint64_t load8(const unsigned char* p, size_t left) {
  uint64_t x = 0;
  if (left < 8) {
    for (size_t k = 0; k < left; ++k) x |= static_cast<uint64_t>(p[k]) << (8 * k);
    return x;
  }
  std::memcpy(&x, p, 8);
  if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
  return x;
}

// Up to the first 8 bytes of a word, lower case, in the order load8 gives.
constexpr uint64_t packWord(std::string_view w) {
  uint64_t v = 0;
  for (size_t i = 0; i < w.size() && i < 8; ++i) {
    v |= static_cast<uint64_t>(static_cast<unsigned char>(w[i])) << (8 * i);
  }
  return v;
}

// What the scan found besides the keywords.
struct WordScan {
  std::string_view level;  // empty while no level word has been seen
  int64_t httpCode = 0;
  bool latency = false;
  int64_t latencyMs = 0;
  unsigned markers = 0;  // kMarkerErr, ... for each " ERR " and the like in ASCII letters
};

enum : unsigned { kMarkerErr = 1, kMarkerWrn = 2, kMarkerInf = 4 };

// The word ERR, WRN or INF (letter case aside) at t[b]: a level marker when
// it stands between two blanks.
void markerWord(std::string_view t, size_t b, std::string_view level, WordScan& ws) {
  if (b == 0 || b + 3 >= t.size() || t[b - 1] != ' ' || t[b + 3] != ' ') return;
  ws.markers |= level.data() == kError.data()  ? kMarkerErr
                : level.data() == kWarn.data() ? kMarkerWrn
                                               : kMarkerInf;
}

// markerLevel's answer from the markers the scan saw, which are all there
// are on a line of ASCII bytes only: upper-casing changes no ASCII byte but
// a-z, so every marker is then a word of three letters between blanks.
std::string_view markerLevelOf(unsigned markers) {
  if (markers & kMarkerErr) return kError;
  if (markers & kMarkerWrn) return kWarn;
  if (markers & kMarkerInf) return kInfo;
  return kUnknown;
}

// The latency pattern after its name word, which ends at i: \s*=\s*(\d+)\s*ms\b.
bool latencyTail(std::string_view t, size_t i, int64_t& ms) {
  const size_t n = t.size();
  auto at = [&](size_t k) { return static_cast<unsigned char>(t[k]); };
  while (i < n && isReSpace(at(i))) ++i;
  if (i == n || t[i] != '=') return false;
  ++i;
  while (i < n && isReSpace(at(i))) ++i;
  const size_t digits = i;
  while (i < n && kWordByteClass[at(i)] == detail::kDigit) ++i;
  if (i == digits) return false;
  const size_t digitsEnd = i;
  while (i < n && isReSpace(at(i))) ++i;
  // Bit 5 set, only M and m give m, only S and s give s.
  if (n - i < 2 || (at(i) | 0x20) != 'm' || (at(i + 1) | 0x20) != 's') return false;
  i += 2;
  if (i < n && IsWordByte(at(i))) return false;
  ms = atoiSafe(t.substr(digits, digitsEnd - digits));
  return true;
}

// The words the scan looks for, each in its own slot of a table indexed by a
// hash of its length and first and last letters: one comparison tells
// whether a word is one of them.
enum class WordRole : uint8_t { kNone, kLevel, kKeyword, kLatencyName, kMarker };
struct KnownWord {
  uint64_t head = 0;  // bytes 0 to 7, as packWord gives them
  uint64_t tail = 0;  // bytes 8 to 10
  size_t len = 0;     // 0: a free slot
  WordRole role = WordRole::kNone;
  std::string_view text;  // the level or keyword reported
};

constexpr size_t wordSlot(size_t len, unsigned char first, unsigned char last) {
  return (len * 2 + first * 15u + last) & 63;
}

constexpr std::array<KnownWord, 64> kKnownWords = [] {
  struct Entry {
    std::string_view word;
    WordRole role;
    std::string_view text;
  };
  constexpr Entry entries[] = {
      {"info", WordRole::kLevel, kInfo},
      {"warn", WordRole::kLevel, kWarn},
      {"warning", WordRole::kLevel, kWarn},
      {"error", WordRole::kLevel, kError},
      {"debug", WordRole::kLevel, kDebug},
      {"trace", WordRole::kLevel, kTrace},
      {"timeout", WordRole::kKeyword, kKeywords[0]},
      {"panic", WordRole::kKeyword, kKeywords[1]},
      {"exception", WordRole::kKeyword, kKeywords[2]},
      {"failed", WordRole::kKeyword, kKeywords[3]},
      {"refused", WordRole::kKeyword, kKeywords[4]},
      {"unreachable", WordRole::kKeyword, kKeywords[5]},
      {"denied", WordRole::kKeyword, kKeywords[6]},
      {"duration", WordRole::kLatencyName, {}},
      {"latency", WordRole::kLatencyName, {}},
      {"took", WordRole::kLatencyName, {}},
      {"elapsed", WordRole::kLatencyName, {}},
      {"err", WordRole::kMarker, kError},
      {"wrn", WordRole::kMarker, kWarn},
      {"inf", WordRole::kMarker, kInfo},
  };
  std::array<KnownWord, 64> table{};
  for (const Entry& e : entries) {
    KnownWord& k = table[wordSlot(e.word.size(), static_cast<unsigned char>(e.word.front()),
                                  static_cast<unsigned char>(e.word.back()))];
    if (k.len != 0) throw "two known words share a slot";  // fails the compilation
    k.head = packWord(e.word);
    k.tail = e.word.size() > 8 ? packWord(e.word.substr(8)) : 0;
    k.len = e.word.size();
    k.role = e.role;
    k.text = e.text;
  }
  return table;
}();

// A word of letters only, `len` bytes at t[b] ending at t[b + len], as long
// as slot k's word: whether it is that word (setting bit 5 of each byte
// lower-cases a letter), and what that word tells.
template <bool kKeywordsOnly>
[[gnu::noinline]] void knownWord(std::string_view t, size_t b, size_t len, const KnownWord& k,
                                 WordScan& ws, std::vector<std::string_view>& kws) {
  const auto* w = reinterpret_cast<const unsigned char*>(t.data()) + b;
  const size_t left = t.size() - b;
  uint64_t head = load8(w, left);
  if (len < 8) head &= (uint64_t{1} << (8 * len)) - 1;
  head |= len < 8 ? (uint64_t{1} << (8 * len)) / 255 * 0x20 : 0x2020202020202020ULL;
  if (head != k.head) return;
  if (len > 8) {
    uint64_t tail = load8(w + 8, left - 8) & ((uint64_t{1} << (8 * (len - 8))) - 1);
    tail |= (uint64_t{1} << (8 * (len - 8))) / 255 * 0x20;
    if (tail != k.tail) return;
  }
  switch (k.role) {
    case WordRole::kLevel:
      if (ws.level.empty()) ws.level = k.text;
      break;
    case WordRole::kKeyword: addKeyword(kws, k.text); break;
    case WordRole::kLatencyName:
      if (!kKeywordsOnly && !ws.latency) ws.latency = latencyTail(t, b + len, ws.latencyMs);
      break;
    case WordRole::kMarker:
      if (!kKeywordsOnly) markerWord(t, b, k.text, ws);
      break;
    case WordRole::kNone: break;
  }
}

// Most words are none of the known ones, which the slot's length alone tells.
template <bool kKeywordsOnly>
inline void letterWord(std::string_view t, size_t b, size_t len, WordScan& ws,
                       std::vector<std::string_view>& kws) {
  const auto* w = reinterpret_cast<const unsigned char*>(t.data()) + b;
  const KnownWord& k = kKnownWords[wordSlot(len, w[0] | 0x20, w[len - 1] | 0x20)];
  if (k.len == len) knownWord<kKeywordsOnly>(t, b, len, k, ws, kws);
}

// Scans the words of t. With kKeywordsOnly only the keywords are looked for.
// `words`, when given, is told of every word of letters. False, with kws
// possibly extended, when t holds a folded letter: the caller then asks RE2.
template <bool kKeywordsOnly>
bool scanWords(std::string_view t, WordScan& ws, std::vector<std::string_view>& kws,
               detail::LetterWords* words = nullptr) {
  const auto* p = reinterpret_cast<const unsigned char*>(t.data());
  // A word: which classes it holds decides what it can be.
  return detail::ScanWords(t, [&](size_t b, size_t len, unsigned classes) {
    if (classes == detail::kLetter) {
      if (words != nullptr) words->Word(t, b, len);
      letterWord<kKeywordsOnly>(t, b, len, ws, kws);
    } else if (!kKeywordsOnly && classes == detail::kDigit && len == 3 && ws.httpCode == 0 &&
               p[b] >= '1' && p[b] <= '5') {
      ws.httpCode = (p[b] - '0') * 100 + (p[b + 1] - '0') * 10 + (p[b + 2] - '0');
    }
  });
}

}  // namespace

int64_t atoiSafe(std::string_view s) {
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return static_cast<int64_t>(n);
}

namespace {

void reset(ParsedLine& out) {
  out.Level = kUnknown;
  out.HTTPCode = 0;
  out.LatencyMs = 0;
  out.HasLatency = false;
  out.ErrKW.clear();
}

std::string_view leftmostLevel(Patterns& p, std::string_view t) {
  re2::StringPiece m;
  if (p.level.Match(t, 0, t.size(), RE2::UNANCHORED, &m, 1)) {
    return levelText(std::string_view(m.data(), m.size()));
  }
  return markerLevel(t);
}

// The pattern ends in its status group and a zero-width boundary, so the
// status is the last three bytes of the whole match.
int64_t httpCode(Patterns& p, std::string_view t) {
  re2::StringPiece m;
  if (!p.http.Match(t, 0, t.size(), RE2::UNANCHORED, &m, 1)) return 0;
  int64_t code = atoiSafe(std::string_view(m.data() + m.size() - 3, 3));
  return code >= 100 && code <= 599 ? code : 0;
}

// The name holds no '='; after it come optional blanks, then the digits.
//
// The search may start late: a match holds an '=' preceded by blanks and a
// name of at most 8 bytes ("duration", or "elapſed" with its two-byte long s),
// and no '=' lies between the match's start and its own '='. So no match
// starts before the first '=' less its blanks and 8 bytes. RE2 still sees the
// bytes before the start position for \b.
// Sets LatencyMs and HasLatency when the pattern matches.
void latencyMs(Patterns& p, std::string_view t, ParsedLine& out) {
  size_t start = t.find('=');
  if (start == std::string_view::npos) return;
  while (start > 0 && isReSpace(static_cast<unsigned char>(t[start - 1]))) --start;
  start = start > kMaxLatencyName ? start - kMaxLatencyName : 0;
  re2::StringPiece m;
  if (!p.ms.Match(t, start, t.size(), RE2::UNANCHORED, &m, 1)) return;
  std::string_view whole(m.data(), m.size());
  size_t i = whole.find('=') + 1;
  while (i < whole.size() && (whole[i] < '0' || whole[i] > '9')) ++i;
  out.LatencyMs = atoiSafe(whole.substr(i));
  out.HasLatency = true;
}

void searchKeywords(Patterns& p, std::string_view t, std::vector<std::string_view>& kws) {
  re2::StringPiece m;
  size_t pos = 0;
  while (pos < t.size() && p.errKW.Match(t, pos, t.size(), RE2::UNANCHORED, &m, 1)) {
    addKeyword(kws, keywordText(std::string_view(m.data(), m.size())));
    pos = static_cast<size_t>(m.data() + m.size() - t.data());
  }
}

// Every pattern searched in full, as written.
void classifyBySearch(Patterns& p, std::string_view t, ParsedLine& out) {
  out.Level = leftmostLevel(p, t);
  out.HTTPCode = httpCode(p, t);
  latencyMs(p, t, out);
  searchKeywords(p, t, out.ErrKW);
}

}  // namespace

namespace {

bool parseLine(std::string_view s, ParsedLine& out, detail::LetterWords* words, bool* scanned) {
  reset(out);
  std::string_view t = trimSpace(s);
  if (t.empty()) return false;

  WordScan ws;
  if (scanWords<false>(t, ws, out.ErrKW, words)) {
    if (scanned != nullptr) *scanned = true;
    if (!ws.level.empty()) {
      out.Level = ws.level;
    } else {
      out.Level = detail::AllASCII(t) ? markerLevelOf(ws.markers) : markerLevel(t);
    }
    out.HTTPCode = ws.httpCode;
    out.HasLatency = ws.latency;
    out.LatencyMs = ws.latencyMs;
    return true;
  }
  out.ErrKW.clear();

  Patterns& p = patterns();
  Selection sel;
  if (!p.selectFor(t, sel, out.ErrKW)) {
    out.ErrKW.clear();
    classifyBySearch(p, t, out);
    return true;
  }
  if (sel.levels == 1) {
    out.Level = sel.level;
  } else if (sel.levels > 1) {
    out.Level = leftmostLevel(p, t);
  } else {
    out.Level = markerLevel(t);
  }
  if (sel.http) out.HTTPCode = httpCode(p, t);
  if (sel.ms) latencyMs(p, t, out);
  return true;
}

}  // namespace

bool ParseLine(std::string_view s, ParsedLine& out) { return parseLine(s, out, nullptr, nullptr); }

namespace detail {

bool ParseLineBySearch(std::string_view s, ParsedLine& out) {
  reset(out);
  std::string_view t = trimSpace(s);
  if (t.empty()) return false;
  classifyBySearch(patterns(), t, out);
  return true;
}

bool ParseLineTellingWords(std::string_view s, ParsedLine& out, LetterWords& words, bool& scanned) {
  scanned = false;
  return parseLine(s, out, &words, &scanned);
}

bool FoldedLetterAt(std::string_view t, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(t.data()) + i;
  return kWordByteClass[p[0]] == detail::kFoldLead && detail::FoldedLetterBytes(p, t.size() - i);
}

void AddBuiltinKeywords(std::string_view text, std::vector<std::string_view>& kws) {
  const size_t had = kws.size();
  WordScan ws;
  if (scanWords<true>(text, ws, kws)) return;
  kws.resize(had);
  searchKeywords(patterns(), text, kws);
}

}  // namespace detail

}  // namespace quellan
