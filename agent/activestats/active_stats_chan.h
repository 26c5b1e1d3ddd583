// The active-stats channel: the hand-over of the language side's active-state counts (answers of
// type 41) from the datagram dispatch to their one reader, the language-side counter task.
//
// The agent makes one (capacity 100 answers of five signed 16-bit counts each) and hands it to
// both ends. The dispatch offers without waiting
// (an answer that finds the channel full is dropped); the reader takes with the queue's own
// operations.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "common/util/queue/request_queue.h"

namespace tarvek::agent::activestats {

using ActiveStats = std::array<int16_t, 5>;
using ActiveStatsQueue = queue::RequestQueue<std::shared_ptr<const ActiveStats>>;

inline constexpr int kActiveStatsCapacity = 100;

// Offers `stats` to `chan` without waiting; false when it was full.
bool OfferActiveStats(ActiveStatsQueue& chan, const ActiveStats& stats);

}  // namespace tarvek::agent::activestats
