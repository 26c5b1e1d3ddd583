// Logs export requests from untrusted bytes through the log handler, on a test env whose log-sink
// queue captures the packs. Input: one byte of options (the request debug log switches), then
// the encoded request; bytes that do not parse are skipped. Every pack captured is written with
// WritePack and read back; crashes, leaks, escaping exceptions, a pack of another category and a
// pack that does not read back are findings.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/otlp/otlp_manager.h"
#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"
#include "common/lang/pack/log_sink_pack.h"
#include "common/lang/pack/pack_factory.h"
#include "tests/fuzz/otlp_fuzz_env.h"
#include "tests/testing/config_record.h"

namespace {

using namespace tarvek;
using namespace tarvek::agent;

constexpr size_t kOptionSets = 8;

// The handler's configuration for the three option bits.
std::shared_ptr<const config::Config> Settings(uint8_t options) {
  return agent::testing::ConfigWith([options](config::Config& c) {
    c.DebugOtelGrpcServerEnabled = (options & 1) != 0;  // the request's JSON is built
    c.DebugOtelRequestLogEnabled = (options & 2) != 0;
    c.DebugOtelRequestLogInterval = (options & 4) != 0 ? 0 : 300000;
    c.OKIND = 3;
    c.OKIND_NAME = "web";
  });
}

struct World {
  std::vector<pack::PackPtr> packs;  // the fuzzing thread only
  std::array<std::shared_ptr<const config::Config>, kOptionSets> settings =
      otlp::fuzzing::EachOptions<kOptionSets>(Settings);
  otlp::fuzzing::FuzzEnv env{[this](otlp::OTLPManagerEnv& e) {
    e.log_thread = [this](pack::PackPtr p) { packs.push_back(std::move(p)); };
    e.oname = [] { return std::string("fuzz"); };
  }};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  World& w = otlp::fuzzing::TheWorld<World>();
  otlp::LogRequest req;
  if (!req.ParseFromArray(data + 1, static_cast<int>(size - 1))) return 0;
  w.env.manager->HandleLogRequest(req, *w.settings[data[0] % kOptionSets]);

  size_t records = 0;
  for (const auto& rl : req.resource_logs()) {
    for (const auto& sl : rl.scope_logs()) records += static_cast<size_t>(sl.log_records_size());
  }
  size_t logs = 0;
  for (const pack::PackPtr& p : w.packs) {
    const auto* sink = dynamic_cast<const pack::LogSinkPack*>(p.get());
    if (sink == nullptr) std::abort();
    if (sink->Category == "otel_log") {
      ++logs;
    } else if (sink->Category != "#TarvekSys") {
      std::abort();
    }
    io::DataOutputX out;
    pack::WritePack(out, *p);
    io::DataInputX in(out.ToByteArray());
    const pack::PackPtr back = pack::ReadPack(in);
    const auto* read = dynamic_cast<const pack::LogSinkPack*>(back.get());
    if (read == nullptr || read->Content != sink->Content || read->Category != sink->Category ||
        read->Tags->Size() != sink->Tags->Size()) {
      std::abort();
    }
  }
  // One pack per record, none lost and none made up.
  if (logs != records) std::abort();
  w.packs.clear();
  return 0;
}
