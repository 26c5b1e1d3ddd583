// The module's life cycle: what request start and end send and keep, the daemon transactions and
// the user-step functions, and one thread's packets never sharing a datagram with another's.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/lang/pack/udp/tx_start_end_packs.h"
#include "common/util/hash/hash.h"
#include "engine/runtime.h"
#include "module_fixture.h"

namespace tarvek::testing {
namespace {

using pack::udp::UdpTxEndPack;
using pack::udp::UdpTxStartPack;

class Lifecycle : public ModuleFixture {};

TEST_F(Lifecycle, TracedRequestSendsStartAndEndOfOneTransaction) {
  Start();
  Run(R"({"ops": [{"advance_ms": 300, "cpu_ms": 40}, {"response_code": 404}]})");
  std::vector<Packet> packets = Received();
  ASSERT_EQ(Types(packets), (std::vector<uint8_t>{1, 255}));
  EXPECT_EQ(packets[0].txid, packets[1].txid);
  EXPECT_GT(packets[0].txid, 0);

  auto end = Decode<UdpTxEndPack>(packets[1]);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->Elapsed, 300);
  EXPECT_EQ(end->Status, 404);
  EXPECT_EQ(end->ElapsedUserCPUTime, 40);
  EXPECT_EQ(TARVEK_REQ(tid), static_cast<int64_t>(gettid()));
}

TEST_F(Lifecycle, NothingIsSentWhileTheExtensionOrTracingIsOff) {
  for (const char* key : {"tarvek.enabled", "tarvek.ext.trace_enabled"}) {
    SCOPED_TRACE(key);
    Start({{key, "0"}});
    Run(R"({"ops": [{"call": "tarvek_end_user_step"}]})");
    EXPECT_TRUE(Received().empty());
    // Request start still cleared the record.
    EXPECT_EQ(TARVEK_REQ(step_index), 10);
    EXPECT_EQ(TARVEK_REQ(step_parent), -1);
    // A daemon transaction follows the extension's switch, not the request's trace switch.
    Run(R"({"ops": [{"call": "tarvek_begin_daemon_tx", "args": ["/batch"]},
                    {"call": "tarvek_end_daemon_tx"}]})");
    const bool enabled = std::string(key) != "tarvek.enabled";
    EXPECT_EQ(Types(Received()), enabled ? (std::vector<uint8_t>{1, 255}) : std::vector<uint8_t>{});
    TearDown();
  }
}

// The active-stack settings have floors that stay raised for the thread's later requests.
TEST_F(Lifecycle, ActiveStackFloorsAreKept) {
  struct Case {
    const char* resp_time_enabled;
    int64_t first_sample_after;
  };
  for (const Case& c : {Case{"1", 1000}, Case{"0", 200}}) {
    SCOPED_TRACE(c.resp_time_enabled);
    Start({{"tarvek.ext.active_stack_interval", "50"},
           {"tarvek.ext.active_stack_start_resp_time", "0"},
           {"tarvek.ext.active_stack_resp_time_enabled", c.resp_time_enabled}});
    for (int request = 0; request < 2; ++request) {
      Run(R"({})");
      EXPECT_EQ(TARVEK_G(active_stack_interval), 200);
      EXPECT_EQ(TARVEK_G(active_stack_start_resp_time), 1000);
      EXPECT_EQ(static_cast<int64_t>(TARVEK_REQ(active_stack.next_time)),
                TARVEK_REQ(start_time) + c.first_sample_after);
    }
    TearDown();
  }
}

TEST_F(Lifecycle, IdentityFromKindAndNodeNames) {
  Start({{"tarvek.okind", "payments"}});
  Run(R"({})");
  EXPECT_EQ(TARVEK_G(okind), hash::HashStr("payments"));
  EXPECT_EQ(TARVEK_G(onode), 0) << "an unset name gives 0";
  EXPECT_EQ(TARVEK_G(pcode), 0);
  EXPECT_EQ(TARVEK_G(oid), 0);
}

// A daemon transaction is a transaction of its own: its start and end carry its id, and the
// request's own transaction goes on around it and ends at request end with its own id, times and
// texts.
TEST_F(Lifecycle, DaemonTransactionInsideARequest) {
  Start();
  Run(R"({"server": {"REQUEST_URI": "/nightly", "HTTP_HOST": "batch.example"},
          "ops": [{"advance_ms": 100, "cpu_ms": 5},
                  {"call": "tarvek_begin_daemon_tx", "args": ["/batch/nightly"]},
                  {"advance_ms": 1200, "cpu_ms": 30},
                  {"call": "tarvek_end_daemon_tx"},
                  {"advance_ms": 50}]})");
  std::vector<Packet> packets = Received();
  ASSERT_EQ(Types(packets), (std::vector<uint8_t>{1, 1, 255, 255}));
  const int64_t request = packets[0].txid;
  const int64_t daemon = packets[1].txid;
  EXPECT_NE(daemon, request);
  EXPECT_EQ(packets[2].txid, daemon);
  EXPECT_EQ(packets[3].txid, request);

  auto start = Decode<UdpTxStartPack>(packets[1]);
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->Host, "CLI");
  EXPECT_EQ(start->Uri, "/batch/nightly");
  auto daemon_end = Decode<UdpTxEndPack>(packets[2]);
  ASSERT_NE(daemon_end, nullptr);
  EXPECT_EQ(daemon_end->Elapsed, 1200);
  EXPECT_EQ(daemon_end->Uri, "/batch/nightly");

  auto request_end = Decode<UdpTxEndPack>(packets[3]);
  ASSERT_NE(request_end, nullptr);
  EXPECT_EQ(request_end->Elapsed, 1350);
  EXPECT_EQ(request_end->Host, "batch.example");
  EXPECT_EQ(request_end->Uri, "/nightly");
  EXPECT_EQ(request_end->ElapsedUserCPUTime, 35) << "the request's CPU from its own start";
}

// However a script pairs the daemon functions, every transaction started is ended exactly once:
// an end without a begin does nothing, a begin over an open daemon transaction ends it first, and
// one left open ends at request end before the request's own.
TEST_F(Lifecycle, EveryDaemonTransactionEndsOnce) {
  struct Case {
    const char* name;
    const char* ops;
    std::vector<uint8_t> types;
    std::vector<int> tx;           // per packet: 0 the request, n the n-th daemon transaction
    std::vector<int32_t> elapsed;  // of the end packets, in order
  };
  const Case cases[] = {
      {"end without begin",
       R"([{"advance_ms": 20}, {"call": "tarvek_end_daemon_tx"}, {"advance_ms": 30}])",
       {1, 255},
       {0, 0},
       {50}},
      {"begin without end",
       R"([{"call": "tarvek_begin_daemon_tx", "args": ["/a"]}, {"advance_ms": 40}])",
       {1, 1, 255, 255},
       {0, 1, 1, 0},
       {40, 40}},
      {"begin over an open one",
       R"([{"call": "tarvek_begin_daemon_tx", "args": ["/a"]}, {"advance_ms": 10},
           {"call": "tarvek_begin_daemon_tx", "args": ["/b"]}, {"advance_ms": 20},
           {"call": "tarvek_end_daemon_tx"}, {"call": "tarvek_end_daemon_tx"}])",
       {1, 1, 255, 1, 255, 255},
       {0, 1, 1, 2, 2, 0},
       {10, 20, 30}},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run(std::string(R"({"ops": )") + c.ops + "}");
    std::vector<Packet> packets = Received();
    ASSERT_EQ(Types(packets), c.types);
    std::vector<int64_t> ids;  // the id of transaction n at ids[n]
    std::vector<int32_t> elapsed;
    for (size_t i = 0; i < packets.size(); ++i) {
      const size_t n = static_cast<size_t>(c.tx[i]);
      if (ids.size() <= n) ids.resize(n + 1, 0);
      if (packets[i].type == 1) {
        EXPECT_EQ(ids[n], 0) << "transaction " << n << " started twice";
        ids[n] = packets[i].txid;
      } else {
        EXPECT_EQ(packets[i].txid, ids[n]) << "packet " << i;
        auto end = Decode<UdpTxEndPack>(packets[i]);
        ASSERT_NE(end, nullptr);
        elapsed.push_back(end->Elapsed);
      }
    }
    EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()).size(), ids.size());
    EXPECT_EQ(elapsed, c.elapsed);
  }
}

// The short end modes of a daemon transaction drop or replace only its own packets: the request's
// start, still pending when the daemon transaction began, reaches the agent, and the marks that the
// shared record's count reads at request end are the request's own.
TEST_F(Lifecycle, ShortDaemonTransactionKeepsTheRequestsStart) {
  struct Case {
    const char* mode;
    std::vector<uint8_t> types;
  };
  for (const Case& c : {Case{"tarvek.net_udp_trace_ignoretime_enabled", {1, 255}},
                        Case{"tarvek.net_udp_profile_basetime_enabled", {1, 254, 255}}}) {
    SCOPED_TRACE(c.mode);
    Start({{"tarvek.net_udp_flush_start", "0"}, {c.mode, "1"}});
    Run(R"({"ops": [{"call": "tarvek_begin_daemon_tx", "args": ["/short"]}, {"advance_ms": 10},
                    {"call": "tarvek_end_daemon_tx"}, {"advance_ms": 990}]})");
    std::vector<Packet> packets = Received();
    ASSERT_EQ(Types(packets), c.types);
    EXPECT_EQ(packets.front().txid, packets.back().txid);
    auto end = Decode<UdpTxEndPack>(packets.back());
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->Elapsed, 1000);
    EXPECT_EQ(TARVEK_REQ(ignore_flag), 0);
    EXPECT_EQ(TARVEK_REQ(basetime_flag), 0);
    EXPECT_EQ(TARVEK_REQ(ignore_resp_sum), 0u);
    TearDown();
  }
}

TEST_F(Lifecycle, DaemonTransactionWithoutANameHasNoUri) {
  Start();
  Run(R"({"ops": [{"call": "tarvek_begin_daemon_tx", "args": [""]},
                  {"call": "tarvek_end_daemon_tx"}]})");
  std::vector<Packet> packets = Received();
  ASSERT_EQ(Types(packets), (std::vector<uint8_t>{1, 1, 255, 255}));
  auto start = Decode<UdpTxStartPack>(packets[1]);
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->Host, "CLI");
  EXPECT_EQ(start->Uri, "");
}

// A daemon-transaction name far larger than one datagram: every packet stays within one UDP
// payload and reads back, the name cut to fit, and the cut is logged.
TEST_F(Lifecycle, HugeDaemonTransactionNameIsCutToFitOneDatagram) {
  Start();
  const std::string name = "/" + std::string(100 * 1024, 'n');
  host::RequestResult result = Run(R"({"ops": [{"call": "tarvek_begin_daemon_tx", "args": [")" +
                                   name + R"("]}, {"call": "tarvek_end_daemon_tx"}]})");
  std::vector<Packet> packets = Received();
  ASSERT_EQ(Types(packets), (std::vector<uint8_t>{1, 1, 255, 255}));
  for (const Packet& p : packets) EXPECT_LE(p.body.size() + 9, 65507u);
  auto start = Decode<UdpTxStartPack>(packets[1]);
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->Host, "CLI");
  EXPECT_GT(start->Uri.size(), 60000u);
  EXPECT_EQ(start->Uri, name.substr(0, start->Uri.size()));
  auto end = Decode<UdpTxEndPack>(packets[2]);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->Uri, start->Uri);
  int cuts = 0;
  for (const std::string& line : result.Logs()) cuts += line.rfind("KX218 iid=", 0) == 0;
  EXPECT_GE(cuts, 2) << "the start and end packets each log their cut";
}

// The user-step functions inside one request, called through the engine as a script calls them.
TEST_F(Lifecycle, UserStepFieldsOpenAndClose) {
  Start();
  ASSERT_EQ(engine::RequestStartup(engine::RequestData{}), SUCCESS);
  auto call = [](const char* fn, std::vector<zval*> args) {
    zval* result = engine::CallFunction(fn, args);
    ASSERT_NE(result, nullptr) << fn;
    EXPECT_EQ(Z_TYPE_P(result), IS_NULL) << fn;
    zval_ptr_dtor(&result);
    for (zval* a : args) zval_ptr_dtor(&a);
  };
  call("tarvek_begin_user_step", {engine::MakeString("checkout"), engine::MakeBool(false)});
  EXPECT_EQ(TARVEK_REQ(user_step_flag), 1);
  EXPECT_STREQ(TARVEK_REQ(user_step_name), "checkout");
  EXPECT_EQ(TARVEK_REQ(user_step_stack_flag), 0);

  // A parse failure changes nothing.
  call("tarvek_begin_user_step", {});
  EXPECT_STREQ(TARVEK_REQ(user_step_name), "checkout");

  call("tarvek_begin_user_step", {engine::MakeString("")});
  EXPECT_EQ(TARVEK_REQ(user_step_flag), 1);
  EXPECT_EQ(TARVEK_REQ(user_step_name), nullptr);
  EXPECT_EQ(TARVEK_REQ(user_step_stack_flag), 1) << "format defaults to true";

  call("tarvek_end_user_step", {});
  EXPECT_EQ(TARVEK_REQ(user_step_flag), 0);
  call("tarvek_end_user_step", {});
  EXPECT_EQ(TARVEK_REQ(user_step_flag), 0);
  EXPECT_EQ(engine::RequestShutdown(), SUCCESS);
}

// Two threads run requests side by side; with the start packet held back until the end packet
// flushes, each datagram carries one request's packets and never another thread's.
TEST_F(Lifecycle, ConcurrentThreadsNeverShareADatagram) {
  Start({{"tarvek.net_udp_flush_start", "0"}});
  constexpr int kRequests = 25;
  auto worker = [&] {
    host::HostThread thread(*host_);
    for (int i = 0; i < kRequests; ++i) {
      host::RequestResult r = host_->Run(host::ParseScript(R"({"ops": [{"advance_ms": 5}]})", "t"));
      EXPECT_TRUE(r.ok()) << r.error;
    }
  };
  // The datagrams are read while the requests run: queued loopback datagrams count against the
  // host's whole UDP memory, which other busy tests share, and a long queue can be dropped.
  std::vector<UdpSink::Datagram> datagrams;
  std::thread reader([&] { datagrams = sink_.WaitFor(2 * kRequests, std::chrono::seconds(30)); });
  std::thread a(worker);
  std::thread b(worker);
  a.join();
  b.join();
  reader.join();
  ASSERT_EQ(datagrams.size(), 2u * kRequests) << [&] {
    std::string lines;
    for (const host::Record& r : host_->TakeOutput()) lines += r.out.text + "\n";
    return lines;
  }();
  std::set<int64_t> ids;
  for (const auto& d : datagrams) {
    std::vector<Packet> packets = SplitDatagram(d);
    ASSERT_EQ(Types(packets), (std::vector<uint8_t>{1, 255}));
    EXPECT_EQ(packets[0].txid, packets[1].txid);
    ids.insert(packets[0].txid);
  }
  EXPECT_EQ(ids.size(), 2u * kRequests);
}

}  // namespace
}  // namespace tarvek::testing
