// "remote_write": the targets the agent pushes its metrics to with Prometheus
// Remote Write, each an object of its own delivery keys. A filter in front of
// the configuration decoder's event handler, like the classification keys: it
// takes the key's value whole and passes every other event on unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"

namespace quellan {

struct RemoteWriteTarget {
  std::string URL;                                           // "url", required
  std::vector<std::pair<std::string, std::string>> Labels;  // "labels", added to every series
  int64_t IntervalSec = 0;                                   // "interval_sec"; 0: batch_interval_sec
  // The delivery keys, meaning what the top-level keys of these names mean for "endpoint".
  std::string BearerTokenFile;
  std::string PasswordFile;
  std::string CAFile;
  std::string ClientCertFile;
  std::string ClientKeyFile;
  std::string TLSServerName;
  std::vector<std::pair<std::string, std::string>> Headers;  // in file order
  int64_t QueueMaxRequests = kDefaultQueueMaxRequests;      // "queue_max_requests"

  static constexpr int64_t kDefaultQueueMaxRequests = 720;  // an hour of requests at 5 s
  bool operator==(const RemoteWriteTarget&) const = default;
};

// Limits on what a target may hold.
inline constexpr int64_t kMaxQueueMaxRequests = 100000;
inline constexpr size_t kMaxRemoteWriteLabelValueBytes = 256;

// How a target is named in messages and logs: "remote_write[1] (<url masked>)".
std::string RemoteWriteTargetName(size_t index, const RemoteWriteTarget& t);

// The seconds between a target's requests: its interval_sec, or the batch
// interval when it sets none.
int64_t RemoteWriteIntervalSec(const RemoteWriteTarget& t, int64_t batchIntervalSec);

// Decodes the value of "remote_write" (an array of objects; null: none) into
// `out`, checking every key; the error names the target and the key.
Status DecodeRemoteWrite(const nlohmann::json& value, std::vector<RemoteWriteTarget>& out,
                         const std::function<std::string(std::string_view)>& fold);

class RemoteWriteSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  using Base = nlohmann::json_sax<nlohmann::json>;
  // `fold` maps a member name to the form keys are matched in.
  RemoteWriteSax(Base& inner, std::vector<RemoteWriteTarget>& targets,
                 std::function<std::string(std::string_view)> fold)
      : inner(inner), targets(targets), fold(std::move(fold)) {}

  // The reason the decode stopped at "remote_write"; empty otherwise.
  std::string error;

  bool null() override;
  bool boolean(bool v) override;
  bool number_integer(number_integer_t v) override;
  bool number_unsigned(number_unsigned_t v) override;
  bool number_float(number_float_t v, const string_t& s) override;
  bool string(string_t& v) override;
  bool binary(binary_t& v) override;
  bool start_object(std::size_t n) override;
  bool end_object() override;
  bool start_array(std::size_t n) override;
  bool end_array() override;
  bool key(string_t& k) override;
  bool parse_error(std::size_t pos, const std::string& tok,
                   const nlohmann::detail::exception& ex) override;

 private:
  // Adds a scalar or opens a container in the value being read.
  bool put(nlohmann::json v);
  bool finish();

  Base& inner;
  std::vector<RemoteWriteTarget>& targets;
  std::function<std::string(std::string_view)> fold;
  int depth = 0;         // of the whole document
  bool active = false;   // inside the value
  nlohmann::json value;
  std::vector<nlohmann::json*> open;  // the containers being filled, innermost last
  std::string member;                  // the member name of the next value in an object
};

}  // namespace quellan
