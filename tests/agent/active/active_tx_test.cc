/*
 * Checks two views of the open transactions: a list held as one column per key with a row per
 * transaction, and a detail map for a single transaction. The tests set fields on live contexts in
 * an ActiveFixture and read the maps back. Key order is compared as well as content. The list and
 * the detail treat a negative CPU difference differently, and the first test shows both on the
 * same context.
 */
#include "agent/active/active_tx.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/lang/pack/tag_values.h"
#include "common/lang/value/list_value.h"
#include "tests/agent/active/active_fixture.h"

namespace tarvek::agent::active {
namespace {

// The keys come in the map's own order, so comparing them with a vector fails on a moved column as
// well as on a missing one.
std::vector<std::string> Keys(const value::MapValue& m) {
  std::vector<std::string> keys;
  for (auto e = m.Keys(); e->HasMoreElements();) keys.push_back(e->NextString());
  return keys;
}

// Gives -999 when the column is missing or is not a list. No expected figure here has that value,
// while 0 and negative numbers do occur.
int64_t LongAt(const value::MapValue& m, const std::string& key, int row) {
  auto list = std::dynamic_pointer_cast<value::ListValue>(m.Get(key));
  return list == nullptr ? -999 : pack::ValueAsLong(list->Get(row).get());
}

TEST(GetActiveTxListTest, ColumnsInOrderAndOneRowPerOpenTransaction) {
  testing::ActiveFixture f;
  const std::vector<std::string> columns = {
      "time",       "tx_hash",   "tx_name",  "profile", "ip",       "userid",
      "wclientId",  "elapsed",   "cputime",  "malloc",  "sqlCount", "sqlTime",
      "httpcCount", "httpcTime", "threadId", "act_dbc", "act_sql",  "act_httpc"};
  // With nothing open the columns are still present as empty lists, so a reader need not handle
  // missing keys.
  const auto empty = GetActiveTxList(f.env);
  EXPECT_EQ(Keys(*empty), columns);
  for (const std::string& c : columns) {
    EXPECT_EQ(std::dynamic_pointer_cast<value::ListValue>(empty->Get(c))->Size(), 0) << c;
  }

  // Opened first, so it is row 0; transaction 2 becomes row 1.
  trace::TraceContextPtr a = f.Open(1, 300);
  a->ServiceName = "/a";
  a->StartCpu = 50;
  a->EndCpu = 20;  // below the start: the list shows 0
  a->StartMalloc = 10;
  a->EndMalloc = 4;
  a->ThreadId = 11;
  trace::TraceContextPtr b = f.Open(2, 100);
  b->StartCpu = 5;
  b->EndCpu = 25;
  b->ActiveSqlhash = 99;
  const auto list = GetActiveTxList(f.env);
  EXPECT_EQ(Keys(*list), columns);
  EXPECT_EQ(LongAt(*list, "time", 0), f.trace.clock.SystemNow());
  EXPECT_EQ(LongAt(*list, "time", 1), f.trace.clock.SystemNow());
  EXPECT_EQ(std::dynamic_pointer_cast<value::ListValue>(list->Get("tx_name"))->GetString(0), "/a");
  EXPECT_EQ(LongAt(*list, "profile", 0), 1);
  EXPECT_EQ(LongAt(*list, "profile", 1), 2);
  EXPECT_EQ(LongAt(*list, "elapsed", 0), 300);
  EXPECT_EQ(LongAt(*list, "elapsed", 1), 100);
  EXPECT_EQ(LongAt(*list, "cputime", 0), 0);
  EXPECT_EQ(LongAt(*list, "cputime", 1), 20);
  // Malloc is 4 - 10 = -6 and stays negative, whereas the CPU difference 20 - 50 = -30 in the same
  // row is raised to 0.
  EXPECT_EQ(LongAt(*list, "malloc", 0), -6);
  EXPECT_EQ(LongAt(*list, "threadId", 0), 11);
  EXPECT_EQ(LongAt(*list, "act_sql", 1), 99);

  const auto detail = GetCurrentStackDetail(f.env, 1, "x");
  EXPECT_EQ(detail->GetLong("cputime"), -30) << "the detail is not clamped";
}

TEST(GetCurrentStackDetailTest, EntriesByTheTransactionsState) {
  struct Case {
    const char* name;
    std::function<void(trace::TraceContext&)> set;
    std::string stack;
    std::vector<std::string> keys;
  };
  const std::vector<std::string> base = {
      "time",       "tx_hash",   "tx_name",    "profile",   "ip",       "userid",
      "wclientId",  "elapsed",   "cputime",    "malloc",    "sqlCount", "sqlTime",
      "fetchCount", "fetchTime", "httpcCount", "httpcTime", "threadId", "threadStat"};
  // The optional entries follow the fixed ones, so a case names only its tail.
  auto with = [&base](std::vector<std::string> tail) {
    std::vector<std::string> keys = base;
    keys.insert(keys.end(), tail.begin(), tail.end());
    return keys;
  };
  // The SQL hash decides on both act_dbc and act_sql: the second case shows them without setting
  // ActiveDbc, and the third sets ActiveDbc alone and gets neither. Setting Mtid alone brings in
  // all four caller entries. A text without a line break gives no callstack.
  const std::vector<Case> cases = {
      {"bare", [](trace::TraceContext&) {}, "no line break", with({"method"})},
      {"texts, active SQL and call, caller",
       [](trace::TraceContext& c) {
         c.HttpHost = "h";
         c.HttpContentType = "text/html";
         c.HttpcUrl = "http://x/";
         c.ActiveSqlhash = 5;
         c.ActiveHttpcHash = 6;
         c.Mtid = 7;
       },
       "a\n\nb",
       with({"httpHost", "httpContentType", "httpURL", "act_dbc", "act_sql", "act_httpc", "method",
             "mtid", "mdepth", "mcaller", "mcaller_pcode", "callstack"})},
      {"active DBC without SQL shows neither", [](trace::TraceContext& c) { c.ActiveDbc = 3; }, "",
       with({"method"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ActiveFixture f;
    // The fields are set after the transaction opens and before the detail is built, because the
    // detail reads the context as it stands at the call.
    c.set(*f.Open(40, 250));
    const auto detail = GetCurrentStackDetail(f.env, 40, c.stack);
    EXPECT_EQ(Keys(*detail), c.keys);
    EXPECT_EQ(detail->GetLong("elapsed"), 250);
    EXPECT_EQ(detail->GetLong("threadStat"), 0);
    // The key comparison above already decides whether callstack belongs in this case, so a
    // missing one is simply passed over here.
    if (auto lines = std::dynamic_pointer_cast<value::ListValue>(detail->Get("callstack"))) {
      ASSERT_EQ(lines->Size(), 3);
      EXPECT_EQ(lines->GetString(0), "a");
      EXPECT_EQ(lines->GetString(1), "") << "empty pieces are kept";
      EXPECT_EQ(lines->GetString(2), "b");
    }
  }
}

TEST(GetCurrentStackDetailTest, EmptyWhenNotOpenOrAnotherSequence) {
  testing::ActiveFixture f;
  // The context stays in the table under 3 while its own sequence says 4, so finding it by id is
  // not enough. Id 8 covers the plain case of no such transaction.
  f.Open(3)->ProfileSeq = 4;
  EXPECT_TRUE(GetCurrentStackDetail(f.env, 3, "a\nb")->IsEmpty());
  EXPECT_TRUE(GetCurrentStackDetail(f.env, 8, "a\nb")->IsEmpty());
}

}  // namespace
}  // namespace tarvek::agent::active
