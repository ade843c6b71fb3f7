// Prometheus Remote Write 1.0 bodies: a WriteRequest of TimeSeries, each with
// its labels and one float sample, protobuf-encoded and snappy-compressed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace quellan {

struct RemoteWriteLabel {
  std::string Name;
  std::string Value;
  bool operator==(const RemoteWriteLabel&) const = default;
};

// One series and its sample: labels (with "__name__"), a float value and the
// time it was read, in milliseconds since the Unix epoch.
struct RemoteWriteSeries {
  std::vector<RemoteWriteLabel> Labels;
  double Value = 0;
  int64_t TimestampMs = 0;
};

// Sorts `labels` by name as unsigned bytes, the order receivers index series
// in: "__name__" comes first for every name that starts with a lower-case
// letter or "_". Of two labels with one name the first given is kept.
void SortRemoteWriteLabels(std::vector<RemoteWriteLabel>& labels);

// The protobuf bytes of the WriteRequest holding `series`, appended to `out`.
// The labels go as given: sort them first (SortRemoteWriteLabels).
void EncodeWriteRequest(std::span<const RemoteWriteSeries> series, std::string& out);

// Snappy's block format (not its framing format), as Remote Write requires.
void SnappyBlockCompress(std::string_view raw, std::string& out);
// Its inverse, for tests and the receivers written in them; false on bad input.
bool SnappyBlockUncompress(std::string_view compressed, std::string& out);

}  // namespace quellan
