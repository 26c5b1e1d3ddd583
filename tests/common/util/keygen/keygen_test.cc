#include "common/util/keygen/keygen.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <thread>
#include <vector>

namespace tarvek::keygen {
namespace {

// Many tasks draw at once; every draw is a finite number and together they look standard
// normal (the bounds are many standard errors wide).
TEST(KeyGenTest, ConcurrentDrawsAreStandardNormal) {
  constexpr int kThreads = 8;
  constexpr int kDraws = 20000;
  std::vector<std::vector<double>> draws(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &draws] {
      if (t == 0) Seed();
      for (int i = 0; i < kDraws; ++i) draws[t].push_back(std::bit_cast<double>(Next()));
    });
  }
  for (std::thread& thread : threads) thread.join();

  double sum = 0;
  double squares = 0;
  size_t non_finite = 0;
  for (const auto& list : draws) {
    for (double v : list) {
      if (!std::isfinite(v)) ++non_finite;
      sum += v;
      squares += v * v;
    }
  }
  const double n = kThreads * kDraws;
  EXPECT_EQ(non_finite, 0u);
  EXPECT_NEAR(sum / n, 0.0, 0.05);
  EXPECT_NEAR(squares / n, 1.0, 0.05);
}

TEST(KeyGenTest, NextIsTheBitPatternOfTheDraw) {
  // 1.0 reads as 4607182418800017408; every draw read back as a double must be a number.
  EXPECT_EQ(std::bit_cast<int64_t>(1.0), 4607182418800017408);
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(std::isnan(std::bit_cast<double>(Next())));
}

}  // namespace
}  // namespace tarvek::keygen
