// The one signal wait on this process's own signals: what ends a wait, which
// signals a wait leaves pending, and the exit at once on a second stop signal.
// Every test runs on the main thread, which blocks the signals before any
// other thread of the binary exists.
#include "base/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

namespace quellan {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SignalWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    blockReloadSignal();
    blockStopSignals();
  }
  // Leaves nothing pending for the next test.
  void TearDown() override {
    std::stop_source none;
    SignalWait w(none.get_token());
    while (w.Next(Clock::now() + 10ms) != SignalEvent::kTimeout) {
    }
  }
};

TEST_F(SignalWaitTest, EachSignalIsTakenOnceAsWhatItAsks) {
  struct {
    const char* name;
    std::vector<int> sent;
    std::vector<SignalEvent> want;  // then a timeout
  } cases[] = {
      {"SIGTERM", {SIGTERM}, {SignalEvent::kStop}},
      {"SIGINT", {SIGINT}, {SignalEvent::kStop}},
      {"SIGHUP", {SIGHUP}, {SignalEvent::kReload}},
      // Two of a kind pending merge into one, as the kernel keeps them.
      {"SIGHUP twice", {SIGHUP, SIGHUP}, {SignalEvent::kReload}},
      // Two kinds pending: one a wait, the second left for the next.
      {"SIGTERM and SIGINT", {SIGTERM, SIGINT}, {SignalEvent::kStop, SignalEvent::kStop}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source root;
    SignalWait w(root.get_token());
    for (int sig : c.sent) ASSERT_EQ(kill(getpid(), sig), 0);
    for (SignalEvent want : c.want) EXPECT_EQ(w.Next(Clock::now() + 10s), want);
    EXPECT_EQ(w.Next(Clock::now() + 20ms), SignalEvent::kTimeout);
  }
}

TEST_F(SignalWaitTest, AWaitForStopSignalsLeavesAReloadPendingForTheNextWait) {
  std::stop_source root;
  SignalWait w(root.get_token());
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  EXPECT_EQ(w.Next(Clock::now() + 20ms, SignalSet::kStopOnly), SignalEvent::kTimeout);
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_EQ(w.Next(Clock::now() + 10s, SignalSet::kStopOnly), SignalEvent::kStop);
  EXPECT_EQ(w.Next(Clock::now() + 10s), SignalEvent::kReload);
}

TEST_F(SignalWaitTest, ATimeoutEndsNoEarlierThanItsDeadline) {
  std::stop_source root;
  SignalWait w(root.get_token());
  for (auto d : {0ms, 1ms, 30ms}) {
    SCOPED_TRACE(d.count());
    const auto until = Clock::now() + d;
    EXPECT_EQ(w.Next(until), SignalEvent::kTimeout);
    EXPECT_GE(Clock::now(), until);
  }
}

// A stop by another thread ends the wait well before its deadline; a token stopped
// before the wait, even with a signal pending, is reported first.
TEST_F(SignalWaitTest, ATokenStoppedAnywhereEndsTheWait) {
  {
    std::stop_source root;
    SignalWait w(root.get_token());
    std::jthread stopper([&] { root.request_stop(); });
    EXPECT_EQ(w.Next(Clock::now() + 60s), SignalEvent::kTokenStopped);
  }
  {
    std::stop_source root;
    root.request_stop();
    SignalWait w(root.get_token());
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    EXPECT_EQ(w.Next(), SignalEvent::kTokenStopped);
    EXPECT_EQ(w.Next(), SignalEvent::kTokenStopped);
  }
  {
    // Stopped on the waiting thread itself, between waits.
    std::stop_source root;
    SignalWait w(root.get_token());
    root.request_stop();
    EXPECT_EQ(w.Next(Clock::now() + 10s), SignalEvent::kTokenStopped);
  }
}

// After the first stop, the next stop signal ends the process with status 1:
// one that came before (pending), and one that comes while the stop runs.
TEST_F(SignalWaitTest, AfterExitOnNextStopAStopSignalEndsTheProcessWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(
        {
          std::stop_source root;
          SignalWait w(root.get_token());
          kill(getpid(), sig);
          w.ExitOnNextStop();
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(
        {
          std::stop_source root;
          SignalWait w(root.get_token());
          // Another thread, started before the signals are let through here
          // and so keeping them blocked, sends it while this one goes on with
          // the stop. (ThreadSanitizer holds a signal back until the thread
          // makes a call it intercepts, as usleep is.)
          std::atomic<bool> go{false};
          std::thread sender([&go, sig] {
            while (!go.load()) usleep(1000);
            kill(getpid(), sig);
          });
          w.ExitOnNextStop();
          go.store(true);
          for (;;) usleep(1000);
        },
        ::testing::ExitedWithCode(1), "");
  }
  // A SIGHUP still waits to be taken: it does not end the process.
  EXPECT_EXIT(
      {
        std::stop_source root;
        SignalWait w(root.get_token());
        w.ExitOnNextStop();
        kill(getpid(), SIGHUP);
        std::_Exit(w.Next(Clock::now() + 10s) == SignalEvent::kReload ? 7 : 8);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace quellan
