/*
 * Checks that the process-wide query object forwards to whichever implementation is installed at
 * the time of the call. InstallActiveTxQueries hands back the one it replaced, so a caller can put
 * it back, and the test ends by installing null because the slot outlives it.
 */
#include "agent/counter/active_queries.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/agent/counter/counter_task_fixture.h"

namespace tarvek::agent::counter {
namespace {

TEST(ActiveTxQueriesTest, ProcessCallsReachTheInstalledImplementationAndNothingBefore) {
  ActiveTxQueries& process = ProcessActiveTxQueries();
  process.QueryActiveStats();  // nothing installed: sends nothing, fails nothing

  auto fake = std::make_shared<testing::FakeQueries>();
  const std::shared_ptr<ActiveTxQueries> before = InstallActiveTxQueries(fake);
  process.QueryActiveStats();
  process.QueryDbConnPool();
  process.QueryDbConnPool();
  EXPECT_EQ(fake->active_stats.load(), 1);
  EXPECT_EQ(fake->db_pool.load(), 2);

  // Swapping back returns the fake, whose count then stays at 2.
  EXPECT_EQ(InstallActiveTxQueries(before), fake);
  process.QueryDbConnPool();
  EXPECT_EQ(fake->db_pool.load(), 2);

  InstallActiveTxQueries(fake);
  EXPECT_EQ(InstallActiveTxQueries(nullptr), fake) << "null restores the silent one";
  process.QueryActiveStats();
  EXPECT_EQ(fake->active_stats.load(), 1);
}

}  // namespace
}  // namespace tarvek::agent::counter
