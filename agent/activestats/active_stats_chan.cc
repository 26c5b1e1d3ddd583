/*
 * Queues a heap copy of the counts, so the caller may reuse its array.
 */
#include "agent/activestats/active_stats_chan.h"

namespace tarvek::agent::activestats {

bool OfferActiveStats(ActiveStatsQueue& chan, const ActiveStats& stats) {
  return chan.Put(std::make_shared<const ActiveStats>(stats));
}

}  // namespace tarvek::agent::activestats
