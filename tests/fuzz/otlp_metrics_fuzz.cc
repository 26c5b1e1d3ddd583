// Metrics export requests from untrusted bytes through the metric handler, on a test env that
// captures the packs for the collector link and for the zip batcher. Input: one byte of options
// (bit 0: open-metrics samples on or off; bit 1: an object name and a host name as default
// labels), then the encoded request; bytes that do not parse are skipped. Faults inside the
// handler are expected and caught there; crashes, leaks, escaping exceptions, packs that do not
// write, and samples past the wire's record or label limits are not.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "agent/config/config.h"
#include "agent/otlp/otlp_manager.h"
#include "common/io/data_output_x.h"
#include "common/lang/pack/open/open_mx_pack.h"
#include "tests/fuzz/otlp_fuzz_env.h"
#include "tests/testing/config_record.h"

namespace {

using namespace tarvek;
using namespace tarvek::agent;

constexpr size_t kOptionSets = 4;

std::shared_ptr<const config::Config> Settings(uint8_t options) {
  return agent::testing::ConfigWith([options](config::Config& c) {
    c.OtelMetricOpenMxEnabled = (options & 1) == 0;
    c.Oname = (options & 2) != 0 ? "web1" : "";
  });
}

// Every captured pack writes; open-metrics samples stay within the wire's limits.
void Check(const pack::PackPtr& p) {
  if (p == nullptr) std::abort();
  io::DataOutputX out;
  p->Write(out);
  if (auto* samples = dynamic_cast<pack::open::OpenMxPack*>(p.get())) {
    const auto& records = samples->GetRecords();
    if (records.size() > pack::open::kMaxRecords) std::abort();
    for (const auto& r : records) {
      if (r.label.size() > pack::open::kMaxLabels) std::abort();
    }
  }
}

struct World {
  std::array<std::shared_ptr<const config::Config>, kOptionSets> settings =
      otlp::fuzzing::EachOptions<kOptionSets>(Settings);
  std::shared_ptr<const config::Config> current;
  bool host = false;
  size_t sent = 0, logged = 0;
  otlp::fuzzing::FuzzEnv env{[this](otlp::OTLPManagerEnv& e) {
    e.config = [this] { return current; };
    e.log_thread = [this](pack::PackPtr p) {
      Check(p);
      ++logged;
    };
    e.send_pack = [this](pack::PackPtr p) {
      Check(p);
      ++sent;
    };
    e.hostname = [this] {
      return host ? std::optional<std::string>("host-a") : std::optional<std::string>();
    };
  }};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  World& w = otlp::fuzzing::TheWorld<World>();
  otlp::MetricRequest req;
  if (!req.ParseFromArray(data + 1, static_cast<int>(size - 1))) return 0;
  w.current = w.settings[data[0] % kOptionSets];
  w.host = (data[0] & 2) != 0;
  w.sent = 0;
  w.env.manager->HandleMetricRequest(req, *w.current);
  // Every request that the send function does not fail ends with at least one pair.
  if (w.sent < 2 || w.sent % 2 != 0) std::abort();
  return 0;
}
