// Oversized texts and full datagrams: what the writer sends stays within a UDP payload and is read
// whole by the agent's datagram dispatch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "agent/intake/udp_dispatch.h"
#include "tests/agent/intake/dispatch_fixture.h"
#include "tests/extension/writer_fixture.h"

namespace tarvek::writer_testing {
namespace {

using ::testing::HasSubstr;
namespace intake = ::tarvek::agent::intake;

// Runs datagrams through the agent's dispatch and expects every packet applied, none dropped.
void ExpectDispatchedWhole(const std::vector<std::vector<uint8_t>>& datagrams, size_t packets) {
  // A new fixture for each call, so the counts start from nothing and belong to these datagrams
  // alone.
  intake::testing::DispatchFixture f;
  for (const auto& d : datagrams) f.dispatcher().Process(intake::testing::FromLoopback(d));
  const intake::DispatchCounts counts = f.dispatcher().Counts();
  EXPECT_EQ(counts.packets, static_cast<int64_t>(packets));
  // The failure counters are checked one by one, so a failing test tells in which way a packet was
  // lost.
  EXPECT_EQ(counts.short_header, 0);
  EXPECT_EQ(counts.bad_length, 0);
  EXPECT_EQ(counts.failed, 0);
  EXPECT_EQ(counts.unknown_type, 0);
}

class WriterBoundsTest : public WriterTest {};

TEST_F(WriterBoundsTest, HugeTextsGiveReadablePacketsWithinOneUdpPayload) {
  // One such text is already larger than a UDP payload, so every packet below has to be cut, even
  // with a single text.
  const std::string huge(70000, 'h');
  struct Case {
    const char* name;
    int type;
    // Gets the fixture as an argument, because the request to fill belongs to the test that is
    // running.
    std::function<void(WriterBoundsTest&)> fill;
  };
  // Called once for each field, so every field gets a text of its own and none is shared between
  // two fields.
  auto h = [&](WriterBoundsTest& t) { return t.Text(huge); };
  const std::vector<Case> cases = {
      {"start", PACKET_REQUEST,
       [&](WriterBoundsTest& t) {
         tarvek_request& r = t.Req();
         r.host = h(t), r.uri = h(t), r.remote_ip = h(t), r.user_agent = h(t), r.referer = h(t);
         r.userid = h(t), r.method = h(t);
       }},
      {"connect", PACKET_DB_CONN,
       [&](WriterBoundsTest& t) {
         tarvek_db_step& s = t.Req().db_step;
         s.con_str = h(t), s.error_type = h(t), s.error_message = h(t), s.error_stack = h(t);
       }},
      {"sql with parameters", PACKET_DB_SQL,
       [&](WriterBoundsTest& t) {
         tarvek_sql_step& s = t.Req().sql_step;
         s.db_connection = h(t), s.sql = h(t), s.param_flag = 1, s.param_str = h(t);
         s.error_type = h(t), s.error_message = h(t), s.error_stack = h(t);
       }},
      {"http call", PACKET_HTTPC,
       [&](WriterBoundsTest& t) {
         tarvek_httpc_step& s = t.Req().httpc_step;
         s.httpc_url = h(t), s.error_type = h(t), s.error_message = h(t), s.error_stack = h(t);
       }},
      {"error", PACKET_ERROR,
       [&](WriterBoundsTest& t) {
         t.Req().error_step.error_type = h(t), t.Req().error_step.error_message = h(t);
       }},
      {"message", PACKET_MESSAGE,
       [&](WriterBoundsTest& t) { t.Req().msg_step.msg = h(t), t.Req().msg_step.msg_desc = h(t); }},
      {"method", PACKET_METHOD,
       [&](WriterBoundsTest& t) {
         t.Req().external_method_step.name = h(t), t.Req().external_method_step.stack = h(t);
       }},
      {"internal method", PACKET_INTERNAL_METHOD,
       [&](WriterBoundsTest& t) { t.Req().internal_method_step.name = h(t); }},
      {"active stack", PACKET_ACTIVE_STACK_1,
       [&](WriterBoundsTest& t) { t.Req().active_stack.stack = h(t); }},
      {"end", PACKET_REQUEST_END,
       [&](WriterBoundsTest& t) {
         tarvek_request& r = t.Req();
         r.host = h(t), r.uri = h(t), r.mtrace.mcaller_spec = h(t), r.mtrace.mcaller_url = h(t);
         r.mtrace.mcaller_poid_key = h(t), r.mtrace.mcaller_trace_id = h(t);
         // The minimum values have the longest decimal forms of their types, 20 characters for
         // INT64_MIN, and fill the fixed part of the packet as far as it goes.
         r.mtrace.mtid = INT64_MIN, r.mtrace.mdepth = INT32_MIN, r.mtrace.mcaller_txid = INT64_MIN;
         r.mtrace.mcaller_pcode = INT64_MIN, r.mtrace.mcaller_step_id = INT64_MIN;
         r.response_code = INT32_MIN;
         t.G().counter = {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN,
                          INT32_MIN, INT32_MIN, INT64_MIN};
       }},
      {"start and end", PACKET_REQUEST_END,
       [&](WriterBoundsTest& t) {
         tarvek_request& r = t.Req();
         // Same packet type as the case above; these two settings and the choice of filled texts
         // make the difference.
         t.G().udp_flush_start = 0;
         t.G().udp_profile_basetime_enabled = 1;
         r.host = h(t), r.uri = h(t), r.remote_ip = h(t), r.user_agent = h(t), r.referer = h(t);
         r.userid = h(t), r.method = h(t), r.mtrace.mcaller_trace_id = h(t);
         r.mtrace.mtid = INT64_MIN, r.mtrace.mdepth = INT32_MIN, r.mtrace.mcaller_txid = INT64_MIN;
         r.mtrace.mcaller_pcode = INT64_MIN, r.mtrace.mcaller_step_id = INT64_MIN;
         r.response_code = INT32_MIN;
         t.G().counter = {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN,
                          INT32_MIN, INT32_MIN, INT64_MIN};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case filled in, so each packet is built from its own fields only.
    ResetGlobals();
    // With a limit of one packet the send call puts the datagram out at once, and WaitFor below
    // can expect exactly one.
    G().udp_send_count_limit = 1;
    c.fill(*this);
    ASSERT_EQ(tarvek_socket_send_type(c.type), 0);
    auto got = sink_.WaitFor(1);
    ASSERT_EQ(got.size(), 1u);
    // 65507 is the most a UDP datagram carries over IPv4: 65535 less 20 bytes of IP header and 8
    // of UDP header.
    EXPECT_LE(got[0].size(), 65507u);
    EXPECT_GT(got[0].size(), 60000u);  // the texts fill the room, not cut to nothing
    auto packets = SplitPackets(got[0]);
    ASSERT_EQ(packets.size(), 1u);
    // Decodes the packet on its own before the dispatch does, so a body cut in the middle of a
    // field shows up here.
    EXPECT_NO_THROW(pack::udp::ToPack(packets[0].type, packets[0].version, packets[0].body));
    ExpectDispatchedWhole(got, 1);
    const auto lines = LogLines();
    ASSERT_FALSE(lines.empty());
    // The match ends before the new length, because that depends on how much room the packet type
    // leaves.
    EXPECT_THAT(lines[0], HasSubstr("KX218 iid=72623859790382856, type=" + std::to_string(c.type) +
                                    ", text cut 70000 to "));
  }
}

TEST_F(WriterBoundsTest, NearlyFullDatagramGoesThroughTheAgentsSplitter) {
  // Takes the time limit out of play, since the packets have to gather in a single datagram.
  G().udp_send_time_limit = 0;
  size_t appended = 0;
  // Message packets of 1000 bytes until the next would pass 49152, then a forced end packet.
  while (Buffer().offset + 2 * 1000 <= TARVEK_PACKET_PRESEND_SIZE) {
    Req().msg_step.msg = Text("T");
    // The subtracted sizes add up to 72, so 928 bytes of d bring the packet to 1000.
    Req().msg_step.msg_desc = Text(std::string(1000 - 9 - 56 - 3 - 2 - 2, 'd'));
    ASSERT_EQ(tarvek_socket_send_type(PACKET_MESSAGE), 0);
    ++appended;
  }
  ASSERT_EQ(tarvek_socket_send_type(PACKET_REQUEST_END), 0);
  auto got = sink_.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_GT(got[0].size(), 48000u);
  EXPECT_LE(got[0].size(), static_cast<size_t>(TARVEK_PACKET_PRESEND_SIZE));
  // The end packet went out with the others and not in a second datagram.
  EXPECT_TRUE(sink_.Drain().empty());
  ExpectDispatchedWhole(got, appended + 1);
}

// Two engine threads writing at once: every datagram holds the packets of its own thread's
// request only.
TEST(WriterConcurrentTest, ThreadsNeverMixDatagrams) {
  ::tarvek::testing::UdpSink sink;
  // A multiple of the count limit 3, so each thread's packets leave in 20 full datagrams and none
  // stays in a buffer.
  constexpr int kPackets = 60;
  // Runs on its own thread with its own engine and globals; only the socket opened by the main
  // thread is shared.
  auto run = [&](int64_t iid) {
    WriterEngine engine;
    engine.Attach();
    zend_tarvek_globals& g = *tarvek_globals_ptr();
    memset(&g.tarvek_req, 0, sizeof(g.tarvek_req));
    g.udp_send_count_limit = 3;
    g.udp_send_time_limit = 0;
    g.tarvek_req.iid = iid;
    g.tarvek_req.step_index = 10;
    tarvek_socket_init();
    for (int i = 0; i < kPackets; ++i) {
      g.tarvek_req.msg_step.msg = engine.Dup("T");
      // EXPECT and not ASSERT, which would return from the lambda before Detach.
      EXPECT_EQ(tarvek_socket_send_type(PACKET_MESSAGE), 0);
    }
    engine.Detach();
  };
  const int saved_globals_id = WriterEngine::UseWriterGlobals();
  {
    // Opens the connection before the threads start, since they only call tarvek_socket_init and
    // never connect themselves.
    WriterEngine main_engine;
    main_engine.Attach();
    tarvek_globals_ptr()->udp_host = const_cast<char*>("127.0.0.1");
    tarvek_globals_ptr()->udp_port = sink.Port();
    ASSERT_EQ(tarvek_socket_connect(), 0);
    main_engine.Detach();
  }
  std::thread a(run, 1001), b(run, 2002);
  a.join();
  b.join();
  // Closed only after both joins, as a running thread could still be sending on it.
  tarvek_socket_close();
  WriterEngine::RestoreGlobals(saved_globals_id);
  size_t packets = 0;
  // Waits up to two seconds for 2 * 20 = 40 datagrams, in whatever order the threads sent them.
  for (const auto& d : sink.WaitFor(2 * (kPackets / 3), std::chrono::milliseconds(2000))) {
    auto split = SplitPackets(d);
    ASSERT_FALSE(split.empty());
    // The first 8 body bytes hold the iid as two big-endian halves. The low half is made unsigned
    // before the join, or a set top bit would spread over the high half.
    const int64_t first = static_cast<int64_t>(ReadBe32(split[0].body.data())) << 32 |
                          static_cast<uint32_t>(ReadBe32(split[0].body.data() + 4));
    for (const RawPacket& p : split) {
      const int64_t iid = static_cast<int64_t>(ReadBe32(p.body.data())) << 32 |
                          static_cast<uint32_t>(ReadBe32(p.body.data() + 4));
      EXPECT_EQ(iid, first);
    }
    packets += split.size();
  }
  // Both threads together sent 120 packets, so a lost or repeated one is noticed as well as a
  // mixed one.
  EXPECT_EQ(packets, 2u * (kPackets / 3 * 3));
}

}  // namespace
}  // namespace tarvek::writer_testing
