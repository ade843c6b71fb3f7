// Any bytes as a state file: decoding must never crash, every failure says why,
// and what decodes encodes back to a document that decodes to the same records.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "reader/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<quellan::FileRecord> files;
  quellan::Status st = quellan::decodeState(text, files);
  if (!st.ok()) {
    if (st.message().empty() || !files.empty()) __builtin_trap();
    return 0;
  }
  std::vector<quellan::FileRecord> again;
  if (!quellan::decodeState(quellan::encodeState(files), again).ok()) __builtin_trap();
  // Paths go through the writer's \ufffd rule, so compare all but those.
  if (again.size() != files.size()) __builtin_trap();
  for (size_t i = 0; i < files.size(); ++i) {
    if (again[i].Dev != files[i].Dev || again[i].Ino != files[i].Ino ||
        again[i].Head != files[i].Head || again[i].Offset != files[i].Offset) {
      __builtin_trap();
    }
  }
  return 0;
}
