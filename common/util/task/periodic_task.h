// PeriodicTask: the one shape of every long-lived task of the agent. A named thread runs a loop
// around one callable turn; the turn says what comes next (Next): wait a time on the task's
// clock, turn again at once, or leave.
//
//   loop:  wait first_wait_ms; while not stopped: next = turn(); leave on End, else wait next
//   fault: an exception escaping a turn goes to on_fault, which logs it with the task's own code
//          and line and returns what comes next (usually a wait, sometimes End)
//   exit:  on_exit runs on the task's thread as it leaves, whatever the cause
//
// Waits run on the clock seam (dateutil::Clock), so a test drives many periods in milliseconds;
// Stop() and Wake() cut a wait short. The stop flag is atomic and final: once stopped, the task
// never starts again. A task that left by End can be started again by Start().
//
// The blocking-take worker shape: a turn that waits in a queue take (RequestQueue::GetTimeout)
// returns Next::Now(), and sets `interrupt` to release the take (RequestQueue::ReleaseTakers),
// so that Stop() does not wait out the take's timeout.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <thread>

#include "common/base/mutex.h"
#include "common/util/dateutil/clock.h"

namespace tarvek::task {

// What a turn asks of the loop.
class Next {
 public:
  // Wait ms of the task's clock (cut short by Wake or Stop), then turn again.
  static Next Wait(int64_t ms) { return Next(ms, false); }
  // Turn again at once.
  static Next Now() { return Next(0, false); }
  // Leave the loop.
  static Next End() { return Next(0, true); }
  // Rest kBatchRest of real time, then turn again: for a consumer whose turn took the last item
  // of its queue. A consumer that waits on its queue right after each item is woken by every
  // put, one futex wake-up and two context switches per item, which under load cost more than
  // the item. Resting a moment lets the producers queue a batch meanwhile without waking anybody
  // (nobody waits), and the next turns take it without waiting. An idle consumer still waits on
  // its queue, so nothing polls. A task with a `rest` option rests through it instead: a queue's
  // RestFor, which ends as soon as kRestBatch items are queued, so that a burst does not wait.
  static Next Rest() {
    Next next(0, false);
    next.rest_ = true;
    return next;
  }

  bool end() const { return end_; }
  int64_t wait_ms() const { return wait_ms_; }
  bool rest() const { return rest_; }

 private:
  Next(int64_t wait_ms, bool end) : wait_ms_(wait_ms), end_(end) {}
  int64_t wait_ms_;
  bool end_;
  bool rest_ = false;
};

// How long Next::Rest rests. Every rest ends in a wake-up and two context switches, which on a
// virtual machine cost 10-40 us of CPU, so the rest is long enough that a resting consumer wakes
// at most 250 times a second, and short enough that what its queue gathers meanwhile stays far
// below what the queue holds at the highest loads (at 60,000 requests a second: about 240
// profiles of 512, 480 datagrams in a 2 MB receive buffer).
inline constexpr std::chrono::microseconds kBatchRest{4000};
// The items that end a rest early (TaskOptions::rest through a queue's RestFor; a bounded queue
// ends it at half its capacity at the latest). Well above what a rest gathers at the usual loads
// (60 items at 15,000 requests a second): a consumer woken by the put that fills its batch meets
// the producer on the queue's lock, so waking it on small batches costs more than it saves.
inline constexpr int kRestBatch = 256;

// The rest option of a consumer of `queue` (a RequestQueue or RequestDoubleQueue, which must
// outlive the task): the queue's RestFor with kRestBatch.
template <typename Queue>
std::function<void(std::chrono::microseconds)> RestOn(Queue& queue) {
  return [&queue](std::chrono::microseconds rest) { queue.RestFor(rest, kRestBatch); };
}

struct TaskOptions {
  std::string name;                  // the thread's name (at most 15 bytes are kept)
  dateutil::Clock* clock = nullptr;  // required; not owned
  std::function<Next()> turn;        // required
  // Required: logs a fault that escaped a turn and says what comes next.
  std::function<Next(const std::exception&)> on_fault;
  std::function<void()> on_exit;    // optional
  std::function<void()> interrupt;  // optional: cuts a blocking turn short at Stop()
  int64_t first_wait_ms = 0;        // wait before the first turn
  // Optional: how Next::Rest rests, given kBatchRest; else a plain sleep. It must end at
  // `interrupt` (a queue's RestFor does, its takers released).
  std::function<void(std::chrono::microseconds)> rest = nullptr;
};

class PeriodicTask {
 public:
  explicit PeriodicTask(TaskOptions options);
  // Stop() and Join().
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Starts the thread. False when it runs already or the task was stopped; a task that left by
  // End is started anew.
  bool Start() EXCLUDES(mu_);
  // Sets the stop flag, cuts a wait short and calls `interrupt`; the thread leaves after its
  // current turn. Does not wait for it (Join does).
  void Stop() EXCLUDES(mu_);
  // Cuts the current (or next) wait short.
  void Wake() EXCLUDES(mu_);
  // Waits until the thread has left. Never from the task's own thread.
  void Join() EXCLUDES(mu_);

  bool Stopping() const { return stop_.load(); }
  // Started and not yet left.
  bool Running() const { return running_.load(); }

  // One turn on the caller's thread, faults handled as in the loop (for tests and for callers
  // that drive the task themselves).
  Next RunTurn();
  // Waits up to ms of the task's clock; returns early at Stop() or Wake(). False when stopping.
  // For turns that pause inside themselves.
  bool Pause(int64_t ms) EXCLUDES(mu_);

 private:
  void Loop();

  const TaskOptions options_;
  dateutil::Clock& clock_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};

  Mutex mu_;
  CondVar cv_;
  bool woken_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);
};

}  // namespace tarvek::task
