// A generator of realistic log lines for benchmarks and comparison tests: a mix
// of web access-log lines and application lines, 100 to 200 bytes each, the
// same lines for the same seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace quellan::corpus {

namespace detail {

// N is deduced from the array, so the index always fits its length. Draws are practically even
// across entries, so listing a string more than once is how the tables below give it more weight.
template <size_t N>
const char* pick(std::mt19937_64& rng, const char* const (&items)[N]) {
  return items[rng() % N];
}

// Both ends are included: num(rng, 1, 16) takes the draw modulo 16, 0 to 15, and adds 1. lo must
// not exceed hi, and a range covering all 64-bit values would make the divisor 0.
inline std::string num(std::mt19937_64& rng, uint64_t lo, uint64_t hi) {
  return std::to_string(lo + rng() % (hi - lo + 1));
}

// Keeps the last two digits and pads with a zero: 7 gives "07", and 123 would give "23". The
// std::string on the left makes the + append a character instead of adding numbers.
inline std::string two(uint64_t v) {
  return std::string(1, char('0' + v / 10 % 10)) + char('0' + v % 10);
}

inline std::string ip(std::mt19937_64& rng) {
  return num(rng, 10, 192) + "." + num(rng, 0, 255) + "." + num(rng, 0, 255) + "." +
         num(rng, 1, 254);
}

inline std::string clock(std::mt19937_64& rng) {
  return two(rng() % 24) + ":" + two(rng() % 60) + ":" + two(rng() % 60);
}

inline std::string accessLine(std::mt19937_64& rng) {
  static const char* const methods[] = {"GET", "GET", "GET", "POST", "PUT", "DELETE", "HEAD"};
  static const char* const paths[] = {"/",
                                      "/index.html",
                                      "/api/v1/orders",
                                      "/api/v1/orders/",
                                      "/api/v2/users/",
                                      "/static/js/app.bundle.js",
                                      "/static/css/site.css",
                                      "/healthz",
                                      "/search?q=winter+boots&page=",
                                      "/cart/checkout"};
  // 200 fills 5 of the 17 places, about 29%, and 404 fills two; the 5xx codes together have three.
  static const char* const statuses[] = {"200", "200", "200", "200", "200", "201",
                                         "204", "301", "304", "400", "401", "403",
                                         "404", "404", "500", "502", "503"};
  static const char* const agents[] = {
      "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0",
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 13_5) AppleWebKit/605.1.15 Safari/605.1.15",
      "curl/7.88.1",
      "Go-http-client/1.1",
      "kube-probe/1.27",
      "python-requests/2.31.0"};
  static const char* const referers[] = {"-", "-", "https://shop.example.com/",
                                         "https://www.example.org/search"};
  std::string path = pick(rng, paths);
  // Paths ending in "/" or "=" are prefixes that take a number, so "/search?q=winter+boots&page="
  // may end in page=42 while "/healthz" stays as it is. The bare "/" gets a number too.
  if (path.back() == '/' || path.back() == '=') path += num(rng, 1, 99999);
  // Days run from 1 to 28, valid in any month. The fields follow the combined log format: address,
  // two dashes, time, request, status, size, referer and agent.
  return ip(rng) + " - - [" + two(rng() % 28 + 1) + "/Dec/2026:" + clock(rng) + " +0000] \"" +
         pick(rng, methods) + " " + path + " HTTP/1.1\" " + pick(rng, statuses) + " " +
         num(rng, 0, 90000) + " \"" + pick(rng, referers) + "\" \"" + pick(rng, agents) + "\"";
}

inline std::string appLine(std::mt19937_64& rng) {
  static const char* const levels[] = {"INFO",  "INFO",  "INFO",  "INFO", "INFO",
                                       "INFO",  "DEBUG", "DEBUG", "WARN", "WARNING",
                                       "ERROR", "ERROR", "TRACE"};
  static const char* const components[] = {
      "order-service", "payment.Client", "db.pool", "http.server", "cache", "scheduler", "auth"};
  // Drawn apart from the level, so an INFO line may well say "permission denied for resource"; the
  // wording tells nothing about the level.
  static const char* const messages[] = {"request completed",
                                         "processed order",
                                         "user session refreshed",
                                         "upstream call failed: connection refused",
                                         "retrying after timeout",
                                         "permission denied for resource",
                                         "cache hit ratio above threshold",
                                         "job finished",
                                         "unhandled exception in handler",
                                         "host unreachable, marking backend down",
                                         "slow query detected",
                                         "config reloaded from disk"};
  static const char* const durations[] = {"duration", "latency", "took", "elapsed"};
  std::string line = "2026-12-" + two(rng() % 28 + 1) + "T" + clock(rng) + "." +
                     num(rng, 100, 999) + "Z " + pick(rng, levels) + " [worker-" + num(rng, 1, 16) +
                     "] " + pick(rng, components) + ": " + pick(rng, messages);
  line += " id=" + num(rng, 1000, 999999);
  if (rng() % 2) line += std::string(" ") + pick(rng, durations) + "=" + num(rng, 1, 5000) + "ms";
  if (rng() % 4 == 0) line += " peer=" + ip(rng) + ":" + num(rng, 1024, 65535);
  // An accented e, two bytes in UTF-8, puts non-ASCII text into about one application line in
  // eight.
  if (rng() % 8 == 0) line += " user=Jos\xC3\xA9";
  return line;
}

// Syslog-style lines that carry a short level marker instead of a level word.
inline std::string markerLine(std::mt19937_64& rng) {
  // INF occurs in both letter cases, and "---" gives lines with no level marker at all.
  static const char* const markers[] = {"INF", "INF", "WRN", "ERR", "inf", "---"};
  static const char* const hosts[] = {"web-1", "web-2", "db-3", "edge-4"};
  static const char* const texts[] = {
      "disk usage at 81 percent on /var", "replication lag within bounds",
      "backup took=812ms for snapshot", "worker pool resized to 32 threads",
      "tls handshake failed with peer"};
  return std::string("Dec ") + num(rng, 10, 28) + " " + clock(rng) + " " + pick(rng, hosts) +
         " app[" + num(rng, 100, 32000) + "]: " + pick(rng, markers) + " " + pick(rng, texts) +
         " seq=" + num(rng, 1, 1000000);
}

// Padding comes first, then the cut. An extra is at most 23 bytes, so padding stops by 122, and
// only lines that were long to begin with are cut at 200 bytes, which can end an access line
// inside its quoted agent.
inline void fit(std::mt19937_64& rng, std::string& line) {
  static const char* const extras[] = {" region=eu-west-1", " trace=4bf92f3577b34da6",
                                       " retries=0",        " tenant=acme",
                                       " build=2026.12.1",  " pool=primary"};
  while (line.size() < 100) line += pick(rng, extras);
  if (line.size() > 200) line.resize(200);
}

}  // namespace detail

// n lines, about 45% access-log, 45% application and 10% marker lines.
inline std::vector<std::string> RealisticLines(size_t n, uint64_t seed) {
  // One generator feeds all the helpers, so a draw added or removed in any of them changes the
  // lines that follow for the same seed.
  std::mt19937_64 rng(seed);
  std::vector<std::string> lines;
  lines.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // 0 to 8 makes an access line, 9 to 17 an application line, 18 and 19 a marker line.
    uint64_t kind = rng() % 20;
    std::string line = kind < 9    ? detail::accessLine(rng)
                       : kind < 18 ? detail::appLine(rng)
                                   : detail::markerLine(rng);
    detail::fit(rng, line);
    lines.push_back(std::move(line));
  }
  return lines;
}

// n structured lines as services on Kubernetes write them: one JSON object a
// line, 150 to 300 bytes, with a level member, often a status and a duration,
// sometimes a nested object or an escaped quote.
inline std::vector<std::string> JSONLines(size_t n, uint64_t seed) {
  using detail::num;
  using detail::pick;
  using detail::two;
  static const char* const levels[] = {"info", "info",  "info", "info",    "debug",
                                       "warn", "error", "INFO", "warning", "trace"};
  static const char* const loggers[] = {"order-service", "payment.Client", "db.pool",
                                        "http.server"};
  static const char* const messages[] = {"request completed",
                                         "processed order",
                                         "upstream call failed: connection refused",
                                         "retrying after timeout",
                                         "cache miss for key",
                                         "permission denied for resource",
                                         "error budget info",
                                         "config reloaded from disk"};
  static const char* const durations[] = {"\"duration_ms\":", "\"latency_ms\":", "\"took_ms\":"};
  std::mt19937_64 rng(seed);
  std::vector<std::string> lines;
  lines.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string l = "{\"ts\":\"2026-12-" + two(rng() % 28 + 1) + "T" + detail::clock(rng) + "." +
                    num(rng, 100, 999) + "Z\",\"level\":\"" + pick(rng, levels) +
                    "\",\"logger\":\"" + pick(rng, loggers) + "\",\"msg\":\"" +
                    pick(rng, messages) + "\"";
    // Half the lines get a status, and four in five of those get 200, so about 40% say 200 and 10%
    // say 503.
    if (rng() % 2) l += ",\"status\":" + std::string(rng() % 5 ? "200" : "503");
    if (rng() % 2) l += "," + std::string(pick(rng, durations)) + num(rng, 1, 5000);
    // Independent of the draw before it, so a line may have both a bare millisecond number and a
    // quoted text with its unit, or neither.
    if (rng() % 4 == 0) l += ",\"duration\":\"" + num(rng, 1, 999) + "ms\"";
    l += ",\"trace_id\":\"" + num(rng, 100000000, 999999999) + "\",\"rows\":" + num(rng, 0, 999);
    // The nested status_code is 404, a value the top-level status does not take, so a 404 found in
    // these lines' status counts came from the nested object.
    if (rng() % 4 == 0)
      l += ",\"http\":{\"method\":\"GET\",\"path\":\"/api/v1/orders/" + num(rng, 1, 99999) +
           "\",\"status_code\":404}";
    // The backslashes reach the line itself, so a scan for the closing quote has to step over
    // escaped ones.
    if (rng() % 8 == 0) l += ",\"error\":\"dial tcp: \\\"10.0.0.7:5432\\\" refused\"";
    // Each optional member brings its own leading comma, so the object stays valid whichever are
    // left out. These lines are not passed to fit, whose cut could break the JSON.
    l += ",\"pod\":\"web-" + num(rng, 1, 9) + "\",\"region\":\"eu-west-1\"}";
    lines.push_back(std::move(l));
  }
  return lines;
}

}  // namespace quellan::corpus
