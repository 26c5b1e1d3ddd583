/*
 * Drives an OTLPManager through metric requests built in memory and compares, as plain text, what
 * comes out at its two exits. A request is assembled by small builders, handed to Metrics::Handle,
 * and its output is read back from the fixture's `sent` list (help and sample packs in pairs) or
 * `logged` list (one pack for each point when the OpenMx setting is off). Further tests cover the
 * bucket arithmetic, its merge against a simple reference model, the caps on labels, samples and
 * memory, and the value conversion. Both lists grow over a fixture's life, so tables of cases
 * build a fresh manager for each case.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent/otlp/otlp_limits.h"
#include "agent/otlp/otlp_manager.h"
#include "common/base/format.h"
#include "common/lang/pack/log_sink_pack.h"
#include "common/lang/pack/open/open_mx_pack.h"
#include "common/lang/value/array_values.h"
#include "common/lang/value/number_values.h"
#include "common/lang/value/text_values.h"
#include "tests/agent/otlp/manager_fixture.h"
#include "tests/agent/otlp/wire_fixture.h"

namespace tarvek::agent::otlp {
namespace {

using testing::AllocatedBytes;
using testing::kSanitized;

using pack::open::Label;
using pack::open::OpenMx;
using pack::open::OpenMxHelp;
using pack::open::OpenMxHelpPack;
using pack::open::OpenMxPack;

constexpr int64_t kStart = testing::kClockStart;
// The digits differ at every scale so that rounding shows: samples must carry the whole second,
// 1'700'000'000'000 ms, while a fallback pack keeps the millisecond, 1'700'000'000'123.
constexpr uint64_t kPointNs = 1'700'000'000'123'456'789;

// One help/sample pair of the collector link, decoded; samples as "name [labels] value".
struct Pair {
  int64_t time = 0;
  // Each entry reads "name help type", so a metric without a description gives two spaces between
  // name and type.
  std::vector<std::string> helps;
  std::vector<std::string> samples;
  // The undecoded samples, for tests that need the timestamp, the numeric value or a single label
  // instead of the text.
  std::vector<OpenMx> records;
};

// Labels are joined in the order they stand in the record and not sorted, so a comparison of these
// texts also pins the label order: attributes, then the series label such as le, then the
// defaults.
std::string SampleText(const OpenMx& m) {
  std::string labels;
  for (const auto& l : m.label) labels += (labels.empty() ? "" : ",") + l.ToString();
  return m.Metric + " [" + labels + "] " + ToText(m.val);
}

// A tag or field value with its kind: "text:a", "dec:7", "double:2.5", "float:1.5", "texts:[1 2]".
std::string Describe(const value::ValuePtr& v) {
  // A missing map entry or a null value becomes a readable word here, so a failed expectation
  // prints a difference instead of crashing the test.
  if (!v) return "none";
  switch (v->GetValueType()) {
    case value::kTypeText:
      return "text:" + static_cast<const value::TextValue&>(*v).Val;
    case value::kTypeDecimal:
      return "dec:" + ToText(static_cast<const value::DecimalValue&>(*v).Val);
    case value::kTypeDouble:
      return "double:" + ToText(static_cast<const value::DoubleValue&>(*v).Val);
    case value::kTypeFloat:
      return "float:" + ToText(static_cast<const value::FloatValue&>(*v).Val);
    case value::kTypeTextArray: {
      std::string out;
      for (const std::string& s : *static_cast<const value::TextArray&>(*v).Val) {
        out += (out.empty() ? "" : " ") + s;
      }
      return "texts:[" + out + "]";
    }
    default:
      return "other";
  }
}

// A map as "key=kind:value" entries in map order.
std::vector<std::string> Entries(const value::MapValue& map) {
  std::vector<std::string> out;
  // Keys come in the map's own order, which the tests rely on: a tag that replaces an earlier one
  // is expected at the earlier one's place.
  for (auto keys = map.Keys(); keys->HasMoreElements();) {
    const std::string k = keys->NextString();
    out.push_back(k + "=" + Describe(map.Get(k)));
  }
  return out;
}

// A manager on a test env; the packs for the collector link and for the zip batcher captured.
struct Metrics : testing::ManagerFixture {
  // Capturing is switched on here; without it the fixture drops both kinds of packs and the
  // readers below would find nothing. Passing no host name makes the host name seam report
  // failure.
  explicit Metrics(const std::function<void(config::Config&)>& change = nullptr,
                   std::optional<std::string> hostname = "host-a")
      : ManagerFixture({.change = change, .capture_packs = true, .hostname = std::move(hostname)}) {
  }

  // Takes the request by value, so a test can keep and reuse its own copy or move a large one in.
  // The configuration is read anew at each call, so a change made between two requests takes
  // effect.
  void Handle(MetricRequest req) { manager->HandleMetricRequest(req, *conf.Fn()()); }

  // Decodes `sent` two by two: index 0 is a help pack, index 1 its sample pack, and so on. This
  // holds only while `on_send` is empty, since a test that sets it takes the packs itself.
  std::vector<Pair> Pairs() const {
    std::vector<Pair> out;
    EXPECT_EQ(sent.size() % 2, 0u);
    for (size_t i = 0; i + 1 < sent.size(); i += 2) {
      auto help = std::dynamic_pointer_cast<OpenMxHelpPack>(sent[i]);
      auto samples = std::dynamic_pointer_cast<OpenMxPack>(sent[i + 1]);
      EXPECT_TRUE(help && samples) << "pair " << i / 2;
      // Fatal assertions need a void function, so after the recorded failure the loop stops by
      // hand before a null pointer is used.
      if (!help || !samples) break;
      // Both halves of a pair must carry the same time, so the help pack's time can stand for the
      // pair.
      EXPECT_EQ(help->GetTime(), samples->GetTime());
      Pair p{help->GetTime(), {}, {}, samples->GetRecords()};
      for (const OpenMxHelp& h : help->GetRecords()) {
        p.helps.push_back(h.Metric + " " + h.property->GetString("help") + " " +
                          h.property->GetString("type"));
      }
      for (const OpenMx& m : p.records) p.samples.push_back(SampleText(m));
      out.push_back(std::move(p));
    }
    return out;
  }
  // The one pair sent; empty when there was not exactly one.
  Pair OnlyPair() const {
    // Returning an empty Pair on a wrong count lets the caller's comparisons fail normally instead
    // of indexing past the end.
    std::vector<Pair> pairs = Pairs();
    EXPECT_EQ(pairs.size(), 1u);
    return pairs.size() == 1 ? pairs[0] : Pair{};
  }
  // A pack of another type is reported and left out, so later indexes shift; tests that index the
  // result check its size first.
  std::vector<std::shared_ptr<pack::LogSinkPack>> Logged() const {
    std::vector<std::shared_ptr<pack::LogSinkPack>> out;
    for (const auto& p : LoggedPacks()) {
      auto l = std::dynamic_pointer_cast<pack::LogSinkPack>(p);
      EXPECT_NE(l, nullptr);
      if (l) out.push_back(l);
    }
    return out;
  }
};

// --- Requests -----------------------------------------------------------------------------------

void SetValue(AnyValue& v, const std::string& text) { v.set_string_value(text); }
// The overloads want exact types. A plain int converts equally well to int64_t, bool and double
// and is ambiguous, which is why callers write int64_t{5}.
void SetValue(AnyValue& v, int64_t n) { v.set_int_value(n); }
// A string literal would land here, because pointer to bool is a built-in conversion and wins over
// building a std::string. Callers therefore wrap text in std::string.
void SetValue(AnyValue& v, bool b) { v.set_bool_value(b); }
void SetValue(AnyValue& v, double d) { v.set_double_value(d); }

template <typename T>
void Attr(KeyValues* list, const std::string& key, T value) {
  // Appends without looking for the key, so a test can put the same key on a point twice and see
  // which value wins.
  KeyValue* kv = list->Add();
  kv->set_key(key);
  SetValue(*kv->mutable_value(), value);
}

// All metrics go under one resource and one scope, in the given order, which is also the order
// expected of the output.
MetricRequest Request(std::vector<Metric> metrics) {
  MetricRequest req;
  auto* sm = req.add_resource_metrics()->add_scope_metrics();
  for (Metric& m : metrics) *sm->add_metrics() = std::move(m);
  return req;
}

// No data kind is set here. Used alone, the result is a metric without points, from which the
// tests expect neither a help record nor a sample nor a pack.
Metric Named(const std::string& name, const std::string& description = "") {
  Metric m;
  m.set_name(name);
  m.set_description(description);
  return m;
}

// Pass 0 as the time to get a point whose timestamp is unset.
NumberDataPoint IntPoint(int64_t v, uint64_t ns = kPointNs) {
  NumberDataPoint p;
  p.set_as_int(v);
  p.set_time_unix_nano(ns);
  return p;
}
NumberDataPoint DoublePoint(double v, uint64_t ns = kPointNs) {
  NumberDataPoint p;
  p.set_as_double(v);
  p.set_time_unix_nano(ns);
  return p;
}

Metric Gauge(const std::string& name, std::vector<NumberDataPoint> points) {
  Metric m = Named(name, name + " help");
  // The gauge kind is set by the first point added; with an empty list the metric stays without a
  // kind.
  for (auto& p : points) *m.mutable_gauge()->add_data_points() = std::move(p);
  return m;
}

// Takes the offset and the counts of each side and leaves sum, min and zero_count unset, so the
// cases can add just the one they are about.
ExponentialHistogramDataPoint ExpPoint(int32_t scale, int32_t pos_offset, std::vector<uint64_t> pos,
                                       int32_t neg_offset = 0, std::vector<uint64_t> neg = {}) {
  ExponentialHistogramDataPoint p;
  p.set_time_unix_nano(kPointNs);
  p.set_scale(scale);
  p.mutable_positive()->set_offset(pos_offset);
  for (uint64_t c : pos) p.mutable_positive()->add_bucket_counts(c);
  p.mutable_negative()->set_offset(neg_offset);
  for (uint64_t c : neg) p.mutable_negative()->add_bucket_counts(c);
  // The total wraps modulo 2^64: counts 1, 2^64-1 and 7 give 7. Zero counts are not part of it, so
  // a helper that adds them must raise the count as well.
  uint64_t count = 0;
  for (uint64_t c : pos) count += c;
  for (uint64_t c : neg) count += c;
  p.set_count(count);
  return p;
}

// Only right for managers whose Oname is set to web1; the object name comes first and the host
// name last, after all other labels.
const std::string kD = "oname=web1,hostname=host-a";  // the default labels of most tests
constexpr int64_t kT = 1'700'000'000'000;             // the sample time of kPointNs

// --- The handler --------------------------------------------------------------------------------

TEST(MetricHandlerTest, AnEmptyRequestGivesOneEmptyPairAtTheBatchTime) {
  Metrics m;
  // Moves the clock off its start, so the expected time can only come from a reading made while
  // the request is handled.
  m.clock.Set(kStart + 4321);
  m.Handle(MetricRequest());
  Pair p = m.OnlyPair();
  EXPECT_EQ(p.time, m.clock.Now());
  EXPECT_TRUE(p.helps.empty());
  EXPECT_TRUE(p.samples.empty());
  EXPECT_TRUE(m.LoggedPacks().empty());
}

TEST(MetricHandlerTest, GaugeSumAndSummaryBecomeSamples) {
  Metrics m([](config::Config& c) { c.Oname = "web1"; });
  // Carries a time but no value; the sample path still gives a sample for it, with the value 0.
  NumberDataPoint no_value;
  // Moves the point to .923 of the second. Cutting to whole seconds still gives kT, where rounding
  // to the nearest would give the next second.
  no_value.set_time_unix_nano(kPointNs + 800'000'000);  // the same second
  Metric gauge = Gauge("temp", {IntPoint(7), no_value, DoublePoint(2.5)});
  auto* first = gauge.mutable_gauge()->mutable_data_points(0);
  Attr(first->mutable_attributes(), "k1", std::string("a"));
  Attr(first->mutable_attributes(), "n", int64_t{5});
  Attr(first->mutable_attributes(), "ok", true);
  Attr(first->mutable_attributes(), "url", std::string("http://u:secret@h/x"));
  Attr(first->mutable_attributes(), "k1", std::string("b"));  // a key once, its last value

  Metric sum = Named("reqs", "requests");
  // A delta sum is treated like any other: it is announced as a counter and its 0.25 passes
  // through as it is, with no accumulation.
  sum.mutable_sum()->set_aggregation_temporality(proto_metrics::AGGREGATION_TEMPORALITY_DELTA);
  *sum.mutable_sum()->add_data_points() = DoublePoint(0.25);

  Metric summary = Named("lat", "latency");
  auto* sp = summary.mutable_summary()->add_data_points();
  sp->set_time_unix_nano(kPointNs);
  sp->set_count(10);
  sp->set_sum(2.5);
  auto* q = sp->add_quantile_values();
  q->set_quantile(0.5);
  q->set_value(1.0);
  q = sp->add_quantile_values();
  // Quantile labels have two decimals, so 0.999 reads 1.00 while 0.5 reads 0.50.
  q->set_quantile(0.999);
  q->set_value(3.0);
  Attr(sp->mutable_attributes(), "route", std::string("/a"));

  // The metric without data in the middle must leave no trace and must not stop the ones after it.
  m.Handle(Request({gauge, Named("empty"), sum, summary}));
  Pair p = m.OnlyPair();
  EXPECT_EQ(p.helps, (std::vector<std::string>{"temp temp help gauge", "reqs requests counter",
                                               "lat latency summary"}));
  EXPECT_EQ(p.samples, (std::vector<std::string>{
                           "temp [k1=b,n=5,ok=true,url=http://h/x," + kD + "] 7",
                           "temp [" + kD + "] 0",
                           "temp [" + kD + "] 2.5",
                           "reqs [" + kD + "] 0.25",
                           "lat_sum [route=/a," + kD + "] 2.5",
                           "lat_count [route=/a," + kD + "] 10",
                           "lat [route=/a,quantile=0.50," + kD + "] 1",
                           "lat [route=/a,quantile=1.00," + kD + "] 3",
                       }));
  for (const OpenMx& r : p.records) EXPECT_EQ(r.timestamp, kT);
}

TEST(MetricHandlerTest, DefaultLabelsFollowTheSettingAndTheHostName) {
  Metrics m(nullptr, std::nullopt);  // tarvek.oname unset, no host name
  m.Handle(Request({Gauge("g", {IntPoint(1)})}));
  // The two defaults differ when they are missing: an unset object name still gives a label with
  // an empty value, whereas an unreadable host name gives no label.
  EXPECT_EQ(m.OnlyPair().samples, (std::vector<std::string>{"g [oname=] 1"}));
}

TEST(MetricHandlerTest, FallbackPacksPerPointWithTheTwoEmptyPacks) {
  Metrics m([](config::Config& c) { c.OtelMetricOpenMxEnabled = false; });
  // The second point has neither value nor time and the third has a value but time 0, so the
  // fallback's treatment of each gap is visible on its own.
  Metric gauge = Gauge("temp", {IntPoint(7), NumberDataPoint(), DoublePoint(2.5, 0)});
  auto* first = gauge.mutable_gauge()->mutable_data_points(0);
  Attr(first->mutable_attributes(), "host", std::string("h1"));
  Attr(first->mutable_attributes(), "type", std::string("mine"));  // replaces the tag in place
  Attr(first->mutable_attributes(), "ok", true);
  Attr(first->mutable_attributes(), "n", int64_t{-5});
  Attr(first->mutable_attributes(), "d", 1e6);
  // The value of Password is masked with # in the tag while the rest of the connection string
  // stays.
  Attr(first->mutable_attributes(), "db.connection_string", std::string("Password=pw;Server=s"));

  Metric summary = Named("lat");
  auto* sp = summary.mutable_summary()->add_data_points();
  sp->set_time_unix_nano(kPointNs);
  // The field is a signed 64-bit decimal, so this largest unsigned count is expected back as -1.
  sp->set_count(~uint64_t{0});  // the 64 bits as they are
  sp->set_flags(1);
  sp->set_sum(2.5);
  // Both quantiles are written under the same two field names, so the later one replaces the
  // earlier and only 0.99 with 3 is left.
  for (auto [qv, vv] : {std::pair{0.5, 1.0}, std::pair{0.99, 3.0}}) {
    auto* q = sp->add_quantile_values();
    q->set_quantile(qv);
    q->set_value(vv);
  }
  Metric sum = Named("reqs");
  *sum.mutable_sum()->add_data_points() = IntPoint(3);

  m.Handle(Request({gauge, Named("empty"), summary, sum}));
  // With the setting off for the whole request, the collector link still gets its one pair, both
  // packs empty.
  Pair p = m.OnlyPair();
  EXPECT_TRUE(p.helps.empty());
  EXPECT_TRUE(p.samples.empty());

  auto packs = m.Logged();
  // Three gauge points, one summary point and one sum point; the metric without data adds none.
  // The size is checked fatally because the indexes below depend on it.
  ASSERT_EQ(packs.size(), 5u);
  EXPECT_EQ(packs[0]->Category, "temp");
  EXPECT_EQ(packs[0]->GetTime(), 1'700'000'000'123);
  EXPECT_EQ(Entries(*packs[0]->Tags),
            (std::vector<std::string>{"type=text:mine", "host=text:h1", "ok=text:true", "n=dec:-5",
                                      "d=double:1e+06",
                                      "db.connection_string=text:Password=#;Server=s"}));
  EXPECT_EQ(Entries(*packs[0]->Fields), (std::vector<std::string>{"value.i=dec:7"}));
  EXPECT_TRUE(packs[1]->Fields->IsEmpty());  // no value, no field
  EXPECT_EQ(Entries(*packs[1]->Tags), (std::vector<std::string>{"type=text:Gauge"}));
  // A point without a time keeps 0; the batch time is not put in its place.
  EXPECT_EQ(packs[2]->GetTime(), 0);
  EXPECT_EQ(Entries(*packs[2]->Fields), (std::vector<std::string>{"value.i=double:2.5"}));

  EXPECT_EQ(Entries(*packs[3]->Tags), (std::vector<std::string>{"type=text:Summary"}));
  EXPECT_EQ(Entries(*packs[3]->Fields),
            (std::vector<std::string>{"count.i=dec:-1", "flags.i=dec:1", "sum.i=double:2.5",
                                      "quantile.i=double:0.99", "value.i=double:3"}));
  EXPECT_EQ(Entries(*packs[4]->Tags), (std::vector<std::string>{"type=text:Sum"}));
  EXPECT_EQ(Entries(*packs[4]->Fields), (std::vector<std::string>{"value.i=dec:3"}));
  for (const auto& pk : packs) {
    EXPECT_TRUE(pk->Content.empty());
    EXPECT_EQ(pk->Line, 0);
  }
}

TEST(MetricHandlerTest, TheSettingIsReadForEveryMetric) {
  Metrics m([](config::Config& c) { c.OtelMetricOpenMxEnabled = false; });
  // The first metric's pack turns the setting on before the second metric.
  m.on_log = [&m] { m.conf.Set([](config::Config& c) { c.OtelMetricOpenMxEnabled = true; }); };
  // The hook runs while the pack of "off" is handed over, in the middle of the request. The second
  // metric must then take the sample path, so a single reading of the setting for the whole
  // request would fail here.
  m.Handle(Request({Gauge("off", {IntPoint(1)}), Gauge("on", {IntPoint(2)})}));
  EXPECT_EQ(m.Logged().size(), 1u);
  EXPECT_EQ(m.Logged()[0]->Category, "off");
  EXPECT_EQ(m.OnlyPair().helps, (std::vector<std::string>{"on on help gauge"}));
}

TEST(MetricHandlerTest, AFailingSendIsLoggedAndTheNextRequestGoesOn) {
  Metrics m;
  // Throws on the help pack, the first thing sent, so nothing of this request reaches `sent`.
  m.on_send = [](pack::PackPtr) { throw std::runtime_error("link down"); };
  m.Handle(Request({Gauge("g", {IntPoint(1)})}));
  EXPECT_EQ(m.log->LinesWith("KXOTLP0209"),
            (std::vector<std::string>{"KXOTLP0209|panic link down,stack \n"}));
  // Clearing the hook lets the fixture keep packs again. The single pair counted afterwards
  // therefore belongs to the second request, which shows that the exception left the manager
  // usable.
  m.on_send = nullptr;
  m.Handle(Request({Gauge("g", {IntPoint(1)})}));
  EXPECT_EQ(m.Pairs().size(), 1u);
}

// --- Histograms ---------------------------------------------------------------------------------

HistogramDataPoint HistPoint(std::vector<double> bounds, std::vector<uint64_t> counts,
                             uint64_t count) {
  // The lengths of bounds and counts and the total are independent, so a case can pass lists that
  // do not match or a total that differs from the sum of the buckets.
  HistogramDataPoint p;
  p.set_time_unix_nano(kPointNs);
  for (double b : bounds) p.add_explicit_bounds(b);
  for (uint64_t c : counts) p.add_bucket_counts(c);
  p.set_count(count);
  return p;
}

TEST(MetricHandlerTest, ExplicitHistogramSamples) {
  struct Case {
    const char* name;
    HistogramDataPoint point;
    std::vector<std::string> want;
  };
  // The counts 1, 2, 3 come out cumulative: 1 up to 10, 3 up to 100, and 6 for +Inf.
  HistogramDataPoint plain = HistPoint({10, 100}, {1, 2, 3}, 6);
  plain.set_sum(120);
  HistogramDataPoint with_min_max = plain;
  with_min_max.set_min(2);
  with_min_max.set_max(90);
  HistogramDataPoint zero_sum = HistPoint({}, {}, 0);
  zero_sum.set_sum(0);  // present though zero
  const std::string L = "[a=1,";
  // The +Inf bucket takes the point's count and not the running total: with counts 1, 1, 1 and a
  // count of 5, the buckets read 1, 2, 3 and then 5. Sum, min and max give samples only when the
  // point has them, so a sum set to 0 is sent and an unset one is not.
  const std::vector<Case> cases = {
      {"bounds and counts",
       plain,
       {"h_sum " + L + kD + "] 120", "h_count " + L + kD + "] 6",
        "h_bucket " + L + "le=10," + kD + "] 1", "h_bucket " + L + "le=100," + kD + "] 3",
        "h_bucket " + L + "le=+Inf," + kD + "] 6"}},
      {"min and max first",
       with_min_max,
       {"h_max " + L + kD + "] 90", "h_min " + L + kD + "] 2", "h_sum " + L + kD + "] 120",
        "h_count " + L + kD + "] 6", "h_bucket " + L + "le=10," + kD + "] 1",
        "h_bucket " + L + "le=100," + kD + "] 3", "h_bucket " + L + "le=+Inf," + kD + "] 6"}},
      {"no buckets",
       zero_sum,
       {"h_sum " + L + kD + "] 0", "h_count " + L + kD + "] 0",
        "h_bucket " + L + "le=+Inf," + kD + "] 0"}},
      {"%.0f texts: 0.2 and 0.4 both 0, 2.5 to even; the shorter list ends the buckets",
       HistPoint({0.2, 0.4, 2.5, 7}, {1, 1, 1}, 5),
       {"h_count " + L + kD + "] 5", "h_bucket " + L + "le=0," + kD + "] 1",
        "h_bucket " + L + "le=0," + kD + "] 2", "h_bucket " + L + "le=2," + kD + "] 3",
        "h_bucket " + L + "le=+Inf," + kD + "] 5"}},
      {"an explicit +Inf bound is the one +Inf bucket",
       HistPoint({10, INFINITY}, {1, 2, 0}, 3),
       {"h_count " + L + kD + "] 3", "h_bucket " + L + "le=10," + kD + "] 1",
        "h_bucket " + L + "le=+Inf," + kD + "] 3"}},
      {"an explicit +Inf bound without the overflow count",
       HistPoint({10, INFINITY}, {1, 2}, 3),
       {"h_count " + L + kD + "] 3", "h_bucket " + L + "le=10," + kD + "] 1",
        "h_bucket " + L + "le=+Inf," + kD + "] 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Metrics m([](config::Config& conf) { conf.Oname = "web1"; });
    Metric h = Named("h", "sizes");
    *h.mutable_histogram()->add_data_points() = c.point;
    // The attribute goes on the metric's own copy of the point, so the table stays as it is; it
    // shows that every sample of a histogram carries the attributes ahead of le.
    Attr(h.mutable_histogram()->mutable_data_points(0)->mutable_attributes(), "a", int64_t{1});
    m.Handle(Request({h}));
    Pair p = m.OnlyPair();
    EXPECT_EQ(p.helps, (std::vector<std::string>{"h sizes histogram"}));
    EXPECT_EQ(p.samples, c.want);
  }
}

TEST(MetricHandlerTest, ExponentialHistogramSamples) {
  // The order differs from explicit histograms: buckets first, then count and sum, and the sum is
  // sent as 0 even when the point has none.
  struct Case {
    const char* name;
    ExponentialHistogramDataPoint point;
    std::vector<std::string> want;  // after the help record
  };
  auto with_min = [](ExponentialHistogramDataPoint p, double min) {
    p.set_min(min);
    return p;
  };
  auto with_sum = [](ExponentialHistogramDataPoint p, double sum) {
    p.set_sum(sum);
    return p;
  };
  // Raises the total along with the zeros, as the count covers them. The case with 2 in a bucket
  // and 5 zeros thus ends at 7 in +Inf and in the count.
  auto with_zero = [](ExponentialHistogramDataPoint p, uint64_t zeros) {
    p.set_zero_count(zeros);
    p.set_count(p.count() + zeros);
    return p;
  };
  // At scale 0 the indexes 0 and 1 have the bounds 2^0 and 2^1, so the cumulative counts are 1 at
  // 1.00 and 3 at 2.00.
  const ExponentialHistogramDataPoint base = ExpPoint(0, 0, {1, 2});
  const std::string D = "," + kD + "] ";
  // Only a min above zero multiplies the bounds; 0 or -3 would collapse or flip them. A negative
  // bucket k sits at index offset - k - 1, so offset 0 gives 2^-1. At scale -1 the base is 4:
  // index 511 gives 2^1022, while 512 gives 2^1024, which no double holds, so its count shows up
  // only in +Inf.
  const std::vector<Case> cases = {
      {"scale 0, no min: bounds 1 and 2",
       with_sum(base, 4.5),
       {"e_bucket [le=1.00" + D + "1", "e_bucket [le=2.00" + D + "3", "e_bucket [le=+Inf" + D + "3",
        "e_count [" + kD + "] 3", "e_sum [" + kD + "] 4.5"}},
      {"min 0.5 is the factor",
       with_min(base, 0.5),
       {"e_bucket [le=0.50" + D + "1", "e_bucket [le=1.00" + D + "3", "e_bucket [le=+Inf" + D + "3",
        "e_count [" + kD + "] 3", "e_sum [" + kD + "] 0"}},
      {"min 0 keeps the factor 1",
       with_min(base, 0),
       {"e_bucket [le=1.00" + D + "1", "e_bucket [le=2.00" + D + "3", "e_bucket [le=+Inf" + D + "3",
        "e_count [" + kD + "] 3", "e_sum [" + kD + "] 0"}},
      {"min -3 keeps the factor 1",
       with_min(base, -3),
       {"e_bucket [le=1.00" + D + "1", "e_bucket [le=2.00" + D + "3", "e_bucket [le=+Inf" + D + "3",
        "e_count [" + kD + "] 3", "e_sum [" + kD + "] 0"}},
      {"a negative bucket at 2^-1",
       ExpPoint(0, 0, {}, 0, {4}),
       {"e_bucket [le=0.50" + D + "4", "e_bucket [le=+Inf" + D + "4", "e_count [" + kD + "] 4",
        "e_sum [" + kD + "] 0"}},
      {"a positive and a negative bucket on one bound are one bucket",
       ExpPoint(0, -1, {5, 1}, 0, {4}),
       {"e_bucket [le=0.50" + D + "9", "e_bucket [le=1.00" + D + "10",
        "e_bucket [le=+Inf" + D + "10", "e_count [" + kD + "] 10", "e_sum [" + kD + "] 0"}},
      {"zero_count is in no bucket, only in the count",
       with_zero(ExpPoint(1, 0, {2}), 5),
       {"e_bucket [le=1.00" + D + "2", "e_bucket [le=+Inf" + D + "7", "e_count [" + kD + "] 7",
        "e_sum [" + kD + "] 0"}},
      {"bounds past the largest double are the +Inf bucket",
       ExpPoint(-1, 511, {1, 1, 1}),
       {"e_bucket [le=" + Sprintf("%.2f", std::ldexp(1.0, 1022)) + D + "1",
        "e_bucket [le=+Inf" + D + "3", "e_count [" + kD + "] 3", "e_sum [" + kD + "] 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Metrics m([](config::Config& conf) { conf.Oname = "web1"; });
    Metric e = Named("e", "sizes");
    *e.mutable_exponential_histogram()->add_data_points() = c.point;
    m.Handle(Request({e}));
    Pair p = m.OnlyPair();
    EXPECT_EQ(p.helps, (std::vector<std::string>{"e sizes histogram"}));
    EXPECT_EQ(p.samples, c.want);
    for (const OpenMx& r : p.records) EXPECT_EQ(r.timestamp, kT);
  }
}

TEST(MetricHandlerTest, HistogramFallbacks) {
  Metrics m([](config::Config& c) { c.OtelMetricOpenMxEnabled = false; });
  Metric h = Named("h");
  // Neither the bounds, the bucket counts nor the total of 3 appear among the expected fields; an
  // explicit histogram falls back to sum, min and max alone.
  HistogramDataPoint hp = HistPoint({1}, {1, 2}, 3);
  hp.set_sum(3.5);
  *h.mutable_histogram()->add_data_points() = hp;
  // Adding to a point was done by copy, so the same variable can gain min and max for the second
  // point without changing the first.
  hp.set_min(1);
  hp.set_max(2);
  *h.mutable_histogram()->add_data_points() = hp;
  Metric e = Named("e");
  // Bucket counts travel as text, so 2^64-1 keeps its unsigned value here, unlike a summary's
  // count, which turns into -1.
  ExponentialHistogramDataPoint ep = ExpPoint(0, 3, {1, ~uint64_t{0}}, -2, {7});
  Attr(ep.mutable_attributes(), "type", std::string("t"));
  *e.mutable_exponential_histogram()->add_data_points() = ep;
  m.Handle(Request({h, e}));

  auto packs = m.Logged();
  ASSERT_EQ(packs.size(), 3u);
  EXPECT_EQ(Entries(*packs[0]->Tags), (std::vector<std::string>{"type=text:Histogram"}));
  EXPECT_EQ(Entries(*packs[0]->Fields), (std::vector<std::string>{"sum.i=double:3.5"}));
  EXPECT_EQ(Entries(*packs[1]->Fields),
            (std::vector<std::string>{"max.i=double:2", "min.i=double:1", "sum.i=double:3.5"}));
  EXPECT_EQ(packs[2]->Category, "e");
  EXPECT_EQ(Entries(*packs[2]->Tags), (std::vector<std::string>{"type=text:t"}));
  EXPECT_EQ(Entries(*packs[2]->Fields),
            (std::vector<std::string>{"negative_bucket_count.i=texts:[7]",
                                      "positive_bucket_count.i=texts:[1 18446744073709551615]"}));
}

// --- Bounds -------------------------------------------------------------------------------------

TEST(MetricHandlerTest, IndexToUpperBoundOnExactPowers) {
  // The bound is factor x 2^(index x 2^-scale). For index 3 at scale -1 that is 2^(3 x 2) = 64;
  // for index 5 at scale 0 with factor 0.5 it is 32 x 0.5 = 16.
  struct Case {
    int32_t index, scale;
    double factor, want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The later rows sit at the edges of a double: 2^1023 still fits and 2^1024 is infinite, 2^-1075
  // rounds to 0, and at scale 2000 the exponent vanishes, leaving 1. The INT32_MIN scales check
  // that negating the scale does not overflow.
  const std::vector<Case> cases = {
      {0, 0, 1, 1},
      {1, 0, 1, 2},
      {-1, 0, 1, 0.5},
      {3, -1, 1, 64},
      {2, 1, 1, 2},
      {4, 2, 1, 2},
      {-4, 2, 1, 0.5},
      {5, 0, 0.5, 16},
      {1023, 0, 1, 0x1p1023},
      {1024, 0, 1, inf},
      {-1075, 0, 1, 0},
      {1, -10, 1, 0x1p1023 * 2},
      {7, 2000, 1, 1},
      {INT32_MIN, INT32_MIN, 1, 0},
      {INT32_MAX, INT32_MIN, 1, inf},
  };
  // Compared exactly, without a tolerance: the finite expected values are powers of two or zero,
  // which a double represents without error.
  for (const Case& c : cases) {
    EXPECT_EQ(OTLPManager::IndexToUpperBound(c.index, c.scale, c.factor), c.want)
        << c.index << " " << c.scale << " " << c.factor;
  }
  // 0 x 2^(huge) and inf x 2^(-huge) have no value.
  EXPECT_TRUE(std::isnan(OTLPManager::IndexToUpperBound(0, -1100, 1)));
  // NaN equals nothing, itself included, so these inputs cannot be rows of the table above.
  EXPECT_TRUE(std::isnan(OTLPManager::IndexToUpperBound(-2000, 0, inf)));
}

// The buckets as the point's map-and-sort reading gives them: a map of every finite bound.
std::vector<std::pair<double, uint64_t>> SortedBuckets(const ExponentialHistogramDataPoint& p,
                                                       const std::function<double(int32_t)>& f) {
  // Equal bounds from either side meet under one key and their counts add up modulo 2^64. A bucket
  // with count 0 still makes an entry, so the merge has to report it too.
  std::map<double, uint64_t> map;
  for (int k = 0; k < p.positive().bucket_counts_size(); ++k) {
    // Unsigned arithmetic makes the index wrap instead of overflowing a signed integer: offset
    // INT32_MAX with k = 1 gives INT32_MIN.
    const double b = f(static_cast<int32_t>(static_cast<uint32_t>(p.positive().offset()) +
                                            static_cast<uint32_t>(k)));
    // Infinite bounds belong to the +Inf bucket, and a NaN key would break the map's ordering.
    if (std::isfinite(b)) map[b] += p.positive().bucket_counts(k);
  }
  for (int k = 0; k < p.negative().bucket_counts_size(); ++k) {
    // The negative side runs downwards: offset 0 gives the indexes -1, -2 and so on, and offset
    // INT32_MIN wraps to INT32_MAX at once.
    const double b = f(static_cast<int32_t>(static_cast<uint32_t>(p.negative().offset()) -
                                            static_cast<uint32_t>(k) - 1u));
    if (std::isfinite(b)) map[b] += p.negative().bucket_counts(k);
  }
  return {map.begin(), map.end()};
}

// Records the buckets in the order ExponentialBuckets reports them, so comparing with the sorted
// model checks ascending order and that no bound is reported twice.
std::vector<std::pair<double, uint64_t>> Merged(const ExponentialHistogramDataPoint& p,
                                                const std::function<double(int32_t)>& f) {
  std::vector<std::pair<double, uint64_t>> out;
  OTLPManager::ExponentialBuckets(p, f, [&out](double b, uint64_t c) { out.emplace_back(b, c); });
  return out;
}

TEST(MetricHandlerTest, BucketMergeEqualsMapAndSort) {
  // The fixed seed gives the same rounds on every run, so a failure can be repeated.
  std::mt19937_64 rng(38);
  // Besides small values, the offsets lie near both ends of int32, where the indexes wrap within a
  // few buckets, and near -1074 and 1020, where bounds at scale 0 leave the range of a double.
  const int32_t offsets[] = {0,     -3,  5, INT32_MAX, INT32_MAX - 4, INT32_MIN, INT32_MIN + 3,
                             -1074, 1020};
  // From coarse to very fine: at 1100 all these indexes share one bound, and at -1100 or INT32_MIN
  // almost every bound is 0, infinite or NaN.
  const int32_t scales[] = {0, 1, 3, -1, -3, 20, 60, 1100, -1100, INT32_MIN};
  const double factors[] = {1, 0.5, 3, 1e-300, 1e300, std::numeric_limits<double>::infinity()};
  for (int round = 0; round < 3000; ++round) {
    ExponentialHistogramDataPoint p;
    const int32_t scale = scales[rng() % std::size(scales)];
    const double factor = factors[rng() % std::size(factors)];
    p.mutable_positive()->set_offset(offsets[rng() % std::size(offsets)]);
    p.mutable_negative()->set_offset(offsets[rng() % std::size(offsets)]);
    // Draws 0 to 11 buckets, so one side or both may be empty. The limit is drawn once, at the
    // start of the loop.
    for (int k = static_cast<int>(rng() % 12); k > 0; --k) {
      // About a quarter of the counts lie just below 2^64, so merging two of them wraps and must
      // wrap as in the model.
      p.mutable_positive()->add_bucket_counts(rng() % 4 == 0 ? ~uint64_t{0} - rng() % 3
                                                             : rng() % 9);
    }
    for (int k = static_cast<int>(rng() % 12); k > 0; --k) {
      p.mutable_negative()->add_bucket_counts(rng() % 9);
    }
    auto f = [scale, factor](int32_t i) {
      return OTLPManager::IndexToUpperBound(i, scale, factor);
    };
    // Fatal, so the first mismatch ends the test with the scale, factor and offsets needed to
    // rebuild the round.
    ASSERT_EQ(Merged(p, f), SortedBuckets(p, f))
        << "scale " << scale << " factor " << factor << " offsets " << p.positive().offset() << " "
        << p.negative().offset();
  }
  // A bound function out of order (and with NaN) is served all the same.
  ExponentialHistogramDataPoint p = ExpPoint(0, INT32_MAX - 2, {1, 2, 3, 4, 5, 6}, 2, {7, 8, 9});
  // Multiplying by an odd constant scatters neighbouring indexes, and the remainders leave only
  // the bounds 0 to 3 and NaN. Index 1 gives 1 while 0 and -1 give NaN, so counts must be gathered
  // from buckets that are not neighbours. The positive side also wraps past INT32_MAX after three
  // buckets.
  auto scrambled = [](int32_t i) {
    const uint32_t u = static_cast<uint32_t>(i) * 2654435761u;
    return u % 5 == 0 ? std::nan("") : static_cast<double>(u % 4);
  };
  EXPECT_EQ(Merged(p, scrambled), SortedBuckets(p, scrambled));
}

TEST(MetricHandlerTest, SeventyThousandPointsLeaveInThreePairs) {
  Metrics m;
  Metric g = Named("g");
  for (int i = 0; i < 70000; ++i) *g.mutable_gauge()->add_data_points() = IntPoint(i);
  m.Handle(Request({g}));
  const std::vector<Pair> pairs = m.Pairs();
  // A pack holds at most 32767 records, so 70000 points split into 32767 + 32767 + 4466.
  ASSERT_EQ(pairs.size(), 3u);
  // The help record is sent once, with the first samples of its metric, and is not repeated when
  // the samples run on into further pairs.
  EXPECT_EQ(pairs[0].helps.size(), 1u);
  EXPECT_EQ(pairs[1].helps.size(), 0u);
  EXPECT_EQ(pairs[2].helps.size(), 0u);
  EXPECT_EQ(pairs[0].records.size(), 32767u);
  EXPECT_EQ(pairs[1].records.size(), 32767u);
  EXPECT_EQ(pairs[2].records.size(), 4466u);
  // Each point's value is its index, so one running counter across all pairs reveals a lost,
  // doubled or reordered sample at a pack border.
  double next = 0;  // each sample once, in order
  for (const Pair& p : pairs) {
    for (const OpenMx& r : p.records) ASSERT_EQ(r.val, next++);
  }
}

// --- Caps ---------------------------------------------------------------------------------------

std::string CapsLine(int labels, int samples, int dropped) {
  // The one line expected for a request that met a cap. Its numbers count points, not the labels
  // or samples left out.
  return "KXOTLP0213|open-metrics caps: points with attribute labels cut " +
         std::to_string(labels) + ", points with samples cut " + std::to_string(samples) +
         ", points dropped for the request's label bytes " + std::to_string(dropped);
}

TEST(MetricHandlerTest, AttributeLabelsAreCappedInCountAndBytesWhileSeriesAndDefaultsStay) {
  Metrics m([](config::Config& c) { c.Oname = "web1"; });
  // Point 0 gets too many attributes, point 1 one that is too big, and point 2 exactly what is
  // allowed; the histogram shows the same cap next to a series label.
  Metric g = Gauge("g", {IntPoint(1), IntPoint(2), IntPoint(3)});
  Metric h = Named("h");
  *h.mutable_histogram()->add_data_points() = HistPoint({5}, {1, 1}, 2);
  for (int i = 0; i < 300; ++i) {
    Attr(g.mutable_gauge()->mutable_data_points(0)->mutable_attributes(), "a" + std::to_string(i),
         int64_t{i});
    Attr(h.mutable_histogram()->mutable_data_points(0)->mutable_attributes(),
         "a" + std::to_string(i), int64_t{i});
  }
  // A label too large for the bytes left is dropped whole; a later one that fits still comes.
  KeyValues* second = g.mutable_gauge()->mutable_data_points(1)->mutable_attributes();
  Attr(second, "a", std::string("1"));
  // The label before it has used some bytes and the key counts as well, so this value alone is
  // already too large.
  Attr(second, "big", std::string(kMaxSampleLabelBytes, 'x'));
  Attr(second, "z", std::string("2"));
  // Exactly the bytes allowed.
  Attr(g.mutable_gauge()->mutable_data_points(2)->mutable_attributes(), "k",
       std::string(kMaxSampleLabelBytes - 1, 'y'));
  m.Handle(Request({g, h}));

  Pair p = m.OnlyPair();
  // The histogram point has no sum, min or max, so it gives h_count, le=5 and le=+Inf, which are
  // the records 3 to 5.
  ASSERT_EQ(p.records.size(), 6u);  // three gauge points, h_count, two buckets
  for (size_t r : {0, 3, 4, 5}) {
    const std::vector<Label>& labels = p.records[r].label;
    // Only the two bucket records carry le. It comes on top of the attribute cap, as do the two
    // defaults, so the cap cannot push out the labels that identify a series.
    const size_t series = r >= 4 ? 1 : 0;
    ASSERT_EQ(labels.size(), kMaxSampleLabels + series + 2) << p.records[r].Metric;
    EXPECT_EQ(labels[kMaxSampleLabels - 1].ToString(), "a63=63");
    EXPECT_EQ(labels.back().ToString(), "hostname=host-a");
  }
  EXPECT_EQ(p.records[4].label[kMaxSampleLabels].ToString(), "le=5");
  EXPECT_EQ(p.samples[1], "g [a=1,z=2," + kD + "] 2");
  ASSERT_EQ(p.records[2].label.size(), 3u);
  // The one-letter key plus this value make exactly the cap, which shows that the limit is
  // inclusive and that the equals sign is not counted.
  EXPECT_EQ(p.records[2].label[0].Value.size(), kMaxSampleLabelBytes - 1);
  // Three points lost labels: the first two gauge points and the histogram point. The last counts
  // once although it gives three samples.
  EXPECT_EQ(m.log->LinesWith("KXOTLP0213"), std::vector<std::string>{CapsLine(3, 0, 0)});
  EXPECT_TRUE(m.log->LinesWith("KXOTLP0212").empty());
}

// A point gives at most kMaxPointSamples samples: its fixed ones, then its lowest buckets or its
// first quantiles; the cumulative counts stay right, what is left out falls into "+Inf".
TEST(MetricHandlerTest, APointGivesAtMostTheSampleCap) {
  // Gives max, min, sum, count and +Inf besides its 2000 buckets. The +Inf sample must still say
  // 2000 when the upper buckets are left out.
  HistogramDataPoint explicit_point = HistPoint({}, {}, 2000);
  for (int i = 0; i < 2000; ++i) {
    explicit_point.add_explicit_bounds(i);
    explicit_point.add_bucket_counts(1);
  }
  explicit_point.set_min(0);
  explicit_point.set_max(1999);
  explicit_point.set_sum(1999000);
  // The 1019 buckets and the five other samples make 1024, the cap itself, so nothing may be left
  // out or logged.
  HistogramDataPoint at_the_cap = HistPoint({}, {}, 1019);
  for (int i = 0; i < 1019; ++i) {
    at_the_cap.add_explicit_bounds(i);
    at_the_cap.add_bucket_counts(1);
  }
  at_the_cap.set_min(0);
  at_the_cap.set_max(1018);
  at_the_cap.set_sum(1);
  SummaryDataPoint summary;
  // Sum and count take two of the 1024 places, so the quantiles 0 to 1021 remain and the last
  // sample has the value 1021. The quantiles themselves are unset and read 0.00.
  for (int i = 0; i < 2000; ++i) summary.add_quantile_values()->set_value(i);
  // 2000 distinct bounds; and 2000 buckets on 1000 bounds, positive and negative side alike.
  const ExponentialHistogramDataPoint exponential =
      ExpPoint(0, -1000, std::vector<uint64_t>(2000, 1));
  // The positive side covers the indexes 0 to 999 and the negative side 999 down to 0, so each
  // bound holds 2. With +Inf, count and sum that is 1003 samples: the cap applies to merged
  // bounds, not to the 2000 raw buckets.
  const ExponentialHistogramDataPoint merged =
      ExpPoint(0, 0, std::vector<uint64_t>(1000, 1), 1000, std::vector<uint64_t>(1000, 1));

  struct Case {
    const char* name;
    std::function<Metric()> metric;
    size_t samples;
    std::string first, last;
    // How many points the log line must report as shortened; 0 means that no line may appear.
    int cut;
  };
  // The builders refer to the local points above and make a new metric when called, so they must
  // run before this test returns.
  const Case cases[] = {
      {"explicit",
       [&] {
         Metric h = Named("h");
         *h.mutable_histogram()->add_data_points() = explicit_point;
         return h;
       },
       kMaxPointSamples, "h_max [" + kD + "] 1999", "h_bucket [le=+Inf," + kD + "] 2000", 1},
      {"explicit at the cap",
       [&] {
         Metric h = Named("h");
         *h.mutable_histogram()->add_data_points() = at_the_cap;
         return h;
       },
       kMaxPointSamples, "h_max [" + kD + "] 1018", "h_bucket [le=+Inf," + kD + "] 1019", 0},
      {"summary",
       [&] {
         Metric s = Named("s");
         *s.mutable_summary()->add_data_points() = summary;
         return s;
       },
       kMaxPointSamples, "s_sum [" + kD + "] 0", "s [quantile=0.00," + kD + "] 1021", 1},
      {"exponential",
       [&] {
         Metric e = Named("e");
         *e.mutable_exponential_histogram()->add_data_points() = exponential;
         return e;
       },
       kMaxPointSamples, "e_bucket [le=0.00," + kD + "] 1", "e_sum [" + kD + "] 0", 1},
      {"exponential, merged within the cap",
       [&] {
         Metric e = Named("e");
         *e.mutable_exponential_histogram()->add_data_points() = merged;
         return e;
       },
       1003, "e_bucket [le=1.00," + kD + "] 2", "e_sum [" + kD + "] 0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Metrics m([](config::Config& conf) { conf.Oname = "web1"; });
    m.Handle(Request({c.metric()}));
    Pair p = m.OnlyPair();
    ASSERT_EQ(p.samples.size(), c.samples);
    EXPECT_EQ(p.samples.front(), c.first);
    EXPECT_EQ(p.samples.back(), c.last);
    EXPECT_EQ(m.log->LinesWith("KXOTLP0213"),
              c.cut ? std::vector<std::string>{CapsLine(0, 1, 0)} : std::vector<std::string>{});
  }
}

// However its points are shaped, a request's samples carry a bounded amount of labels: the points
// that would pass it are dropped whole, and the next request starts afresh.
TEST(MetricHandlerTest, PointsPastTheRequestsLabelBytesAreDroppedWhole) {
  // Enough points to pass kMaxRequestLabelBytes, so the last ones have to be dropped.
  constexpr int kPoints = 17000;  // each point's sample carries some 4 kB of labels
  Metrics m([](config::Config& c) { c.Oname = "web1"; });
  Metric g = Named("g");
  for (int i = 0; i < kPoints; ++i) {
    NumberDataPoint* p = g.mutable_gauge()->add_data_points();
    *p = IntPoint(i);
    Attr(p->mutable_attributes(), "k", std::string(4000, 'v'));
  }
  size_t samples = 0;
  double next = 0;
  bool in_order = true;
  // Counts and lets go of each pack as it comes, so the many megabytes of labels are not all held.
  // Help packs fail the cast and are skipped.
  m.on_send = [&](pack::PackPtr p) {
    if (auto* s = dynamic_cast<OpenMxPack*>(p.get())) {
      for (const OpenMx& r : s->GetRecords()) {
        // Values must follow each other from 0 without a gap, so what is kept is the beginning of
        // the request.
        in_order = in_order && r.val == next++;
        ++samples;
      }
    }
  };
  m.Handle(Request({g}));
  EXPECT_TRUE(in_order);
  // A sample costs its 4001 bytes of attribute plus the short default labels, which puts it
  // between 4000 and 4200 bytes. The number kept must lie between the two quotients.
  EXPECT_GT(samples, size_t{kMaxRequestLabelBytes / 4200});
  EXPECT_LT(samples, size_t{kMaxRequestLabelBytes / 4000});
  // Kept and dropped points together must make up all of them, reported in one line for the whole
  // request.
  EXPECT_EQ(m.log->LinesWith("KXOTLP0213"),
            std::vector<std::string>{CapsLine(0, 0, kPoints - static_cast<int>(samples))});

  // The hook holds these counters by reference, so they are reset before it sees the second
  // request.
  samples = 0;
  next = 0;
  m.Handle(Request({Gauge("after", {IntPoint(0)})}));
  // The small request arrives complete only if the bytes used by the first one were given back.
  EXPECT_EQ(samples, 1u);
}

TEST(MetricHandlerTest, AFourMegabyteExponentialPointGivesTheSampleCapWithinTheMemoryBound) {
  // 2,000,000 buckets of two-byte counts at scale 20: every bucket its own bound. Under the
  // sanitizers, whose allocator keeps its own books, a tenth of it.
  constexpr int kBuckets = kSanitized ? 200'000 : 2'000'000;
  MetricRequest req;
  {
    // The metric lives in its own block so that it is freed before the memory baseline is taken;
    // only the request is left.
    Metric e = Named("e");
    ExponentialHistogramDataPoint* p = e.mutable_exponential_histogram()->add_data_points();
    p->set_time_unix_nano(kPointNs);
    p->set_scale(20);
    // Centres the indexes on 0. At scale 20 the exponents then stay within one of zero, so every
    // bound is finite and none is lost to +Inf.
    p->mutable_positive()->set_offset(-kBuckets / 2);
    p->mutable_positive()->mutable_bucket_counts()->Reserve(kBuckets);
    // Counts from 128 to 1127 take two bytes each as varints, which brings 2,000,000 buckets to
    // about 4 MB.
    for (int k = 0; k < kBuckets; ++k) p->mutable_positive()->add_bucket_counts(128 + k % 1000);
    p->set_count(999);
    req = Request({e});
  }
  const size_t request_bytes = req.ByteSizeLong();
  // Checks the test's own input: between 3900 kB and 4 MB, with the smaller sanitizer request
  // scaled up by ten.
  EXPECT_GT(request_bytes * (kSanitized ? 10 : 1), size_t{3900} << 10);
  EXPECT_LE(request_bytes * (kSanitized ? 10 : 1), size_t{4} << 20);

  Metrics m;
  size_t packs = 0, samples = 0, largest = 0;
  int64_t peak = 0;
  double last_total = 0;
  bool ascending = true;
  // Read after the request and the manager exist, so their memory is not charged to the handling.
  const int64_t before = AllocatedBytes();
  m.on_send = [&](pack::PackPtr p) {
    // Sampled when a pack leaves, while its records are still held. The inner minimum keeps a
    // reading below the starting one from counting as negative growth.
    peak = std::max(peak, AllocatedBytes() - std::min(before, AllocatedBytes()));
    ++packs;
    if (auto* s = dynamic_cast<OpenMxPack*>(p.get())) {
      const auto& records = s->GetRecords();
      samples += records.size();
      largest = std::max(largest, records.size());
      for (const OpenMx& r : records) {
        // The point has no attributes, so le is the first label. The +Inf bucket is skipped
        // because it carries the point's count of 999, far below the running totals.
        if (r.Metric != "e_bucket" || r.label[0].Value == "+Inf") continue;
        // Each bucket adds at least 128, so cumulative counts in the right order must rise
        // strictly.
        ascending = ascending && r.val > last_total;
        last_total = r.val;
      }
    }
  };  // nothing kept
  // Moved, because a copy of the bucket counts, some 16 MB at eight bytes each, would count
  // towards the peak.
  m.Handle(std::move(req));

  EXPECT_EQ(samples, kMaxPointSamples);
  EXPECT_EQ(packs, 2u);
  EXPECT_EQ(largest, kMaxPointSamples);
  EXPECT_TRUE(ascending);
  // Ends the test here, after the checks on packs and samples, which hold under the sanitizers as
  // well.
  if (kSanitized) GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
  // The buckets are walked by cursors, never collected: a map of the bounds would take over 90 MB.
  EXPECT_LT(peak, int64_t{32} << 20);
}

// --- ToValue ------------------------------------------------------------------------------------

TEST(MetricHandlerTest, ToValueTable) {
  // The last one stays unset on purpose; it is expected as the text <nil>.
  AnyValue text, integer, dbl, flag, bytes, list, kv, empty;
  text.set_string_value("abc");
  integer.set_int_value(-7);
  dbl.set_double_value(1.5e-5);
  flag.set_bool_value(true);
  bytes.set_bytes_value(std::string("\x01\x02", 2));
  list.mutable_array_value()->add_values()->set_string_value("a");
  list.mutable_array_value()->add_values()->set_int_value(1);
  // The keys go in as b, then a, while the expected text lists a first: map entries are written in
  // key order.
  auto* e1 = kv.mutable_kvlist_value()->add_values();
  e1->set_key("b");
  e1->mutable_value()->set_string_value("x");
  auto* e2 = kv.mutable_kvlist_value()->add_values();
  e2->set_key("a");
  e2->mutable_value()->set_int_value(1);

  // A value that already has the right type must come back as the same object, so the pointers are
  // compared and not the contents.
  const value::ValuePtr same = value::NewTextValue("kept");
  EXPECT_EQ(OTLPManager::ToValue(same), same);
  // Integers become decimals, and the largest uint64_t turns into -1 because a decimal is signed;
  // uint16_t is the exception among them and becomes text. Booleans become text too, and a float
  // keeps its own kind instead of widening to double. The literal "t" makes sure that a character
  // pointer is not taken for a boolean.
  const std::vector<std::pair<value::ValuePtr, std::string>> cases = {
      {OTLPManager::ToValue("t"), "text:t"},
      {OTLPManager::ToValue(std::string("s")), "text:s"},
      {OTLPManager::ToValue(int16_t{-2}), "dec:-2"},
      {OTLPManager::ToValue(int32_t{-3}), "dec:-3"},
      {OTLPManager::ToValue(uint32_t{4294967295u}), "dec:4294967295"},
      {OTLPManager::ToValue(int64_t{-5}), "dec:-5"},
      {OTLPManager::ToValue(~uint64_t{0}), "dec:-1"},
      {OTLPManager::ToValue(size_t{9}), "dec:9"},
      {OTLPManager::ToValue(1.5f), "float:1.5"},
      {OTLPManager::ToValue(2.5), "double:2.5"},
      {OTLPManager::ToValue(true), "text:true"},
      {OTLPManager::ToValue(uint16_t{6}), "text:6"},
      {OTLPManager::ToValue(text), "text:abc"},
      {OTLPManager::ToValue(integer), "dec:-7"},
      {OTLPManager::ToValue(dbl), "double:1.5e-05"},
      {OTLPManager::ToValue(flag), "text:true"},
      {OTLPManager::ToValue(bytes), "text:[1 2]"},
      {OTLPManager::ToValue(list), "text:[a 1]"},
      {OTLPManager::ToValue(kv), "text:map[a:1 b:x]"},
      {OTLPManager::ToValue(empty), "text:<nil>"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Describe(cases[i].first), cases[i].second) << "case " << i;
  }
}

}  // namespace
}  // namespace tarvek::agent::otlp
