// -check: the effective configuration as the agent would run it, and what in
// it will not work, without starting anything.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace quellan {

// What stands in the way of `cfg` working: log paths missing or unreadable,
// an address that cannot be bound, an endpoint host that does not resolve,
// an unreadable token file. One text per problem, in that order.
std::vector<std::string> checkProblems(const Config& cfg);

// The effective configuration as indented JSON: clamps applied, paths
// absolute, the endpoint without its password, and for each log entry the
// files it names now.
std::string effectiveConfigJSON(const Config& cfg);

// Prints the configuration to standard output and each problem as a log
// line; 0 when there is none, 1 otherwise.
int RunCheck(const Config& cfg, const std::vector<std::string>& notes);

}  // namespace quellan
