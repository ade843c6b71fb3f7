// Classifying under the keys allocates nothing once a thread has seen the lines: JSON lines
// (the decoder's stack, decoded texts and the keyword list reuse their storage) and plain lines. A
// binary of its own, since it replaces the global allocation functions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "corpus.h"
#include "classify/line_rules.h"

// g++ pairs the replaced operator delete with the library's operator new
// when it inlines an allocator, and warns about free() on its result.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
thread_local bool counting = false;
thread_local size_t allocations = 0;
}  // namespace

// Every form that pairs with the plain delete is replaced, so that no
// allocation of the library's meets a release of ours (the aligned forms pair
// among themselves and stay the library's).
namespace {
void* counted(std::size_t n) noexcept {
  if (counting) ++allocations;
  return std::malloc(n ? n : 1);
}
}  // namespace

void* operator new(std::size_t n) {
  if (void* p = counted(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = counted(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace quellan {
namespace {

TEST(JSONLines, NoAllocationPerLineInSteadyState) {
  LineRuleKeys k;
  k.JSONLines = true;
  LineRuleKeys all = k;
  all.ErrorKeywordsAdd = {"OOMKilled", "circuit open"};
  all.LevelAliases = {{"CRIT", "ERROR"}};
  all.HTTPStatusRule = "strict";
  std::vector<std::string> lines = corpus::JSONLines(2000, 4);
  // Escapes and nesting deeper than the corpus has.
  lines.push_back(R"({"le\u0076el":"warn","msg":"a \"quoted\" timeout \ud83d\ude00","x":)" +
                  std::string(300, '[') + std::string(300, ']') + "}");
  // The counter itself sees allocations.
  counting = true;
  std::vector<int>* volatile probe = new std::vector<int>(100);
  counting = false;
  delete probe;
  ASSERT_GT(allocations, 0u);

  for (const LineRuleKeys& keys : {k, all}) {
    auto rules = NewLineRules(keys).first;
    ASSERT_TRUE(rules);
    ParsedLine p;
    size_t withKW = 0;
    for (const auto& l : lines) ASSERT_TRUE(ParseLine(l, *rules, p));  // warm-up
    counting = true;
    allocations = 0;
    for (const auto& l : lines) {
      (void)ParseLine(l, *rules, p);
      withKW += !p.ErrKW.empty();
    }
    counting = false;
    EXPECT_EQ(allocations, 0u);
    EXPECT_GT(withKW, 100u);  // the keyword search ran
  }
}

// The keys' word scan on plain lines allocates nothing either.
TEST(RuleKeys, NoAllocationPerPlainLineInSteadyState) {
  LineRuleKeys k;
  k.ErrorKeywordsAdd = {"OOMKilled", "circuit open", "circuit"};
  k.LevelAliases = {{"CRIT", "ERROR"}, {"notice", "INFO"}};
  k.HTTPStatusRule = "strict";
  std::vector<std::string> lines = corpus::RealisticLines(2000, 8);
  for (int i = 0; i < 200; ++i) {
    lines.push_back("12:00 CRIT pod OOMKilled status=503 Circuit \t open timeout " +
                    std::to_string(i));
    lines.push_back("notice circuit opened, connection refused code=201");
  }
  auto rules = NewLineRules(k).first;
  ASSERT_TRUE(rules);
  ParsedLine p;
  for (const auto& l : lines) ASSERT_TRUE(ParseLine(l, *rules, p));  // warm-up
  size_t withOwn = 0;
  counting = true;
  allocations = 0;
  for (const auto& l : lines) {
    (void)ParseLine(l, *rules, p);
    withOwn += p.ErrKW.size() > 1;
  }
  counting = false;
  EXPECT_EQ(allocations, 0u);
  EXPECT_GE(withOwn, 400u);  // the own keywords were found
}

}  // namespace
}  // namespace quellan
