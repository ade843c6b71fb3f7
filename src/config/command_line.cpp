// The command line, parsed as Go's flag package parses it: one or two dashes,
// "-name=value" or "-name value", boolean flags without a separate value.
#include "config/command_line.h"

#include <cstddef>

#include "base/text.h"

namespace quellan {

std::vector<std::string> splitCSV(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    std::string_view piece = s.substr(start, comma == s.npos ? s.npos : comma - start);
    piece = trimSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == s.npos) break;
    start = comma + 1;
  }
  return out;
}

namespace {
struct OptionDef {
  const char* name;
  const char* usage;
  std::string CommandLine::*value;
};
// Alphabetical, as the usage listing shows them.
const OptionDef kOptions[] = {
    {"addr", "dashboard address (override config.dashboard_addr)", &CommandLine::Addr},
    {"config", "path to JSON config file (optional)", &CommandLine::ConfigPath},
    {"endpoint", "metrics endpoint (override config.endpoint)", &CommandLine::Endpoint},
    {"logs", "comma-separated log paths (override config.logs)", &CommandLine::Logs},
};

// The one option without a value; it sorts after every entry of kOptions.
constexpr std::string_view kVersionOption = "version";
constexpr std::string_view kVersionUsage = "print the version and exit";

// The forms Go's strconv.ParseBool accepts.
bool parseBool(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

constexpr std::string_view kCheckOption = "check";
constexpr std::string_view kCheckUsage =
    "check the configuration, print it and its problems, and exit";
}  // namespace

ParseResult parseCommandLine(const std::vector<std::string>& args) {
  ParseResult r;
  bool version = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Whatever follows the end of the options is ignored, and said so.
    auto stopAt = [&](size_t from) {
      r.StoppedAt = a;
      r.Ignored.assign(args.begin() + static_cast<std::ptrdiff_t>(from), args.end());
    };
    if (a.size() < 2 || a[0] != '-') {  // a non-option or a lone dash
      stopAt(i);
      break;
    }
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the options
        stopAt(i + 1);
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      r.Outcome = ParseOutcome::kError;
      r.Error = "bad flag syntax: " + a;
      return r;
    }
    bool hasValue = false;
    std::string value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == kVersionOption || name == kCheckOption) {
      // A boolean option, as in Go's flag package: no separate value argument.
      bool on = true;
      if (hasValue && !parseBool(value, on)) {
        r.Outcome = ParseOutcome::kError;
        r.Error = "invalid boolean value \"" + value + "\" for -" + name + ": parse error";
        return r;
      }
      (name == kVersionOption ? version : r.Check) = on;
      continue;
    }
    const OptionDef* def = nullptr;
    for (const auto& o : kOptions) {
      if (name == o.name) def = &o;
    }
    if (!def) {
      if (name == "h" || name == "help") {
        r.Outcome = ParseOutcome::kHelp;
        return r;
      }
      r.Outcome = ParseOutcome::kError;
      r.Error = "flag provided but not defined: -" + name;
      return r;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        r.Outcome = ParseOutcome::kError;
        r.Error = "flag needs an argument: -" + name;
        return r;
      }
      value = args[++i];
    }
    r.Values.*(def->value) = value;
  }
  if (version) r.Outcome = ParseOutcome::kVersion;
  return r;
}

std::string usageText(std::string_view argv0) {
  std::string out = "Usage of " + std::string(argv0) + ":\n";
  for (const auto& o : kOptions) {
    out += "  -" + std::string(o.name) + " string\n    \t" + o.usage + "\n";
    // The boolean option in its alphabetical place, as a flag without a type.
    if (std::string_view(o.name) == "addr") {
      out += "  -" + std::string(kCheckOption) + "\n    \t" + std::string(kCheckUsage) + "\n";
    }
  }
  out += "  -" + std::string(kVersionOption) + "\n    \t" + std::string(kVersionUsage) + "\n";
  return out;
}

void applyOverrides(Config& cfg, const CommandLine& cl) {
  if (!trimSpace(cl.Logs).empty()) {
    // Plain paths: the entries they replace take their labels with them.
    cfg.Logs = splitCSV(cl.Logs);
    cfg.LogLabels.clear();
  }
  if (!trimSpace(cl.Endpoint).empty()) cfg.Endpoint = cl.Endpoint;
  if (!trimSpace(cl.Addr).empty()) cfg.DashboardAddr = cl.Addr;
}

std::string ignoredArgumentsLine(const ParseResult& cl) {
  if (cl.StoppedAt.empty()) return "";
  std::vector<std::string> rest = cl.Ignored;
  std::string after = cl.StoppedAt;
  if (!rest.empty() && rest.front() == cl.StoppedAt && cl.StoppedAt != "--") {
    rest.erase(rest.begin());
  }
  if (rest.empty()) {
    if (cl.StoppedAt == "--") return "";
    return "ignoring argument " + quoteJSON(cl.StoppedAt);
  }
  std::string out = "ignoring arguments after " + quoteJSON(after) + ":";
  for (const auto& a : rest) out += " " + a;
  return out;
}

}  // namespace quellan
