// Counting runs of lines: serially and on the worker pool, the counts come out
// as per-line registry increments would give them.
#include "classify.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "tally_reference.h"

namespace quellan {
namespace {

using reference::CountPerLine;
using reference::Counts;
using reference::Input;
using reference::Read;

Counts Applied(const LineTally& t) {
  Metrics m(SeriesWindow{});
  m.ApplyTally(t);
  return Read(m);
}

TEST(ClassifyPool, CountsMatchTheSerialPathAndPerLineIncrements) {
  const std::vector<std::string> all = Input(20000, 11);
  Metrics perLine(SeriesWindow{});
  CountPerLine(perLine, all);
  const Counts want = Read(perLine);
  ASSERT_GT(want.ErrKW.size(), 3u);
  ASSERT_TRUE(want.Counters.count("parse_errors_total"));
  ASSERT_GT(want.Latency.Count, 100u);

  LineTally serial;
  TallyLines(all, serial);
  EXPECT_EQ(Applied(serial), want);

  for (size_t workers : {1, 3, 8}) {
    ClassifyPool pool(workers);
    // Sizes around the claim size, and the same pool reused job after job.
    for (size_t n : {0, 1, 127, 128, 129, 1000, 20000}) {
      SCOPED_TRACE("workers " + std::to_string(workers) + ", lines " + std::to_string(n));
      std::span<const std::string> part(all.data(), n);
      LineTally a, b;
      TallyLines(part, a);
      pool.Run(part, b);
      EXPECT_EQ(b.Lines, n);
      EXPECT_EQ(Applied(b), Applied(a));
    }
  }
}

TEST(ClassifyPool, RunAddsToWhatTheTallyHolds) {
  const std::vector<std::string> lines = Input(3000, 5);
  ClassifyPool pool(4);
  LineTally twice, once;
  pool.Run(lines, twice);
  pool.Run(lines, twice);
  TallyLines(lines, once);
  TallyLines(lines, once);
  EXPECT_EQ(twice.Lines, 6000u);
  EXPECT_EQ(Applied(twice), Applied(once));
}

}  // namespace
}  // namespace quellan
