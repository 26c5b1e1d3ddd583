// Trace export requests from untrusted bytes through the trace handler, on a test env that
// captures what reaches the profile queue. Input: one byte of options (which of the handler's
// switches are on), then the encoded request; bytes that do not parse are skipped. Faults inside
// the handler are expected and caught there; crashes, leaks, escaping exceptions and a
// transaction left open after its request are not. Child spans may stay in the span collector
// from one input to the next (its limits are small here), as they do between requests.
#include <google/protobuf/stubs/logging.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/counter/meter/meter_gateway.h"
#include "agent/extension/otlp/otlp_manager.h"
#include "agent/stat/stat_tranx_gateway.h"
#include "agent/trace/api/trace_api.h"
#include "common/base/no_destructor.h"
#include "common/util/dateutil/clock.h"
#include "tests/agent/trace/trace_env_fixture.h"
#include "tests/testing/config_record.h"

namespace {

using namespace tarvek;
using namespace tarvek::agent;

constexpr size_t kOptionSets = 64;

// The handler's configuration for the six option bits.
std::shared_ptr<const config::Config> Settings(uint8_t options) {
  return agent::testing::ConfigWith([options](config::Config& c) {
    c.OtelTxProcessServerSpanInOrderEnabled = (options & 1) != 0;
    c.OtelTxRootSpanEnabled = (options & 2) == 0;
    c.OtelTxPathSetByNameEnabled = (options & 4) != 0;
    c.OtelMtraceStepIDByTraceEnabled = (options & 8) != 0;
    c.OtelVirtualHttpcEnabled = (options & 8) != 0;
    c.OtelGatewayEnabled = (options & 16) != 0;
    c.OtelReplaceTxRespTimeEnabled = (options & 16) != 0;
    c.DebugOtelGrpcServerEnabled = (options & 32) != 0;  // the request's JSON is built
    c.OtelAttrValueMaxLength = (options & 32) != 0 ? 5 : 16384;
  });
}

struct World {
  World() {
    // Bytes that are not UTF-8 in a text field fail the parse with a line each: not findings.
    google::protobuf::SetLogHandler(
        [](google::protobuf::LogLevel, const char*, int, const std::string&) {});
    manager_env = fixture.env;
    // The queue workers idle on the real clock; no request is queued here.
    manager_env.clock = &dateutil::SystemClock();
    otlp::OTLPManagerEnv e;
    e.config = fixture.conf.Fn();
    e.trace = &manager_env;
    e.api = &api;
    e.meter_gateway = &gateway;
    e.stat_gateway = &stat_gateway;
    e.next_txid = [this] { return ++txid; };
    e.log_thread = [](pack::PackPtr) {};
    e.send_pack = [](pack::PackPtr) {};
    e.oname = [] { return std::string(); };
    e.hostname = [] { return std::optional<std::string>(); };
    manager = std::make_unique<otlp::OTLPManager>(
        std::move(e), std::vector<otlp::OTLPOptionPtr>{otlp::WithSpanCollectorMaxBytes(1 << 20)});
    manager->SetSpanCollectorMax(256);
    for (size_t i = 0; i < kOptionSets; ++i) settings[i] = Settings(static_cast<uint8_t>(i));
  }

  agent::trace::testing::TraceEnvFixture fixture;
  agent::trace::api::TraceApi api{fixture.env, fixture.router};
  meter::MeterGateway gateway{{fixture.conf.Fn(), &fixture.clock}};
  stat::StatTranxGateway stat_gateway{fixture.StatSeams()};
  agent::trace::TraceEnv manager_env;
  int64_t txid = 0;
  std::array<std::shared_ptr<const config::Config>, kOptionSets> settings;
  std::unique_ptr<otlp::OTLPManager> manager;
};

World& TheWorld() {
  static NoDestructor<World> world;
  return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  World& w = TheWorld();
  otlp::TraceRequest req;
  if (!req.ParseFromArray(data + 1, static_cast<int>(size - 1))) return 0;
  w.manager->HandleTraceRequest(req, *w.settings[data[0] % kOptionSets]);

  // Every transaction made was ended (or taken back out after a failure).
  if (w.fixture.contexts.Size() != 0) std::abort();
  for (const auto& ctx : w.fixture.TakeProfiles()) {
    if (ctx->Txid <= 0 || ctx->Txid > w.txid) std::abort();
  }
  w.fixture.ClearCaptures();
  return 0;
}
