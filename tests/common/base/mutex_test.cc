/*
 * Checks the lock wrappers by what other threads can and cannot do: four adders and one waiter
 * share a Counter, and a probe thread tries a SharedMutex while the test holds it. The scoped-lock
 * test releases and retakes one lock by hand within its scope.
 */
#include "common/base/mutex.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>
#include <utility>
#include <vector>

namespace tarvek {
namespace {

class Counter {
 public:
  void Add() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++count_;
    cv_.NotifyAll();
  }
  // The count is tested again after each wake, because every Add notifies and 3999 of the 4000
  // come too early.
  void WaitFor(int n) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (count_ < n) cv_.Wait(lock);
  }
  int count() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return count_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

TEST(MutexConcurrentTest, GuardsStateAndWakesWaiters) {
  Counter c;
  std::thread waiter([&] { c.WaitFor(4000); });
  std::vector<std::thread> adders;
  for (int t = 0; t < 4; ++t) {
    adders.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) c.Add();
    });
  }
  for (auto& a : adders) a.join();
  waiter.join();
  EXPECT_EQ(c.count(), 4000);
}

TEST(MutexTest, ScopedLockReleasesAndRetakes) {
  Mutex mu;
  MutexLock lock(mu);
  lock.Unlock();
  EXPECT_TRUE(mu.TryLock());
  mu.Unlock();
  lock.Lock();
  EXPECT_FALSE(mu.TryLock());
}

// Readers share the lock and keep a writer out; a writer keeps everyone out. The probes run on
// another thread, since the holder may not try its own lock again.
TEST(SharedMutexTest, ReadersShareAndWritersExclude) {
  SharedMutex mu;
  auto probe = [&mu] {
    bool shared = false;
    bool exclusive = false;
    std::thread t([&] {
      pthread_setname_np(pthread_self(), "mutex-probe");
      // A shared lock that was gained is given back at once, or it would block the exclusive try
      // that follows.
      if ((shared = mu.TryLockShared())) mu.UnlockShared();
      if ((exclusive = mu.TryLock())) mu.Unlock();
    });
    t.join();
    return std::pair(shared, exclusive);
  };
  {
    ReaderMutexLock reader(mu);
    EXPECT_EQ(probe(), std::pair(true, false));
  }
  {
    WriterMutexLock writer(mu);
    EXPECT_EQ(probe(), std::pair(false, false));
  }
  EXPECT_EQ(probe(), std::pair(true, true));
}

}  // namespace
}  // namespace tarvek
