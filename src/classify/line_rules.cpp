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
#include <unordered_map>
#include <unordered_set>

#include "base/json.h"
#include "classify/json_line.h"
#include "base/text.h"

namespace quellan {

namespace {

constexpr std::string_view kLevels[] = {"INFO", "WARN", "ERROR", "DEBUG", "TRACE", "UNKNOWN"};
constexpr std::pair<std::string_view, std::string_view> kBuiltinLevelWords[] = {
    {"info", "INFO"},   {"warn", "WARN"},   {"warning", "WARN"},
    {"error", "ERROR"}, {"debug", "DEBUG"}, {"trace", "TRACE"},
};
constexpr std::string_view kBuiltinKeywords[] = {"timeout", "panic",       "exception", "failed",
                                                 "refused", "unreachable", "denied"};
// The built-in rule folds the long s onto s and reports it as written.
constexpr std::string_view kRefusedLongS = "refu\u017Fed";

// A status counts only after an access log's protocol and quote, or after a
// status= / status: / code= name.
constexpr const char* kStrictHTTPPattern =
    R"(\b(?:HTTP/\d\.\d"\s+|[sS][tT][aA][tT][uU][sS]\s*[=:]\s*|[cC][oO][dD][eE]\s*=\s*)([1-5]\d\d)\b)";

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::string quoted(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

Status invalid(std::string_view key, const std::string& why) {
  return Status::Error("invalid value in field " + quoted(key) + ": " + why);
}

// The word's letters in either case, and nothing else: no Unicode folding.
void appendCaselessWord(std::string& re, std::string_view word) {
  for (char c : word) {
    if (c == ' ') {
      re += "\\s+";
    } else {
      char l = lower(c);
      re += '[';
      re += l;
      re += static_cast<char>(l - 32);
      re += ']';
    }
  }
}

std::string_view canonicalLevel(std::string_view level) {
  std::string up(level);
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  for (std::string_view l : kLevels) {
    if (l == up) return l;
  }
  return {};
}

bool isBuiltinKeyword(std::string_view w) {
  for (std::string_view b : kBuiltinKeywords) {
    if (b == w) return true;
  }
  return false;
}

std::atomic<uint64_t> nextRulesID{1};

// RE2's \s: no vertical tab.
bool isReSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The scan's classes of bytes: [A-Za-z], the other word bytes [0-9_], the
// first bytes of the folded letters' encodings, the rest.
enum : uint8_t { kNoWord = 0, kLetters = 1, kOtherWord = 2, kAnyWord = 3, kFoldLead = 4 };
constexpr std::array<uint8_t, 256> kScanClass = [] {
  std::array<uint8_t, 256> c{};
  for (int b = '0'; b <= '9'; ++b) c[b] = kOtherWord;
  for (int b = 'a'; b <= 'z'; ++b) c[b] = kLetters;
  for (int b = 'A'; b <= 'Z'; ++b) c[b] = kLetters;
  c['_'] = kOtherWord;
  c[0xC5] = kFoldLead;  // U+017F is C5 BF
  c[0xE2] = kFoldLead;  // U+212A is E2 84 AA
  return c;
}();

// [0-9A-Za-z_], what RE2's \b tells from everything else.
bool isWordByte(unsigned char c) { return (kScanClass[c] & kAnyWord) != 0; }

// The word table's hash of a word of letters, letter case aside.
uint64_t wordHash(std::string_view w) {
  uint64_t h = 14695981039346656037ULL;
  for (char c : w) h = (h ^ static_cast<unsigned char>(c | 0x20)) * 1099511628211ULL;
  return h ^ (h >> 29);
}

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
  if (i + 3 < t.size() && isWordByte(static_cast<unsigned char>(t[i + 3]))) return 0;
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
  if (j < n && isWordByte(static_cast<unsigned char>(t[j]))) return false;
  end = j;
  return true;
}

}  // namespace

bool LineRuleKeys::Default() const {
  return !JSONLines && !ErrorKeywords && ErrorKeywordsAdd.empty() && LevelAliases.empty() &&
         HTTPStatusRule == "any";
}

Status CheckErrorKeyword(std::string_view key, std::string_view word) {
  bool ok = !word.empty() && word.front() != ' ' && word.back() != ' ';
  for (size_t i = 0; ok && i < word.size(); ++i) {
    if (word[i] == ' ') {
      ok = word[i + 1] != ' ';
    } else {
      ok = isLetter(word[i]);
    }
  }
  if (ok) return Status();
  return invalid(
      key, quoted(word) + " is not a keyword (want ASCII letters, words separated by one blank)");
}

Status CheckLevelAlias(std::string_view key, std::string_view word, std::string_view level) {
  bool ok = !word.empty();
  for (char c : word) ok = ok && isLetter(c);
  if (!ok) return invalid(key, quoted(word) + " is not a level word (want ASCII letters only)");
  if (canonicalLevel(level).empty()) {
    return invalid(key, quoted(word) + " names the level " + quoted(level) +
                            ", which is not one of INFO, WARN, ERROR, DEBUG, TRACE, UNKNOWN");
  }
  return Status();
}

Status CheckHTTPStatusRule(std::string_view key, std::string_view rule) {
  if (rule == "any" || rule == "strict") return Status();
  return invalid(key, "unknown rule " + quoted(rule) + " (want \"any\" or \"strict\")");
}

Status CheckLineRuleKeys(const LineRuleKeys& k) {
  if (k.ErrorKeywords) {
    for (const auto& w : *k.ErrorKeywords) {
      if (Status st = CheckErrorKeyword("error_keywords", w); !st.ok()) return st;
    }
  }
  for (const auto& w : k.ErrorKeywordsAdd) {
    if (Status st = CheckErrorKeyword("error_keywords_add", w); !st.ok()) return st;
  }
  for (const auto& [w, l] : k.LevelAliases) {
    if (Status st = CheckLevelAlias("level_aliases", w, l); !st.ok()) return st;
  }
  return CheckHTTPStatusRule("http_status_rule", k.HTTPStatusRule);
}

void SetLevelAlias(std::vector<std::pair<std::string, std::string>>& aliases, std::string word,
                   std::string level) {
  std::string folded = lowerASCII(word);
  for (auto& [w, l] : aliases) {
    if (lowerASCII(w) == folded) {
      l = std::move(level);
      return;
    }
  }
  aliases.emplace_back(std::move(word), std::move(level));
}

std::pair<std::shared_ptr<const LineRules>, Status> NewLineRules(const LineRuleKeys& k) {
  if (Status st = CheckLineRuleKeys(k); !st.ok()) return {nullptr, st};
  std::shared_ptr<LineRules> r(new LineRules());
  r->id = nextRulesID.fetch_add(1);
  r->isDefault = k.Default();
  r->jsonLines = k.JSONLines;
  r->strictHTTP = k.HTTPStatusRule == "strict";

  // Level words: the built-in ones, then the aliases; an alias of a built-in
  // word gives that word its level.
  for (const auto& [w, l] : kBuiltinLevelWords) r->levelWords.emplace_back(w, l);
  for (const auto& [w, l] : k.LevelAliases) {
    std::string word = lowerASCII(w);
    std::string_view level = canonicalLevel(l);
    bool replaced = false;
    for (auto& e : r->levelWords) {
      if (e.first == word) {
        e.second = level;
        replaced = true;
      }
    }
    if (!replaced) r->levelWords.emplace_back(std::move(word), level);
  }
  r->ownLevels = !k.LevelAliases.empty();
  if (r->ownLevels) {
    std::string own;
    for (const auto& [w, l] : k.LevelAliases) {
      own += '|';
      appendCaselessWord(own, lowerASCII(w));
    }
    r->levelPattern = R"(\b(?:(?i:INFO|WARN|WARNING|ERROR|DEBUG|TRACE))" + own + R"()\b)";
    r->aliasPattern = R"(\b(?:)" + own.substr(1) + R"()\b)";
  }

  // Error keywords, each once (letters compared without regard to case).
  // A set, not a scan of the list: a list of 100,000 words is built at a
  // reload on the main thread.
  std::vector<std::string> words;
  std::unordered_set<std::string> seenWords;
  auto add = [&](const std::string& w) {
    std::string l = lowerASCII(w);
    if (!seenWords.insert(l).second) return;
    words.push_back(std::move(l));
  };
  if (k.ErrorKeywords) {
    for (const auto& w : *k.ErrorKeywords) add(w);
  } else {
    for (std::string_view w : kBuiltinKeywords) add(std::string(w));
  }
  for (const auto& w : k.ErrorKeywordsAdd) add(w);
  // Built-in words first, in their own order, so the list reads the same
  // however it was given.
  for (std::string_view b : kBuiltinKeywords) {
    for (const auto& w : words) {
      if (w == b) r->keywords.push_back(w);
    }
  }
  size_t builtins = r->keywords.size();
  r->keptBuiltins.assign(r->keywords.begin(), r->keywords.end());
  for (const auto& w : words) {
    if (!isBuiltinKeyword(w)) r->keywords.push_back(w);
  }
  r->ownKeywords = !(builtins == std::size(kBuiltinKeywords) && r->keywords.size() == builtins);
  r->refusedLongS = false;
  // The own keywords, longer phrases first: where "circuit" and "circuit open"
  // both start, the whole phrase is the match, for the pattern and the word
  // table alike.
  std::vector<uint32_t> ownOrder;
  for (size_t i = builtins; i < r->keywords.size(); ++i)
    ownOrder.push_back(static_cast<uint32_t>(i));
  std::stable_sort(ownOrder.begin(), ownOrder.end(), [&](uint32_t a, uint32_t b) {
    return r->keywords[a].size() > r->keywords[b].size();
  });
  if (r->ownKeywords && !r->keywords.empty()) {
    // Built-in words keep the built-in rule's Unicode case folding; the
    // others match their ASCII letters in either case.
    std::string alts;
    if (builtins > 0) {
      alts = "(?i:";
      for (size_t i = 0; i < builtins; ++i) {
        if (i > 0) alts += '|';
        alts += r->keywords[i];
        if (r->keywords[i] == "refused") r->refusedLongS = true;
      }
      alts += ')';
    }
    std::string extras;
    for (uint32_t i : ownOrder) {
      const std::string& w = r->keywords[i];
      if (!alts.empty()) alts += '|';
      appendCaselessWord(alts, w);
      if (!extras.empty()) extras += '|';
      appendCaselessWord(extras, w);
    }
    if (!extras.empty()) r->extraKeywordPattern = R"(\b(?:)" + extras + R"()\b)";
    r->keywordPattern = R"(\b(?:)" + alts + R"()\b)";
  }

  // The word table: every search above starts at a word of letters that
  // stands alone (\b on both sides), so on a line without a folded letter a
  // lookup of each of the line's ASCII words answers it.
  std::vector<LineRules::Word> entries;
  std::unordered_map<std::string, size_t> entryAt;
  auto entry = [&](std::string_view w) -> LineRules::Word& {
    auto [it, fresh] = entryAt.try_emplace(std::string(w), entries.size());
    if (fresh) entries.emplace_back().word = std::string(w);
    return entries[it->second];
  };
  if (r->ownLevels) {
    for (const auto& [w, l] : r->levelWords) entry(w).level = l;
    for (const auto& [w, l] : k.LevelAliases) entry(lowerASCII(w)).alias = true;
  }
  // The kept built-in words too when the list holds only some of the seven:
  // a JSON line's member texts are searched with the pattern all the same.
  if (!r->keywordPattern.empty()) {
    for (size_t i = 0; i < builtins; ++i) entry(r->keywords[i]).builtin = static_cast<int>(i);
    for (uint32_t i : ownOrder) {
      const std::string& kw = r->keywords[i];
      entry(std::string_view(kw).substr(0, kw.find(' '))).phrases.push_back(i);
    }
  }
  if (r->strictHTTP) {
    entry("status").status = 1;
    entry("code").status = 2;
    entry("http").status = 3;
  }
  if (!entries.empty()) {
    size_t slots = 8;
    while (slots < entries.size() * 2) slots *= 2;
    r->wordTable.resize(slots);
    for (auto& e : entries) {
      size_t at = wordHash(e.word) & (slots - 1);
      while (!r->wordTable[at].word.empty()) at = (at + 1) & (slots - 1);
      r->wordLengths |= uint64_t{1} << std::min<size_t>(e.word.size(), 63);
      r->wordFirsts |= uint32_t{1} << (e.word[0] - 'a');
      r->wordTable[at] = std::move(e);
    }
  }
  return {std::move(r), Status()};
}

const std::shared_ptr<const LineRules>& DefaultLineRules() {
  static const std::shared_ptr<const LineRules> rules = NewLineRules(LineRuleKeys{}).first;
  return rules;
}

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
    const auto* p = reinterpret_cast<const unsigned char*>(t.data());
    const size_t n = t.size();
    size_t i = 0;
    while (i < n) {
      uint8_t c = kScanClass[p[i]];
      if (c == kNoWord) {
        ++i;
        continue;
      }
      if (c == kFoldLead) {
        if (detail::FoldedLetterAt(t, i)) {
          ws.kws.resize(had);
          return false;
        }
        ++i;
        continue;
      }
      const size_t b = i;
      unsigned kinds = 0;
      do {
        kinds |= c;
        ++i;
      } while (i < n && ((c = kScanClass[p[i]]) & kAnyWord) != 0);
      if (kinds == kLetters) ws.Word(t, b, i - b);
    }
    return true;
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

namespace {

void appendJSONList(std::string& out, std::string_view indent,
                    std::initializer_list<std::string_view> items) {
  out += '[';
  bool first = true;
  for (std::string_view i : items) {
    out += first ? "\n" : ",\n";
    first = false;
    out += indent;
    out += "  ";
    json::AppendString(out, i);
  }
  if (!first) {
    out += '\n';
    out += indent;
  }
  out += ']';
}

}  // namespace

// Indented as the agent's other documents are: a member a line, two blanks a level.
std::string LineRules::JSON() const {
  std::string out = "{\n  \"json_lines\": ";
  out += jsonLines ? "true" : "false";
  out += ",\n  \"level_words\": {";
  for (size_t i = 0; i < levelWords.size(); ++i) {
    out += i == 0 ? "\n    " : ",\n    ";
    json::AppendString(out, levelWords[i].first);
    out += ": ";
    json::AppendString(out, levelWords[i].second);
  }
  out += "\n  },\n  \"error_keywords\": [";
  for (size_t i = 0; i < keywords.size(); ++i) {
    out += i == 0 ? "\n    " : ",\n    ";
    json::AppendString(out, keywords[i]);
  }
  out += keywords.empty() ? "]" : "\n  ]";
  out += ",\n  \"http_status_rule\": ";
  out += strictHTTP ? "\"strict\"" : "\"any\"";
  if (jsonLines) {
    out += ",\n  \"json_members\": {\n    \"level\": ";
    appendJSONList(out, "    ", {"level", "severity", "lvl", "log.level"});
    out += ",\n    \"status\": ";
    appendJSONList(out, "    ", {"status", "status_code", "http.status_code"});
    out += ",\n    \"latency_ms\": ";
    appendJSONList(out, "    ", {"duration_ms", "latency_ms", "elapsed_ms", "took_ms"});
    out += ",\n    \"latency_duration\": ";
    appendJSONList(out, "    ", {"duration", "latency"});
    out += ",\n    \"keywords\": ";
    appendJSONList(out, "    ", {"msg", "message", "error", "err"});
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

std::string LineRules::Text() const {
  std::string out = "json_lines: ";
  out += jsonLines ? "true (a line that is a JSON object is read by its members: level from "
                     "level, severity, lvl, log.level; status from status, status_code, "
                     "http.status_code; latency from duration_ms, latency_ms, elapsed_ms, "
                     "took_ms, duration, latency; keywords in msg, message, error, err)\n"
                   : "false\n";
  out += "level words:";
  for (const auto& [word, level] : levelWords) {
    out += ' ';
    out += word;
    out += '=';
    out += level;
  }
  out += "\nerror keywords:";
  if (keywords.empty()) out += " (none)";
  for (const auto& k : keywords) {
    out += " \"";
    out += k;
    out += '"';
  }
  out += "\nhttp_status_rule: ";
  out += strictHTTP ? "strict (a status counts after HTTP/x.y\" and blanks, after status=, "
                      "status: or code=, or as a JSON line's status member)\n"
                    : "any (the first whole-word number from 100 to 599)\n";
  return out;
}

}  // namespace quellan
