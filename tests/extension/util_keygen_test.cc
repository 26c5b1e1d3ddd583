// Transaction ids: a per-thread generator that never touches the C library's rand() state, is
// independent of the clock, and does not repeat across threads or across a fork.
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <thread>
#include <unordered_set>
#include <vector>

#include "gtest/gtest.h"
#include "php_tarvek.h"
#include "tarvek_util.h"

namespace {

int FrozenTimeOfDay(struct timeval* tv, void*) {
  tv->tv_sec = 1700000000;
  tv->tv_usec = 123456;
  return 0;
}

int FrozenClock(clockid_t, struct timespec* ts) {
  ts->tv_sec = 5000;
  ts->tv_nsec = 0;
  return 0;
}

// Restores the time seam when a test ends.
class FrozenTime {
 public:
  FrozenTime() {
    tarvek_sys_gettimeofday = &FrozenTimeOfDay;
    tarvek_sys_clock_gettime = &FrozenClock;
  }
  ~FrozenTime() {
    tarvek_sys_gettimeofday = saved_tod_;
    tarvek_sys_clock_gettime = saved_clock_;
  }

 private:
  decltype(tarvek_sys_gettimeofday) saved_tod_ = tarvek_sys_gettimeofday;
  decltype(tarvek_sys_clock_gettime) saved_clock_ = tarvek_sys_clock_gettime;
};

bool WellShaped(int64_t key) { return key > 0 && (key & (int64_t{1} << 31)) == 0; }

TEST(UtilKeygen, TwoThreadsUnderFrozenClockConcurrent) {
  FrozenTime frozen;
  constexpr int kDraws = 10000;
  // The process's rand() sequence must run on as if no key had been drawn.
  srand(4242);
  std::vector<int> want(8);
  for (int& r : want) r = rand();
  srand(4242);
  std::vector<int> got;
  for (int i = 0; i < 4; ++i) got.push_back(rand());

  std::vector<int64_t> keys[2];
  auto draw = [&](std::vector<int64_t>* out) {
    out->reserve(kDraws);
    for (int i = 0; i < kDraws; ++i) {
      out->push_back(i % 100 == 0 ? tarvek_keygen(getpid()) : tarvek_keygen_next());
    }
  };
  std::thread a(draw, &keys[0]);
  std::thread b(draw, &keys[1]);
  a.join();
  b.join();

  for (int i = 0; i < 4; ++i) got.push_back(rand());
  EXPECT_EQ(got, want);

  std::unordered_set<int64_t> seen;
  for (const auto& list : keys) {
    for (int64_t key : list) {
      ASSERT_TRUE(WellShaped(key)) << key;
      ASSERT_TRUE(seen.insert(key).second) << "duplicate id " << key;
    }
  }
  EXPECT_EQ(seen.size(), 2u * kDraws);
}

// A child forked after its parent drew must not continue the parent's sequence.
TEST(UtilKeygen, ForkedChildDrawsItsOwnSequence) {
  tarvek_keygen(getpid());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int64_t key = tarvek_keygen(getpid());
    const bool ok = write(fds[1], &key, sizeof(key)) == static_cast<ssize_t>(sizeof(key));
    _exit(ok ? 0 : 1);
  }
  const int64_t mine = tarvek_keygen(getpid());
  int64_t theirs = 0;
  ASSERT_EQ(read(fds[0], &theirs, sizeof(theirs)), static_cast<ssize_t>(sizeof(theirs)));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(fds[0]);
  close(fds[1]);
  EXPECT_TRUE(WellShaped(theirs));
  EXPECT_NE(mine, theirs);
}

// The kept process and thread ids are the kernel's, on every thread and in a forked child (the
// parent's are known before the fork, so a stale copy would show there).
TEST(UtilKernelIds, MatchTheKernelOnEachThreadAndAfterAFork) {
  EXPECT_EQ(tarvek_process_id(), getpid());
  EXPECT_EQ(tarvek_thread_id(), gettid());
  int64_t other = 0;
  std::thread([&other] {
    other = tarvek_thread_id() == gettid() ? tarvek_thread_id() : -1;
  }).join();
  EXPECT_GT(other, 0);
  EXPECT_NE(other, tarvek_thread_id());

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    _exit(tarvek_process_id() == getpid() && tarvek_thread_id() == gettid() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child saw its parent's ids";
}

}  // namespace
