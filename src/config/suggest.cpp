// Key names of the configuration file: their folding, the known list, and the
// suggestion for a misspelt one.
#include "config/suggest.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace quellan {

namespace {

// Every key the file may set, as written in the documentation; unknown keys are
// compared with these for a suggestion.
const char* const kKnownKeys[] = {
    "logs",
    "endpoint",
    "dashboard_addr",
    "start_at_end",
    "poll_interval_ms",
    "line_queue_size",
    "batch_interval_sec",
    "batch_queue_size",
    "http_timeout_ms",
    "retry_max",
    "retry_base_ms",
    "retry_max_ms",
    "dashboard_max_connections",
    "dashboard_token_file",
    "exclude",
    "max_files",
    "state_file",
    "backpressure",
    "log_format",
    "json_lines",
    "error_keywords",
    "error_keywords_add",
    "level_aliases",
    "http_status_rule",
    "ca_file",
    "client_cert_file",
    "client_key_file",
    "client_key_password_file",
    "tls_server_name",
    "headers",
    "bearer_token_file",
    "password_file",
    "gzip",
    "retry_jitter",
    "file_metrics",
    "remote_write",
};

// Edit distance of two short texts (insertions, deletions, substitutions and
// swaps of neighbours), capped: anything above `cap` is cap + 1.
size_t editDistance(std::string_view a, std::string_view b, size_t cap) {
  if (a.size() > b.size() + cap || b.size() > a.size() + cap) return cap + 1;
  std::vector<size_t> pp(b.size() + 1), prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      cur[j] = std::min(
          {prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        cur[j] = std::min(cur[j], pp[j - 2] + 1);
      }
    }
    pp.swap(prev);
    prev.swap(cur);
  }
  return std::min(prev[b.size()], cap + 1);
}

}  // namespace

std::string FoldConfigKey(std::string_view k) {
  std::string out;
  out.reserve(k.size());
  for (size_t i = 0; i < k.size(); ++i) {
    unsigned char c = k[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (k.substr(i, 2) == "\xC5\xBF") {
      out.push_back('s');
      i += 1;
    } else if (k.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool isKnownConfigKey(std::string_view f) {
  return std::any_of(std::begin(kKnownKeys), std::end(kKnownKeys),
                     [&](const char* n) { return f == n; });
}

std::string suggestKey(std::string_view key) {
  if (key.size() > 64) return "";
  std::string f = FoldConfigKey(key);
  std::string best;
  size_t bestD = 3;
  for (const char* k : kKnownKeys) {
    size_t d = editDistance(f, k, 2);
    if (d < bestD) {
      bestD = d;
      best = k;
    }
  }
  return best;
}

}  // namespace quellan
