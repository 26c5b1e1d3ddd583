// The replaceable calls of the package's batching tasks (configuration and log lines), and the
// production forms of the log lines.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "agent/config/store.h"
#include "agent/util/logutil/logutil.h"

namespace tarvek::agent::data {

using ConfigFn = config::ConfigFn;
using LogFn = std::function<void(std::string_view code, std::string_view text)>;

// The process-wide log: logutil::Println and logutil::Infoln.
inline LogFn ProcessPrintln() {
  return [](std::string_view code, std::string_view text) { logutil::Println(code, text); };
}
inline LogFn ProcessInfoln() {
  return [](std::string_view code, std::string_view text) { logutil::Infoln(code, text); };
}

}  // namespace tarvek::agent::data
