// The agent process: the start sequence that reads the configuration and
// wires the components (the reader, aggregator, shipper, dashboard) to one
// root stop token, the main thread's wait for the signals that stop it or ask
// for a reload, the ordered shutdown and the exit status; and the collector
// identifier.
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
