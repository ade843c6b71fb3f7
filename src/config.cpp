// PLACEHOLDER: being written.
#include "config.h"
namespace quellan {
Config defaultConfig() { return Config{}; }
std::pair<Config, Status> loadConfig(const std::string&) { return {defaultConfig(), Status()}; }
Status decodeConfig(std::string_view, Config&) { return {}; }
std::vector<std::string> splitCSV(std::string_view) { return {}; }
std::string_view trimSpace(std::string_view s) { return s; }
std::string cleanPath(std::string_view p) { return std::string(p); }
std::string absPath(std::string_view p, std::string_view) { return std::string(p); }
ParseResult parseCommandLine(const std::vector<std::string>&) { return {}; }
std::string usageText(std::string_view) { return {}; }
void applyOverrides(Config&, const CommandLine&) {}
Handover handOver(const Config&) { return {}; }
}  // namespace quellan
