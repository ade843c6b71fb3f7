// The reader's random tests at full length over many seeds: the random
// rotations on both roads and both ways of waiting, and the model under each
// kind of entry. The unit tests run each once, briefly; these search further.
// QUELLAN_SEEDS sets how many seeds each runs (default 8), QUELLAN_SEED repeats
// one.
#include <cstdlib>
#include <string>

#include "gtest/gtest.h"
#include "reader_fixture.h"

namespace quellan {
namespace {

using namespace reader_testing;

constexpr int kRotationOps = 300;
constexpr int kModelOps = 200;

int seeds() {
  if (std::getenv("QUELLAN_SEED")) return 1;
  if (const char* e = std::getenv("QUELLAN_SEEDS")) return std::max(1, std::atoi(e));
  return 8;
}

using TailFileSeeds = TailFileTest;

TEST_P(TailFileSeeds, RandomRotationsLoseAndRepeatNothing) {
  for (int i = 0, n = seeds(); i < n; ++i) {
    for (bool notify : {true, false}) {
      const unsigned seed = TestSeed();
      SCOPED_TRACE(std::string(notify ? "notify" : "adaptive wait alone") + ", seed " +
                   std::to_string(seed) + " (QUELLAN_SEED repeats it)");
      RandomRotations(notify, seed, kRotationOps);
      if (HasFatalFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, TailFileSeeds, ::testing::Values(Road::kTailFile, Road::kAgent),
                         roadName);

class ReaderModelSeeds : public ::testing::TestWithParam<Entry> {};

TEST_P(ReaderModelSeeds, EveryLineOnceInOrderPerFile) {
  for (int i = 0, n = seeds(); i < n; ++i) {
    const unsigned seed = TestSeed();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (QUELLAN_SEED repeats it)");
    RunReaderModel(GetParam(), seed, kModelOps);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Entries, ReaderModelSeeds,
                         ::testing::Values(Entry::kLiteral, Entry::kLiteralTailFile,
                                           Entry::kPattern),
                         entryName);

}  // namespace
}  // namespace quellan
