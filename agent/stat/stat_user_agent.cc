#include "agent/stat/stat_user_agent.h"

#include "agent/stat/timing_sender.h"

namespace tarvek::agent::stat {}  // namespace tarvek::agent::stat
