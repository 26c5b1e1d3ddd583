// The trace headers of a request run through the host: what the incoming headers make of the
// request's trace (read back from its end packet by the agent's reader), what it hands on to the
// services it calls (tarvek_mtrace_getopt), sampling, and the small PHP functions.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/lang/license/license.h"
#include "common/lang/pack/udp/tx_start_end_packs.h"
#include "common/util/hash/hash.h"
#include "common/util/hexa32/hexa32.h"
#include "module_fixture.h"

namespace tarvek::testing {
namespace {

using host::Json;
using pack::udp::UdpTxEndPack;

constexpr char kTraceId[] = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr char kParentId[] = "00f067aa0ba902b7";
// The trace id's low 64 bits (top bit set: a negative id) and the parent id as numbers.
constexpr int64_t kTraceLow = static_cast<int64_t>(0xa3ce929d0e0e4736u);
constexpr int64_t kParent = 0x00f067aa0ba902b7;

std::string Traceparent() { return std::string("00-") + kTraceId + "-" + kParentId + "-01"; }

std::string Hex16(int64_t value) {
  char text[17];
  std::snprintf(text, sizeof(text), "%016" PRIx64, static_cast<uint64_t>(value));
  return text;
}

std::string N32(int64_t value) { return hexa32::ToString32(value); }

// A request script: the server array and the operations.
std::string Script(const Json& server, const Json& ops = Json::array()) {
  return Json{{"server", server}, {"ops", ops}}.dump();
}

Json Call(const std::string& function, const std::string& as = "") {
  Json op = Json::object();
  op["call"] = function;
  if (!as.empty()) op["as"] = as;
  return op;
}

// tarvek_begin_daemon_tx(uri): the request's URI becomes `uri`.
Json DaemonTx(const std::string& uri) {
  Json op = Call("tarvek_begin_daemon_tx");
  op["args"] = Json::array({uri});
  return op;
}

class TraceHeaders : public ModuleFixture {
 protected:
  void StartTracing(std::map<std::string, std::string> ini = {}) {
    ini.emplace("tarvek.mtrace_enabled", "1");
    ini.emplace("tarvek.mtrace_rate", "0");
    Start(ini);
  }

  // The end packet of the one request sent since the last call, read by the agent.
  std::unique_ptr<UdpTxEndPack> EndPacket(int64_t* txid = nullptr) {
    std::vector<Packet> packets = Received();
    EXPECT_EQ(Types(packets), (std::vector<uint8_t>{1, 255}));
    if (packets.size() != 2) return nullptr;
    if (txid != nullptr) *txid = packets[0].txid;
    return Decode<UdpTxEndPack>(packets[1]);
  }
};

// What the incoming headers make of the request's trace, as the end packet carries it.
TEST_F(TraceHeaders, IncomingHeadersAsTheEndPacketCarriesThem) {
  struct Case {
    const char* name;
    Json server;
    int64_t mtid;
    int32_t mdepth;
    int64_t txid;
    int64_t step_id;
    std::string trace_id;
    std::string spec, url, poid;
    const char* mtrace_enabled;
  };
  const Json spec_and_poid{{"HTTP_X_TVEK_SP1", "ver1.0,-12345"}, {"HTTP_X_TVEK_PO", "x1k,z3,7"}};
  auto with = [&](Json server) {
    for (const auto& item : spec_and_poid.items()) {
      if (!server.contains(item.key())) server[item.key()] = item.value();
    }
    return server;
  };
  const std::string matching_caller = N32(999) + ",3," + N32(12345) + "," + N32(kParent);
  // clang-format off
  const Case cases[] = {
      {"traceparent alone",
       {{"HTTP_TRACEPARENT", Traceparent()}},
       kTraceLow, 1, 0, kParent, kTraceId, "", "", "", "1"},
      {"traceparent and a caller with its step id",
       with({{"HTTP_TRACEPARENT", Traceparent()}, {"HTTP_X_TVEK_MST", matching_caller}}),
       kTraceLow, 3, 12345, kParent, kTraceId, "ver1.0", "-12345", "x1k,z3,7", "1"},
      {"traceparent and a caller with another step id: its depth only",
       with({{"HTTP_TRACEPARENT", Traceparent()}, {"HTTP_X_TVEK_MST", "x1f,4,x1k,x99"}}),
       kTraceLow, 4, 0, kParent, kTraceId, "", "", "", "1"},
      {"caller alone",
       with({{"HTTP_X_TVEK_MST", N32(777) + ",2," + N32(555) + "," + N32(444)}}),
       777, 2, 555, 444, "", "ver1.0", "-12345", "x1k,z3,7", "1"},
      {"caller with its trace id only",
       {{"HTTP_X_TVEK_MST", "x1f"}},
       47, 1, 0, 0, "", "", "", "", "1"},
      {"runs of separators count as one",
       {{"HTTP_X_TVEK_MST", ",,x1f,,,7,,x2,x3"}},
       47, 7, 2, 3, "", "", "", "", "1"},
      {"negative numbers",
       {{"HTTP_X_TVEK_MST", "z1,-2,z8000000000000,z5"}},
       -1, -2, std::numeric_limits<int64_t>::min(), -5, "", "", "", "", "1"},
      {"service header with one field",
       with({{"HTTP_X_TVEK_MST", "x1f"}, {"HTTP_X_TVEK_SP1", ",v2"}}),
       47, 1, 0, 0, "", "v2", "", "x1k,z3,7", "1"},
      {"no header, no sampling",
       Json::object(),
       0, 1, 0, 0, "", "", "", "", "1"},
      {"switched off",
       with({{"HTTP_TRACEPARENT", Traceparent()}}),
       0, 0, 0, 0, "", "", "", "", "0"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartTracing({{"tarvek.mtrace_enabled", c.mtrace_enabled}});
    Run(Script(c.server));
    std::unique_ptr<UdpTxEndPack> end = EndPacket();
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->Mtid, c.mtid);
    EXPECT_EQ(end->Mdepth, c.mdepth);
    EXPECT_EQ(end->McallerTxid, c.txid);
    EXPECT_EQ(end->McallerStepId, c.step_id);
    EXPECT_EQ(end->XTraceId, c.trace_id);
    EXPECT_EQ(end->McallerSpec, c.spec);
    EXPECT_EQ(end->McallerUrl, c.url);
    EXPECT_EQ(end->McallerPoidKey, c.poid);
    EXPECT_EQ(end->McallerPcode, 0);
    TearDown();
  }
}

// A traceparent is passed on whole to every outgoing call, so only the W3C form is taken; anything
// else counts as no traceparent at all and the caller header decides alone.
TEST_F(TraceHeaders, TraceparentNotInTheStandardFormIsAbsent) {
  const std::string valid = Traceparent();
  std::string upper = valid;
  upper[10] = 'F';
  const std::map<std::string, std::string> malformed = {
      {"31-digit trace id", "00-" + std::string(kTraceId).substr(1) + "-" + kParentId + "-01"},
      {"upper case", upper},
      {"all-zero trace id", "00-" + std::string(32, '0') + "-" + kParentId + "-01"},
      {"all-zero parent id", std::string("00-") + kTraceId + "-" + std::string(16, '0') + "-01"},
      {"version ff", "ff" + valid.substr(2)},
      {"line break and a further header", valid + "\r\nx-injected: 1"},
      {"5 KB", valid + "-" + std::string(5 * 1024, 'a')},
      {"no flags", valid.substr(0, 52)},
      {"flags not hex", valid.substr(0, 53) + "0g"},
      {"blank inside", "00-" + std::string(kTraceId).substr(0, 31) + " -" + kParentId + "-01"},
      {"empty", ""},
  };
  StartTracing();
  for (const auto& [name, text] : malformed) {
    SCOPED_TRACE(name);
    int64_t txid = 0;
    host::RequestResult r =
        Run(Script({{"HTTP_TRACEPARENT", text}, {"HTTP_X_TVEK_MST", "x1f,2,x3,x4"}},
                   Json::array({Call("tarvek_mtrace_getopt", "opt")})));
    std::unique_ptr<UdpTxEndPack> end = EndPacket(&txid);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->Mtid, 47);
    EXPECT_EQ(end->McallerTxid, 3);
    EXPECT_EQ(end->McallerStepId, 4);
    EXPECT_EQ(end->XTraceId, "");
    const std::string out = r.vars["opt"]["traceparent"].get<std::string>();
    EXPECT_EQ(out.substr(0, 35), "00-0000000000000000" + Hex16(47));
  }
  // A later version in the same form is taken.
  Run(Script({{"HTTP_TRACEPARENT", "01" + valid.substr(2)}}));
  std::unique_ptr<UdpTxEndPack> end = EndPacket();
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->XTraceId, kTraceId);
}

// What a request hands on: the header values in their order, a new step id for every call, the
// service and project values made once.
TEST_F(TraceHeaders, OutgoingValuesAndTheirOrder) {
  const std::string key = "x416i400020g3-x81860s40i2gb-xo38e1s8124gj-x1858m2sc1i6gr-x1o78u3s000000";
  StartTracing({{"tarvek.accesskey", key}, {"tarvek.okind", "shop"}});
  const std::string caller = N32(999) + ",5," + N32(12345) + "," + N32(kParent);
  host::RequestResult r =
      Run(Script({{"HTTP_TRACEPARENT", Traceparent()}, {"HTTP_X_TVEK_MST", caller}},
                 Json::array({Call("tarvek_mtrace_getopt", "first"),
                              Call("tarvek_mtrace_getopt", "second")})));
  int64_t iid = 0;
  std::unique_ptr<UdpTxEndPack> end = EndPacket(&iid);
  ASSERT_NE(end, nullptr);

  const Json& first = r.vars["first"];
  const Json& second = r.vars["second"];
  std::vector<std::string> keys;
  for (const auto& item : first.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"traceparent", "x-tvek-po", "x-tvek-sp1", "x-tvek-mst"}));

  const int64_t pcode = agent::license::Parse(key).pcode;
  EXPECT_NE(pcode, 0);
  EXPECT_EQ(TARVEK_G(pcode), pcode);
  const int32_t kind_hash = hash::HashStr("shop");
  ASSERT_LT(kind_hash, 0);  // written as a "z" text
  EXPECT_EQ(first["x-tvek-po"], N32(pcode) + "," + N32(kind_hash) + ",0");
  EXPECT_EQ(first["x-tvek-sp1"], "ver1.0,0");  // no URI
  EXPECT_EQ(second["x-tvek-po"], first["x-tvek-po"]);
  EXPECT_EQ(second["x-tvek-sp1"], first["x-tvek-sp1"]);

  std::vector<int64_t> step_ids;
  for (const Json* opt : {&first, &second}) {
    const std::string traceparent = (*opt)["traceparent"].get<std::string>();
    ASSERT_EQ(traceparent.size(), 55u);
    EXPECT_EQ(traceparent.substr(0, 36), std::string("00-") + kTraceId + "-");
    EXPECT_EQ(traceparent.substr(52), "-01");
    const int64_t step_id =
        static_cast<int64_t>(std::stoull(traceparent.substr(36, 16), nullptr, 16));
    EXPECT_GT(step_id, 0);
    EXPECT_EQ((*opt)["x-tvek-mst"], N32(kTraceLow) + ",6," + N32(iid) + "," + N32(step_id));
    step_ids.push_back(step_id);
  }
  EXPECT_NE(step_ids[0], step_ids[1]);

  // Without the statistics switch the service value stays out; header names follow their settings.
  TearDown();
  StartTracing({{"tarvek.stat_mtrace_enabled", "0"},
                {"tarvek.mtrace_caller_key", "x-up-caller"},
                {"tarvek.mtrace_spec", "ver2"}});
  r = Run(Script({{"HTTP_X_UP_CALLER", "x1f,1,x3,x4"}},
                 Json::array({DaemonTx("/cart"), Call("tarvek_mtrace_getopt", "opt")})));
  keys.clear();
  for (const auto& item : r.vars["opt"].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"traceparent", "x-tvek-po", "x-up-caller"}));
  EXPECT_EQ(r.vars["opt"]["x-up-caller"].get<std::string>().substr(0, 6), "x1f,2,");
}

// A new trace: the outgoing trace id is sixteen zeros and the request's id, the depth handed on is
// 2, and the service value carries the CRC-32 of the URI as the agent computes it.
TEST_F(TraceHeaders, SampledTraceAndTheUriHash) {
  StartTracing({{"tarvek.mtrace_rate", "100"}});
  const std::string uri = "/cart/checkout?id=7";
  host::RequestResult r =
      Run(Script(Json::object(), Json::array({DaemonTx(uri), Call("tarvek_mtid", "id"),
                                              Call("tarvek_mtrace_getopt", "opt")})));
  const int64_t mtid = r.vars["id"].get<int64_t>();
  EXPECT_GT(mtid, 0);
  const std::string traceparent = r.vars["opt"]["traceparent"].get<std::string>();
  EXPECT_EQ(traceparent.substr(0, 36), "00-0000000000000000" + Hex16(mtid) + "-");
  const std::string caller = r.vars["opt"]["x-tvek-mst"].get<std::string>();
  EXPECT_EQ(caller.substr(0, caller.find(',', N32(mtid).size() + 1)), N32(mtid) + ",2");
  EXPECT_EQ(r.vars["opt"]["x-tvek-sp1"], "ver1.0," + std::to_string(hash::HashStr(uri)));
  std::vector<Packet> packets = Received();
  ASSERT_FALSE(packets.empty());
  auto end = Decode<UdpTxEndPack>(packets.back());
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->Mtid, mtid);
  EXPECT_EQ(end->Mdepth, 1);
}

// The rate is a percentage brought into 0 to 100, and the brought value is kept.
TEST_F(TraceHeaders, SamplingRate) {
  struct Case {
    const char* rate;
    int requests;
    int min_traced, max_traced;
    int32_t kept;
  };
  const host::Script script =
      host::ParseScript(Script(Json::object(), Json::array({Call("tarvek_mtid", "id")})), "rate");
  for (const Case& c : {Case{"10", 10000, 800, 1200, 10}, Case{"150", 200, 200, 200, 100},
                        Case{"-5", 200, 0, 0, 0}, Case{"100", 200, 200, 200, 100}}) {
    SCOPED_TRACE(c.rate);
    StartTracing({{"tarvek.mtrace_rate", c.rate}});
    int traced = 0;
    for (int i = 0; i < c.requests; ++i) {
      host::RequestResult r = host_->Run(script);
      ASSERT_TRUE(r.ok()) << r.error;
      const int64_t mtid = r.vars["id"].get<int64_t>();
      EXPECT_GE(mtid, 0);
      if (mtid != 0) ++traced;
    }
    EXPECT_GE(traced, c.min_traced);
    EXPECT_LE(traced, c.max_traced);
    EXPECT_EQ(TARVEK_G(mtrace_rate), c.kept);
    TearDown();
  }
}

TEST_F(TraceHeaders, PhpFunctions) {
  struct Case {
    const char* mtrace_enabled;
    Json mtid;
    Json getopt;
  };
  // Without an incoming trace and with no sampling the request takes part in no trace.
  for (const Case& c : {Case{"0", nullptr, Json::array()}, Case{"1", 0, Json::array()}}) {
    SCOPED_TRACE(c.mtrace_enabled);
    StartTracing({{"tarvek.mtrace_enabled", c.mtrace_enabled}});
    host::RequestResult r = Run(Script(
        Json::object(), Json::array({Call("tarvek_mtid", "id"), Call("tarvek_mtrace_getopt", "opt"),
                                     Call("tarvek_hello_world", "hello")})));
    EXPECT_EQ(r.vars["id"], c.mtid);
    EXPECT_EQ(r.vars["opt"], c.getopt);
    EXPECT_EQ(r.vars["hello"], "Hello World");
    TearDown();
  }
  // With the extension off nothing is built that request end would have to free.
  StartTracing({{"tarvek.enabled", "0"}, {"tarvek.mtrace_rate", "100"}});
  host::RequestResult r =
      Run(Script({{"HTTP_TRACEPARENT", Traceparent()}},
                 Json::array({Call("tarvek_mtid", "id"), Call("tarvek_mtrace_getopt", "opt")})));
  EXPECT_EQ(r.vars["id"], 0);
  EXPECT_EQ(r.vars["opt"], Json::array());
}

}  // namespace
}  // namespace tarvek::testing
