// The replaceable calls of the package's batching tasks (configuration and log lines), with the
// process-wide defaults that stand in when a test leaves one empty.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "agent/config/store.h"
#include "agent/util/logutil/logutil.h"

namespace tarvek::agent::data {

using ConfigFn = std::function<std::shared_ptr<const config::Config>()>;
using LogFn = std::function<void(std::string_view code, std::string_view text)>;

inline ConfigFn ConfigOrDefault(ConfigFn f) {
  return f ? std::move(f) : [] { return config::GetConfig(); };
}
inline LogFn PrintOrDefault(LogFn f) {
  return f ? std::move(f)
           : [](std::string_view code, std::string_view text) { logutil::Println(code, text); };
}
inline LogFn InfoOrDefault(LogFn f) {
  return f ? std::move(f)
           : [](std::string_view code, std::string_view text) { logutil::Infoln(code, text); };
}

}  // namespace tarvek::agent::data
