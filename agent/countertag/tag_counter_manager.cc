/*
 * Drives the tag tasks once per window from a single loop. Turn waits for the next window, stamps
 * its start time on a fresh pack for each task and hands the packs over in order. The waits go
 * through the loop's own Pause, so a stop cuts them short and ends the loop.
 */
#include "agent/countertag/tag_counter_manager.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "agent/config/config_log.h"

namespace tarvek::agent::countertag {
namespace {

constexpr int64_t kFirstSleepMs = 3000;

// C++ division truncates toward zero, so -1 / 5000 is 0 with remainder -1, which this corrects to
// -1. Needs a positive b.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if (a % b < 0) --q;
  return q;
}

}  // namespace

int32_t TagIntervalMs(const config::Config& conf) {
  return std::max(conf.TagCountInterval, kMinTagIntervalMs);
}

bool Sleepx(int32_t interval, const dateutil::Clock& clock,
            const std::function<bool(int64_t ms)>& pause) {
  const int64_t start = clock.Now();
  // With an interval of 10000, a start at 21000 pauses 9000 ms, while a start at 28500 pauses the
  // minimum 3000 and wakes at 31500. The 5000 ms floor in TagIntervalMs keeps that minimum from
  // skipping a whole window.
  const int64_t w0 = FloorDiv(start, interval);
  // The first pause, and up to the next window's start when that is later: one wake-up where
  // the window has 3 s or more left.
  if (!pause(std::max(kFirstSleepMs, (w0 + 1) * interval - start))) return false;
  // The clock's server offset may have moved: up to the next window's start while it still reads
  // the same window.
  for (int64_t now = clock.Now(); FloorDiv(now, interval) == w0; now = clock.Now()) {
    if (!pause((w0 + 1) * interval - now)) return false;
  }
  return true;
}

// The tasks keep a pointer to env_ and the interval is read from it, so env_ must be initialised
// first.
TagCounterLoop::TagCounterLoop(TagCounterEnv env, const TaskMaker& make)
    : env_(CheckedTagCounterEnv(env)),
      tasks_(make(&env_)),
      interval_(TagIntervalMs(*env_.config())),
      loop_task_(LoopOptions()) {}

TagCounterLoop::~TagCounterLoop() {
  loop_task_.Stop();
  loop_task_.Join();
}

void TagCounterLoop::Start() { loop_task_.Start(); }
void TagCounterLoop::Stop() { loop_task_.Stop(); }
void TagCounterLoop::Join() { loop_task_.Join(); }

task::TaskOptions TagCounterLoop::LoopOptions() {
  task::TaskOptions o;
  o.name = "tagcounter";
  o.clock = env_.clock;
  o.turn = [this] { return Turn(); };
  // Going on at once does not spin, because the next turn begins by waiting in Sleepx.
  o.on_fault = [this](const std::exception& fault) {
    env_.print("KX140101", config::Join(" Task Telegraf Process Recover ", fault.what()));
    return task::Next::Now();
  };
  return o;
}

task::Next TagCounterLoop::Turn() {
  if (!Sleepx(interval_, *env_.clock, [this](int64_t ms) { return loop_task_.Pause(ms); })) {
    return task::Next::End();
  }
  const int64_t window = FloorDiv(env_.clock->Now(), interval_) * interval_;
  const auto id = env_.identity();
  const auto conf = env_.config();
  if (id->PCODE == 0 || id->OID == 0 || !conf->TagCounterEnabled) return task::Next::Now();
  for (const TaskPtr& task : tasks_) {
    auto pack = pack::NewTagCountPack();
    pack->SetPCODE(id->PCODE);
    pack->SetOID(id->OID);
    pack->SetOKIND(conf->OKIND);
    pack->SetONODE(conf->ONODE);
    pack->SetTime(window);
    pack->PutTag("oname", id->ONAME);
    task->Process(std::move(pack));
  }
  return task::Next::Now();
}

}  // namespace tarvek::agent::countertag
