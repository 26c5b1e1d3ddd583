#include "agent/boot/agent_config.h"

#include "agent/util/logutil/logutil.h"

namespace tarvek::agent::boot {

AgentConfig::AgentConfig()
    : store_(config::ProcessStoreOptions(observers_, log_)),
      master_(secure::ProcessSecurityMasterOptions(session_, oid_param_, store_)) {
  logutil::SetLogSettingsProvider([this] { return store_.LogSettingsNow(); });
}

AgentConfig::~AgentConfig() {
  // The log outlives the store: it keeps the settings last handed to it.
  logutil::SetLogSettingsProvider([last = store_.LogSettingsNow()] { return last; });
}

void AgentConfig::ObserveSecurity() { secure::ObserveSecurityMaster(master_, observers_); }

}  // namespace tarvek::agent::boot
