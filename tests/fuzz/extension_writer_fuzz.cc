// The extension's datagram writer under random step records, settings and packet-type sequences.
// Every datagram it sends (to a loopback sink) must be read whole by the agent: each packet's
// header fits the datagram, the agent's decoder reads each body without a fault, and the agent's
// datagram dispatch counts no short header, bad length or failed packet. Datagrams stay within
// one UDP payload (65507 bytes).
#include <fuzzer/FuzzedDataProvider.h>
#include <string.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/intake/udp_dispatch.h"
#include "common/base/no_destructor.h"
#include "common/lang/pack/udp/udp_pack_factory.h"
#include "php_tarvek.h"
#include "tarvek_writer.h"
#include "tests/agent/intake/dispatch_fixture.h"
#include "tests/extension/udp_sink.h"
#include "tests/extension/writer_engine.h"

namespace {

using namespace tarvek;

// Fake wall clock in milliseconds. It starts at the second used for begin_tp, is only moved
// forward, and is not reset between inputs, so a later input starts where the previous one
// stopped.
int64_t now_ms = 1'700'000'000'000;

// Splits the milliseconds into whole seconds and microseconds: 1'700'000'001'234 becomes
// 1'700'000'001 s and 234'000 us.
int FakeTimeOfDay(struct timeval* tv, void*) {
  tv->tv_sec = static_cast<time_t>(now_ms / 1000);
  tv->tv_usec = static_cast<suseconds_t>((now_ms % 1000) * 1000);
  return 0;
}

// Built once and never destroyed. The members are constructed before the constructor body runs, so
// the sink already has a port when the body reads it.
struct World {
  World() {
    writer_testing::WriterEngine::UseWriterGlobals();
    engine.Attach();
    tarvek_sys_gettimeofday = &FakeTimeOfDay;
    // Host and port have to be in the globals before the connect below, which is done once for the
    // whole process.
    G().udp_host = const_cast<char*>("127.0.0.1");
    G().udp_port = sink.Port();
    if (tarvek_socket_connect() != 0) __builtin_trap();
  }
  static zend_tarvek_globals& G() { return *tarvek_globals_ptr(); }

  writer_testing::WriterEngine engine;
  tarvek::testing::UdpSink sink;
  agent::intake::testing::DispatchFixture dispatch;
  // Holds the addresses of the fields, not the texts. A field set twice is listed twice, and its
  // current text is found through the address when the input ends.
  std::vector<char**> owned;  // text fields set by this input
};

World& TheWorld() {
  static NoDestructor<World> world;
  return *world;
}

// Reads every datagram that arrived and checks it as the agent would read it.
void CheckDatagrams(World& w) {
  for (const auto& d : w.sink.Drain(std::chrono::milliseconds(0))) {
    if (d.size() > TARVEK_PACKET_MAX_SIZE) __builtin_trap();
    size_t at = 0;
    size_t packets = 0;
    while (at < d.size()) {
      // A packet takes at least 17 bytes: one of type, four of version, four of length and a body
      // of eight or more. This also keeps the header reads and the subtraction in the length check
      // within bounds.
      if (d.size() - at < 17) __builtin_trap();
      const uint8_t type = d[at];
      const int32_t version =
          static_cast<int32_t>(uint32_t{d[at + 1]} << 24 | uint32_t{d[at + 2]} << 16 |
                               uint32_t{d[at + 3]} << 8 | d[at + 4]);
      // The big-endian length is read as signed, so ff ff ff ff becomes -1 and fails the lower
      // bound before any cast to size_t.
      const int64_t length =
          static_cast<int32_t>(uint32_t{d[at + 5]} << 24 | uint32_t{d[at + 6]} << 16 |
                               uint32_t{d[at + 7]} << 8 | d[at + 8]);
      // In a 40-byte datagram whose first body is 8 bytes, the second packet starts at 17 and its
      // body may take at most 40 - 17 - 9 = 14 bytes.
      if (length < 8 || static_cast<size_t>(length) > d.size() - at - 9) __builtin_trap();
      // Throws (and so aborts the fuzzer) when the agent cannot read the body.
      pack::udp::UdpPackPtr p = pack::udp::ToPack(
          type, version, ByteView(d.data() + at + 9, static_cast<size_t>(length)));
      if (p == nullptr) __builtin_trap();
      at += 9 + static_cast<size_t>(length);
      ++packets;
    }
    // The dispatcher lives as long as the process and its counts carry over, so the differences
    // are compared, not the totals. The packet count must grow by the number found in the walk
    // above.
    const auto before = w.dispatch.dispatcher().Counts();
    w.dispatch.dispatcher().Process(agent::intake::testing::FromLoopback(d));
    const auto after = w.dispatch.dispatcher().Counts();
    if (after.packets - before.packets != static_cast<int64_t>(packets) ||
        after.short_header != before.short_header || after.bad_length != before.bad_length ||
        after.failed != before.failed) {
      __builtin_trap();
    }
  }
}

// Replaces one text field. The field must be null or hold an engine allocation, because the old
// text is freed first; the memset at the start of each input provides that.
void SetText(World& w, FuzzedDataProvider& in, char*& field) {
  if (field != nullptr) efree(field);
  size_t length = in.ConsumeIntegralInRange<size_t>(0, 64);
  // Of eight choices, one leaves the field null, one makes a text of 30000 to 70000 bytes, which
  // can exceed a whole datagram, and six keep the short length of 0 to 64.
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
      field = nullptr;
      return;
    case 1:
      length = in.ConsumeIntegralInRange<size_t>(30000, 70000);
      break;
    default:
      break;
  }
  std::string text(length, 'x');
  // At most 64 bytes come from the input and the rest stay 'x', so a 40000-byte text costs little
  // fuzz data. NUL bytes become '0', which keeps the C string as long as the chosen length.
  const std::string given = in.ConsumeBytesAsString(std::min<size_t>(length, 64));
  for (size_t i = 0; i < given.size(); ++i) text[i] = given[i] != '\0' ? given[i] : '0';
  field = estrndup(text.data(), static_cast<zend_uint>(text.size()));
  w.owned.push_back(&field);
}

void SetMeter(FuzzedDataProvider& in, tarvek_profile_res& res) {
  res.begin_time = in.ConsumeIntegral<int64_t>();
  res.elapsed_time = in.ConsumeIntegral<int32_t>();
  res.begin_ru = in.ConsumeIntegral<int64_t>();
  res.begin_mem = in.ConsumeIntegral<int64_t>();
}

// Fills the record that `type` encodes with random contents.
void Fill(World& w, FuzzedDataProvider& in, int type) {
  tarvek_request& r = World::G().tarvek_req;
  switch (type) {
    case PACKET_REQUEST:
    case PACKET_REQUEST_END:
      for (char** f : {&r.host, &r.uri, &r.remote_ip, &r.user_agent, &r.referer, &r.userid,
                       &r.method, &r.mtrace.mcaller_spec, &r.mtrace.mcaller_url,
                       &r.mtrace.mcaller_poid_key, &r.mtrace.mcaller_trace_id}) {
        SetText(w, in, *f);
      }
      r.mtrace.mtid = in.ConsumeIntegral<int64_t>();
      r.mtrace.mdepth = in.ConsumeIntegral<int32_t>();
      r.mtrace.mcaller_step_id = in.ConsumeIntegral<int64_t>();
      r.response_code = in.ConsumeIntegral<int32_t>();
      r.end_tp.tv_usec = in.ConsumeIntegralInRange<int>(0, 999999);
      // begin_tp has zero microseconds, so the end lies 0 to 1.999999 seconds after the beginning
      // and never before it.
      r.end_tp.tv_sec = r.begin_tp.tv_sec + in.ConsumeIntegralInRange<int>(0, 1);
      World::G().counter.peak_memory = in.ConsumeIntegral<int64_t>();
      World::G().counter.ifunc_count = in.ConsumeIntegral<int32_t>();
      break;
    case PACKET_DB_CONN:
      SetMeter(in, r.db_step.res);
      for (char** f : {&r.db_step.con_str, &r.db_step.error_type, &r.db_step.error_message,
                       &r.db_step.error_stack}) {
        SetText(w, in, *f);
      }
      break;
    case PACKET_DB_SQL:
      SetMeter(in, r.sql_step.res);
      r.sql_step.param_flag = in.ConsumeBool();
      for (char** f :
           {&r.sql_step.db_connection, &r.sql_step.sql, &r.sql_step.param_str,
            &r.sql_step.error_type, &r.sql_step.error_message, &r.sql_step.error_stack}) {
        SetText(w, in, *f);
      }
      break;
    case PACKET_HTTPC:
    case PACKET_HTTPC_MULTI:
      // Both types share the texts of httpc_step; only the meter goes to a different record.
      SetMeter(in, type == PACKET_HTTPC ? r.httpc_step.res : r.curl_multi_step.res);
      r.mtrace.step_id = in.ConsumeIntegral<int64_t>();
      for (char** f : {&r.httpc_step.httpc_url, &r.httpc_step.error_type,
                       &r.httpc_step.error_message, &r.httpc_step.error_stack}) {
        SetText(w, in, *f);
      }
      break;
    case PACKET_ERROR:
      SetMeter(in, r.error_step.res);
      SetText(w, in, r.error_step.error_type);
      SetText(w, in, r.error_step.error_message);
      break;
    case PACKET_MESSAGE:
    case PACKET_SECURE_MESSAGE:
      SetMeter(in, r.msg_step.res);
      SetText(w, in, r.msg_step.msg);
      SetText(w, in, r.msg_step.msg_desc);
      break;
    case PACKET_METHOD:
    case PACKET_INTERNAL_METHOD:
    case PACKET_SESSION_METHOD: {
      // The three method types use separate records of one struct, so a reference picks the record
      // and the filling is shared.
      tarvek_method_step& m = type == PACKET_METHOD            ? r.external_method_step
                              : type == PACKET_INTERNAL_METHOD ? r.internal_method_step
                                                               : r.session_method_step;
      SetMeter(in, m.res);
      m.step_index = in.ConsumeIntegral<int32_t>();
      m.step_parent = in.ConsumeIntegral<int32_t>();
      SetText(w, in, m.name);
      SetText(w, in, m.stack);
      break;
    }
    case PACKET_ACTIVE_STACK_1:
      r.active_stack.begin_time = in.ConsumeIntegral<int64_t>();
      SetText(w, in, r.active_stack.stack);
      break;
    default:
      break;
  }
}

// Drawn uniformly by position: 255 is listed three times among 25 entries and so comes up three
// times as often as the others.
constexpr int kTypes[] = {0,  1,  2,   3,   4,   7,   10,  11,  12,  13,  14,  15, 39,
                          40, 42, 201, 202, 203, 204, 205, 254, 255, 255, 255, 100};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  FuzzedDataProvider in(data, size);
  zend_tarvek_globals& g = World::G();
  // Clears the pointers so that SetText does not free a stale one. The texts of the previous input
  // were already freed at its end.
  memset(&g.tarvek_req, 0, sizeof(g.tarvek_req));
  memset(&g.counter, 0, sizeof(g.counter));
  g.tarvek_req.iid = in.ConsumeIntegral<int64_t>();
  g.tarvek_req.step_index = 10;
  g.tarvek_req.step_parent = -1;
  g.tarvek_req.begin_tp = {1'700'000'000, 0};
  g.udp_send_count_limit = in.ConsumeIntegralInRange<int64_t>(-1, 4);
  const int64_t time_limits[] = {0, 1, 5000};
  g.udp_send_time_limit = in.PickValueInArray(time_limits);
  g.udp_flush_start = in.ConsumeBool();
  g.udp_flush_end = in.ConsumeBool();
  g.udp_flush_error = in.ConsumeBool();
  g.udp_profile_basetime_enabled = in.ConsumeBool();
  g.udp_profile_basetime = in.ConsumeIntegral<int32_t>();
  g.udp_trace_ignoretime_enabled = in.ConsumeBool();
  g.udp_trace_ignoretime = in.ConsumeIntegral<int32_t>();
  tarvek_socket_init();

  // An empty input runs no step here but still reaches the forced packet below.
  for (int op = 0; op < 24 && in.remaining_bytes() > 0; ++op) {
    const int type = in.PickValueInArray(kTypes);
    Fill(w, in, type);
    // The step can reach 6000, more than the largest value in time_limits, and is taken after
    // filling and before sending.
    now_ms += in.ConsumeIntegralInRange<int64_t>(0, 6000);
    tarvek_socket_send_type(type);
    CheckDatagrams(w);
  }
  // Whatever is still pending leaves with a forced packet.
  g.udp_flush_start = 1;
  // Sent without a new Fill, so it reuses whatever the request still holds. It must come before
  // the texts are freed below.
  tarvek_socket_send_type(PACKET_REQUEST);
  CheckDatagrams(w);

  // Must run before the next input's memset, which would lose the pointers. Setting each field to
  // null makes a repeated address harmless: the second visit finds nothing to free.
  for (char** field : w.owned) {
    if (*field != nullptr) efree(*field);
    *field = nullptr;
  }
  w.owned.clear();
  engine::TakeOutput();
  return 0;
}
