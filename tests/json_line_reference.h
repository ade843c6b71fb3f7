// JSON lines classified the plain way, for comparisons: nlohmann/json decodes
// the line, and the member rules are written out here on their own. A line that
// is not one JSON object goes to the plain classifier.
#pragma once

#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "classify/json_line.h"
#include "parser_reference.h"

namespace quellan::reference {

// Lines that ParseLine under rules must read as JSON, decoded by nlohmann/json
// and classified by the members' rules written out plainly here.
struct JSONLineClassifier {
  // Keys are lower case because classify lowers the member's value before the lookup; a string
  // missing here becomes "UNKNOWN".
  std::map<std::string, std::string> levels = {{"info", "INFO"},    {"warn", "WARN"},
                                               {"warning", "WARN"}, {"error", "ERROR"},
                                               {"debug", "DEBUG"},  {"trace", "TRACE"}};

  // Changes only the bytes A to Z, whatever the locale, so the bytes of a UTF-8 sequence pass
  // through untouched.
  static std::string lowerASCII(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return s;
  }

  // The name is one literal key, so "log.level" finds a member with a dot in its name, while
  // nested() goes down into an object. The pointer refers into `o` and is valid only as long as
  // `o` is.
  static const nlohmann::json* member(const nlohmann::json& o, const std::string& name) {
    auto it = o.find(name);
    return it == o.end() ? nullptr : &*it;
  }
  static const nlohmann::json* nested(const nlohmann::json& o, const char* outer,
                                      const char* inner) {
    const nlohmann::json* x = member(o, outer);
    return x && x->is_object() ? member(*x, inner) : nullptr;
  }

  // Needs a number. Unsigned is tested first because is_number_integer() is true for unsigned
  // values too, and a plain get<int64_t>() would wrap those above the maximum.
  static int64_t saturated(const nlohmann::json& v) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    double d = v.get<double>();
    // As a double this limit rounds up to 2^63, the first value that no longer fits, hence >=;
    // casting such a value would be undefined.
    if (d >= 9223372036854775807.0) return kMax;
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }

  reference::Parsed classify(std::string_view line) const {
    std::string t = reference::trimSpace(line);
    if (t.size() < 2 || t.front() != '{' || t.back() != '}') return reference::ParseLine(line);
    // nlohmann/json takes a NUL byte for the end of its input; JSON has no
    // place for one, in a string or between tokens.
    if (t.find('\0') != std::string::npos) return reference::ParseLine(line);
    nlohmann::json o = nlohmann::json::parse(t, nullptr, false);
    if (o.is_discarded() || !o.is_object()) return reference::ParseLine(line);
    reference::Parsed r;
    r.ok = true;
    std::vector<const nlohmann::json*> lv = {member(o, "level"), member(o, "severity"),
                                             member(o, "lvl"), member(o, "log.level"),
                                             nested(o, "log", "level")};
    // The first string decides, even an unknown one: "level":30 with "severity":"warn" gives WARN,
    // but "level":"fatal" with "severity":"error" gives UNKNOWN.
    for (const auto* v : lv) {
      if (!v || !v->is_string()) continue;
      auto it = levels.find(lowerASCII(v->get<std::string>()));
      r.Level = it == levels.end() ? "UNKNOWN" : it->second;
      break;
    }
    std::vector<const nlohmann::json*> st = {member(o, "status"), member(o, "status_code"),
                                             member(o, "http.status_code"),
                                             nested(o, "http", "status_code")};
    // The first integer or all-digit string decides, even out of range: "status":99 with
    // "status_code":200 leaves 0. A fraction such as 200.0 is passed over.
    for (const auto* v : st) {
      int64_t code;
      if (v && (v->is_number_integer())) {
        code = saturated(*v);
      } else if (v && v->is_string() && !v->get<std::string>().empty() &&
                 v->get<std::string>().find_first_not_of("0123456789") == std::string::npos) {
        std::string digits = v->get<std::string>();
        // Drops leading zeros but keeps the last digit: "0200" becomes "200" and "000" becomes
        // "0". More than three digits left cannot be a code, and skipping them keeps stoll from
        // overflowing.
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
        code = digits.size() > 3 ? 0 : std::stoll(digits);
      } else {
        continue;
      }
      r.HTTPCode = code >= 100 && code <= 599 ? code : 0;
      break;
    }
    bool have = false;
    for (const char* name : {"duration_ms", "latency_ms", "elapsed_ms", "took_ms"}) {
      const nlohmann::json* v = member(o, name);
      // A negative or non-numeric value doesn't end the search; the next name gets its turn.
      // Fractions are cut, so 12.9 gives 12.
      if (!v || !v->is_number() || v->get<double>() < 0) continue;
      r.LatencyMs = saturated(*v);
      have = true;
      break;
    }
    // Read only when no millisecond member matched; `have` also stops the second name after the
    // first succeeds.
    for (const char* name : {"duration", "latency"}) {
      const nlohmann::json* v = member(o, name);
      int64_t ns;
      if (have || !v || !v->is_string() || !ParseGoDuration(v->get<std::string>(), ns) || ns < 0) {
        continue;
      }
      r.LatencyMs = ns / 1000000;
      have = true;
    }
    r.HasLatency = have;
    // Unlike the searches above, this one has no break: keywords from all four members are
    // gathered.
    for (const char* name : {"msg", "message", "error", "err"}) {
      const nlohmann::json* v = member(o, name);
      if (!v || !v->is_string()) continue;
      // The plain classifier's keywords of the text alone.
      std::string text = v->get<std::string>();
      const auto& p = reference::patterns();
      re2::StringPiece in(text), g[2];
      size_t pos = 0;
      // Each search resumes where the whole match g[0] ended, while g[1] is the keyword kept. The
      // loop relies on matches not being empty, or pos would stand still.
      while (pos < in.size() && p.errKW.Match(in, pos, in.size(), RE2::UNANCHORED, g, 2)) {
        r.ErrKW.insert(reference::toLower(std::string_view(g[1].data(), g[1].size())));
        pos = static_cast<size_t>(g[0].data() + g[0].size() - in.data());
      }
    }
    return r;
  }
};

}  // namespace quellan::reference
