#include "agent/stat/stat_remote_ip.h"

#include <utility>

#include "agent/stat/timing_sender.h"
#include "common/base/check.h"
#include "common/base/no_destructor.h"

namespace tarvek::agent::stat {

StatRemoteIp::StatRemoteIp(StatSeams seams)
    : seams_(std::move(seams)), table_(pack::NewStatRemoteIpPack()) {
  CHECK(seams_.send) << "StatRemoteIp without its seams";
}

void StatRemoteIp::IncRemoteIp(int32_t address) {
  if (address == 0) return;
  MutexLock lock(mu_);
  table_->IpTable.AddNoOver(address, 1);
}

void StatRemoteIp::Send(int64_t time) {
  std::shared_ptr<pack::StatRemoteIpPack> taken;
  {
    MutexLock lock(mu_);
    if (table_->IpTable.IsEmpty()) return;
    taken = std::exchange(table_, pack::NewStatRemoteIpPack());
  }
  taken->SetTime(time);
  seams_.send(std::move(taken));
}

void StatRemoteIp::Clear() {
  MutexLock lock(mu_);
  table_->IpTable.Clear();
}

StatRemoteIp& GetInstanceStatRemoteIp() {
  static NoDestructor<StatRemoteIp> table(ProcessStatSeams());
  GetInstanceTimingSender();
  return *table;
}

}  // namespace tarvek::agent::stat
