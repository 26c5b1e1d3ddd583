#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "agent/stat/stat_tranx_domain.h"
#include "agent/stat/stat_tranx_status.h"
#include "tests/agent/stat/stat_two_key_fixture.h"

namespace tarvek::agent::stat {
namespace {

using testing::Capture;
using testing::View;

struct Totals {
  int64_t count = 0;
  int64_t error = 0;
  int64_t time = 0;
  int64_t packs = 0;
};

// The sums of "count", "error" and "time" over every row of the packs.
Totals Sum(const std::vector<std::shared_ptr<pack::Pack>>& packs) {
  Totals t;
  for (const auto& p : packs) {
    const auto v = View(p);
    ++t.packs;
    for (const auto& row : v.rows) {
      // count, error, time are the last three columns of both tables.
      t.count += row[row.size() - 3];
      t.error += row[row.size() - 2];
      t.time += row[row.size() - 1];
    }
  }
  return t;
}

// Writers add to a kind-A and a kind-B table while another task sends both every few ms: every
// addition lands in exactly one pack.
TEST(StatTwoKeyConcurrentTest, EveryAdditionLandsInOnePack) {
  constexpr int kWriters = 4;
  constexpr int kAdds = 3000;
  constexpr int kKeys = 40;  // kWriters x kKeys pairs: below every bound
  Capture cap;
  StatTranxDomain domain(cap.Seams());
  StatTranxStatus status(cap.Seams());

  std::atomic<int> writing{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kAdds; ++i) {
        domain.UpdateService(i % kKeys, w,
                             [i](service::TimeCount& c) { c.Add(i % 7, i % 3 == 0); });
        status.Add(200 + i % kKeys, w, i % 7, i % 3 == 0 ? -1 : 0);
      }
      writing.fetch_sub(1);
    });
  }
  std::thread flusher([&] {
    int64_t time = 0;
    while (writing.load() > 0) {
      ++time;
      domain.Send(time);
      status.Send(time);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (auto& t : writers) t.join();
  flusher.join();
  domain.Send(1'000'000);
  status.Send(1'000'000);

  int64_t time = 0;
  int64_t errors = 0;
  for (int i = 0; i < kAdds; ++i) {
    time += i % 7;
    errors += i % 3 == 0 ? 1 : 0;
  }
  for (const Totals& t : {Sum(cap.Sent()), Sum(cap.Zipped())}) {
    EXPECT_EQ(t.count, int64_t{kWriters} * kAdds);
    EXPECT_EQ(t.error, kWriters * errors);
    EXPECT_EQ(t.time, kWriters * time);
    EXPECT_GE(t.packs, 1);
  }
}

// A cell that another task adds while a kind-B Send is under way goes with the next period.
TEST(StatTwoKeyConcurrentTest, CellAddedDuringKindBSendGoesWithTheNextPeriod) {
  Capture cap;
  StatTranxStatus status(cap.Seams());
  std::atomic<int> zips{0};
  cap.on_zip = [&] {
    if (zips.fetch_add(1) == 0) std::thread([&] { status.Add(503, 8, 11, 1); }).join();
  };
  status.Add(200, 8, 10, 0);
  status.Send(1000);
  status.Send(2000);
  const auto packs = cap.Zipped();
  ASSERT_EQ(packs.size(), 2u);
  EXPECT_EQ(View(packs[0]).rows, (std::vector<std::vector<int64_t>>{{8, 200, 1, 0, 10}}));
  EXPECT_EQ(View(packs[1]).rows, (std::vector<std::vector<int64_t>>{{8, 503, 1, 1, 11}}));
}

}  // namespace
}  // namespace tarvek::agent::stat
