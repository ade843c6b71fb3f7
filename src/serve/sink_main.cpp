// quellan-sink: a loopback ingest server for the agent's batches, for demos,
// tests and a first look at what the agent sends.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "serve/http_server.h"
#include "base/log.h"
#include "base/os.h"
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

  // Signals are taken by one watcher thread; block them before any thread exists.
  quellan::blockStopSignals();

  quellan::SinkOptions opt = parsed.Options;
  opt.Logf = [](std::string_view m) { quellan::LogLine(m); };
  quellan::SinkServer server(opt);
  if (auto st = server.Listen(); !st.ok()) {
    quellan::LogLine("sink: " + st.message());
    return 1;
  }

  quellan::watchStopSignals([&server] { server.Shutdown(); });

  quellan::HostPort hp;
  quellan::splitHostPort(opt.Addr, hp);  // Listen has accepted the address
  std::string host = hp.Bracketed ? "[" + hp.Host + "]" : hp.Host;
  if (host.empty()) host = "0.0.0.0";
  const char* scheme = opt.TLSCert.empty() ? "http://" : "https://";
  quellan::LogLine(std::string("sink: listening on ") + scheme + host + ":" +
                   std::to_string(server.BoundPort()) + opt.Path);
  if (!opt.OutPath.empty()) quellan::LogLine("sink: appending batches to " + opt.OutPath);
  server.Run();
  quellan::LogLine("sink: stopped (" + std::to_string(server.Accepted()) + " batches accepted, " +
                   std::to_string(server.Rejected()) + " rejected)");
  return 0;
}
