// Bytes → one log line through the app-log parser, under the built-in pattern or a lazy one (the
// first byte chooses). Every tag put must be a text; nothing may crash or grow without bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/logsink/watch/app_log.h"
#include "common/base/check.h"
#include "common/lang/pack/log_sink_pack.h"
#include "tests/testing/config_record.h"

namespace {

using tarvek::agent::logsink::watch::ApplyAppLog;
using tarvek::agent::logsink::watch::ApplyParserSettings;
using tarvek::agent::logsink::watch::ResetParserSettings;

void UsePattern(bool lazy) {
  static int in_force = -1;
  if (in_force == static_cast<int>(lazy)) return;
  in_force = static_cast<int>(lazy);
  ResetParserSettings();
  ApplyParserSettings(*tarvek::agent::testing::ConfigWith([lazy](auto& c) {
    c.DebugLogSinkEnabled = true;
    if (lazy) c.AppLogPattern = R"((\{.*?\}))";
  }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  UsePattern((data[0] & 1) != 0);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  tarvek::pack::LogSinkPack pack;
  size_t lines = 0;
  ApplyAppLog(&pack, text, [&](std::string_view, std::string_view) { ++lines; });
  CHECK(static_cast<size_t>(pack.Tags->Size()) <= text.size()) << "more tags than bytes";
  return 0;
}
