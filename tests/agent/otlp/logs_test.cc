#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/otlp/otlp_manager.h"
#include "common/base/mutex.h"
#include "common/lang/pack/log_sink_pack.h"
#include "common/lang/value/value.h"
#include "tests/agent/otlp/manager_fixture.h"

namespace tarvek::agent::otlp {
namespace {

constexpr int64_t kStart = testing::kClockStart;

// A manager on a test env whose log-sink queue captures the packs (or throws on the pack after
// `fail_after` have passed) and whose object name the test sets.
struct Logs : testing::ManagerFixture {
  explicit Logs(const std::function<void(config::Config&)>& change = nullptr)
      : ManagerFixture({.change = change, .capture_packs = true}) {}

  void Handle(LogRequest req) { manager->HandleLogRequest(req, *conf.Fn()()); }
  std::vector<std::shared_ptr<pack::LogSinkPack>> Take() {
    MutexLock l(mu);
    std::vector<std::shared_ptr<pack::LogSinkPack>> out;
    for (const auto& p : std::exchange(logged, {})) {
      out.push_back(std::dynamic_pointer_cast<pack::LogSinkPack>(p));
    }
    return out;
  }
};

// The tags in map order as "key=text" (text tags) or "key=#n" (decimal tags).
std::vector<std::string> TagList(const pack::LogSinkPack& p) {
  std::vector<std::string> out;
  for (auto keys = p.Tags->Keys(); keys->HasMoreElements();) {
    const std::string key = keys->NextString();
    const value::ValuePtr v = p.Tags->Get(key);
    if (v->GetValueType() == value::kTypeDecimal) {
      out.push_back(key + "=#" + std::to_string(p.Tags->GetLong(key)));
    } else {
      out.push_back(key + "=" + p.Tags->GetString(key));
    }
  }
  return out;
}

// --- Requests -----------------------------------------------------------------------------------

AnyValue Text(std::string s) {
  AnyValue v;
  v.set_string_value(std::move(s));
  return v;
}
AnyValue Int(int64_t n) {
  AnyValue v;
  v.set_int_value(n);
  return v;
}
AnyValue Double(double d) {
  AnyValue v;
  v.set_double_value(d);
  return v;
}
AnyValue Bool(bool b) {
  AnyValue v;
  v.set_bool_value(b);
  return v;
}
AnyValue Raw(std::string bytes) {
  AnyValue v;
  v.set_bytes_value(std::move(bytes));
  return v;
}
AnyValue List(std::vector<AnyValue> elements) {
  AnyValue v;
  v.mutable_array_value();  // set even when there are no elements
  for (AnyValue& e : elements) *v.mutable_array_value()->add_values() = std::move(e);
  return v;
}
AnyValue Map(std::vector<std::pair<std::string, AnyValue>> entries) {
  AnyValue v;
  v.mutable_kvlist_value();
  for (auto& [k, e] : entries) {
    KeyValue* kv = v.mutable_kvlist_value()->add_values();
    kv->set_key(k);
    *kv->mutable_value() = std::move(e);
  }
  return v;
}

void AddAttr(KeyValues& list, std::string key, AnyValue value) {
  KeyValue* kv = list.Add();
  kv->set_key(std::move(key));
  *kv->mutable_value() = std::move(value);
}

LogRecord Record(AnyValue body, std::vector<std::pair<std::string, AnyValue>> attrs = {}) {
  LogRecord r;
  *r.mutable_body() = std::move(body);
  for (auto& [k, v] : attrs) AddAttr(*r.mutable_attributes(), k, std::move(v));
  return r;
}

// One resource with one scope of the records.
LogRequest Request(std::vector<LogRecord> records) {
  LogRequest req;
  auto* sl = req.add_resource_logs()->add_scope_logs();
  for (LogRecord& r : records) *sl->add_log_records() = std::move(r);
  return req;
}

std::string Bytes16(uint8_t first, uint8_t last) {
  std::string id(16, '\0');
  id[0] = static_cast<char>(first);
  id[15] = static_cast<char>(last);
  return id;
}

// --- Records ------------------------------------------------------------------------------------

TEST(LogsTest, EveryRecordIsOnePackInDocumentOrder) {
  Logs t;
  LogRequest req;
  for (int r = 0; r < 2; ++r) {
    auto* rl = req.add_resource_logs();
    AddAttr(*rl->mutable_resource()->mutable_attributes(), "service.name", Text("shop"));
    auto* sl = rl->add_scope_logs();
    sl->mutable_scope()->set_name("lib");
    for (int i = 0; i < 3; ++i) {
      *sl->add_log_records() = Record(Text("line " + std::to_string(r) + "." + std::to_string(i)));
    }
  }
  t.Handle(req);
  std::vector<std::string> contents;
  for (const auto& p : t.Take()) {
    EXPECT_EQ(p->Category, "otel_log");
    EXPECT_EQ(p->Line, 0);
    EXPECT_TRUE(p->Fields->IsEmpty());
    // Neither the resource nor the scope reaches the pack.
    EXPECT_EQ(TagList(*p), (std::vector<std::string>{"file=", "traceID=", "spanID="}));
    contents.push_back(p->Content);
  }
  EXPECT_EQ(contents, (std::vector<std::string>{"line 0.0", "line 0.1", "line 0.2", "line 1.0",
                                                "line 1.1", "line 1.2"}));
}

TEST(LogsTest, TagsAreTheAttributesThenFileAndIds) {
  Logs t;
  t.SetOname("shop-7");
  LogRecord r = Record(Text("hello"), {{"log.file.name", Text("/var/log/app.log")},
                                       {"n", Int(5)},
                                       {"big", Double(1e6)},
                                       {"ok", Bool(true)},
                                       {"list", List({Int(1), Int(2)})},
                                       {"m", Map({{"b", Int(1)}, {"a", Text("x")}})},
                                       {"none", AnyValue()},
                                       {"traceID", Text("forged")},
                                       {"oname", Text("mine")},
                                       {"url", Text("http://u:secret@db/x")},
                                       {"n", Int(6)}});
  r.set_trace_id(Bytes16(0x0a, 0xff));
  r.set_span_id(std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  r.set_time_unix_nano(1'700'000'000'123'999'999);
  r.set_observed_time_unix_nano(1'800'000'000'000'000'000);
  r.set_severity_text("INFO");
  t.Handle(Request({r}));

  const auto packs = t.Take();
  ASSERT_EQ(packs.size(), 1u);
  // A repeated key keeps its first place and its last value; the tags of the record replace
  // attributes of their names in place.
  EXPECT_EQ(TagList(*packs[0]), (std::vector<std::string>{
                                    "log.file.name=/var/log/app.log",
                                    "n=6",
                                    "big=1e+06",
                                    "ok=true",
                                    "list=[1 2]",
                                    "m=map[a:x b:1]",
                                    "none=<nil>",
                                    "traceID=0a0000000000000000000000000000ff",
                                    "oname=shop-7",
                                    "url=http://db/x",
                                    "file=/var/log/app.log",
                                    "spanID=0102030405060708",
                                }));
  EXPECT_EQ(packs[0]->GetTime(), 1'700'000'000'123);
  EXPECT_EQ(packs[0]->Content, "hello");
}

TEST(LogsTest, IdsThatNameNothingGiveEmptyTexts) {
  Logs t;
  struct Case {
    std::string trace_id, span_id, want_trace, want_span;
  };
  const std::vector<Case> cases = {
      {std::string(16, '\0'), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8), "",
       "0102030405060708"},
      {"", "", "", ""},
      {Bytes16(0, 1), std::string(8, '\0'), "00000000000000000000000000000001", ""},
      // Ids of another length name no trace or span.
      {std::string(15, '\x01'), std::string(9, '\x01'), "", ""},
  };
  for (const Case& c : cases) {
    LogRecord r = Record(Text("x"), {{"traceID", Text("forged")}});
    r.set_trace_id(c.trace_id);
    r.set_span_id(c.span_id);
    t.Handle(Request({r}));
    const auto packs = t.Take();
    ASSERT_EQ(packs.size(), 1u);
    EXPECT_EQ(TagList(*packs[0]), (std::vector<std::string>{"traceID=" + c.want_trace,
                                                            "file=", "spanID=" + c.want_span}))
        << c.want_trace;
  }
}

TEST(LogsTest, ARecordWithoutTimeTakesItsObservedTime) {
  Logs t;
  struct Case {
    uint64_t time, observed;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {1'700'000'000'555'000'000, 0, 1'700'000'000'555},
      {1'700'000'000'555'000'000, 1'700'000'009'000'000'000, 1'700'000'000'555},
      {0, 1'700'000'009'001'999'999, 1'700'000'009'001},
      {0, 0, 0},
      {999'999, 0, 0},
  };
  for (const Case& c : cases) {
    LogRecord r = Record(Text("x"));
    r.set_time_unix_nano(c.time);
    r.set_observed_time_unix_nano(c.observed);
    t.Handle(Request({r}));
    const auto packs = t.Take();
    ASSERT_EQ(packs.size(), 1u);
    EXPECT_EQ(packs[0]->GetTime(), c.want) << c.time << " " << c.observed;
  }
}

TEST(LogsTest, BodyText) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    AnyValue body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"text", Text("GET /cart 200"), "GET /cart 200"},
      // The application's line leaves as written, passwords included.
      {"text with a password", Text("dial redis://:pw@cache:6379"), "dial redis://:pw@cache:6379"},
      {"int", Int(42), "42"},
      {"negative int", Int(-9'223'372'036'854'775'807 - 1), "-9223372036854775808"},
      {"false", Bool(false), "false"},
      {"true", Bool(true), "true"},
      {"bytes", Raw(std::string("\x01\x02", 2)), "AQI="},
      {"no bytes", Raw(""), ""},
      {"empty", AnyValue(), ""},
      {"double", Double(0.1), "0.1"},
      {"whole double", Double(3.0), "3"},
      {"million", Double(1e6), "1000000"},
      {"large", Double(1e21), "1e+21"},
      {"below 1e21", Double(123456789012345678901.0 / 1000), "123456789012345680"},
      {"small", Double(1e-7), "1e-7"},
      {"1e-6", Double(1e-6), "0.000001"},
      {"tiny", Double(-2.5e-100), "-2.5e-100"},
      {"+Inf", Double(inf), "json: unsupported value: +Inf"},
      {"-Inf", Double(-inf), "json: unsupported value: -Inf"},
      {"NaN", Double(nan), "json: unsupported value: NaN"},
      {"map", Map({{"b", Int(1)}, {"a", Text("x")}}), R"({"a":"x","b":1})"},
      {"map of everything",
       Map({{"t", Text("<a&b>")},
            {"d", Double(1e6)},
            {"raw", Raw(std::string("\x01\x02", 2))},
            {"none", AnyValue()},
            {"ok", Bool(false)},
            {"url", Text("http://u:pw@h/")},
            {"in", List({Int(1), Map({{"z", Double(0.5)}})})}}),
       R"({"d":1000000,"in":[1,{"z":0.5}],"none":null,"ok":false,"raw":"AQI=",)"
       R"("t":"\u003ca\u0026b\u003e","url":"http://u:pw@h/"})"},
      {"list", List({Int(1), Text("<x>"), Raw(std::string("\xff", 1)), Double(2.5)}),
       R"([1,"\u003cx\u003e","/w==",2.5])"},
      {"empty list", List({}), "[]"},
      {"empty map", Map({}), "{}"},
      {"NaN in a map", Map({{"a", Int(1)}, {"b", Double(nan)}}), ""},
      {"Inf deep in a list", List({Map({{"x", List({Double(-inf)})}})}), ""},
  };
  Logs t;
  for (const Case& c : cases) {
    t.Handle(Request({Record(c.body)}));
    const auto packs = t.Take();
    ASSERT_EQ(packs.size(), 1u) << c.name;
    EXPECT_EQ(packs[0]->Content, c.want) << c.name;
  }
}

// --- Identity tags ------------------------------------------------------------------------------

TEST(LogsTest, IdentityTagsFollowTheirConditions) {
  struct Case {
    std::string oname;
    int32_t okind, onode;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"shop-7", 0, 0, {"oname=shop-7"}},
      {"", 3, 4, {"okindName=web", "onodeName=node-a"}},
      {"shop-7", 3, 4, {"oname=shop-7", "okindName=web", "onodeName=node-a"}},
      {"shop-7", 0, 4, {"oname=shop-7", "onodeName=node-a"}},
      {"", 0, 0, {}},
  };
  for (const Case& c : cases) {
    Logs t([&c](config::Config& conf) {
      conf.OKIND = c.okind;
      conf.OKIND_NAME = "web";
      conf.ONODE = c.onode;
      conf.ONODE_NAME = "node-a";
    });
    t.SetOname(c.oname);
    t.Handle(Request({Record(Text("x"))}));
    const auto packs = t.Take();
    ASSERT_EQ(packs.size(), 1u);
    std::vector<std::string> want = {"file=", "traceID=", "spanID="};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(TagList(*packs[0]), want) << c.oname << " " << c.okind << " " << c.onode;
  }
}

TEST(LogsTest, SendStampsAnyPackAndKeepsTheTagsPlace) {
  Logs t([](config::Config& c) {
    c.OKIND = 3;
    c.OKIND_NAME = "web";
  });
  t.SetOname("shop-7");
  auto p = pack::NewLogSinkPack();
  p->Tags->PutString("okindName", "stale");
  p->Tags->PutString("k", "v");
  const pack::Pack* const handed = p.get();
  t.manager->send(std::move(p));
  const auto packs = t.Take();
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0].get(), handed);
  EXPECT_EQ(TagList(*packs[0]), (std::vector<std::string>{"okindName=web", "k=v", "oname=shop-7"}));
}

// --- Failures -----------------------------------------------------------------------------------

TEST(LogsTest, AFaultEndsOnlyItsRequest) {
  Logs t;
  {
    MutexLock l(t.mu);
    t.fail_after = 1;
  }
  t.Handle(Request({Record(Text("a")), Record(Text("b")), Record(Text("c"))}));
  EXPECT_EQ(t.log->LinesWith("KXOTLP0211"),
            std::vector<std::string>{"KXOTLP0211|panic queue gone,stack \n"});
  const auto packs = t.Take();
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0]->Content, "a");
  {
    MutexLock l(t.mu);
    t.fail_after = -1;
  }
  t.Handle(Request({Record(Text("d"))}));
  EXPECT_EQ(t.Take().size(), 1u);
}

// --- Request debug log --------------------------------------------------------------------------

MetricRequest MetricsWithPasswords() {
  MetricRequest req;
  auto* rm = req.add_resource_metrics();
  AddAttr(*rm->mutable_resource()->mutable_attributes(), "peer", Text("http://u:secret1@h/"));
  auto* sm = rm->add_scope_metrics();
  auto add = [sm](const std::string& name) {
    Metric* m = sm->add_metrics();
    m->set_name(name);
    return m;
  };
  AddAttr(*add("g")->mutable_gauge()->add_data_points()->mutable_attributes(), "u",
          Text("http://u:secret2@h/"));
  auto* sum = add("s")->mutable_sum()->add_data_points();
  AddAttr(*sum->mutable_attributes(), "u", Text("http://u:secret3@h/"));
  AddAttr(*sum->add_exemplars()->mutable_filtered_attributes(), "u", Text("http://u:secret4@h/"));
  AddAttr(*add("h")->mutable_histogram()->add_data_points()->mutable_attributes(),
          "db.connection_string", Text("Server=db;Password=secret5"));
  AddAttr(*add("e")->mutable_exponential_histogram()->add_data_points()->mutable_attributes(), "u",
          Text("http://u:secret6@h/"));
  AddAttr(*add("q")->mutable_summary()->add_data_points()->mutable_attributes(), "u",
          Text("http://u:secret7@h/"));
  return req;
}

LogRequest LogsWithPasswords() {
  LogRequest req =
      Request({Record(Text("login redis://:bodypw@c/"), {{"u", Text("http://u:secret8@h/")}})});
  AddAttr(*req.mutable_resource_logs(0)->mutable_resource()->mutable_attributes(), "u",
          Text("http://u:secret9@h/"));
  return req;
}

TraceRequest TraceWithPassword() {
  TraceRequest req;
  Span* span = req.add_resource_spans()->add_scope_spans()->add_spans();
  span->set_name("GET");
  AddAttr(*span->mutable_attributes(), "u", Text("http://u:secret0@h/"));
  return req;
}

// The three kinds' debug rule run once on the fixture's configuration.
void DebugAllKinds(Logs& t) {
  const std::shared_ptr<const config::Config> conf = t.conf.Fn()();
  t.manager->TraceRequestDebugLog(TraceWithPassword(), *conf);
  t.manager->MetricRequestDebugLog(MetricsWithPasswords(), *conf);
  LogRequest logs = LogsWithPasswords();
  t.manager->HandleLogRequest(logs, *conf);
}

TEST(LogsTest, DebugLinesCarryTheMaskedRequestOfEachKind) {
  Logs t([](config::Config& c) { c.DebugOtelGrpcServerEnabled = true; });
  DebugAllKinds(t);

  const auto trace_lines = t.log->LinesWith("debug|KXOTLP0203trace {");
  const auto metric_lines = t.log->LinesWith("debug|metric json={\"resourceMetrics\":[");
  const auto log_lines = t.log->LinesWith("debug|log json={\"resourceLogs\":[");
  ASSERT_EQ(trace_lines.size(), 1u);
  ASSERT_EQ(metric_lines.size(), 1u);
  ASSERT_EQ(log_lines.size(), 1u);
  EXPECT_EQ(trace_lines[0].find("secret"), std::string::npos);
  EXPECT_NE(trace_lines[0].find("http://h/"), std::string::npos);
  // Every attribute list of a metrics request is masked.
  EXPECT_EQ(metric_lines[0].find("secret"), std::string::npos) << metric_lines[0];
  for (const char* name : {"\"g\"", "\"s\"", "\"h\"", "\"e\"", "\"q\""}) {
    EXPECT_NE(metric_lines[0].find(name), std::string::npos) << name;
  }
  // Attributes are masked, the body stays as the application wrote it.
  EXPECT_EQ(log_lines[0].find("secret"), std::string::npos) << log_lines[0];
  EXPECT_NE(log_lines[0].find("redis://:bodypw@c/"), std::string::npos) << log_lines[0];
  // The request's own record still leaves, as sent.
  const auto packs = t.Take();
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0]->Category, "otel_log");
  EXPECT_EQ(TagList(*packs[0])[0], "u=http://h/");
}

TEST(LogsTest, NoDebugOutputUnlessTheServerDebugIsOn) {
  Logs t([](config::Config& c) {
    c.DebugOtelGrpcServerEnabled = false;
    c.DebugOtelRequestLogEnabled = true;
    c.DebugOtelRequestLogInterval = 0;
  });
  DebugAllKinds(t);
  EXPECT_TRUE(t.log->LinesWith("debug|").empty());
  const auto packs = t.Take();
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0]->Category, "otel_log");
}

TEST(LogsTest, DebugPackFields) {
  const int64_t delta = dateutil::ServerDelta();
  dateutil::SetServerDelta(2500);
  Logs t([](config::Config& c) {
    c.DebugOtelGrpcServerEnabled = true;
    c.DebugOtelRequestLogEnabled = true;
    c.DebugOtelRequestLogInterval = 0;
    c.PCODE = 77;
    c.OID = (int64_t{5} << 32) | 0xFFFFFFFE;
    c.ONODE = 2;
    c.ONODE_NAME = "node-a";
  });
  t.SetOname("shop-7");
  t.manager->SendDebugLog("OTLP LogRequest", "{\"x\":1}");
  dateutil::SetServerDelta(delta);

  const auto packs = t.Take();
  ASSERT_EQ(packs.size(), 1u);
  const pack::LogSinkPack& p = *packs[0];
  EXPECT_EQ(p.Category, "#TarvekSys");
  EXPECT_EQ(p.header.Pcode, 77);
  EXPECT_EQ(p.header.Oid, -2);
  EXPECT_EQ(p.GetTime(), kStart + 2500);  // the corrected clock
  EXPECT_EQ(p.Content, "{\"x\":1}");
  EXPECT_EQ(TagList(p), (std::vector<std::string>{"title=OTLP LogRequest", "level=#10", "status=#1",
                                                  "oname=shop-7", "onodeName=node-a"}));
}

// Requests of the three kinds every second for `seconds`; the debug packs' titles in order.
std::vector<std::string> DebugTitlesOver(Logs& t, int seconds) {
  std::vector<std::string> titles;
  for (int s = 0; s < seconds; ++s) {
    DebugAllKinds(t);
    for (const auto& p : t.Take()) {
      if (p->Category == "#TarvekSys") titles.push_back(p->Tags->GetString("title"));
    }
    t.clock.Advance(1000);
  }
  return titles;
}

int Count(const std::vector<std::string>& titles, const std::string& title) {
  return static_cast<int>(std::count(titles.begin(), titles.end(), title));
}

TEST(LogsTest, DebugPacksAtMostOncePerIntervalPerKind) {
  Logs t([](config::Config& c) {
    c.DebugOtelGrpcServerEnabled = true;
    c.DebugOtelRequestLogEnabled = true;
    c.DebugOtelRequestLogInterval = 300000;
  });
  // Over 0..600 s: sent at 0 s (nothing sent before) and 301 s, as the interval must have passed
  // strictly (not at 300 s and 600 s).
  const std::vector<std::string> titles = DebugTitlesOver(t, 601);
  EXPECT_EQ(Count(titles, "OTLP TraceRequest"), 2);
  EXPECT_EQ(Count(titles, "OTLP MetricRequest"), 2);
  EXPECT_EQ(Count(titles, "OTLP LogRequest"), 2);
  EXPECT_EQ(titles.size(), 6u);
  // No debug line while the packs are on.
  EXPECT_TRUE(t.log->LinesWith("debug|").empty());

  // The content is the masked JSON of the request.
  t.clock.Advance(300000);
  DebugAllKinds(t);
  const auto packs = t.Take();
  ASSERT_EQ(packs.size(), 4u);  // the trace and metric debug packs, then the log one and its record
  for (const auto& p : packs) EXPECT_EQ(p->Content.find("secret"), std::string::npos);
  EXPECT_TRUE(packs[1]->Content.starts_with("{\"resourceMetrics\":[")) << packs[1]->Content;
  EXPECT_TRUE(packs[2]->Content.starts_with("{\"resourceLogs\":[")) << packs[2]->Content;
  EXPECT_EQ(packs[3]->Category, "otel_log");
}

TEST(LogsTest, DebugPacksForEveryRequestBelowAnIntervalOfOne) {
  for (int32_t interval : {0, -5}) {
    Logs t([interval](config::Config& c) {
      c.DebugOtelGrpcServerEnabled = true;
      c.DebugOtelRequestLogEnabled = true;
      c.DebugOtelRequestLogInterval = interval;
    });
    const std::vector<std::string> titles = DebugTitlesOver(t, 20);
    EXPECT_EQ(Count(titles, "OTLP TraceRequest"), 20) << interval;
    EXPECT_EQ(Count(titles, "OTLP MetricRequest"), 20) << interval;
    EXPECT_EQ(Count(titles, "OTLP LogRequest"), 20) << interval;
  }
}

}  // namespace
}  // namespace tarvek::agent::otlp
