// Classification under configured rules. A plain line is first classified by
// the built-in ParseLine; only the parts a key changes are searched again, each
// with a pattern built from the configuration. A JSON line is read by its
// members instead, in one pass over the line.
#include "line_rules.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "json.h"
#include "json_line.h"
#include "text.h"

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
  std::vector<std::string> words;
  auto add = [&](const std::string& w) {
    std::string l = lowerASCII(w);
    for (const auto& have : words) {
      if (have == l) return;
    }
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
    // Longer phrases first: where "circuit" and "circuit open" both start,
    // the whole phrase is the match.
    std::vector<std::string> own(r->keywords.begin() + static_cast<std::ptrdiff_t>(builtins),
                                 r->keywords.end());
    std::stable_sort(own.begin(), own.end(), [](const std::string& a, const std::string& b) {
      return a.size() > b.size();
    });
    std::string extras;
    for (const auto& w : own) {
      if (!alts.empty()) alts += '|';
      appendCaselessWord(alts, w);
      if (!extras.empty()) extras += '|';
      appendCaselessWord(extras, w);
    }
    if (!extras.empty()) r->extraKeywordPattern = R"(\b(?:)" + extras + R"()\b)";
    r->keywordPattern = R"(\b(?:)" + alts + R"()\b)";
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
  std::string text;  // a decoded string value
  std::string norm;  // a match in lower case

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

  void keywords(const LineRules& r, std::string_view text, std::vector<std::string_view>& kws) {
    if (!r.ownKeywords) {
      detail::AddBuiltinKeywords(text, kws);
      return;
    }
    if (!keyword) return;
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

void fromJSON(const LineRules& r, RulePatterns& p, ParsedLine& out) {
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
    if (v.kind == Kind::kString) p.keywords(r, JSONStringText(v, p.text), out.ErrKW);
  }
}

}  // namespace

bool ParseLine(std::string_view s, const LineRules& r, ParsedLine& out) {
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
      fromJSON(r, p, out);
      return true;
    }
  }
  if (!ParseLine(s, out)) return false;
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
    p.keywords(r, t, out.ErrKW);
  } else if (r.ownKeywords) {
    // No keyword beyond the built-in ones occurs: the built-in search found
    // the same words, of which the list keeps some.
    auto dropped = [&](std::string_view kw) {
      std::string_view word = kw == kRefusedLongS ? std::string_view("refused") : kw;
      return std::find(r.keptBuiltins.begin(), r.keptBuiltins.end(), word) == r.keptBuiltins.end();
    };
    out.ErrKW.erase(std::remove_if(out.ErrKW.begin(), out.ErrKW.end(), dropped), out.ErrKW.end());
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
