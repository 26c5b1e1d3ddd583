// A configuration record for tests: the key defaults (one apply pass over an empty file, nothing
// logged; the process-wide store is left alone), changed by the caller.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "agent/config/apply.h"
#include "agent/config/config_log.h"
#include "agent/config/properties.h"
#include "agent/util/logutil/logutil.h"

namespace tarvek::agent::testing {

// A configuration log that drops everything.
class SilentConfigLog final : public config::ConfigLog {
 public:
  void Println(std::string_view, std::string_view) override {}
  void Infoln(std::string_view, std::string_view) override {}
  void Errorf(std::string_view, std::string_view) override {}
  void ApplySettings(const logutil::LogSettings&) override {}
  void Shutdown() override {}
};

// The defaults of application type 3, changed by `change`.
inline std::shared_ptr<const config::Config> ConfigWith(
    const std::function<void(config::Config&)>& change = nullptr) {
  SilentConfigLog log;
  config::Config base;
  base.AppType = 3;
  auto next = std::make_shared<config::Config>(base);
  config::ApplyPass pass(
      *next, base, std::make_shared<const config::Properties>(config::Properties::Parse("")), log,
      /*shutdown_set_outside=*/false, logutil::DefaultLogSettings(), nullptr);
  config::RunApplyPass(pass);
  if (change) change(*next);
  return next;
}

}  // namespace tarvek::agent::testing
