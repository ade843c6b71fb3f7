// Any bytes as one log line: ParseLine must classify it exactly as the plain
// classifier does (level, HTTP code, latency, keyword set, blank or not), and
// so must the search-only path it falls back on.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>

#include "../tests/parser_reference.h"
#include "classify/parser.h"

namespace {

void report(const char* what, const quellan::reference::Parsed& got,
            const quellan::reference::Parsed& want) {
  std::fprintf(stderr, "%s: ok %d/%d level %s/%s http %lld/%lld ms %lld/%lld kw %zu/%zu\n", what,
               got.ok, want.ok, got.Level.c_str(), want.Level.c_str(),
               static_cast<long long>(got.HTTPCode), static_cast<long long>(want.HTTPCode),
               static_cast<long long>(got.LatencyMs), static_cast<long long>(want.LatencyMs),
               got.ErrKW.size(), want.ErrKW.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  const quellan::reference::Parsed want = quellan::reference::ParseLine(line);

  // A record reused from an earlier line must come back fully reset.
  quellan::ParsedLine fast;
  (void)quellan::ParseLine("ERROR GET /x HTTP/1.1\" 503 took=7ms timeout panic", fast);
  const bool ok = quellan::ParseLine(line, fast);
  const quellan::reference::Parsed got = quellan::reference::FromParsedLine(ok, fast);
  if (!(got == want)) {
    report("ParseLine", got, want);
    __builtin_trap();
  }
  if (ok) {
    std::set<std::string_view> distinct(fast.ErrKW.begin(), fast.ErrKW.end());
    if (distinct.size() != fast.ErrKW.size()) __builtin_trap();  // keywords are distinct
  }

  quellan::ParsedLine slow;
  (void)quellan::detail::ParseLineBySearch("WARN 404 latency=3ms denied", slow);
  const bool okSlow = quellan::detail::ParseLineBySearch(line, slow);
  const quellan::reference::Parsed gotSlow = quellan::reference::FromParsedLine(okSlow, slow);
  if (!(gotSlow == want)) {
    report("ParseLineBySearch", gotSlow, want);
    __builtin_trap();
  }
  return 0;
}
