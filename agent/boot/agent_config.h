// AgentConfig: the agent's configuration and identity, owned by the composition root and handed to
// the parts: the configuration store with its observer registry and log, and the security master
// with its session.
//
// While it lives it is the agent log's settings provider; its destructor leaves the log the
// settings last handed to it, before anything goes. Its constructor starts no task and builds no
// record: the store's first use and its reload task are the caller's (entry.cc), as is
// ObserveSecurity, called before the parts that read the identity are made.
#pragma once

#include <vector>

#include "agent/config/config_log.h"
#include "agent/config/observer.h"
#include "agent/config/store.h"
#include "agent/secure/security_master.h"
#include "agent/secure/security_session.h"

namespace tarvek::agent::boot {

class AgentConfig {
 public:
  // The store of the process's command line (config::ProcessStoreOptions).
  AgentConfig();
  ~AgentConfig();
  AgentConfig(const AgentConfig&) = delete;
  AgentConfig& operator=(const AgentConfig&) = delete;

  config::ConfigStore& store() { return store_; }
  config::ObserverRegistry& observers() { return observers_; }
  secure::SecurityMaster& master() { return master_; }

  // The master's first update, then its registration as the observer "SecurityMaster".
  void ObserveSecurity();

 private:
  config::AgentConfigLog log_;
  config::ObserverRegistry observers_;
  config::ConfigStore store_;
  secure::SecuritySession session_;
  oidutil::OidParam oid_param_;  // the object-name parts the master fills
  secure::SecurityMaster master_;
};

}  // namespace tarvek::agent::boot
