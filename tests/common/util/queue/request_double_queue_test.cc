#include "common/util/queue/request_double_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/util/dateutil/clock.h"

namespace tarvek::queue {
namespace {

using dateutil::ManualClock;
using Text = std::shared_ptr<std::string>;
using Strings = std::vector<std::string>;

Text Item(const std::string& s) { return std::make_shared<std::string>(s); }

TEST(RequestDoubleQueueTest, LevelOneIsServedFirst) {
  using Take = std::function<Text(RequestDoubleQueue<Text>&)>;
  const std::pair<const char*, Take> takes[] = {
      {"Get", [](RequestDoubleQueue<Text>& q) { return q.Get(); }},
      {"GetNoWait", [](RequestDoubleQueue<Text>& q) { return q.GetNoWait(); }},
      {"GetTimeout", [](RequestDoubleQueue<Text>& q) { return q.GetTimeout(100); }},
  };
  for (const auto& [name, take] : takes) {
    SCOPED_TRACE(name);
    ManualClock clock;
    RequestDoubleQueue<Text> q(0, 0, &clock);
    // Level 2 fills first, then the levels interleave.
    q.Put2(Item("X"));
    for (int i = 0; i < 50; i++) {
      q.Put2(Item("2-" + std::to_string(i)));
      q.Put1(Item("1-" + std::to_string(i)));
    }
    Strings got;
    while (q.Size() > 0) got.push_back(*take(q));
    ASSERT_EQ(got.size(), 101u);
    for (int i = 0; i < 50; i++) EXPECT_EQ(got[i], "1-" + std::to_string(i));
    EXPECT_EQ(got[50], "X");
    for (int i = 0; i < 50; i++) EXPECT_EQ(got[51 + i], "2-" + std::to_string(i));
    EXPECT_EQ(clock.SystemNow(), 0);
  }
}

TEST(RequestDoubleQueueTest, EachLevelHasItsCapacityAndCallbacks) {
  RequestDoubleQueue<Text> q(1, 2);
  Strings failed1, overflowed1, failed2, overflowed2;
  q.SetFailed1([&](const Text& t) { failed1.push_back(*t); });
  q.SetOverflowed1([&](const Text& t) { overflowed1.push_back(*t); });
  q.SetFailed2([&](const Text& t) { failed2.push_back(*t); });
  q.SetOverflowed2([&](const Text& t) { overflowed2.push_back(*t); });

  EXPECT_TRUE(q.Put1(Item("A")));
  EXPECT_FALSE(q.Put1(Item("B")));
  EXPECT_FALSE(q.PutForce1(Item("C")));
  EXPECT_TRUE(q.Put2(Item("x")));
  EXPECT_TRUE(q.PutForce2(Item("y")));
  EXPECT_FALSE(q.Put2(Item("z")));
  EXPECT_FALSE(q.PutForce2(Item("w")));
  EXPECT_EQ(failed1, Strings{"B"});
  EXPECT_EQ(overflowed1, Strings{"A"});
  EXPECT_EQ(failed2, Strings{"z"});
  EXPECT_EQ(overflowed2, Strings{"x"});
  EXPECT_EQ(q.ToString1(), "C");
  EXPECT_EQ(q.ToString2(), "y,w");
  EXPECT_EQ(q.Size1(), 1);
  EXPECT_EQ(q.Size2(), 2);
  EXPECT_EQ(q.Size(), 3);

  // Lowering a capacity below the level's size drops down to one below it on a forced put.
  q.SetCapacity(1, 1);
  EXPECT_EQ(q.GetCapacity1(), 1);
  EXPECT_EQ(q.GetCapacity2(), 1);
  EXPECT_FALSE(q.PutForce2(Item("v")));
  EXPECT_EQ(overflowed2, (Strings{"x", "y", "w"}));
  EXPECT_EQ(q.ToString2(), "v");

  q.SetCapacity(0, -1);
  for (int i = 0; i < 5; i++) {
    EXPECT_TRUE(q.Put1(Item("p")));
    EXPECT_TRUE(q.PutForce2(Item("q")));
  }
  q.Clear();
  EXPECT_EQ(q.Size(), 0);
  EXPECT_EQ(q.GetNoWait(), nullptr);
  EXPECT_EQ(q.ToString1(), "");
}

TEST(RequestDoubleQueueTest, GetTimeoutOnTheQueuesClock) {
  ManualClock clock(500);
  RequestDoubleQueue<Text> q(0, 0, &clock);
  EXPECT_EQ(q.GetTimeout(0), nullptr);
  EXPECT_EQ(clock.SystemNow(), 500);
  EXPECT_EQ(q.GetTimeout(100), nullptr);
  EXPECT_EQ(clock.SystemNow(), 600);

  // Null items on level 1 are passed over to reach level 2 without waiting.
  q.Put1(nullptr);
  q.Put2(Item("b"));
  q.Put1(nullptr);
  Text got = q.GetTimeout(100);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, "b");
  EXPECT_EQ(clock.SystemNow(), 600);
  EXPECT_EQ(q.Size(), 0);

  // Released takers only look: no time passes, puts still land.
  q.ReleaseTakers();
  EXPECT_EQ(q.GetTimeout(100), nullptr);
  EXPECT_EQ(q.Get(), nullptr);
  EXPECT_EQ(clock.SystemNow(), 600);
  q.Put2(Item("c"));
  EXPECT_EQ(*q.GetTimeout(100), "c");
}

// Producers put to both levels (level 1 bounded and forced, level 2 unbounded) while consumers
// take; every item is taken or reported as dropped exactly once, and each consumer sees each
// producer's items of one level in the order they were put.
// The rest of the link's senders counts the items of both levels towards its batch.
TEST(RequestDoubleQueueConcurrentTest, RestEndsOnceBothLevelsHoldABatch) {
  RequestDoubleQueue<Text> q(0, 0);
  q.Put2(Item("profile"));
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    q.Put1(Item("statistics"));
  });
  const auto start = std::chrono::steady_clock::now();
  q.RestFor(std::chrono::minutes(10), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
  producer.join();
}

TEST(RequestDoubleQueueConcurrentTest, ProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 3;
  constexpr int kPerProducer = 2000;
  constexpr int kStop = -1;
  using Num = std::shared_ptr<int>;
  RequestDoubleQueue<Num> q(64, 0);
  std::vector<int> dropped;  // written by the overflow callback under the queue's mutex
  q.SetOverflowed1([&dropped](const Num& n) { dropped.push_back(*n); });

  std::vector<std::vector<int>> taken(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; c++) {
    consumers.emplace_back([&q, &taken, c] {
      for (Num n = q.Get(); *n != kStop; n = q.Get()) taken[c].push_back(*n);
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kPerProducer; i++) {
        const int id = p * 100000 + i;
        if (i % 2 == 0) {
          q.PutForce1(std::make_shared<int>(id));
        } else {
          EXPECT_TRUE(q.Put2(std::make_shared<int>(id)));
        }
      }
    });
  }
  for (std::thread& t : producers) t.join();
  // Stop markers go behind every item: level 2 is served last and in order.
  for (int c = 0; c < kConsumers; c++) q.Put2(std::make_shared<int>(kStop));
  for (std::thread& t : consumers) t.join();

  std::vector<int> all = dropped;
  for (const std::vector<int>& seen : taken) {
    all.insert(all.end(), seen.begin(), seen.end());
    std::vector<int> last(2 * kProducers, -1);
    for (int id : seen) {
      const int stream = id / 100000 * 2 + id % 2;  // producer and level
      EXPECT_GT(id, last[stream]);
      last[stream] = id;
    }
  }
  std::sort(all.begin(), all.end());
  std::vector<int> want;
  for (int p = 0; p < kProducers; p++) {
    for (int i = 0; i < kPerProducer; i++) want.push_back(p * 100000 + i);
  }
  EXPECT_EQ(all, want);
  for (int id : dropped) EXPECT_EQ(id % 2, 0);  // only level 1 lost items
  EXPECT_EQ(q.Size(), 0);
}

}  // namespace
}  // namespace tarvek::queue
