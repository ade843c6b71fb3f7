// PLACEHOLDER until the classifier lands.
#include "parser.h"
namespace quellan {
bool ParseLine(std::string_view, ParsedLine& out) { out = ParsedLine{}; return true; }
int64_t atoiSafe(std::string_view) { return 0; }
}  // namespace quellan
