/*
 * Drives start, end and start-and-end packets through a router with the transaction handlers
 * registered, then checks what they leave behind. A start opens a context and an end closes it,
 * matched by txid; a start-and-end packet does both at once and needs no earlier start. Tx builds
 * the packets and is itself the environment, so results are read from its context table, profile
 * queue, meters, offered texts and log lines. Two smaller groups call MatchQueryString and
 * MeterTxRecord directly, and the last test runs whole transactions from several threads.
 */
#include "agent/trace/tx_start_end.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/trace/tx_handlers.h"
#include "common/lang/step/message_step.h"
#include "common/lang/value/number_values.h"
#include "common/lang/value/text_values.h"
#include "common/util/hash/hash.h"
#include "common/util/hmap/string_set.h"
#include "tests/agent/trace/trace_env_fixture.h"

namespace tarvek::agent::trace {
namespace {

using pack::udp::UdpTxEndPack;
using pack::udp::UdpTxStartEndPack;
using pack::udp::UdpTxStartPack;

// The request fields of a start or start-and-end packet.
struct Request {
  // With the default config these values pass the skip rules, so a plain Request{} opens a
  // transaction and a test changes just the fields it is about.
  int64_t txid = 1;
  int64_t time = 1'000;  // language-side clock
  std::string host = "web1";
  std::string uri = "/cart";
  std::string method = "GET";
  std::string ip = "10.1.2.3";
  std::string client;
  // Sent as text: "true" makes the transaction static, while the empty default leaves it an
  // ordinary one.
  std::string is_static;
  int64_t cpu = 0;
  int64_t mem = 0;
};

// Serves both packet types because they share these field names. Process() has to come after the
// assignments so that it works on the filled packet; a caller that sets further fields it should
// see must run it again, as the user agent test does.
template <typename P>
std::unique_ptr<P> WithRequest(std::unique_ptr<P> p, const Request& r) {
  p->Txid = r.txid;
  p->Time = r.time;
  p->Cpu = r.cpu;
  p->Mem = r.mem;
  p->Host = r.host;
  p->Uri = r.uri;
  p->HttpMethod = r.method;
  p->Ipaddr = r.ip;
  p->WClientId = r.client;
  p->IsStaticContents = r.is_static;
  p->Process();
  return p;
}

// A test env with the transaction handlers registered on its router.
struct Tx : testing::TraceEnvFixture {
  // The base is built first, with the config change applied, so router and env already exist when
  // the handlers are registered on them.
  explicit Tx(const std::function<void(config::Config&)>& change = nullptr)
      : TraceEnvFixture(change) {
    RegisterTxHandlers(router, env);
  }

  // The router gets a plain pointer while p keeps ownership, so the packet is gone once this
  // returns. Tests look at the contexts and meters right afterwards, which relies on the handlers
  // having finished inside Put.
  void Start(const Request& r) {
    auto p = WithRequest(pack::udp::NewUdpTxStartPack(), r);
    router.Put(p.get());
  }
  // Host and uri match the defaults of Request. fill runs last, so it can replace them as well as
  // add caller fields, and Process() is not called here: the handler sees the values exactly as
  // they were set.
  void End(int64_t txid, int64_t time, const std::function<void(UdpTxEndPack&)>& fill = nullptr) {
    auto p = pack::udp::NewUdpTxEndPack();
    p->Txid = txid;
    p->Time = time;
    p->Host = "web1";
    p->Uri = "/cart";
    if (fill) fill(*p);
    router.Put(p.get());
  }
  // Elapsed and whatever fill sets are written after WithRequest has run Process(), so they reach
  // the handler as given. The duration comes from the packet itself, since there is no earlier
  // start to measure from.
  void StartEnd(const Request& r, int32_t elapsed,
                const std::function<void(UdpTxStartEndPack&)>& fill = nullptr) {
    auto p = WithRequest(pack::udp::NewUdpTxStartEndPack(), r);
    p->Elapsed = elapsed;
    if (fill) fill(*p);
    router.Put(p.get());
  }
  // The one context handed to the profile queue.
  TraceContextPtr OneProfile() {
    // Taking the queue also lets a test see a second, unwanted profile. A wrong count is recorded
    // without stopping the test, and an empty queue gives null, so callers assert on the pointer
    // before using it.
    std::vector<TraceContextPtr> queued = TakeProfiles();
    EXPECT_EQ(queued.size(), 1u);
    return queued.empty() ? nullptr : queued.front();
  }
  // Reads the current window without swapping it, so it can be called next to other checks on the
  // same bucket. The concurrent test uses GetAndResetBucket instead, because it adds up several
  // windows.
  int32_t MeteredCount() { return meter_service.GetBucket()->Totals().Count; }
};

// Keeps the order in which the map enumerates its keys, so comparing the result with a list checks
// the order of the fields and not just their presence.
std::vector<std::string> FieldKeys(TraceContext& ctx) {
  std::vector<std::string> keys;
  for (auto e = ctx.ExtraFields()->Keys(); e->HasMoreElements();) keys.push_back(e->NextString());
  return keys;
}

// An end whose txid was never started leaves no profile and logs one line, unless the host is
// "CLI" and CLI tracing is off. Such a request had its start skipped as well, so a missing context
// is expected there. With CLI tracing off, "web1" still logs: both conditions are needed to
// silence the line.
TEST(TxStartEndTest, EndWithoutOpenTransactionLogsKX560) {
  struct Case {
    bool cli_enabled;
    std::string host;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {true, "web1", {"KX560 endTx not found Txid=42,content=web1/cart,elapsed=17"}},
      {true, "CLI", {"KX560 endTx not found Txid=42,content=CLI/cart,elapsed=17"}},
      {false, "CLI", {}},
      {false, "web1", {"KX560 endTx not found Txid=42,content=web1/cart,elapsed=17"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + (c.cli_enabled ? " cli on" : " cli off"));
    Tx tx([&](config::Config& conf) { conf.TraceCLIEnabled = c.cli_enabled; });
    // The elapsed value in the log line is the packet's own 17. The packet time of 5'000 does not
    // appear, as there is no start time to subtract.
    tx.End(42, 5'000, [&](UdpTxEndPack& p) {
      p.Host = c.host;
      p.Elapsed = 17;
    });
    EXPECT_EQ(tx.Lines(), c.lines);
    EXPECT_TRUE(tx.TakeProfiles().empty());
  }
}

// A skipped request must leave no trace at all: no open context, no profile and no arrival. This
// differs from an ignored HTTP method, which is still counted as arrived.
TEST(TxStartEndTest, SkippedRequestsAreNeitherCountedNorOpened) {
  struct Case {
    std::string name;
    std::function<void(config::Config&)> change;
    Request req;
    bool traced;
  };
  Request cli;
  cli.host = "CLI";
  Request health;
  health.uri = "/health";
  // Skipping needs both the switch and the URL in the set. The fourth case reuses this change and
  // then turns the switch off, which shows that the list alone skips nothing.
  const auto daemon = [](config::Config& c) {
    c.TraceDaemonEnabled = true;
    auto urls = hmap::NewStringSet();
    urls->Put("/health");
    c.TraceDaemonUrls = urls;
  };
  const std::vector<Case> cases = {
      {"cli traced by default", nullptr, cli, true},
      {"cli off", [](config::Config& c) { c.TraceCLIEnabled = false; }, cli, false},
      {"daemon url", daemon, health, false},
      {"daemon url, daemon tracing off",
       [&](config::Config& c) {
         daemon(c);
         c.TraceDaemonEnabled = false;
       },
       health, true},
      {"other url with daemon tracing", daemon, Request{}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each packet kind gets its own environment, so the arrival count and the profile queue of one
    // cannot hide a mistake in the other.
    Tx start(c.change);
    start.Start(c.req);
    EXPECT_EQ(start.contexts.ContainsTxid(c.req.txid), c.traced);
    EXPECT_EQ(start.meter_service.TakeArrival(), c.traced ? 1 : 0);

    Tx start_end(c.change);
    start_end.StartEnd(c.req, 5);
    EXPECT_EQ(start_end.TakeProfiles().size(), c.traced ? 1u : 0u);
    EXPECT_EQ(start_end.meter_service.TakeArrival(), c.traced ? 1 : 0);
  }
}

// Two empty lists give the whole query, but keys without any listed URL give nothing. In the first
// case the keys id, tag, x are looked up in that order: id gives 7, tag occurs twice and so
// becomes ARRAY instead of a value, and x is absent and left out, which makes "id=7&tag=ARRAY".
TEST(MatchQueryStringTest, PicksParametersOfListedUrls) {
  struct Case {
    std::string name;
    std::string url;
    std::vector<std::string> urls;
    std::vector<std::string> keys;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/cart", "h/cart?tag=a&id=7&tag=b", {"/cart"}, {"id", "tag", "x"}, "id=7&tag=ARRAY"},
      {"/cart", "h/cart?tag=a&id=7&tag=b", {}, {}, "tag=a&id=7&tag=b"},
      // The whole query is decoded.
      {"/cart", "h/cart?q=a%20b&id=7", {}, {}, "q=a b&id=7"},
      // Listed URLs compare trimmed and without regard to case; keys exactly.
      {"/cart", "h/cart?id=7", {" /CART "}, {"id"}, "id=7"},
      {"/cart", "h/cart?id=7", {"/cart"}, {"ID"}, ""},
      // The decoded path matches when the name does not.
      {"/cart/{id}", "h/cart/9?id=7", {"/cart/9"}, {"id"}, "id=7"},
      {"/cart", "h/cart?id=7", {"/shop"}, {"id"}, ""},
      {"/cart", "h/cart?id=7", {}, {"id"}, ""},
      // A listed URL without keys takes the whole query.
      {"/cart", "h/cart?b=2&a=1", {"/cart"}, {}, "b=2&a=1"},
      // Keys in list order, missing ones skipped, an empty value kept.
      {"/cart", "h/cart?a=1&b=&c=3", {"/cart"}, {"c", "x", "b", "a"}, "c=3&b=&a=1"},
      {"/cart", "h/cart", {"/cart"}, {"id"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(MatchQueryString(c.name, urlutil::NewURL(c.url), c.urls, c.keys), c.want);
  }
}

// The first address of a comma-separated list counts, and text that is not a four-part IPv4
// address gives 0. The user id is the hash of the client id if there is one, otherwise the
// address, and 0 when user tracing is off.
TEST(TxStartEndTest, ClientAddressAndUserId) {
  struct Case {
    std::string ip;
    std::string client;
    bool user_enabled;
    int32_t remote_ip;
    int64_t user;
  };
  const int32_t crc = hash::HashStr("user-7");
  const std::vector<Case> cases = {
      {"10.1.2.3,172.16.0.1", "", true, 0x0A010203, 0x0A010203},
      {"::1", "", true, 0, 0},
      {"10.1.2", "", true, 0, 0},
      {"200.0.0.1", "", true, static_cast<int32_t>(0xC8000001u), -939524095},
      {"200.0.0.1", "user-7", true, static_cast<int32_t>(0xC8000001u), crc},
      {"200.0.0.1", "user-7", false, static_cast<int32_t>(0xC8000001u), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip + " " + c.client);
    Tx tx([&](config::Config& conf) { conf.TraceUserEnabled = c.user_enabled; });
    Request r;
    r.ip = c.ip;
    r.client = c.client;
    tx.Start(r);
    TraceContextPtr ctx = tx.contexts.GetContext(r.txid);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->RemoteIp, c.remote_ip);
    EXPECT_EQ(ctx->WClientId, c.user);
  }
}

// OPTIONS and HEAD are ignored whatever their case and surrounding blanks, while an empty method
// is not. The order of the steps shows in the results: arrival and service name (kind 1) are
// handled before the method check, the host text (kind 20) is offered only for a request that is
// opened.
TEST(TxStartEndTest, IgnoredMethodIsCountedAndOfferedButNotOpened) {
  struct Case {
    std::string method;
    bool opened;
  };
  const std::vector<Case> cases = {
      {"OPTIONS", false}, {"options", false}, {"Options", false}, {" head ", false},
      {"GET", true},      {"post", true},     {"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.method + "]");
    Tx tx;
    Request r;
    r.method = c.method;
    tx.Start(r);
    EXPECT_EQ(tx.contexts.ContainsTxid(r.txid), c.opened);
    EXPECT_EQ(tx.meter_service.TakeArrival(), 1);
    // Must stop the test here, because front() on an empty list is undefined.
    ASSERT_FALSE(tx.TextsOfKind(1).empty());
    EXPECT_EQ(tx.TextsOfKind(1).front(), (testing::HashText{1, hash::HashStr("/cart"), "/cart"}));
    EXPECT_EQ(tx.TextsOfKind(20).size(), c.opened ? 1u : 0u);
  }
  // A start-and-end packet follows the same rule: the arrival counts, but no profile is queued.
  Tx tx;
  Request r;
  r.method = "options";
  tx.StartEnd(r, 5);
  EXPECT_TRUE(tx.TakeProfiles().empty());
  EXPECT_EQ(tx.meter_service.TakeArrival(), 1);
}

TEST(TxStartEndTest, EndSetsTimesCallerAndMeters) {
  Tx tx;
  // The two clocks are kept far apart on purpose. Elapsed is the difference of the packet times,
  // 1'250 - 1'000 = 250, while EndTime is the agent clock and StartTime is that minus 250, here
  // 1'699'999'999'750. Mixing the clocks up would give values that are wildly off.
  tx.clock.Set(1'700'000'000'000);
  Request r;
  r.txid = 7;
  r.time = 1'000;
  tx.Start(r);
  tx.End(7, 1'250, [](UdpTxEndPack& p) {
    p.Mtid = 11;
    p.Mdepth = 2;
    p.McallerTxid = 33;
    p.McallerPcode = 77;
    p.McallerSpec = "spec";
    p.McallerUrl = "123";
    p.McallerUrlHash = 123;
    p.McallerStepId = 44;
    p.Status = 201;
  });
  // The end must take the context out of the table before the profile is looked at; a context left
  // behind would keep its txid occupied.
  EXPECT_FALSE(tx.contexts.ContainsTxid(7));
  TraceContextPtr ctx = tx.OneProfile();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->Elapsed, 250);
  EXPECT_EQ(ctx->EndTime, tx.clock.Now());
  EXPECT_EQ(ctx->StartTime, tx.clock.Now() - 250);
  EXPECT_EQ(ctx->Mtid, 11);
  EXPECT_EQ(ctx->Mdepth, 2);
  EXPECT_EQ(ctx->McallerTxid, 33);
  EXPECT_EQ(ctx->McallerSpec, "spec");
  EXPECT_EQ(ctx->McallerUrl, "123");
  EXPECT_EQ(ctx->McallerUrlHash, 123);
  EXPECT_EQ(ctx->McallerStepId, 44);
  EXPECT_EQ(ctx->Status, 201);
  // The caller key is empty: the project code from the packet is dropped.
  EXPECT_EQ(ctx->McallerPcode, 0);
  EXPECT_EQ(tx.MeteredCount(), 1);
  // The time sum equals Elapsed because this environment has metered exactly one transaction.
  EXPECT_EQ(tx.meter_service.GetBucket()->Totals().Timesum, 250);
  // An end feeds neither the status meter nor the service-by-status table.
  EXPECT_EQ(tx.meter_status.GetBucketReset().Bucket200.Count, 0);
  EXPECT_EQ(tx.stat_tranx_status.Size(), 0);
}

// The key holds project, kind and object, split at commas. Blanks around a part are dropped, an
// empty or absent part is 0, and parts after the third are ignored. A leading x marks a base-32
// number and z a negative one: "x1v" is 1 * 32 + 31 = 63, "x10" is 32 and "z2" is -2.
TEST(TxStartEndTest, CallerKeySetsProjectKindAndObject) {
  struct Case {
    std::string key;
    int64_t pcode;
    int32_t okind;
    int32_t oid;
  };
  const std::vector<Case> cases = {
      {"", 0, 0, 0},         {"12", 12, 0, 0},  {"x1v, 3 ,9", 63, 3, 9},
      {"z2,x10", -2, 32, 0}, {"5,,7", 5, 0, 7}, {"1,2,3,4", 1, 2, 3},
  };
  // Shared by both packet kinds. A failed ASSERT leaves just this lambda, so the loop goes on with
  // the next check.
  const auto expect_caller = [](const Case& c, Tx& tx) {
    TraceContextPtr ctx = tx.OneProfile();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->McallerPcode, c.pcode);
    EXPECT_EQ(ctx->McallerOkind, c.okind);
    EXPECT_EQ(ctx->McallerOid, c.oid);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Tx end;
    end.Start(Request{});
    end.End(1, 2'000, [&](UdpTxEndPack& p) {
      // The packet's own project code is set to 77 in every case so that the result shows it is
      // replaced by the key, even by an empty one, which gives 0.
      p.McallerPcode = 77;
      p.McallerPoidKey = c.key;
    });
    expect_caller(c, end);

    Tx start_end;
    start_end.StartEnd(Request{}, 5, [&](UdpTxStartEndPack& p) {
      p.McallerPcode = 77;
      p.McallerPoidKey = c.key;
    });
    expect_caller(c, start_end);
  }
}

// An end writes "x-trace-id" first, in every case. "x-parent-id" follows only when there is no
// caller txid but a step id, as in {4, 0, 99}; with caller 5 or step 0 it is left out. The seven
// usage fields come last and only for app type 4.
TEST(TxStartEndTest, EndExtraFieldsInOrder) {
  const std::vector<std::string> usage = {"peak-memory",
                                          "elapsed-utime",
                                          "elapsed-stime",
                                          "external-func-count",
                                          "prof-external-func-count",
                                          "internal-func-count",
                                          "prof-internal-func-count"};
  // head is taken by value, so appending the usage keys changes a copy and each case gets its own
  // list.
  const auto with = [&](std::vector<std::string> head, bool php) {
    if (php) head.insert(head.end(), usage.begin(), usage.end());
    return head;
  };
  struct Case {
    int16_t app_type;
    int64_t caller_txid;
    int64_t step_id;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {4, 0, 99, with({"x-trace-id", "x-parent-id"}, true)},
      {4, 5, 99, with({"x-trace-id"}, true)},
      {4, 0, 0, with({"x-trace-id"}, true)},
      {3, 0, 99, with({"x-trace-id", "x-parent-id"}, false)},
      {3, 0, 0, with({"x-trace-id"}, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "type " << c.app_type << " caller " << c.caller_txid << " step " << c.step_id);
    Tx tx([&](config::Config& conf) { conf.AppType = c.app_type; });
    tx.Start(Request{});
    tx.End(1, 2'000, [&](UdpTxEndPack& p) {
      p.McallerTxid = c.caller_txid;
      p.McallerStepId = c.step_id;
      // Only three of the seven usage values are filled in. The key list still expects all seven,
      // so a field is written even when the packet leaves it at its default.
      p.PeakMem = 1 << 20;
      p.ElapsedUserCPUTime = 3;
      p.ProfIFuncCount = 6;
    });
    TraceContextPtr ctx = tx.OneProfile();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(FieldKeys(*ctx), c.keys);
    auto trace_id = std::dynamic_pointer_cast<value::TextValue>(ctx->GetExtraField("x-trace-id"));
    ASSERT_NE(trace_id, nullptr);  // a text value, also when empty
    EXPECT_EQ(trace_id->Val, "");
    if (c.caller_txid == 0 && c.step_id != 0) {
      auto parent =
          std::dynamic_pointer_cast<value::DecimalValue>(ctx->GetExtraField("x-parent-id"));
      ASSERT_NE(parent, nullptr);
      EXPECT_EQ(parent->Val, 99);
    }
    if (c.app_type == 4) {
      auto peak = std::dynamic_pointer_cast<value::DecimalValue>(ctx->GetExtraField("peak-memory"));
      // The cast checks the stored type as well as the presence: peak memory is a DecimalValue,
      // the times and counts are IntValues. A field of another type would give null here.
      auto utime = std::dynamic_pointer_cast<value::IntValue>(ctx->GetExtraField("elapsed-utime"));
      auto prof = std::dynamic_pointer_cast<value::IntValue>(
          ctx->GetExtraField("prof-internal-func-count"));
      ASSERT_TRUE(peak && utime && prof);
      EXPECT_EQ(peak->Val, 1 << 20);
      EXPECT_EQ(utime->Val, 3);
      EXPECT_EQ(prof->Val, 6);
    }
  }
  // A start-and-end packet sets no extra field.
  Tx tx([](config::Config& conf) { conf.AppType = 4; });
  // App type 4 and a trace id are the inputs that make an end write fields, so an empty list here
  // shows that the packet kind decides.
  tx.StartEnd(Request{}, 5, [](UdpTxStartEndPack& p) { p.XTraceId = "abc"; });
  TraceContextPtr ctx = tx.OneProfile();
  ASSERT_NE(ctx, nullptr);
  EXPECT_TRUE(FieldKeys(*ctx).empty());
}

// The two switches work independently: one governs the status meter, the other the table by status
// and service. The service meter and the profile queue are fed in all three cases. With status 500
// and 30 elapsed, an enabled target holds a count of 1 and a time of 30.
TEST(TxStartEndTest, StartEndFeedsStatusMeters) {
  struct Case {
    std::string name;
    bool meter_on;
    bool stat_on;
  };
  const std::vector<Case> cases = {
      {"both on", true, true}, {"meter off", false, true}, {"table off", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tx tx([&](config::Config& conf) {
      conf.TxStatusMeterEnabled = c.meter_on;
      conf.StatTxStatusEnabled = c.stat_on;
    });
    tx.StartEnd(Request{}, 30, [](UdpTxStartEndPack& p) { p.Status = 500; });
    const meter::StatusClassBuckets buckets = tx.meter_status.GetBucketReset();
    EXPECT_EQ(buckets.Bucket500.Count, c.meter_on ? 1 : 0);
    EXPECT_EQ(buckets.Bucket500.Time, c.meter_on ? 30 : 0);
    ASSERT_EQ(tx.stat_tranx_status.Size(), c.stat_on ? 1 : 0);
    if (c.stat_on) {
      auto cell = tx.stat_tranx_status.GetService(500, hash::HashStr("/cart"));
      EXPECT_EQ(cell->Count, 1);
      EXPECT_EQ(cell->Time, 30);
    }
    EXPECT_EQ(tx.MeteredCount(), 1);
    EXPECT_EQ(tx.TakeProfiles().size(), 1u);
    // The packet is complete in itself, so nothing may stay in the context table.
    EXPECT_EQ(tx.contexts.Size(), 0);
  }
}

// A transaction is static either because the request says so or because its URL is on the ignore
// list. Both kinds of packet then count the arrival but produce no profile, service count or
// status count. A start still opens a context, which is needed so that its end finds one and logs
// no KX560 line.
TEST(TxStartEndTest, StaticTransactions) {
  Request r;
  r.is_static = "true";
  {
    SCOPED_TRACE("start and end");
    Tx tx;
    tx.Start(r);
    TraceContextPtr open = tx.contexts.GetContext(r.txid);
    ASSERT_NE(open, nullptr);
    EXPECT_TRUE(open->IsStaticContents);
    // Gives up the test's own reference, so that the end runs without an outside holder of the
    // context.
    open.reset();
    tx.End(r.txid, 2'000);
    EXPECT_FALSE(tx.contexts.ContainsTxid(r.txid));
    EXPECT_TRUE(tx.TakeProfiles().empty());
    EXPECT_EQ(tx.MeteredCount(), 0);
    EXPECT_TRUE(tx.Lines().empty());
  }
  {
    SCOPED_TRACE("start-and-end");
    Tx tx;
    tx.StartEnd(r, 5, [](UdpTxStartEndPack& p) { p.Status = 200; });
    EXPECT_TRUE(tx.TakeProfiles().empty());
    EXPECT_EQ(tx.MeteredCount(), 0);
    EXPECT_EQ(tx.meter_service.TakeArrival(), 1);
    // Not even the service name is offered for a static start-and-end packet.
    EXPECT_TRUE(tx.Texts().empty());
    EXPECT_EQ(tx.meter_status.GetBucketReset().Bucket200.Count, 0);
  }
  {
    SCOPED_TRACE("ignore-listed service: open but not reported");
    // "/ca" is a prefix of the default uri "/cart". The flag is set by hand next to the prefix
    // because the two are separate config fields.
    Tx tx([](config::Config& conf) {
      conf.TraceIgnoreUrlPrefix = "/ca";
      conf.IsTraceIgnoreUrlPrefix = true;
    });
    tx.Start(Request{});
    TraceContextPtr open = tx.contexts.GetContext(1);
    ASSERT_NE(open, nullptr);
    EXPECT_TRUE(open->IsStaticContents);
  }
  {
    SCOPED_TRACE("ignore-listed start-and-end: counted as arrived, then dropped");
    Tx tx([](config::Config& conf) {
      conf.TraceIgnoreUrlPrefix = "/ca";
      conf.IsTraceIgnoreUrlPrefix = true;
    });
    // Status 500 would land in the status meter for an ordinary request, so the zero count below
    // comes from the ignore list.
    tx.StartEnd(Request{}, 5, [](UdpTxStartEndPack& p) { p.Status = 500; });
    EXPECT_TRUE(tx.TakeProfiles().empty());
    EXPECT_EQ(tx.MeteredCount(), 0);
    EXPECT_EQ(tx.meter_service.TakeArrival(), 1);
    EXPECT_EQ(tx.meter_status.GetBucketReset().Bucket500.Count, 0);
  }
}

// The "OriginURL" step: a start files it with step_origin_url_enabled, a start-and-end always.
TEST(TxStartEndTest, OriginUrlFieldAndStep) {
  struct Case {
    bool start_end;
    bool step_enabled;
    std::string uri;
    std::string origin;
    bool step;
  };
  // The original path is kept only if normalizing changed it. "/user/5" becomes "/user/{id}" and
  // is stored as OriginURL; "/cart" matches no pattern, so OriginURL stays empty and there is no
  // step even where the switch is on.
  const std::vector<Case> cases = {
      {false, false, "/user/5", "/user/5", false}, {false, true, "/user/5", "/user/5", true},
      {true, false, "/user/5", "/user/5", true},   {true, true, "/user/5", "/user/5", true},
      {false, true, "/cart", "", false},           {true, false, "/cart", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << (c.start_end ? "254 " : "1 ") << c.uri << " step flag " << c.step_enabled);
    Tx tx([&](config::Config& conf) {
      conf.TraceNormalizeUrls = "/user/{id}";
      conf.StepOriginUrlEnabled = c.step_enabled;
    });
    Request r;
    r.uri = c.uri;
    TraceContextPtr ctx;
    // The context is found in different places: a start leaves it in the table, a start-and-end
    // has already passed it to the profile queue.
    if (c.start_end) {
      tx.StartEnd(r, 5);
      ctx = tx.OneProfile();
    } else {
      tx.Start(r);
      ctx = tx.contexts.GetContext(r.txid);
    }
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->ServiceName, c.origin.empty() ? c.uri : "/user/{id}");
    EXPECT_EQ(ctx->OriginURL, c.origin);
    const step::StepList steps = ctx->Profile->GetSteps();
    ASSERT_EQ(steps.size(), c.step ? 1u : 0u);
    if (c.step) {
      auto msg = std::dynamic_pointer_cast<step::MessageStep>(steps.front());
      ASSERT_NE(msg, nullptr);
      // The step carries the hash of its title and the path as description. The title's text is
      // offered once under kind 11, so that the hash can be turned back into words.
      EXPECT_EQ(msg->Hash, hash::HashStr("OriginURL"));
      EXPECT_EQ(msg->Desc, "/user/5");
      EXPECT_EQ(msg->GetStartTime(), 0);
      EXPECT_EQ(tx.TextsOfKind(11).size(), 1u);
    }
  }
}

// The same request opened by a start and by a start-and-end packet.
TEST(TxStartEndTest, NamingAndHostStartVersusStartEnd) {
  struct Case {
    std::string name;
    std::function<void(config::Config&)> change;
    std::string host;
    std::string uri;
    // Expected values come in pairs because the two packet kinds treat the port differently.
    std::string start_name, start_host;
    std::string start_end_name, start_end_host;
  };
  const auto host_prefix = [](config::Config& c) { c.ProfileHttpHostEnabled = true; };
  // A start keeps an unusual port such as 8080, a start-and-end drops it, and 443 is dropped by
  // both. With the host prefix on, the name is "/" + host + uri, so "web1:8080" and "/cart" give
  // "/web1:8080/cart" or "/web1/cart"; an empty host adds no prefix. In the last case the listed
  // "/cart" still matches although the final name begins with the host, and only id is kept from
  // "id=7&x=1".
  const std::vector<Case> cases = {
      {"port kept by the start only", nullptr, "web1:8080", "/cart", "/cart", "web1:8080", "/cart",
       "web1"},
      {"host prefix", host_prefix, "web1:8080", "/cart", "/web1:8080/cart", "web1:8080",
       "/web1/cart", "web1"},
      {"default port", host_prefix, "web1:443", "/cart", "/web1/cart", "web1", "/web1/cart",
       "web1"},
      {"no host, no prefix", host_prefix, "", "/cart", "/cart", "", "/cart", ""},
      {"query string after the prefix",
       [](config::Config& c) {
         c.ProfileHttpHostEnabled = true;
         c.QueryStringEnabled = true;
         c.QueryStringUrls = {"/cart"};
         c.QueryStringKeys = {"id"};
       },
       "web1:8080", "/cart?id=7&x=1", "/web1:8080/cart?id=7", "web1:8080", "/web1/cart?id=7",
       "web1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.host = c.host;
    r.uri = c.uri;
    // Lower case on purpose: both contexts must hold the method as "POST".
    r.method = "post";

    Tx start(c.change);
    start.Start(r);
    TraceContextPtr opened = start.contexts.GetContext(r.txid);
    ASSERT_NE(opened, nullptr);
    Tx start_end(c.change);
    start_end.StartEnd(r, 5);
    TraceContextPtr ended = start_end.OneProfile();
    ASSERT_NE(ended, nullptr);

    EXPECT_EQ(opened->ServiceName, c.start_name);
    // The hash must be taken from the final name, after prefix and query were added; a hash of an
    // earlier form would not match the text offered last.
    EXPECT_EQ(opened->ServiceHash, hash::HashStr(c.start_name));
    EXPECT_EQ(opened->HttpHost, c.start_host);
    EXPECT_EQ(opened->HttpHostHash, hash::HashStr(c.start_host));
    EXPECT_EQ(ended->ServiceName, c.start_end_name);
    EXPECT_EQ(ended->ServiceHash, hash::HashStr(c.start_end_name));
    EXPECT_EQ(ended->HttpHost, c.start_end_host);
    EXPECT_EQ(ended->HttpHostHash, hash::HashStr(c.start_end_host));
    EXPECT_EQ(opened->HttpMethod, "POST");
    EXPECT_EQ(ended->HttpMethod, "POST");
    // The final name is offered again, and the host once.
    EXPECT_EQ(start.TextsOfKind(1).back().text, c.start_name);
    EXPECT_EQ(start.TextsOfKind(20),
              (std::vector<testing::HashText>{{20, hash::HashStr(c.start_host), c.start_host}}));
    EXPECT_EQ(start_end.TextsOfKind(1).back().text, c.start_end_name);
  }
}

// The application context is the first path segment with its slash, so "/shop/cart" gives "/shop".
// It needs the switch, which is off by default, and a start packet: a start-and-end leaves it
// empty even when switched on.
TEST(TxStartEndTest, ApplicationContextOfStartOnly) {
  const auto enabled = [](config::Config& c) { c.AppContextEnabled = true; };
  Request r;
  r.uri = "/shop/cart";
  Tx start(enabled);
  start.Start(r);
  TraceContextPtr opened = start.contexts.GetContext(r.txid);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->AppCtx, "/shop");

  Tx start_end(enabled);
  start_end.StartEnd(r, 5);
  TraceContextPtr ended = start_end.OneProfile();
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(ended->AppCtx, "");

  Tx off;
  off.Start(r);
  TraceContextPtr plain = off.contexts.GetContext(r.txid);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->AppCtx, "");
}

TEST(TxStartEndTest, UserAgentAndRefererTexts) {
  Tx tx([](config::Config& c) {
    c.TraceUserAgentEnabled = true;
    c.TraceRefererEnabled = true;
  });
  auto p = WithRequest(pack::udp::NewUdpTxStartPack(), Request{});
  p->UAgent = "agent/1.0";
  p->Ref = "https://shop.example:8443/a%20b?q=x%21";
  // Runs a second time because WithRequest already called it before the user agent and the referer
  // were set.
  p->Process();
  tx.router.Put(p.get());
  TraceContextPtr ctx = tx.contexts.GetContext(1);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->UserAgentString, "agent/1.0");
  EXPECT_EQ(ctx->UserAgent, hash::HashStr("agent/1.0"));
  // The referer is rebuilt from its decoded parts: %20 becomes a blank, %21 becomes "!", and port
  // 8443 is kept.
  const std::string rebuilt = "https://shop.example:8443/a b?q=x!";
  EXPECT_EQ(ctx->Referer, hash::HashStr(rebuilt));
  EXPECT_EQ(ctx->RefererURL.Url, rebuilt);
  EXPECT_EQ(tx.TextsOfKind(9),
            (std::vector<testing::HashText>{{9, hash::HashStr("agent/1.0"), "agent/1.0"}}));
  // The text is filed under the hash of the rebuilt URL, the same value the context holds as
  // Referer, while the text itself is the packet's Ref.
  EXPECT_EQ(tx.TextsOfKind(8),
            (std::vector<testing::HashText>{{8, hash::HashStr(rebuilt), p->Ref}}));
}

// An end reports the difference from the start: 250 - 100 = 150 for cpu and 5'000 - 2'000 = 3'000
// for memory. A start-and-end reports the end values as they are. An end value of -1 is passed on
// unchanged and not subtracted from, whereas 50 - 100 = -50 shows that other negative results are
// kept.
TEST(MeterTxRecordTest, CpuAndMemoryByEndKind) {
  struct Case {
    TxEndKind kind;
    int64_t end_cpu;
    int64_t end_mem;
    int32_t cpu_time;
    int64_t malloc;
  };
  const std::vector<Case> cases = {
      {TxEndKind::kEnd, 250, 5'000, 150, 3'000}, {TxEndKind::kStartEnd, 250, 5'000, 250, 5'000},
      {TxEndKind::kEnd, -1, -1, -1, -1},         {TxEndKind::kStartEnd, -1, -1, -1, -1},
      {TxEndKind::kEnd, 50, 0, -50, -2'000},
  };
  testing::TraceEnvFixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << (c.kind == TxEndKind::kEnd ? "end " : "start-end ") << c.end_cpu);
    TraceContextPtr ctx = f.pool->Take();
    // All four inputs are set in each round, so no case depends on what a context from the pool
    // held before.
    ctx->StartCpu = 100;
    ctx->StartMalloc = 2'000;
    ctx->EndCpu = c.end_cpu;
    ctx->EndMalloc = c.end_mem;
    const lang::TxRecord r = MeterTxRecord(f.env, *ctx, c.kind);
    EXPECT_EQ(r.CpuTime, c.cpu_time);
    EXPECT_EQ(r.Malloc, c.malloc);
  }
}

// Nearly every input has its own number, so two fields swapped in the copy would show up.
TEST(MeterTxRecordTest, FieldsFromTheContext) {
  testing::TraceEnvFixture f;
  TraceContextPtr ctx = f.pool->Take();
  TraceContext& c = *ctx;
  c.Txid = 5;
  // The record's Txid is taken from this value, not from the context's Txid, which is why 6 is
  // expected and not 5.
  c.ProfileSeq = 6;
  c.EndTime = 1'700'000'000'000;
  c.Elapsed = 250;
  c.ServiceHash = 101;
  c.RemoteIp = 102;
  c.WClientId = -103;
  c.UserAgent = 104;
  c.McallerPcode = 105;
  c.McallerOkind = 106;
  c.McallerOid = 107;
  c.Mtid = 108;
  c.Mdepth = 3;
  c.McallerTxid = 109;
  c.McallerStepId = 110;
  c.SqlCount = 4;
  c.SqlTime = 40;
  // These two become the record's SqlFetchCount and SqlFetchTime; FetchCount has a similar name
  // but is set to 99 so that its use would be noticed.
  c.RsCount = 7;
  c.RsTime = 70;
  c.FetchCount = 99;  // not part of the record
  c.DbcTime = 12;
  c.Error = -111;
  c.ErrorLevel = 20;
  c.HttpHostHash = 112;
  c.Referer = 113;
  c.HttpcCount = 2;
  c.HttpcTime = 22;
  c.Status = 404;
  c.HttpMethod = "DELETE";
  c.OriginURL = "/user/5";
  c.AppCtx = "shop";  // not part of the record

  // Both kinds read the same context, so building the first record must leave it unchanged.
  for (TxEndKind kind : {TxEndKind::kEnd, TxEndKind::kStartEnd}) {
    SCOPED_TRACE(kind == TxEndKind::kEnd ? "end" : "start-end");
    const lang::TxRecord r = MeterTxRecord(f.env, c, kind);
    EXPECT_EQ(r.Txid, 6);
    EXPECT_EQ(r.EndTime, 1'700'000'000'000);
    EXPECT_EQ(r.Elapsed, 250);
    EXPECT_EQ(r.Service, 101);
    EXPECT_EQ(r.IpAddr, 102);
    EXPECT_EQ(r.WClientId, -103);
    EXPECT_EQ(r.UserAgent, 104);
    EXPECT_EQ(r.McallerPcode, 105);
    EXPECT_EQ(r.McallerOkind, 106);
    EXPECT_EQ(r.McallerOid, 107);
    EXPECT_EQ(r.Mtid, 108);
    EXPECT_EQ(r.Mdepth, 3);
    EXPECT_EQ(r.Mcaller, 109);
    // The one field here that depends on the kind: a start-and-end record has 0 even though the
    // context holds 110.
    EXPECT_EQ(r.McallerStepId, kind == TxEndKind::kEnd ? 110 : 0);
    EXPECT_EQ(r.Cipher, f.param_security.KeyHash());
    EXPECT_EQ(r.SqlCount, 4);
    EXPECT_EQ(r.SqlTime, 40);
    EXPECT_EQ(r.SqlFetchCount, 7);
    EXPECT_EQ(r.SqlFetchTime, 70);
    EXPECT_EQ(r.DbcTime, 12);
    EXPECT_EQ(r.Error, -111);
    EXPECT_EQ(r.ErrorLevel, 20);
    EXPECT_EQ(r.Domain, 112);
    EXPECT_EQ(r.Referer, 113);
    EXPECT_EQ(r.HttpcCount, 2);
    EXPECT_EQ(r.HttpcTime, 22);
    EXPECT_EQ(r.Status, 404);
    EXPECT_EQ(r.HttpMethod, 4);
    EXPECT_EQ(r.OriginUrl, "/user/5");
    // The meter's record carries no extra fields, and makes no map on the context.
    EXPECT_EQ(r.Fields, nullptr);
    EXPECT_EQ(c.Fields, nullptr);
    EXPECT_EQ(r.AppCtx, "");
    EXPECT_EQ(r.Active, false);
    EXPECT_EQ(r.Login, 0);
    EXPECT_EQ(r.Apdex, 0);
  }
}

// Workers driving whole transactions while the counter side takes the meter's windows: every
// transaction lands in exactly one window and reaches the profile queue once.
TEST(TxStartEndConcurrent, WorkersBesideWindowSwaps) {
  constexpr int kWorkers = 4;
  constexpr int kPerWorker = 200;
  Tx tx;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    // w is captured by value because the loop goes on changing it while the thread runs; tx is
    // shared, which is what the test is about.
    workers.emplace_back([&tx, w] {
      for (int i = 0; i < kPerWorker; ++i) {
        Request r;
        // Keeps the txids of all threads apart. Worker 0 uses 1 to 200 and, after the 5'000 added
        // below, 5'001 to 5'200; worker 1 starts at 10'001. A shared txid would let one thread
        // close another's context.
        r.txid = w * 10'000 + i + 1;
        r.uri = "/w/" + std::to_string(i % 7);
        tx.Start(r);
        tx.End(r.txid, r.time + 10);
        r.txid += 5'000;
        tx.StartEnd(r, 3, [](UdpTxStartEndPack& p) { p.Status = 200; });
      }
    });
  }
  int64_t metered = 0;
  int64_t arrivals = 0;
  // Takes windows while the workers are writing. Counts are added up over all swaps, so a
  // transaction lost or counted twice at a swap changes the total.
  for (int i = 0; i < 50; ++i) {
    metered += tx.meter_service.GetAndResetBucket()->Totals().Count;
    arrivals += tx.meter_service.TakeArrival();
    std::this_thread::yield();
  }
  for (std::thread& w : workers) w.join();
  // What was recorded after the last swap is still in the current window, so it is collected once
  // more, after the join, when nobody writes any more.
  metered += tx.meter_service.GetAndResetBucket()->Totals().Count;
  arrivals += tx.meter_service.TakeArrival();
  // Each round runs one start with its end and one start-and-end: 2 * 4 * 200 = 1600.
  constexpr int64_t kTransactions = 2 * kWorkers * kPerWorker;
  EXPECT_EQ(metered, kTransactions);
  EXPECT_EQ(arrivals, kTransactions);
  EXPECT_EQ(static_cast<int64_t>(tx.TakeProfiles().size()), kTransactions);
  EXPECT_EQ(tx.contexts.Size(), 0);
  // An end that missed its context would have logged a KX560 line.
  EXPECT_TRUE(tx.Lines().empty());
}

}  // namespace
}  // namespace tarvek::agent::trace
