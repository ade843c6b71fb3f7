// What the agent's log and README tell an on-call engineer, without starting
// the agent: the text of the line naming the address listened on, and the
// README's quick start coming first.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "serve/dashboard.h"
#include "test_util.h"

namespace quellan {
namespace {

TEST(OperatorLogText, ListeningTextNamesAllInterfaces) {
  struct Case {
    const char* host;
    const char* want;
  } cases[] = {
      {"::", "listening on *:8080 (all interfaces)"},
      {"0.0.0.0", "listening on 0.0.0.0:8080 (all IPv4 interfaces)"},
      {"127.0.0.1", "listening on 127.0.0.1:8080"},
      {"::1", "listening on [::1]:8080"},
  };
  for (const auto& c : cases) EXPECT_EQ(listeningText(c.host, 8080), c.want) << c.host;
}

// The README opens with the quick start, before the installation.
TEST(OperatorLogText, ReadmeQuickStartBeforeInstallation) {
  const std::string readme = testing::ReadFile(testing::SourceDir() + "/README.md");
  const size_t quick = readme.find("\n## Quick start\n");
  const size_t install = readme.find("\n## Installation\n");
  ASSERT_NE(quick, std::string::npos);
  ASSERT_NE(install, std::string::npos);
  EXPECT_LT(quick, install);
  const size_t block = readme.find("```sh\n", quick);
  ASSERT_LT(block, install);
  const size_t end = readme.find("```", block + 6);
  // Exactly the two commands, each with its comment.
  std::vector<std::string> commands;
  std::istringstream in(readme.substr(block + 6, end - block - 6));
  for (std::string l; std::getline(in, l);) commands.push_back(l.substr(0, l.find('#')));
  EXPECT_EQ(commands, (std::vector<std::string>{"make run    ", "make test   "}));
}

}  // namespace
}  // namespace quellan
