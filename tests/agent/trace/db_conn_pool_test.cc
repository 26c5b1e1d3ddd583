/*
 * Drives a DBConnPool with a manual clock and callbacks that record its output, so no network or
 * real waiting is involved. Each added figure is sent at once as a pack, while its active and idle
 * counts are also summed per pool name until a flush hands the sums to the meter. The first two
 * tests advance the clock and call FlushTurn themselves; the last lets the started task do it.
 */
#include "agent/trace/db_conn_pool.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/lang/pack/tag_count_pack.h"
#include "common/util/hash/hash.h"
#include "tests/agent/net/link_fixture.h"

namespace tarvek::agent::trace {
namespace {

struct Capture {
  dateutil::ManualClock clock{1'700'000'000'000};
  // Kept shared: the test reads the packs after the pool sent them.
  std::vector<std::shared_ptr<pack::TagCountPack>> packs;
  std::vector<std::array<int32_t, 3>> meter;
  std::vector<std::pair<uint8_t, int32_t>> texts;
  std::vector<std::string> text_values;

  // The callbacks capture `this` and the options point at `clock`, so a Capture must stay in place
  // and outlive the pool built from it. The tests declare it first for that reason.
  DBConnPool::Options Options() {
    return DBConnPool::Options{
        .clock = &clock,
        .send =
            [this](pack::PackPtr p) {
              packs.push_back(pack::PackAs<pack::TagCountPack>(std::move(p)));
            },
        .hash_text =
            [this](contract::TextKind kind, int32_t hash, std::string_view text) {
              texts.emplace_back(contract::WireByte(kind), hash);
              text_values.emplace_back(text);
            },
        .add_to_meter =
            [this](int32_t hash, int32_t active, int32_t idle) {
              meter.push_back({hash, active, idle});
            },
        .print = [](std::string_view, std::string_view) {},
    };
  }
};

TEST(DBConnPoolTest, FiguresWithinOneSecondReachTheMeterAsOneSum) {
  Capture c;
  DBConnPool pools(c.Options());
  const std::string url = "jdbc:mysql://db:3306/app";
  const int32_t h = hash::HashStr(url);
  pools.AddDBConnPool(101, url, 1, 2);
  c.clock.Advance(300);
  pools.AddDBConnPool(102, url, 3, 4);
  pools.AddDBConnPool(103, "other", 7, 0);
  pools.AddDBConnPool(104, url, 5, 6);

  ASSERT_EQ(c.packs.size(), 4u);
  for (size_t i = 0; i < c.packs.size(); ++i) {
    EXPECT_EQ(c.packs[i]->Category, "db_pool_detail");
    EXPECT_EQ(c.packs[i]->Tags->GetLong("pid"), 101 + static_cast<int64_t>(i));
  }
  EXPECT_EQ(c.packs[0]->GetTag("pool"), url);
  EXPECT_EQ(c.packs[3]->GetLong("act"), 5);
  EXPECT_EQ(c.packs[3]->GetLong("idle"), 6);
  EXPECT_EQ(c.packs[0]->GetTime(), 1'700'000'000'000);
  EXPECT_EQ(c.texts[0], std::make_pair(uint8_t{3}, h));

  // The clock stands 300 ms after the first figure, so 700 ms remain. This early turn must leave
  // the sums untouched, which the empty meter confirms.
  EXPECT_EQ(pools.FlushTurn().wait_ms(), 700) << "due one second after the first figure";
  EXPECT_TRUE(c.meter.empty());
  c.clock.Advance(700);
  pools.FlushTurn();
  // The url's three figures add up to 1+3+5 = 9 active and 2+4+6 = 12 idle, although "other"
  // arrived between them. The comparison also fixes the order, first added first.
  EXPECT_EQ(c.meter,
            (std::vector<std::array<int32_t, 3>>{{h, 9, 12}, {hash::HashStr("other"), 7, 0}}));

  // Flushed: empty again until the next figure, which schedules a flush of its own.
  EXPECT_EQ(pools.FlushTurn().wait_ms(), DBConnPool::kIdleWaitMs);
  pools.AddDBConnPool(101, url, 2, 2);
  c.clock.Advance(1000);
  pools.FlushTurn();
  ASSERT_EQ(c.meter.size(), 3u);
  // Only the new figure is reported; had the flush kept the old sums, this would read 11 and 14.
  EXPECT_EQ(c.meter[2], (std::array<int32_t, 3>{h, 2, 2}));
}

TEST(DBConnPoolTest, PasswordIsMaskedBeforeTagHashAndDictionary) {
  Capture c;
  DBConnPool pools(c.Options());
  pools.AddDBConnPool(7, "postgres://app:s3cret@db:5432/main", 1, 1);
  const std::string masked = "postgres://app:#@db:5432/main";
  ASSERT_EQ(c.packs.size(), 1u);
  EXPECT_EQ(c.packs[0]->GetTag("pool"), masked);
  EXPECT_EQ(c.text_values, std::vector<std::string>{masked});
  // The hash must be taken after masking, so that the dictionary text and the meter's key refer to
  // the same string.
  EXPECT_EQ(c.texts[0].second, hash::HashStr(masked));
  c.clock.Advance(1000);
  pools.FlushTurn();
  ASSERT_EQ(c.meter.size(), 1u);
  EXPECT_EQ(c.meter[0][0], hash::HashStr(masked));

  // The direct send masks as well, here in the key=value form of a connection string.
  pools.SendConnPoolTagCount(8, "host=db;password=x", 0, 0);
  EXPECT_EQ(c.packs.back()->GetTag("pool"), "host=db;password=#");
}

TEST(DBConnPoolTest, TheStartedTaskFlushesWhatWasAdded) {
  Capture c;
  std::atomic<int> flushed{0};
  DBConnPool::Options o = c.Options();
  // Replaces the recording callback with an atomic counter, because the started task may call it
  // while the test thread polls the count.
  o.add_to_meter = [&flushed](int32_t, int32_t, int32_t) { flushed.fetch_add(1); };
  const auto pools = std::make_shared<DBConnPool>(std::move(o));

  pools->AddDBConnPool(7, "db-a", 1, 1);
  pools->SendConnPoolTagCount(7, "db-a", 1, 1);
  EXPECT_EQ(c.packs.size(), 2u);

  // The manual clock moves on by each wait, so the started task flushes at once.
  pools->Start();
  // Both calls used the name "db-a", so a single meter call is expected.
  EXPECT_TRUE(net::testing::Eventually([&] { return flushed.load() == 1; }));
  pools->Stop();
}

}  // namespace
}  // namespace tarvek::agent::trace
