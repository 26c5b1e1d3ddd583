#include "agent/activestats/active_stats_chan.h"

#include "common/base/no_destructor.h"

namespace tarvek::agent::activestats {

ActiveStatsQueue& ActiveStatsChan() {
  static NoDestructor<ActiveStatsQueue> chan(kActiveStatsCapacity);
  return *chan;
}

bool OfferActiveStats(const ActiveStats& stats) {
  return ActiveStatsChan().Put(std::make_shared<const ActiveStats>(stats));
}

}  // namespace tarvek::agent::activestats
