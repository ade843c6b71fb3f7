// The reader loop's turn: which followers are due, and the one wait for the
// next deadline, a change notification, a new entry set or the stop.
#include "reader/loop.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace quellan::reading {

std::string errnoText(int e) { return std::generic_category().message(e); }

Loop::Loop(std::stop_token t, FollowOptions o, std::shared_ptr<FollowControl::Shared> c)
    : token(std::move(t)), cfg(std::move(o)), control(std::move(c)), buf(new char[kBufSize]) {
  ownPaths.insert(cfg.OwnFiles.begin(), cfg.OwnFiles.end());
  // The agent's own log, when it goes to a file: following it would count
  // every line the agent writes about what it reads.
  struct stat st;
  if (::fstat(STDERR_FILENO, &st) == 0 && S_ISREG(st.st_mode)) ownIds.insert(Identity{st.st_dev, st.st_ino});
}

Loop::~Loop() {
  detachControl();
  if (cfg.Clock && wakeFd >= 0) cfg.Clock->Detach(wakeFd);
  if (cfg.Table && wakeFd >= 0) cfg.Table->Detach(wakeFd);
  followers.clear();
  if (inotifyFd >= 0) ::close(inotifyFd);
  if (wakeFd >= 0) ::close(wakeFd);
}

void Loop::Run() {
  setUpNotify();
  std::stop_callback onStop(token, [this] {
    if (wakeFd >= 0) {
      uint64_t one = 1;
      ssize_t r = ::write(wakeFd, &one, sizeof one);
      (void)r;
    }
  });
  now = clockNow();
  // The first set is taken as every later one, onto an empty loop.
  apply(FollowSet(cfg));
  attachControl();
  if (cfg.Clock && wakeFd >= 0) cfg.Clock->Attach(wakeFd);
  // Without an eventfd no request could wake the loop: readers of the table
  // are then served the last one at once.
  if (cfg.Table && wakeFd >= 0) {
    answeredRequest = cfg.Table->Asked();  // none is outstanding while no loop is attached
    cfg.Table->Attach(wakeFd);
  }
  takeUpdate();

  while (!token.stop_requested()) {
    now = clockNow();
    takeUpdate();
    fireTimers();
    const bool sweepNow = now >= sweepDue;
    const bool rescanNow = !patterns.empty() && now >= rescanDue;
    if (sweepNow || (rescanNow && sweepDue <= now + kSweepTogether)) sweep();
    if (rescanNow || (sweepNow && !patterns.empty() && rescanDue <= now + kSweepTogether)) rescan();
    runReady();
    flush();
    reap();
    if (cfg.Table) publishWhenDue();
    if (token.stop_requested()) break;
    if (!ready.empty()) continue;
    wait();
  }
}

void Loop::enqueue(Follower& f) {
  if (f.queued || f.gone) return;
  f.queued = true;
  f.due = Clock::time_point::max();
  ready.push_back(f.id);
}

// Runs `f` at `at` or earlier; an earlier deadline already set is kept.
void Loop::schedule(Follower& f, Clock::time_point at) {
  if (f.queued || f.gone) return;
  if (at <= now) {
    enqueue(f);
    return;
  }
  if (at >= f.due) return;
  f.due = at;
  timers.push({at, f.id});
}

Clock::time_point Loop::onGrid(Clock::time_point t) {
  auto since = t.time_since_epoch();
  auto rem = since % kGrid;
  return rem == nanoseconds::zero() ? t : t + (kGrid - rem);
}

void Loop::after(Follower& f, nanoseconds wait) {
  if (wait <= nanoseconds::zero()) {
    enqueue(f);
    return;
  }
  if (wait == kUntilNotified) {
    // No timer of its own: a notification wakes it, or the safety sweep.
    if (sweepDue == Clock::time_point::max()) sweepDue = onGrid(now + kSafetySweep);
    return;
  }
  auto at = now + wait;
  if (wait >= 8 * kGrid) at = onGrid(at);
  schedule(f, at);
}

void Loop::fireTimers() {
  while (!timers.empty() && timers.top().at <= now) {
    Timer t = timers.top();
    timers.pop();
    auto it = followers.find(t.id);
    if (it == followers.end()) continue;
    Follower& f = *it->second;
    if (f.due != t.at) continue;  // superseded
    enqueue(f);
  }
}

void Loop::runReady() {
  std::deque<uint64_t> turn;
  turn.swap(ready);
  for (uint64_t id : turn) {
    if (token.stop_requested()) return;
    auto it = followers.find(id);
    if (it == followers.end()) continue;
    Follower& f = *it->second;
    f.queued = false;
    if (f.gone) continue;
    nanoseconds w = f.bound ? stepBound(f) : stepLiteral(f);
    if (flushDue()) flush();
    if (f.gone) continue;
    after(f, w);
    if (f.gotData) lastBusy = now;
  }
}

// Every follower that waits for notifications alone is read and checked once,
// in case an event was lost; the ones that still wait set the next sweep.
void Loop::sweep() {
  sweepDue = Clock::time_point::max();
  for (auto& [id, f] : followers) {
    if (f->queued || f->due != Clock::time_point::max()) continue;
    f->swept = f->bound;
    enqueue(*f);
  }
}

void Loop::wait() {
  // A superseded deadline (the file was read meanwhile, or given an earlier
  // one) would wake the loop for nothing.
  while (!timers.empty()) {
    auto it = followers.find(timers.top().id);
    if (it != followers.end() && it->second->due == timers.top().at) break;
    timers.pop();
  }
  Clock::time_point until = Clock::time_point::max();
  if (!timers.empty()) until = timers.top().at;
  until = std::min(until, sweepDue);
  if (!patterns.empty()) until = std::min(until, rescanDue);
  if (cfg.Table) until = std::min(until, publishDue);
  // While files are busy, change notifications are taken with the next timer
  // instead of one wake-up per write; a burst on an idle file still wakes the
  // loop within one busy wait.
  // A fast file shortens the spell to its own wait.
  const nanoseconds spell = now - lastFast < kBusyWaitNotify ? kBusyWaitPolling : kBusyWaitNotify;
  bool quietNotify = coalescing() && now - lastBusy < spell;
  if (quietNotify) until = std::min(until, lastBusy + spell);
  struct pollfd fds[2] = {{wakeFd, POLLIN, 0}, {quietNotify ? -1 : inotifyFd, POLLIN, 0}};
  int nfds = inotifyFd >= 0 ? 2 : 1;
  struct timespec ts;
  struct timespec* tsp = nullptr;
  if (until != Clock::time_point::max()) {
    auto d = std::max(nanoseconds::zero(), until - clockNow());
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    ts.tv_sec = static_cast<time_t>(secs.count());
    ts.tv_nsec = static_cast<long>((d - secs).count());
    tsp = &ts;
  }
  if (wakeFd < 0) {
    // No way to be woken on stop: never wait long.
    struct timespec cap = {0, 50'000'000};
    if (!tsp || ts.tv_sec > 0 || ts.tv_nsec > cap.tv_nsec) tsp = &cap;
  }
  int r = ::ppoll(wakeFd >= 0 ? fds : fds + 1, wakeFd >= 0 ? nfds : nfds - 1, tsp, nullptr);
  now = clockNow();
  if (r > 0 && wakeFd >= 0 && (fds[0].revents & POLLIN)) {
    uint64_t n;
    ssize_t got = ::read(wakeFd, &n, sizeof n);  // an update, the stop, or the clock moved
    (void)got;
  }
  if (inotifyFd >= 0 && (r > 0 || quietNotify)) readEvents();
}

}  // namespace quellan::reading
