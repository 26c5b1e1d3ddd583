#include "agent/stat/stat_user_agent.h"

#include <utility>

#include "agent/stat/timing_sender.h"
#include "common/base/check.h"
#include "common/base/no_destructor.h"

namespace tarvek::agent::stat {

StatUserAgent::StatUserAgent(StatSeams seams)
    : seams_(std::move(seams)), table_(pack::NewStatUserAgentPack()) {
  CHECK(seams_.send) << "StatUserAgent without its seams";
}

void StatUserAgent::IncUserAgent(int32_t hash) {
  if (hash == 0) return;
  MutexLock lock(mu_);
  table_->UserAgents.AddNoOver(hash, 1);
}

void StatUserAgent::Send(int64_t time) {
  std::shared_ptr<pack::StatUserAgentPack> taken;
  {
    MutexLock lock(mu_);
    if (table_->UserAgents.IsEmpty()) return;
    taken = std::exchange(table_, pack::NewStatUserAgentPack());
  }
  taken->SetTime(time);
  seams_.send(std::move(taken));
}

void StatUserAgent::Clear() {
  MutexLock lock(mu_);
  table_->UserAgents.Clear();
}

StatUserAgent& GetInstanceStatUserAgent() {
  static NoDestructor<StatUserAgent> table(ProcessStatSeams());
  GetInstanceTimingSender();
  return *table;
}

}  // namespace tarvek::agent::stat
