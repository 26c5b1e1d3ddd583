// The writer's packets byte for byte (hand-built golden bytes) and as the agent reads them back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/lang/pack/udp/active_packs.h"
#include "common/lang/pack/udp/tx_db_packs.h"
#include "common/lang/pack/udp/tx_start_end_packs.h"
#include "common/lang/pack/udp/tx_step_packs.h"
#include "tests/extension/writer_fixture.h"

namespace tarvek::writer_testing {
namespace {

namespace udp = ::tarvek::pack::udp;

// Hand-built bytes, big-endian.
class Golden {
 public:
  Golden& U8(uint8_t v) {
    b_.push_back(v);
    return *this;
  }
  // Appends the low `bytes` bytes of `v`, highest first; `bytes` runs from 1 to 8. For example
  // Be(10110, 4) gives 00 00 27 7e.
  Golden& Be(uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) b_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Golden& I32(int32_t v) { return Be(static_cast<uint32_t>(v), 4); }
  Golden& I64(int64_t v) { return Be(static_cast<uint64_t>(v), 8); }
  // Writes a 2-byte length and then the bytes without a terminator: "abc" gives 00 03 61 62 63 and
  // an empty text gives 00 00. The text has to fit the length field, so at most 65535 bytes.
  Golden& Str(const std::string& s) {
    Be(s.size(), 2);
    b_.insert(b_.end(), s.begin(), s.end());
    return *this;
  }
  // The prefix shared by the fixture's steps: iid, meter, pid, tid, index, parent.
  Golden& StepPrefix(int32_t elapsed = 45, int32_t index = 10, int32_t parent = -1) {
    // The prefix is 56 bytes long (8 + 8 + 4 + 8 + 8 + 4 + 8 + 4 + 4); CapsCutLongTextsSilently
    // finds its length fields by that number.
    return I64(0x0102030405060708)
        .I64(1'700'000'000'123)
        .I32(elapsed)
        .I64(67)
        .I64(8910)
        .I32(4321)
        .I64(98765)
        .I32(index)
        .I32(parent);
  }
  // Ends a chain: it puts the 9-byte header in front of the body built so far and returns the
  // whole packet, leaving the body itself unchanged. Fields appended later would be missing from
  // both the length and the copy. The active stack body of 61 bytes, for instance, gets the header
  // 27 00 00 27 7e 00 00 00 3d.
  Bytes Packet(uint8_t type) const {
    Golden p;
    p.U8(type).I32(10110).I32(static_cast<int32_t>(b_.size()));
    Bytes all = p.b_;
    all.insert(all.end(), b_.begin(), b_.end());
    return all;
  }

 private:
  Bytes b_;
};

// Fixture of the wire tests. Its helpers are public because the `fill` lambdas reach them through
// a WriterWireTest&, which protected access from the derived test class would not allow. Call
// ResetGlobals before FillRequest when a test uses a second request, since the reset zeroes the
// record that FillRequest fills.
class WriterWireTest : public WriterTest {
 public:
  // Start and end values of a request of 150 ms with a trace caller and counters.
  void FillRequest() {
    tarvek_request& r = Req();
    // The microseconds are uneven on purpose of the expected values: 123456 and 273999 become .123
    // and .273 in the packets, 150 ms apart.
    r.begin_tp = {1'700'000'000, 123'456};
    r.end_tp = {1'700'000'000, 273'999};
    // CPU time is user plus system, each cut to milliseconds first: 1500 + 250 = 1750 at the start
    // and 1520 + 260 = 1780 at the end, a difference of 30. Subtracting the microseconds before
    // cutting would give 29, so these values tell the two ways apart.
    r.begin_ru.ru_utime = {1, 500'000};
    r.begin_ru.ru_stime = {0, 250'999};
    r.end_ru.ru_utime = {1, 520'000};
    r.end_ru.ru_stime = {0, 260'000};
    // The start packet carries 2048, the end packet 6144 and the joined packet their difference,
    // 4096.
    r.begin_mem = 2048;
    r.end_mem = 6144;
    r.host = Text("example.com");
    r.uri = Text("/a");
    r.remote_ip = Text("10.0.0.1");
    r.user_agent = Text("UA");
    r.userid = Text("42");
    r.method = Text("GET");
    r.response_code = 200;
    r.mtrace.mtid = 77;
    r.mtrace.mdepth = 2;
    r.mtrace.mcaller_txid = 5;
    r.mtrace.mcaller_spec = Text("s");
    r.mtrace.mcaller_url = Text("/u");
    r.mtrace.mcaller_poid_key = Text("p");
    r.mtrace.mcaller_trace_id = Text("abc");
    // This is the id an HTTP step sends. It must not show up among the caller fields of the end
    // packets, whose own step id stays 0.
    r.mtrace.step_id = 99;
    // 3 GiB does not fit a signed 32-bit integer, so a narrowed counter would show in the expected
    // text.
    G().counter.peak_memory = 3221225472LL;
    G().counter.elapsed_utime = 12;
    G().counter.efunc_count = 3;
    G().counter.ifunc_count = 1;
  }
  // The trace fields and end counters of FillRequest.
  static void TraceAndCounters(Golden& g) {
    // These numbers travel as decimal texts and a zero travels as an empty text. The empty one
    // here is the caller's pcode, which FillRequest leaves at 0.
    g.Str("77").Str("2").Str("5").Str("").Str("s").Str("/u").Str("p");
    // The empty texts after the status and between the counters are the caller's step id, the
    // system CPU time and the two profiled function counts, all zero in this request. Their places
    // must be kept, or the reader would take the next value for them.
    g.Str("200")
        .Str("")
        .Str("abc")
        .Str("3221225472")
        .Str("12")
        .Str("")
        .Str("3")
        .Str("")
        .Str("1")
        .Str("");
  }
};

// One row of the golden table. `asked` is the type passed to the writer, which can differ from the
// type on the wire: PACKET_REQUEST_END gives 254 or 255 depending on the settings. `fill` runs
// after FillRequest and may override what it set; `expected` builds the bytes when the row is
// checked.
struct GoldenCase {
  const char* name;
  int asked;
  std::function<void(WriterWireTest&)> fill;
  std::function<Bytes()> expected;
};

TEST_F(WriterWireTest, GoldenBytesPerType) {
  const std::vector<GoldenCase> cases = {
      {"start", PACKET_REQUEST, [](WriterWireTest&) {},
       [] {
         // A start packet has no elapsed time yet and carries the absolute readings at the start,
         // 1750 ms of CPU and 2048 bytes. The empty text between "UA" and "42" is the referer,
         // which FillRequest leaves unset.
         return Golden()
             .I64(0x0102030405060708)
             .I64(1'700'000'000'123)
             .I32(0)
             .I64(1750)
             .I64(2048)
             .I32(4321)
             .I64(98765)
             .I32(10)
             .I32(-1)
             .Str("example.com")
             .Str("/a")
             .Str("10.0.0.1")
             .Str("UA")
             .Str("")
             .Str("42")
             .Str("GET")
             .Packet(1);
       }},
      {"sql", PACKET_DB_SQL,
       [](WriterWireTest& t) {
         // The error type and stack stay null here; each still takes its place as an empty text
         // around "m".
         FillMeter(t.Req().sql_step.res);
         t.Req().sql_step.db_connection = t.Text("mysql:h");
         t.Req().sql_step.sql = t.Text("select 1");
         t.Req().sql_step.error_message = t.Text("m");
       },
       [] {
         return Golden()
             .StepPrefix()
             .Str("mysql:h")
             .Str("select 1")
             .Str("")
             .Str("m")
             .Str("")
             .Packet(4);
       }},
      {"sql with parameters", PACKET_DB_SQL,
       [](WriterWireTest& t) {
         FillMeter(t.Req().sql_step.res);
         t.Req().sql_step.sql = t.Text("select ?");
         // The flag changes the wire type from 4 to 14 and puts the parameter text between the SQL
         // and the error type. The connection is left null and is written as an empty text.
         t.Req().sql_step.param_flag = 1;
         t.Req().sql_step.param_str = t.Text("1");
         t.Req().sql_step.error_type = t.Text("E");
       },
       [] {
         return Golden()
             .StepPrefix()
             .Str("")
             .Str("select ?")
             .Str("1")
             .Str("E")
             .Str("")
             .Str("")
             .Packet(14);
       }},
      {"http call", PACKET_HTTPC,
       [](WriterWireTest& t) {
         FillMeter(t.Req().httpc_step.res);
         t.Req().httpc_step.httpc_url = t.Text("http://x/y");
         // Replaces the 99 of FillRequest. The id is sent as signed decimal text, so -5 becomes 00
         // 02 2d 35.
         t.Req().mtrace.step_id = -5;
       },
       [] {
         return Golden().StepPrefix().Str("http://x/y").Str("-5").Str("").Str("").Str("").Packet(7);
       }},
      {"error", PACKET_ERROR,
       [](WriterWireTest& t) {
         // The meter holds 45 ms, but an error packet sends 0 as its elapsed time; its other meter
         // values are sent as they are.
         FillMeter(t.Req().error_step.res);
         t.Req().error_step.error_type = t.Text("E_WARNING");
         t.Req().error_step.error_message = t.Text("boom");
       },
       [] { return Golden().StepPrefix(0).Str("E_WARNING").Str("boom").Packet(10); }},
      {"message", PACKET_MESSAGE,
       [](WriterWireTest& t) {
         // Two texts are filled but three are written: the middle one is empty.
         FillMeter(t.Req().msg_step.res);
         t.Req().msg_step.msg = t.Text("HTTP-HEADERS");
         t.Req().msg_step.msg_desc = t.Text("a=b\n");
       },
       [] { return Golden().StepPrefix().Str("HTTP-HEADERS").Str("").Str("a=b\n").Packet(11); }},
      {"method", PACKET_METHOD,
       [](WriterWireTest& t) {
         tarvek_method_step& m = t.Req().external_method_step;
         FillMeter(m.res);
         m.name = t.Text("A::b");
         m.stack = t.Text("#0 x");
         // An external method brings its own index and parent, so the packet shows 3 and 2 in
         // place of the request's 10 and -1.
         m.step_index = 3;
         m.step_parent = 2;
       },
       [] { return Golden().StepPrefix(45, 3, 2).Str("A::b").Str("#0 x").Packet(12); }},
      {"active stack", PACKET_ACTIVE_STACK_1,
       [](WriterWireTest& t) {
         // The stack step has a begin time but no further meter, so elapsed time, CPU and memory
         // are written as zeros.
         t.Req().active_stack.begin_time = 1'700'000'000'500;
         t.Req().active_stack.stack = t.Text("f()");
       },
       [] {
         return Golden()
             .I64(0x0102030405060708)
             .I64(1'700'000'000'500)
             .I32(0)
             .I64(0)
             .I64(0)
             .I32(4321)
             .I64(98765)
             .I32(10)
             .I32(-1)
             .Str("f()")
             .Packet(39);
       }},
      {"start and end", PACKET_REQUEST_END,
       [](WriterWireTest& t) {
         // Both settings are needed for the joined packet: with the start not flushed and nothing
         // sent before, a request of 150 ms under the base time of 200 ends as type 254.
         t.G().udp_flush_start = 0;
         t.G().udp_profile_basetime_enabled = 1;
       },
       [] {
         Golden g;
         // The joined packet takes its time from the start of the request and its meter as
         // differences: 150 ms, 1780 - 1750 = 30 and 6144 - 2048 = 4096.
         g.I64(0x0102030405060708)
             .I64(1'700'000'000'123)
             .I32(150)
             .I64(30)
             .I64(4096)
             .I32(4321)
             .I64(98765)
             .I32(10)
             .I32(-1)
             .Str("example.com")
             .Str("/a")
             .Str("10.0.0.1")
             .Str("UA")
             .Str("")
             .Str("42")
             .Str("GET");
         TraceAndCounters(g);
         return g.Packet(254);
       }},
      {"end", PACKET_REQUEST_END, [](WriterWireTest&) {},
       [] {
         Golden g;
         // A plain end packet is stamped with the end time and carries absolute CPU and memory
         // readings; its elapsed time is still the difference. Of the request's texts it repeats
         // the host and the URI.
         g.I64(0x0102030405060708)
             .I64(1'700'000'000'273)
             .I32(150)
             .I64(1780)
             .I64(6144)
             .I32(4321)
             .I64(98765)
             .I32(10)
             .I32(-1)
             .Str("example.com")
             .Str("/a");
         TraceAndCounters(g);
         return g.Packet(255);
       }},
  };
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: the reset clears what the last row left and starts a fresh buffer,
    // FillRequest sets the common values, and `fill` comes last so that its overrides hold.
    ResetGlobals();
    FillRequest();
    // Sends every packet as soon as it is written, so steps that are not forced arrive alone in a
    // datagram.
    G().udp_send_count_limit = 1;
    c.fill(*this);
    ASSERT_EQ(tarvek_socket_send_type(c.asked), 0);
    auto got = sink_.WaitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.expected());
    EXPECT_TRUE(sink_.Drain().empty());
  }
  // Checked once after the loop, so a log line from any of the rows fails here.
  EXPECT_THAT(LogLines(), ::testing::IsEmpty());
}

TEST_F(WriterWireTest, AgentReadsStartAndEndPackets) {
  FillRequest();
  G().udp_send_count_limit = 1;
  // FillRequest leaves the referer null; setting it here shows that it lands in `Ref` and shifts
  // none of its neighbours.
  Req().referer = Text("http://r/");
  ASSERT_EQ(tarvek_socket_send_type(PACKET_REQUEST), 0);
  {
    auto p = ReadBack<udp::UdpTxStartPack>(OnePacket());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Txid, 0x0102030405060708);
    EXPECT_EQ(p->Time, 1'700'000'000'123);
    EXPECT_EQ(p->Elapsed, 0);
    EXPECT_EQ(p->Cpu, 1750);
    EXPECT_EQ(p->Mem, 2048);
    EXPECT_EQ(p->Pid, 4321);
    EXPECT_EQ(p->ThreadId, 98765);
    EXPECT_EQ(p->Index, 10);
    EXPECT_EQ(p->Parent, -1);
    EXPECT_EQ(p->Host, "example.com");
    EXPECT_EQ(p->Uri, "/a");
    EXPECT_EQ(p->Ipaddr, "10.0.0.1");
    EXPECT_EQ(p->UAgent, "UA");
    EXPECT_EQ(p->Ref, "http://r/");
    EXPECT_EQ(p->WClientId, "42");
    EXPECT_EQ(p->HttpMethod, "GET");
  }
  EXPECT_EQ(Req().step_index, 10);  // the start packet leaves the index alone

  // 254 and 255 carry the same trace fields and counters.
  auto check_caller = [](const udp::UdpTxCallerFields& c) {
    EXPECT_EQ(c.Mtid, 77);
    EXPECT_EQ(c.Mdepth, 2);
    EXPECT_EQ(c.McallerTxid, 5);
    EXPECT_EQ(c.McallerPcode, 0);
    EXPECT_EQ(c.McallerSpec, "s");
    EXPECT_EQ(c.McallerUrl, "/u");
    EXPECT_EQ(c.McallerPoidKey, "p");
    EXPECT_EQ(c.Status, 200);
    EXPECT_EQ(c.McallerStepId, 0);
    EXPECT_EQ(c.XTraceId, "abc");
    EXPECT_EQ(c.PeakMem, 3221225472LL);
    EXPECT_EQ(c.ElapsedUserCPUTime, 12);
    EXPECT_EQ(c.ElapsedSystemCPUTime, 0);
    EXPECT_EQ(c.EFuncCount, 3);
    EXPECT_EQ(c.ProfEFuncCount, 0);
    EXPECT_EQ(c.IFuncCount, 1);
    EXPECT_EQ(c.ProfIFuncCount, 0);
  };
  Req().mtrace.mcaller_step_id = 0;
  ASSERT_EQ(tarvek_socket_send_type(PACKET_REQUEST_END), 0);
  {
    auto p = ReadBack<udp::UdpTxEndPack>(OnePacket());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Time, 1'700'000'000'273);
    EXPECT_EQ(p->Elapsed, 150);
    EXPECT_EQ(p->Cpu, 1780);
    EXPECT_EQ(p->Mem, 6144);
    EXPECT_EQ(p->Index, 10);
    EXPECT_EQ(p->Host, "example.com");
    EXPECT_EQ(p->Uri, "/a");
    check_caller(*p);
  }
  // Unlike the start packet, the end packet uses up an index.
  EXPECT_EQ(Req().step_index, 11);

  // A joined packet needs a request of which nothing has been sent, and two datagrams have left by
  // now. The reset also puts the count limit back to 0, so the packet below leaves because it ends
  // the request and not because of its count.
  ResetGlobals();
  FillRequest();
  G().udp_flush_start = 0;
  G().udp_profile_basetime_enabled = 1;
  Req().mtrace.mcaller_step_id = 0;
  ASSERT_EQ(tarvek_socket_send_type(PACKET_REQUEST_END), 0);
  {
    auto p = ReadBack<udp::UdpTxStartEndPack>(OnePacket());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Time, 1'700'000'000'123);
    EXPECT_EQ(p->Elapsed, 150);
    EXPECT_EQ(p->Cpu, 30);
    EXPECT_EQ(p->Mem, 4096);
    EXPECT_EQ(p->Ipaddr, "10.0.0.1");
    EXPECT_EQ(p->WClientId, "42");
    EXPECT_EQ(p->HttpMethod, "GET");
    check_caller(*p);
  }
  EXPECT_EQ(Req().basetime_flag, 1);
}

// The prefix of a step as the fixture's meter fills it.
template <typename P>
void ExpectStepPrefix(const P& p, int32_t index, int32_t parent, int32_t elapsed = 45) {
  // These are the values of ResetGlobals and FillMeter, so a change there has to be made here too.
  // Elapsed time is a parameter because an error step reports 0 and the curl multi run below has
  // its own 900.
  EXPECT_EQ(p.Txid, 0x0102030405060708);
  EXPECT_EQ(p.Time, 1'700'000'000'123);
  EXPECT_EQ(p.Elapsed, elapsed);
  EXPECT_EQ(p.Cpu, 67);
  EXPECT_EQ(p.Mem, 8910);
  EXPECT_EQ(p.Pid, 4321);
  EXPECT_EQ(p.ThreadId, 98765);
  EXPECT_EQ(p.Index, index);
  EXPECT_EQ(p.Parent, parent);
}

TEST_F(WriterWireTest, AgentReadsDatabaseAndHttpSteps) {
  // The steps below share one request, so the expected index rises by one with each packet sent:
  // 10 for the connection, then 11 and 12 for SQL, 13 and 14 for HTTP. Inserting a step shifts the
  // numbers after it.
  G().udp_send_count_limit = 1;
  tarvek_db_step& db = Req().db_step;
  FillMeter(db.res);
  db.con_str = Text("host=h user=u");
  db.error_type = Text("PDOException");
  db.error_message = Text("refused");
  ASSERT_EQ(tarvek_socket_send_type(PACKET_DB_CONN), 0);
  {
    auto p = ReadBack<udp::UdpTxDbcPack>(OnePacket());
    ASSERT_NE(p, nullptr);
    ExpectStepPrefix(*p, 10, -1);
    EXPECT_EQ(p->Dbc, "host=h user=u");
    EXPECT_EQ(p->ErrorType, "PDOException");
    EXPECT_EQ(p->ErrorMessage, "refused");
    EXPECT_EQ(p->Stack, "");
  }
  // A connection step with an error marks the whole request as failed.
  EXPECT_EQ(Req().error_flag, 1);

  tarvek_sql_step& sql = Req().sql_step;
  FillMeter(sql.res);
  sql.db_connection = Text("mysql:h");
  sql.sql = Text("select ?");
  sql.param_flag = 1;
  sql.param_str = Text("'7'");
  sql.error_stack = Text("#0");
  ASSERT_EQ(tarvek_socket_send_type(PACKET_DB_SQL), 0);
  {
    auto p = ReadBack<udp::UdpTxSqlParamPack>(OnePacket());
    ASSERT_NE(p, nullptr);
    ExpectStepPrefix(*p, 11, -1);
    EXPECT_EQ(p->Dbc, "mysql:h");
    EXPECT_EQ(p->Sql, "select ?");
    EXPECT_EQ(p->Param, "'7'");
    EXPECT_EQ(p->Stack, "#0");
  }
  // The second send reuses the step without filling it again. SQL, stack and meter are still there
  // after the first send, unlike those of a message, which are released.
  sql.param_flag = 0;
  ASSERT_EQ(tarvek_socket_send_type(PACKET_DB_SQL), 0);
  {
    auto p = ReadBack<udp::UdpTxSqlPack>(OnePacket());
    ASSERT_NE(p, nullptr);
    ExpectStepPrefix(*p, 12, -1);
    EXPECT_EQ(p->Sql, "select ?");
    EXPECT_EQ(p->Stack, "#0");
  }

  tarvek_httpc_step& http = Req().httpc_step;
  FillMeter(http.res);
  http.httpc_url = Text("http://svc/x");
  http.error_message = Text("timeout");
  // The id is wider than 32 bits, so it would come back changed if either side narrowed it.
  Req().mtrace.step_id = 1234567890123LL;
  ASSERT_EQ(tarvek_socket_send_type(PACKET_HTTPC), 0);
  {
    auto p = ReadBack<udp::UdpTxHttpcPack>(OnePacket());
    ASSERT_NE(p, nullptr);
    ExpectStepPrefix(*p, 13, -1);
    EXPECT_EQ(p->Url, "http://svc/x");
    EXPECT_EQ(p->StepId, 1234567890123LL);
    EXPECT_EQ(p->ErrorMessage, "timeout");
  }
  // A curl multi run: its own meter, the HTTP step's texts, and the URL let go afterwards.
  FillMeter(Req().curl_multi_step.res);
  // Differs from the 45 ms of the HTTP step, so the packet shows which of the two meters was used.
  Req().curl_multi_step.res.elapsed_time = 900;
  ASSERT_EQ(tarvek_socket_send_type(PACKET_HTTPC_MULTI), 0);
  {
    RawPacket raw = OnePacket();
    EXPECT_EQ(raw.type, 7);
    auto p = ReadBack<udp::UdpTxHttpcPack>(raw);
    ASSERT_NE(p, nullptr);
    ExpectStepPrefix(*p, 14, -1, 900);
    EXPECT_EQ(p->Url, "http://svc/x");
  }
  // The plain HTTP send above left the URL in place for the multi run to use; the multi run
  // releases it.
  EXPECT_EQ(http.httpc_url, nullptr);
}

TEST_F(WriterWireTest, AgentReadsErrorMessageMethodAndStackSteps) {
  G().udp_send_count_limit = 1;
  FillMeter(Req().error_step.res);
  Req().error_step.error_type = Text("E_ERROR");
  Req().error_step.error_message = Text("fatal");
  ASSERT_EQ(tarvek_socket_send_type(PACKET_ERROR), 0);
  {
    auto p = ReadBack<udp::UdpTxErrorPack>(OnePacket());
    ASSERT_NE(p, nullptr);
    ExpectStepPrefix(*p, 10, -1, /*elapsed=*/0);
    EXPECT_EQ(p->ErrorType, "E_ERROR");
    EXPECT_EQ(p->ErrorMessage, "fatal");
  }
  EXPECT_EQ(Req().error_flag, 1);

  // Both kinds have the same layout and go out under their own type number. They take indexes 11
  // and 12, as the error packet used 10.
  for (int type : {PACKET_MESSAGE, PACKET_SECURE_MESSAGE}) {
    FillMeter(Req().msg_step.res);
    Req().msg_step.msg = Text("GET Parameter");
    Req().msg_step.msg_desc = Text("a=1");
    ASSERT_EQ(tarvek_socket_send_type(type), 0);
    RawPacket raw = OnePacket();
    EXPECT_EQ(raw.type, type);
    // ReadBack needs one concrete kind, but the two types may decode to different ones, so the
    // checks go through the shared bases. The reference casts throw on a pack of another kind,
    // which fails the test.
    udp::UdpPackPtr p = udp::ToPack(raw.type, raw.version, raw.body);
    const auto& fields = dynamic_cast<const udp::UdpTxMessageFields&>(*p);
    ExpectStepPrefix(dynamic_cast<const udp::AbstractPack&>(*p), type == PACKET_MESSAGE ? 11 : 12,
                     -1);
    EXPECT_EQ(fields.Hash, "GET Parameter");
    EXPECT_EQ(fields.Value, "");
    EXPECT_EQ(fields.Desc, "a=1");
    // A sent message lets go of its texts and meter.
    EXPECT_EQ(Req().msg_step.msg, nullptr);
    EXPECT_EQ(Req().msg_step.msg_desc, nullptr);
    EXPECT_EQ(Req().msg_step.res.begin_time, 0);
  }

  // Method steps: the external one keeps its own index and leaves the request's alone; the
  // session one keeps its own and still advances the request's; the internal one takes the
  // request's.
  struct MethodCase {
    int type;
    // A pointer to member lets one loop body fill any of the three method steps of the request.
    tarvek_method_step tarvek_request::*step;
    // `index` and `parent` are what the packet must show; `request_index_after` is the request's
    // own counter once the packet has left.
    int32_t index, parent, request_index_after;
    const char* stack;
  };
  // The counter stands at 13 when the loop starts, after one error and two messages. It stays at
  // 13 for the external method, becomes 14 after the session method although that packet shows 4,
  // and the internal method then takes 14 and leaves 15. The rows depend on this order.
  const MethodCase methods[] = {
      {PACKET_METHOD, &tarvek_request::external_method_step, 3, 2, 13, "#0 a.php"},
      {PACKET_SESSION_METHOD, &tarvek_request::session_method_step, 4, 3, 14, ""},
      {PACKET_INTERNAL_METHOD, &tarvek_request::internal_method_step, 14, -1, 15, ""},
  };
  for (const MethodCase& c : methods) {
    SCOPED_TRACE(c.type);
    tarvek_method_step& m = Req().*c.step;
    FillMeter(m.res);
    m.name = Text("Cls::fn");
    // Filled for all three kinds, though the packets of the session and internal methods carry an
    // empty stack.
    m.stack = Text("#0 a.php");
    // The comparison adds 1 for the session method, giving index 4 and parent 3 where the others
    // get 3 and 2. The internal method must ignore these values, and its row expects 14 and -1.
    m.step_index = 3 + (c.type == PACKET_SESSION_METHOD);
    m.step_parent = 2 + (c.type == PACKET_SESSION_METHOD);
    ASSERT_EQ(tarvek_socket_send_type(c.type), 0);
    RawPacket raw = OnePacket();
    // The three kinds share one type on the wire; they differ in how index, parent and stack are
    // chosen.
    EXPECT_EQ(raw.type, 12);
    auto p = ReadBack<udp::UdpTxMethodPack>(raw);
    ASSERT_NE(p, nullptr);
    ExpectStepPrefix(*p, c.index, c.parent);
    EXPECT_EQ(p->Method, "Cls::fn");
    EXPECT_EQ(p->Stack, c.stack);
    EXPECT_EQ(Req().step_index, c.request_index_after);
  }

  Req().active_stack.begin_time = 1'700'000'000'900;
  Req().active_stack.stack = Text("main()\nf()");
  ASSERT_EQ(tarvek_socket_send_type(PACKET_ACTIVE_STACK_1), 0);
  {
    auto p = ReadBack<udp::UdpActiveStackPack1>(OnePacket());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Time, 1'700'000'000'900);
    EXPECT_EQ(p->Elapsed, 0);
    EXPECT_EQ(p->Cpu, 0);
    EXPECT_EQ(p->Mem, 0);
    // The stack packet takes the request's next index, as ordinary steps do.
    EXPECT_EQ(p->Index, 15);
    EXPECT_EQ(p->Stack, "main()\nf()");
  }
  EXPECT_EQ(Req().active_stack.stack, nullptr);
  EXPECT_EQ(Req().step_index, 16);
}

TEST_F(WriterWireTest, TypesWithoutPacketWriteNothing) {
  // With this limit a packet written by mistake would leave at once and be seen in the sink.
  G().udp_send_count_limit = 1;
  for (int type : {0, 3, 5, 6, 8, 9, 15, 30, 40, 41, 42, 202, 205, 206, 207, 254, 100}) {
    SCOPED_TRACE(type);
    // A type without a packet counts as success, not as an error. 254 is among them: the joined
    // packet comes from PACKET_REQUEST_END and cannot be asked for directly.
    EXPECT_EQ(tarvek_socket_send_type(type), 0);
  }
  EXPECT_TRUE(sink_.Drain().empty());
  EXPECT_EQ(Buffer().count, 0u);
  // No index is used up, so such calls leave no gap in the numbering of the steps.
  EXPECT_EQ(Req().step_index, 10);
}

TEST_F(WriterWireTest, CapsCutLongTextsSilently) {
  G().udp_send_count_limit = 1;
  FillMeter(Req().sql_step.res);
  // Both texts are longer than their caps: 5000 bytes are cut to 4096 and 40000 to 32768.
  Req().sql_step.db_connection = Text(std::string(5000, 'c'));
  Req().sql_step.sql = Text(std::string(40000, 's'));
  ASSERT_EQ(tarvek_socket_send_type(PACKET_DB_SQL), 0);
  RawPacket raw = OnePacket();
  // Body: 56-byte prefix, then the connection text and the SQL text.
  ASSERT_GT(raw.body.size(), 56u + 2 + 4096 + 2);
  // The connection's length sits at 56 and 57 and its text at 58 to 4153, which puts the SQL's
  // length at 4154 and 4155. The lengths must be the cut ones, or the reader would run past the
  // text. 32768 is 80 00 on the wire and has to be read as unsigned.
  EXPECT_EQ((raw.body[56] << 8) | raw.body[57], 4096);
  EXPECT_EQ((raw.body[58 + 4096] << 8) | raw.body[59 + 4096], 32768);
  auto p = ReadBack<udp::UdpTxSqlPack>(raw);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Dbc, std::string(4096, 'c'));
  EXPECT_TRUE(p->Sql.ends_with(std::string(32768, 's')));  // the agent marks a long query
  EXPECT_THAT(LogLines(), ::testing::IsEmpty());
}

TEST(WriterCodecTest, EncodersAndDecodersRoundTrip) {
  unsigned char buf[64] = {};
  // The codecs take a buffer and an offset and return the offset after the value, so calls can be
  // chained: 1 + 8 = 9. Starting at 1 also shows that the offset is honoured.
  EXPECT_EQ(tarvek_int64_to_uchar_array(buf, 1, -2), 9);
  int64_t v64 = 0;
  EXPECT_EQ(tarvek_uchar_array_to_int64(buf, 1, &v64), 9);
  EXPECT_EQ(v64, -2);
  // In big-endian order -2 is seven bytes of ff and then fe, at offsets 1 to 8.
  EXPECT_EQ(buf[1], 0xff);
  EXPECT_EQ(buf[8], 0xfe);

  EXPECT_EQ(tarvek_int_to_uchar_array(buf, 0, 0x01020304), 4);
  EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{1, 2, 3, 4}));
  int32_t v32 = 0;
  EXPECT_EQ(tarvek_uchar_array_to_int(buf, 0, &v32), 4);
  EXPECT_EQ(v32, 0x01020304);
  // Reads three bytes of the 01 02 03 04 written above, from offset 1: 02 03 04.
  EXPECT_EQ(tarvek_uchar_array_to_int_3(buf, 1, &v32), 4);
  EXPECT_EQ(v32, 0x020304);

  EXPECT_EQ(tarvek_short_to_uchar_array(buf, 0, -1), 2);
  int16_t v16 = 0;
  EXPECT_EQ(tarvek_uchar_array_to_short(buf, 0, &v16), 2);
  // The 2-byte reader restores the sign: ff ff comes back as -1, not 65535.
  EXPECT_EQ(v16, -1);

  // The top byte has its high bit set, to show that five bytes are widened without a sign.
  const unsigned char five[] = {0xff, 0x00, 0x00, 0x00, 0x01};
  EXPECT_EQ(tarvek_uchar_array_to_int64_5(five, 0, &v64), 5);
  EXPECT_EQ(v64, 0xff00000001LL);  // unsigned: no sign from the top bit

  unsigned char copy[4] = {9, 9, 9, 9};
  // The last argument is the number of bytes to copy. With 0 the target stays untouched and its
  // offset is returned unchanged.
  EXPECT_EQ(tarvek_uchar_array_to_uchar_array(copy, 1, five, 3, 0), 1);
  EXPECT_EQ(copy[1], 9);
  // Copies five[3] and five[4], which are 0 and 1, to offsets 1 and 2. The nines on either side
  // show that nothing else is written.
  EXPECT_EQ(tarvek_uchar_array_to_uchar_array(copy, 1, five, 3, 2), 3);
  EXPECT_EQ(Bytes(copy, copy + 4), (Bytes{9, 0, 1, 9}));
}

TEST(WriterCodecTest, TextsAndNumberTexts) {
  struct Case {
    // Writes at offset 0 and returns the end offset, which the loop uses as the number of bytes to
    // compare.
    std::function<int(unsigned char*)> write;
    Bytes expected;
  };
  // The rows hold the edges of the text writers. Null and the number 0 both become an empty text,
  // and a text over its maximum is cut with the length adjusted, so "abcd" at 3 gives 00 03 and
  // "abc". INT64_MIN has no positive counterpart in 64 bits, so a writer that negates first would
  // fail on it; its text is a minus sign and 19 digits.
  const Case cases[] = {
      {[](unsigned char* b) { return tarvek_write_str(b, 0, nullptr); }, {0, 0}},
      {[](unsigned char* b) { return tarvek_write_str(b, 0, "ab"); }, {0, 2, 'a', 'b'}},
      {[](unsigned char* b) { return tarvek_write_str_max(b, 0, "abcd", 3); },
       {0, 3, 'a', 'b', 'c'}},
      {[](unsigned char* b) { return tarvek_write_str_max(b, 0, "ab", 3); }, {0, 2, 'a', 'b'}},
      {[](unsigned char* b) { return tarvek_write_int_to_str(b, 0, 0); }, {0, 0}},
      {[](unsigned char* b) { return tarvek_write_int_to_str(b, 0, -12); }, {0, 3, '-', '1', '2'}},
      {[](unsigned char* b) { return tarvek_write_int64_to_str(b, 0, 0); }, {0, 0}},
      {[](unsigned char* b) { return tarvek_write_int64_to_str(b, 0, 3221225472LL); },
       {0, 10, '3', '2', '2', '1', '2', '2', '5', '4', '7', '2'}},
      {[](unsigned char* b) { return tarvek_write_int64_to_str(b, 0, INT64_MIN); },
       {0,   20,  '-', '9', '2', '2', '3', '3', '7', '2', '0',
        '3', '6', '8', '5', '4', '7', '7', '5', '8', '0', '8'}},
  };
  for (const Case& c : cases) {
    // Has to hold the longest row, 2 + 20 bytes.
    unsigned char buf[32] = {};
    const int end = c.write(buf);
    EXPECT_EQ(Bytes(buf, buf + end), c.expected);
  }
  // A text longer than its length field can hold is cut to 65535 bytes.
  std::string big(70000, 'x');
  std::vector<unsigned char> buf(70010);
  // The length is capped and does not wrap: 70000 cut to 16 bits would announce 4464 bytes. The
  // end offset is 65537, well inside the buffer.
  EXPECT_EQ(tarvek_write_str(buf.data(), 0, big.c_str()), 2 + 65535);
  EXPECT_EQ(buf[0], 0xff);
  EXPECT_EQ(buf[1], 0xff);
}

}  // namespace
}  // namespace tarvek::writer_testing
