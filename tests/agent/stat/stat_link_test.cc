// One period end through the real link to the collector simulator: the flusher sends every table
// in order, the record and kind-A packs directly and the kind-B packs as records of one ZipPack.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/data/zip_pack_thread.h"
#include "agent/stat/mtrace_key.h"
#include "agent/stat/stat_error.h"
#include "agent/stat/stat_httpc.h"
#include "agent/stat/stat_remote_ip.h"
#include "agent/stat/stat_remote_ip_url.h"
#include "agent/stat/stat_sql.h"
#include "agent/stat/stat_tranx.h"
#include "agent/stat/stat_tranx_domain.h"
#include "agent/stat/stat_tranx_gateway.h"
#include "agent/stat/stat_tranx_login.h"
#include "agent/stat/stat_tranx_mt_caller.h"
#include "agent/stat/stat_tranx_referer.h"
#include "agent/stat/stat_tranx_status.h"
#include "agent/stat/stat_user_agent.h"
#include "agent/stat/timing_sender.h"
#include "common/util/compressutil/compressutil.h"
#include "tests/agent/data/data_fixture.h"
#include "tests/agent/stat/stat_harness.h"
#include "tests/agent/trace/trace_road_fixture.h"

namespace tarvek::agent::stat {
namespace {

using data::QueueLevel;
using data::testing::SenderFixture;

// The value is 21474836480. Its low 32 bits are all zero, so a 32-bit column would show 0 instead
// of a merely wrong number.
constexpr int64_t kBigTime = int64_t{5} << 32;  // only a 64-bit column carries it

// The period tables the process flushes, in the process's order, over the given seams.
struct Tables {
  explicit Tables(const StatSeams& s)
      : tranx(s),
        domain(s),
        mt(s),
        login(s),
        referer(s),
        sql(s),
        httpc(s),
        error(s),
        ip(s),
        ip_url(s),
        agent(s),
        status(s),
        gateway(s) {}

  // The order of the add calls is the flush order, which decides the pack order the collector test
  // expects. The entries refer to this object's tables, so it must outlive the returned vector and
  // any sender built from it.
  std::vector<TimingTable> Flushed() {
    std::vector<TimingTable> out;
    auto add = [&out](const char* name, auto& table) {
      // The lambdas capture a reference parameter by reference, so they stay bound to the member
      // table after add returns.
      out.push_back({name, [&table](int64_t t) { table.Send(t); }, [&table] { table.Clear(); }});
    };
    add("StatTranx", tranx);
    add("StatTranxDomain", domain);
    add("StatTranxMtCaller", mt);
    add("StatTranxLogin", login);
    add("StatTranxReferer", referer);
    add("StatSql", sql);
    add("StatHttpc", httpc);
    add("StatError", error);
    add("StatRemoteIp", ip);
    add("StatRemoteIPURL", ip_url);
    add("StatUserAgent", agent);
    add("StatTranxStatus", status);
    add("StatTranxGateway", gateway);
    return out;
  }

  StatTranx tranx;
  StatTranxDomain domain;
  StatTranxMtCaller mt;
  StatTranxLogin login;
  StatTranxReferer referer;
  StatSql sql;
  StatHttpc httpc;
  StatError error;
  StatRemoteIp ip;
  StatRemoteIPURL ip_url;
  StatUserAgent agent;
  StatTranxStatus status;
  StatTranxGateway gateway;
};

// Only reads the names of the process's own table list and sends nothing. It guards the order that
// Flushed repeats by hand: when the process gains or moves a table, both lists have to change.
TEST(StatLinkTest, ProcessFlushOrderNamesEveryTable) {
  std::vector<std::string> names;
  trace::testing::TraceRoadFixture road;
  for (const TimingTable& t :
       ProcessTimingSenderOptions(nullptr, road.road->TimingTables()).tables) {
    names.push_back(t.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "StatTranx", "StatTranxDomain", "StatTranxMtCaller", "StatTranxLogin",
                       "StatTranxReferer", "StatSql", "StatHttpc", "StatError", "StatRemoteIp",
                       "StatRemoteIPURL", "StatUserAgent", "StatTranxStatus", "StatTranxGateway"}));
}

// Follows one event per table along the whole path: Turn calls each table's Send, direct packs go
// through the target sender into the link, and the others wait in to_zip until the batcher makes
// one ZipPack of them, which takes the same sender. The simulator's JSON lines are then compared
// with the events.
TEST(StatLinkTest, OnePeriodEndReachesTheCollector) {
  data::testing::SimLink link;
  ASSERT_TRUE(link.WaitConnected());
  std::atomic<int> zips_queued{0};
  SenderFixture target([&](QueueLevel level, net::SecurityFlag flag, pack::PackPtr p, bool flush) {
    // The type has to be read before the pack is moved on. The counter is atomic because the test
    // polls it while the batcher works on its own.
    if (p->GetPackType() == pack::PACK_ZIP) zips_queued.fetch_add(1);
    link.Queue(level, flag, std::move(p), flush);
  });

  // The zip batcher sends its batch after 5 s without a pack: 50 real milliseconds here.
  data::testing::FastClock fast(testing::k1005, /*speed=*/100);
  data::ZipPackThread::Options zo;
  zo.config = [] {
    return agent::testing::ConfigWith([](config::Config& c) { c.Shutdown = false; });
  };
  zo.clock = &fast;
  zo.sender = &target.sender();
  zo.zip = [](const Bytes& in) { return compressutil::DoZip(&in); };
  zo.print = [](std::string_view, std::string_view) {};
  zo.info = zo.print;
  // Declared after the clock and the target, to which its options point, so that it is destroyed
  // before them.
  data::ZipPackThread zip(std::move(zo));

  testing::StatHarness h([](config::Config& c) { c.StatTxGatewayEnabled = true; });
  // Configuration, clock and log stay the harness's; send, zip and hash texts are replaced, so the
  // harness keeps no packs in this test.
  StatSeams seams = h.Seams();
  seams.send = [&target](pack::PackPtr p) { target.sender().Send(std::move(p)); };
  // The period's kind-B tables reach the batcher together once the turn is over, so that a slow
  // turn on a loaded machine cannot split them into two batches.
  std::vector<pack::PackPtr> to_zip;
  seams.zip = [&to_zip](pack::PackPtr p) { to_zip.push_back(std::move(p)); };
  seams.send_hash_text = [](contract::TextKind, int32_t, std::string_view) {};
  // Built only after the seams are replaced, because the tables receive them at construction.
  Tables t(seams);

  // Mostly different numbers per table, so that a value landing in the wrong pack or column shows
  // up below.
  t.tranx.UpdateService(101, [](service::TransactionRec& r) {
    r.Count = 3;
    r.TimeSum = kBigTime;
  });
  t.domain.UpdateService(7, 101, [](service::TimeCount& c) { c.Add(40, true); });
  // 55 comes back as caller_pcode in a 64-bit column and 3 as caller_spec in a 32-bit one.
  t.mt.UpdateService(MtraceKEY(55, 2, 3, 4, 101), [](service::TimeCount& c) { c.Add(9, false); });
  t.login.UpdateService(8, 101, [](service::TimeCount& c) { c.Add(10, false); });
  t.referer.UpdateService(9, 101, [](service::TimeCount& c) { c.Add(11, false); });
  t.sql.AddSqlTime(101, 21, 22, 3, false);
  t.httpc.AddHttpcTime(101, 31, 32, 443, 15, true);
  ErrorThrowable e;
  e.ErrorClassName = "IOError";
  // The snapshot pack is sent during this call, before the turn, and therefore leads the list of
  // names below.
  t.error.AddError(e, "disk full", 101, /*snapshot=*/true, nullptr, 0, 0);
  t.ip.IncRemoteIp(0x0A000001);
  t.ip_url.UpdateService(0x0A000001, 101, [](service::TimeCount& c) { c.Add(12, false); });
  t.agent.IncUserAgent(41);
  t.status.Add(404, 101, 13, -5);
  t.gateway.Add(101, 200, 14, 4, 6, 0);

  TimingSender sender({seams, t.Flushed()});
  // The sender is built at 10:04:58.600 and the clock moves afterwards, so the mark falls between
  // its construction and this turn. The packs are expected to carry 10:05:00.000, not the 600 ms
  // past it.
  h.clock().Set(testing::kBefore1005 + 2000);  // 10:05:00.600, past the 5-minute mark
  // Skips what the simulator received while connecting. The snapshot is already queued but is
  // still expected after this mark, so the test relies on queued packs reaching the simulator no
  // earlier than SendAll.
  const size_t from = link.sim().Count();
  sender.Turn();
  for (pack::PackPtr& p : to_zip) zip.Add(std::move(p));
  // Generous waits: under a sanitizer on a loaded machine the batch and the simulator are slow.
  ASSERT_TRUE(net::testing::Eventually([&] { return zips_queued.load() == 1; }, 20000));
  zip.Stop();
  link.SendAll();
  // The marker is searched from the same start, and the lines are read only once it has arrived,
  // so that the comparison sees the whole batch.
  ASSERT_TRUE(link.sim().WaitText("end-of-batch", 20000, nullptr, from));

  // Every pack arrives in flush order, stamped with the period's minute; the error snapshot went
  // at once, and the kind-B tables as one ZipPack after the direct ones.
  std::vector<std::string> names;
  std::vector<nlohmann::json> general;
  nlohmann::json tx, zip_pack;
  const std::vector<std::string> lines = link.sim().Lines();
  for (size_t i = from; i < lines.size(); ++i) {
    // With exceptions off, a line that is not JSON parses to a discarded value, which is no object
    // and is skipped.
    auto j = nlohmann::json::parse(lines[i], nullptr, false);
    if (!j.is_object() || !j.contains("pack")) continue;
    const nlohmann::json& p = j["pack"];
    const int type = p.value("type", 0);
    // Parameter and text packs are not part of the flush; leaving them out lets the list of names
    // be compared exactly.
    if (type == pack::PACK_PARAM || type == pack::PACK_TEXT) continue;
    if (type == pack::PACK_STAT_TRANSACTION_1) tx = p;
    if (type == pack::PACK_ZIP) zip_pack = p;
    if (type == pack::PACK_STAT_GENERAL) general.push_back(p);
    // General packs are told apart by their Id, the transaction pack gets a fixed label here, and
    // the rest carry a name.
    names.push_back(type == pack::PACK_STAT_GENERAL         ? p.value("Id", "")
                    : type == pack::PACK_STAT_TRANSACTION_1 ? "StatTransactionPack1"
                                                            : p.value("name", ""));
    // These two are not stamped with the period mark: a snapshot carries the time of its error,
    // and the batch is made by the batcher, which runs on another clock.
    if (type != pack::PACK_ERROR_SNAP_1 && type != pack::PACK_ZIP) {
      EXPECT_EQ(p["Time"], testing::k1005) << p.dump();
    }
  }
  // Thirteen tables give twelve names: ten direct packs, the snapshot, and one ZipPack for the
  // remaining three.
  EXPECT_EQ(names, (std::vector<std::string>{"ErrorSnapPack1", "StatTransactionPack1", "dom", "mt",
                                             "login", "referer", "StatSqlPack", "StatHttpcPack",
                                             "StatErrorPack", "StatRemoteIpPack",
                                             "StatUserAgentPack", "ZipPack"}));

  EXPECT_EQ(tx["records"][0]["TimeSum"], kBigTime);
  // Domain, caller, login and referer, in flush order, so index 0 is the domain table and 1 the
  // caller table. The zipped general packs are nested in the ZipPack and not counted here.
  ASSERT_EQ(general.size(), 4u);
  // Columns as {"type": 1 for 32-bit, 2 for 64-bit, "values": [...]}.
  auto column = [](int type, std::vector<int64_t> values) {
    return nlohmann::json{{"type", type}, {"values", values}};
  };
  EXPECT_EQ(general[0]["columns"], (nlohmann::json{{"domain", column(1, {7})},
                                                   {"url", column(1, {101})},
                                                   {"count", column(1, {1})},
                                                   {"error", column(1, {1})},
                                                   {"time", column(2, {40})}}));
  EXPECT_EQ(general[1]["columns"]["caller_pcode"], column(2, {55}));
  EXPECT_EQ(general[1]["columns"]["caller_spec"], column(1, {3}));

  ASSERT_TRUE(zip_pack.is_object());
  EXPECT_EQ(zip_pack["RecordCount"], 3);
  // Without the tool the test ends as skipped here, after the order, times and direct packs have
  // been checked; only the contents of the zipped records stay unchecked.
  if (data::testing::FindPackdump().empty()) GTEST_SKIP() << "no packdump to decode the records";
  const auto& records = zip_pack["records"];
  ASSERT_EQ(records.size(), 3u) << zip_pack.dump();
  EXPECT_EQ(records[0]["Id"], "ip-url");
  EXPECT_EQ(records[0]["columns"]["ip"], column(1, {0x0A000001}));
  EXPECT_EQ(records[1]["Id"], "url-status");
  EXPECT_EQ(records[1]["columns"], (nlohmann::json{{"url", column(1, {101})},
                                                   {"status", column(1, {404})},
                                                   {"count", column(1, {1})},
                                                   {"error", column(1, {1})},
                                                   {"time", column(2, {13})}}));
  // The gateway event's 4 and 6 return as separate sums, which shows they are not swapped or added
  // together.
  EXPECT_EQ(records[2]["Id"], "gw");
  EXPECT_EQ(records[2]["columns"]["gw_time_sum"], column(2, {4}));
  EXPECT_EQ(records[2]["columns"]["api_time_sum"], column(2, {6}));
  for (const auto& r : records) EXPECT_EQ(r["Time"], testing::k1005);
}

}  // namespace
}  // namespace tarvek::agent::stat
