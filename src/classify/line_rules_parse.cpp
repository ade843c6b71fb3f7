// Classification under configured rules. A plain line is first classified by
// the built-in ParseLine; only the parts a key changes are searched again, each
// with a pattern built from the configuration. A JSON line is read by its
// members instead, in one pass over the line.
#include "classify/line_rules.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>

#include "base/json.h"
#include "classify/json_line.h"
#include "base/text.h"
#include "classify/rule_words.h"
#include "classify/word_scan.h"

namespace quellan {

namespace {

using detail::kLevels;
using detail::lower;
using detail::wordHash;

// The built-in rule folds the long s onto s and reports it as written.
constexpr std::string_view kRefusedLongS = "refu\u017Fed";

// A status counts only after an access log's protocol and quote, or after a
// status= / status: / code= name.
constexpr const char* kStrictHTTPPattern =
    R"(\b(?:HTTP/\d\.\d"\s+|[sS][tT][aA][tT][uU][sS]\s*[=:]\s*|[cC][oO][dD][eE]\s*=\s*)([1-5]\d\d)\b)";

// RE2's \s: no vertical tab.
bool isReSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// [0-9A-Za-z_], what RE2's \b tells from everything else.
using detail::IsWordByte;

// Whether the word of letters `w` is `lowerWord`, letter case aside.
bool sameWord(std::string_view w, std::string_view lowerWord) {
  if (w.size() != lowerWord.size()) return false;
  for (size_t i = 0; i < w.size(); ++i) {
    if (static_cast<char>(w[i] | 0x20) != lowerWord[i]) return false;
  }
  return true;
}

// Three digits, the first 1 to 5, at t[i] and ending a word: the status the
// strict rule takes. 0 when there is none.
int64_t statusAt(std::string_view t, size_t i) {
  auto digit = [&](size_t k) { return t[k] >= '0' && t[k] <= '9'; };
  if (t.size() - i < 3 || t[i] < '1' || t[i] > '5' || !digit(i + 1) || !digit(i + 2)) return 0;
  if (i + 3 < t.size() && IsWordByte(static_cast<unsigned char>(t[i + 3]))) return 0;
  return (t[i] - '0') * 100 + (t[i + 1] - '0') * 10 + (t[i + 2] - '0');
}

// The strict status pattern after its name word, t[b, e): HTTP/\d\.\d"\s+,
// status\s*[=:]\s* or code\s*=\s*, then the status. Each piece is a class
// disjoint from the next, so the match is fixed once the name is.
int64_t strictStatusAfter(std::string_view t, size_t b, size_t e, uint8_t name) {
  const size_t n = t.size();
  auto at = [&](size_t k) { return static_cast<unsigned char>(t[k]); };
  auto digit = [&](size_t k) { return k < n && t[k] >= '0' && t[k] <= '9'; };
  size_t i = e;
  if (name == 3) {
    if (t.substr(b, e - b) != "HTTP") return 0;
    if (n - i < 5 || t[i] != '/' || !digit(i + 1) || t[i + 2] != '.' || !digit(i + 3) ||
        t[i + 4] != '"') {
      return 0;
    }
    i += 5;
    if (i == n || !isReSpace(at(i))) return 0;
  } else {
    while (i < n && isReSpace(at(i))) ++i;
    if (i == n || !(t[i] == '=' || (name == 1 && t[i] == ':'))) return 0;
    ++i;
  }
  while (i < n && isReSpace(at(i))) ++i;
  return i < n ? statusAt(t, i) : 0;
}

// Whether the keyword `phrase` (lower case, words separated by one blank)
// matches at t[b] as its pattern does: letters in either case, a blank as a
// run of \s, and no word byte after it. Sets `end` past the match.
bool phraseAt(std::string_view t, size_t b, std::string_view phrase, size_t& end) {
  const size_t n = t.size();
  size_t j = b;
  for (char c : phrase) {
    if (c == ' ') {
      if (j == n || !isReSpace(static_cast<unsigned char>(t[j]))) return false;
      while (j < n && isReSpace(static_cast<unsigned char>(t[j]))) ++j;
    } else {
      if (j == n || lower(t[j]) != c) return false;
      ++j;
    }
  }
  if (j < n && IsWordByte(static_cast<unsigned char>(t[j]))) return false;
  end = j;
  return true;
}

}  // namespace


// Each classifying thread compiles the rules' patterns for itself (RE2's DFA
// cache sits behind a lock that threads would contend for) and keeps its JSON
// scratch storage; one set at a time, rebuilt when other rules come along.
struct RulePatterns {
  uint64_t id = 0;
  std::unique_ptr<RE2> level;
  std::unique_ptr<RE2> http;
  std::unique_ptr<RE2> keyword;
  // The one pass: entries for the alias words, the strict status and the
  // keywords beyond the built-in ones, each present only when its key is.
  std::unique_ptr<RE2::Set> set;
  int aliasEntry = -1, strictEntry = -1, extraEntry = -1;
  std::vector<int> hits;
  JSONLineFields fields;
  JSONLineScratch scratch;
  std::string text;                     // a decoded string value
  std::string norm;                     // a match in lower case
  std::vector<std::string_view> found;  // the keywords of a line's word scan

  // The built-in keywords the list no longer holds, dropped.
  static void dropUnkept(const LineRules& r, std::vector<std::string_view>& kws) {
    auto dropped = [&](std::string_view kw) {
      std::string_view word = kw == kRefusedLongS ? std::string_view("refused") : kw;
      return std::find(r.keptBuiltins.begin(), r.keptBuiltins.end(), word) == r.keptBuiltins.end();
    };
    kws.erase(std::remove_if(kws.begin(), kws.end(), dropped), kws.end());
  }

  static bool classify(std::string_view s, const LineRules& r, ParsedLine& out, bool wordScan);

  void load(const LineRules& r) {
    if (id == r.id) return;
    RE2::Options o;
    o.set_log_errors(false);
    level = r.ownLevels ? std::make_unique<RE2>(r.levelPattern, o) : nullptr;
    http = r.strictHTTP ? std::make_unique<RE2>(kStrictHTTPPattern, o) : nullptr;
    keyword = r.keywordPattern.empty() ? nullptr : std::make_unique<RE2>(r.keywordPattern, o);
    set = std::make_unique<RE2::Set>(o, RE2::UNANCHORED);
    aliasEntry = r.aliasPattern.empty() ? -1 : set->Add(r.aliasPattern, nullptr);
    strictEntry = r.strictHTTP ? set->Add(kStrictHTTPPattern, nullptr) : -1;
    extraEntry = r.extraKeywordPattern.empty() ? -1 : set->Add(r.extraKeywordPattern, nullptr);
    if (aliasEntry < 0 && strictEntry < 0 && extraEntry < 0) set.reset();
    if (set && !set->Compile()) set.reset();
    hits.reserve(3);
    id = r.id;
  }

  // The match in lower case, white-space runs as one blank.
  std::string_view normalized(std::string_view m) {
    norm.clear();
    bool blank = false;
    for (char c : m) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
        blank = true;
        continue;
      }
      if (blank) norm.push_back(' ');
      blank = false;
      norm.push_back(lower(c));
    }
    return norm;
  }

  // The level a level word or a level member's text gives: the whole text,
  // letters compared without regard to case.
  std::string_view levelOf(const LineRules& r, std::string_view word) {
    norm.assign(word);
    for (char& c : norm) c = lower(c);
    std::string_view w = norm;
    for (const auto& [have, l] : r.levelWords) {
      if (have == w) return l;
    }
    return kLevels[5];
  }

  // What one scan of a line's words found.
  struct WordFinds {
    std::string_view level;  // the level of the first level word; empty: none
    bool alias = false;      // an alias word occurs
    bool own = false;        // a keyword other than the built-in ones matches somewhere
    int64_t status = 0;      // the strict rule's status; 0: none
  };

  static const LineRules::Word* findWord(const LineRules& r, std::string_view w) {
    const size_t mask = r.wordTable.size() - 1;
    for (size_t at = wordHash(w) & mask;; at = (at + 1) & mask) {
      const LineRules::Word& e = r.wordTable[at];
      if (e.word.empty()) return nullptr;
      if (sameWord(w, e.word)) return &e;
    }
  }

  static void addKeyword(std::vector<std::string_view>& kws, std::string_view kw) {
    for (std::string_view k : kws) {
      if (k.data() == kw.data()) return;
    }
    kws.push_back(kw);
  }

  // The searches of the level, the strict status and the keywords, answered
  // word by word from one scan of a line's ASCII words (maximal runs of
  // [0-9A-Za-z_]). Every alternative of those patterns is words of ASCII
  // letters between \b's, so where the line holds no letter that case folding
  // maps onto an ASCII one each match starts at a word of letters that is one
  // of the table's:
  // - the level pattern's leftmost match is the first level word;
  // - the keyword pattern, searched again from the end of each match, takes
  //   at a word the kept built-in keyword it is, else the longest own keyword
  //   starting there (its order of alternatives); the words a match covers
  //   start no other;
  // - the strict status is fixed by the first name word it follows.
  // Fills kws with the keywords of the matches, each once; `own` tells
  // whether the pattern of the other keywords alone matches anywhere.
  struct WordSearch final : detail::LetterWords {
    WordSearch(const LineRules& rules, bool levels, bool status, bool keywords,
               std::vector<std::string_view>& found)
        : r(rules), levels(levels), status(status), keywords(keywords), kws(found) {}

    void Word(std::string_view t, size_t b, size_t len) override {
      // Only words of a length and a first letter some word of the table has
      // are looked up.
      if (!(r.wordLengths >> std::min<size_t>(len, 63) & 1) ||
          !(r.wordFirsts >> ((t[b] | 0x20) - 'a') & 1)) {
        return;
      }
      const LineRules::Word* w = findWord(r, t.substr(b, len));
      if (w == nullptr) return;
      const size_t e = b + len;
      if (levels && !w->level.empty()) {
        if (f.level.empty()) f.level = w->level;
        f.alias = f.alias || w->alias;
      }
      if (status && w->status != 0 && f.status == 0) {
        f.status = strictStatusAfter(t, b, e, w->status);
      }
      if (!keywords || b < kwEnd) return;
      if (w->builtin >= 0) {
        addKeyword(kws, r.keywords[static_cast<size_t>(w->builtin)]);
        kwEnd = e;
      }
      for (uint32_t k : w->phrases) {
        size_t end;
        if (!phraseAt(t, b, r.keywords[k], end)) continue;
        f.own = true;
        if (w->builtin < 0) {
          addKeyword(kws, r.keywords[k]);
          kwEnd = end;
        }
        break;
      }
    }

    const LineRules& r;
    const bool levels, status, keywords;
    std::vector<std::string_view>& kws;
    WordFinds f;
    size_t kwEnd = 0;  // where the last keyword match ends
  };

  // The scan for a text ParseLine did not read (a JSON line's member). False,
  // kws as it was, when t holds a folded letter: RE2 answers then.
  static bool scanText(std::string_view t, WordSearch& ws) {
    const size_t had = ws.kws.size();
    const bool scanned = detail::ScanWords(t, [&](size_t b, size_t len, unsigned classes) {
      if (classes == detail::kLetter) ws.Word(t, b, len);
    });
    if (!scanned) ws.kws.resize(had);
    return scanned;
  }

  void keywords(const LineRules& r, std::string_view text, std::vector<std::string_view>& kws,
                bool wordScan) {
    if (!r.ownKeywords) {
      detail::AddBuiltinKeywords(text, kws);
      return;
    }
    if (!keyword) return;
    if (WordSearch ws(r, false, false, true, kws); wordScan && scanText(text, ws)) return;
    re2::StringPiece m;
    size_t pos = 0;
    while (pos < text.size() && keyword->Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
      std::string_view w = normalized(std::string_view(m.data(), m.size()));
      std::string_view found;
      if (r.refusedLongS && w == kRefusedLongS) found = kRefusedLongS;
      for (const auto& have : r.keywords) {
        if (found.empty() && have == w) found = have;
      }
      if (!found.empty()) {
        bool seen = false;
        for (std::string_view k : kws) seen = seen || k.data() == found.data();
        if (!seen) kws.push_back(found);
      }
      pos = static_cast<size_t>(m.data() + m.size() - text.data());
    }
  }
};

namespace {

RulePatterns& rulePatterns(const LineRules& r) {
  thread_local RulePatterns p;
  p.load(r);
  return p;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Decimal digits, saturating at the signed 64-bit maximum.
int64_t digitsValue(std::string_view s) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  for (char c : s) {
    int d = c - '0';
    if (v > (kMax - d) / 10) return kMax;
    v = v * 10 + d;
  }
  return v;
}

constexpr JSONLineSlot kLevelSlots[] = {kSlotLevel, kSlotSeverity, kSlotLvl, kSlotLogLevelFlat,
                                        kSlotLogLevelNested};
constexpr JSONLineSlot kStatusSlots[] = {kSlotStatus, kSlotStatusCode, kSlotHTTPStatusCodeFlat,
                                         kSlotHTTPStatusCodeNested};
constexpr JSONLineSlot kLatencySlots[] = {kSlotDurationMs, kSlotLatencyMs, kSlotElapsedMs,
                                          kSlotTookMs,     kSlotDuration,  kSlotLatency};
constexpr JSONLineSlot kTextSlots[] = {kSlotMsg, kSlotMessage, kSlotError, kSlotErr};

using Kind = JSONLineValue::Kind;

void fromJSON(const LineRules& r, RulePatterns& p, ParsedLine& out, bool wordScan) {
  const JSONLineFields& f = p.fields;
  for (JSONLineSlot s : kLevelSlots) {
    const JSONLineValue& v = f.slot[s];
    if (v.kind != Kind::kString) continue;
    out.Level = p.levelOf(r, JSONStringText(v, p.text));
    break;
  }
  for (JSONLineSlot s : kStatusSlots) {
    const JSONLineValue& v = f.slot[s];
    int64_t code;
    if (v.kind == Kind::kNumber && v.integer) {
      code = JSONNumberTrunc(v.raw);
    } else if (std::string_view txt;
               v.kind == Kind::kString && allDigits(txt = JSONStringText(v, p.text))) {
      code = digitsValue(txt);
    } else {
      continue;
    }
    out.HTTPCode = code >= 100 && code <= 599 ? code : 0;
    break;
  }
  for (JSONLineSlot s : kLatencySlots) {
    const JSONLineValue& v = f.slot[s];
    if (s == kSlotDuration || s == kSlotLatency) {
      int64_t ns;
      if (v.kind != Kind::kString || !ParseGoDuration(JSONStringText(v, p.text), ns) || ns < 0) {
        continue;
      }
      out.LatencyMs = ns / 1000000;
    } else {
      if (v.kind != Kind::kNumber || JSONNumberNegative(v.raw)) continue;
      out.LatencyMs = JSONNumberTrunc(v.raw);
    }
    out.HasLatency = true;
    break;
  }
  for (JSONLineSlot s : kTextSlots) {
    const JSONLineValue& v = f.slot[s];
    if (v.kind == Kind::kString) p.keywords(r, JSONStringText(v, p.text), out.ErrKW, wordScan);
  }
}

}  // namespace

bool ParseLine(std::string_view s, const LineRules& r, ParsedLine& out) {
  return RulePatterns::classify(s, r, out, true);
}

namespace detail {

bool ParseLineByPatterns(std::string_view s, const LineRules& r, ParsedLine& out) {
  return RulePatterns::classify(s, r, out, false);
}

}  // namespace detail

bool RulePatterns::classify(std::string_view s, const LineRules& r, ParsedLine& out,
                            bool wordScan) {
  if (r.isDefault) return ParseLine(s, out);
  RulePatterns& p = rulePatterns(r);
  if (r.jsonLines) {
    std::string_view t = trimSpace(s);
    if (t.size() >= 2 && t.front() == '{' && t.back() == '}' &&
        DecodeJSONLine(t, p.fields, p.scratch)) {
      out.Level = kLevels[5];
      out.HTTPCode = 0;
      out.LatencyMs = 0;
      out.HasLatency = false;
      out.ErrKW.clear();
      fromJSON(r, p, out, wordScan);
      return true;
    }
  }
  const bool ownSearch = r.ownKeywords && !r.extraKeywordPattern.empty();
  if (wordScan && (r.ownLevels || r.strictHTTP || ownSearch)) {
    p.found.clear();
    WordSearch ws(r, r.ownLevels, r.strictHTTP, ownSearch, p.found);
    bool scanned = false;
    if (!detail::ParseLineTellingWords(s, out, ws, scanned)) return false;
    if (scanned) {
      // As below: the level when an alias word occurs, the status when a
      // strict one does (never without a built-in one), the keywords when
      // one beyond the built-in ones does.
      if (ws.f.alias) out.Level = ws.f.level;
      if (r.strictHTTP) out.HTTPCode = out.HTTPCode != 0 ? ws.f.status : 0;
      if (ownSearch && ws.f.own) {
        out.ErrKW.assign(p.found.begin(), p.found.end());
      } else if (r.ownKeywords) {
        dropUnkept(r, out.ErrKW);
      }
      return true;
    }
  } else if (!ParseLine(s, out)) {
    return false;
  }
  if (!r.ownLevels && !r.strictHTTP && !r.ownKeywords) return true;
  std::string_view t = trimSpace(s);
  // Which searches the line needs. Without the pass (a set that could not be
  // built, or whose DFA ran out of memory on this line) every one runs.
  bool levelSearch = r.ownLevels;
  bool httpSearch = r.strictHTTP && out.HTTPCode != 0;
  bool keywordSearch = r.ownKeywords && !r.extraKeywordPattern.empty();
  if (p.set && (levelSearch || httpSearch || keywordSearch)) {
    p.hits.clear();
    RE2::Set::ErrorInfo info{RE2::Set::kNoError};
    if (p.set->Match(t, &p.hits, &info) || info.kind == RE2::Set::kNoError) {
      auto hit = [&](int e) {
        return e >= 0 && std::find(p.hits.begin(), p.hits.end(), e) != p.hits.end();
      };
      levelSearch = levelSearch && hit(p.aliasEntry);
      httpSearch = httpSearch && hit(p.strictEntry);
      keywordSearch = keywordSearch && hit(p.extraEntry);
    }
  }
  if (levelSearch) {
    // No alias word means the built-in level stands (a word's or the markers').
    re2::StringPiece m;
    if (p.level->Match(t, 0, t.size(), RE2::UNANCHORED, &m, 1)) {
      out.Level = p.levelOf(r, std::string_view(m.data(), m.size()));
    }
  }
  // Every strict match is also a match of the built-in rule, so a line
  // without a built-in status has no strict one either.
  if (r.strictHTTP) {
    re2::StringPiece m;
    out.HTTPCode = 0;
    if (httpSearch && p.http->Match(t, 0, t.size(), RE2::UNANCHORED, &m, 1)) {
      out.HTTPCode = atoiSafe(std::string_view(m.data() + m.size() - 3, 3));
    }
  }
  if (keywordSearch) {
    out.ErrKW.clear();
    p.keywords(r, t, out.ErrKW, false);
  } else if (r.ownKeywords) {
    // No keyword beyond the built-in ones occurs: the built-in search found
    // the same words, of which the list keeps some.
    dropUnkept(r, out.ErrKW);
  }
  return true;
}

}  // namespace quellan
