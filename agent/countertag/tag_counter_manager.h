// The tag counter manager: one thread ("tagcounter") that wakes at every tag window boundary and
// hands each tag task, in order, a fresh TagCountPack.
//
// The window length I is max(tag_counter_interval, 5000) ms, read once when the loop is made;
// windows lie on multiples of I of the corrected clock (Clock::Now). One turn:
//
//   Sleepx(I)                          -> the window just entered has begun
//   w = the window start (Now floored to a multiple of I)
//   PCODE or OID still 0, or tag_counter_enabled off -> nothing made or sent
//   for each task: pack {Pcode, Oid, Okind, Onode, Time = w, tag "oname" = ONAME}, task.Process
//
// The loop has no end condition of its own: it runs until Stop (the agent's part, or a test).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "agent/countertag/tag_tasks.h"
#include "common/util/dateutil/clock.h"
#include "common/util/task/periodic_task.h"

namespace tarvek::agent::countertag {

inline constexpr int32_t kMinTagIntervalMs = 5000;

// max(tag_counter_interval, 5000).
int32_t TagIntervalMs(const config::Config& conf);

// Waits until the corrected clock has left the window current at the call: one pause of 3000 ms,
// or up to the next window's start when that is later, then (should the clock still read the same
// window) pauses up to the next window's start until the window number (Now / interval) differs.
// `pause` waits ms and returns false when the waiter is being stopped; Sleepx then returns false at
// once.
bool Sleepx(int32_t interval, const dateutil::Clock& clock,
            const std::function<bool(int64_t ms)>& pause);

class TagCounterLoop {
 public:
  using TaskMaker = std::function<std::vector<TaskPtr>(const TagCounterEnv* env)>;

  // `env` is checked and kept; `make` builds the tasks over the kept env, run in their order.
  explicit TagCounterLoop(TagCounterEnv env, const TaskMaker& make = BuildTagTasks);
  // Stops and joins the thread.
  ~TagCounterLoop();
  TagCounterLoop(const TagCounterLoop&) = delete;
  TagCounterLoop& operator=(const TagCounterLoop&) = delete;

  void Start();
  void Stop();
  void Join();

  // One turn on the caller's thread (tests drive the loop with it instead of Start).
  task::Next Turn();

  int32_t interval_ms() const { return interval_; }

 private:
  task::TaskOptions LoopOptions();

  const TagCounterEnv env_;
  const std::vector<TaskPtr> tasks_;
  const int32_t interval_;
  task::PeriodicTask loop_task_;
};

}  // namespace tarvek::agent::countertag
