#include "agent/stat/stat_user_agent.h"

#include "agent/stat/timing_sender.h"
#include "common/base/no_destructor.h"

namespace tarvek::agent::stat {

StatUserAgent& GetInstanceStatUserAgent() {
  static NoDestructor<StatUserAgent> table(ProcessStatSeams());
  return *table;
}

}  // namespace tarvek::agent::stat
