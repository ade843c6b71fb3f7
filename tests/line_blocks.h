// The lines and positions of blocks taken off the line queue, in order.
#pragma once

#include <string>
#include <vector>

#include "pipeline/line_queue.h"

namespace quellan::testing {

inline std::vector<std::string> linesOf(const std::vector<LineBlock>& blocks) {
  std::vector<std::string> out;
  for (const LineBlock& b : blocks) {
    for (std::size_t i = 0; i < b.Size(); ++i) out.emplace_back(b.Line(i));
  }
  return out;
}

inline std::vector<LinePos> posOf(const std::vector<LineBlock>& blocks) {
  std::vector<LinePos> out;
  for (const LineBlock& b : blocks) out.insert(out.end(), b.Pos.begin(), b.Pos.end());
  return out;
}

}  // namespace quellan::testing
