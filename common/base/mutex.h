// Mutex, MutexLock and CondVar: std::mutex, its guard and std::condition_variable with the lock
// annotations of thread_annotations.h, so that clang checks every GUARDED_BY member and every
// declared lock order. Use these instead of the std types for any lock that guards state.
//
// Waiting: a wait releases the lock and takes it again before it returns; the analysis treats
// the lock as held throughout. Re-test the condition in a loop after every wait (waits may
// return spuriously), reading guarded members in the loop itself rather than in a lambda, which
// the analysis cannot see into.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "common/base/thread_annotations.h"

namespace tarvek {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that the caller holds this lock (a contract it cannot see).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex for its scope. Unlock and Lock release and retake it inside the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

  // The underlying guard, for waits through the clock seam (dateutil::Clock::WaitFor).
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Waits until notified (or spuriously), the lock released meanwhile.
  void Wait(MutexLock& lock) { cv_.wait(lock.native()); }
  // The same for at most ms milliseconds of real time.
  void WaitFor(MutexLock& lock, int64_t ms) {
    cv_.wait_for(lock.native(), std::chrono::milliseconds(ms));
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

  std::condition_variable& native() { return cv_; }

 private:
  std::condition_variable cv_;
};

}  // namespace tarvek
