// The main road of one PHP request through the real link to the collector simulator: packets go
// through TxPut into a transaction, its end onto the profile queue, the sender samples and builds
// the ProfilePack, the profile zip batcher packs it into a ZipPack, and the dictionary sends the
// texts the steps refer to. The simulator decodes the profile itself.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "agent/data/data_text.h"
#include "agent/data/send.h"
#include "agent/data/zip_profile_thread.h"
#include "agent/trace/profile_sender.h"
#include "agent/trace/tx_handlers.h"
#include "common/lang/pack/udp/tx_db_packs.h"
#include "common/lang/pack/udp/tx_start_end_packs.h"
#include "common/lang/pack/udp/tx_step_packs.h"
#include "common/lang/pack/zip_pack.h"
#include "common/util/compressutil/compressutil.h"
#include "common/util/hash/hash.h"
#include "tests/agent/data/data_fixture.h"
#include "tests/agent/trace/trace_env_fixture.h"

namespace tarvek::agent::trace {
namespace {

using pack::udp::UdpPack;

// The packet times below are offsets from this value, and the profile carries step times relative
// to the start packet: the SQL packet at kT0 + 5 comes out as StartTime 5.
constexpr int64_t kT0 = 1'700'000'000'000;
constexpr int64_t kTxid = 4242;
// Both statements carry literals on purpose. The test expects only their normalised forms at the
// collector, so these exact strings double as the texts that must not appear there.
constexpr char kLiteralSql[] = "select * from orders where id = 7 and owner = 'ann'";
constexpr char kBoundSql[] = "update orders set state = 'paid' where id = 7";

// The packets of one request, as the PHP side would send them.
std::vector<std::unique_ptr<UdpPack>> Request() {
  // The order of the vector is the order in which the router gets the packets, and the steps of
  // the profile follow it rather than their Time. The message stamped kT0 + 1 is put after the
  // HTTP call stamped kT0 + 40 and is still the fourth step.
  std::vector<std::unique_ptr<UdpPack>> out;
  auto start = pack::udp::NewUdpTxStartPack();
  start->Txid = kTxid;
  start->Time = kT0;
  start->Cpu = 100;
  start->Mem = 1000;
  start->Host = "shop.example";
  start->Uri = "/cart/checkout";
  start->Ipaddr = "10.1.2.3";
  start->HttpMethod = "POST";
  start->Process();
  out.push_back(std::move(start));

  auto sql = pack::udp::NewUdpTxSqlPack();
  sql->Txid = kTxid;
  sql->Time = kT0 + 5;
  // The two statements add up in the record: 12 ms here and 8 ms for the bound one give SqlTime 20
  // and SqlCount 2.
  sql->Elapsed = 12;
  sql->Dbc = "mysql://db/shop";
  sql->Sql = kLiteralSql;
  sql->Fetch = 3;
  out.push_back(std::move(sql));

  auto bound = pack::udp::NewUdpTxSqlParamPack();
  bound->Txid = kTxid;
  bound->Time = kT0 + 20;
  bound->Elapsed = 8;
  bound->Dbc = "mysql://db/shop";
  bound->Sql = kBoundSql;
  bound->Param = "7";
  out.push_back(std::move(bound));

  auto httpc = pack::udp::NewUdpTxHttpcPack();
  httpc->Txid = kTxid;
  httpc->Time = kT0 + 40;
  httpc->Elapsed = 30;
  // The step holds this URL in parts: the hash of the host "api.example", the port 8080 and the
  // hash of the path "/v1/users".
  httpc->Url = "http://api.example:8080/v1/users";
  httpc->Process();
  out.push_back(std::move(httpc));

  auto headers = pack::udp::NewUdpTxMessagePack();
  headers->Txid = kTxid;
  headers->Time = kT0 + 1;
  headers->Hash = "HTTP-HEADERS";
  // Three cases of header rewriting in one text: the authorization and cookie values must become
  // "#", the HTTP_ prefix goes away, and "X-Id" turns into "x_id" while its harmless value 7 is
  // kept.
  headers->Desc = "HTTP_AUTHORIZATION=Bearer s3cret\nHTTP_COOKIE=sid=1\nX-Id=7";
  out.push_back(std::move(headers));

  auto method = pack::udp::NewUdpTxMethodPack();
  method->Txid = kTxid;
  method->Time = kT0 + 80;
  method->Elapsed = 15;
  // The step and the dictionary have this name with "()" appended, so the checks below hash
  // "Cart::checkout()".
  method->Method = "Cart::checkout";
  out.push_back(std::move(method));

  auto error = pack::udp::NewUdpTxErrorPack();
  error->Txid = kTxid;
  error->Time = kT0 + 90;
  // The error ends up in two places: as the error fields of the transaction and as a last
  // MessageStep, with the type as its hashed title and the message as its plain text.
  error->ErrorType = "RuntimeException";
  error->ErrorMessage = "payment refused";
  out.push_back(std::move(error));

  auto end = pack::udp::NewUdpTxEndPack();
  end->Txid = kTxid;
  // The end time gives the transaction's Elapsed of 250 ms, and Cpu 400 less the 100 of the start
  // packet gives CpuTime 300.
  end->Time = kT0 + 250;
  end->Cpu = 400;
  end->Mem = 5000;
  end->Status = 500;
  end->XTraceId = "abc";
  end->PeakMem = 9000;
  end->Process();
  out.push_back(std::move(end));
  return out;
}

// The extra fields of the first profile the simulator printed, keys in the order it read them.
nlohmann::ordered_json FieldsInOrder(net::testing::CollectorSim& sim, size_t from) {
  const std::vector<std::string> lines = sim.Lines();
  for (size_t i = from; i < lines.size(); ++i) {
    // Parsing with exceptions off turns a line that is not JSON into a discarded value, which
    // fails is_object() and is skipped.
    auto j = nlohmann::ordered_json::parse(lines[i], nullptr, false);
    if (j.is_object() && j.contains("pack") && j["pack"].value("name", "") == "ZipPack") {
      return j["pack"]["records"][0]["profile"]["Transaction"]["Fields"];
    }
  }
  return {};
}

// Runs the sender and the dictionary by hand on the test thread, while the batcher works on its
// own. That makes the waits and the order of the closing steps matter: the batch must be out
// before the batcher stops, and the simulator's output complete before it is read.
TEST(ProfileLinkTest, ARequestsPacketsBecomeAProfileAndItsTextsAtTheCollector) {
  if (!net::testing::NodeAvailable()) GTEST_SKIP() << "node not installed";
  data::testing::SimLink link;
  ASSERT_TRUE(link.WaitConnected());
  // Atomic because the callback below may count a pack while the test thread polls the value.
  std::atomic<int> zips{0};
  data::testing::SenderFixture target(
      [&](data::QueueLevel level, net::SecurityFlag flag, pack::PackPtr p, bool flush) {
        // The type is read before the pack is moved into the link on the next line.
        if (p->GetPackType() == pack::PACK_ZIP) zips.fetch_add(1);
        link.Queue(level, flag, std::move(p), flush);
      });

  testing::TraceEnvFixture f([](config::Config& c) {
    c.AppType = 4;
    c.Shutdown = false;
  });
  // The batcher and the dictionary run on a clock whose milliseconds pass in microseconds.
  data::testing::FastClock fast(kT0);
  auto log = [](std::string_view, std::string_view) {};
  // The batcher holds pointers to the clock and the sender, so both are declared before it and
  // destroyed after it.
  data::ZipProfileThread zip({f.conf.Fn(), &fast, &target.sender(),
                              [](const Bytes& in) { return compressutil::DoZip(&in); }, log, log});
  data::DataText::Options text_options;
  text_options.config = f.conf.Fn();
  text_options.clock = &fast;
  // A constant, so the dictionary sees the same connect time throughout the test.
  text_options.last_connected = [] { return int64_t{1}; };
  text_options.sent = [&target](pack::PackPtr p) { target.sender().Sent(std::move(p)); };
  text_options.print = log;
  text_options.info = log;
  text_options.take_timeout_ms = 1;
  data::DataText texts(std::move(text_options));

  std::unique_ptr<ProfileQueue> queue = NewProfileQueue(f.env);
  // The hooks capture locals of this test by reference. They are replaced before the handlers are
  // registered and the sender is built from the env, so that both work with the real queue,
  // batcher and dictionary.
  f.env.put_profile = [&queue](TraceContextPtr c) { queue->PutForce(std::move(c)); };
  f.env.zip_profile = [&zip](pack::PackPtr p) { zip.Add(std::move(p)); };
  f.env.send_hash_text = [&texts](contract::TextKind kind, int32_t hash, std::string_view text) {
    texts.SendHashText(kind, hash, text);
  };
  // The cache is given the text hook here, so the hook must already lead to the dictionary.
  SqlTextCache sql_texts({f.conf.Fn(), f.env.send_hash_text});
  f.env.sql_texts = &sql_texts;
  RegisterTxHandlers(f.router, f.env);
  ProfileSender sender(f.env, *queue);

  // Marks the simulator's output so far; the later lookups start here and pass over anything
  // printed while connecting.
  const size_t from = link.sim().Count();
  for (const auto& p : Request()) f.router.Put(p.get());
  // The end packet alone moves the context onto the queue, so one request leaves exactly one entry
  // for the single sender turn below.
  ASSERT_EQ(queue->Size(), 1);
  sender.Turn();
  while (texts.QueueSize() > 0) texts.Turn();
  // Moves the clock past the send interval, so that the next turn sends the texts still held back.
  fast.Sleep(data::DataText::kSendIntervalMs + 1);
  texts.Turn();
  // The zip pack must have reached the sender before the batcher is stopped and the link is
  // emptied.
  ASSERT_TRUE(net::testing::Eventually([&] { return zips.load() == 1; }));
  zip.Stop();
  link.SendAll();
  ASSERT_TRUE(link.sim().WaitText("end-of-batch", 5000, nullptr, from));

  // The profile, decoded by the simulator.
  const auto zipped = data::testing::PacksNamed(link.sim(), from, "ZipPack");
  ASSERT_EQ(zipped.size(), 1u);
  const nlohmann::json& records = zipped[0]["pack"]["records"];
  ASSERT_EQ(records.size(), 1u);
  const nlohmann::json& profile = records[0]["profile"];
  const nlohmann::json& tx = profile["Transaction"];
  EXPECT_EQ(records[0]["name"], "ProfilePack");
  EXPECT_EQ(tx["Service"], hash::HashStr("/cart/checkout"));
  EXPECT_EQ(tx["Elapsed"], 250);
  EXPECT_EQ(tx["Status"], 500);
  EXPECT_NE(tx["Error"], 0);
  // The error decides the Apdex here: 250 ms would be fast enough by itself, but level 20 gives 0.
  EXPECT_EQ(tx["ErrorLevel"], 20);
  EXPECT_EQ(tx["Apdex"], 0);
  EXPECT_EQ(tx["SqlCount"], 2);
  EXPECT_EQ(tx["SqlTime"], 20);
  EXPECT_EQ(tx["HttpcCount"], 1);
  EXPECT_EQ(tx["HttpcTime"], 30);
  EXPECT_EQ(tx["CpuTime"], 300);
  EXPECT_EQ(tx["IpAddr"], 0x0A010203);
  std::vector<std::string> field_keys;  // in the order the simulator read them
  const nlohmann::ordered_json fields = FieldsInOrder(link.sim(), from);
  for (auto it = fields.begin(); it != fields.end(); ++it) field_keys.push_back(it.key());
  EXPECT_EQ(field_keys,
            (std::vector<std::string>{"x-trace-id", "peak-memory", "elapsed-utime", "elapsed-stime",
                                      "external-func-count", "prof-external-func-count",
                                      "internal-func-count", "prof-internal-func-count"}));
  EXPECT_EQ(tx["Fields"]["x-trace-id"], (nlohmann::json{{"text", "abc"}}));

  // Literals become "#", and quoted ones keep their quotes: 7 gives # and 'ann' gives '#'. The
  // statement sent with a parameter is treated the same way.
  const std::string normalised = "select * from orders where id = # and owner = '#'";
  const std::string bound_normalised = "update orders set state = '#' where id = #";
  std::vector<std::string> kinds;
  for (const auto& s : profile["steps"]) kinds.push_back(s["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"SqlStepX", "SqlStepX", "HttpcStepX", "MessageStep",
                                             "MethodStepX", "MessageStep"}));
  const nlohmann::json& steps = profile["steps"];
  EXPECT_EQ(steps[0]["Hash"], hash::HashStr(normalised));
  EXPECT_EQ(steps[0]["Dbc"], hash::HashStr("mysql://db/shop"));
  EXPECT_EQ(steps[0]["StartTime"], 5);
  EXPECT_EQ(steps[0]["Elapsed"], 12);
  EXPECT_EQ(steps[1]["Hash"], hash::HashStr(bound_normalised));
  EXPECT_EQ(steps[2]["Url"], hash::HashStr("/v1/users"));
  EXPECT_EQ(steps[2]["Host"], hash::HashStr("api.example"));
  EXPECT_EQ(steps[2]["Port"], 8080);
  EXPECT_EQ(steps[3]["Hash"], hash::HashStr("HTTP-HEADERS"));
  EXPECT_EQ(steps[3]["Desc"], "authorization=#\ncookie=#\nx_id=7\n");
  EXPECT_EQ(steps[4]["Hash"], hash::HashStr("Cart::checkout()"));
  EXPECT_EQ(steps[5]["Hash"], hash::HashStr("RuntimeException"));
  EXPECT_EQ(steps[5]["Desc"], "payment refused");
  // Index is the position in the profile, counted from 0 without gaps.
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i]["Index"], i) << i;
  EXPECT_FALSE(profile.contains("stepsError"));

  // The texts behind the hashes; the literal-bearing statements never leave.
  std::set<std::pair<int, std::string>> sent_texts;
  for (const auto& t : data::testing::PacksNamed(link.sim(), from, "TextPack")) {
    for (const auto& r : t["pack"]["records"]) {
      sent_texts.insert({r["Div"].get<int>(), r["Text"].get<std::string>()});
    }
  }
  // Pairs of text kind and text. The check is for presence, not equality, so other texts such as
  // the database address may be sent too.
  for (const auto& want : std::vector<std::pair<int, std::string>>{{1, "/cart/checkout"},
                                                                   {2, normalised},
                                                                   {2, bound_normalised},
                                                                   {4, "/v1/users"},
                                                                   {6, "Cart::checkout()"},
                                                                   {11, "HTTP-HEADERS"},
                                                                   {11, "RuntimeException"},
                                                                   {20, "shop.example"}}) {
    EXPECT_TRUE(sent_texts.contains(want)) << want.first << " " << want.second;
  }
  // Goes over every text received, not just the expected ones. The statements are compared whole,
  // while the token is searched for inside each text, since it could be part of a longer header
  // text.
  for (const auto& [div, text] : sent_texts) {
    EXPECT_NE(text, kLiteralSql);
    EXPECT_NE(text, kBoundSql);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
  }
}

}  // namespace
}  // namespace tarvek::agent::trace
