// The harness of the OTLP fuzz targets: a manager on a test env, built once per process, whose
// queue workers idle on the real clock (no request is queued here), and the handler
// configurations of every options byte.
#pragma once

#include <google/protobuf/stubs/logging.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/config/config.h"
#include "agent/otlp/otlp_manager.h"
#include "common/base/no_destructor.h"
#include "common/util/dateutil/clock.h"
#include "tests/agent/otlp/manager_fixture.h"
#include "tests/agent/trace/trace_env_fixture.h"

namespace tarvek::agent::otlp::fuzzing {

// The test env and the manager on it. `seams` changes the manager env's seams (stubbed: 1 for
// every transaction, the packs dropped, no object or host name) before the manager is built with
// `options`.
struct FuzzEnv : trace::testing::TraceEnvFixture, testing::ManagerParts {
  explicit FuzzEnv(const std::function<void(OTLPManagerEnv&)>& seams,
                   std::vector<OTLPOptionPtr> options = {})
      : ManagerParts(this) {
    // Bytes that are not UTF-8 in a text field fail the parse with a line each: not findings.
    google::protobuf::SetLogHandler(
        [](google::protobuf::LogLevel, const char*, int, const std::string&) {});
    manager_env.clock = &dateutil::SystemClock();
    OTLPManagerEnv e = Env();
    e.next_txid = [] { return int64_t{1}; };
    if (seams) seams(e);
    manager = std::make_unique<OTLPManager>(std::move(e), std::move(options));
  }

  std::unique_ptr<OTLPManager> manager;  // last: its workers stop first
};

// The configurations of the options bytes 0 .. N-1, made by `settings`.
template <size_t N>
std::array<std::shared_ptr<const config::Config>, N> EachOptions(
    std::shared_ptr<const config::Config> (*settings)(uint8_t options)) {
  std::array<std::shared_ptr<const config::Config>, N> out;
  for (size_t i = 0; i < N; ++i) out[i] = settings(static_cast<uint8_t>(i));
  return out;
}

// The one `World` of the process, made on first use and kept to its end.
template <typename World>
World& TheWorld() {
  static NoDestructor<World> world;
  return *world;
}

}  // namespace tarvek::agent::otlp::fuzzing
