// A hand-written encoder of the four Remote Write messages. They are small and
// fixed (two strings, a double and an int64), so the wire format is written
// directly: each message's length is known before its bytes, which lets every
// length prefix be written in place without a second pass or a copy.
#include "deliver/remote_write_encode.h"

#include <snappy.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace quellan {

namespace {

// Wire types.
constexpr uint32_t kVarint = 0;
constexpr uint32_t kFixed64 = 1;
constexpr uint32_t kLengthDelimited = 2;

constexpr char tag(uint32_t field, uint32_t wire) { return static_cast<char>((field << 3) | wire); }

size_t varintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// A length-delimited field of `n` bytes, with its tag and length prefix.
size_t fieldSize(size_t n) { return 1 + varintSize(n) + n; }

size_t labelSize(const RemoteWriteLabel& l) {
  // proto3 leaves empty strings out.
  size_t n = 0;
  if (!l.Name.empty()) n += fieldSize(l.Name.size());
  if (!l.Value.empty()) n += fieldSize(l.Value.size());
  return n;
}

size_t sampleSize(const RemoteWriteSeries& s) {
  size_t n = 0;
  if (std::bit_cast<uint64_t>(s.Value) != 0) n += 1 + 8;
  if (s.TimestampMs != 0) n += 1 + varintSize(static_cast<uint64_t>(s.TimestampMs));
  return n;
}

size_t seriesSize(const RemoteWriteSeries& s) {
  size_t n = 0;
  for (const auto& l : s.Labels) n += fieldSize(labelSize(l));
  n += fieldSize(sampleSize(s));
  return n;
}

void putString(std::string& out, uint32_t field, const std::string& s) {
  if (s.empty()) return;
  out.push_back(tag(field, kLengthDelimited));
  putVarint(out, s.size());
  out.append(s);
}

}  // namespace

void SortRemoteWriteLabels(std::vector<RemoteWriteLabel>& labels) {
  std::stable_sort(labels.begin(), labels.end(),
                   [](const RemoteWriteLabel& a, const RemoteWriteLabel& b) { return a.Name < b.Name; });
  labels.erase(std::unique(labels.begin(), labels.end(),
                           [](const RemoteWriteLabel& a, const RemoteWriteLabel& b) {
                             return a.Name == b.Name;
                           }),
               labels.end());
}

void EncodeWriteRequest(std::span<const RemoteWriteSeries> series, std::string& out) {
  size_t total = 0;
  for (const auto& s : series) total += fieldSize(seriesSize(s));
  out.reserve(out.size() + total);
  for (const auto& s : series) {
    out.push_back(tag(1, kLengthDelimited));  // WriteRequest.timeseries
    putVarint(out, seriesSize(s));
    for (const auto& l : s.Labels) {
      out.push_back(tag(1, kLengthDelimited));  // TimeSeries.labels
      putVarint(out, labelSize(l));
      putString(out, 1, l.Name);
      putString(out, 2, l.Value);
    }
    out.push_back(tag(2, kLengthDelimited));  // TimeSeries.samples
    putVarint(out, sampleSize(s));
    if (uint64_t bits = std::bit_cast<uint64_t>(s.Value); bits != 0) {
      out.push_back(tag(1, kFixed64));  // Sample.value, little-endian
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(bits >> (8 * i)));
    }
    if (s.TimestampMs != 0) {
      out.push_back(tag(2, kVarint));  // Sample.timestamp; negative ones take ten bytes
      putVarint(out, static_cast<uint64_t>(s.TimestampMs));
    }
  }
}

void SnappyBlockCompress(std::string_view raw, std::string& out) {
  out.clear();
  snappy::Compress(raw.data(), raw.size(), &out);
}

bool SnappyBlockUncompress(std::string_view compressed, std::string& out) {
  out.clear();
  return snappy::Uncompress(compressed.data(), compressed.size(), &out);
}

}  // namespace quellan
