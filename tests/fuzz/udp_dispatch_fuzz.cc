// Whole datagrams from untrusted bytes through the packet dispatch, with every call of the
// dispatch captured: packets applied, packs sent, module lists, active-state counts and log
// lines. Input: one byte of options (sender kind, overflow cycle, missing-start buffer on or
// off, which transactions count as open), then the datagram. Faults inside packets are expected
// and caught by the dispatch; crashes, leaks, large allocations and escaping exceptions are not.
// What was parked is replayed or swept before the next input, so no state carries over.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/intake/missing_profile_collector.h"
#include "agent/intake/udp_dispatch.h"
#include "common/base/bytes.h"
#include "common/base/no_destructor.h"
#include "common/lang/pack/udp/abstract_pack.h"
#include "common/util/dateutil/clock.h"
#include "tests/testing/config_record.h"

namespace {

using namespace tarvek;
using namespace tarvek::agent;
using namespace tarvek::agent::intake;

struct Capture {
  size_t puts = 0;
  size_t sent = 0;
  size_t lines = 0;
  uint8_t options = 0;
};

struct World {
  World()
      : on(agent::testing::ConfigWith([](config::Config& c) {
          c.ProfileMissingTxidLogEnabled = true;
          c.NetUdpRelayAllowedHosts = {"10.0.0.5"};
        })),
        off(agent::testing::ConfigWith([](config::Config& c) {
          c.ProfileMissingTxidEnabled = false;
          c.AppType = 7;
        })) {}

  std::shared_ptr<const config::Config> on;
  std::shared_ptr<const config::Config> off;
  dateutil::ManualClock clock{1'700'000'000'000};
  Capture capture;
};

World& TheWorld() {
  static NoDestructor<World> world;
  return *world;
}

data::LogFn CaptureLines() {
  return [](std::string_view, std::string_view) { ++TheWorld().capture.lines; };
}

MissingEnv MakeMissingEnv() {
  MissingEnv env;
  env.config = [] { return TheWorld().on; };
  env.clock = &TheWorld().clock;
  env.tx_put = [](pack::udp::UdpPack* p) {
    if (p == nullptr) __builtin_trap();
    ++TheWorld().capture.puts;
  };
  env.print = CaptureLines();
  env.info = CaptureLines();
  return env;
}

MissingProfileCollector& Missing() {
  static NoDestructor<MissingProfileCollector> missing(MakeMissingEnv());
  return *missing;
}

DispatchEnv MakeDispatchEnv() {
  DispatchEnv env;
  env.config = [] { return (TheWorld().capture.options & 4) ? TheWorld().off : TheWorld().on; };
  env.clock = &TheWorld().clock;
  env.tx_put = MakeMissingEnv().tx_put;
  env.contains_txid = [](int64_t txid) { return ((txid ^ TheWorld().capture.options) & 1) == 0; };
  env.missing = []() -> MissingProfileCollector& { return Missing(); };
  env.send = [](pack::PackPtr p) {
    if (p == nullptr) __builtin_trap();
    (void)p->ToString();
    ++TheWorld().capture.sent;
  };
  env.send_tag_count = [](pack::PackPtr p, bool flush) {
    if (p == nullptr || flush) __builtin_trap();
    ++TheWorld().capture.sent;
  };
  env.send_module_dependency = [](const std::vector<std::string>&) { ++TheWorld().capture.sent; };
  env.offer_active_stats = [](const activestats::ActiveStats&) {
    return (TheWorld().capture.options & 8) == 0;
  };
  env.print = CaptureLines();
  env.info = CaptureLines();
  env.active.send_active_stack1 = [](pack::udp::UdpPack& p) {
    if (p.GetPackType() != pack::udp::kTypeActiveStack1) __builtin_trap();
  };
  env.active.send_active_stack = [](int64_t, const std::string&) {};
  env.active.get_current_stack_detail = [](int64_t, const std::string&) {
    return value::NewMapValue();
  };
  env.active.add_db_conn_pool = [](int32_t, const std::string&, int32_t, int32_t) {};
  return env;
}

UdpDispatcher& Dispatcher() {
  static NoDestructor<UdpDispatcher> dispatcher(MakeDispatchEnv());
  return *dispatcher;
}

DatagramSender SenderOf(uint8_t options) {
  switch ((options >> 4) & 3) {
    case 0:
      return UdpSender("127.0.0.1", 4000);
    case 1:
      return UnixSender("/tmp/lang.sock");
    case 2:
      return UdpSender("10.0.0.5", 4000);
    default:
      return UdpSender("192.0.2.1", 4000);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  World& world = TheWorld();
  world.capture = Capture{};
  world.capture.options = data[0];
  const Datagram datagram{Bytes(data + 1, data + size), SenderOf(data[0])};
  if (data[0] & 2) {
    Dispatcher().ProcessTxEnd(datagram);
  } else {
    Dispatcher().Process(datagram);
  }
  // Replay whatever started, then expire the rest: nothing stays parked.
  while (Missing().WaitingTxids() > 0) Missing().Turn();
  world.clock.Advance(60'000);
  Missing().Sweep();
  if (Missing().Size() != 0 || Missing().Replaying() != 0 || Missing().ParkedBytes() != 0) {
    __builtin_trap();
  }
  return 0;
}
