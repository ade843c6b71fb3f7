// Offers from the reader into the line queue, with the positions behind them.
#include "reader/offer.h"

#include "pipeline/metrics.h"
#include "reader/state.h"

namespace quellan {

template <class F>
void LineFeed::perFile(const std::vector<LinePos>& pos, F&& f) {
  std::size_t i = 0;
  while (i < pos.size()) {
    std::size_t j = i + 1;
    while (j < pos.size() && pos[j].Slot == pos[i].Slot) ++j;
    if (pos[i].Slot != LinePos::kNone) f(pos[i].Slot, static_cast<uint64_t>(j - i), pos[j - 1].End);
    i = j;
  }
}

void LineFeed::Offer(std::string_view line, LinePos pos) {
  LineBlock one;
  one.Append(line, pos);
  OfferBlock(one);
}

void LineFeed::OfferBlock(LineBlock& lines) {
  const std::size_t n = lines.Size();
  if (n == 0) return;
  if (o.Book) perFile(lines.Pos, [&](uint32_t slot, uint64_t k, int64_t) { o.Book->Sending(slot, k); });
  const std::size_t taken = o.Pause ? o.Lines->OfferWait(lines, o.Token) : o.Lines->Offer(lines);
  if (taken < n) {
    // `lines` holds the refused lines now. Under "pause" the wait ended on the
    // stop or the close: those lines are neither counted nor dropped, and their
    // positions are not passed, so a restart with a state file reads them again.
    if (!o.Pause) o.Counters->IncDroppedLines(std::span<const LinePos>(lines.Pos));
    if (o.Book) {
      perFile(lines.Pos, [&](uint32_t slot, uint64_t k, int64_t end) {
        if (o.Pause) o.Book->Unsent(slot, k);
        else o.Book->Dropped(slot, k, end);
      });
    }
  }
  lines.Clear();
}

}  // namespace quellan
