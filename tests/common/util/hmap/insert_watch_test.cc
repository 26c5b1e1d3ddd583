#include "common/util/hmap/insert_watch.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/base/fault.h"
#include "common/util/hmap/linked_map_core.h"
#include "common/util/hmap/string_key_linked_map.h"
#include "common/util/hmap/string_set.h"

namespace tarvek::hmap {
namespace {

// Keys that all fall in bucket 29 of a new text-keyed table (101 buckets), as "a" does.
std::vector<std::string> SameBucket(int n) {
  std::vector<std::string> keys;
  for (int i = 0; keys.size() < static_cast<size_t>(n); ++i) {
    std::string k = "k" + std::to_string(i);
    if (TextKeyHash(k) % 101 == 29) keys.push_back(k);
  }
  return keys;
}

// A new key is shown with the chain it joins, a present one is not, and a refused key leaves the
// table as it was; the ordered (linked) and the unordered (chained) tables alike.
template <typename Table>
void CheckWatch(Table& table, const std::function<void(const std::string&)>& put,
                const std::function<bool(const std::string&)>& has) {
  const std::vector<std::string> keys = SameBucket(3);
  std::vector<int64_t> seen;
  {
    InsertWatch watch([&seen](int64_t chain) {
      seen.push_back(chain);
      if (chain >= 2) throw Fault("chain too long");
    });
    EXPECT_TRUE(InsertWatch::Active());
    put(keys[0]);
    put(keys[1]);
    put(keys[0]);
    put("abc");  // bucket 67
    EXPECT_THROW(put(keys[2]), Fault);
  }
  EXPECT_FALSE(InsertWatch::Active());
  EXPECT_EQ(seen, (std::vector<int64_t>{0, 1, 0, 2}));
  EXPECT_EQ(table.Size(), 3);
  EXPECT_FALSE(has(keys[2]));
  put(keys[2]);  // no watch any more
  EXPECT_TRUE(has(keys[2]));
}

TEST(InsertWatchTest, LinkedTableShowsNewKeysWithTheirChain) {
  StringKeyLinkedMap<int> m;
  CheckWatch(
      m, [&m](const std::string& k) { m.Put(k, 1); },
      [&m](const std::string& k) { return m.ContainsKey(k); });
}

TEST(InsertWatchTest, ChainedTableShowsNewKeysWithTheirChain) {
  StringSet s;
  CheckWatch(
      s, [&s](const std::string& k) { s.Put(k); },
      [&s](const std::string& k) { return s.Contains(k); });
}

TEST(InsertWatchTest, TheLastWatchMadeSeesTheKeysUntilItEnds) {
  StringKeyLinkedMap<int> m;
  int outer = 0, inner = 0;
  InsertWatch a([&outer](int64_t) { ++outer; });
  m.Put("x", 1);
  {
    InsertWatch b([&inner](int64_t) { ++inner; });
    m.Put("y", 1);
  }
  m.Put("z", 1);
  EXPECT_EQ(outer, 2);
  EXPECT_EQ(inner, 1);
}

}  // namespace
}  // namespace tarvek::hmap
