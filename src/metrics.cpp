// PLACEHOLDER until the registry lands.
#include "metrics.h"
namespace quellan {
Metrics::Metrics(SeriesWindow w) : start(std::chrono::steady_clock::now()), seriesCfg(w) {
  pthread_rwlock_init(&mu, nullptr);
}
Metrics::~Metrics() { pthread_rwlock_destroy(&mu); }
void Metrics::IncLines(uint64_t) {}
void Metrics::IncParseErrors(uint64_t) {}
void Metrics::IncDroppedLines(uint64_t) {}
void Metrics::IncRotate(uint64_t) {}
void Metrics::IncBatchesSent(uint64_t) {}
void Metrics::IncBatchesFailed(uint64_t) {}
void Metrics::IncBatchDropped(uint64_t) {}
void Metrics::IncLevel(std::string_view, uint64_t) {}
void Metrics::IncHTTP(int64_t, uint64_t) {}
void Metrics::IncErrKW(std::span<const std::string_view>) {}
void Metrics::IncErrKW(const std::vector<std::string>&) {}
void Metrics::PushSeriesPoint(std::chrono::system_clock::time_point, const CountMap*) {}
Snapshot Metrics::Snapshot(std::string_view, std::string_view, std::string_view, int64_t) const { return {}; }
std::string Metrics::PromText(std::string_view, std::string_view, std::string_view) const { return {}; }
std::string Metrics::JSONPreviewBatch(std::string_view, std::string_view, std::string_view) const { return {}; }
std::shared_ptr<Metrics> NewMetrics(SeriesWindow w) { return std::make_shared<Metrics>(w); }
std::string EncodeSnapshotDocument(const Snapshot&) { return "{}\n"; }
std::string EncodeBatchCompact(const BatchPayload&) { return "{}"; }
std::string EncodeBatchIndented(const BatchPayload&) { return "{}"; }
BatchPayload BatchFromSnapshot(std::string_view, std::string_view, std::string_view, Snapshot&&) { return {}; }
std::string TimestampText(std::chrono::system_clock::time_point) { return {}; }
}  // namespace quellan
