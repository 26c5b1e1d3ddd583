#include "common/util/keygen/keygen.h"

#include <bit>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>

namespace tarvek::keygen {
namespace {

struct Source {
  std::mutex mu;
  std::mt19937_64 engine;
  std::normal_distribution<double> normal;  // keeps a spare draw: guarded by mu as well
};

uint64_t NowNanos() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

// Built once, never destroyed: tasks may draw until the process ends.
Source& GetSource() {
  static Source* source = [] {
    auto made = std::make_unique<Source>();
    made->engine.seed(NowNanos());
    return made.release();
  }();
  return *source;
}

}  // namespace

void Seed() {
  Source& source = GetSource();
  std::lock_guard<std::mutex> lock(source.mu);
  source.engine.seed(NowNanos());
  source.normal.reset();
}

int64_t Next() {
  Source& source = GetSource();
  std::lock_guard<std::mutex> lock(source.mu);
  return std::bit_cast<int64_t>(source.normal(source.engine));
}

}  // namespace tarvek::keygen
