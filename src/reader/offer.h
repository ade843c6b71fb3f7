// The road from the reader into the line queue: each line offered with where
// it ended, a refusal dropped and counted ("drop") or waited out ("pause"),
// and the book of positions told what was sent, dropped or not sent at all.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "pipeline/line_queue.h"

namespace quellan {

class Metrics;
class Positions;

struct FeedOptions {
  LineQueue* Lines = nullptr;   // required
  Metrics* Counters = nullptr;  // required: dropped_lines_total
  Positions* Book = nullptr;    // empty: no positions are kept
  bool Pause = false;           // wait for room instead of dropping
  std::stop_token Token;        // ends a wait for room
};

// Safe for many producers at once; holds nothing between calls.
class LineFeed {
 public:
  explicit LineFeed(FeedOptions o) : o(std::move(o)) {}

  // One line ending at pos.End of its file.
  void Offer(std::string_view line, LinePos pos);

  // The lines of a turn in file order. The queue takes what fits; with Pause
  // the rest waits for room (or the stop), otherwise it is dropped and counted.
  // `lines` is left empty, holding storage to reuse.
  void OfferBlock(LineBlock& lines);

 private:
  // For each run of one file in `pos`, f(slot, lines in the run, last end).
  template <class F>
  static void perFile(const std::vector<LinePos>& pos, F&& f);

  FeedOptions o;
};

}  // namespace quellan
