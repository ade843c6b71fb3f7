// quellan-sink: a loopback ingest server for the agent's batches, for demos,
// tests and a first look at what the agent sends.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/signals.h"
#include "serve/http_server.h"
#include "serve/sink.h"

int main(int argc, char** argv) {
  using quellan::SinkArgs;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string argv0 = argc > 0 ? argv[0] : "quellan-sink";
  SinkArgs parsed = quellan::parseSinkArgs(args);
  if (parsed.Result == SinkArgs::Outcome::kHelp) {
    std::fputs(quellan::sinkUsage(argv0).c_str(), stderr);
    return 0;
  }
  if (parsed.Result == SinkArgs::Outcome::kError) {
    std::fprintf(stderr, "%s\n%s", parsed.Error.c_str(), quellan::sinkUsage(argv0).c_str());
    return 2;
  }

  // The main thread takes the stop signals; block them before any thread exists.
  quellan::blockStopSignals();

  quellan::SinkOptions opt = parsed.Options;
  opt.Logf = [](std::string_view m) { quellan::LogLine(m); };
  quellan::SinkServer server(opt);
  if (auto st = server.Listen(); !st.ok()) {
    quellan::LogLine("sink: " + st.message());
    return 1;
  }

  quellan::HostPort hp;
  quellan::splitHostPort(opt.Addr, hp);  // Listen has accepted the address
  std::string host = hp.Bracketed ? "[" + hp.Host + "]" : hp.Host;
  if (host.empty()) host = "0.0.0.0";
  const char* scheme = opt.TLSCert.empty() ? "http://" : "https://";
  quellan::LogLine(std::string("sink: listening on ") + scheme + host + ":" +
                   std::to_string(server.BoundPort()) + opt.Path);
  if (!opt.OutPath.empty()) quellan::LogLine("sink: appending batches to " + opt.OutPath);
  // The server on a thread of its own, the signals on this one: the first
  // stop signal shuts the server down, a second ends the process at once.
  std::stop_source served;
  quellan::SignalWait signals(served.get_token());
  std::thread serving;
  try {
    serving = std::thread([&server, &served] {
      server.Run();
      served.request_stop();
    });
  } catch (const std::system_error& e) {
    quellan::LogLine(std::string("sink: cannot start a thread: ") + e.what());
    return 1;
  }
  if (signals.Next(std::chrono::steady_clock::time_point::max(), quellan::SignalSet::kStopOnly) ==
      quellan::SignalEvent::kStop) {
    signals.ExitOnNextStop();
    server.Shutdown();
  }
  serving.join();
  quellan::LogLine("sink: stopped (" + std::to_string(server.Accepted()) + " batches accepted, " +
                   std::to_string(server.Rejected()) + " rejected)");
  return 0;
}
