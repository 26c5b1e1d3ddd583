#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "agent/otlp/attributes.h"
#include "agent/otlp/otlp_manager.h"
#include "common/base/format.h"
#include "common/lang/pack/stat_error_pack.h"
#include "common/util/hash/hash.h"
#include "common/util/urlutil/url.h"
#include "tests/agent/otlp/attr_values.h"
#include "tests/agent/otlp/manager_fixture.h"
#include "tests/agent/trace/trace_env_fixture.h"

namespace tarvek::agent::otlp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace ::tarvek::agent::otlp::testing;  // NOLINT: the value builders

constexpr int64_t kStart = 1'700'000'000'000;  // the transaction's start, ms
constexpr uint64_t kNanos = 1'000'000;

// Keeps every line as "<code-or-level> <values joined>"; Debug can be made to fail.
class LineLogger final : public logger::Logger {
 public:
  std::vector<std::string> Lines() const {
    MutexLock l(mu_);
    return lines_;
  }
  void Clear() {
    MutexLock l(mu_);
    lines_.clear();
  }
  // A Debug line holding this text raises instead of being kept.
  void FailDebugOn(std::string text) {
    MutexLock l(mu_);
    fail_on_ = std::move(text);
  }

  void SetLevel(int64_t) override {}
  void DoDebug(Values values) override {
    const std::string line = Join(values);
    {
      MutexLock l(mu_);
      if (!fail_on_.empty() && line.find(fail_on_) != std::string::npos) {
        throw std::runtime_error("debug line refused");
      }
    }
    Keep("DEBUG", line);
  }
  void DoDebugf(std::string_view text) override { Keep("DEBUG", text); }
  void DoError(Values values) override { Keep("ERROR", Join(values)); }
  void DoErrorf(std::string_view text) override { Keep("ERROR", text); }
  void DoInfo(Values values) override { Keep("INFO", Join(values)); }
  void DoInfof(std::string_view text) override { Keep("INFO", text); }
  void DoInfoln(Values values) override { Keep("INFO", Join(values)); }
  void DoPrintf(std::string_view code, std::string_view text) override { Keep(code, text); }
  void DoPrintln(std::string_view code, Values values) override { Keep(code, Join(values)); }
  void DoWarn(Values values) override { Keep("WARN", Join(values)); }
  void DoWarnf(std::string_view text) override { Keep("WARN", text); }

 private:
  static std::string Join(Values values) {
    std::string out;
    for (const FmtArg& v : values) out += SprintfArgs("%v", Values(&v, 1));
    return out;
  }
  void Keep(std::string_view code, std::string_view text) {
    MutexLock l(mu_);
    lines_.push_back(std::string(code) + " " + std::string(text));
  }

  mutable Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  std::string fail_on_ GUARDED_BY(mu_);
};

// One manager for the whole suite (its workers take a second to stop), on a test env with the
// transaction api, the dictionary offers and the log lines captured.
// Application type 10: the collectors keep the indexes the steps were given when they are read.
void OtlpApp(config::Config& c) { c.AppType = 10; }

struct StepsEnv : trace::testing::TraceEnvFixture, ManagerParts {
  StepsEnv() : TraceEnvFixture(OtlpApp, kStart), ManagerParts(this) {}

  OTLPManagerEnv ManagerEnv() {
    OTLPManagerEnv e = Env();
    e.next_txid = [this] { return next_txid.fetch_add(1); };
    return e;
  }

  std::atomic<int64_t> next_txid{1000};
  std::shared_ptr<LineLogger> log = std::make_shared<LineLogger>();
  OTLPManager manager{ManagerEnv(), {WithLogger(log)}};
};

class StepsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { env_ = new StepsEnv(); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    env_->stat_error.Send(1);  // errors of earlier tests leave the table
    env_->ClearCaptures();
    env_->log->Clear();
    env_->log->FailDebugOn("");
    Configure(nullptr);
  }
  void TearDown() override {
    for (const trace::TraceContextPtr& ctx : open_) env_->api.EndTx(ctx);
    env_->TakeProfiles();
  }

  StepsEnv& E() { return *env_; }
  OTLPManager& M() { return env_->manager; }
  void Configure(const std::function<void(config::Config&)>& change) {
    env_->conf.Set([&change](config::Config& c) {
      OtlpApp(c);
      if (change) change(c);
    });
  }
  std::shared_ptr<const config::Config> Conf() { return env_->conf.Fn()(); }

  // An open transaction that started at kStart.
  trace::TraceContextPtr Open() {
    trace::TraceContextPtr ctx = E().pool->Take();
    ctx->Txid = ++txid_;
    ctx->StartTime = kStart;
    ctx->ServiceURL = urlutil::NewURL("http://shop/cart");
    E().api.PutContext(ctx);
    E().api.StartTx(ctx);
    open_.push_back(ctx);
    return ctx;
  }

  // A span that starts `offset_ms` after the transaction and lasts `elapsed_ms` (plus a few
  // nanoseconds that the ms times drop).
  static Span MakeSpan(Span::SpanKind kind, std::string_view name, const KeyValues& attrs,
                       int64_t offset_ms = 5, int64_t elapsed_ms = 20) {
    Span s;
    s.set_trace_id(
        std::string("\x4b\xf9\x2f\x35\x77\xb3\x4d\xa6\xa3\xce\x92\x9d\x0e\x0e\x47\x36", 16));
    s.set_span_id(std::string("\x00\xf0\x67\xaa\x0b\xa9\x02\xb7", 8));
    s.set_parent_span_id(std::string("\x53\x99\x5c\x3f\x42\xcd\x8a\xd8", 8));
    s.set_name(std::string(name));
    s.set_kind(kind);
    const uint64_t start = static_cast<uint64_t>(kStart + offset_ms) * kNanos + 999'999;
    s.set_start_time_unix_nano(start);
    s.set_end_time_unix_nano(start - 999'999 + static_cast<uint64_t>(elapsed_ms) * kNanos + 7);
    *s.mutable_attributes() = attrs;
    return s;
  }
  static span::NodePtr NodeOf(Span span, int64_t step_id, int64_t parent) {
    auto n = std::make_shared<span::Node>();
    n->ID = HexId(span.span_id());
    n->PID = HexId(span.parent_span_id());
    n->StepID = step_id;
    n->PStepID = parent;
    n->Data = CustomScopeSpanPtr(std::make_shared<CustomScopeSpan>(nullptr, std::move(span)));
    return n;
  }
  // The one step made of the span as node 0 under -1.
  step::StepPtr StepOf(const trace::TraceContextPtr& ctx, Span span) {
    M().ProfileSpan(ctx, std::vector<span::NodePtr>{NodeOf(std::move(span), 0, -1)}, *Conf());
    const step::StepList steps = ctx->Profile->GetSteps();
    return steps.size() == 1 ? steps[0] : nullptr;
  }
  bool Offered(std::string_view text) {
    for (const trace::testing::HashText& t : E().Texts()) {
      if (t.text == text) return true;
    }
    return false;
  }
  bool AnyOfferHolds(std::string_view part) {
    for (const trace::testing::HashText& t : E().Texts()) {
      if (t.text.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::shared_ptr<service::ErrorRec>> FlushedErrors() {
    E().stat_error.Send(1);
    std::vector<std::shared_ptr<service::ErrorRec>> out;
    for (const auto& p : E().Sent()) {
      if (auto e = std::dynamic_pointer_cast<pack::StatErrorPack>(p)) out = e->GetRecords();
    }
    return out;
  }

  static StepsEnv* env_;
  int64_t txid_ = 0;
  std::vector<trace::TraceContextPtr> open_;
};

StepsEnv* StepsTest::env_ = nullptr;

template <typename T>
std::shared_ptr<T> As(const step::StepPtr& s) {
  return std::dynamic_pointer_cast<T>(s);
}

TEST_F(StepsTest, KindAndAttributesChooseTheStep) {
  using K = Span;
  struct Case {
    const char* name;
    Span::SpanKind kind;
    KeyValues attrs;
    uint8_t type;
  };
  const Case cases[] = {
      {"sql before url", K::SPAN_KIND_CLIENT,
       Attrs({{"url.full", Str("http://svc/x")}, {"db.statement", Str("select 1")}}), step::kSqlX},
      {"internal sql", K::SPAN_KIND_INTERNAL, Attrs({{"sql.query", Str("select 1")}}), step::kSqlX},
      {"connection only", K::SPAN_KIND_CLIENT, Attrs({{"db.system", Str("mysql")}}), step::kDbc},
      {"url", K::SPAN_KIND_CLIENT, Attrs({{"http.url", Str("http://svc/x")}}), step::kHttpcX},
      {"peer name", K::SPAN_KIND_INTERNAL, Attrs({{"net.peer.name", Str("svc")}}), step::kHttpcX},
      {"port alone", K::SPAN_KIND_CLIENT, Attrs({{"net.peer.port", Int(80)}}), step::kMessage},
      {"nothing", K::SPAN_KIND_CLIENT, Attrs({{"rpc.system", Str("grpc")}}), step::kMessage},
      {"no attributes", K::SPAN_KIND_CLIENT, Attrs({}), step::kMessage},
      {"server", K::SPAN_KIND_SERVER, Attrs({{"db.statement", Str("select 1")}}), step::kMessage},
      {"producer", K::SPAN_KIND_PRODUCER, Attrs({{"db.statement", Str("select 1")}}),
       step::kMessage},
      {"consumer", K::SPAN_KIND_CONSUMER, Attrs({{"url.full", Str("http://svc/x")}}),
       step::kMessage},
      {"kind 0", static_cast<Span::SpanKind>(0), Attrs({{"db.system", Str("mysql")}}),
       step::kMessage},
  };
  for (const Case& c : cases) {
    const trace::TraceContextPtr ctx = Open();
    const step::StepPtr s = StepOf(ctx, MakeSpan(c.kind, "child", c.attrs));
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_EQ(s->GetStepType(), c.type) << c.name;
  }
}

TEST_F(StepsTest, StepsKeepTheTreeNumberingInListOrder) {
  const trace::TraceContextPtr ctx = Open();
  auto not_a_span = std::make_shared<span::Node>();
  not_a_span->Data = std::string("not a span");
  const std::vector<span::NodePtr> nodes = {
      NodeOf(
          MakeSpan(Span::SPAN_KIND_CLIENT, "q", Attrs({{"db.statement", Str("select 1")}}), 5, 20),
          0, -1),
      not_a_span,
      NodeOf(MakeSpan(Span::SPAN_KIND_INTERNAL, "inner", Attrs({}), 30, 2), 30, 0),
      nullptr,
      NodeOf(MakeSpan(Span::SPAN_KIND_CLIENT, "call", Attrs({{"url.full", Str("http://svc/")}}), 40,
                      1),
             40, -1),
  };
  M().ProfileSpan(ctx, nodes, *Conf());

  const step::StepList steps = ctx->Profile->GetSteps();
  ASSERT_EQ(steps.size(), 3u);
  struct Want {
    uint8_t type;
    int32_t index, parent, start, elapsed;
  };
  const Want want[] = {
      {step::kSqlX, 0, -1, 5, 20}, {step::kMessage, 30, 0, 30, 2}, {step::kHttpcX, 40, -1, 40, 1}};
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i]->GetStepType(), want[i].type) << i;
    EXPECT_EQ(steps[i]->GetIndex(), want[i].index) << i;
    EXPECT_EQ(steps[i]->GetParent(), want[i].parent) << i;
    EXPECT_TRUE(steps[i]->IsTrue(step::kOptIndexSupplied)) << i;
    EXPECT_EQ(steps[i]->GetStartTime(), want[i].start) << i;
  }
  EXPECT_EQ(As<step::SqlStepX>(steps[0])->Elapsed, 20);
  EXPECT_EQ(As<step::MessageStep>(steps[1])->Time, 2);
  EXPECT_EQ(As<step::HttpcStepX>(steps[2])->Elapsed, 1);

  // No list, and an empty one, file nothing.
  const trace::TraceContextPtr other = Open();
  M().ProfileSpan(other, std::nullopt, *Conf());
  M().ProfileSpan(other, std::vector<span::NodePtr>{}, *Conf());
  EXPECT_THAT(other->Profile->GetSteps(), IsEmpty());
}

TEST_F(StepsTest, ElapsedIsATruncatingDifferenceOfTheMsTimes) {
  const trace::TraceContextPtr ctx = Open();
  Span span = MakeSpan(Span::SPAN_KIND_INTERNAL, "skewed", Attrs({}), 50, 0);
  span.set_end_time_unix_nano(span.start_time_unix_nano() - 3 * kNanos);  // ends before it starts
  const auto s = As<step::MessageStep>(StepOf(ctx, span));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Time, -3);
}

TEST_F(StepsTest, SqlAndConnectionStepsCarryMaskedConnectionTexts) {
  const std::string conn = "Server=db;User Id=sa;Password=s3cret";
  const std::string masked = "Server=db;User Id=sa;Password=#";
  {
    const trace::TraceContextPtr ctx = Open();
    const auto s = As<step::SqlStepX>(
        StepOf(ctx, MakeSpan(Span::SPAN_KIND_CLIENT, "q",
                             Attrs({{"db.statement", Str("select a from t where id = 7")},
                                    {"db.connection_string", Str(conn)}}))));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Dbc, hash::HashStr(masked));
    EXPECT_EQ(s->Error, 0);
  }
  {
    // The exception event of the span is the step's error.
    const trace::TraceContextPtr ctx = Open();
    Span span = MakeSpan(Span::SPAN_KIND_CLIENT, "c", Attrs({{"db.system", Str("mysql")}}));
    Fill(*span.add_events()->mutable_attributes(),
         {{"exception.type", Str("ConnRefused")}, {"exception.message", Str("refused")}});
    const auto s = As<step::DBCStep>(StepOf(ctx, span));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Hash, hash::HashStr("mysql"));
    EXPECT_NE(s->Error, 0);
  }
  {
    // A producer span keeps its attributes as the message text: masked there too.
    const trace::TraceContextPtr ctx = Open();
    const auto s = As<step::MessageStep>(StepOf(
        ctx, MakeSpan(Span::SPAN_KIND_PRODUCER, "send",
                      Attrs({{"db.connection_string", Str(conn)}, {"db.statement", Str("x")}}))));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Desc, "{\"db.connection_string\":\"" + masked + "\",\"db.statement\":\"x\"}");
  }
  EXPECT_TRUE(Offered(masked));
  EXPECT_FALSE(AnyOfferHolds("s3cret"));
}

TEST_F(StepsTest, HttpCallUrlTextIsRebuiltFromItsParts) {
  struct Case {
    const char* name;
    KeyValues attrs;
    std::string want;
  };
  const Case cases[] = {
      {"unchanged", Attrs({{"url.full", Str("http://svc/orders?id=7")}}), "http://svc/orders?id=7"},
      {"peer name and port", Attrs({{"net.peer.name", Str("svc")}, {"net.peer.port", Int(5432)}}),
       "svc:5432"},
      {"port replaced",
       Attrs({{"http.url", Str("https://svc:8443/a")}, {"dns.record.port", Int(9)}}),
       "https://svc:9/a"},
      {"decoded", Attrs({{"url.full", Str("http://svc/a%20b?q=%41+b")}}), "http://svc/a b?q=A b"},
      {"first key wins", Attrs({{"net.peer.name", Str("peer")}, {"url.full", Str("http://svc/")}}),
       "http://svc/"},
      {"password", Attrs({{"url.full", Str("https://alice:s3cret@api:8443/orders")}}),
       "https://api:8443/orders"},
      {"password in the decoded query",
       Attrs({{"url.full", Str("http://svc/r?to=http%3A%2F%2Fbob%3Apw%40h")}}),
       "http://svc/r?to=http://h"},
      {"none", Attrs({{"http.method", Str("GET")}}), ""},
  };
  const auto conf = Conf();
  for (const Case& c : cases) {
    EXPECT_EQ(HttpCallUrlText(AttributeMap(c.attrs), *conf), c.want) << c.name;
  }
}

TEST_F(StepsTest, HttpCallStepOfAUrl) {
  const trace::TraceContextPtr ctx = Open();
  const auto s =
      As<step::HttpcStepX>(StepOf(ctx, MakeSpan(Span::SPAN_KIND_CLIENT, "GET",
                                                Attrs({{"url.full", Str("http://svc/orders?id=7")},
                                                       {"http.status_code", Int(200)}}))));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Host, hash::HashStr("svc"));
  EXPECT_EQ(s->Url, hash::HashStr("/orders"));
  EXPECT_EQ(s->Port, 80);
  EXPECT_EQ(s->StepId, 0x00f067aa0ba902b7);
  EXPECT_EQ(s->Status, 200);
  EXPECT_EQ(s->Error, 0) << "200 is no error";

  const trace::TraceContextPtr peer = Open();
  const auto p = As<step::HttpcStepX>(StepOf(
      peer, MakeSpan(Span::SPAN_KIND_CLIENT, "connect",
                     Attrs({{"net.peer.name", Str("svc")}, {"net.peer.port", Str("5432")}}))));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Host, hash::HashStr("svc"));
  EXPECT_EQ(p->Port, 5432);
  EXPECT_EQ(p->Status, 0) << "no status attribute";

  // A URL with a password offers no text that holds it.
  const trace::TraceContextPtr secret = Open();
  ASSERT_NE(StepOf(secret, MakeSpan(Span::SPAN_KIND_CLIENT, "GET",
                                    Attrs({{"url.full", Str("http://u:s3cret@svc/p")}}))),
            nullptr);
  EXPECT_FALSE(AnyOfferHolds("s3cret"));
}

TEST_F(StepsTest, HttpCallErrorComesFromTheEventOrElseTheStatus) {
  {
    const trace::TraceContextPtr ctx = Open();
    const auto s = As<step::HttpcStepX>(
        StepOf(ctx, MakeSpan(Span::SPAN_KIND_CLIENT, "GET",
                             Attrs({{"url.full", Str("http://svc/orders?id=7")},
                                    {"http.status_code", Int(503)}}))));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Status, 503);
    EXPECT_NE(s->Error, 0);
    EXPECT_TRUE(Offered("Status Code: 503"));
    const auto errors = FlushedErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]->ClassHash, hash::HashStr("status error"));
  }
  E().ClearCaptures();
  {
    const trace::TraceContextPtr ctx = Open();
    Span span = MakeSpan(
        Span::SPAN_KIND_CLIENT, "GET",
        Attrs({{"url.full", Str("http://svc/orders")}, {"http.response.status_code", Dbl(503)}}));
    Fill(*span.add_events()->mutable_attributes(),
         {{"exception.type", Str("TimeoutError")}, {"exception.message", Str("too slow")}});
    const auto s = As<step::HttpcStepX>(StepOf(ctx, span));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Status, 503) << "the second status key";
    EXPECT_NE(s->Error, 0);
    EXPECT_FALSE(Offered("Status Code: 503")) << "the event's error wins";
    const auto errors = FlushedErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]->ClassHash, hash::HashStr("TimeoutError"));
  }
  E().ClearCaptures();
  {
    // A status that does not read as a decimal counts as none.
    const trace::TraceContextPtr ctx = Open();
    const auto s = As<step::HttpcStepX>(StepOf(
        ctx,
        MakeSpan(Span::SPAN_KIND_CLIENT, "GET",
                 Attrs({{"url.full", Str("http://svc/")}, {"http.status_code", Str("503 ")}}))));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Status, 0);
    EXPECT_EQ(s->Error, 0);
    EXPECT_THAT(FlushedErrors(), IsEmpty());
  }
}

TEST_F(StepsTest, MessageStepHoldsTheAttributesAsJson) {
  const trace::TraceContextPtr ctx = Open();
  const auto s = As<step::MessageStep>(
      StepOf(ctx, MakeSpan(Span::SPAN_KIND_INTERNAL, "render",
                           Attrs({{"tpl", Str("<home>")}, {"n", Int(3)}, {"ok", Bool(true)}}))));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Hash, hash::HashStr("render"));
  EXPECT_EQ(s->Desc, "{\"n\":3,\"ok\":true,\"tpl\":\"\\u003chome\\u003e\"}");
  EXPECT_EQ(s->Value, 0);
  EXPECT_TRUE(Offered("render"));

  // A NaN leaves the text empty, the step stays.
  const trace::TraceContextPtr nan = Open();
  const auto n = As<step::MessageStep>(
      StepOf(nan, MakeSpan(Span::SPAN_KIND_INTERNAL, "calc", Attrs({{"v", Dbl(std::nan(""))}}))));
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->Desc, "");

  // The ids in the title.
  Configure([](config::Config& c) { c.OtelPrintSpanIDToNameEnabled = true; });
  const trace::TraceContextPtr named = Open();
  ASSERT_NE(StepOf(named, MakeSpan(Span::SPAN_KIND_INTERNAL, "render", Attrs({}))), nullptr);
  EXPECT_TRUE(Offered("render [00f067aa0ba902b7, parent:53995c3f42cd8ad8]"));
}

TEST_F(StepsTest, MessageTextIsCutAtTheLimitOnACharacterBoundary) {
  // {"k":"<text>"}: 6 bytes before the text. With the default limit of 1048576 bytes the cut
  // falls inside the 3-byte character at bytes 1048575..1048577.
  const std::string text = std::string(1048569, 'a') + "\xe2\x82\xac" + std::string(10, 'b');
  const trace::TraceContextPtr ctx = Open();
  const auto s = As<step::MessageStep>(
      StepOf(ctx, MakeSpan(Span::SPAN_KIND_INTERNAL, "big", Attrs({{"k", Str(text)}}))));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Desc.size(), 1048575u);
  EXPECT_EQ(s->Desc, "{\"k\":\"" + std::string(1048569, 'a'));

  Configure([](config::Config& c) { c.OtelAttrToMessageMaxLength = 0; });
  const trace::TraceContextPtr whole = Open();
  const auto w = As<step::MessageStep>(
      StepOf(whole, MakeSpan(Span::SPAN_KIND_INTERNAL, "big", Attrs({{"k", Str(text)}}))));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Desc.size(), text.size() + 8);

  Configure([](config::Config& c) { c.OtelAttrToMessageMaxLength = 8; });
  const trace::TraceContextPtr small = Open();
  const auto m = As<step::MessageStep>(
      StepOf(small, MakeSpan(Span::SPAN_KIND_INTERNAL, "s", Attrs({{"k", Str("abcdef")}}))));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Desc, "{\"k\":\"ab");
}

TEST_F(StepsTest, ErrorStepTextHoldsTheEventErrorAndTheAttributes) {
  trace::api::TraceApi::PrivateTx tx(E().api, Open());
  Span span = MakeSpan(Span::SPAN_KIND_INTERNAL, "job", Attrs({{"a", Int(1)}}));
  Fill(*span.add_events()->mutable_attributes(), {{"exception.type", Str("E")},
                                                  {"exception.message", Str("m")},
                                                  {"exception.stacktrace", Str("s")},
                                                  {"exception.escaped", Str("true")}});
  const auto s = As<step::MessageStep>(M().SpanToErrorStep(tx, span, *Conf()));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Desc, "name:E\n,message:m\n,esc:true\n,stack:s\nattrs:{\"a\":1}");

  const auto plain = As<step::MessageStep>(M().SpanToErrorStep(
      tx, MakeSpan(Span::SPAN_KIND_INTERNAL, "job", Attrs({{"v", Dbl(INFINITY)}})), *Conf()));
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->Desc, "");
}

TEST_F(StepsTest, DebugLinesAndAFailureDropTheWholeCall) {
  Configure([](config::Config& c) { c.DebugOtelGrpcServerEnabled = true; });
  const trace::TraceContextPtr ctx = Open();
  M().ProfileSpan(
      ctx,
      std::vector<span::NodePtr>{
          NodeOf(MakeSpan(Span::SPAN_KIND_CLIENT, "q", Attrs({{"db.statement", Str("select 1")}})),
                 0, -1)},
      *Conf());
  ASSERT_EQ(ctx->Profile->GetSteps().size(), 1u);
  EXPECT_THAT(
      E().log->Lines(),
      ElementsAre(
          "DEBUG KXOTLP0205profileSpan node ID=00f067aa0ba902b7,PID=53995c3f42cd8ad8,"
          "child=false,next=false,idx=0,parent=-1",
          "DEBUG KXOTLP0206profileSpan span ID=4bf92f3577b34da6a3ce929d0e0e4736,"
          "PID=53995c3f42cd8ad8,Spanid=00f067aa0ba902b7,name=q, span.kind=SPAN_KIND_CLIENT"));

  // A failure at the second node: the first node's step is not filed either.
  E().log->Clear();
  E().log->FailDebugOn("idx=10,");
  const trace::TraceContextPtr failed = Open();
  M().ProfileSpan(failed,
                  std::vector<span::NodePtr>{
                      NodeOf(MakeSpan(Span::SPAN_KIND_INTERNAL, "a", Attrs({})), 0, -1),
                      NodeOf(MakeSpan(Span::SPAN_KIND_INTERNAL, "b", Attrs({})), 10, -1)},
                  *Conf());
  EXPECT_THAT(failed->Profile->GetSteps(), IsEmpty());
  const std::vector<std::string> lines = E().log->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "KXOTLP020501 panic debug line refused,stack \n");
}

}  // namespace
}  // namespace tarvek::agent::otlp
