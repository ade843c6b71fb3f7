// The agent process: start sequence, signal watcher, wiring of the components,
// and the ordered shutdown.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quellan {

// Runs the agent with the command line `argv`; returns the exit status.
int RunAgent(int argc, char** argv);

// The collector identifier: the first 12 hex digits of SHA-1 over the host
// name, a zero byte, the paths joined with "|", a zero byte and the endpoint.
std::string stableID(std::string_view hostname, const std::vector<std::string>& logs,
                     std::string_view endpoint);

}  // namespace quellan
