// Answers read off a dashboard connection, for the operator tests.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "configured_agent.h"
#include "serve/dashboard.h"
#include "serve/http_server.h"
#include "pipeline/metrics.h"
#include "test_util.h"

namespace quellan {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ConfiguredAgent;
using testing::CountEntries;
using testing::Process;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// Reads one answer with a Content-Length off a kept-alive connection.
inline std::string readOneAnswer(int fd, std::chrono::milliseconds timeout) {
  std::string in;
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // The length counts only when its header lies before the blank line, so the same text inside a
    // body is not taken for it.
    size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t cl = in.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) {
        // The header name with its colon and space is 16 characters long, and stoul stops at the
        // CR. With the blank line at 80 and a length of 20, the answer is whole at 104 bytes.
        size_t len = std::stoul(in.substr(cl + 16));
        if (in.size() >= end + 4 + len) return in;
      }
    }
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 100 ms so that the deadline is looked at again even while nothing
    // arrives.
    if (poll(&p, 1, 100) <= 0) continue;
    char b[65536];
    ssize_t n = recv(fd, b, sizeof b, 0);
    // Closed or failed: what has come so far is returned, perhaps a partial answer.
    if (n <= 0) return in;
    in.append(b, static_cast<size_t>(n));
  }
  return in;
}

// Each header in `extra` must end in its own CRLF, since only the blank line is added after it.
inline std::string get(int port, const std::string& path, const std::string& extra = "") {
  return testing::RawRequest(
      port, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + "\r\n");
}

}  // namespace
}  // namespace quellan
