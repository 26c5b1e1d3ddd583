#include "agent/meter/meter_active_x.h"

#include <gtest/gtest.h>

#include <memory>

#include "agent/config/config.h"
#include "common/util/dateutil/clock.h"

namespace tarvek::agent::meter {
namespace {

TEST(MeterActiveXTest, ReInitEmptiesTheTablesAndRenewsTheCallerMaps) {
  auto config = std::make_shared<const config::Config>();
  dateutil::ManualClock clock(1'700'000'000'000);
  MeterActiveX meter(MeterOptions{[config] { return config; }, &clock});

  EXPECT_EQ(meter.StatSliceSql(), nullptr);
  EXPECT_EQ(meter.StatSliceHttpc(), nullptr);
  auto by_oid = meter.StatByOid();
  auto sql = meter.StatSql();
  auto httpc = meter.StatHttpc();
  auto by_group = meter.StatByGroup();
  auto by_poid = meter.StatByPOid();
  ASSERT_NE(by_oid, nullptr);
  ASSERT_NE(by_group, nullptr);
  ASSERT_NE(by_poid, nullptr);

  meter.ReInit();
  // Emptied in place: a reader holding these tables keeps reading the live ones.
  EXPECT_EQ(meter.StatByOid(), by_oid);
  EXPECT_EQ(meter.StatSql(), sql);
  EXPECT_EQ(meter.StatHttpc(), httpc);
  // Renewed: a reader holding the previous maps keeps them.
  EXPECT_NE(meter.StatByGroup(), by_group);
  EXPECT_NE(meter.StatByPOid(), by_poid);
  EXPECT_TRUE(meter.StatByGroup()->IsEmpty());
  EXPECT_TRUE(meter.StatByPOid()->IsEmpty());
  // The slice tables exist from the first ReInit on and are emptied in place after it.
  auto slice_sql = meter.StatSliceSql();
  auto slice_httpc = meter.StatSliceHttpc();
  ASSERT_NE(slice_sql, nullptr);
  ASSERT_NE(slice_httpc, nullptr);
  EXPECT_TRUE(slice_sql->IsEmpty());
  EXPECT_TRUE(slice_httpc->IsEmpty());

  meter.Clear();
  EXPECT_EQ(meter.StatSliceSql(), slice_sql);
  EXPECT_EQ(meter.StatSliceHttpc(), slice_httpc);
  EXPECT_EQ(meter.Unknown(), 0);
}

}  // namespace
}  // namespace tarvek::agent::meter
