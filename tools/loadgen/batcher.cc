/*
 * Checks the size before the insert, so the send callback receives whole packets joined back to
 * back, with no packet split across datagrams.
 */
#include "tools/loadgen/batcher.h"

namespace tarvek::loadgen {

void DatagramBatcher::Append(ByteView packet, bool flush) {
  if (!pending_.empty() && pending_.size() + packet.size() > kDatagramLimit) Flush();
  pending_.insert(pending_.end(), packet.begin(), packet.end());
  if (flush) Flush();
}

void DatagramBatcher::Flush() {
  if (pending_.empty()) return;
  send_(pending_);
  pending_.clear();
}

}  // namespace tarvek::loadgen
