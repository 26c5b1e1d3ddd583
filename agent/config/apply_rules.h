// The rule, key and default functions that rows of the key table name (key_table.h). Gates and
// defaults read the record being built; After steps may read and change it through the pass.
#pragma once

#include <string>

#include "agent/config/apply.h"
#include "agent/config/config.h"

namespace tarvek::agent::config::rows {

// Gates.
bool IfEnabled(const Config& next);
bool IfStatEnabled(const Config& next);

// Keys: types 20 and 21 read the server keys under "velkarune.".
std::string ServerHostKey(const Config& next);
std::string ServerPortKey(const Config& next);

// Defaults: active stacks are off for types 4, 8, 21 and 23.
bool ActiveStackDefault(const Config& next);

// After steps.
// From here on the pass reads keys with its own use_env_first.
void BeginEnvFirst(ApplyPass& pass);
// Shutdown set from outside the store (SetShutdown) stays on whatever the key says.
void KeepShutdownSetOutside(ApplyPass& pass);
// Each hands its log setting to the agent log at once.
void HandRotationToLog(ApplyPass& pass);
void HandKeepDaysToLog(ApplyPass& pass);
void HandIntervalToLog(ApplyPass& pass);
void HandStdoutToLog(ApplyPass& pass);
// IsTraceIgnoreUrlPrefix: the prefix is not blank.
void DeriveIsTraceIgnoreUrlPrefix(ApplyPass& pass);

}  // namespace tarvek::agent::config::rows
