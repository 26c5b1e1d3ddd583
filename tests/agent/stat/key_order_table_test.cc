#include "agent/stat/key_order_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <utility>
#include <vector>

#include "common/lang/ref/i2.h"

namespace tarvek::agent::stat {
namespace {

using Table = KeyOrderTable<ref::I2, int64_t>;

std::vector<std::pair<int32_t, int64_t>> Rows(const Table& t) {
  std::vector<std::pair<int32_t, int64_t>> out;
  t.ForEach([&](const ref::I2& k, int64_t v) { out.emplace_back(k.V1, v); });
  return out;
}

// Against a plain FIFO model: a bounded table under a stream of new and repeated keys keeps
// exactly the newest keys in arrival order, finds each of them and none of the evicted ones.
// Keys share hashes in runs (V2 varies, V1 in few values) so that probe runs are long and
// eviction has to close gaps in the middle of them.
TEST(KeyOrderTableTest, BoundedTableKeepsTheNewestKeysInArrivalOrder) {
  for (const int64_t max : {1, 2, 7, 100, 1000}) {
    SCOPED_TRACE(max);
    Table table(max);
    std::deque<std::pair<int32_t, int32_t>> model;
    std::mt19937 rng(static_cast<uint32_t>(max));
    for (int n = 0; n < 20000; ++n) {
      const auto v1 = static_cast<int32_t>(rng() % 4);
      const auto v2 = static_cast<int32_t>(rng() % 3000);
      const ref::I2 key(v1, v2);
      if (int64_t* v = table.Find(key)) {
        ++*v;
        continue;
      }
      table.Add(key, 1);
      if (static_cast<int64_t>(model.size()) == max) model.pop_front();
      model.emplace_back(v1, v2);
    }
    ASSERT_EQ(table.Size(), static_cast<int64_t>(model.size()));
    std::vector<std::pair<int32_t, int32_t>> keys;
    table.ForEach([&](const ref::I2& k, int64_t) { keys.emplace_back(k.V1, k.V2); });
    const std::vector<std::pair<int32_t, int32_t>> expected(model.begin(), model.end());
    EXPECT_EQ(keys, expected);
    for (const auto& [v1, v2] : model) EXPECT_NE(table.Find(ref::I2(v1, v2)), nullptr);
    int absent = 0;
    for (int32_t v1 = 0; v1 < 4; ++v1) {
      for (int32_t v2 = 0; v2 < 3000; ++v2) absent += table.Find(ref::I2(v1, v2)) == nullptr;
    }
    EXPECT_EQ(absent, 4 * 3000 - static_cast<int64_t>(model.size()));
  }
}

TEST(KeyOrderTableTest, UnboundedGrowsAndClearEmpties) {
  for (const int64_t max : {0, -5}) {
    Table table(max);
    for (int32_t k = 0; k < 5000; ++k) table.Add(ref::I2(k, 1), k);
    EXPECT_EQ(table.Size(), 5000);
    EXPECT_EQ(*table.Find(ref::I2(0, 1)), 0);
    EXPECT_EQ(*table.Find(ref::I2(4999, 1)), 4999);
    EXPECT_EQ(table.Find(ref::I2(1, 0)), nullptr);
    table.Clear();
    EXPECT_TRUE(table.IsEmpty());
    EXPECT_EQ(table.Find(ref::I2(0, 1)), nullptr);
    table.Add(ref::I2(3, 3), 9);
    EXPECT_EQ(Rows(table), (std::vector<std::pair<int32_t, int64_t>>{{3, 9}}));
  }
}

}  // namespace
}  // namespace tarvek::agent::stat
