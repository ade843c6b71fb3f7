// The collector identifier the agent derives from its host, files and endpoint.
#include "agent/agent.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>

#include "test_util.h"
#include "agent/version.h"

namespace quellan {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::StripLogPrefix;
using testing::TempDir;

TEST(StableID, Examples) {
  EXPECT_EQ(stableID("web-1", {"/var/log/app.log", "/var/log/api.log"}, "endpoint"),
            "f7e75d37d499");
  EXPECT_EQ(stableID("", {}, ""), "1489f923c4dc");
  // Order and blanks matter.
  EXPECT_NE(stableID("web-1", {"/var/log/api.log", "/var/log/app.log"}, "endpoint"),
            "f7e75d37d499");
  EXPECT_NE(stableID("web-1", {"/var/log/app.log", "/var/log/api.log"}, " endpoint"),
            "f7e75d37d499");
}

}  // namespace
}  // namespace quellan
