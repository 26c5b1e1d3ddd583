// Test fixture of the datagram writer: an engine thread with the extension's globals, the writer's
// socket aimed at a loopback UdpSink, a fake time of day behind the time seam, texts in request
// memory, the error-log lines of the test, and readers that split datagrams into packets and read
// them back with the agent's own decoders.
#pragma once

#include <gtest/gtest.h>
#include <string.h>
#include <sys/time.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/bytes.h"
#include "common/lang/pack/udp/udp_pack.h"
#include "common/lang/pack/udp/udp_pack_factory.h"
#include "php_tarvek.h"
#include "tarvek_writer.h"
#include "tests/extension/udp_sink.h"
#include "tests/extension/writer_engine.h"

namespace tarvek::writer_testing {

// The time of day the writer sees, per thread, in epoch milliseconds.
inline thread_local int64_t fake_now_ms = 1'700'000'000'000;

inline int FakeTimeOfDay(struct timeval* tv, void*) {
  tv->tv_sec = static_cast<time_t>(fake_now_ms / 1000);
  tv->tv_usec = static_cast<suseconds_t>((fake_now_ms % 1000) * 1000);
  return 0;
}

// One packet of a datagram, split by the packet header alone.
struct RawPacket {
  uint8_t type = 0;
  int32_t version = 0;
  Bytes body;
};

inline int32_t ReadBe32(const uint8_t* p) {
  return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
                              (uint32_t{p[2]} << 8) | uint32_t{p[3]});
}

// Splits a datagram; a header announcing more bytes than are left fails the test.
inline std::vector<RawPacket> SplitPackets(const std::vector<uint8_t>& datagram) {
  std::vector<RawPacket> out;
  size_t at = 0;
  while (at < datagram.size()) {
    EXPECT_LE(at + 9, datagram.size());
    if (at + 9 > datagram.size()) break;
    const int32_t length = ReadBe32(&datagram[at + 5]);
    EXPECT_GE(length, 8);
    EXPECT_LE(at + 9 + static_cast<size_t>(length), datagram.size());
    if (length < 0 || at + 9 + static_cast<size_t>(length) > datagram.size()) break;
    RawPacket p;
    p.type = datagram[at];
    p.version = ReadBe32(&datagram[at + 1]);
    p.body.assign(datagram.begin() + at + 9, datagram.begin() + at + 9 + length);
    out.push_back(std::move(p));
    at += 9 + length;
  }
  return out;
}

// The agent's reading of one packet, as the kind `T`.
template <typename T>
std::unique_ptr<T> ReadBack(const RawPacket& p) {
  pack::udp::UdpPackPtr pack = pack::udp::ToPack(p.type, p.version, p.body);
  auto* typed = dynamic_cast<T*>(pack.get());
  if (typed == nullptr) {
    ADD_FAILURE() << "packet type " << int{p.type} << " is not the kind asked for";
    return nullptr;
  }
  pack.release();
  return std::unique_ptr<T>(typed);
}

class WriterTest : public ::testing::Test {
 public:
  void SetUp() override {
    saved_globals_id_ = WriterEngine::UseWriterGlobals();
    engine_.Attach();
    saved_clock_ = tarvek_sys_gettimeofday;
    tarvek_sys_gettimeofday = &FakeTimeOfDay;
    fake_now_ms = 1'700'000'000'000;
    ResetGlobals();
    ASSERT_EQ(tarvek_socket_connect(), 0);
    engine_.TakeLogLines();
  }

  void TearDown() override {
    tarvek_socket_close();
    tarvek_sys_gettimeofday = saved_clock_;
    engine_.Detach();
    WriterEngine::RestoreGlobals(saved_globals_id_);
  }

  // Settings at their defaults, aimed at the sink; the request record and counters cleared with
  // the request's start values; the buffer reset as at request start.
  void ResetGlobals() {
    zend_tarvek_globals& g = G();
    memset(&g.tarvek_req, 0, sizeof(g.tarvek_req));
    memset(&g.counter, 0, sizeof(g.counter));
    g.udp_host = const_cast<char*>("127.0.0.1");
    g.udp_port = sink_.Port();
    g.udp_send_time_limit = 5000;
    g.udp_send_count_limit = 0;
    g.udp_flush_start = 1;
    g.udp_flush_end = 1;
    g.udp_flush_error = 0;
    g.udp_profile_basetime_enabled = 0;
    g.udp_profile_basetime = 200;
    g.udp_trace_ignoretime_enabled = 0;
    g.udp_trace_ignoretime = 30;
    Req().step_index = 10;
    Req().step_parent = -1;
    Req().iid = 0x0102030405060708;
    Req().pid = 4321;
    Req().tid = 98765;
    tarvek_socket_init();
  }

  zend_tarvek_globals& G() { return *tarvek_globals_ptr(); }
  tarvek_request& Req() { return G().tarvek_req; }
  tarvek_packet& Buffer() { return G().tarvek_send_packet; }

  // A copy of `text` in request memory, as the request record owns its texts.
  char* Text(std::string_view text) { return engine_.Dup(text); }

  // The error-log lines written since the last call.
  std::vector<std::string> LogLines() { return engine_.TakeLogLines(); }

  // Every datagram that arrives within the bound (waiting for `count` of them), split.
  std::vector<std::vector<RawPacket>> Datagrams(size_t count) {
    std::vector<std::vector<RawPacket>> out;
    for (const auto& d : sink_.WaitFor(count)) out.push_back(SplitPackets(d));
    return out;
  }
  // Exactly one packet in exactly one datagram.
  RawPacket OnePacket() {
    auto got = sink_.WaitFor(1);
    EXPECT_EQ(got.size(), 1u);
    if (got.size() != 1) return {};
    auto packets = SplitPackets(got[0]);
    EXPECT_EQ(packets.size(), 1u);
    EXPECT_TRUE(sink_.Drain().empty());
    return packets.empty() ? RawPacket{} : packets[0];
  }

  // The meter of a step with recognisable values.
  static void FillMeter(tarvek_profile_res& res) {
    res.begin_time = 1'700'000'000'123;
    res.elapsed_time = 45;
    res.begin_ru = 67;
    res.begin_mem = 8910;
  }

  ::tarvek::testing::UdpSink sink_;
  WriterEngine engine_;

 private:
  int (*saved_clock_)(struct timeval*, void*) = nullptr;
  int saved_globals_id_ = -1;
};

}  // namespace tarvek::writer_testing
