// When the writer sends: count and time limits, forced packets, the 48 KiB pre-send, failed
// sends, and the end-of-request modes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/extension/writer_fixture.h"

namespace tarvek::writer_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Drives the writer's buffer through its limits, the fake clock and broken sockets, and checks
// which calls put a datagram on the loopback sink. Message appends one packet and Shape turns what
// arrives into packet counts, so a shape of {3} is one datagram holding three packets. Settings,
// clock and buffer carry over from step to step within a test, so the order of the calls decides
// what is pending. WriterEndModeTest builds on this with a request held back in the buffer, to see
// what the end packet makes of it.
class WriterFlushTest : public WriterTest {
 protected:
  // Appends one message packet (unforced) with a text of `desc_bytes` bytes.
  int Message(size_t desc_bytes = 4) {
    // With "T" and an empty middle text a message packet takes 72 + desc_bytes bytes: 9 of header,
    // 56 of step prefix, 3 + 2 + 2 for the texts and their lengths. The size tests below count on
    // this.
    Req().msg_step.msg = Text("T");
    Req().msg_step.msg_desc = Text(std::string(desc_bytes, 'd'));
    return tarvek_socket_send_type(PACKET_MESSAGE);
  }
  // Packet counts of the datagrams that arrive.
  std::vector<size_t> Shape(size_t expect) {
    std::vector<size_t> shape;
    for (const auto& d : Datagrams(expect)) shape.push_back(d.size());
    return shape;
  }
};

TEST_F(WriterFlushTest, CountLimit) {
  G().udp_send_count_limit = 1;
  // The fake clock stands still, so the default limit of 5000 ms cannot fire and the count limit
  // alone makes these sends.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Message(), 0);
  EXPECT_THAT(Shape(3), ElementsAre(1, 1, 1));

  G().udp_send_count_limit = 3;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Message(), 0);
  EXPECT_THAT(Shape(1), ElementsAre(3));  // every third packet takes the two before it
  EXPECT_TRUE(sink_.Drain().empty());
  // Packets 4 and 5 still wait. `sent` counts datagrams, not packets: three from the first loop
  // plus one here.
  EXPECT_EQ(Buffer().count, 2u);
  EXPECT_EQ(Buffer().sent, 4u);
}

TEST_F(WriterFlushTest, TimeLimit) {
  // 0: only forced packets send.
  G().udp_send_time_limit = 0;
  // Moves far past the last send, so that a 0 taken as a waiting time would send here.
  fake_now_ms += 100'000;
  ASSERT_EQ(Message(), 0);
  EXPECT_TRUE(sink_.Drain().empty());
  ASSERT_EQ(tarvek_socket_send_type(PACKET_REQUEST), 0);  // forced by udp_flush_start
  EXPECT_THAT(Shape(1), ElementsAre(2));

  // 1: every packet sends.
  G().udp_send_time_limit = 1;
  // The clock has not moved since the last send, so 1 acts as a switch and not as a wait of 1 ms.
  ASSERT_EQ(Message(), 0);
  EXPECT_THAT(Shape(1), ElementsAre(1));

  // 5000: a packet sends once 5 s have passed since the last send or reset.
  G().udp_send_time_limit = 5000;
  fake_now_ms += 4999;
  ASSERT_EQ(Message(), 0);
  EXPECT_TRUE(sink_.Drain().empty());
  // The limit is inclusive: 4999 + 1 is exactly 5000 and sends.
  fake_now_ms += 1;
  ASSERT_EQ(Message(), 0);
  EXPECT_THAT(Shape(1), ElementsAre(2));
  EXPECT_EQ(Buffer().last_time, fake_now_ms);
}

TEST_F(WriterFlushTest, PendingBytesLeaveBefore48KiB) {
  G().udp_send_time_limit = 0;
  ASSERT_EQ(Message(20000), 0);
  ASSERT_EQ(Message(20000), 0);
  // Two packets of 20072 bytes make 40144; a third would make 60216.
  const uint32_t pending = Buffer().offset;
  EXPECT_TRUE(sink_.Drain().empty());
  ASSERT_EQ(Message(20000), 0);  // would pass 49152: the two before leave first
  auto first = sink_.WaitFor(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].size(), pending);
  EXPECT_EQ(SplitPackets(first[0]).size(), 2u);
  // The third packet is written after the pre-send, so it waits alone in the emptied buffer.
  EXPECT_EQ(Buffer().count, 1u);
  EXPECT_EQ(Buffer().sent, 1u);

  // A forced packet takes the rest along.
  ASSERT_EQ(tarvek_socket_send_type(PACKET_REQUEST), 0);
  EXPECT_THAT(Shape(1), ElementsAre(2));
}

TEST_F(WriterFlushTest, FailedSendLogsAndEmptiesTheBuffer) {
  // A descriptor that is not open: every send fails.
  int closed = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(closed, 0);
  close(closed);
  tarvek_socket_close();
  // The closed number takes the place of the writer's own socket, which is closed first so that it
  // is not lost. Nothing may open a descriptor from here on, or the number could become valid
  // again.
  tarvek_sock_fd = closed;

  G().udp_send_time_limit = 0;
  ASSERT_EQ(Message(), 0);  // pending, nothing tried yet
  Req().msg_step.msg = Text("T");
  Req().msg_step.msg_desc = Text("x");
  G().udp_flush_error = 0;
  EXPECT_EQ(tarvek_socket_send_type(PACKET_MESSAGE), 0);
  EXPECT_EQ(tarvek_socket_send_type(PACKET_REQUEST), -1);  // forced: the send fails
  // The failed datagram is dropped and not retried, yet it still counts in `sent`.
  EXPECT_EQ(Buffer().offset, 0u);
  EXPECT_EQ(Buffer().count, 0u);
  EXPECT_EQ(Buffer().sent, 1u);
  const std::vector<std::string> lines = LogLines();
  // One failure gives two lines: first the send itself, then the packet type that was asked for.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("KX208 iid=72623859790382856, Error Force send fd="));
  EXPECT_THAT(lines[0], HasSubstr(", send_size=-1, error="));
  EXPECT_THAT(lines[1], HasSubstr("KX209 iid=72623859790382856, PACKET_REQUEST Error send fd="));

  // A failed message keeps its texts; a failed datagram's packets are gone for good.
  G().udp_send_count_limit = 1;
  Req().msg_step.msg = Text("kept");
  EXPECT_EQ(tarvek_socket_send_type(PACKET_MESSAGE), -1);
  EXPECT_STREQ(Req().msg_step.msg, "kept");
  EXPECT_THAT(LogLines().back(),
              HasSubstr("KX214  iid=72623859790382856, PACKET_MESSAGE END Error send fd="));

  // The pre-send of pending bytes fails alike; the new packet still goes into the buffer.
  G().udp_send_count_limit = 0;
  ASSERT_EQ(Message(30000), 0);
  // 30072 + 30072 is 60144, so the pre-send runs; its failure is returned although the new packet
  // is stored.
  EXPECT_EQ(Message(30000), -1);
  EXPECT_EQ(Buffer().count, 1u);
  const std::vector<std::string> pre = LogLines();
  ASSERT_EQ(pre.size(), 2u);
  EXPECT_THAT(pre[0], HasSubstr("KX206 iid=72623859790382856, Error Pre send fd="));
  EXPECT_THAT(pre[0], HasSubstr(", offset=30072, send_size=-1, error="));
  EXPECT_THAT(pre[1], HasSubstr("KX214  iid="));
  // Keeps the stale number away from the tarvek_socket_close in TearDown.
  tarvek_sock_fd = -1;
}

TEST_F(WriterFlushTest, UnparsableHostFailsEverySendAndRequestsGoOn) {
  tarvek_socket_close();
  // inet_aton reads numeric addresses and resolves no names.
  G().udp_host = const_cast<char*>("localhost");
  EXPECT_EQ(tarvek_socket_connect(), -1);
  EXPECT_THAT(LogLines(),
              ElementsAre("KX203-001 iid=72623859790382856, inet_aton/inet_addr failed"));
  EXPECT_EQ(tarvek_socket_send_type(PACKET_REQUEST), -1);
  EXPECT_EQ(tarvek_socket_send_type(PACKET_REQUEST_END), -1);
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], HasSubstr("KX208 "));
  EXPECT_THAT(lines[1], HasSubstr("KX209 "));
  EXPECT_THAT(lines[2], HasSubstr("KX208 "));
  EXPECT_THAT(lines[3], HasSubstr("KX210 iid=72623859790382856, PACKET_REQUEST END Error send"));
  EXPECT_EQ(Buffer().offset, 0u);
  EXPECT_TRUE(sink_.Drain().empty());
}

class WriterEndModeTest : public WriterFlushTest {
 protected:
  // A request of `elapsed_ms` whose start packet and one step are pending.
  void Request(int elapsed_ms) {
    // Keeps the start packet in the buffer; once a datagram has left, neither short mode applies
    // at the end.
    G().udp_flush_start = 0;
    Req().begin_tp = {1'700'000'000, 0};
    // The value becomes tv_usec, so `elapsed_ms` has to stay below 1000.
    Req().end_tp = {1'700'000'000, elapsed_ms * 1000};
    Req().uri = Text("/fast");
    ASSERT_EQ(tarvek_socket_send_type(PACKET_REQUEST), 0);
    ASSERT_EQ(Message(), 0);
  }
};

TEST_F(WriterEndModeTest, IgnoreModeSendsNothing) {
  G().udp_trace_ignoretime_enabled = 1;
  // 10 ms is under the default ignore limit of 30, so the end packet discards the pending start
  // and message.
  Request(10);
  EXPECT_EQ(tarvek_socket_send_type(PACKET_REQUEST_END), 0);
  EXPECT_TRUE(sink_.Drain().empty());
  EXPECT_EQ(Req().ignore_flag, 1);
  EXPECT_EQ(Req().ignore_resp_sum, 10u);
  EXPECT_EQ(Buffer().offset, 0u);
  EXPECT_EQ(Buffer().count, 0u);
}

TEST_F(WriterEndModeTest, BaseTimeModeSendsOneStartAndEndPacket) {
  G().udp_profile_basetime_enabled = 1;
  // 150 ms is under the base time of 200, so the pending start and message give way to the single
  // packet of type 254.
  Request(150);
  EXPECT_EQ(tarvek_socket_send_type(PACKET_REQUEST_END), 0);
  auto got = Datagrams(1);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), 1u);
  EXPECT_EQ(got[0][0].type, 254);
  EXPECT_TRUE(sink_.Drain().empty());
  EXPECT_EQ(Req().basetime_flag, 1);
  EXPECT_EQ(Req().ignore_flag, 0);
}

TEST_F(WriterEndModeTest, ShortModesStandAsideForErrorsSendsAndSlowRequests) {
  struct Case {
    const char* name;
    int elapsed;
    bool error;
    bool sent_before;
  };
  const Case cases[] = {
      {"error in the request", 10, true, false},
      {"something already sent", 10, false, true},
      {"slower than both limits", 250, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetGlobals();
    G().udp_trace_ignoretime_enabled = 1;
    G().udp_profile_basetime_enabled = 1;
    Request(c.elapsed);
    if (c.error) {
      Req().error_step.error_type = Text("E");
      // `udp_flush_error` is 0 after ResetGlobals, so the error stays pending and `sent` stays 0:
      // the error alone keeps the short modes out.
      ASSERT_EQ(tarvek_socket_send_type(PACKET_ERROR), 0);
    }
    // Set by hand and after Request, as ResetGlobals starts a fresh buffer. No datagram has left,
    // so the pending packets still arrive with the end packet.
    if (c.sent_before) G().tarvek_send_packet.sent = 1;
    EXPECT_EQ(tarvek_socket_send_type(PACKET_REQUEST_END), 0);
    auto got = Datagrams(1);
    ASSERT_EQ(got.size(), 1u);
    std::vector<int> types;
    for (const RawPacket& p : got[0]) types.push_back(p.type);
    if (c.error) {
      EXPECT_THAT(types, ElementsAre(1, 11, 10, 255));
    } else {
      EXPECT_THAT(types, ElementsAre(1, 11, 255));
    }
    EXPECT_EQ(Req().ignore_flag, 0);
    EXPECT_EQ(Req().basetime_flag, 0);
  }
}

TEST_F(WriterEndModeTest, ErrorPacketIsForcedWhenFlushErrorIsOn) {
  G().udp_send_time_limit = 0;
  G().udp_flush_error = 1;
  ASSERT_EQ(Message(), 0);
  Req().error_step.error_type = Text("E");
  ASSERT_EQ(tarvek_socket_send_type(PACKET_ERROR), 0);
  auto got = Datagrams(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 2u);
  EXPECT_THAT(LogLines(), IsEmpty());
}

}  // namespace
}  // namespace tarvek::writer_testing
