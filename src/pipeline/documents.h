// Every document rendered from the registry's data: the metrics document of
// "/api/metrics", the batch as posted and as previewed, and the plain-text
// exposition of "/metrics". Pure functions over a Snapshot or a BatchPayload;
// how many error keywords they list is the topN the caller took the snapshot
// with. Every JSON text follows the byte rules of the json module.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/metrics.h"

namespace quellan {

struct FileStatus;  // tailer.h

// Compact Snapshot document followed by one line feed (the "/api/metrics" body).
// After "uptime_seconds" it carries "latency" (the run's count, sum_ms, max_ms,
// p50_ms, p90_ms, p99_ms), "last_sent_unix" and "log_files"; each series point
// carries its interval's "latency" and "http" after "counts". With s.Agent
// set, "last_post_error", "last_post_error_unix", "version",
// "batch_interval_sec", "started_unix", "last_reload_unix" and "queues"
// ({"lines": {"length", "capacity"}, "batches": {...}}) follow. With
// s.Sources, "sources" ends it: per source "labels", "lines", "blank_lines",
// "levels", "http", "dropped_lines", "rotations", "files", "unread_bytes",
// "latency", "last" (the last interval) and "trend".
std::string EncodeSnapshotDocument(const Snapshot& s);
// The same bytes appended to `out`, for a caller that reuses its buffer.
void AppendSnapshotDocument(std::string& out, const Snapshot& s);

// Compact BatchPayload document with nothing after the closing brace (the POST body).
std::string EncodeBatchCompact(const BatchPayload& b);
// Indented BatchPayload document, two blanks a level, no closing line feed.
std::string EncodeBatchIndented(const BatchPayload& b);

// The batch-from-snapshot rule: the three texts, the current UTC time, and the
// snapshot's maps moved over.
BatchPayload BatchFromSnapshot(std::string_view collectorID, std::string_view hostname,
                               std::string_view endpoint, Snapshot&& snap);

// The batch that would be built from `snap` now, with the snapshot's own three
// texts, indented for reading (the "/api/preview" body).
std::string JSONPreviewBatch(Snapshot&& snap);

// The counters as plain text, one "name value" line each (the "/metrics" body):
// a comment line, the uptime, then the named counters, levels and HTTP classes
// under their sanitized names, sorted as bytes. Error keywords are left out.
// From the first line with a latency on, the histogram line_latency_seconds
// follows: its TYPE line, cumulative buckets from 0.001 to 10 s and +Inf, the
// sum in seconds and the count.
std::string PromText(const Snapshot& s);

// The followed and waiting files (the "/api/files" body): a compact array of
// one object per file in the order given, members path, pattern, state, offset,
// size, lines, rotations, last_error, last_read_unix; one line feed after it.
std::string EncodeFilesDocument(const std::vector<FileStatus>& files);
// The same, each entry ending with the "labels" of its source when `sources`
// (Metrics::SourceLabelList) is not empty.
std::string EncodeFilesDocument(const std::vector<FileStatus>& files,
                                const std::vector<SourceLabels>& sources);

// The two lines that "/metrics" adds for the reader: "files_followed N" and
// "files_waiting N".
std::string PromFilesText(uint64_t followed, uint64_t waiting);

// RFC 3339 in UTC with the nanosecond fraction trimmed of trailing zeros, or no
// fraction on a whole second: "2026-12-20T08:19:47.012Z".
std::string TimestampText(std::chrono::system_clock::time_point t);

// Every byte outside [A-Za-z0-9] replaced by "_".
std::string sanitizeKey(std::string_view s);
// Decimal text of n.
std::string u64(uint64_t n);

}  // namespace quellan
