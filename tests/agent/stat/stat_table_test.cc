// The tables built on StatTable (stat_table.h) run through one suite: the bound, its observer, the
// swap of Send and Clear. What each table counts is tested beside it.
#include "agent/stat/stat_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "agent/stat/stat_httpc.h"
#include "agent/stat/stat_sql.h"
#include "agent/stat/stat_tranx.h"
#include "common/lang/pack/stat_httpc_pack.h"
#include "common/lang/pack/stat_sql_pack.h"
#include "common/lang/pack/stat_transaction_pack1.h"
#include "tests/agent/stat/stat_harness.h"

namespace tarvek::agent::stat {
namespace {

using testing::OfType;
using testing::StatHarness;

// One sent record: its key and how many events it counted.
using Row = std::pair<int32_t, int64_t>;

// How the suite drives each table: Count adds one event under a key.
template <typename Table>
struct Probe;

template <>
struct Probe<StatSql> {
  using Pack = pack::StatSqlPack;
  static void SetLimit(config::Config& c, int32_t max) { c.StatSqlMaxCount = max; }
  static void Count(StatSql& t, int32_t key) { t.AddSqlTime(1, 9, key, 5, false); }
  static std::vector<Row> Rows(const Pack& p) {
    std::vector<Row> rows;
    for (const auto& r : p.GetRecords()) rows.emplace_back(r->Sql, r->CountTotal);
    return rows;
  }
};

template <>
struct Probe<StatHttpc> {
  using Pack = pack::StatHttpcPack;
  static void SetLimit(config::Config& c, int32_t max) { c.StatHttpcMaxCount = max; }
  static void Count(StatHttpc& t, int32_t key) { t.AddHttpcTime(1, key, 9, 80, 5, false); }
  static std::vector<Row> Rows(const Pack& p) {
    std::vector<Row> rows;
    for (const auto& r : p.GetRecords()) rows.emplace_back(r->Url, r->CountTotal);
    return rows;
  }
};

template <>
struct Probe<StatTranx> {
  using Pack = pack::StatTransactionPack1;
  static void SetLimit(config::Config& c, int32_t max) { c.StatTxMaxCount = max; }
  static void Count(StatTranx& t, int32_t key) {
    t.UpdateService(key, [](service::TransactionRec& r) { ++r.Count; });
  }
  static std::vector<Row> Rows(const Pack& p) {
    const auto records = p.GetRecords();
    std::vector<Row> rows;
    for (const auto& r : records.value()) rows.emplace_back(r->Hash, r->Count);
    return rows;
  }
};

template <typename Table>
class StatTableTest : public ::testing::Test {
 protected:
  using P = Probe<Table>;

  // The rows of the one pack sent since the last call, stamped k1005; none when nothing went.
  std::vector<Row> Sent(StatHarness& h) {
    const auto packs = OfType<typename P::Pack>(h.TakeSent());
    if (packs.empty()) return {};
    EXPECT_EQ(packs.size(), 1u);
    EXPECT_EQ(packs[0]->header.Time, testing::k1005);
    return P::Rows(*packs[0]);
  }
  void CountAll(Table& table, std::initializer_list<int32_t> keys) {
    for (int32_t key : keys) P::Count(table, key);
  }
};

using Tables = ::testing::Types<StatSql, StatHttpc, StatTranx>;
TYPED_TEST_SUITE(StatTableTest, Tables);

TYPED_TEST(StatTableTest, AFullTableRefusesNewKeysUntilTheSendAndZeroOrLessBoundsNothing) {
  using P = Probe<TypeParam>;
  StatHarness h([](config::Config& c) { P::SetLimit(c, 2); });
  TypeParam table(h.Seams());
  this->CountAll(table, {1, 2, 3, 1, 2});  // 3: refused; the held keys keep counting
  table.Send(testing::k1005);
  EXPECT_EQ(this->Sent(h), (std::vector<Row>{{1, 2}, {2, 2}}));

  // After the Send the first two keys to arrive are taken, in their order.
  this->CountAll(table, {3, 1, 2});
  table.Send(testing::k1005);
  EXPECT_EQ(this->Sent(h), (std::vector<Row>{{3, 1}, {1, 1}}));

  for (int32_t max : {0, -3}) {
    SCOPED_TRACE(max);
    StatHarness unbounded([&](config::Config& c) { P::SetLimit(c, max); });
    TypeParam open(unbounded.Seams());
    this->CountAll(open, {5, 4, 3, 2, 1});
    open.Send(testing::k1005);
    EXPECT_EQ(this->Sent(unbounded), (std::vector<Row>{{5, 1}, {4, 1}, {3, 1}, {2, 1}, {1, 1}}));
  }
}

TYPED_TEST(StatTableTest, RunTakesTheNewLimitForTheNextLookup) {
  using P = Probe<TypeParam>;
  StatHarness h([](config::Config& c) { P::SetLimit(c, 0); });
  TypeParam table(h.Seams());
  this->CountAll(table, {1, 2});
  h.Change([](config::Config& c) { P::SetLimit(c, 2); });
  this->CountAll(table, {3});  // the limit is read only by Run
  table.Run();
  this->CountAll(table, {4, 1});
  table.Send(testing::k1005);
  EXPECT_EQ(this->Sent(h), (std::vector<Row>{{1, 2}, {2, 1}, {3, 1}}));
}

TYPED_TEST(StatTableTest, AnEmptyTableSendsNothingAndClearEmptiesIt) {
  StatHarness h;
  TypeParam table(h.Seams());
  table.Send(testing::k1005);
  EXPECT_TRUE(h.TakeSent().empty());

  this->CountAll(table, {1, 2});
  table.Clear();
  table.Send(testing::k1005);
  EXPECT_TRUE(h.TakeSent().empty());

  this->CountAll(table, {7});
  table.Send(testing::k1005);
  EXPECT_EQ(this->Sent(h), (std::vector<Row>{{7, 1}}));
  table.Send(testing::k1005);  // the Send emptied it
  EXPECT_TRUE(h.TakeSent().empty());
  EXPECT_TRUE(h.TakeLogs().empty());
}

}  // namespace
}  // namespace tarvek::agent::stat
