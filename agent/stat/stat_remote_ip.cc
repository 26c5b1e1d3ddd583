#include "agent/stat/stat_remote_ip.h"

#include "agent/stat/timing_sender.h"
#include "common/base/no_destructor.h"

namespace tarvek::agent::stat {

StatRemoteIp& GetInstanceStatRemoteIp() {
  static NoDestructor<StatRemoteIp> table(ProcessStatSeams());
  return *table;
}

}  // namespace tarvek::agent::stat
