// PLACEHOLDER until the tailer lands.
#include "tailer.h"
namespace quellan {
void TailFile(std::stop_token, TailOptions) {}
void trimNewline(std::string& line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
}
}  // namespace quellan
