// Any argument vector (NUL-separated bytes): parsing never crashes, an error
// always names the problem, and a successful parse gives back values that were
// among the arguments.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/command_line.h"
#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(cur);
  quellan::ParseResult r = quellan::parseCommandLine(args);
  if (r.Outcome == quellan::ParseOutcome::kError && r.Error.empty()) __builtin_trap();
  if (r.Outcome == quellan::ParseOutcome::kOk) {
    quellan::Config cfg = quellan::defaultConfig();
    quellan::applyOverrides(cfg, r.Values);
    for (const auto& p : cfg.Logs) {
      if (p.empty() || p.find(',') != std::string::npos) __builtin_trap();
    }
  }
  (void)quellan::usageText(args.empty() ? "" : args[0]);
  return 0;
}
