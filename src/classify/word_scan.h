// The one scan of a text's ASCII words (maximal runs of [0-9A-Za-z_], what
// RE2's \b tells from everything else) that both the built-in classifier and
// the configured rules answer their patterns from. Non-ASCII bytes and invalid
// sequences are no word bytes, for RE2's \b too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quellan::detail {

// A byte's class, one bit each, so that the classes of a word's bytes or'ed
// together tell what the word holds. kFoldLead: the first byte of U+017F or
// U+212A, the two non-ASCII letters that case-insensitive matching folds onto
// ASCII ones.
enum WordByteClass : uint8_t { kNonWord = 0, kLetter = 1, kDigit = 2, kUnderscore = 4, kFoldLead = 8 };
inline constexpr uint8_t kWordBytes = kLetter | kDigit | kUnderscore;

inline constexpr std::array<uint8_t, 256> kWordByteClass = [] {
  std::array<uint8_t, 256> c{};
  for (int b = '0'; b <= '9'; ++b) c[b] = kDigit;
  for (int b = 'a'; b <= 'z'; ++b) c[b] = kLetter;
  for (int b = 'A'; b <= 'Z'; ++b) c[b] = kLetter;
  c['_'] = kUnderscore;
  c[0xC5] = kFoldLead;  // U+017F is C5 BF
  c[0xE2] = kFoldLead;  // U+212A is E2 84 AA
  return c;
}();

// [0-9A-Za-z_].
inline bool IsWordByte(unsigned char c) { return (kWordByteClass[c] & kWordBytes) != 0; }

// Whether the bytes at p (n of them left, p[0] a kFoldLead byte) encode
// U+017F or U+212A.
inline bool FoldedLetterBytes(const unsigned char* p, size_t n) {
  if (p[0] == 0xC5) return n >= 2 && p[1] == 0xBF;
  return n >= 3 && p[1] == 0x84 && p[2] == 0xAA;
}

// Calls onWord(b, len, classes) for each word t[b, b + len) in order, with the
// or of its bytes' classes. False, stopped there, when t holds a folded
// letter: the caller then asks RE2.
template <typename OnWord>
bool ScanWords(std::string_view t, OnWord&& onWord) {
  const auto* p = reinterpret_cast<const unsigned char*>(t.data());
  const size_t n = t.size();
  size_t i = 0;
  while (i < n) {
    uint8_t c = kWordByteClass[p[i]];
    if (c == kNonWord) {
      ++i;
      continue;
    }
    if (c == kFoldLead) {
      if (FoldedLetterBytes(p + i, n - i)) return false;
      ++i;
      continue;
    }
    const size_t b = i;
    unsigned classes = 0;
    do {
      classes |= c;
      ++i;
    } while (i < n && ((c = kWordByteClass[p[i]]) & kWordBytes) != 0);
    onWord(b, i - b, classes);
  }
  return true;
}

}  // namespace quellan::detail
