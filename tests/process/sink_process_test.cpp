// The built quellan-sink: serving until signalled, and its exit statuses.
#include <gtest/gtest.h>

#include "sink_fixture.h"

namespace quellan {
namespace {

// The built binary: the demo and the whole-process tests run it.
std::string SinkBinary() {
  // Resolved beside the agent's binary, so both executables have to sit in one directory.
  return (std::filesystem::path(testing::AgentBinary()).parent_path() / "quellan-sink").string();
}

TEST(SinkBinary, ServesUntilSignalledAndExitsCleanly) {
  ASSERT_TRUE(std::filesystem::exists(SinkBinary())) << SinkBinary() << " is not built";
  // Each signal gets a new directory, port and process, so the totals checked below start from
  // zero.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    TempDir tmp;
    int port = testing::FreePort();
    std::string out = tmp.file("b.jsonl");
    testing::Process p({SinkBinary(), "-addr", "127.0.0.1:" + std::to_string(port), "-out", out});
    // The client must not connect before this line appears, or its POST could be refused.
    ASSERT_TRUE(p.WaitForStderr(
        "sink: listening on http://127.0.0.1:" + std::to_string(port) + "/ingest", 10s))
        << p.Stderr();
    Client c(port);
    ASSERT_EQ(c.Send("POST", "/ingest", kValid).status, 204);
    ASSERT_TRUE(
        p.WaitForStderr("batch collector_id=0123456789ab timestamp=2026-12-20T08:00:05.012Z", 10s));
    // Sent only after the 204 and the batch's log line, so the closing summary must count exactly
    // one batch.
    p.Signal(sig);
    EXPECT_EQ(p.Wait(20s), 0);
    auto lines = p.StderrLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(testing::StripLogPrefix(lines.back()),
              "sink: stopped (1 batches accepted, 0 rejected)");
    // An exact match: one accepted body becomes one newline-terminated line, and shutdown adds
    // nothing after it.
    EXPECT_EQ(testing::ReadFile(out), kValid + "\n");
  }
}

TEST(SinkBinary, ExitStatusesForBadUsageAndBusyAddress) {
  ASSERT_TRUE(std::filesystem::exists(SinkBinary())) << SinkBinary() << " is not built";
  {
    // An unknown flag exits with 2 and prints the flag list to stderr, whereas -h exits with 0.
    testing::Process p({SinkBinary(), "-nope"});
    EXPECT_EQ(p.Wait(), 2);
    EXPECT_NE(p.Stderr().find("-addr string"), std::string::npos);
  }
  {
    testing::Process p({SinkBinary(), "-h"});
    EXPECT_EQ(p.Wait(), 0);
  }
  SinkOptions opt;
  // Port 0 lets the kernel choose; this server keeps that port while the child tries to bind it,
  // forcing status 1.
  opt.Addr = "127.0.0.1:0";
  SinkServer busy(opt);
  ASSERT_TRUE(busy.Listen().ok());
  testing::Process p({SinkBinary(), "-addr", "127.0.0.1:" + std::to_string(busy.BoundPort())});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.Stderr().find("sink: listen tcp 127.0.0.1:"), std::string::npos) << p.Stderr();
}

}  // namespace
}  // namespace quellan
