// Prometheus Remote Write delivery: one task per target reads the agent's
// series at the target's interval, queues each reading as one request, and
// posts the queue in order over the shipper's HTTP client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/log.h"
#include "config/remote_write_keys.h"
#include "deliver/remote_write_encode.h"
#include "deliver/shipper.h"
#include "pipeline/families.h"
#include "pipeline/metrics.h"

namespace quellan {

// A target's figures, written by its task and read by "/metrics" and by
// every target's requests.
struct RemoteWriteStats {
  explicit RemoteWriteStats(std::string shownURL) : URL(std::move(shownURL)) {}
  const std::string URL;  // as people may see it (displayEndpoint)
  std::atomic<uint64_t> Sent{0}, Retried{0}, Dropped{0};
  std::atomic<uint64_t> Samples{0};      // in requests the target took
  std::atomic<uint64_t> QueueLength{0};  // requests waiting, the one in flight included
  std::atomic<int64_t> LastSuccessMs{0};  // wall clock of the last request taken; 0 before
};

// The quellan_remote_write_ families of `targets`, one series per target and
// result, labelled with the target's url.
std::vector<Family> RemoteWriteFamilies(const std::vector<std::shared_ptr<RemoteWriteStats>>& targets);

// The same figures for the page, one view per target in their order.
std::vector<Snapshot::RemoteWriteView> RemoteWriteViews(
    const std::vector<std::shared_ptr<RemoteWriteStats>>& targets);

// Every sample of `families` as a series stamped `tsMs`: the family name and
// suffix as "__name__", then the sample's labels, then `extra` where the
// sample has no label of that name; each set sorted.
std::vector<RemoteWriteSeries> SeriesFromFamilies(const std::vector<Family>& families,
                                                  const std::vector<RemoteWriteLabel>& extra,
                                                  int64_t tsMs);

struct RemoteWriteOptions {
  RemoteWriteTarget Target;
  std::chrono::nanoseconds Interval{0};     // <= 0 means 5 s
  std::chrono::nanoseconds HTTPTimeout{0};  // <= 0 means 5 s
  std::chrono::nanoseconds RetryBase{0};    // <= 0 means 500 ms
  std::chrono::nanoseconds RetryCap{0};     // <= 0 means 30 s; also bounds a Retry-After
  bool RetryJitter = false;
  // The families to send, read now; called on the target's task.
  std::function<std::vector<Family>()> Collect;
  // "instance" and "job" of every series unless the target's labels set them.
  std::string Instance;
  std::string Job = "quellan";
  std::string UserAgent;  // "Quellan/<version>"
  std::shared_ptr<RemoteWriteStats> Stats;  // required
  LogFunc Logf;
  // How long the last request, with the values read at the stop, may take.
  std::chrono::nanoseconds FinalBudget = std::chrono::seconds(2);
  // The wall clock the samples are stamped with; tests move it.
  std::function<std::chrono::system_clock::time_point()> Now;
};

// Runs until the token is stopped, then reads the series once more and posts
// what is queued, in order, within FinalBudget.
void RunRemoteWrite(std::stop_token token, RemoteWriteOptions options);

// The wait a Retry-After value asks for, at `now`: delay-seconds or an HTTP
// date; negative when it reads as neither.
std::chrono::nanoseconds retryAfterDelay(std::string_view value,
                                         std::chrono::system_clock::time_point now);

}  // namespace quellan
