#include "agent/trace/step_handlers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/trace/tx_handlers.h"
#include "common/lang/pack/stat_error_pack.h"
#include "common/lang/pack/stat_httpc_pack.h"
#include "common/lang/pack/stat_sql_pack.h"
#include "common/lang/step/dbc_step.h"
#include "common/lang/step/httpc_step_x.h"
#include "common/lang/step/message_step.h"
#include "common/lang/step/method_step_x.h"
#include "common/lang/step/result_set_step.h"
#include "common/lang/step/secure_msg_step.h"
#include "common/lang/step/socket_step.h"
#include "common/lang/step/sql_step_x.h"
#include "common/util/hash/hash.h"
#include "common/util/hmap/int_set.h"
#include "common/util/hmap/string_set.h"
#include "common/util/stringutil/stringutil.h"
#include "common/util/urlutil/url.h"
#include "tests/agent/trace/trace_env_fixture.h"

namespace tarvek::agent::trace {
namespace {

using pack::udp::UdpTxDbcPack;
using pack::udp::UdpTxErrorPack;
using pack::udp::UdpTxHttpcPack;
using pack::udp::UdpTxMessagePack;
using pack::udp::UdpTxMethodPack;
using pack::udp::UdpTxResultSetPack;
using pack::udp::UdpTxSecureMessagePack;
using pack::udp::UdpTxSqlPack;
using pack::udp::UdpTxSqlParamPack;
using pack::udp::UdpTxWebSocketPack;
using testing::TraceEnvFixture;

constexpr int64_t kTxid = 77;
constexpr int64_t kStart = 1'700'000'000'000;
constexpr int32_t kService = 4242;
constexpr int64_t kAt = kStart + 10;  // every packet's Time: StartTime 10

config::IntSetRef Names(std::initializer_list<std::string_view> names) {
  auto set = hmap::NewIntSet();
  for (std::string_view n : names) set->Put(static_cast<int32_t>(stringutil::HashCode(n)));
  return set;
}

// Collectors that keep only what is filed heavy.
void HeavyOnly(config::Config& c) {
  c.ProfileStepNormalCount = 0;
  c.ProfileStepHeavyCount = 0;
}

// The handlers on the fixture's router, and one open transaction.
struct Tx {
  explicit Tx(const std::function<void(config::Config&)>& change = nullptr) : f(change) {
    RegisterTxHandlers(f.router, f.env);
    ctx = f.pool->Take();
    ctx->Txid = kTxid;
    ctx->StartTime = kStart;
    ctx->ServiceHash = kService;
    ctx->ServiceName = "/svc";
    f.contexts.PutContext(kTxid, ctx);
  }

  template <typename P>
  static std::unique_ptr<P> Packet(int32_t elapsed = 5) {
    auto p = std::make_unique<P>();
    p->Txid = kTxid;
    p->Time = kAt;
    p->AbstractPack::Elapsed = elapsed;
    return p;
  }
  template <typename P>
  void Put(const std::unique_ptr<P>& p) {
    p->Process();
    f.router.Put(p.get());
  }
  void Close() { f.contexts.RemoveContext(kTxid); }

  step::StepList Steps() { return ctx->Profile->GetSteps(); }
  // The steps of kind S, in profile order.
  template <typename S>
  std::vector<std::shared_ptr<S>> All() {
    std::vector<std::shared_ptr<S>> out;
    for (const auto& s : Steps()) {
      if (auto k = std::dynamic_pointer_cast<S>(s)) out.push_back(std::move(k));
    }
    return out;
  }
  template <typename S>
  std::shared_ptr<S> Only() {
    const step::StepList steps = Steps();
    EXPECT_EQ(steps.size(), 1u);
    return steps.empty() ? nullptr : std::dynamic_pointer_cast<S>(steps.back());
  }
  // The records of a statistics table flushed now.
  template <typename P, typename Table>
  auto Flushed(Table& table) {
    table.Send(1);
    decltype(std::declval<P>().GetRecords()) out;
    for (const auto& p : f.Sent()) {
      if (auto q = std::dynamic_pointer_cast<P>(p)) out = q->GetRecords();
    }
    return out;
  }
  std::vector<testing::HashText> Texts(uint8_t kind) { return f.TextsOfKind(kind); }

  TraceEnvFixture f;
  TraceContextPtr ctx;
};

std::unique_ptr<UdpTxSqlPack> Sql(std::string text, int32_t index = -1) {
  auto p = Tx::Packet<UdpTxSqlPack>();
  p->Dbc = "mysql://db";
  p->Sql = std::move(text);
  p->Index = index;
  p->Parent = index < 0 ? -1 : 2;
  return p;
}

TEST(StepHandlersTest, ALanguageSidePlacedStepKeepsItsIndexAndParent) {
  struct Case {
    int32_t index;
    int32_t want_index, want_parent;
    bool placed;
  };
  for (const Case& c : std::vector<Case>{{-1, 0, -1, false}, {5, 5, 2, true}}) {
    Tx tx([](config::Config& conf) { conf.AppType = 4; });  // profiles keep the given numbers
    tx.Put(Sql("select 1", c.index));
    const auto s = tx.Only<step::SqlStepX>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->GetIndex(), c.want_index) << c.index;
    EXPECT_EQ(s->GetParent(), c.want_parent) << c.index;
    EXPECT_EQ(s->IsTrue(step::kOptIndexSupplied), c.placed) << c.index;
    EXPECT_EQ(s->GetStartTime(), 10);
  }
}

TEST(StepHandlersTest, SqlXtypeFollowsTheStatementKind) {
  struct Case {
    std::string sql;
    bool normalize;
    uint8_t xtype;
    std::string hashed;
  };
  for (const Case& c : std::vector<Case>{
           {"select a from t where id = 7", true, 0x30, "select a from t where id = #"},
           {"update t set a = 1", true, 0x20, "update t set a = #"},
           {"insert into t values (1)", true, 0x10, "insert into t values (#)"},
           {"delete from t", true, 0x10, "delete from t"},
           {"select a from t where id = 7", false, 0x10, "select a from t where id = 7"}}) {
    Tx tx([&](config::Config& conf) { conf.TraceSqlNormalizeEnabled = c.normalize; });
    tx.Put(Sql(c.sql));
    const auto s = tx.Only<step::SqlStepX>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Xtype, c.xtype) << c.sql;
    EXPECT_EQ(s->Hash, hash::HashStr(c.hashed)) << c.sql;
  }
}

TEST(StepHandlersTest, SqlCountsInTheTransactionTheMeterAndTheStatistics) {
  Tx tx;
  tx.ctx->ActiveSqlhash = 31;
  tx.ctx->ActiveDbc = 32;
  tx.ctx->RsTime = 33;
  auto p = Sql("select 1");
  p->Fetch = 12;
  tx.Put(p);
  EXPECT_EQ(tx.ctx->ExecutedSqlhash, 31);
  EXPECT_EQ(tx.ctx->ActiveSqlhash, 0);
  EXPECT_EQ(tx.ctx->ActiveDbc, 0);
  tx.Put(p);

  const int32_t dbc = hash::HashStr("mysql://db");
  EXPECT_EQ(tx.ctx->ExecutedSqlhash, 0);
  EXPECT_EQ(tx.ctx->SqlCount, 2);
  EXPECT_EQ(tx.ctx->SqlTime, 10);
  EXPECT_EQ(tx.ctx->RsCount, 24);
  EXPECT_EQ(tx.ctx->RsTime, 0);
  const meter::SQLBucket bucket = tx.f.meter_sql.GetBucketReset();
  EXPECT_EQ(bucket.Count, 2);
  EXPECT_EQ(bucket.Error, 0);
  EXPECT_EQ(bucket.FetchCount, 24);
  const auto recs = tx.Flushed<pack::StatSqlPack>(tx.f.stat_sql);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]->Service, kService);
  EXPECT_EQ(recs[0]->Dbc, dbc);
  EXPECT_EQ(recs[0]->CountTotal, 2);
  EXPECT_EQ(recs[0]->FetchCount, 24);
  ASSERT_EQ(tx.Texts(3).size(), 2u);
  EXPECT_EQ(tx.Texts(3)[0], (testing::HashText{3, dbc, "mysql://db"}));
}

TEST(StepHandlersTest, ResourceFiguresAre64BitMemoryForSqlAndHttpCallsAnd32BitForMethods) {
  Tx tx([](config::Config& c) {
    c.ProfileSqlResourceEnabled = true;
    c.ProfileHttpcResourceEnabled = true;
    c.ProfileMethodResourceEnabled = true;
  });
  tx.ctx->StartCpu = 1000;
  tx.ctx->StartMalloc = 100;
  constexpr int64_t kMem = 100 + (int64_t{1} << 33) + 5;
  auto sql = Sql("select 1");
  auto httpc = Tx::Packet<UdpTxHttpcPack>();
  httpc->Url = "http://h/x";
  auto method = Tx::Packet<UdpTxMethodPack>();
  method->Method = "m";
  for (pack::udp::AbstractPack* p :
       std::vector<pack::udp::AbstractPack*>{sql.get(), httpc.get(), method.get()}) {
    p->Cpu = 1250;
    p->Mem = kMem;
  }
  tx.Put(sql);
  tx.Put(httpc);
  tx.Put(method);
  ASSERT_EQ(tx.Steps().size(), 3u);
  const auto s = tx.All<step::SqlStepX>().at(0);
  const auto h = tx.All<step::HttpcStepX>().at(0);
  const auto m = tx.All<step::MethodStepX>().at(0);
  EXPECT_EQ(s->StartCpu, 250);
  EXPECT_EQ(s->StartMem, (int64_t{1} << 33) + 5);
  EXPECT_EQ(h->StartCpu, 250);
  EXPECT_EQ(h->StartMem, (int64_t{1} << 33) + 5);
  EXPECT_EQ(m->StartCpu, 250);
  EXPECT_EQ(m->StartMem, 5);
  EXPECT_TRUE(m->IsTrue(1));
  EXPECT_FALSE(s->IsTrue(1));
}

TEST(StepHandlersTest, AnErrorPacketOfType3MarksExactlyTheNextSqlStepWhichIsFiledHeavy) {
  Tx tx(HeavyOnly);
  auto error = Tx::Packet<UdpTxErrorPack>();
  error->ErrorType = "RuntimeError";
  error->ErrorMessage = "bad";
  tx.Put(error);
  EXPECT_TRUE(tx.Steps().empty()) << "type 3 makes no message step";
  EXPECT_TRUE(tx.ctx->ErrorStep);
  const int64_t id = tx.ctx->Error;
  EXPECT_NE(id, 0);
  EXPECT_EQ(tx.ctx->ErrorLevel, 20);

  tx.Put(Sql("select 1"));
  tx.Put(Sql("select 2"));
  EXPECT_FALSE(tx.ctx->ErrorStep);
  const auto s = tx.Only<step::SqlStepX>();  // the second one, filed normally, was dropped
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Error, id);
  EXPECT_EQ(s->Hash, hash::HashStr("select #"));
  EXPECT_EQ(tx.f.meter_sql.GetBucketReset().Error, 1);
}

TEST(StepHandlersTest, AStepWhoseOwnErrorIsIgnoredTakesTheTransactionsEarlierError) {
  Tx tx([](config::Config& c) { c.IgnoreExceptions = Names({"Ignored"}); });
  tx.ctx->Error = 99;
  auto p = Sql("select 1");
  p->ErrorType = "Ignored";
  p->Stack = "a\nb";
  tx.Put(p);
  const auto s = tx.Only<step::SqlStepX>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Error, 99);
  EXPECT_EQ(s->Stack, (std::vector<int32_t>{hash::HashStr("b"), hash::HashStr("a")}));
  EXPECT_EQ(tx.ctx->Error, 99);
  EXPECT_EQ(tx.ctx->Thr.ErrorClassName, "");
  EXPECT_TRUE(tx.Flushed<pack::StatErrorPack>(tx.f.stat_error).empty());
}

TEST(StepHandlersTest, ErrorPacketsAreDroppedWhenIgnoredAndLevelledByTheBusinessList) {
  struct Case {
    std::string type;
    bool filed;
    uint8_t level;
  };
  for (const Case& c :
       std::vector<Case>{{"Ignored", false, 0}, {"BizError", true, 10}, {"Other", true, 20}}) {
    Tx tx([](config::Config& conf) {
      conf.AppType = 4;
      conf.IgnoreExceptions = Names({"Ignored"});
      conf.BizExceptions = Names({"BizError"});
    });
    auto p = Tx::Packet<UdpTxErrorPack>();
    p->ErrorType = c.type;
    p->ErrorMessage = "m";
    p->Stack = "frame";
    tx.Put(p);
    EXPECT_EQ(tx.ctx->ErrorLevel, c.level) << c.type;
    EXPECT_EQ(tx.ctx->Error != 0, c.filed) << c.type;
    EXPECT_EQ(tx.Steps().size(), c.filed ? 1u : 0u) << c.type;
    EXPECT_EQ(tx.Flushed<pack::StatErrorPack>(tx.f.stat_error).size(), c.filed ? 1u : 0u);
    if (!c.filed) {
      EXPECT_TRUE(tx.f.Texts().empty()) << "an ignored error leaves no trace";
    }
  }
}

TEST(StepHandlersTest, AnErrorOfType4BecomesAHeavyMessageStepWithTheMessageCutTo400Bytes) {
  Tx tx([](config::Config& c) {
    c.AppType = 4;
    HeavyOnly(c);
  });
  std::string message = "x";
  for (int i = 0; i < 500; ++i) message += "\xc3\xa9";  // 1001 bytes
  auto p = Tx::Packet<UdpTxErrorPack>(17);
  p->ErrorType = "Fatal";
  p->ErrorMessage = "  " + message + "\n";
  tx.Put(p);
  const auto s = tx.Only<step::MessageStep>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Desc, message.substr(0, 400)) << "the cut may split a character";
  EXPECT_EQ(s->Hash, hash::HashStr("Fatal"));
  EXPECT_EQ(s->Time, 17);
  EXPECT_EQ(s->Value, 0);
  EXPECT_EQ(s->GetStartTime(), 10);
  EXPECT_FALSE(tx.ctx->ErrorStep);
  EXPECT_EQ(tx.ctx->ErrorLevel, 20);
  EXPECT_EQ(tx.Texts(11), (std::vector<testing::HashText>{{11, s->Hash, "Fatal"}}));
}

TEST(StepHandlersTest, PacketsOfATransactionThatIsNotOpenFeedOnlyTheStatistics) {
  Tx tx([](config::Config& c) {
    c.AppType = 4;
    c.IgnoreExceptions = Names({"Ignored"});
  });
  tx.Close();
  auto sql = Sql("select 1");
  sql->ErrorType = "Ignored";  // recorded all the same
  sql->ErrorMessage = "m";
  tx.Put(sql);
  auto rs = Tx::Packet<UdpTxResultSetPack>(9);
  rs->Dbc = "mysql://db";
  rs->Sql = "select 1";
  rs->Fetch = 4;
  tx.Put(rs);
  auto httpc = Tx::Packet<UdpTxHttpcPack>();
  httpc->Url = "http://h:81/x";
  tx.Put(httpc);
  auto error = Tx::Packet<UdpTxErrorPack>();
  error->ErrorType = "Other";
  tx.Put(error);
  auto dbc = Tx::Packet<UdpTxDbcPack>();
  dbc->Dbc = "mysql://db";
  dbc->ErrorType = "Other";
  tx.Put(dbc);
  auto msg = Tx::Packet<UdpTxMessagePack>();
  msg->Hash = "title";
  tx.Put(msg);
  auto method = Tx::Packet<UdpTxMethodPack>();
  method->Method = "m";
  tx.Put(method);
  tx.Put(Tx::Packet<UdpTxWebSocketPack>());
  tx.Put(Tx::Packet<UdpTxSecureMessagePack>());

  const auto sqls = tx.Flushed<pack::StatSqlPack>(tx.f.stat_sql);
  ASSERT_EQ(sqls.size(), 1u);
  EXPECT_EQ(sqls[0]->Service, 0);
  EXPECT_EQ(sqls[0]->CountTotal, 1);
  EXPECT_EQ(sqls[0]->CountError, 1);
  EXPECT_EQ(sqls[0]->FetchCount, 4);
  EXPECT_EQ(sqls[0]->FetchTime, 9);
  const auto calls = tx.Flushed<pack::StatHttpcPack>(tx.f.stat_httpc);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]->Port, 81);
  EXPECT_EQ(calls[0]->CountError, 0);
  const auto errors = tx.Flushed<pack::StatErrorPack>(tx.f.stat_error);
  ASSERT_EQ(errors.size(), 2u) << "the SQL's and the error packet's; the DB connect is dropped";
  for (const auto& e : errors) EXPECT_EQ(e->Service, 0);
  EXPECT_EQ(tx.f.meter_sql.GetBucketReset().Count, 0) << "meters count open transactions only";
  EXPECT_EQ(tx.f.meter_httpc.GetBucketReset().Count, 0);
  for (uint8_t kind : {3, 4, 6, 10, 11}) EXPECT_TRUE(tx.Texts(kind).empty()) << int{kind};
}

TEST(StepHandlersTest, SqlParamPacketHidesLiteralsAndBoundParametersUnderOneCheckByte) {
  Tx tx([](config::Config& c) { c.ProfileSqlParamEnabled = true; });
  tx.ctx->RsTime = 5;
  auto p = Tx::Packet<UdpTxSqlParamPack>();
  p->Dbc = "mysql://db";
  p->Sql = "select a from t where id = 7 and b = ?";
  p->Param = "bound";
  tx.Put(p);
  EXPECT_EQ(tx.ctx->RsTime, 5) << "bound-parameter statements leave the fetch figures alone";
  EXPECT_EQ(tx.ctx->SqlCount, 1);
  auto plain = Sql("select a from t where id = 8");
  plain->Time = kAt + 1;  // profiles are ordered by start time
  tx.Put(plain);

  const step::StepList steps = tx.Steps();
  ASSERT_EQ(steps.size(), 2u);
  const Bytes key = tx.f.param_security.Current()->key;
  struct Want {
    std::string p1, p2;
  };
  const std::vector<Want> wants = {{"7", "bound"}, {"8", ""}};
  for (size_t i = 0; i < 2; ++i) {
    const auto s = std::dynamic_pointer_cast<step::SqlStepX>(steps[i]);
    uint8_t crc = 0;
    EXPECT_EQ(AsText(secure::ParamSecurity::Decrypt(s->P1, crc, key)), wants[i].p1);
    EXPECT_EQ(AsText(secure::ParamSecurity::Decrypt(s->P2, crc, key)), wants[i].p2);
    EXPECT_EQ(s->Pcrc, crc) << i;
    EXPECT_NE(s->Pcrc, 0) << i;
  }
  EXPECT_EQ(tx.ctx->RsTime, 0);
  const std::string normalised = "select a from t where id = # and b = ?";
  EXPECT_EQ(tx.Texts(2).front(), (testing::HashText{2, hash::HashStr(normalised), normalised}));
  for (const auto& t : tx.f.Texts()) EXPECT_NE(t.text, p->Sql) << "the raw text is never offered";
}

TEST(StepHandlersTest, ResultSetCountsFetchesInTheTransactionMeterAndStatistics) {
  Tx tx;
  auto p = Tx::Packet<UdpTxResultSetPack>(6);
  p->Dbc = "mysql://db";
  p->Sql = "select a from t where id = 7";
  p->Fetch = 40;
  tx.Put(p);
  const auto s = tx.Only<step::ResultSetStep>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->SqlHash, hash::HashStr("select a from t where id = #"));
  EXPECT_EQ(s->Fetch, 40);
  EXPECT_EQ(s->Elapsed, 6);
  EXPECT_EQ(tx.ctx->FetchCount, 40);
  EXPECT_EQ(tx.ctx->FetchTime, 6);
  const meter::SQLBucket bucket = tx.f.meter_sql.GetBucketReset();
  EXPECT_EQ(bucket.FetchCount, 40);
  EXPECT_EQ(bucket.FetchTime, 6);
  EXPECT_EQ(bucket.Count, 0);
  EXPECT_EQ(tx.Texts(3).size(), 1u);
}

TEST(StepHandlersTest, HttpCallStepCarriesTheNormalisedPathHostPortAndStepId) {
  Tx tx;
  auto p = Tx::Packet<UdpTxHttpcPack>(8);
  p->Url = "http://api.example:8080/orders/42?x=1";
  p->StepId = int64_t{1} << 40;
  p->ErrorType = "Timeout";
  p->ErrorMessage = "slow";
  tx.Put(p);
  const auto s = tx.Only<step::HttpcStepX>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Version, 2);
  EXPECT_EQ(s->Url, hash::HashStr("/orders/42"));
  EXPECT_EQ(s->Host, hash::HashStr("api.example"));
  EXPECT_EQ(s->Port, 8080);
  EXPECT_EQ(s->StepId, int64_t{1} << 40);
  EXPECT_EQ(s->Error, tx.ctx->Error);
  EXPECT_NE(s->Error, 0);
  EXPECT_EQ(tx.ctx->HttpcCount, 1);
  EXPECT_EQ(tx.ctx->HttpcTime, 8);
  EXPECT_EQ(tx.f.meter_httpc.GetBucketReset().Error, 1);
  const auto recs = tx.Flushed<pack::StatHttpcPack>(tx.f.stat_httpc);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]->Service, kService);
  EXPECT_EQ(recs[0]->CountError, 1);
  EXPECT_EQ(tx.Texts(4), (std::vector<testing::HashText>{{4, s->Url, "/orders/42"}}));
  EXPECT_EQ(tx.Texts(10), (std::vector<testing::HashText>{{10, s->Host, "api.example"}}));
}

// Any local sender can put user information into a call's URL: it is dropped, and the call lands
// in the steps, the meter and the statistics under the host and port that follow it.
TEST(StepHandlersTest, HttpCallUserInformationIsDroppedAndTheCallFiledUnderTheRealHost) {
  Tx tx([](config::Config& c) { c.HttpcHostMeterEnabled = true; });
  for (const char* url :
       {"http://alice:s3cret@api.example.com:8443/v1/items", "http://api.example.com:8443/v1/items",
        "https://carol:pa/ss@pay.example.com/v3/charge"}) {
    auto p = Tx::Packet<UdpTxHttpcPack>(4);
    p->Url = url;
    tx.Put(p);
  }
  const int32_t api = hash::HashStr("api.example.com");
  const int32_t pay = hash::HashStr("pay.example.com");
  const auto steps = tx.All<step::HttpcStepX>();
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0]->Host, api);
  EXPECT_EQ(steps[0]->Port, 8443);
  EXPECT_EQ(steps[0]->Url, steps[1]->Url);
  EXPECT_EQ(steps[1]->Host, api);
  EXPECT_EQ(steps[2]->Host, pay);
  EXPECT_EQ(steps[2]->Port, 443);

  const auto hosts = tx.f.meter_httpc.ResetStat();
  ASSERT_NE(hosts->Get(api), nullptr);
  EXPECT_EQ(hosts->Get(api)->Count, 2);
  ASSERT_NE(hosts->Get(pay), nullptr);
  EXPECT_EQ(hosts->Get(pay)->Count, 1);
  EXPECT_EQ(hosts->Size(), 2);

  const auto recs = tx.Flushed<pack::StatHttpcPack>(tx.f.stat_httpc);
  ASSERT_EQ(recs.size(), 2u);
  for (const auto& rec : recs) {
    if (rec->Host == api) {
      EXPECT_EQ(rec->Port, 8443);
      EXPECT_EQ(rec->CountTotal, 2);
    } else {
      EXPECT_EQ(rec->Host, pay);
      EXPECT_EQ(rec->Port, 443);
      EXPECT_EQ(rec->CountTotal, 1);
    }
  }
  std::set<std::pair<int32_t, std::string>> hosts_offered;
  for (const testing::HashText& t : tx.Texts(10)) hosts_offered.emplace(t.hash, t.text);
  EXPECT_EQ(hosts_offered, (std::set<std::pair<int32_t, std::string>>{{api, "api.example.com"},
                                                                      {pay, "pay.example.com"}}));
  for (const testing::HashText& t : tx.f.Texts()) {
    for (const char* secret : {"alice", "s3cret", "carol", "pa/ss", "@"}) {
      EXPECT_EQ(t.text.find(secret), std::string::npos) << t.text;
    }
  }
}

TEST(StepHandlersTest, DbConnectErrorIsTheHashOfTheTrimmedMessageCutTo200Bytes) {
  Tx tx(HeavyOnly);
  auto p = Tx::Packet<UdpTxDbcPack>(30);
  p->Dbc = "mysql://db";
  p->ErrorType = "ConnectError";
  p->ErrorMessage = "  " + std::string(300, 'm') + " ";
  tx.Put(p);
  const auto s = tx.Only<step::DBCStep>();  // filed heavy
  ASSERT_NE(s, nullptr);
  const std::string cut(200, 'm');
  EXPECT_EQ(s->Error, hash::HashStr(cut));
  EXPECT_EQ(s->Hash, hash::HashStr("mysql://db"));
  EXPECT_EQ(s->Elapsed, 30);
  EXPECT_EQ(tx.ctx->DbcTime, 30);
  EXPECT_NE(tx.ctx->Error, 0);
  EXPECT_NE(tx.ctx->Error, s->Error) << "the context keeps the error id";
  EXPECT_EQ(tx.Texts(5).back(), (testing::HashText{5, s->Error, cut}));
  EXPECT_EQ(tx.Texts(3).size(), 1u);
  EXPECT_EQ(tx.Texts(6).size(), 1u);
}

TEST(StepHandlersTest, MessageHeadersAreRewrittenAndSecretsAlwaysHidden) {
  struct Case {
    std::string hash, value, desc;
    bool default_ignore_keys;
    std::string want_desc;
    int32_t want_value;
  };
  const std::vector<Case> cases = {
      {"HTTP-HEADERS", "", "HTTP_USER_AGENT=x\nX-Id=7", true, "user_agent=#\nx_id=7\n", 0},
      {"HTTP-HEADERS", "", "HTTP_USER_AGENT=x\nX-Id=7\n", true, "user_agent=#\nx_id=7\n=\n", 0},
      {"HTTP-HEADERS", "",
       "Authorization=Basic a\nHTTP_COOKIE=s=1\nProxy-Authorization=b\nHost=h\nbare", false,
       "authorization=#\ncookie=#\nproxy_authorization=#\nhost=h\n=\n", 0},
      {"http-headers", "12", "A=b", true, "A=b", 12},
      {"title", "-3", "as it is\n", true, "as it is\n", -3},
      {"title", "x1", "", true, "", 0},
      {"title", "4294967296", "", true, "", 0},
  };
  for (const Case& c : cases) {
    Tx tx([&](config::Config& conf) {
      if (!c.default_ignore_keys)
        conf.ProfileHttpHeaderIgnoreKeys = std::make_shared<hmap::StringSet>();
    });
    auto p = Tx::Packet<UdpTxMessagePack>(3);
    p->Hash = c.hash;
    p->Value = c.value;
    p->Desc = c.desc;
    tx.Put(p);
    const auto s = tx.Only<step::MessageStep>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Desc, c.want_desc) << c.desc;
    EXPECT_EQ(s->Value, c.want_value) << c.value;
    EXPECT_EQ(s->Hash, hash::HashStr(c.hash));
    EXPECT_EQ(s->Time, 3);
    EXPECT_EQ(tx.Texts(11).size(), 1u);
  }
}

TEST(StepHandlersTest, MethodNamesGetParenthesesAndAStackLeavesTheNumberingToTheCollector) {
  struct Case {
    std::string method, want;
  };
  for (const Case& c : std::vector<Case>{{"run", "run()"}, {"run()", "run()"}, {"", "()"}}) {
    Tx tx([](config::Config& conf) { conf.AppType = 4; });  // profiles keep the given numbers
    tx.Put(Sql("select 1"));
    auto p = Tx::Packet<UdpTxMethodPack>(4);
    p->Method = c.method;
    p->Stack = "f1\nf2";
    tx.Put(p);
    const auto methods = tx.All<step::MethodStepX>();
    ASSERT_EQ(methods.size(), 1u);
    const auto& m = methods[0];
    EXPECT_EQ(m->Hash, hash::HashStr(c.want)) << c.method;
    EXPECT_EQ(m->GetIndex(), 1) << "numbered after the SQL step";
    EXPECT_EQ(m->GetParent(), -1);
    EXPECT_EQ(m->Stack, (std::vector<int32_t>{hash::HashStr("f1"), hash::HashStr("f2")}));
    EXPECT_EQ(m->Elapsed, 4);
    EXPECT_EQ(tx.Texts(6), (std::vector<testing::HashText>{{6, m->Hash, c.want}}));
  }
}

TEST(StepHandlersTest, SecureMessageHidesTheDescriptionWithTheQueryParametersItLacks) {
  struct Case {
    bool enabled;
    std::string prefix, hash, want;  // want "-": no step
  };
  const std::vector<Case> cases = {
      {true, "/", "GET Parameter", "c=4\na=1\nb=ARRAY\n"},
      {true, "/s", "POST Parameter", "c=4\n"},
      {true, "/other", "GET Parameter", "-"},
      {false, "/", "GET Parameter", "-"},
  };
  for (const Case& c : cases) {
    Tx tx([&](config::Config& conf) {
      conf.ProfileHttpParameterEnabled = c.enabled;
      conf.ProfileHttpParameterUrlPrefix = c.prefix;
    });
    tx.ctx->ServiceURL = urlutil::NewURL("http://h/svc?b=2&a=1&b=3&c=4");
    auto p = Tx::Packet<UdpTxSecureMessagePack>();
    p->Hash = c.hash;
    p->Desc = "c=4\n";
    tx.Put(p);
    if (c.want == "-") {
      EXPECT_TRUE(tx.Steps().empty()) << c.prefix;
      continue;
    }
    const auto s = tx.Only<step::SecureMsgStep>();
    ASSERT_NE(s, nullptr);
    uint8_t crc = 0;
    EXPECT_EQ(
        AsText(secure::ParamSecurity::Decrypt(s->Value, crc, tx.f.param_security.Current()->key)),
        c.want);
    EXPECT_EQ(s->Crc, crc);
    EXPECT_EQ(s->Hash, hash::HashStr(c.hash));
  }
}

TEST(StepHandlersTest, SocketStepTakesThePacketsOwnElapsedAndTheAddressOctets) {
  Tx tx;
  auto p = Tx::Packet<UdpTxWebSocketPack>(1);
  p->IpAddr = "10.1.2.250";
  p->Port = 9000;
  p->Elapsed = 77;  // the socket's own
  p->Error = int64_t{5} << 40;
  tx.Put(p);
  const auto s = tx.Only<step::SocketStep>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->IpAddr, (Bytes{10, 1, 2, 250}));
  EXPECT_EQ(s->Port, 9000);
  EXPECT_EQ(s->Elapsed, 77);
  EXPECT_EQ(s->Error, int64_t{5} << 40);
  EXPECT_EQ(s->GetStartTime(), 10);
  EXPECT_TRUE(tx.f.Texts().empty());
}

}  // namespace
}  // namespace tarvek::agent::trace
