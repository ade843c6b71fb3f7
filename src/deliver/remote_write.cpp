// One target's task. Reading the series and posting them share the task, so
// a reading due while an exchange is in flight is taken when it ends (an
// exchange is bounded by http_timeout_ms); every wait in between — the next
// reading, a back-off — is one wait that the stop ends at once.
#include "deliver/remote_write.h"

#include <curl/curl.h>

#include <algorithm>
#include <deque>
#include <set>

#include "base/os.h"
#include "base/text.h"

namespace quellan {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

struct Request {
  std::string Body;  // snappy-compressed WriteRequest
  uint64_t Samples = 0;
};

// Errors already logged, so that a target failing the same way for an hour
// writes one line, not 720; forgotten after a success.
class ErrorsSeen {
 public:
  bool First(const std::string& e) {
    if (seen.size() >= 64) return false;
    return seen.insert(e).second;
  }
  void Clear() { seen.clear(); }

 private:
  std::set<std::string> seen;
};

// Whether a post failed in a way that the same request may later succeed.
bool retryable(const HTTPClient::Response& r) {
  return !r.Err.ok() || r.Code >= 500 || r.Code == 429;
}

Family family(std::string name, std::string help, FamilyType type) {
  Family f;
  f.Name = std::move(name);
  f.Help = std::move(help);
  f.Type = type;
  return f;
}

}  // namespace

std::vector<Snapshot::RemoteWriteView> RemoteWriteViews(
    const std::vector<std::shared_ptr<RemoteWriteStats>>& targets) {
  std::vector<Snapshot::RemoteWriteView> out;
  out.reserve(targets.size());
  for (const auto& t : targets) {
    out.push_back({.URL = t->URL,
                   .LastSuccessUnix = t->LastSuccessMs.load() / 1000,
                   .QueueLength = t->QueueLength.load(),
                   .Sent = t->Sent.load(),
                   .Retried = t->Retried.load(),
                   .Dropped = t->Dropped.load(),
                   .Samples = t->Samples.load()});
  }
  return out;
}

std::vector<Family> RemoteWriteFamilies(const std::vector<std::shared_ptr<RemoteWriteStats>>& targets) {
  std::vector<Family> out;
  if (targets.empty()) return out;
  Family req = family("quellan_remote_write_requests_total",
                      "Remote Write requests by outcome: sent, retried (an attempt that failed "
                      "and will be made again), dropped (refused or pushed out of a full queue).",
                      FamilyType::kCounter);
  Family samples = family("quellan_remote_write_samples_total",
                          "Samples in the Remote Write requests that the target took.",
                          FamilyType::kCounter);
  Family queue = family("quellan_remote_write_queue_length",
                        "Remote Write requests waiting to be sent to the target.", FamilyType::kGauge);
  Family last = family("quellan_remote_write_last_success_timestamp_seconds",
                       "When the target last took a Remote Write request, in Unix seconds; 0 before.",
                       FamilyType::kGauge);
  for (const auto& t : targets) {
    const LabelSet url = {{"url", t->URL}};
    auto with = [&](std::string result) {
      LabelSet l = url;
      l.push_back({"result", std::move(result)});
      return l;
    };
    req.Samples.push_back({"", with("sent"), static_cast<double>(t->Sent.load())});
    req.Samples.push_back({"", with("retried"), static_cast<double>(t->Retried.load())});
    req.Samples.push_back({"", with("dropped"), static_cast<double>(t->Dropped.load())});
    samples.Samples.push_back({"", url, static_cast<double>(t->Samples.load())});
    queue.Samples.push_back({"", url, static_cast<double>(t->QueueLength.load())});
    last.Samples.push_back({"", url, static_cast<double>(t->LastSuccessMs.load()) / 1000.0});
  }
  out.push_back(std::move(req));
  out.push_back(std::move(samples));
  out.push_back(std::move(queue));
  out.push_back(std::move(last));
  return out;
}

std::vector<RemoteWriteSeries> SeriesFromFamilies(const std::vector<Family>& families,
                                                  const std::vector<RemoteWriteLabel>& extra,
                                                  int64_t tsMs) {
  std::vector<RemoteWriteSeries> out;
  for (const auto& f : families) {
    for (const auto& s : f.Samples) {
      RemoteWriteSeries rs;
      rs.Labels.reserve(1 + s.Labels.size() + extra.size());
      rs.Labels.push_back({"__name__", f.Name + s.Suffix});
      // A label value that is not UTF-8 is sent as the exposition shows it.
      for (const auto& l : s.Labels) {
        rs.Labels.push_back({l.Name, isValidUTF8(l.Value) ? l.Value : replaceInvalidUTF8(l.Value)});
      }
      rs.Labels.insert(rs.Labels.end(), extra.begin(), extra.end());
      SortRemoteWriteLabels(rs.Labels);  // the first of a name, the series' own, stays
      rs.Value = s.Value;
      rs.TimestampMs = tsMs;
      out.push_back(std::move(rs));
    }
  }
  return out;
}

nanoseconds retryAfterDelay(std::string_view value, std::chrono::system_clock::time_point now) {
  if (value.empty()) return nanoseconds(-1);
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (value.size() > 9) return std::chrono::seconds(999999999);
    return std::chrono::seconds(std::stoll(std::string(value)));
  }
  const time_t at = curl_getdate(std::string(value).c_str(), nullptr);
  if (at < 0) return nanoseconds(-1);
  const auto d = std::chrono::system_clock::from_time_t(at) - now;
  return std::max(nanoseconds::zero(), std::chrono::duration_cast<nanoseconds>(d));
}

void RunRemoteWrite(std::stop_token token, RemoteWriteOptions o) {
  if (!o.Logf) o.Logf = [](std::string_view) {};
  if (!o.Now) o.Now = [] { return std::chrono::system_clock::now(); };
  if (o.Interval <= nanoseconds::zero()) o.Interval = std::chrono::seconds(5);
  if (o.HTTPTimeout <= nanoseconds::zero()) o.HTTPTimeout = std::chrono::seconds(5);
  if (o.RetryBase <= nanoseconds::zero()) o.RetryBase = milliseconds(500);
  if (o.RetryCap <= nanoseconds::zero()) o.RetryCap = std::chrono::seconds(30);
  RemoteWriteStats& stats = *o.Stats;
  const RemoteWriteTarget& t = o.Target;
  const std::string url = t.URL;

  DeliveryOptions d;
  d.CAFile = t.CAFile;
  d.ClientCertFile = t.ClientCertFile;
  d.ClientKeyFile = t.ClientKeyFile;
  d.TLSServerName = t.TLSServerName;
  d.BearerTokenFile = t.BearerTokenFile;
  d.PasswordFile = t.PasswordFile;
  d.RetryJitter = o.RetryJitter;
  d.Headers = {{"Content-Encoding", "snappy"},
               {"X-Prometheus-Remote-Write-Version", "0.1.0"},
               {"User-Agent", o.UserAgent}};
  d.Headers.insert(d.Headers.end(), t.Headers.begin(), t.Headers.end());
  constexpr char kContentType[] = "application/x-protobuf";
  HTTPClient client(o.HTTPTimeout, d, kContentType);

  // The target's labels, then instance and job where they set neither.
  std::vector<RemoteWriteLabel> extra;
  for (const auto& [n, v] : t.Labels) extra.push_back({n, v});
  extra.push_back({"instance", o.Instance});
  extra.push_back({"job", o.Job});

  const size_t capacity = static_cast<size_t>(std::max<int64_t>(1, t.QueueMaxRequests));
  std::deque<Request> queue;
  ErrorsSeen logged;
  int64_t lastTs = 0;

  auto read = [&] {
    // One series' samples go in time order even if the wall clock steps back.
    int64_t ts = std::chrono::duration_cast<milliseconds>(o.Now().time_since_epoch()).count();
    if (ts <= lastTs) ts = lastTs + 1;
    lastTs = ts;
    std::vector<RemoteWriteSeries> series =
        SeriesFromFamilies(o.Collect ? o.Collect() : std::vector<Family>{}, extra, ts);
    std::string raw;
    EncodeWriteRequest(series, raw);
    Request r;
    SnappyBlockCompress(raw, r.Body);
    r.Samples = series.size();
    if (queue.size() >= capacity) {
      // The oldest goes: the newest values matter most, and a counter's
      // later sample still carries what the dropped one counted.
      queue.pop_front();
      stats.Dropped.fetch_add(1);
      if (logged.First("queue full")) {
        o.Logf(Format("{}: queue full ({} requests): dropping the oldest", displayEndpoint(url), capacity));
      }
    }
    queue.push_back(std::move(r));
    stats.QueueLength.store(queue.size());
  };

  // Posts the front request once; true when it left the queue (taken or refused).
  auto postFront = [&](std::stop_token tok, HTTPClient& c, bool& retry, nanoseconds& wait) {
    HTTPClient::Response r = c.Post(tok, url, queue.front().Body);
    retry = false;
    if (r.Err.ok() && r.Code >= 200 && r.Code <= 299) {
      stats.Sent.fetch_add(1);
      stats.Samples.fetch_add(queue.front().Samples);
      stats.LastSuccessMs.store(
          std::chrono::duration_cast<milliseconds>(o.Now().time_since_epoch()).count());
      queue.pop_front();
      stats.QueueLength.store(queue.size());
      logged.Clear();
      return true;
    }
    if (tok.stop_requested() && !r.Err.ok()) return false;  // cut short by the stop: not an answer
    const std::string err = r.Err.ok() ? r.StatusText : r.Err.message();
    if (retryable(r)) {
      retry = true;
      stats.Retried.fetch_add(1);
      if (r.Code == 429) {
        if (nanoseconds ra = retryAfterDelay(r.RetryAfter, o.Now()); ra >= nanoseconds::zero()) {
          wait = std::min(ra, o.RetryCap);
        }
      }
      if (logged.First(err)) o.Logf(Format("{}: {}; retrying", displayEndpoint(url), err));
      return false;
    }
    // The target refuses this request for what it holds; sending it again
    // would be refused again and hold up every later one.
    stats.Dropped.fetch_add(1);
    queue.pop_front();
    stats.QueueLength.store(queue.size());
    if (logged.First(err)) o.Logf(Format("{}: {}; request dropped", displayEndpoint(url), err));
    return true;
  };

  Clock::time_point nextRead = Clock::now();
  Clock::time_point retryAt = Clock::now();
  int64_t failures = 0;
  while (!token.stop_requested()) {
    Clock::time_point now = Clock::now();
    if (now >= nextRead) {
      read();
      // On the grid of the start; readings missed during a long exchange are skipped.
      do nextRead += o.Interval;
      while (nextRead <= now);
    }
    if (!queue.empty() && now >= retryAt) {
      bool retry = false;
      nanoseconds wait = nanoseconds(-1);
      postFront(token, client, retry, wait);
      if (retry) {
        ++failures;
        if (wait < nanoseconds::zero()) wait = client.Spread(backoffDelay(failures, o.RetryBase, o.RetryCap));
        retryAt = Clock::now() + wait;
      } else {
        failures = 0;
        retryAt = Clock::now();
      }
      continue;
    }
    Clock::time_point until = nextRead;
    if (!queue.empty()) until = std::min(until, retryAt);
    (void)sleepCtxErr(token, until - Clock::now());
  }

  // The stop: the values as they stand now, after everything that came
  // before them, within the budget; each exchange bounded by what is left.
  read();
  const Clock::time_point deadline = Clock::now() + o.FinalBudget;
  while (!queue.empty()) {
    const nanoseconds left = deadline - Clock::now();
    if (left <= milliseconds(1)) break;
    HTTPClient last(std::min(left, o.HTTPTimeout), d, kContentType);
    bool retry = false;
    nanoseconds wait{0};
    if (!postFront(std::stop_token{}, last, retry, wait) && retry) break;
  }
  if (!queue.empty()) {
    o.Logf(Format("{}: {} requests not sent at the stop", displayEndpoint(url), queue.size()));
  }
}

}  // namespace quellan
