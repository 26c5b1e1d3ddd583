/*
 * Follows per-context figures from EndTx and ActiveTx through two tables into the single pack that
 * Process sends, and checks how paths are turned into context names. Harness supplies a manual
 * clock, a replaceable configuration record and captured packs and log lines. A changed parser
 * setting takes effect only when Run is called, while the on/off switch, the path set in reports
 * and the log switch are read from the current record. Rates depend on the time since the previous
 * Process call, so the size and order of the clock steps matter.
 */
#include "agent/appctx/app_ctx_stat_collector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/lang/pack/tag_count_pack.h"
#include "common/lang/value/list_value.h"
#include "common/lang/value/number_values.h"
#include "common/lang/value/text_values.h"
#include "common/util/dateutil/date_util.h"
#include "common/util/hash/hash.h"
#include "tests/agent/data/data_fixture.h"
#include "tests/testing/config_record.h"

namespace tarvek::agent::appctx {
namespace {

using agent::testing::ConfigWith;

constexpr int64_t kStart = 1'700'000'000'000;

// Sets the two fields these figures are built from; an error other than 0 marks the transaction as
// failed.
lang::TxRecord Tx(int32_t elapsed, int64_t error = 0) {
  lang::TxRecord tx;
  tx.Elapsed = elapsed;
  tx.Error = error;
  return tx;
}

// A collector on a manual clock with a changeable record (feature on by default), a fixed
// identity and captured packs and log lines.
class Harness {
 public:
  explicit Harness(const std::function<void(config::Config&)>& change = nullptr) : clock_(kStart) {
    config_ = ConfigWith([&](config::Config& c) {
      // Set before `change` runs, so a test can still turn the feature off.
      c.AppContextEnabled = true;
      if (change) change(c);
    });
    auto id = std::make_shared<secure::MasterState>();
    id->PCODE = 1234;
    id->OID = -77;
    id->ONAME = "agent-1";
    id->IP = static_cast<int32_t>(0x0A000102);         // 10.0.1.2
    id->PUBLIC_IP = static_cast<int32_t>(0xC0A80009);  // 192.168.0.9
    AppCtxStatCollector::Options o;
    o.config = [this] {
      MutexLock lock(mu_);
      return config_;
    };
    o.clock = &clock_;
    o.identity = [id] { return id; };
    o.send_hide = [this](pack::PackPtr p) {
      // Throws before the pack is stored, so a failed send leaves nothing in sent_.
      if (send_fails_) throw std::runtime_error("queue gone");
      MutexLock lock(mu_);
      sent_.push_back(pack::PackAs<pack::TagCountPack>(std::move(p)));
    };
    o.print = [this](std::string_view code, std::string_view text) {
      MutexLock lock(mu_);
      lines_.emplace_back(code, text);
    };
    collector_ = std::make_unique<AppCtxStatCollector>(std::move(o));
    // Applies the parser settings once. Configure() only swaps the record, so tests that change
    // the parser afterwards call Run() themselves.
    collector_->Run();
  }

  AppCtxStatCollector& collector() { return *collector_; }
  dateutil::ManualClock& clock() { return clock_; }
  void Configure(const std::function<void(config::Config&)>& change) {
    MutexLock lock(mu_);
    // The current record may be in use on another thread, so it is copied, changed and swapped in
    // rather than edited in place. Readers keep the old one until they drop it.
    auto next = std::make_shared<config::Config>(*config_);
    change(*next);
    config_ = next;
  }
  void FailSends(bool fail) { send_fails_ = fail; }
  // Moves the clock by `ms`, runs Process with the new time and returns what it sent.
  std::vector<std::shared_ptr<pack::TagCountPack>> ProcessAfter(int64_t ms) {
    clock_.Advance(ms);
    collector_->Process(clock_.Now());
    MutexLock lock(mu_);
    // The exchange leaves the list empty, so each call returns just the packs of its own window.
    return std::exchange(sent_, {});
  }
  std::vector<std::pair<std::string, std::string>> Lines() {
    MutexLock lock(mu_);
    return std::exchange(lines_, {});
  }
  // Uses the path's real hash. The caching checks call GetContextPath directly with a hash of
  // their own choosing.
  std::string Name(std::string_view path) {
    return collector_->GetContextPath(hash::HashStr(path), path);
  }

 private:
  dateutil::ManualClock clock_;
  Mutex mu_;
  std::shared_ptr<const config::Config> config_ GUARDED_BY(mu_);
  // Kept shared: the test reads the packs after the collector handed them over.
  std::vector<std::shared_ptr<pack::TagCountPack>> sent_ GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::string>> lines_ GUARDED_BY(mu_);
  std::atomic<bool> send_fails_{false};
  // Declared last and so destroyed first: its callbacks use the mutex, the record and the lists
  // above.
  std::unique_ptr<AppCtxStatCollector> collector_;
};

// A missing field or one of another kind fails the test, yet the caller still gets a list to read
// instead of a null pointer.
std::shared_ptr<value::ListValue> Field(const pack::TagCountPack& p, std::string_view name) {
  auto list = std::dynamic_pointer_cast<value::ListValue>(p.Data->Get(name));
  EXPECT_NE(list, nullptr) << name;
  return list ? list : value::NewListValue();
}

std::vector<std::string> Paths(const pack::TagCountPack& p) {
  std::vector<std::string> out;
  auto list = Field(p, "path");
  for (int i = 0; i < list->Size(); ++i) out.push_back(list->GetString(i));
  return out;
}

// The decimal element i of a field (fails the test for another kind).
int64_t Dec(const pack::TagCountPack& p, std::string_view name, int i) {
  auto v = std::dynamic_pointer_cast<value::DecimalValue>(Field(p, name)->Get(i));
  EXPECT_NE(v, nullptr) << name << "[" << i << "] is not a decimal";
  return v ? v->Val : 0;
}

// The rates expected in these tests, such as 0.75 and 2.0, are exact in binary, so they can be
// compared for equality. The -1 fallback matches none of them.
float Tps(const pack::TagCountPack& p, int i) {
  auto v = std::dynamic_pointer_cast<value::FloatValue>(Field(p, "tps")->Get(i));
  EXPECT_NE(v, nullptr) << "tps[" << i << "] is not a 32-bit float";
  return v ? v->Val : -1;
}

std::vector<std::string> Keys(const value::MapValue& m) {
  std::vector<std::string> out;
  for (auto keys = m.Keys(); keys->HasMoreElements();) out.push_back(keys->NextString());
  return out;
}

TEST(AppCtxStatCollectorTest, PackCarriesIdentityTagsAndFieldsInOrder) {
  Harness h([](config::Config& c) { c.ApdexTime = 100; });
  h.collector().EndTx("/shop", Tx(50));
  h.collector().EndTx("/shop", Tx(300));
  h.collector().EndTx("/shop", Tx(20, 9));
  h.collector().EndTx("/api", Tx(1000));
  h.collector().ActiveTx("/api", 0);
  h.collector().ActiveTx("/api", 1);
  h.collector().ActiveTx("/api", 2);
  h.collector().ActiveTx("/api", 2);
  // An index outside 0 to 2 is counted with index 0. For /api the calls 0, 1, 2, 2, 7 give
  // active_tx_0 = 2, active_tx_3 = 1 and active_tx_8 = 2, five in total.
  h.collector().ActiveTx("/api", 7);
  h.collector().ActiveTx("/idle", 1);

  auto sent = h.ProcessAfter(4000);
  ASSERT_EQ(sent.size(), 1u);
  const pack::TagCountPack& p = *sent[0];
  EXPECT_EQ(p.header.Pcode, 1234);
  EXPECT_EQ(p.header.Oid, -77);
  EXPECT_EQ(p.header.Time, kStart + 4000);
  EXPECT_EQ(p.Category, "app_context_stat");

  EXPECT_EQ(Keys(*p.Tags),
            (std::vector<std::string>{"oname", "ip", "public_ip", "oid", "parser", "!rectype"}));
  EXPECT_EQ(p.Tags->GetString("oname"), "agent-1");
  EXPECT_EQ(p.Tags->GetString("ip"), "10.0.1.2");
  EXPECT_EQ(p.Tags->GetString("public_ip"), "192.168.0.9");
  EXPECT_EQ(p.Tags->GetLong("oid"), -77);
  EXPECT_EQ(p.Tags->GetString("parser"), "default");
  EXPECT_EQ(p.Tags->GetLong("!rectype"), 2);

  EXPECT_EQ(Keys(*p.Data),
            (std::vector<std::string>{"@id", "path", "active_tx_count", "active_tx_0",
                                      "active_tx_3", "active_tx_8", "tps", "tx_count", "tx_error",
                                      "tx_time_sum", "tx_tolerated", "tx_satisfied"}));
  // Finished contexts first, then those only active; zeros for the missing table.
  ASSERT_EQ(Paths(p), (std::vector<std::string>{"/shop", "/api", "/idle"}));
  struct Row {
    int64_t active, act0, act3, act8, count, error, time_sum, tolerated, satisfied;
    float tps;
  };
  // With a threshold of 100, /shop has 50 ms satisfied, 300 ms tolerated (up to 400) and 20 ms as
  // an error only. Its time sum is 50 + 300 + 20 = 370 and its rate 3 / 4 s = 0.75. The 1000 ms of
  // /api is in none of the three groups but still counts in tx_count and the sum.
  const Row rows[] = {
      {0, 0, 0, 0, 3, 1, 370, 1, 1, 0.75f},
      {5, 2, 1, 2, 1, 0, 1000, 0, 0, 0.25f},
      {1, 0, 1, 0, 0, 0, 0, 0, 0, 0.0f},
  };
  for (int i = 0; i < 3; ++i) {
    const Row& r = rows[i];
    const std::string path = Paths(p)[i];
    EXPECT_EQ(Dec(p, "@id", i), hash::HashStr(path)) << path;
    EXPECT_EQ(Dec(p, "active_tx_count", i), r.active) << path;
    EXPECT_EQ(Dec(p, "active_tx_0", i), r.act0) << path;
    EXPECT_EQ(Dec(p, "active_tx_3", i), r.act3) << path;
    EXPECT_EQ(Dec(p, "active_tx_8", i), r.act8) << path;
    EXPECT_EQ(Tps(p, i), r.tps) << path;
    EXPECT_EQ(Dec(p, "tx_count", i), r.count) << path;
    EXPECT_EQ(Dec(p, "tx_error", i), r.error) << path;
    EXPECT_EQ(Dec(p, "tx_time_sum", i), r.time_sum) << path;
    EXPECT_EQ(Dec(p, "tx_tolerated", i), r.tolerated) << path;
    EXPECT_EQ(Dec(p, "tx_satisfied", i), r.satisfied) << path;
  }
  // "@id" is the signed CRC-32 ("/api" has its top bit set).
  EXPECT_LT(hash::HashStr("/api"), 0);

  EXPECT_TRUE(h.ProcessAfter(4000).empty()) << "the report emptied both tables";
}

TEST(AppCtxStatCollectorTest, ApdexBoundaries) {
  struct Case {
    int32_t apdex_time;
    int32_t elapsed;
    int64_t error;
    int64_t satisfied, tolerated, errors;
  };
  // A time up to the threshold is satisfied and one up to four times the threshold is tolerated,
  // both limits included; an error counts only as an error, however fast it was. A threshold of 0
  // or below acts as 1200, so 4800 is still tolerated and 4801 is not. In the last row four times
  // 2,000,000,000 exceeds 32 bits, so the limit has to be computed in a wider type to give
  // tolerated.
  const Case cases[] = {
      {100, 100, 0, 1, 0, 0}, {100, 101, 0, 0, 1, 0},   {100, 400, 0, 0, 1, 0},
      {100, 401, 0, 0, 0, 0}, {100, 0, 0, 1, 0, 0},     {100, -5, 0, 1, 0, 0},
      {100, 50, 7, 0, 0, 1},  {100, 5000, -1, 0, 0, 1}, {0, 1200, 0, 1, 0, 0},
      {0, 1201, 0, 0, 1, 0},  {0, 4800, 0, 0, 1, 0},    {0, 4801, 0, 0, 0, 0},
      {-3, 1200, 0, 1, 0, 0}, {-3, 4801, 0, 0, 0, 0},   {2'000'000'000, 2'147'483'647, 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    Harness h([&](config::Config& r) { r.ApdexTime = c.apdex_time; });
    h.collector().EndTx("/a", Tx(c.elapsed, c.error));
    auto sent = h.ProcessAfter(2000);
    ASSERT_EQ(sent.size(), 1u);
    const std::string where =
        "apdex " + std::to_string(c.apdex_time) + " elapsed " + std::to_string(c.elapsed);
    EXPECT_EQ(Dec(*sent[0], "tx_satisfied", 0), c.satisfied) << where;
    EXPECT_EQ(Dec(*sent[0], "tx_tolerated", 0), c.tolerated) << where;
    EXPECT_EQ(Dec(*sent[0], "tx_error", 0), c.errors) << where;
    // The elapsed time enters the sum unchanged, for failed transactions and for the negative time
    // too.
    EXPECT_EQ(Dec(*sent[0], "tx_time_sum", 0), c.elapsed) << where;
  }
}

TEST(AppCtxStatCollectorTest, TimeSumWrapsInSixtyFourBits) {
  Harness h;
  // Adds the smallest int32_t three times, giving -6,442,450,944, which needs a 64-bit sum.
  // Writing it as -2,147,483,647 - 1 keeps the expression within int.
  for (int i = 0; i < 3; ++i) h.collector().EndTx("/a", Tx(-2'147'483'647 - 1));
  auto sent = h.ProcessAfter(2000);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Dec(*sent[0], "tx_time_sum", 0), -3 * 2'147'483'648LL);
}

TEST(AppCtxStatCollectorTest, TpsOverTheTimeSinceThePreviousCall) {
  Harness h;
  for (int i = 0; i < 10; ++i) h.collector().EndTx("/a", Tx(1));
  auto sent = h.ProcessAfter(5000);
  ASSERT_EQ(sent.size(), 1u);
  // Ten transactions over 5 s.
  EXPECT_EQ(Tps(*sent[0], 0), 2.0f);

  // A call within a second sends nothing but still moves the time of the previous call.
  for (int i = 0; i < 3; ++i) h.collector().EndTx("/a", Tx(1));
  // Exactly 1000 ms is still refused: a report needs more than a second since the previous call.
  EXPECT_TRUE(h.ProcessAfter(1000).empty()) << "exactly one second";
  EXPECT_TRUE(h.ProcessAfter(400).empty());
  // The time base moves with refused calls while the figures stay. Measured from the last report,
  // 2.9 s would have passed and the rate would be about 1.03 instead of 2.0.
  sent = h.ProcessAfter(1500);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Dec(*sent[0], "tx_count", 0), 3);
  EXPECT_EQ(Tps(*sent[0], 0), 2.0f) << "3 over the 1.5 s since the refused call";
}

TEST(AppCtxStatCollectorTest, FirstProcessCountsFromCreation) {
  Harness h;
  h.collector().EndTx("/a", Tx(1));
  // A previous time starting at 0 would make this first gap look like decades and send at once.
  // Counted from creation it is 900 ms, and the next call is measured from this one, 1100 ms.
  EXPECT_TRUE(h.ProcessAfter(900).empty());
  EXPECT_EQ(h.ProcessAfter(1100).size(), 1u);
}

TEST(AppCtxStatCollectorTest, NothingToReportSendsNothing) {
  Harness h;
  EXPECT_TRUE(h.ProcessAfter(5000).empty()) << "empty tables";
  // A blank name is dropped on entry in both tables, whether it is empty or holds only spaces and
  // tabs.
  h.collector().EndTx("", Tx(1));
  h.collector().EndTx(" \t ", Tx(1));
  h.collector().ActiveTx("  ", 1);
  EXPECT_TRUE(h.ProcessAfter(5000).empty()) << "blank names are not counted";
}

TEST(AppCtxStatCollectorTest, PathSetChoosesAndOrdersTheReport) {
  Harness h([](config::Config& c) { c.AppContextPathSet = "zzz@/zzz, ghost"; });
  h.collector().EndTx("a", Tx(1));
  h.collector().EndTx("b", Tx(1));
  h.collector().ActiveTx("c", 0);
  // When no listed context has figures, no pack is sent and the tables are left alone. Once a pack
  // is sent, they are emptied completely, including contexts the set leaves out.
  EXPECT_TRUE(h.ProcessAfter(5000).empty()) << "the set names no context with figures";

  // The figures were kept; the report follows the set (twice listed, twice reported; entries
  // with one part after dropping empty parts are skipped) and drops what it does not list.
  h.Configure(
      [](config::Config& c) { c.AppContextPathSet = " b , x@@/x, c@/c ,@@a, a @, b@/b, , ghost"; });
  // Gives `a` fresh figures just before the report, so only the set can explain its absence there.
  h.collector().EndTx("a", Tx(1));
  auto sent = h.ProcessAfter(5000);
  ASSERT_EQ(sent.size(), 1u);
  // " b " is trimmed to b, c@/c names c, and b@/b names b a second time. x and ghost have no
  // figures, and @@a and "a @" are skipped, so a does not appear.
  EXPECT_EQ(Paths(*sent[0]), (std::vector<std::string>{"b", "c", "b"}));
  EXPECT_EQ(Dec(*sent[0], "tx_count", 0), 1);
  EXPECT_EQ(Dec(*sent[0], "active_tx_0", 1), 1);
  EXPECT_EQ(Dec(*sent[0], "tx_count", 2), 1);

  h.Configure([](config::Config& c) { c.AppContextPathSet = ""; });
  EXPECT_TRUE(h.ProcessAfter(5000).empty()) << "the figures of a went with the report";
}

TEST(AppCtxStatCollectorTest, ParserFollowsTheConfiguration) {
  Harness h([](config::Config& c) { c.AppContextPathSet = "s@/shop"; });
  // An entry such as s@/shop gives the name s to the path /shop, and the default parser applies it
  // to longer paths below /shop too.
  EXPECT_EQ(h.Name("/shop/cart"), "s");

  h.Configure([](config::Config& c) { c.AppContextParser = " match "; });
  h.collector().Run();
  // The spaces around the setting are ignored. This parser needs the whole path to be equal, so
  // /shop/cart finds no name while /shop does.
  EXPECT_EQ(h.Name("/shop/cart"), "");
  EXPECT_EQ(h.Name("/shop"), "s");

  h.Configure([](config::Config& c) { c.AppContextParser = "prefix"; });
  h.collector().Run();
  EXPECT_EQ(h.Name("/shop/cart"), "s");
  // EndTx takes the context name, not a path. The set lists s, so this figure passes its filter.
  h.collector().EndTx("s", Tx(1));
  auto sent = h.ProcessAfter(2000);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->Tags->GetString("parser"), "prefix");

  // A new reset number makes a fresh parser of the same kind: its caches start empty.
  EXPECT_EQ(h.collector().GetContextPath(5, "/shop"), "s");
  EXPECT_EQ(h.collector().GetContextPath(5, "/elsewhere"), "s") << "cached by hash";
  h.collector().Run();
  EXPECT_EQ(h.collector().GetContextPath(5, "/elsewhere"), "s") << "same settings, same parser";
  h.Configure([](config::Config& c) { c.AppContextParserReset = 3; });
  h.collector().Run();
  // With the cache gone, /elsewhere is judged by its own text and falls under no listed path.
  EXPECT_EQ(h.collector().GetContextPath(5, "/elsewhere"), "");

  // A parser setting that is not recognised falls back to the default one, and the pack's tag
  // names the parser in use, not the configured text.
  h.Configure([](config::Config& c) { c.AppContextParser = "regex"; });
  h.collector().Run();
  EXPECT_EQ(h.Name("/shop/cart"), "s");
  h.collector().EndTx("s", Tx(1));
  sent = h.ProcessAfter(2000);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->Tags->GetString("parser"), "default");
}

TEST(AppCtxStatCollectorTest, DisabledNamesCountsAndSendsNothing) {
  Harness h([](config::Config& c) {
    c.AppContextEnabled = false;
    c.AppContextParser = "match";
  });
  // A Run() while the feature is off must not take up the match setting; the check after switching
  // on depends on this.
  h.collector().Run();
  EXPECT_EQ(h.Name("/shop/cart"), "");
  h.collector().EndTx("/shop", Tx(1));
  h.collector().ActiveTx("/shop", 1);
  EXPECT_TRUE(h.ProcessAfter(5000).empty());

  // Turned on without a configuration pass: the default parser is still in place (a match
  // parser would name nothing) and nothing was counted while off.
  h.Configure([](config::Config& c) { c.AppContextEnabled = true; });
  // No path set is given here, and the default parser then names a path by its first part.
  EXPECT_EQ(h.Name("/shop/cart"), "/shop");
  EXPECT_TRUE(h.ProcessAfter(5000).empty());
}

TEST(AppCtxStatCollectorTest, ClearEmptiesBothTables) {
  Harness h;
  // One context goes into each table, so clearing just one of them would still leave something to
  // send.
  h.collector().EndTx("/a", Tx(1));
  h.collector().ActiveTx("/b", 1);
  h.collector().Clear();
  EXPECT_TRUE(h.ProcessAfter(5000).empty());
}

TEST(AppCtxStatCollectorTest, LogsEachPackWhenCounterLogIsOn) {
  Harness h;
  h.collector().EndTx("/a", Tx(1));
  ASSERT_EQ(h.ProcessAfter(2000).size(), 1u);
  EXPECT_TRUE(h.Lines().empty());

  h.Configure([](config::Config& c) { c.CounterLogEnabled = true; });
  h.collector().EndTx("/a", Tx(1));
  ASSERT_EQ(h.ProcessAfter(2000).size(), 1u);
  const auto lines = h.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, "Sending AppCtx TagCountPack:");
  // The text is the category, "time:" and the formatted pack time, joined without a space after
  // the category.
  EXPECT_EQ(lines[0].second, "app_context_stattime:" + dateutil::DateTime(kStart + 4000));
}

TEST(AppCtxStatCollectorTest, FaultIsLoggedAndTheNextWindowWorks) {
  Harness h;
  h.collector().EndTx("/a", Tx(1));
  h.FailSends(true);
  EXPECT_TRUE(h.ProcessAfter(2000).empty());
  const auto lines = h.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, "KX221-01");
  EXPECT_EQ(lines[0].second, "AppCtxStatCollector.process Errorqueue gone");

  h.FailSends(false);
  h.collector().EndTx("/b", Tx(1));
  auto sent = h.ProcessAfter(2000);
  ASSERT_EQ(sent.size(), 1u);
  // /a is gone although its pack was not delivered: the tables are emptied before the send, so a
  // failure costs that window and does not add to the next.
  EXPECT_EQ(Paths(*sent[0]), std::vector<std::string>{"/b"});
}

TEST(AppCtxStatCollectorTest, TablesHaveNoBound) {
  Harness h;
  constexpr int kContexts = 10'001;
  // Contexts are reported in the order they were first seen. The elapsed time equals the index, so
  // the last row's sum also shows that names and figures stay aligned.
  for (int i = 0; i < kContexts; ++i) h.collector().EndTx("/ctx" + std::to_string(i), Tx(i));
  auto sent = h.ProcessAfter(2000);
  ASSERT_EQ(sent.size(), 1u);
  const auto paths = Paths(*sent[0]);
  ASSERT_EQ(paths.size(), static_cast<size_t>(kContexts));
  EXPECT_EQ(paths.front(), "/ctx0");
  EXPECT_EQ(paths.back(), "/ctx10000");
  EXPECT_EQ(Dec(*sent[0], "tx_time_sum", kContexts - 1), kContexts - 1);
}

// The store's first read runs the configuration observers, the collector's Run among them.
TEST(AppCtxStatCollectorTest, RunReadsTheConfigurationOutsideItsLock) {
  dateutil::ManualClock clock(kStart);
  const auto record = ConfigWith([](config::Config& c) {
    c.AppContextEnabled = true;
    c.AppContextParser = "match";
    c.AppContextPathSet = "s@/shop";
  });
  std::atomic<int> reads{0};
  // Null until the collector has been built, so the configuration must not be read in its
  // constructor.
  AppCtxStatCollector* self = nullptr;
  AppCtxStatCollector::Options o;
  o.config = [&] {
    // Only the first read calls back into Run(); the counter is raised beforehand, so the nested
    // call's own read returns the record and the recursion ends. If Run() held its lock while
    // reading, the nested call would block on it.
    if (reads.fetch_add(1) == 0) self->Run();
    return record;
  };
  o.clock = &clock;
  o.identity = [] { return std::make_shared<const secure::MasterState>(); };
  o.send_hide = [](pack::PackPtr) {};
  o.print = [](std::string_view, std::string_view) {};
  AppCtxStatCollector collector(std::move(o));
  self = &collector;
  collector.Run();
  EXPECT_EQ(collector.GetContextPath(0, "/shop"), "s");
}

TEST(AppCtxStatCollectorTest, ProcessWiringSendsHidden) {
  data::testing::SenderFixture target;
  auto p = pack::NewTagCountPack();
  p->Category = "app_context_stat";
  // Taken before the move empties `p`, and used only to compare addresses: the queue must hold the
  // very same pack, not a copy.
  const pack::Pack* const sent = p.get();
  // The configuration and clock arguments can be null because only send_hide is called on the
  // result.
  ProcessAppCtxStatCollectorOptions(nullptr, nullptr, target.sender()).send_hide(std::move(p));
  const auto queued = target.Take();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].flag, net::SecurityFlag::kHide);
  EXPECT_EQ(queued[0].pack.get(), sent);
}

TEST(AppCtxStatCollectorTest, EndTxProcessAndRunConcurrent) {
  // Every path falls under a listed prefix, so every count is reported.
  Harness h([](config::Config& c) {
    c.AppContextParser = "prefix";
    c.AppContextPathSet = "/w0, /w1, /w2, /w3";
  });
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 2000;
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&h, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        // Seven endings for each of four writers make 28 paths, which come down to four context
        // names, so the threads meet in the parser's cache as well as in the tables.
        const std::string path = "/w" + std::to_string(w) + "/" + std::to_string(i % 7);
        const std::string name = h.Name(path);
        h.collector().EndTx(name, Tx(1));
        h.collector().ActiveTx(name, i % 3);
      }
    });
  }
  std::thread config_task([&] {
    for (int i = 0; !done.load(); ++i) {
      h.Configure([i](config::Config& c) {
        // Every variant keeps the four prefixes the writers use. The set and the reset number
        // change on each pass, so Run() keeps replacing the parser while paths are being named,
        // without any count being filtered out.
        c.AppContextPathSet = "/w0, /w1, /w2, /w3" + std::string(i % 2 ? ", /x" : "");
        c.AppContextParserReset = i % 3;
      });
      h.collector().Run();
    }
  });
  int64_t counted = 0;
  auto take = [&](const std::vector<std::shared_ptr<pack::TagCountPack>>& sent) {
    for (const auto& p : sent) {
      for (int i = 0; i < Field(*p, "tx_count")->Size(); ++i) counted += Dec(*p, "tx_count", i);
    }
  };
  // A step of 1001 ms is just over the one-second limit, so each call may report while the writers
  // are still counting.
  for (int i = 0; i < 200; ++i) take(h.ProcessAfter(1001));
  for (auto& t : writers) t.join();
  // Set only after the writers have finished, so the configuration keeps changing for as long as
  // they run.
  done = true;
  config_task.join();
  // All threads have ended, so this last window collects whatever the earlier ones left behind.
  take(h.ProcessAfter(1001));
  // 4 × 2000 = 8000. A count lost between reading and emptying a table, or reported twice, would
  // change the sum.
  EXPECT_EQ(counted, kWriters * kPerWriter);
}

}  // namespace
}  // namespace tarvek::agent::appctx
