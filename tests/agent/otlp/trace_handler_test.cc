#include <google/protobuf/arena.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/meter/meter_gateway.h"
#include "agent/otlp/otlp_manager.h"
#include "agent/stat/stat_tranx_gateway.h"
#include "common/lang/step/httpc_step_x.h"
#include "common/lang/step/sql_step_x.h"
#include "common/lang/value/number_values.h"
#include "common/lang/value/text_values.h"
#include "common/util/hash/hash.h"
#include "common/util/iputil/iputil.h"
#include "tests/agent/otlp/manager_fixture.h"

namespace tarvek::agent::otlp {
namespace {

constexpr int64_t kStart = testing::kClockStart;

// A manager on a test env: the transaction api, meters and statistics of the fixture, Txids
// counted down from -1001, lines captured.
struct Handler : testing::ManagerFixture {
  explicit Handler(const std::function<void(config::Config&)>& change = nullptr)
      : ManagerFixture({.change = change,
                        .next_txid = [next = int64_t{-1001}]() mutable { return next--; }}) {}

  void Handle(TraceRequest req) { manager->HandleTraceRequest(req, *conf.Fn()()); }
  // The one profile queued since the last call.
  trace::TraceContextPtr OnlyProfile() {
    std::vector<trace::TraceContextPtr> got = TakeProfiles();
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? nullptr : got[0];
  }
  span::SpanCollector& Collector() { return manager->span_collector(); }
};

// --- Requests -----------------------------------------------------------------------------------

// A 16-byte trace id: 0a, zeros, then `low` as its last byte.
std::string TraceId(uint8_t low = 0x11) {
  std::string id(16, '\0');
  id[0] = 0x0a;
  id[15] = static_cast<char>(low);
  return id;
}
// An 8-byte span id ending in `low`; none (empty) for 0.
std::string SpanId(uint8_t low) {
  if (low == 0) return "";
  std::string id(8, '\0');
  id[7] = static_cast<char>(low);
  return id;
}

struct SpanOf {
  int kind = otlp::Span::SPAN_KIND_SERVER;
  uint8_t id = 1;
  uint8_t parent = 0;
  std::string name = "checkout";
  std::vector<std::pair<std::string, std::string>> attrs = {};
  std::string trace_id = TraceId();
  uint64_t start_ns = 1'700'000'000'100'000'000;
  uint64_t end_ns = 1'700'000'000'150'000'000;
};

otlp::Span MakeSpan(const SpanOf& s) {
  otlp::Span span;
  span.set_trace_id(s.trace_id);
  span.set_span_id(SpanId(s.id));
  span.set_parent_span_id(SpanId(s.parent));
  span.set_name(s.name);
  span.set_kind(static_cast<otlp::Span::SpanKind>(s.kind));
  span.set_start_time_unix_nano(s.start_ns);
  span.set_end_time_unix_nano(s.end_ns);
  for (const auto& [k, v] : s.attrs) {
    KeyValue* kv = span.add_attributes();
    kv->set_key(k);
    kv->mutable_value()->set_string_value(v);
  }
  return span;
}

TraceRequest Request(const std::vector<otlp::Span>& spans) {
  TraceRequest req;
  auto* ss = req.add_resource_spans()->add_scope_spans();
  ss->mutable_scope()->set_name("lib");
  for (const otlp::Span& s : spans) *ss->add_spans() = s;
  return req;
}
TraceRequest Request(const std::vector<SpanOf>& spans) {
  std::vector<otlp::Span> made;
  for (const SpanOf& s : spans) made.push_back(MakeSpan(s));
  return Request(made);
}

SpanOf Client(uint8_t id, uint8_t parent) {
  SpanOf c;
  c.kind = otlp::Span::SPAN_KIND_CLIENT;
  c.id = id;
  c.parent = parent;
  c.name = "query";
  c.attrs = {{"db.statement", "select 1"}};
  c.start_ns = 1'700'000'000'110'000'000;
  c.end_ns = 1'700'000'000'120'000'000;
  return c;
}

std::vector<std::string> FieldKeys(const trace::TraceContextPtr& ctx) {
  std::vector<std::string> keys;
  for (auto e = ctx->ExtraFields()->Keys(); e->HasMoreElements();) keys.push_back(e->NextString());
  return keys;
}
std::string Field(const trace::TraceContextPtr& ctx, std::string_view key) {
  return ctx->ExtraFields()->GetString(key);
}

// --- Sorting the spans --------------------------------------------------------------------------

TEST(TraceHandlerTest, ChildPutFirstThenServerSpanTakesItsStep) {
  Handler h;
  // The server span comes first in the request: its child is still put before it is made.
  h.Handle(Request({SpanOf{}, Client(2, 1)}));

  const trace::TraceContextPtr ctx = h.OnlyProfile();
  ASSERT_NE(ctx, nullptr);
  const step::StepList steps = ctx->Profile->GetSteps();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_NE(std::dynamic_pointer_cast<step::SqlStepX>(steps[0]), nullptr);
  EXPECT_EQ(steps[0]->GetIndex(), 0);
  EXPECT_EQ(steps[0]->GetParent(), -1);
  EXPECT_EQ(h.Collector().Size(), 0) << "the trace's tree leaves with its transaction";
  EXPECT_EQ(h.contexts.Size(), 0);
}

// A waiting child span is counted by the memory it takes, several times its wire size.
TEST(TraceHandlerTest, AWaitingChildIsCountedByItsMemory) {
  Handler h;
  SpanOf child = Client(2, 1);
  for (int i = 0; i < 20; ++i) child.attrs.emplace_back("key" + std::to_string(i), "value");
  const std::string wire = Request({child}).SerializeAsString();
  h.Handle(Request({child}));
  const int64_t memory = static_cast<int64_t>(MakeSpan(child).SpaceUsedLong());
  EXPECT_GT(memory, 2 * static_cast<int64_t>(wire.size()));
  EXPECT_GE(h.Collector().Bytes(), memory);

  h.Handle(Request({SpanOf{}}));
  const trace::TraceContextPtr ctx = h.OnlyProfile();
  ASSERT_NE(ctx, nullptr);
  const step::StepList steps = ctx->Profile->GetSteps();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_NE(std::dynamic_pointer_cast<step::SqlStepX>(steps[0]), nullptr);
  EXPECT_EQ(h.Collector().Bytes(), 0);
}

// A child span read in place from its request is kept when it still waits as the request goes,
// whether the request lives on the heap or on an arena: what the request holds afterwards (here a
// later end time) never reaches the step.
TEST(TraceHandlerTest, AChildThatOutlivesItsRequestKeepsItsSpan) {
  for (const bool on_arena : {false, true}) {
    SCOPED_TRACE(on_arena ? "arena" : "heap");
    Handler h;
    {
      google::protobuf::Arena arena;
      TraceRequest heap;
      TraceRequest* req =
          on_arena ? google::protobuf::Arena::CreateMessage<TraceRequest>(&arena) : &heap;
      *req = Request({Client(2, 1)});
      h.manager->HandleTraceRequest(*req, *h.conf.Fn()());
      auto* spans = req->mutable_resource_spans(0)->mutable_scope_spans(0)->mutable_spans();
      if (!spans->empty()) spans->Mutable(0)->set_end_time_unix_nano(1'700'000'000'900'000'000);
    }
    h.Handle(Request({SpanOf{}}));
    const trace::TraceContextPtr ctx = h.OnlyProfile();
    ASSERT_NE(ctx, nullptr);
    const step::StepList steps = ctx->Profile->GetSteps();
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0]->GetElapsed(), 10);
    EXPECT_EQ(h.Collector().Size(), 0);
  }
}

// Fields the parser kept aside, in the span and deep in an attribute value, count too.
TEST(TraceHandlerTest, AWaitingChildCountsTheFieldsKeptAside) {
  Handler h;
  h.Handle(Request({Client(2, 1)}));
  const int64_t plain = h.Collector().Bytes();
  h.Handle(Request({SpanOf{}}));
  ASSERT_EQ(h.Collector().Bytes(), 0);

  otlp::Span span = MakeSpan(Client(2, 1));
  span.GetReflection()->MutableUnknownFields(&span)->AddLengthDelimited(99, std::string(4000, 'u'));
  AnyValue* value = span.add_attributes()->mutable_value();
  value->GetReflection()->MutableUnknownFields(value)->AddLengthDelimited(99,
                                                                          std::string(3000, 'v'));
  h.Handle(Request(std::vector<otlp::Span>{span}));
  EXPECT_GE(h.Collector().Bytes(), plain + 7000);
}

TEST(TraceHandlerTest, OrphanStartingWithinTheServerSpanIsAdopted) {
  Handler h;
  SpanOf inside = Client(2, 9);  // its parent never comes
  SpanOf outside = Client(3, 9);
  outside.start_ns = 1'700'000'000'200'000'000;  // after the server span ends
  outside.end_ns = 1'700'000'000'210'000'000;
  h.Handle(Request({inside, outside}));
  h.Handle(Request({SpanOf{}}));
  const trace::TraceContextPtr ctx = h.OnlyProfile();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->Profile->GetSteps().size(), 1u);
  EXPECT_EQ(h.Collector().Size(), 1) << "the other orphan still waits";
}

TEST(TraceHandlerTest, InOrderServerSpanDoesNotWaitForALaterChild) {
  Handler h([](config::Config& c) { c.OtelTxProcessServerSpanInOrderEnabled = true; });
  h.Handle(Request({SpanOf{}, Client(2, 1)}));

  const trace::TraceContextPtr ctx = h.OnlyProfile();
  ASSERT_NE(ctx, nullptr);
  EXPECT_TRUE(ctx->Profile->GetSteps().empty());
  EXPECT_EQ(h.Collector().Size(), 1) << "the child waits";

  // In order, a child that came first is taken (another trace: the waiting child would be
  // adopted by time).
  SpanOf child = Client(4, 3);
  child.trace_id = TraceId(0x33);
  h.Handle(Request({child, SpanOf{.id = 3, .trace_id = TraceId(0x33)}}));
  const trace::TraceContextPtr second = h.OnlyProfile();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Profile->GetSteps().size(), 1u);
}

TEST(TraceHandlerTest, SpanWithoutParentMakesATransactionByTheRootRule) {
  struct Case {
    std::string name;
    bool root;
    bool in_order;
    size_t profiles;
    int64_t waiting_trees;
  };
  const std::vector<Case> cases = {
      {"defaults", true, false, 1, 0},
      {"in order", true, true, 1, 0},
      {"root off", false, false, 0, 1},
      {"root off, in order", false, true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handler h([&](config::Config& conf) {
      conf.OtelTxRootSpanEnabled = c.root;
      conf.OtelTxProcessServerSpanInOrderEnabled = c.in_order;
    });
    h.Handle(Request({SpanOf{.kind = otlp::Span::SPAN_KIND_INTERNAL}}));
    EXPECT_EQ(h.TakeProfiles().size(), c.profiles);
    EXPECT_EQ(h.Collector().Size(), c.waiting_trees);
  }
}

TEST(TraceHandlerTest, UnknownKindIsLoggedOnceAndDropped) {
  Handler h;
  h.Handle(Request({SpanOf{.kind = 7, .id = 2, .parent = 1}}));
  EXPECT_EQ(h.log->LinesWith("KXOTLP0204"),
            std::vector<std::string>{"KXOTLP0204|Unknown kind of span, "});
  EXPECT_TRUE(h.TakeProfiles().empty());
  EXPECT_EQ(h.Collector().Size(), 0);
}

TEST(TraceHandlerTest, SpansWithIdsOfAWrongLengthAreDroppedCountedAndLoggedPerInterval) {
  Handler h;
  struct Bad {
    std::string name;
    std::string trace_id;
    std::string span_id;
    std::string parent_id;
  };
  const std::vector<Bad> bad = {
      {"short trace id", std::string(15, '\x01'), SpanId(1), ""},
      {"long trace id", std::string(17, '\x01'), SpanId(1), ""},
      {"no trace id", "", SpanId(1), ""},
      {"short span id", TraceId(), std::string(7, '\x01'), ""},
      {"no span id", TraceId(), "", ""},
      {"short parent id", TraceId(), SpanId(1), std::string(4, '\x01')},
      {"long parent id", TraceId(), SpanId(1), std::string(16, '\x01')},
  };
  std::vector<otlp::Span> spans;
  for (const Bad& b : bad) {
    otlp::Span s = MakeSpan(SpanOf{});
    s.set_trace_id(b.trace_id);
    s.set_span_id(b.span_id);
    s.set_parent_span_id(b.parent_id);
    spans.push_back(s);
  }
  spans.push_back(MakeSpan(SpanOf{.id = 9}));  // well formed: still made
  h.Handle(Request(spans));
  EXPECT_EQ(h.TakeProfiles().size(), 1u);
  EXPECT_EQ(h.manager->BadIdSpans(), 7);
  // The drop report names them; the next report only what came after.
  h.manager->ReportDrops();
  h.Handle(Request(std::vector<otlp::Span>{spans[0], spans[1]}));
  h.manager->ReportDrops();
  const std::vector<std::string> lines = h.log->LinesWith("KXOTLP0112");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(", spans with bad ids 7")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(", spans with bad ids 2")) << lines[1];
  EXPECT_EQ(h.manager->BadIdSpans(), 9);
}

// --- The transaction's fields -------------------------------------------------------------------

TEST(TraceHandlerTest, IdsGiveMtidCallerStepAndTheirFields) {
  struct Case {
    std::string name;
    std::string trace_id;
    std::string parent_id;
    int64_t mtid;
    int64_t caller_step_id;
    std::string x_trace_id;
    std::string x_parent_id;
  };
  std::string low_ff(16, '\0');
  low_ff[0] = static_cast<char>(0x80);  // high bytes do not reach the Mtid
  low_ff[15] = static_cast<char>(0xff);
  std::string parent_0102(8, '\0');
  parent_0102[6] = 0x01;
  parent_0102[7] = 0x02;
  std::string full(8, static_cast<char>(0xff));
  const std::vector<Case> cases = {
      {"zero trace id", std::string(16, '\0'), "", 0, 0, "", ""},
      {"last trace byte ff", low_ff, "", 255, 0, "80" + std::string(28, '0') + "ff", ""},
      {"parent 01 02", TraceId(0x22), parent_0102, 0x0000000000000022, 258,
       "0a000000000000000000000000000022", "0000000000000102"},
      {"parent all ff: a negative caller step", TraceId(0x22), full, 0x22, -1,
       "0a000000000000000000000000000022", "ffffffffffffffff"},
      {"zero parent bytes: no parent", TraceId(0x22), std::string(8, '\0'), 0x22, 0,
       "0a000000000000000000000000000022", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handler h;
    otlp::Span s = MakeSpan(SpanOf{});
    s.set_trace_id(c.trace_id);
    s.set_parent_span_id(c.parent_id);
    h.Handle(Request(std::vector<otlp::Span>{s}));
    const trace::TraceContextPtr ctx = h.OnlyProfile();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->Txid, -1001) << "the id drawn for it";
    EXPECT_EQ(ctx->Mtid, c.mtid);
    EXPECT_EQ(ctx->McallerStepId, c.caller_step_id);
    EXPECT_EQ(Field(ctx, "x-trace-id"), c.x_trace_id);
    EXPECT_EQ(Field(ctx, "x-span-id"), "0000000000000001");
    EXPECT_EQ(Field(ctx, "x-parent-id"), c.x_parent_id);
    const auto parent1 =
        std::dynamic_pointer_cast<value::DecimalValue>(ctx->ExtraFields()->Get("x-parent-id1"));
    ASSERT_NE(parent1, nullptr);
    EXPECT_EQ(parent1->Val, c.caller_step_id);
  }
}

TEST(TraceHandlerTest, ZeroTraceIdCollectsNoChild) {
  Handler h;
  SpanOf server;
  server.trace_id = std::string(16, '\0');
  SpanOf child = Client(2, 1);
  child.trace_id = server.trace_id;
  h.Handle(Request({child, server}));
  const trace::TraceContextPtr ctx = h.OnlyProfile();
  ASSERT_NE(ctx, nullptr);
  EXPECT_TRUE(ctx->Profile->GetSteps().empty());
  EXPECT_EQ(h.Collector().Size(), 0) << "nothing left behind that no transaction can take";
  EXPECT_EQ(h.manager->BadIdSpans(), 1) << "the child is dropped";
}

TEST(TraceHandlerTest, TimesClientAddressMethodAndStatus) {
  struct Case {
    std::string name;
    uint64_t start_ns;
    uint64_t end_ns;
    std::vector<std::pair<std::string, std::string>> attrs;
    int64_t start_ms;
    int64_t end_ms;
    int32_t elapsed;
    int32_t remote_ip;
    std::string method;
    int32_t status;
  };
  const std::vector<Case> cases = {
      {"truncated milliseconds",
       1'700'000'000'123'999'999,
       1'700'000'000'456'000'000,
       {{"net.peer.ip", "10.1.2.3"}, {"http.method", "get"}, {"http.status_code", "404"}},
       1'700'000'000'123,
       1'700'000'000'456,
       333,
       static_cast<int32_t>(0x0a010203),
       "GET",
       404},
      {"end before start, IPv6 client, status not a number",
       1'700'000'000'500'000'000,
       1'700'000'000'200'000'000,
       {{"net.peer.ip", "::1"}, {"http.status_code", "abc"}},
       1'700'000'000'500,
       1'700'000'000'200,
       -300,
       0,
       "",
       0},
      {"status with a blank, second method key",
       0,
       5'000'000'000'000'000,
       {{"http.request.method", "post"}, {"http.status_code", " 200"}},
       0,
       5'000'000'000,
       static_cast<int32_t>(int64_t{5'000'000'000} - (int64_t{1} << 32)),
       0,
       "POST",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handler h;
    h.Handle(Request({SpanOf{.attrs = c.attrs, .start_ns = c.start_ns, .end_ns = c.end_ns}}));
    const trace::TraceContextPtr ctx = h.OnlyProfile();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->StartTime, c.start_ms);
    EXPECT_EQ(ctx->EndTime, c.end_ms);
    EXPECT_EQ(ctx->Elapsed, c.elapsed);
    EXPECT_EQ(ctx->RemoteIp, c.remote_ip);
    EXPECT_EQ(ctx->HttpMethod, c.method);
    EXPECT_EQ(ctx->Status, c.status);
    std::string ip;
    for (const auto& [k, v] : c.attrs) {
      if (k == "net.peer.ip") ip = v;
    }
    EXPECT_EQ(ctx->WClientId, hash::HashStr(ip));
  }
}

TEST(TraceHandlerTest, ServiceUrlFromUrlHostPathOrName) {
  struct Case {
    std::string name;
    bool by_name;
    std::string span_name;
    std::vector<std::pair<std::string, std::string>> attrs;
    std::string url;
    std::string host;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"host and path",
       false,
       "checkout",
       {{"http.host", "svc"}, {"http.route", "/orders"}},
       "svc/orders",
       "svc",
       "/orders"},
      {"neither: the name", false, "checkout", {}, "/checkout", "", "/checkout"},
      {"URL first",
       false,
       "checkout",
       {{"http.host", "svc"}, {"http.route", "/orders"}, {"http.url", "http://shop:8080/cart?a=1"}},
       "http://shop:8080/cart?a=1",
       "shop",
       "/cart"},
      {"path cleaned",
       false,
       "x",
       {{"http.host", "svc"}, {"http.target", "//a/./b/../c/"}},
       "svc/a/c",
       "svc",
       "/a/c"},
      {"name by setting",
       true,
       "GET /users",
       {{"http.host", "svc"}, {"http.route", "/orders"}},
       "svc/GET /users",
       "svc",
       "/GET /users"},
      {"name by setting, no host",
       true,
       "list",
       {{"http.url", "http://shop/cart"}},
       "/list",
       "",
       "/list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handler h([&](config::Config& conf) { conf.OtelTxPathSetByNameEnabled = c.by_name; });
    h.Handle(Request({SpanOf{.name = c.span_name, .attrs = c.attrs}}));
    const trace::TraceContextPtr ctx = h.OnlyProfile();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->ServiceURL.Url, c.url);
    EXPECT_EQ(ctx->ServiceURL.Host, c.host);
    EXPECT_EQ(ctx->ServiceURL.Path, c.path);
  }
}

TEST(TraceHandlerTest, ExtraFieldsInOrderWithAttributesCutAndMasked) {
  Handler h;
  // 16383 ASCII bytes, then a two-byte character across the cut.
  const std::string long_text = std::string(16383, 'a') + "\xc3\xa9" + std::string(3615, 'b');
  ASSERT_EQ(long_text.size(), 20000u);
  SpanOf s;
  s.attrs = {{"http.route", "/orders"},
             {"x-trace-id", "mine"},
             {"empty", ""},
             {"long", long_text},
             {"db.connection_string", "host=db;user=u;password=secret"},
             {"http.route", "/items"}};
  otlp::Span span = MakeSpan(s);
  KeyValue* n = span.add_attributes();
  n->set_key("n");
  n->mutable_value()->set_int_value(42);
  span.add_attributes()->set_key("unset");
  h.Handle(Request(std::vector<otlp::Span>{span}));

  const trace::TraceContextPtr ctx = h.OnlyProfile();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(FieldKeys(ctx), (std::vector<std::string>{"extern_platform", "x-trace-id", "x-span-id",
                                                      "x-parent-id", "x-parent-id1", "http.route",
                                                      "long", "db.connection_string", "n"}));
  EXPECT_EQ(Field(ctx, "extern_platform"), "otelcol");
  EXPECT_EQ(Field(ctx, "x-trace-id"), "mine") << "an attribute of the same key wins";
  EXPECT_EQ(Field(ctx, "http.route"), "/items") << "the last of a repeated key";
  EXPECT_EQ(Field(ctx, "long"), std::string(16383, 'a'));
  EXPECT_EQ(Field(ctx, "db.connection_string"), "host=db;user=u;password=#");
  EXPECT_EQ(Field(ctx, "n"), "42");
  EXPECT_EQ(ctx->ServiceURL.Path, "/items");
}

TEST(TraceHandlerTest, AttributeCutFollowsItsSetting) {
  struct Case {
    int32_t max;
    std::string text;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {0, std::string(20000, 'x'), std::string(20000, 'x')},
      {-1, "abcdef", "abcdef"},
      {3, "abcdef", "abc"},
      {3, "abc", "abc"},
      {3, "a\xe2\x82\xac", "a"},  // a three-byte character after one byte
      {4, "a\xe2\x82\xac", "a\xe2\x82\xac"},
      {4, "\xf0\x9f\x98\x80z", "\xf0\x9f\x98\x80"},  // four bytes exactly
      {3, "\xf0\x9f\x98\x80z", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max);
    Handler h([&](config::Config& conf) { conf.OtelAttrValueMaxLength = c.max; });
    h.Handle(Request({SpanOf{.attrs = {{"k", c.text}}}}));
    const trace::TraceContextPtr ctx = h.OnlyProfile();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(Field(ctx, "k"), c.kept);
  }
}

TEST(TraceHandlerTest, ErrorAttributeBecomesTheTransactionsError) {
  Handler h;
  h.Handle(Request({SpanOf{.attrs = {{"error", "boom"}, {"http.status_code", "200"}}}}));
  const trace::TraceContextPtr ctx = h.OnlyProfile();
  ASSERT_NE(ctx, nullptr);
  EXPECT_NE(ctx->Error, 0);
  EXPECT_EQ(ctx->Thr.ErrorMessage, "boom");
  const auto cell = h.stat_tranx_status.GetService(200, hash::HashStr("/checkout"));
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(cell->Count, 1);
  EXPECT_EQ(cell->Error, 1);
}

// --- Settings that add to the transaction -------------------------------------------------------

TEST(TraceHandlerTest, VirtualHttpCallUsesTheSpanIdAsStepId) {
  Handler h([](config::Config& c) {
    c.OtelMtraceStepIDByTraceEnabled = true;
    c.OtelVirtualHttpcEnabled = true;
  });
  SpanOf s;
  s.id = 0x2c;
  s.attrs = {{"duration.proxy", "30"}};
  h.Handle(Request({s}));
  const trace::TraceContextPtr ctx = h.OnlyProfile();
  ASSERT_NE(ctx, nullptr);
  const step::StepList steps = ctx->Profile->GetSteps();
  ASSERT_EQ(steps.size(), 1u);
  const auto call = std::dynamic_pointer_cast<step::HttpcStepX>(steps[0]);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->StepId, 0x2c);
  EXPECT_EQ(call->Elapsed, 30);
  EXPECT_EQ(call->GetStartTime(), 50 - 30) << "it ends with the transaction";
  bool named = false;
  for (const auto& t : h.TextsOfKind(4)) named = named || t.text == "/checkout-external http call ";
  EXPECT_TRUE(named);

  // The step id alone adds no call; the call needs the step id setting.
  for (const auto& [stepid, virt] : {std::pair{true, false}, std::pair{false, true}}) {
    Handler off([&](config::Config& c) {
      c.OtelMtraceStepIDByTraceEnabled = stepid;
      c.OtelVirtualHttpcEnabled = virt;
    });
    off.Handle(Request({s}));
    const trace::TraceContextPtr plain = off.OnlyProfile();
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(plain->Profile->GetSteps().empty());
  }
}

TEST(TraceHandlerTest, GatewayFiguresAndReplacedResponseTime) {
  Handler h([](config::Config& c) {
    c.OtelGatewayEnabled = true;
    c.StatTxGatewayEnabled = true;  // the gateway table counts only with its own switch too
    c.OtelReplaceTxRespTimeEnabled = true;
  });
  // 50 ms span; the gateway reports 70 ms, the API 20 ms.
  h.Handle(Request({SpanOf{
      .attrs = {{"duration.kong", "70"}, {"duration.proxy", "20"}, {"http.status_code", "200"}}}}));
  const trace::TraceContextPtr ctx = h.OnlyProfile();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->Elapsed, 70);

  const meter::GatewayBucket gw = h.gateway.GetBucketReset();
  EXPECT_EQ(gw.Count, 1);
  EXPECT_EQ(gw.Time, 50) << "the span's own time";
  EXPECT_EQ(gw.GWTime, 70);
  EXPECT_EQ(gw.APITime, 20);
  const int32_t url = hash::HashStr("/checkout");
  const auto cell = h.stat_gateway.GetService(200, url);
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(cell->Count, 1);
  EXPECT_EQ(cell->Time, 50);
  EXPECT_EQ(cell->GWTime, 70);
  EXPECT_EQ(cell->APITime, 20);
  // The status meter and statistics see the replaced time.
  EXPECT_EQ(h.meter_status.GetBucketReset().Bucket200.Time, 70);
  EXPECT_EQ(h.stat_tranx_status.GetService(200, url)->Time, 70);

  // A gateway time that does not read leaves the elapsed time; "0" reads.
  for (const auto& [kong, elapsed] : {std::pair{"7 0", 50}, std::pair{"0", 0}}) {
    Handler other([](config::Config& c) {
      c.OtelGatewayEnabled = true;
      c.OtelReplaceTxRespTimeEnabled = true;
    });
    other.Handle(Request({SpanOf{.attrs = {{"duration.kong", kong}}}}));
    const trace::TraceContextPtr replaced = other.OnlyProfile();
    ASSERT_NE(replaced, nullptr);
    EXPECT_EQ(replaced->Elapsed, elapsed) << kong;
  }
}

TEST(TraceHandlerTest, MetersFollowTheirSwitches) {
  Handler off([](config::Config& c) {
    c.TxStatusMeterEnabled = false;
    c.StatTxStatusEnabled = false;
    c.OtelReplaceTxRespTimeEnabled = true;  // without the gateway: nothing replaced
  });
  off.Handle(Request({SpanOf{.attrs = {{"http.status_code", "200"}, {"duration.kong", "70"}}}}));
  const trace::TraceContextPtr ctx = off.OnlyProfile();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->Elapsed, 50);
  EXPECT_EQ(off.meter_status.GetBucketReset().Bucket200.Count, 0);
  EXPECT_EQ(off.stat_tranx_status.GetService(200, hash::HashStr("/checkout"))->Count, 0);
  EXPECT_EQ(off.gateway.GetBucketReset().Count, 0);

  Handler on;
  on.Handle(Request({SpanOf{.attrs = {{"http.status_code", "200"}}}}));
  EXPECT_EQ(on.meter_status.GetBucketReset().Bucket200.Count, 1);
  EXPECT_EQ(on.stat_tranx_status.GetService(200, hash::HashStr("/checkout"))->Count, 1);
}

// --- Failures and the debug lines ---------------------------------------------------------------

TEST(TraceHandlerTest, FailureAfterTheTransactionOpenedLeavesNothingOpen) {
  // The debug line of the virtual call comes after PutContext: a logger that throws on it.
  Handler h([](config::Config& c) {
    c.DebugOtelGrpcServerEnabled = true;
    c.OtelMtraceStepIDByTraceEnabled = true;
    c.OtelVirtualHttpcEnabled = true;
  });
  h.log->fail_on = "KXOT020703";
  const size_t pooled = h.pool->Pooled();
  h.Handle(Request({SpanOf{.id = 1}, SpanOf{.id = 2}}));

  EXPECT_EQ(h.log->LinesWith("KXOTLP0202"),
            std::vector<std::string>{"KXOTLP0202|panic log sink gone,stack \n"});
  EXPECT_EQ(h.contexts.Size(), 0) << "no transaction left for the lost-transaction sweep";
  EXPECT_TRUE(h.TakeProfiles().empty()) << "the second span of the request is dropped too";
  EXPECT_EQ(h.pool->Pooled(), pooled + 1) << "the context went back to the pool";
  EXPECT_EQ(h.meter_service.GetBucket()->Totals().Count, 0);

  // The handler goes on with the next request.
  h.log->fail_on.clear();
  h.Handle(Request({SpanOf{.id = 3}}));
  EXPECT_NE(h.OnlyProfile(), nullptr);
}

TEST(TraceHandlerTest, RequestDebugLineCarriesTheMaskedRequest) {
  Handler h([](config::Config& c) { c.DebugOtelGrpcServerEnabled = true; });
  SpanOf s;
  s.parent = 0x0a;
  s.attrs = {{"db.connection_string", "mysql://app:secret@db/shop"},
             {"http.url", "http://u:secret@shop/cart"}};
  h.Handle(Request({s}));
  const std::vector<std::string> lines = h.log->LinesWith("debug|KXOTLP0203");
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_TRUE(line.starts_with("debug|KXOTLP0203trace {\"resourceSpans\":[")) << line;
  EXPECT_NE(line.find("\"traceId\":\"CgAAAAAAAAAAAAAAAAAAEQ==\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"spanId\":\"AAAAAAAAAAE=\""), std::string::npos) << line;
  EXPECT_NE(line.find("mysql://app:#@db/shop"), std::string::npos) << line;
  EXPECT_NE(line.find("http://shop/cart"), std::string::npos) << line;
  EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  EXPECT_EQ(h.log->LinesWith("debug|KXOT020701"),
            std::vector<std::string>{
                "debug|KXOT020701Set callerStepId parent= 000000000000000a, mcallerStepId=10"});
  // The masking is the line's own: the transaction still holds the masked text, the request
  // itself was not changed for the line.
  EXPECT_EQ(Field(h.OnlyProfile(), "db.connection_string"), "mysql://app:#@db/shop");

  for (const auto& [debug, request_log] : {std::pair{false, false}, std::pair{true, true}}) {
    Handler quiet([&](config::Config& c) {
      c.DebugOtelGrpcServerEnabled = debug;
      c.DebugOtelRequestLogEnabled = request_log;
    });
    quiet.Handle(Request({s}));
    EXPECT_TRUE(quiet.log->LinesWith("debug|KXOTLP0203").empty());
  }
}

TEST(TraceHandlerTest, CreateMtidReadsTheLowEightBytesOfA32DigitId) {
  EXPECT_EQ(CreateMtid("0a0000000000000000000000000000ff"), 255);
  EXPECT_EQ(CreateMtid("0a000000000000008000000000000001"),
            static_cast<int64_t>(0x8000000000000001ULL));
  EXPECT_EQ(CreateMtid("0a0000000000000000000000000000f"), 0);    // 31 digits
  EXPECT_EQ(CreateMtid("0a0000000000000000000000000000ff0"), 0);  // 33 digits
  EXPECT_EQ(CreateMtid("0a00000000000000000000000000000g"), 0);
  EXPECT_EQ(CreateMtid(""), 0);
}

}  // namespace
}  // namespace tarvek::agent::otlp
