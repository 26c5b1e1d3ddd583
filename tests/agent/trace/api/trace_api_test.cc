/*
 * Drives the trace API from a single thread the way a bridge does and inspects what comes out:
 * queued profiles, meters, error and HTTP-call statistics, and offered texts. A transaction starts
 * with PutContext and StartTx, collects steps, gets its end values and is closed by EndTx, which
 * removes it from the open table and normally queues it. Steps returned by the GetProfile calls
 * must be filed by the caller through AppendSteps, while ProfileHttpc and ProfileError file their
 * own. Each test builds a new Bridge, so no state carries over. The later tests cover absent or
 * already closed contexts and faults inside the API.
 */
#include "agent/trace/api/trace_api.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent/trace/profile_sender.h"
#include "agent/trace/tx_handlers.h"
#include "common/lang/pack/stat_error_pack.h"
#include "common/lang/pack/stat_httpc_pack.h"
#include "common/lang/pack/udp/connection_mask.h"
#include "common/lang/pack/udp/tx_step_packs.h"
#include "common/util/hash/hash.h"
#include "common/util/hmap/int_set.h"
#include "common/util/stringutil/stringutil.h"
#include "common/util/urlutil/url.h"
#include "tests/agent/trace/trace_env_fixture.h"

namespace tarvek::agent::trace::api {
namespace {

// Steps store their start as an offset from the transaction's start, so a step begun at kStart +
// 10 is expected to report 10.
constexpr int64_t kStart = 1'700'000'000'000;  // the fixture clock's start
// Contexts made by one Bridge share this id, so two of them compete for the same place in the open
// table.
constexpr int64_t kTxid = 9;

// The api on a test env, with the datagram handlers on the same router (the lost sweep uses them).
struct Bridge : testing::TraceEnvFixture {
  // `change` adjusts the configuration of this Bridge; null leaves the fixture's defaults in
  // force.
  explicit Bridge(const std::function<void(config::Config&)>& change = nullptr)
      : TraceEnvFixture(change, kStart) {
    RegisterTxHandlers(router, env);
  }

  // A context filled as the intake fills one before PutContext.
  TraceContextPtr NewContext(std::string_view url = "http://shop:8080/cart",
                             std::string_view method = "post") {
    // An empty `url` leaves ServiceURL untouched, which is how a transaction without a URL is
    // made. The default method is in lower case so that a test can see StartTx turn it into upper
    // case.
    TraceContextPtr ctx = pool->Take();
    ctx->Txid = kTxid;
    ctx->StartTime = kStart;
    if (!url.empty()) ctx->ServiceURL = urlutil::NewURL(url);
    ctx->HttpMethod = std::string(method);
    return ctx;
  }
  // PutContext and StartTx.
  TraceContextPtr Open(std::string_view url = "http://shop:8080/cart",
                       std::string_view method = "post") {
    // The context is registered before it is started, and the test keeps its own pointer to
    // inspect it after EndTx has removed it from the table.
    TraceContextPtr ctx = NewContext(url, method);
    api.PutContext(ctx);
    api.StartTx(ctx);
    return ctx;
  }
  // Must run before EndTx, which takes neither time nor status as an argument. The fields are
  // written under the trace lock because other threads may use an open context.
  void SetEnd(const TraceContextPtr& ctx, int32_t elapsed, int32_t status) {
    api.WithTraceLock([&] {
      ctx->EndTime = kStart + elapsed;
      ctx->Elapsed = elapsed;
      ctx->Status = status;
    });
  }
  int32_t Metered() { return meter_service.GetBucket()->Totals().Count; }
  // Sends the collected error statistics and returns the records of the last error pack among
  // everything sent. The result is empty if no such pack went out, which is how tests check that
  // no error was filed.
  std::vector<std::shared_ptr<service::ErrorRec>> FlushedErrors() {
    stat_error.Send(1);
    std::vector<std::shared_ptr<service::ErrorRec>> out;
    for (const auto& p : Sent()) {
      if (auto e = std::dynamic_pointer_cast<pack::StatErrorPack>(p)) out = e->GetRecords();
    }
    return out;
  }

  // The base class is constructed first, so env and router are ready when this member takes them.
  TraceApi api{env, router};
};

// An error that is not custom: its type name and message.
Error Plain(std::string class_name, std::string message) {
  Error e;
  e.ClassName = std::move(class_name);
  e.Message = std::move(message);
  return e;
}

// Returns the handle type used by the configuration, so the set can be assigned directly to an
// option such as StatusIgnore.
config::IntSetRef IntSetOf(std::initializer_list<int32_t> values) {
  auto set = hmap::NewIntSet();
  for (int32_t v : values) set->Put(v);
  return set;
}

// Follows one transaction from opening to closing and checks each place it leaves a trace: the
// open table, the context, the profile queue, the steps, the record, the meter and the error
// statistics.
TEST(TraceApiTest, BridgeTransactionGivesOneProfileWithItsStepsAndRecord) {
  Bridge b;
  TraceContextPtr ctx = b.NewContext();
  ctx->McallerPcode = 99;  // replaced: the caller key is empty
  ctx->WClientId = 5;
  b.api.PutContext(ctx);
  b.api.StartTx(ctx);
  EXPECT_TRUE(b.contexts.ContainsTxid(kTxid));
  EXPECT_EQ(ctx->ServiceName, "/cart");
  EXPECT_EQ(ctx->ServiceHash, hash::HashStr("/cart"));
  EXPECT_EQ(ctx->HttpHost, "shop:8080");
  EXPECT_EQ(ctx->HttpMethod, "POST");
  EXPECT_EQ(ctx->ProfileSeq, kTxid);

  // The literal 7 becomes # before hashing, so statements that differ only in their values share
  // one hash. The call returns the step without filing it.
  const SqlStepPtr sql = b.api.GetProfileSqlStep(
      ctx, kStart + 10, "mysql://db", "select a from t where id = 7", "", 30, 0, 0, std::nullopt);
  ASSERT_NE(sql, nullptr);
  EXPECT_TRUE(ctx->Profile->GetSteps().empty()) << "the caller files the step";
  // The null entry is skipped: together with the message step of the error below, the profile ends
  // up with two steps and not three.
  b.api.AppendSteps(ctx, {sql, nullptr});
  // ProfileError is given no time and reads the clock, so moving it by 40 ms puts the error's
  // message step at offset 40.
  b.clock.Advance(40);
  // The trailing blank is trimmed, and class and message are joined with a dash, giving
  // "IOError-disk full" in the message step.
  b.api.ProfileError(ctx, Plain("IOError", "disk full "));
  b.SetEnd(ctx, 120, 200);
  b.api.EndTx(ctx);

  EXPECT_FALSE(b.contexts.ContainsTxid(kTxid));
  const std::vector<TraceContextPtr> queued = b.TakeProfiles();
  ASSERT_EQ(queued.size(), 1u);
  // The queue holds the very context the bridge used and not a copy, so the checks below can read
  // it through `ctx`.
  EXPECT_EQ(queued[0], ctx);

  const StepList steps = ctx->Profile->GetSteps();
  ASSERT_EQ(steps.size(), 2u);
  const auto s = std::dynamic_pointer_cast<step::SqlStepX>(steps[0]);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->GetStartTime(), 10);
  EXPECT_EQ(s->Elapsed, 30);
  EXPECT_EQ(s->Hash, hash::HashStr("select a from t where id = #"));
  EXPECT_EQ(s->Xtype, step::kXtypeSelect);
  EXPECT_EQ(s->Dbc, hash::HashStr("mysql://db"));
  const auto m = std::dynamic_pointer_cast<step::MessageStep>(steps[1]);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->GetStartTime(), 40);
  EXPECT_EQ(m->Hash, hash::HashStr("ERROR"));
  EXPECT_EQ(m->Desc, "IOError-disk full");
  EXPECT_EQ(m->Time, 0);

  // Fn returns a function that yields the current configuration, hence the two calls before the
  // dereference. The record is built from the finished context, so it shows the values set by
  // SetEnd.
  const lang::TxRecord r = NewProfileTxRecord(b.env, *b.conf.Fn()(), *ctx);
  EXPECT_EQ(r.Txid, kTxid);
  EXPECT_EQ(r.Service, hash::HashStr("/cart"));
  EXPECT_EQ(r.Elapsed, 120);
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.SqlCount, 1);
  EXPECT_EQ(r.SqlTime, 30);
  // The error is an id and not a flag: the record has to carry the same nonzero id as the context.
  EXPECT_NE(r.Error, 0);
  EXPECT_EQ(r.Error, ctx->Error);
  EXPECT_EQ(r.ErrorLevel, 20);
  EXPECT_EQ(r.McallerPcode, 0);
  EXPECT_EQ(r.HttpMethod, 2);
  EXPECT_EQ(r.Domain, hash::HashStr("shop:8080"));
  EXPECT_EQ(r.WClientId, 5);
  // One transaction is counted once, and the same transaction is also the single one counted as an
  // error.
  EXPECT_EQ(b.Metered(), 1);
  EXPECT_EQ(b.meter_service.GetBucket()->Totals().Error, 1);

  const auto errors = b.FlushedErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]->Service, ctx->ServiceHash);
  EXPECT_EQ(errors[0]->ClassHash, hash::HashStr("IOError"));
}

// Without a URL the service stays empty with hash 0, but the host still gets the name "Unknown",
// and that text is offered so that its hash can be resolved.
TEST(TraceApiTest, StartTxWithoutUrlNamesNoService) {
  Bridge b;
  TraceContextPtr ctx = b.Open("");
  EXPECT_EQ(ctx->ServiceName, "");
  EXPECT_EQ(ctx->ServiceHash, 0);
  EXPECT_EQ(ctx->HttpHost, "Unknown");
  EXPECT_FALSE(ctx->IsStaticContents);
  const auto hosts = b.TextsOfKind(20);
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].text, "Unknown");
}

// Each case changes one option and, where needed, fills the field that option reads. The service
// hash must come from the final name, so a prefix or query string changes both.
TEST(TraceApiTest, StartTxNamesTheServiceByTheOptionsInForce) {
  struct Case {
    std::string name;
    std::function<void(config::Config&)> change;
    std::function<void(TraceContext&)> fill;
    std::string service;
    int32_t referer;
    int32_t user_agent;
  };
  const std::vector<Case> cases = {
      {"defaults", nullptr, nullptr, "/cart", 0, 0},
      {"host prefix", [](config::Config& c) { c.ProfileHttpHostEnabled = true; }, nullptr,
       "/shop:8080/cart", 0, 0},
      {"query string", [](config::Config& c) { c.QueryStringEnabled = true; },
       [](TraceContext& t) { t.ServiceURL = urlutil::NewURL("http://shop:8080/cart?id=7"); },
       "/cart?id=7", 0, 0},
      {"referer without a referer URL", [](config::Config& c) { c.TraceRefererEnabled = true; },
       nullptr, "/cart", 0, 0},
      {"referer rebuilt", [](config::Config& c) { c.TraceRefererEnabled = true; },
       [](TraceContext& t) { t.RefererURL = urlutil::NewURL("http://ref:81/p?q=1"); }, "/cart",
       hash::HashStr("http://ref:81/p?q=1"), 0},
      {"user agent", [](config::Config& c) { c.TraceUserAgentEnabled = true; },
       [](TraceContext& t) { t.UserAgentString = "curl/8"; }, "/cart", 0, hash::HashStr("curl/8")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bridge b(c.change);
    TraceContextPtr ctx = b.NewContext();
    // Applied before PutContext and StartTx, because the names are worked out while the
    // transaction starts.
    if (c.fill) c.fill(*ctx);
    b.api.PutContext(ctx);
    b.api.StartTx(ctx);
    EXPECT_EQ(ctx->ServiceName, c.service);
    EXPECT_EQ(ctx->ServiceHash, hash::HashStr(c.service));
    EXPECT_EQ(ctx->Referer, c.referer);
    EXPECT_EQ(ctx->UserAgent, c.user_agent);
    // StartTx logs a fault instead of passing it on, so an interrupted start would not fail the
    // test by itself; this field shows that it was completed.
    EXPECT_EQ(ctx->ProfileSeq, kTxid) << "StartTx ran to its end";
    const auto services = b.TextsOfKind(1);
    ASSERT_FALSE(services.empty());
    // Looks at the last text of this kind only, so earlier texts of the same kind do not matter.
    EXPECT_EQ(services.back().text, c.service);
    if (c.referer != 0) {
      EXPECT_EQ(b.TextsOfKind(8),
                (std::vector<testing::HashText>{{8, c.referer, "http://ref:81/p?q=1"}}));
    }
  }
}

// The method is recognised in spite of its case and surrounding blanks, although the stored value
// is only put in upper case and keeps the blanks. EndTx then takes the transaction out of the
// table without queueing or counting it.
TEST(TraceApiTest, IgnoredMethodMarksTheTransactionStaticSoEndTxOnlyRemovesIt) {
  Bridge b;
  TraceContextPtr ctx = b.Open("http://shop/cart", " options ");
  EXPECT_TRUE(ctx->IsStaticContents);
  EXPECT_EQ(ctx->HttpMethod, " OPTIONS ");
  b.SetEnd(ctx, 10, 200);
  b.api.EndTx(ctx);
  EXPECT_FALSE(b.contexts.ContainsTxid(kTxid));
  EXPECT_TRUE(b.TakeProfiles().empty());
  EXPECT_EQ(b.Metered(), 0);
}

// A null ignore set ignores nothing, and a set holding 404 hides 404 but not 503. Statuses 302 and
// 200 are no errors even without a set.
TEST(TraceApiTest, CheckTxStatusFilesClientAndServerErrorsNotIgnored) {
  struct Case {
    int32_t status;
    config::IntSetRef ignore;
    bool filed;
  };
  for (const Case& c : std::vector<Case>{{404, nullptr, true},
                                         {404, IntSetOf({404}), false},
                                         {503, IntSetOf({404}), true},
                                         {302, nullptr, false},
                                         {200, nullptr, false}}) {
    SCOPED_TRACE(c.status);
    Bridge b([&](config::Config& conf) { conf.StatusIgnore = c.ignore; });
    TraceContextPtr ctx = b.Open();
    b.SetEnd(ctx, 10, c.status);
    b.api.CheckTxStatus(ctx);
    EXPECT_EQ(ctx->Error != 0, c.filed);
    if (c.filed) {
      EXPECT_EQ(ctx->Thr.ErrorClassName, "status error");
      EXPECT_EQ(ctx->Thr.ErrorMessage, "Status " + std::to_string(c.status));
      EXPECT_TRUE(ctx->Thr.ErrorStack.empty());
      EXPECT_EQ(ctx->ErrorLevel, 20);
    }
  }
}

// The same status 500 is filed or passed over depending on the option. The meter's error count
// follows it, so the status has to be checked before the transaction is counted.
TEST(TraceApiTest, EndTxChecksTheStatusOnlyWhenEnabled) {
  for (bool enabled : {false, true}) {
    Bridge b([&](config::Config& conf) { conf.TraceStatusErrorEnable = enabled; });
    TraceContextPtr ctx = b.Open();
    b.SetEnd(ctx, 10, 500);
    b.api.EndTx(ctx);
    EXPECT_EQ(ctx->Error != 0, enabled);
    EXPECT_EQ(b.meter_service.GetBucket()->Totals().Error, enabled ? 1 : 0);
  }
}

// The text is two blanks, 200 x, 100 y and one blank. Trimming has to come before cutting: cutting
// first would spend two of the 200 bytes on blanks and keep only 198 x, which gives another hash.
TEST(TraceApiTest, DbConnectionErrorIsCutTo200Bytes) {
  Bridge b;
  TraceContextPtr ctx = b.Open();
  const std::string message = "  " + std::string(200, 'x') + std::string(100, 'y') + " ";
  const DBCStepPtr s =
      b.api.GetProfileDBCStep(ctx, kStart + 5, "mysql://db", 7, 0, 0, Plain("DbError", message));
  ASSERT_NE(s, nullptr);
  const std::string cut(200, 'x');
  EXPECT_EQ(s->Error, hash::HashStr(cut));
  EXPECT_EQ(s->Elapsed, 7);
  EXPECT_EQ(s->GetStartTime(), 5);
  const auto texts = b.TextsOfKind(5);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), (testing::HashText{5, hash::HashStr(cut), cut}));
  // The 7 ms are added to the transaction's connection time, and the active connection is cleared
  // because the step is already complete.
  EXPECT_EQ(ctx->DbcTime, 7);
  EXPECT_EQ(ctx->ActiveDbc, 0);
  EXPECT_NE(ctx->Error, 0) << "the error is filed in the transaction";
}

// The hash must be taken from the masked text, since a hash of the raw text would not match the
// text offered with it.
TEST(TraceApiTest, ConnectionTextsAreMaskedBeforeHashingAndOffering) {
  const std::string text = "mysql://app:secret@db:3306/shop password=secret";
  const std::string masked = pack::udp::MaskConnectionString(text);
  // Guards the checks below: if masking left the password in place, the expected hashes would be
  // built from it too and the comparisons would still pass.
  ASSERT_EQ(masked.find("secret"), std::string::npos);
  Bridge b;
  TraceContextPtr ctx = b.Open();
  const DBCStepPtr dbc = b.api.StartDBC(ctx, kStart, text);
  ASSERT_NE(dbc, nullptr);
  EXPECT_EQ(dbc->Hash, hash::HashStr(masked));
  // The connection and, further down, the statement are marked as active because their start calls
  // have not been followed by an end.
  EXPECT_EQ(ctx->ActiveDbc, dbc->Hash);
  const SqlStepPtr sql = b.api.StartSql(ctx, kStart, text, "select 1", "");
  ASSERT_NE(sql, nullptr);
  EXPECT_EQ(sql->Dbc, hash::HashStr(masked));
  EXPECT_EQ(ctx->ActiveSqlhash, sql->Hash);
  for (const auto& t : b.Texts()) EXPECT_EQ(t.text.find("secret"), std::string::npos) << t.text;
  EXPECT_EQ(b.TextsOfKind(3).size(), 2u);
  EXPECT_EQ(b.TextsOfKind(6).size(), 1u);
}

// With normalisation the literal is replaced and Xtype is 0x30; without it the raw text is hashed
// and Xtype is 0x10. Passing no context also shows that a step is still made, with start offset 0.
TEST(TraceApiTest, StartSqlWithoutNormalisationKeepsTheRawText) {
  const std::string raw = "select a from t where id = 7";
  struct Case {
    bool normalize;
    uint8_t xtype;
    std::string hashed;
  };
  for (const Case& c :
       std::vector<Case>{{true, 0x30, "select a from t where id = #"}, {false, 0x10, raw}}) {
    Bridge b([&](config::Config& conf) { conf.TraceSqlNormalizeEnabled = c.normalize; });
    const SqlStepPtr s = b.api.StartSql(nullptr, kStart, "mysql://db", raw, "");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Xtype, c.xtype) << c.normalize;
    EXPECT_EQ(s->Hash, hash::HashStr(c.hashed)) << c.normalize;
    EXPECT_EQ(s->GetStartTime(), 0) << "no context, no offset";
  }
}

TEST(TraceApiTest, SqlParametersAreHiddenAndFoldedIntoOneCheckByte) {
  Bridge b([](config::Config& conf) { conf.ProfileSqlParamEnabled = true; });
  TraceContextPtr ctx = b.Open();
  const SqlStepPtr s = b.api.GetProfileSqlStep(
      ctx, kStart, "mysql://db", "select a from t where id = 7", "ab", 1, 0, 0, std::nullopt);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->P1.empty());
  EXPECT_FALSE(s->P2.empty());
  // The check byte is the exclusive or of all hidden bytes: '7' taken from the statement, 'a' and
  // 'b' from the parameter. 0x37 ^ 0x61 ^ 0x62 gives 0x34.
  EXPECT_EQ(s->Pcrc, '7' ^ 'a' ^ 'b');
}

// An error without a transaction still reaches the statistics, under service 0. An empty class
// name is replaced by the default class, and a class on the ignore list leaves no record.
TEST(TraceApiTest, ProfileErrorWithoutContextFilesServiceZero) {
  struct Case {
    Error error;
    bool filed;
    int32_t class_hash;
  };
  for (const Case& c :
       std::vector<Case>{{Plain("", "boom"), true, hash::HashStr(kDefaultErrorClass)},
                         {Plain("Fault", "boom"), true, hash::HashStr("Fault")},
                         {Plain("Skipped", "boom"), false, 0}}) {
    SCOPED_TRACE(c.error.ClassName);
    Bridge b([](config::Config& conf) {
      auto names = hmap::NewIntSet();
      // The ignore list is matched by stringutil::HashCode of the class name, while the statistics
      // store hash::HashStr of it, so the two values must not be exchanged.
      names->Put(static_cast<int32_t>(stringutil::HashCode("Skipped")));
      conf.IgnoreExceptions = names;
    });
    b.api.ProfileError(nullptr, c.error);
    const auto errors = b.FlushedErrors();
    ASSERT_EQ(errors.size(), c.filed ? 1u : 0u);
    if (c.filed) {
      EXPECT_EQ(errors[0]->Service, 0);
      EXPECT_EQ(errors[0]->ClassHash, c.class_hash);
    }
    EXPECT_TRUE(b.TextsOfKind(11).empty()) << "no message step";
  }
}

// The step is in the profile right after the call, with no AppendSteps. The URL is split up: the
// path without its query is hashed, the host is hashed separately, and https without a port gives
// 443.
TEST(TraceApiTest, ProfileHttpcFilesTheCallWithTheTransactionsError) {
  Bridge b;
  TraceContextPtr ctx = b.Open();
  const Error error{
      .ClassName = "HttpError", .Message = "bad gateway", .Stack = "at a\nat b", .Custom = true};
  b.api.ProfileHttpc(ctx, kStart + 3, "https://api.example/v1/items?x=1", 25, 502, "", 0, 0, 77,
                     error);
  const StepList steps = ctx->Profile->GetSteps();
  ASSERT_EQ(steps.size(), 1u);
  const auto s = std::dynamic_pointer_cast<step::HttpcStepX>(steps[0]);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->GetStartTime(), 3);
  EXPECT_EQ(s->Url, hash::HashStr("/v1/items"));
  EXPECT_EQ(s->Host, hash::HashStr("api.example"));
  EXPECT_EQ(s->Port, 443);
  EXPECT_EQ(s->StepId, 77);
  EXPECT_EQ(s->Status, 0) << "the status is not used";
  EXPECT_NE(s->Error, 0);
  // Step and transaction share one error id, so the failed call can be tied to the transaction's
  // error.
  EXPECT_EQ(s->Error, ctx->Error);
  // The stack text has two lines, and each becomes one entry.
  EXPECT_EQ(s->Stack.size(), 2u);
  EXPECT_EQ(ctx->HttpcCount, 1);
  EXPECT_EQ(ctx->HttpcTime, 25);
  // The call is already over when it is reported, so its 25 ms are counted and no HTTP call stays
  // active.
  EXPECT_EQ(ctx->ActiveHttpcHash, 0);
  const meter::HTTPCBucket bucket = b.meter_httpc.GetBucketReset();
  EXPECT_EQ(bucket.Count, 1);
  EXPECT_EQ(bucket.Error, 1);
}

// An HTTP call outside a transaction counts under service 0 in the HTTP-call statistics (with
// its error, also in the error statistics), files no step and feeds no meter: the same through
// every bridge entry point as for an HTTP-call packet of a transaction that is not open.
TEST(TraceApiTest, HttpCallWithoutAContextFeedsTheStatisticsAsAPacketDoes) {
  constexpr std::string_view kUrl = "https://api.example/v1/items?x=1";
  struct Case {
    const char* name;
    std::function<void(Bridge&, const OptError&)> call;
  };
  // Four routes to the same result. Each is run with and without an error, and the checks after
  // the call are identical for all of them.
  const std::vector<Case> cases = {
      {"EndHttpc",
       [&](Bridge& b, const OptError& e) {
         b.api.EndHttpc(nullptr, b.api.StartHttpc(nullptr, kStart, kUrl), 25, 502, "", 0, 0, 0, e);
       }},
      {"ProfileHttpc",
       [&](Bridge& b, const OptError& e) {
         b.api.ProfileHttpc(nullptr, kStart, kUrl, 25, 502, "", 0, 0, 0, e);
       }},
      {"EndHttpc of a transaction ended meanwhile",
       [&](Bridge& b, const OptError& e) {
         TraceContextPtr ctx = b.Open();
         // The call starts while the transaction is open and ends after EndTx. The late end must
         // leave the finished context alone and be counted as a call without a transaction.
         const HttpcStepPtr s = b.api.StartHttpc(ctx, kStart, kUrl);
         b.SetEnd(ctx, 30, 200);
         b.api.EndTx(ctx);
         // Empties the HTTP-call meter so that the check for zero further down sees only what the
         // late end adds.
         b.meter_httpc.GetBucketReset();
         b.api.EndHttpc(ctx, s, 25, 502, "", 0, 0, 0, e);
         EXPECT_TRUE(ctx->Profile->GetSteps().empty());
         EXPECT_EQ(ctx->HttpcCount, 0);
       }},
      {"HTTP-call packet",
       [&](Bridge& b, const OptError& e) {
         auto p = pack::udp::NewUdpTxHttpcPack();
         // No transaction is opened on this Bridge, so the packet's id finds nothing in the table.
         p->Txid = kTxid;
         p->Time = kStart;
         p->Url = std::string(kUrl);
         p->AbstractPack::Elapsed = 25;
         if (e) {
           p->ErrorType = e->ClassName;
           p->ErrorMessage = e->Message;
         }
         p->Process();
         b.router.Put(p.get());
       }},
  };
  for (const Case& c : cases) {
    for (const OptError& error : {OptError(), OptError(Plain("Timeout", "slow"))}) {
      SCOPED_TRACE(std::string(c.name) + (error ? " with an error" : ""));
      Bridge b;
      c.call(b, error);
      b.stat_httpc.Send(1);
      std::vector<std::shared_ptr<service::HttpcRec>> calls;
      for (const auto& p : b.Sent()) {
        if (auto q = std::dynamic_pointer_cast<pack::StatHttpcPack>(p)) calls = q->GetRecords();
      }
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0]->Service, 0);
      EXPECT_EQ(calls[0]->Url, hash::HashStr("/v1/items"));
      EXPECT_EQ(calls[0]->Host, hash::HashStr("api.example"));
      EXPECT_EQ(calls[0]->Port, 443);
      EXPECT_EQ(calls[0]->CountTotal, 1);
      EXPECT_EQ(calls[0]->TimeSum, 25);
      // Only a passed error counts. The bridge cases report status 502 in both runs, yet without
      // an error object the error count stays 0.
      EXPECT_EQ(calls[0]->CountError, error ? 1 : 0);
      EXPECT_EQ(b.meter_httpc.GetBucketReset().Count, 0);
      const auto errors = b.FlushedErrors();
      ASSERT_EQ(errors.size(), error ? 1u : 0u);
      if (error) {
        EXPECT_EQ(errors[0]->Service, 0);
        EXPECT_EQ(errors[0]->ClassHash, hash::HashStr("Timeout"));
      }
    }
  }
}

// The sweep has already queued and counted the transaction, so what the bridge still does with its
// pointer must not change the context or queue it a second time.
TEST(TraceApiTest, ContextClosedByTheLostSweepIsNeitherWrittenNorQueuedAgain) {
  Bridge b;
  TraceContextPtr ctx = b.Open();
  b.contexts.RemoveLostContext(kTxid);
  ASSERT_EQ(b.TakeProfiles().size(), 1u);
  // Taken after the sweep, so the comparison at the end covers just the late calls.
  const int32_t sql_count = ctx->SqlCount;
  const size_t steps = ctx->Profile->GetSteps().size();

  const SqlStepPtr sql = b.api.GetProfileSqlStep(ctx, kStart + 10, "mysql://db", "select 1", "", 3,
                                                 0, 0, std::nullopt);
  ASSERT_NE(sql, nullptr) << "made as without a context";
  // The offset is 0 and not 10, because a closed context no longer serves as the base for start
  // times.
  EXPECT_EQ(sql->GetStartTime(), 0);
  b.api.AppendSteps(ctx, {sql});
  // Unlike an SQL step, a message step is not made without an open transaction.
  EXPECT_EQ(b.api.GetProfileMsgStep(ctx, kStart, "t", "d", 1, 2), nullptr);
  b.api.ProfileError(ctx, Plain("E", "late"));
  b.api.EndTx(ctx);

  EXPECT_EQ(ctx->SqlCount, sql_count);
  EXPECT_EQ(ctx->Error, 0);
  EXPECT_EQ(ctx->Profile->GetSteps().size(), steps);
  EXPECT_TRUE(b.TakeProfiles().empty());
  // The single count comes from the sweep; EndTx adds none.
  EXPECT_EQ(b.Metered(), 1);
  const auto errors = b.FlushedErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]->Service, 0) << "filed as without a transaction";
}

// `ours` is never registered, while `other` is open under the same id. EndTx has to compare the
// context itself and not just the id, or it would close a transaction that belongs to someone
// else.
TEST(TraceApiTest, EndTxLeavesAnotherContextOpenUnderTheSameId) {
  Bridge b;
  TraceContextPtr ours = b.NewContext();
  TraceContextPtr other = b.Open();
  b.api.EndTx(ours);
  EXPECT_TRUE(b.TakeProfiles().empty());
  EXPECT_EQ(b.contexts.GetContext(kTxid), other);
  EXPECT_EQ(b.Metered(), 0);
}

// Goes through the entry points with a null context, null step, empty list or absent error. None
// of them may throw, log, offer a text, file a step or change a counter.
TEST(TraceApiTest, AbsentContextOrStepDoesNothing) {
  Bridge b;
  TraceContextPtr ctx = b.Open();
  // Opening the transaction already offered texts. Dropping them here makes the empty lists below
  // speak for the calls in between.
  b.ClearCaptures();
  b.api.PutContext(nullptr);
  b.api.StartTx(nullptr);
  b.api.EndTx(nullptr);
  b.api.CheckTxStatus(nullptr);
  b.api.EndHttpc(ctx, nullptr, 5, 200, "", 0, 0, 0, std::nullopt);
  b.api.EndHttpcStep(ctx, nullptr, 5, 200, "", 0, 0, 0, std::nullopt);
  b.api.EndSqlStep(ctx, nullptr, 5, 0, 0, std::nullopt);
  b.api.EndDBCStep(ctx, nullptr, 5, 0, 0, std::nullopt);
  // The reverse of the call above: a real step without a context, which must be left alone as
  // well.
  b.api.EndDBCStep(nullptr, step::NewDBCStep(), 5, 0, 0, std::nullopt);
  b.api.AppendSteps(ctx, {});
  b.api.AppendSteps(ctx, {nullptr});
  b.api.AppendSteps(nullptr, {step::NewDBCStep()});
  stat::ErrorThrowable record;
  record.ErrorClassName = "E";
  b.api.ProfileErrorStep(record, nullptr);
  b.api.ProfileError(ctx, std::nullopt);
  EXPECT_EQ(b.api.GetProfileMsgStep(nullptr, kStart, "t", "d", 1, 2), nullptr);
  // A connection step needs a context, unlike an SQL step, which is made even without one.
  EXPECT_EQ(b.api.GetProfileDBCStep(nullptr, kStart, "db", 1, 0, 0, std::nullopt), nullptr);
  EXPECT_EQ(b.api.ErrorToThr(std::nullopt), std::nullopt);
  EXPECT_TRUE(b.Texts().empty());
  EXPECT_TRUE(b.Lines().empty());
  EXPECT_TRUE(b.TakeProfiles().empty());
  EXPECT_TRUE(ctx->Profile->GetSteps().empty());
  EXPECT_EQ(ctx->DbcTime + ctx->SqlCount + ctx->HttpcCount, 0);
  EXPECT_EQ(ctx->Error, 0);
  EXPECT_TRUE(b.FlushedErrors().empty());
}

// A fault inside an entry point must not reach the bridge: the call returns without a result and
// logs one line that starts with the code of that entry point.
TEST(TraceApiTest, FaultsAreRecoveredAndLoggedWithTheEntryPointsCode) {
  struct Case {
    std::string name;
    std::function<bool(TraceApi&, const TraceContextPtr&)> call;  // true: no result, as wanted
    std::string line;
  };
  const Error custom{.ClassName = "E", .Message = "m", .Stack = "at a", .Custom = true};
  const std::vector<Case> cases = {
      {"StartTx",
       [](TraceApi& a, const TraceContextPtr& c) {
         a.StartTx(c);
         return true;
       },
       "KX-API11010  Recover boom/n"},
      {"StartDBC", [](TraceApi& a, const TraceContextPtr& c) { return !a.StartDBC(c, 0, "db"); },
       "KX-API11110  Recover boom/n"},
      {"GetProfileSqlStep",
       [](TraceApi& a, const TraceContextPtr& c) {
         return !a.GetProfileSqlStep(c, 0, "db", "select 1", "", 1, 0, 0, std::nullopt);
       },
       "KX-API11130  Recover boom/n"},
      {"StartHttpc",
       [](TraceApi& a, const TraceContextPtr& c) { return !a.StartHttpc(c, 0, "http://h/p"); },
       "KX-API11310  Recover boom/n"},
      {"ErrorToThr",
       [&](TraceApi& a, const TraceContextPtr&) { return !a.ErrorToThr(custom).has_value(); },
       "KX-API11070  Recover boom,"},
      {"GetProfileMsgStep",
       [](TraceApi& a, const TraceContextPtr& c) {
         return !a.GetProfileMsgStep(c, 0, "t", "d", 1, 2);
       },
       "KX-API11060  Recover boom/n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bridge b;
    TraceContextPtr ctx = b.NewContext();
    // Registered through the working API, so the entry point under test is the first to meet the
    // failing sender.
    b.api.PutContext(ctx);
    // A copy of the environment in which offering a text throws. Everything else is shared with
    // the Bridge, so the log line still arrives in b.Lines().
    TraceEnv failing = b.env;
    failing.send_hash_text = [](contract::TextKind, int32_t, std::string_view) {
      throw std::runtime_error("boom");
    };
    TraceApi api(failing, b.router);
    EXPECT_TRUE(c.call(api, ctx));
    // Comparing the whole list shows that the fault was logged once and that no second code was
    // added on its way out.
    EXPECT_EQ(b.Lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(ctx->SqlCount, 0) << "a failed start ends nothing";
  }
}

}  // namespace
}  // namespace tarvek::agent::trace::api
