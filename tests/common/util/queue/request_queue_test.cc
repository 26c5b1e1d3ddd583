#include "common/util/queue/request_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

// Takes everything without waiting; null items show as "<null>".
Strings Drain(RequestQueue<Text>& q) {
  Strings out;
  while (q.Size() > 0) {
    Text t = q.GetNoWait();
    out.push_back(t ? *t : "<null>");
  }
  return out;
}

// A queue with recording callbacks.
struct Recorded {
  explicit Recorded(int capacity, dateutil::Clock* clock = &dateutil::SystemClock())
      : q(capacity, clock) {
    q.SetFailed([this](const Text& t) { failed.push_back(*t); });
    q.SetOverflowed([this](const Text& t) { overflowed.push_back(*t); });
  }
  RequestQueue<Text> q;
  Strings failed;
  Strings overflowed;
};

TEST(RequestQueueTest, UnboundedQueueTakesEverything) {
  for (int capacity : {0, -1}) {
    Recorded r(capacity);
    for (int i = 0; i < 100; i++) {
      EXPECT_TRUE(r.q.Put(Item("p")));
      EXPECT_TRUE(r.q.PutForce(Item("f")));
    }
    EXPECT_EQ(r.q.Size(), 200);
    EXPECT_EQ(r.q.GetCapacity(), capacity);
    EXPECT_TRUE(r.failed.empty());
    EXPECT_TRUE(r.overflowed.empty());
  }
}

TEST(RequestQueueTest, FullQueueRefusesOrDropsTheOldest) {
  Recorded r(2);
  EXPECT_TRUE(r.q.Put(Item("A")));
  EXPECT_TRUE(r.q.Put(Item("B")));
  EXPECT_FALSE(r.q.Put(Item("C")));
  EXPECT_EQ(r.failed, Strings{"C"});
  EXPECT_EQ(r.q.Size(), 2);

  EXPECT_FALSE(r.q.PutForce(Item("C")));
  EXPECT_EQ(r.overflowed, Strings{"A"});
  EXPECT_EQ(Drain(r.q), (Strings{"B", "C"}));
  EXPECT_EQ(r.failed, Strings{"C"});

  // Without callbacks the same puts just refuse and drop.
  RequestQueue<Text> bare(1);
  EXPECT_TRUE(bare.PutForce(Item("x")));
  EXPECT_FALSE(bare.Put(Item("y")));
  EXPECT_FALSE(bare.PutForce(Item("z")));
  EXPECT_EQ(Drain(bare), Strings{"z"});
}

TEST(RequestQueueTest, LoweredCapacityDropsDownToOneBelowIt) {
  Recorded r(5);
  for (const char* s : {"1", "2", "3", "4", "5"}) ASSERT_TRUE(r.q.Put(Item(s)));
  r.q.SetCapacity(2);
  EXPECT_EQ(r.q.GetCapacity(), 2);
  EXPECT_FALSE(r.q.Put(Item("x")));
  EXPECT_FALSE(r.q.PutForce(Item("6")));
  EXPECT_EQ(r.overflowed, (Strings{"1", "2", "3", "4"}));
  EXPECT_EQ(Drain(r.q), (Strings{"5", "6"}));

  r.q.SetCapacity(0);  // unbounded from the next put
  for (int i = 0; i < 10; i++) EXPECT_TRUE(r.q.Put(Item("u")));
}

TEST(RequestQueueTest, CallbacksMayBeReplaced) {
  Recorded r(1);
  r.q.Put(Item("A"));
  r.q.SetFailed(nullptr);
  Strings other;
  r.q.SetOverflowed([&other](const Text& t) { other.push_back(*t); });
  EXPECT_FALSE(r.q.Put(Item("B")));
  EXPECT_FALSE(r.q.PutForce(Item("C")));
  EXPECT_TRUE(r.failed.empty());
  EXPECT_TRUE(r.overflowed.empty());
  EXPECT_EQ(other, Strings{"A"});
}

TEST(RequestQueueTest, TakesAndClear) {
  RequestQueue<Text> q(0);
  EXPECT_EQ(q.GetNoWait(), nullptr);
  q.Put(Item("a"));
  q.Put(nullptr);
  q.Put(Item("b"));
  EXPECT_EQ(*q.Get(), "a");
  EXPECT_EQ(q.Get(), nullptr);  // Get hands out a null item as it is
  EXPECT_EQ(*q.GetNoWait(), "b");
  q.Put(Item("c"));
  q.Put(Item("d"));
  q.Clear();
  EXPECT_EQ(q.Size(), 0);
  EXPECT_EQ(q.GetNoWait(), nullptr);
}

TEST(RequestQueueTest, GetTimeoutOnTheQueuesClock) {
  ManualClock clock(1000);
  RequestQueue<Text> q(0, &clock);
  struct Case {
    const char* what;
    Strings contents;  // "" puts a null item
    int64_t timeout;
    const char* want;  // nullptr: absent
    int64_t waited;
    int left;
  };
  const Case cases[] = {
      {"0 on empty", {}, 0, nullptr, 0, 0},
      {"negative on empty", {}, -5, nullptr, 0, 0},
      {"timeout on empty", {}, 100, nullptr, 100, 0},
      {"item there", {"a", "b"}, 100, "a", 0, 1},
      {"item there, no wait", {"a"}, 0, "a", 0, 0},
      {"null items are skipped", {"", "", "a"}, 100, "a", 0, 0},
      {"only null items", {"", ""}, 100, nullptr, 100, 0},
      {"0 makes one attempt", {"", "a"}, 0, nullptr, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    q.Clear();
    for (const std::string& s : c.contents) q.Put(s.empty() ? nullptr : Item(s));
    const int64_t start = clock.SystemNow();
    Text got = q.GetTimeout(c.timeout);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got, c.want);
    }
    EXPECT_EQ(clock.SystemNow() - start, c.waited);
    EXPECT_EQ(q.Size(), c.left);
  }
}

// DrainTimeout waits as GetTimeout does, then takes everything behind the first item, skipping
// null items, and appends to what the caller's vector holds.
TEST(RequestQueueTest, DrainTimeoutTakesTheWholeQueue) {
  ManualClock clock(1000);
  RequestQueue<Text> q(3, &clock);
  struct Case {
    const char* what;
    Strings contents;  // "" puts a null item
    int64_t timeout;
    bool took;
    Strings want;  // after the "old" entry already there
    int64_t waited;
  };
  const Case cases[] = {
      {"timeout on empty", {}, 100, false, {}, 100},
      {"only null items", {"", ""}, 100, false, {}, 100},
      {"everything, nulls left out", {"", "a", "", "b", "c"}, 100, true, {"a", "b", "c"}, 0},
      {"0 makes one attempt", {"a"}, 0, true, {"a"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    q.Clear();
    q.SetCapacity(0);
    for (const std::string& s : c.contents) q.Put(s.empty() ? nullptr : Item(s));
    q.SetCapacity(3);
    std::vector<Text> out{Item("old")};
    const int64_t start = clock.SystemNow();
    EXPECT_EQ(q.DrainTimeout(c.timeout, out), c.took);
    Strings got;
    for (const Text& t : out) got.push_back(t ? *t : "<null>");
    Strings want{"old"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(clock.SystemNow() - start, c.waited);
    EXPECT_EQ(q.Size(), 0);
    // The room is free again for the producers.
    EXPECT_TRUE(q.Put(Item("x")));
    EXPECT_TRUE(q.Put(Item("y")));
    EXPECT_TRUE(q.Put(Item("z")));
  }
}

// The real clock, announcing each wait so that a test can put while a taker waits.
class AnnouncingClock final : public dateutil::Clock {
 public:
  int64_t SystemNow() const override { return dateutil::SystemClock().SystemNow(); }
  void Sleep(int64_t ms) override { dateutil::SystemClock().Sleep(ms); }
  void WaitFor(MutexLock& lock, CondVar& cv, int64_t ms) override {
    waits_.fetch_add(1);
    waits_.notify_all();
    dateutil::SystemClock().WaitFor(lock, cv, ms);
  }
  void AwaitWaiter() { waits_.wait(0); }

 private:
  std::atomic<int> waits_{0};
};

TEST(RequestQueueConcurrentTest, GetTimeoutWakesOnArrival) {
  AnnouncingClock clock;
  RequestQueue<Text> q(0, &clock);
  const auto start = std::chrono::steady_clock::now();
  Text got;
  std::thread taker([&] { got = q.GetTimeout(10000); });
  clock.AwaitWaiter();  // the taker holds no lock while waiting, so this put gets through
  EXPECT_TRUE(q.Put(Item("x")));
  taker.join();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, "x");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A task that stops while its take waits releases the takers: the waiting take returns at once,
// later takes only look, and puts still work.
TEST(RequestQueueConcurrentTest, ReleasedTakersStopWaiting) {
  AnnouncingClock clock;
  RequestQueue<Text> q(0, &clock);
  Text got = Item("unset");
  std::thread taker([&] { got = q.GetTimeout(600000); });
  clock.AwaitWaiter();
  q.ReleaseTakers();
  taker.join();
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(q.Get(), nullptr);
  EXPECT_TRUE(q.Put(Item("y")));
  ASSERT_NE(q.GetTimeout(600000), nullptr);
}

// A wake ends the waiting take, or else the next one, once; later takes wait as before.
TEST(RequestQueueConcurrentTest, WokenTakersStopWaitingOnce) {
  AnnouncingClock clock;
  RequestQueue<Text> q(0, &clock);
  Text got = Item("unset");
  std::thread taker([&] { got = q.GetTimeout(600000); });
  clock.AwaitWaiter();
  q.WakeTakers();
  taker.join();
  EXPECT_EQ(got, nullptr);

  ManualClock manual(1000);
  RequestQueue<Text> early(0, &manual);
  early.WakeTakers();  // before any take: the next one does not wait
  EXPECT_EQ(early.GetTimeout(100), nullptr);
  EXPECT_EQ(manual.SystemNow(), 1000);
  EXPECT_EQ(early.GetTimeout(100), nullptr);
  EXPECT_EQ(manual.SystemNow(), 1100);
  early.WakeTakers();
  EXPECT_TRUE(early.Put(Item("x")));
  EXPECT_EQ(*early.GetTimeout(100), "x");
  EXPECT_EQ(early.GetTimeout(100), nullptr);  // the wake went with the item
  EXPECT_EQ(manual.SystemNow(), 1200);
}

// Whether a long rest of `q` for a batch of `batch` ends within a minute when `act` runs on
// another thread 10 ms into it.
template <typename F>
bool RestEndsWhen(RequestQueue<Text>& q, int batch, F act) {
  std::thread actor([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    act();
  });
  const auto start = std::chrono::steady_clock::now();
  q.RestFor(std::chrono::minutes(10), batch);
  const bool ended = std::chrono::steady_clock::now() - start < std::chrono::minutes(1);
  actor.join();
  return ended;
}

// A consumer's rest between batches: fewer items than its batch leave it resting for the whole
// stretch; a batch queued meanwhile, takers released or EndRest end it at once.
TEST(RequestQueueConcurrentTest, RestEndsAtAFullBatchOrARelease) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  RequestQueue<Text> q(0);
  EXPECT_TRUE(q.Put(Item("a")));
  auto start = steady_clock::now();
  q.RestFor(milliseconds(30), 3);
  EXPECT_GE(steady_clock::now() - start, milliseconds(30));

  EXPECT_TRUE(RestEndsWhen(q, 3, [&] {
    for (const char* s : {"b", "c"}) EXPECT_TRUE(q.Put(Item(s)));
  }));
  EXPECT_EQ(q.Size(), 3);

  RequestQueue<Text> idle(0);
  EXPECT_TRUE(RestEndsWhen(idle, 3, [&] { idle.ReleaseTakers(); }));
  idle.RestFor(std::chrono::minutes(10), 3);  // released: later rests do not wait

  // A bounded queue ends the rest at half its capacity, whatever batch was asked for.
  RequestQueue<Text> small(4);
  EXPECT_TRUE(RestEndsWhen(small, 256, [&] {
    for (const char* s : {"a", "b"}) EXPECT_TRUE(small.Put(Item(s)));
  }));

  // EndRest ends the next rest, once.
  RequestQueue<Text> ended(0);
  ended.EndRest();
  start = steady_clock::now();
  ended.RestFor(std::chrono::minutes(10), 3);
  EXPECT_LT(steady_clock::now() - start, std::chrono::minutes(1));
  start = steady_clock::now();
  ended.RestFor(milliseconds(30), 3);
  EXPECT_GE(steady_clock::now() - start, milliseconds(30));
}

TEST(RequestQueueConcurrentTest, GetBlocksUntilAPut) {
  RequestQueue<Text> q(0);
  Strings got;
  std::thread taker([&] {
    for (int i = 0; i < 3; i++) got.push_back(*q.Get());
  });
  for (const char* s : {"a", "b", "c"}) q.PutForce(Item(s));
  taker.join();
  EXPECT_EQ(got, (Strings{"a", "b", "c"}));
}

}  // namespace
}  // namespace tarvek::queue
