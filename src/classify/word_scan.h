// The one scan of a text's ASCII words (maximal runs of [0-9A-Za-z_], what
// RE2's \b tells from everything else) that both the built-in classifier and
// the configured rules answer their patterns from. Non-ASCII bytes and invalid
// sequences are no word bytes, for RE2's \b too.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// ScanWords one byte at a time: the reference the block scan is tested
// against, and the scan on targets without SSE2.
template <typename OnWord>
bool ScanWordsScalar(std::string_view t, OnWord&& onWord) {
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

#if defined(__SSE2__)

// The classes of 64 bytes, bit k of each mask for byte k.
struct WordBlock {
  uint64_t letter = 0, digit = 0, underscore = 0, foldLead = 0;
};

// Ors the classes of the 16 bytes at p, shifted down by `drop` bits (the
// bytes before the ones wanted), into b at bit `at`.
inline void AddWordChunk(const unsigned char* p, unsigned drop, unsigned at, WordBlock& b) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // a-z and A-Z, and only they, land in a-z once bit 5 is set; a range test
  // is one signed compare once the range is moved to start at -128.
  const __m128i lower = _mm_or_si128(x, _mm_set1_epi8(0x20));
  const __m128i letter = _mm_cmplt_epi8(
      _mm_add_epi8(lower, _mm_set1_epi8(static_cast<char>(0x80 - 'a'))),
      _mm_set1_epi8(static_cast<char>(0x80 + 26)));
  const __m128i digit = _mm_cmplt_epi8(
      _mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(0x80 - '0'))),
      _mm_set1_epi8(static_cast<char>(0x80 + 10)));
  const __m128i under = _mm_cmpeq_epi8(x, _mm_set1_epi8('_'));
  const __m128i fold = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(0xC5))),
                                    _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(0xE2))));
  auto bits = [&](__m128i m) {
    return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m)) >> drop) << at;
  };
  b.letter |= bits(letter);
  b.digit |= bits(digit);
  b.underscore |= bits(under);
  b.foldLead |= bits(fold);
}

// The classes of the `left` bytes at p (left < 64) of a text that starts at
// `text`; bits from `left` up are clear. Every load lies inside the text: a
// last part chunk is loaded as the 16 bytes that end where the text does, and
// only a text shorter than 16 bytes is copied.
inline WordBlock WordTail(const unsigned char* text, const unsigned char* p, size_t left) {
  WordBlock b;
  const unsigned char* end = p + left;
  unsigned at = 0;
  for (; left >= 16; left -= 16, p += 16, at += 16) AddWordChunk(p, 0, at, b);
  if (left == 0) return b;
  if (end - text >= 16) {
    AddWordChunk(end - 16, static_cast<unsigned>(16 - left), at, b);
  } else {
    unsigned char buf[16] = {};  // NUL is no word byte and no fold lead
    std::memcpy(buf, p, left);
    AddWordChunk(buf, 0, at, b);
  }
  return b;
}

// The or of the classes of the bytes in `run`.
inline unsigned WordClasses(const WordBlock& b, uint64_t run) {
  return static_cast<unsigned>((b.letter & run) != 0) * kLetter |
         static_cast<unsigned>((b.digit & run) != 0) * kDigit |
         static_cast<unsigned>((b.underscore & run) != 0) * kUnderscore;
}

#endif

// Whether t holds no byte from 0x80 up.
inline bool AllASCII(std::string_view t) {
  const auto* p = reinterpret_cast<const unsigned char*>(t.data());
  const size_t n = t.size();
#if defined(__SSE2__)
  if (n >= 16) {
    __m128i any = _mm_setzero_si128();
    size_t i = 0;
    auto at = [&](size_t k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)); };
    for (; i + 16 <= n; i += 16) any = _mm_or_si128(any, at(i));
    // The last part chunk as the 16 bytes that end the text.
    if (i < n) any = _mm_or_si128(any, at(n - 16));
    return _mm_movemask_epi8(any) == 0;
  }
#endif
  unsigned char any = 0;
  for (size_t i = 0; i < n; ++i) any |= p[i];
  return any < 0x80;
}

// Calls onWord(b, len, classes) for each word t[b, b + len) in order, with the
// or of its bytes' classes. False, stopped there, when t holds a folded
// letter: the caller then asks RE2.
//
// With SSE2 the bytes are classified 64 at a time into bit masks and the words
// found by counting zeros in them, so the cost goes with the number of words,
// not of bytes; a word may run on over any number of blocks.
template <typename OnWord>
bool ScanWords(std::string_view t, OnWord&& onWord) {
#if defined(__SSE2__)
  const auto* p = reinterpret_cast<const unsigned char*>(t.data());
  const size_t n = t.size();
  bool open = false;  // a word runs on from the block before, from `start`
  size_t start = 0;
  unsigned classes = 0;
  for (size_t base = 0; base < n; base += 64) {
    WordBlock b;
    if (n - base >= 64) {
      for (unsigned k = 0; k < 64; k += 16) AddWordChunk(p + base + k, 0, k, b);
    } else {
      b = WordTail(p, p + base, n - base);
    }
    uint64_t word = b.letter | b.digit | b.underscore;
    bool folded = false;
    // A folded letter ends the scan there; the words before it still count.
    for (uint64_t f = b.foldLead; f != 0; f &= f - 1) {
      const size_t at = base + static_cast<size_t>(std::countr_zero(f));
      if (FoldedLetterBytes(p + at, n - at)) {
        word &= (f & -f) - 1;
        folded = true;
        break;
      }
    }
    if (open) {
      const uint64_t ends = ~word;
      if (ends == 0) {
        classes |= WordClasses(b, ~uint64_t{0});
        continue;
      }
      const unsigned e = static_cast<unsigned>(std::countr_zero(ends));
      classes |= WordClasses(b, (uint64_t{1} << e) - 1);
      onWord(start, base + e - start, classes);
      open = false;
      word &= ~uint64_t{0} << e;
    }
    while (word != 0) {
      const unsigned s = static_cast<unsigned>(std::countr_zero(word));
      const uint64_t ends = ~word & (~uint64_t{0} << s);
      if (ends == 0) {
        open = true;
        start = base + s;
        classes = WordClasses(b, ~uint64_t{0} << s);
        break;
      }
      const unsigned e = static_cast<unsigned>(std::countr_zero(ends));
      onWord(base + s, size_t{e - s},
             WordClasses(b, (~uint64_t{0} << s) & ((uint64_t{1} << e) - 1)));
      word &= ~uint64_t{0} << e;
    }
    if (folded) return false;
  }
  // Only a full block leaves a word open: a tail's bits past the text are clear.
  if (open) onWord(start, n - start, classes);
  return true;
#else
  return ScanWordsScalar(t, onWord);
#endif
}

}  // namespace quellan::detail
