#include "agent/stat/stat_remote_ip.h"

#include "agent/stat/timing_sender.h"

namespace tarvek::agent::stat {}  // namespace tarvek::agent::stat
