// The Remote Write encoder, checked against protoc's own decoder of the
// messages' .proto, and snappy's block format.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "deliver/remote_write_encode.h"
#include "test_util.h"

namespace quellan {
namespace {

using testing::TempDir;

// protoc --decode's text for `bytes`, or "" with a failure when it cannot run.
std::string protocDecode(const std::string& bytes) {
  std::string protoc = QUELLAN_PROTOC;
  if (protoc.empty()) {
    ADD_FAILURE() << "protoc is not installed (scripts/setup test installs protobuf-compiler)";
    return "";
  }
  TempDir dir;
  testing::WriteFile(dir.file("req.bin"), bytes);
  std::string cmd = protoc + " --decode=prometheus.WriteRequest --proto_path=" +
                    testing::SourceDir() + "/proto remote_write.proto < " + dir.file("req.bin") +
                    " > " + dir.file("req.txt") + " 2>&1";
  int rc = std::system(cmd.c_str());
  std::string text = testing::ReadFile(dir.file("req.txt"));
  EXPECT_EQ(rc, 0) << text;
  return text;
}

RemoteWriteSeries series(std::vector<RemoteWriteLabel> labels, double v, int64_t ts) {
  RemoteWriteSeries s;
  s.Labels = std::move(labels);
  s.Value = v;
  s.TimestampMs = ts;
  return s;
}

TEST(RemoteWriteEncode, DecodesWithProtocAsWritten) {
  struct Case {
    const char* name;
    std::vector<RemoteWriteSeries> in;
    std::string want;
  };
  const std::string longValue(300, 'v');  // a two-byte length prefix
  const std::vector<Case> cases = {
      {"empty request", {}, ""},
      {"one series",
       {series({{"__name__", "quellan_lines_total"}, {"level", "ERROR"}}, 42, 1700000000123)},
       "timeseries {\n  labels {\n    name: \"__name__\"\n    value: \"quellan_lines_total\"\n  }\n"
       "  labels {\n    name: \"level\"\n    value: \"ERROR\"\n  }\n"
       "  samples {\n    value: 42\n    timestamp: 1700000000123\n  }\n}\n"},
      {"zero value and zero time leave the sample empty",
       {series({{"__name__", "up"}}, 0, 0)},
       "timeseries {\n  labels {\n    name: \"__name__\"\n    value: \"up\"\n  }\n  samples {\n  }\n}\n"},
      {"fractions, negatives, a negative time",
       {series({{"__name__", "a"}}, -0.25, -5), series({{"__name__", "b"}}, 1e300, 1)},
       "timeseries {\n  labels {\n    name: \"__name__\"\n    value: \"a\"\n  }\n"
       "  samples {\n    value: -0.25\n    timestamp: -5\n  }\n}\n"
       "timeseries {\n  labels {\n    name: \"__name__\"\n    value: \"b\"\n  }\n"
       "  samples {\n    value: 1e+300\n    timestamp: 1\n  }\n}\n"},
      {"NaN (a stale marker's class) and infinity",
       {series({{"__name__", "n"}}, std::numeric_limits<double>::quiet_NaN(), 7),
        series({{"__name__", "i"}}, std::numeric_limits<double>::infinity(), 8)},
       "timeseries {\n  labels {\n    name: \"__name__\"\n    value: \"n\"\n  }\n"
       "  samples {\n    value: nan\n    timestamp: 7\n  }\n}\n"
       "timeseries {\n  labels {\n    name: \"__name__\"\n    value: \"i\"\n  }\n"
       "  samples {\n    value: inf\n    timestamp: 8\n  }\n}\n"},
      {"a long value and an empty one",
       {series({{"__name__", "x"}, {"long", longValue}, {"none", ""}}, 3, 4)},
       "timeseries {\n  labels {\n    name: \"__name__\"\n    value: \"x\"\n  }\n"
       "  labels {\n    name: \"long\"\n    value: \"" + longValue + "\"\n  }\n"
       "  labels {\n    name: \"none\"\n  }\n"
       "  samples {\n    value: 3\n    timestamp: 4\n  }\n}\n"},
      {"UTF-8 and quotes in a value",
       {series({{"__name__", "x"}, {"svc", "caf\xC3\xA9 \"a\""}}, 1, 2)},
       "timeseries {\n  labels {\n    name: \"__name__\"\n    value: \"x\"\n  }\n"
       "  labels {\n    name: \"svc\"\n    value: \"caf\\303\\251 \\\"a\\\"\"\n  }\n"
       "  samples {\n    value: 1\n    timestamp: 2\n  }\n}\n"},
  };
  for (const auto& c : cases) {
    std::string bytes;
    EncodeWriteRequest(c.in, bytes);
    EXPECT_EQ(protocDecode(bytes), c.want) << c.name;
  }
}

TEST(RemoteWriteEncode, ManySeriesKeepTheirOrderAndLengths) {
  // Past the one-byte length prefix of a series and of the request's total.
  std::vector<RemoteWriteSeries> in;
  std::string want;
  for (int i = 0; i < 200; ++i) {
    std::string name = "quellan_series_" + std::to_string(i);
    std::string value(static_cast<size_t>(i), 'a' + i % 26);
    in.push_back(series({{"__name__", name}, {"v", value}}, i + 0.5, 1700000000000 + i));
    want += "timeseries {\n  labels {\n    name: \"__name__\"\n    value: \"" + name + "\"\n  }\n";
    want += value.empty() ? "  labels {\n    name: \"v\"\n  }\n"
                          : "  labels {\n    name: \"v\"\n    value: \"" + value + "\"\n  }\n";
    want += "  samples {\n    value: " + std::to_string(i) + ".5\n    timestamp: " +
            std::to_string(1700000000000 + i) + "\n  }\n}\n";
  }
  std::string bytes;
  EncodeWriteRequest(in, bytes);
  EXPECT_EQ(protocDecode(bytes), want);
}

TEST(RemoteWriteEncode, LabelsSortByteWiseAndKeepTheFirstOfAName) {
  std::vector<RemoteWriteLabel> l = {{"job", "quellan"},     {"instance", "h1"}, {"__name__", "m"},
                                     {"job", "overridden"},  {"a_b", "1"},       {"_x", "2"}};
  SortRemoteWriteLabels(l);
  const std::vector<RemoteWriteLabel> want = {
      {"__name__", "m"}, {"_x", "2"}, {"a_b", "1"}, {"instance", "h1"}, {"job", "quellan"}};
  EXPECT_EQ(l, want);
}

TEST(RemoteWriteEncode, SnappyIsTheBlockFormat) {
  std::string raw;
  std::vector<RemoteWriteSeries> in;
  for (int i = 0; i < 50; ++i) in.push_back(series({{"__name__", "quellan_lines_total"}}, i, 1));
  EncodeWriteRequest(in, raw);
  std::string packed;
  SnappyBlockCompress(raw, packed);
  // The block format opens with the uncompressed length as a varint; the
  // framing format would open with its 0xff stream identifier.
  ASSERT_FALSE(packed.empty());
  uint64_t len = 0;
  int shift = 0;
  size_t i = 0;
  for (; i < packed.size(); ++i) {
    len |= uint64_t(static_cast<unsigned char>(packed[i]) & 0x7f) << shift;
    shift += 7;
    if (!(static_cast<unsigned char>(packed[i]) & 0x80)) break;
  }
  EXPECT_EQ(len, raw.size());
  EXPECT_LT(packed.size(), raw.size());  // repeated names compress
  std::string back;
  ASSERT_TRUE(SnappyBlockUncompress(packed, back));
  EXPECT_EQ(back, raw);
  EXPECT_FALSE(SnappyBlockUncompress("\xff\x06\x00\x00sNaPpY", back));
}

}  // namespace
}  // namespace quellan
