// -check: the effective configuration as the agent would run it, and what in
// it will not work, without starting anything.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace quellan {

// What stands in the way of `cfg` working: log paths missing or unreadable,
// an address that cannot be bound, an endpoint that is no http(s) URL, does
// not resolve or where nothing accepts a connection (probed with a connect
// only: nothing is posted), an unreadable CA, certificate, key or secret
// file, an unreadable dashboard token file. One text per problem, in that
// order, each naming the key and what to do.
std::vector<std::string> checkProblems(const Config& cfg);

// The problems among the loader's notes: each unknown key, which would
// otherwise leave its setting at the default unnoticed.
std::vector<std::string> noteProblems(const std::vector<std::string>& notes);

// One text per configured value that a clamp raises ("poll_interval_ms 1 is
// taken as 50 (the least it can be)").
std::vector<std::string> clampNotes(const Config& cfg);

// The files a log entry names at this moment: the path itself when it is
// there, or the regular files a pattern matches that `exclude` leaves in.
std::vector<std::string> matchesNow(const Config& cfg, const std::string& entry);

// The effective configuration as indented JSON: clamps applied, paths
// absolute, the endpoint without its password, and for each log entry the
// files it names now.
std::string effectiveConfigJSON(const Config& cfg);

// Prints the configuration to standard output and each problem as a log
// line; 0 when there is none, 1 otherwise.
int RunCheck(const Config& cfg, const std::vector<std::string>& notes);

}  // namespace quellan
