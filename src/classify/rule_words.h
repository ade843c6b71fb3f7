// What both halves of the configured rules need, the building of the rules and
// the classifying under them: the six level names, ASCII lower case, and the
// word table's hash.
#pragma once

#include <cstdint>
#include <string_view>

namespace quellan::detail {

inline constexpr std::string_view kLevels[] = {"INFO", "WARN", "ERROR", "DEBUG", "TRACE", "UNKNOWN"};

inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The word table's hash of a word of letters, letter case aside.
inline uint64_t wordHash(std::string_view w) {
  uint64_t h = 14695981039346656037ULL;
  for (char c : w) h = (h ^ static_cast<unsigned char>(c | 0x20)) * 1099511628211ULL;
  return h ^ (h >> 29);
}

}  // namespace quellan::detail
