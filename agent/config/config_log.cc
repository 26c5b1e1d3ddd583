#include "agent/config/config_log.h"

#include "common/base/no_destructor.h"

namespace tarvek::agent::config {
namespace {

class AgentLog final : public ConfigLog {
 public:
  void Println(std::string_view code, std::string_view text) override {
    logutil::Println(code, text);
  }
  void Infoln(std::string_view code, std::string_view text) override {
    logutil::Infoln(code, text);
  }
  void Errorf(std::string_view code, std::string_view text) override {
    logutil::Errorf(code, "%s", text);
  }
  void ApplySettings(const logutil::LogSettings& settings) override {
    logutil::ApplyLogSettings(settings);
  }
  void Shutdown() override { logutil::GetLogger().Shutdown(); }
};

}  // namespace

ConfigLog& AgentConfigLog() {
  static NoDestructor<AgentLog> log;
  return *log;
}

}  // namespace tarvek::agent::config
