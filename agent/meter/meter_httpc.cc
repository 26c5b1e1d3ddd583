#include "agent/meter/meter_httpc.h"

#include "common/base/no_destructor.h"

namespace tarvek::agent::meter {

void MeterHTTPC::Add(int32_t host_hash, int32_t elapsed_ms, bool error) {
  const auto add = [&](HTTPCBucket& bucket) { AddCall(bucket, elapsed_ms, error); };
  Count(host_hash, add, add);
}

MeterHTTPC& GetInstanceMeterHTTPC() {
  static NoDestructor<MeterHTTPC> meter(ProcessMeterOptions());
  return *meter;
}

}  // namespace tarvek::agent::meter
