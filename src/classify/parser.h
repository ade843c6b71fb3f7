// Classifies one log line: severity level, HTTP status, latency, error keywords.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quellan {

struct ParsedLine {
  // One of "INFO", "WARN", "ERROR", "DEBUG", "TRACE", "UNKNOWN"; points at static text.
  std::string_view Level = "UNKNOWN";
  int64_t HTTPCode = 0;     // 100..599, or 0 when the line has none
  int64_t LatencyMs = 0;    // 0 when the line has none
  bool HasLatency = false;  // the latency pattern matched, 0 ms included
  // Distinct keywords in lower case, in no particular order; point at static text.
  std::vector<std::string_view> ErrKW;
};

// ok is false exactly when `s` holds nothing but white space. Pure; safe to call
// from any number of threads.
bool ParseLine(std::string_view s, ParsedLine& out);

namespace detail {
// The same classification with every pattern searched in full, without the
// one-pass selection; what ParseLine falls back on when that pass cannot run.
bool ParseLineBySearch(std::string_view s, ParsedLine& out);

// Told by ParseLineTellingWords of each word of letters (a maximal run of
// [0-9A-Za-z_] holding letters only) of the trimmed line, in order:
// t[b, b + len) with t the whole trimmed line.
class LetterWords {
 public:
  virtual void Word(std::string_view t, size_t b, size_t len) = 0;

 protected:
  ~LetterWords() = default;
};

// ParseLine, telling `words` of the line's words of letters as its one scan
// of the line's words meets them. `scanned` is false when the line was not
// read by that scan (it holds a folded letter, or nothing but white space):
// `words` was then told of none or only some.
bool ParseLineTellingWords(std::string_view s, ParsedLine& out, LetterWords& words, bool& scanned);

// Whether the bytes at t[i] encode U+017F or U+212A, the two non-ASCII letters
// that case-insensitive matching folds onto ASCII ones.
bool FoldedLetterAt(std::string_view t, size_t i);

// Adds the built-in error keywords found in `text` (untrimmed) to `kws`, each
// once, as ParseLine reports them.
void AddBuiltinKeywords(std::string_view text, std::vector<std::string_view>& kws);
}  // namespace detail

// Decimal digits from the start of `s`, wrapping in 64 bits; 0 when none.
int64_t atoiSafe(std::string_view s);

}  // namespace quellan
