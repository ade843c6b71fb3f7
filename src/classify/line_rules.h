// Classification rules beyond the built-in ones: JSON lines read as objects,
// a team's own error keywords and level words, a stricter HTTP status rule.
// The configuration keys are checked when the file is loaded; the rules are
// built from them once, before any line is classified, and only read after.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "classify/parser.h"
#include "base/status.h"

namespace quellan {

// The configuration keys as loaded. The defaults are today's built-in rules.
struct LineRuleKeys {
  bool JSONLines = false;                                 // "json_lines"
  std::optional<std::vector<std::string>> ErrorKeywords;  // "error_keywords": replaces the seven
  std::vector<std::string> ErrorKeywordsAdd;              // "error_keywords_add"
  // "level_aliases": word and level, in the file's order; a word given again
  // (in any letter case) holds the place of its first entry and its last level.
  std::vector<std::pair<std::string, std::string>> LevelAliases;
  std::string HTTPStatusRule = "any";  // "http_status_rule": "any" or "strict"

  bool operator==(const LineRuleKeys&) const = default;
  // True when no key changes a built-in rule.
  bool Default() const;
};

// Checks of single values, each naming the key as written in the file. An
// error keyword is one or more words of ASCII letters separated by single
// blanks; an alias is one word of ASCII letters and names one of the six
// levels (any letter case); the status rule is "any" or "strict".
Status CheckErrorKeyword(std::string_view key, std::string_view word);
Status CheckLevelAlias(std::string_view key, std::string_view word, std::string_view level);
Status CheckHTTPStatusRule(std::string_view key, std::string_view rule);
// Every value of `k`, under the keys' own names.
Status CheckLineRuleKeys(const LineRuleKeys& k);

// Puts an alias into the list: a word already there (letters compared without
// regard to case) takes the new level in its place.
void SetLevelAlias(std::vector<std::pair<std::string, std::string>>& aliases, std::string word,
                   std::string level);

// The effective rules. Immutable once built; shared by every classifying thread.
class LineRules {
 public:
  LineRules(const LineRules&) = delete;
  LineRules& operator=(const LineRules&) = delete;

  bool IsDefault() const { return isDefault; }
  bool JSONLines() const { return jsonLines; }
  bool StrictHTTP() const { return strictHTTP; }

  // The level words, lower case, with the level each gives.
  const std::vector<std::pair<std::string, std::string_view>>& LevelWords() const {
    return levelWords;
  }
  // The error keywords as reported: lower case, built-in ones first.
  const std::vector<std::string>& Keywords() const { return keywords; }

  // The rules as one indented JSON object / as lines of text, for showing
  // what a configuration does.
  std::string JSON() const;
  std::string Text() const;

 private:
  friend std::pair<std::shared_ptr<const LineRules>, Status> NewLineRules(const LineRuleKeys& k);
  friend bool ParseLine(std::string_view s, const LineRules& rules, ParsedLine& out);
  friend struct RulePatterns;
  LineRules() = default;

  uint64_t id = 0;  // tells one rules object from another in per-thread caches
  bool isDefault = true;
  bool jsonLines = false;
  bool strictHTTP = false;
  bool ownLevels = false;     // aliases given: level words searched with them
  bool ownKeywords = false;   // the keyword list differs from the built-in seven
  bool refusedLongS = false;  // "refused" is matched as the built-in rule does, long s and all
  std::vector<std::pair<std::string, std::string_view>> levelWords;
  std::vector<std::string> keywords;
  std::string levelPattern;
  std::string keywordPattern;
  // What one pass over a line asks before any search: whether an alias word,
  // a strict status or a keyword other than the built-in ones occurs at all.
  std::string aliasPattern;
  std::string extraKeywordPattern;
  std::vector<std::string> keptBuiltins;  // the built-in keywords still in the list

  // The words the keys look for, for answering them by one scan of a line's
  // ASCII words: a hash table of lower-case words, each with what it starts.
  struct Word {
    std::string word;               // lower case; empty: a free slot
    std::string_view level;         // the level the word gives; empty: no level word
    bool alias = false;             // an alias word: with one in the line the level is searched
    int builtin = -1;               // the kept built-in keyword it is, as an index of keywords
    std::vector<uint32_t> phrases;  // the own keywords it starts, longest first
    uint8_t status = 0;             // the strict rule's names: 1 status, 2 code, 3 HTTP
  };
  std::vector<Word> wordTable;  // a power of two of slots
  uint64_t wordLengths = 0;     // bit n: a word of n letters (63: 63 or more) is in the table
  uint32_t wordFirsts = 0;      // bit n: a word starting with the n-th letter is
};

// The rules for `k`, or the error of CheckLineRuleKeys.
std::pair<std::shared_ptr<const LineRules>, Status> NewLineRules(const LineRuleKeys& k);

// The built-in rules (every key at its default).
const std::shared_ptr<const LineRules>& DefaultLineRules();

// ParseLine under `rules`. With default rules it is ParseLine itself.
bool ParseLine(std::string_view s, const LineRules& rules, ParsedLine& out);

namespace detail {
// The same classification with the keys' words found by RE2 on every line,
// as ParseLine does on a line holding a letter that case folding maps onto an
// ASCII one.
bool ParseLineByPatterns(std::string_view s, const LineRules& rules, ParsedLine& out);
}  // namespace detail

}  // namespace quellan
