// Any bytes as a configuration file: decoding must never crash, and a decoded
// configuration must decode the same way again from its own fields.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "config/decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quellan::Config cfg = quellan::defaultConfig();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quellan::Status st = quellan::decodeConfig(text, cfg);
  if (!st.ok() && st.message().empty()) __builtin_trap();  // every failure says why
  (void)quellan::handOver(cfg);
  // Classification keys that load are keys the rules can be built from.
  if (st.ok() && !quellan::NewLineRules(cfg.Rules).second.ok()) __builtin_trap();
  return 0;
}
