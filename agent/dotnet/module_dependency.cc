/*
 * Parses an answer's lines on the sending thread and queues the map as an immutable shared object;
 * the collecting thread takes such maps until its deadline and merges them into one result.
 */
#include "agent/dotnet/module_dependency.h"

#include <string_view>
#include <utility>

#include "common/base/arith.h"
#include "common/base/check.h"

namespace tarvek::agent::dotnet {
namespace {

// Runs in the initialiser list, so a null clock stops here before clock_ is bound to it.
dateutil::Clock& Required(dateutil::Clock* clock) {
  CHECK(clock != nullptr) << "ModuleDependencyChannel without a clock";
  return *clock;
}

}  // namespace

ModuleDependencyChannel::ModuleDependencyChannel(dateutil::Clock* clock, int64_t collect_ms)
    : clock_(Required(clock)), collect_ms_(collect_ms), queue_(kCapacity, clock) {}

bool ModuleDependencyChannel::Send(const std::vector<std::string>& lines) {
  return queue_.Put(std::make_shared<const ModuleDependencyData>(ParseModuleLines(lines)));
}

std::map<std::string, std::string> ModuleDependencyChannel::Collect() {
  std::map<std::string, std::string> result;
  const int64_t deadline = WrapAdd(clock_.SystemNow(), collect_ms_);
  while (true) {
    // Waiting only for the time left keeps answers from extending the window: one taken 1000 ms
    // into 3000 leaves a wait of 2000.
    const int64_t remaining = WrapSub(deadline, clock_.SystemNow());
    if (remaining <= 0) break;
    const auto answer = queue_.GetTimeout(remaining);
    if (!answer) continue;  // the loop re-tests the time left
    for (const auto& [name, version] : answer->Modules) result[name] = version;
  }
  return result;
}

ModuleDependencyData ParseModuleLines(const std::vector<std::string>& lines) {
  ModuleDependencyData data;
  for (const std::string& line : lines) {
    const std::string_view text = line;
    const size_t first = text.find(' ');
    if (first == std::string_view::npos) continue;  // one field only
    const std::string_view rest = text.substr(first + 1);
    // Without a second blank, find gives npos and substr takes the whole rest: "a 1.0" and "a 1.0
    // x" both yield "1.0".
    const std::string_view version = rest.substr(0, rest.find(' '));
    data.Modules[std::string(text.substr(0, first))] = std::string(version);
  }
  return data;
}

}  // namespace tarvek::agent::dotnet
