// Any bytes: the block word scan must find exactly the words, classes and
// stop the byte-at-a-time scan finds, and AllASCII must agree with a plain
// loop. The input is copied to an allocation of its exact size, so a read past
// its end is an AddressSanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <tuple>
#include <vector>

#include "classify/word_scan.h"

namespace {

using Words = std::vector<std::tuple<size_t, size_t, unsigned>>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto own = std::make_unique<char[]>(size + (size == 0 ? 1 : 0));
  if (size != 0) std::memcpy(own.get(), data, size);
  const std::string_view t(own.get(), size);
  Words want, got;
  const bool wantDone = quellan::detail::ScanWordsScalar(
      t, [&](size_t b, size_t len, unsigned c) { want.emplace_back(b, len, c); });
  const bool gotDone = quellan::detail::ScanWords(
      t, [&](size_t b, size_t len, unsigned c) { got.emplace_back(b, len, c); });
  if (gotDone != wantDone || got != want) __builtin_trap();
  bool ascii = true;
  for (size_t i = 0; i < size; ++i) ascii = ascii && data[i] < 0x80;
  if (quellan::detail::AllASCII(t) != ascii) __builtin_trap();
  return 0;
}
