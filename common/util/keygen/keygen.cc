/*
 * Draws normally distributed doubles from one lazily built, mutex-guarded generator and returns
 * their raw bits, while Seed restarts that same generator from the clock.
 */
#include "common/util/keygen/keygen.h"

#include <bit>
#include <chrono>
#include <random>

#include "common/base/mutex.h"
#include "common/base/no_destructor.h"
#include "common/base/thread_annotations.h"

namespace tarvek::keygen {
namespace {

uint64_t NowNanos() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

struct Source {
  Mutex mu;
  std::mt19937_64 engine GUARDED_BY(mu) = std::mt19937_64(NowNanos());
  std::normal_distribution<double> normal GUARDED_BY(mu);  // keeps a spare draw
};

// Built once, never destroyed: tasks may draw until the process ends.
Source& GetSource() {
  static NoDestructor<Source> source;
  return *source;
}

}  // namespace

void Seed() {
  Source& source = GetSource();
  MutexLock lock(source.mu);
  source.engine.seed(NowNanos());
  // Drops the spare draw, which came from the old engine state and would otherwise be returned
  // after the new seed.
  source.normal.reset();
}

int64_t Next() {
  Source& source = GetSource();
  MutexLock lock(source.mu);
  // The bits are reinterpreted, not converted, so negative draws give negative integers through
  // the sign bit.
  return std::bit_cast<int64_t>(source.normal(source.engine));
}

}  // namespace tarvek::keygen
