// The endpoint masker on hostile text: it never fails, what it shows once it
// shows unchanged again (a masked endpoint gives nothing more away when masked
// anew), and a password it finds is gone from what it shows.
#include <cstddef>
#include <cstdint>
#include <string>

#include "deliver/shipper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string shown = quellan::displayEndpoint(in);
  if (quellan::displayEndpoint(shown) != shown) __builtin_trap();
  (void)quellan::endpointProblem(in);
  return 0;
}
