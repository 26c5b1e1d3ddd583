// Trace export requests from untrusted bytes through the trace handler, on a test env that
// captures what reaches the profile queue. Input: one byte of options (which of the handler's
// switches are on), then the encoded request; bytes that do not parse are skipped. Faults inside
// the handler are expected and caught there; crashes, leaks, escaping exceptions and a
// transaction left open after its request are not. Child spans may stay in the span collector
// from one input to the next (its limits are small here), as they do between requests.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "agent/config/config.h"
#include "agent/otlp/otlp_manager.h"
#include "tests/fuzz/otlp_fuzz_env.h"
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
  World() { env.manager->SetSpanCollectorMax(256); }

  int64_t txid = 0;
  std::array<std::shared_ptr<const config::Config>, kOptionSets> settings =
      otlp::fuzzing::EachOptions<kOptionSets>(Settings);
  otlp::fuzzing::FuzzEnv env{
      [this](otlp::OTLPManagerEnv& e) { e.next_txid = [this] { return ++txid; }; },
      {otlp::WithSpanCollectorMaxBytes(1 << 20)}};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  World& w = otlp::fuzzing::TheWorld<World>();
  otlp::TraceRequest req;
  if (!req.ParseFromArray(data + 1, static_cast<int>(size - 1))) return 0;
  w.env.manager->HandleTraceRequest(req, *w.settings[data[0] % kOptionSets]);

  // Every transaction made was ended (or taken back out after a failure).
  if (w.env.contexts.Size() != 0) std::abort();
  for (const auto& ctx : w.env.TakeProfiles()) {
    if (ctx->Txid <= 0 || ctx->Txid > w.txid) std::abort();
  }
  w.env.ClearCaptures();
  return 0;
}
