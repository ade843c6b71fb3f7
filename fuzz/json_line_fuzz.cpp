// Any bytes as one log line under json_lines: the line is read as JSON exactly
// when nlohmann/json reads it as one object, and then classified as the
// members' rules say; any other line as the plain classifier reads it. The
// other keys run too, for crashes and for results of the documented shape,
// and their word scan must give what their RE2 patterns give.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/json_line_reference.h"
#include "../tests/parser_reference.h"
#include "classify/json_line.h"
#include "classify/line_rules.h"

namespace {

const quellan::LineRules& rules(const char* config) {
  quellan::LineRuleKeys k;
  k.JSONLines = true;
  if (config[0] == 'a') {
    k.ErrorKeywordsAdd = {"OOMKilled", "circuit open", "circuit"};
    k.LevelAliases = {{"CRIT", "ERROR"}, {"E", "WARN"}, {"warning", "DEBUG"}};
    k.HTTPStatusRule = "strict";
  }
  quellan::LineRuleKeys j;
  j.JSONLines = true;
  quellan::LineRuleKeys o;
  o.ErrorKeywords = std::vector<std::string>{"refused", "open", "circuit open", "a b"};
  o.LevelAliases = {{"status", "TRACE"}, {"info", "ERROR"}};
  o.HTTPStatusRule = "strict";
  static auto json = quellan::NewLineRules(j).first;
  static auto all = quellan::NewLineRules(k).first;
  static auto own = quellan::NewLineRules(o).first;
  return config[0] == 'a' ? *all : config[0] == 'o' ? *own : *json;
}

// The word scan and the RE2 way agree on everything, down to where each text points.
void sameBothWays(std::string_view line, const quellan::LineRules& r) {
  quellan::ParsedLine a, b;
  (void)quellan::ParseLine("ERROR 503 timeout CRIT circuit open", r, a);
  (void)quellan::detail::ParseLineByPatterns("WARN status=404 refused a  b", r, b);
  const bool okA = quellan::ParseLine(line, r, a);
  const bool okB = quellan::detail::ParseLineByPatterns(line, r, b);
  bool same = okA == okB && a.Level.data() == b.Level.data() && a.HTTPCode == b.HTTPCode &&
              a.LatencyMs == b.LatencyMs && a.HasLatency == b.HasLatency &&
              a.ErrKW.size() == b.ErrKW.size();
  for (size_t i = 0; same && i < a.ErrKW.size(); ++i) {
    same = a.ErrKW[i].data() == b.ErrKW[i].data() && a.ErrKW[i] == b.ErrKW[i];
  }
  if (!same) {
    std::fprintf(stderr, "word scan: level %s/%s http %lld/%lld kw %zu/%zu\n",
                 std::string(a.Level).c_str(), std::string(b.Level).c_str(),
                 static_cast<long long>(a.HTTPCode), static_cast<long long>(b.HTTPCode),
                 a.ErrKW.size(), b.ErrKW.size());
    __builtin_trap();
  }
}

// nlohmann/json refuses numbers beyond a double's range, which JSON allows.
bool overflowsDouble(std::string_view t) {
  try {
    (void)nlohmann::json::parse(t);
  } catch (const nlohmann::json::out_of_range& e) {
    return e.id == 406;
  } catch (...) {
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);

  quellan::ParsedLine p;
  (void)quellan::ParseLine(R"({"level":"error","status":503,"took_ms":7,"msg":"timeout"})",
                           rules("json"), p);
  const bool ok = quellan::ParseLine(line, rules("json"), p);
  const quellan::reference::Parsed got = quellan::reference::FromParsedLine(ok, p);
  static const quellan::reference::JSONLineClassifier classifier;
  const quellan::reference::Parsed want = classifier.classify(line);
  if (!(got == want)) {
    std::string t = quellan::reference::trimSpace(line);
    if (!overflowsDouble(t)) {
      std::fprintf(
          stderr,
          "json_lines: ok %d/%d level %s/%s http %lld/%lld ms %lld/%lld (matched %d/%d) kw %zu/%zu\n",
          got.ok, want.ok, got.Level.c_str(), want.Level.c_str(),
          static_cast<long long>(got.HTTPCode), static_cast<long long>(want.HTTPCode),
          static_cast<long long>(got.LatencyMs), static_cast<long long>(want.LatencyMs),
          got.HasLatency, want.HasLatency, got.ErrKW.size(), want.ErrKW.size());
      __builtin_trap();
    }
  }

  // Every key at once: results of the documented shape.
  const bool okAll = quellan::ParseLine(line, rules("all"), p);
  if (okAll != want.ok) __builtin_trap();
  static const std::set<std::string_view> levels = {"INFO",  "WARN",  "ERROR",
                                                    "DEBUG", "TRACE", "UNKNOWN"};
  if (!levels.count(p.Level)) __builtin_trap();
  if (p.HTTPCode != 0 && (p.HTTPCode < 100 || p.HTTPCode > 599)) __builtin_trap();
  std::set<std::string_view> distinct(p.ErrKW.begin(), p.ErrKW.end());
  if (distinct.size() != p.ErrKW.size()) __builtin_trap();

  sameBothWays(line, rules("all"));
  sameBothWays(line, rules("own"));

  // The pieces on the raw bytes.
  quellan::JSONLineFields f;
  quellan::JSONLineScratch scratch;
  if (quellan::DecodeJSONLine(line, f, scratch)) {
    std::string buf;
    for (const auto& v : f.slot) {
      if (v.kind == quellan::JSONLineValue::Kind::kString) (void)quellan::JSONStringText(v, buf);
      if (v.kind == quellan::JSONLineValue::Kind::kNumber) (void)quellan::JSONNumberTrunc(v.raw);
    }
  }
  int64_t ns;
  (void)quellan::ParseGoDuration(line, ns);
  return 0;
}
