// Bytes → one log line through the app-log parser, under the built-in pattern or a lazy one (the
// first byte chooses). Every tag put must be a text; nothing may crash or grow without bound.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "agent/logsink/watch/app_log.h"
#include "common/base/check.h"
#include "common/lang/pack/log_sink_pack.h"
#include "tests/testing/config_record.h"

namespace {

using tarvek::agent::logsink::watch::ApplyAppLog;
using tarvek::agent::logsink::watch::ParserSettings;
using tarvek::agent::logsink::watch::ParserSettingsSlot;

// The settings with the built-in pattern, or with a lazy one; made once each.
std::shared_ptr<const ParserSettings> Settings(bool lazy) {
  static const auto make = [](bool with_lazy) {
    ParserSettingsSlot slot;
    slot.Apply(*tarvek::agent::testing::ConfigWith([with_lazy](auto& c) {
      c.DebugLogSinkEnabled = true;
      if (with_lazy) c.AppLogPattern = R"((\{.*?\}))";
    }));
    return slot.Current();
  };
  static const std::shared_ptr<const ParserSettings> greedy = make(false);
  static const std::shared_ptr<const ParserSettings> lazy_one = make(true);
  return lazy ? lazy_one : greedy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::shared_ptr<const ParserSettings> settings = Settings((data[0] & 1) != 0);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  tarvek::pack::LogSinkPack pack;
  size_t lines = 0;
  ApplyAppLog(*settings, &pack, text, [&](std::string_view, std::string_view) { ++lines; });
  CHECK(static_cast<size_t>(pack.Tags->Size()) <= text.size()) << "more tags than bytes";
  return 0;
}
