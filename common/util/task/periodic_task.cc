#include "common/util/task/periodic_task.h"

#include <pthread.h>

#include <utility>

#include "common/base/check.h"

namespace tarvek::task {
namespace {

const TaskOptions& Checked(const TaskOptions& options) {
  CHECK(options.clock != nullptr) << "task " << options.name << " has no clock";
  CHECK(options.turn && options.on_fault) << "task " << options.name << " has no turn";
  return options;
}

}  // namespace

PeriodicTask::PeriodicTask(TaskOptions options)
    : options_(Checked(std::move(options))), clock_(*options_.clock) {}

PeriodicTask::~PeriodicTask() {
  Stop();
  Join();
}

bool PeriodicTask::Start() {
  MutexLock lock(mu_);
  if (stop_.load() || running_.load()) return false;
  // A thread that left by End has finished its loop: joining it does not wait.
  if (thread_.joinable()) thread_.join();
  woken_ = false;
  running_.store(true);
  thread_ = std::thread([this] { Loop(); });
  return true;
}

void PeriodicTask::Stop() {
  {
    MutexLock lock(mu_);
    stop_.store(true);
  }
  cv_.NotifyAll();
  if (options_.interrupt) options_.interrupt();
}

void PeriodicTask::Wake() {
  {
    MutexLock lock(mu_);
    woken_ = true;
  }
  cv_.NotifyAll();
}

void PeriodicTask::Join() {
  std::thread thread;
  {
    MutexLock lock(mu_);
    thread = std::move(thread_);
  }
  if (!thread.joinable()) return;
  CHECK(thread.get_id() != std::this_thread::get_id())
      << "task " << options_.name << " joins itself";
  thread.join();
}

Next PeriodicTask::RunTurn() {
  try {
    return options_.turn();
  } catch (const std::exception& fault) {
    return options_.on_fault(fault);
  }
}

bool PeriodicTask::Pause(int64_t ms) {
  MutexLock lock(mu_);
  const int64_t start = clock_.SystemNow();
  while (!stop_.load() && !woken_) {
    const int64_t left = ms - (clock_.SystemNow() - start);
    if (left <= 0) break;
    clock_.WaitFor(lock, cv_, left);
  }
  woken_ = false;
  return !stop_.load();
}

void PeriodicTask::Loop() {
  pthread_setname_np(pthread_self(), options_.name.substr(0, 15).c_str());
  if (options_.first_wait_ms > 0) Pause(options_.first_wait_ms);
  while (!stop_.load()) {
    const Next next = RunTurn();
    if (next.end() || stop_.load()) break;
    if (next.wait_ms() > 0) Pause(next.wait_ms());
    // Real time, not the task clock's: the rest is about the machine, not about what the turn
    // schedules.
    if (next.rest()) {
      if (options_.rest) {
        options_.rest(kBatchRest);
      } else {
        std::this_thread::sleep_for(kBatchRest);
      }
    }
  }
  if (options_.on_exit) {
    try {
      options_.on_exit();
    } catch (const std::exception& fault) {
      options_.on_fault(fault);
    }
  }
  running_.store(false);
}

}  // namespace tarvek::task
