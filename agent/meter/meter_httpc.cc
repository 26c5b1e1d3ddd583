/*
 * Counts an outgoing call by giving Count the same AddCall step for both buckets.
 */
#include "agent/meter/meter_httpc.h"

namespace tarvek::agent::meter {

void MeterHTTPC::Add(int32_t host_hash, int32_t elapsed_ms, bool error) {
  const auto add = [&](HTTPCBucket& bucket) { AddCall(bucket, elapsed_ms, error); };
  Count(host_hash, add, add);
}

}  // namespace tarvek::agent::meter
