// Lexical path cleaning: the result is clean (cleaning it again changes nothing),
// has no empty, "." or (when rooted) ".." elements, and an absolute input stays absolute.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string c = quellan::cleanPath(in);
  if (quellan::cleanPath(c) != c) __builtin_trap();
  if (c.empty()) __builtin_trap();
  if (c.size() > 1 && c.back() == '/') __builtin_trap();
  if (c.find("//") != std::string::npos) __builtin_trap();
  if (!in.empty() && in[0] == '/' && c[0] != '/') __builtin_trap();
  if (c[0] == '/' && (c == "/.." || c.rfind("/../", 0) == 0)) __builtin_trap();
  std::string a = quellan::absPath(in, "/work/dir");
  if (a.empty() || a[0] != '/' || quellan::cleanPath(a) != a) __builtin_trap();
  return 0;
}
