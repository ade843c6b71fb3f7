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

void LineFeed::Offer(std::string& line, LinePos pos) {
  const bool tracked = o.Book && pos.Slot != LinePos::kNone;
  if (tracked) o.Book->Sending(pos.Slot, 1);
  if (o.Lines->OfferRecycling(line, pos)) return;
  if (o.Pause) {
    if (o.Lines->OfferWait(line, o.Token, pos)) {
      line.clear();
      return;
    }
    // Stopped while waiting: the line is neither counted nor dropped, and its
    // position is not passed, so a restart with a state file reads it again.
    if (tracked) o.Book->Unsent(pos.Slot, 1);
    return;
  }
  o.Counters->IncDroppedLines(std::span<const LinePos>(&pos, 1));
  if (tracked) o.Book->Dropped(pos.Slot, 1, pos.End);
}

void LineFeed::OfferBatch(std::vector<std::string>& lines, std::vector<LinePos>& pos) {
  const std::size_t n = pos.size();
  if (n == 0) return;
  if (o.Book) perFile(pos, [&](uint32_t slot, uint64_t k, int64_t) { o.Book->Sending(slot, k); });
  const std::size_t taken = o.Pause ? o.Lines->OfferBatchWait(lines, &pos, o.Token)
                                    : o.Lines->OfferBatch(lines, &pos);
  if (taken < n) {
    // `pos` holds the refused lines' positions now.
    if (!o.Pause) o.Counters->IncDroppedLines(std::span<const LinePos>(pos).first(std::min(pos.size(), n - taken)));
    if (o.Book) {
      perFile(pos, [&](uint32_t slot, uint64_t k, int64_t end) {
        if (o.Pause) o.Book->Unsent(slot, k);
        else o.Book->Dropped(slot, k, end);
      });
    }
  }
  pos.clear();
}

}  // namespace quellan
