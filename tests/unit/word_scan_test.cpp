// Tests for the word scan: the block scan against the byte-at-a-time one on
// texts made to put words, folded letters and odd bytes on every block edge.
#include "classify/word_scan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "test_util.h"

namespace quellan::detail {
namespace {

struct Scan {
  bool complete = false;
  std::vector<std::tuple<size_t, size_t, unsigned>> words;  // b, len, classes
  bool operator==(const Scan&) const = default;
};

template <bool kScalar>
Scan scan(std::string_view t) {
  Scan s;
  auto onWord = [&](size_t b, size_t len, unsigned classes) {
    s.words.emplace_back(b, len, classes);
  };
  s.complete = kScalar ? ScanWordsScalar(t, onWord) : ScanWords(t, onWord);
  return s;
}

// Both scans, and AllASCII, over `text` held in an allocation of exactly its
// size, so that AddressSanitizer sees any read past its end. Also checks the
// scalar scan's own contract, so the two cannot agree on nonsense.
void expectSameScan(const std::string& text) {
  auto own = std::make_unique<char[]>(text.size() + (text.empty() ? 1 : 0));
  std::memcpy(own.get(), text.data(), text.size());
  const std::string_view t(own.get(), text.size());
  const Scan want = scan<true>(t);
  const Scan got = scan<false>(t);
  size_t end = 0;
  for (const auto& [b, len, classes] : want.words) {
    ASSERT_GT(len, 0u);
    ASSERT_GE(b, end);
    end = b + len;
    ASSERT_LE(end, t.size());
  }
  bool ascii = true;
  for (unsigned char c : t) ascii = ascii && c < 0x80;
  EXPECT_EQ(AllASCII(t), ascii) << "text: \"" << quellan::testing::Escaped(t, 300) << "\"";
  EXPECT_EQ(got, want) << "text: \"" << quellan::testing::Escaped(t, 300) << "\" got " << got.words.size()
                       << " words, complete " << got.complete << "; want " << want.words.size()
                       << ", complete " << want.complete;
}

// The bytes every generated text is drawn from: each class, both folded
// letters' bytes, the bytes around the class ranges, high bytes and NUL.
constexpr unsigned char kAlphabet[] = {
    'a',  'Z',  'q',  'A',  'z',  '0',  '9',  '5',  '_',  ' ',  ' ',  '=',  '/',  '@',
    '[',  '`',  '{',  ':',  '\t', 0x00, 0x7F, 0x80, 0xFF, 0xC5, 0xBF, 0xE2, 0x84, 0xAA,
    0xC3, 0xA9, 0xE1, 0xC1, 0xDA, 0xFA, 0x9A, 0x8A, 0xD0, 0xB0, 'x',  'k',  '1',  '-'};

std::string randomText(std::mt19937& rng, size_t n) {
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 1);
  // Some texts mostly words, some mostly separators, so runs of every length occur.
  std::bernoulli_distribution wordy(std::uniform_real_distribution<double>(0.1, 0.9)(rng));
  std::string s(n, ' ');
  for (char& c : s) {
    unsigned char b = kAlphabet[pick(rng)];
    if (wordy(rng)) b = "ab_Z9"[pick(rng) % 5];
    c = static_cast<char>(b);
  }
  return s;
}

TEST(WordScanTest, EveryLengthUpTo200) {
  std::mt19937 rng(29);
  for (size_t n = 0; n <= 200; ++n) {
    SCOPED_TRACE("length " + std::to_string(n));
    for (int k = 0; k < 40; ++k) expectSameScan(randomText(rng, n));
    expectSameScan(std::string(n, 'w'));
    expectSameScan(std::string(n, ' '));
    expectSameScan(std::string(n, '\0'));
    expectSameScan(std::string(n, '\xFF'));
  }
}

// A word [b, e) of each class mix in a text of each length, with b and e on
// and beside the edges of 16-byte chunks and 64-byte blocks.
TEST(WordScanTest, WordsOnBlockEdges) {
  const size_t edges[] = {0, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 127, 128, 129};
  const std::string fills[] = {"abcDEF", "1234567", "a_1", "___", "9x"};
  for (size_t n : {16, 32, 63, 64, 65, 100, 128, 129, 140}) {
    for (size_t b : edges) {
      for (size_t e : edges) {
        if (e <= b || e > n) continue;
        for (const std::string& fill : fills) {
          for (char around : {' ', '\xC5', '\0'}) {
            std::string s(n, around);
            for (size_t i = b; i < e; ++i) s[i] = fill[(i - b) % fill.size()];
            SCOPED_TRACE("n " + std::to_string(n) + " word [" + std::to_string(b) + ", " +
                         std::to_string(e) + ")");
            expectSameScan(s);
            // A second word right after one separator.
            if (e + 1 < n) {
              s[e + 1] = '7';
              expectSameScan(s);
            }
          }
        }
      }
    }
  }
}

// Each folded letter, and each of its cut-short or wrong forms, at every
// position of texts of words, the last one and two bytes included.
TEST(WordScanTest, FoldLeadsAtEveryPosition) {
  const std::string forms[] = {"\xC5\xBF",     "\xE2\x84\xAA", "\xC5",
                               "\xE2",         "\xE2\x84",     "\xC5\xBE",
                               "\xE2\x84\xAB", "\xE2\x85\xAA", "\xC5\xC5\xBF"};
  std::mt19937 rng(212);
  for (size_t n : {1, 2, 3, 15, 16, 17, 31, 32, 33, 63, 64, 65, 66, 127, 128, 130, 200}) {
    const std::string base = randomText(rng, n);
    const std::string words(n, 'w');
    for (const std::string& form : forms) {
      for (size_t at = 0; at < n; ++at) {
        for (const std::string* text : {&base, &words}) {
          std::string s = *text;
          s.replace(at, std::min(form.size(), n - at), form.substr(0, n - at));
          SCOPED_TRACE("n " + std::to_string(n) + " at " + std::to_string(at));
          expectSameScan(s);
        }
      }
    }
  }
}

// Lines past 64 KiB: one word over a thousand blocks, mixed classes in its
// last block, a folded letter deep inside, and random text.
TEST(WordScanTest, LongLines) {
  std::mt19937 rng(65536);
  for (size_t n : {65535, 65536, 65537, 70001, 200000}) {
    SCOPED_TRACE("length " + std::to_string(n));
    std::string word(n, 'L');
    expectSameScan(word);
    word[n - 3] = '4';
    expectSameScan(word);
    word[n / 2] = '_';
    expectSameScan(word);
    word.replace(n - 70, 2, "\xC5\xBF");
    expectSameScan(word);
    expectSameScan(randomText(rng, n));
  }
}

TEST(WordScanTest, RandomTexts) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> len(0, 600);
  for (int k = 0; k < 20000; ++k) expectSameScan(randomText(rng, len(rng)));
}

}  // namespace
}  // namespace quellan::detail
