// The configured classification rules: their keys checked, the rules built
// from them once (patterns and the word table), and shown as JSON or text.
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
#include "classify/rule_words.h"

namespace quellan {

namespace {

using detail::kLevels;
using detail::lower;
using detail::wordHash;

constexpr std::pair<std::string_view, std::string_view> kBuiltinLevelWords[] = {
    {"info", "INFO"},   {"warn", "WARN"},   {"warning", "WARN"},
    {"error", "ERROR"}, {"debug", "DEBUG"}, {"trace", "TRACE"},
};
constexpr std::string_view kBuiltinKeywords[] = {"timeout", "panic",       "exception", "failed",
                                                 "refused", "unreachable", "denied"};

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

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
