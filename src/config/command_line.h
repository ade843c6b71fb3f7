// The command line: its options and their parse, the usage listing, the
// three overrides it lays over the file's values, and the line about the
// arguments it ignored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace quellan {

// The command line. Parsing stops at the first non-option, a lone "-" or after "--".
struct CommandLine {
  std::string ConfigPath;
  std::string Logs;
  std::string Endpoint;
  std::string Addr;
};

// kVersion: -version was given (and nothing else ended the parse): print the
// version and exit.
enum class ParseOutcome { kOk, kHelp, kError, kVersion };

struct ParseResult {
  ParseOutcome Outcome = ParseOutcome::kOk;
  CommandLine Values;
  std::string Error;   // the one line naming the problem, for kError
  bool Check = false;  // -check: print the effective configuration and its problems
  // Where the options ended (the first non-option, "-" or "--") and the
  // arguments from there on, which are ignored.
  std::string StoppedAt;
  std::vector<std::string> Ignored;
};

ParseResult parseCommandLine(const std::vector<std::string>& args);

// The usage listing for the program named `argv0`, as written to standard error.
std::string usageText(std::string_view argv0);

// Applies the three overrides in the order -logs, -endpoint, -addr.
void applyOverrides(Config& cfg, const CommandLine& cl);

// Splits at ",", trims Unicode white space, drops empty pieces.
std::vector<std::string> splitCSV(std::string_view s);

// The one log line about ignored arguments, or the empty text when there are none.
std::string ignoredArgumentsLine(const ParseResult& cl);

}  // namespace quellan
