// Feeds arbitrary bytes to the estimator reader. Whatever it accepts must write back to the same
// bytes and survive offers, counting and merging with itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/base/fault.h"
#include "common/util/hll/hyper_log_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const tarvek::ByteView input(data, size);
  try {
    tarvek::hll::HyperLogLog h = tarvek::hll::NewHyperLogLogFromBytes(input);
    const tarvek::Bytes back = h.GetBytes();
    if (back.size() != size || !std::equal(back.begin(), back.end(), data)) std::abort();
    const uint64_t before = h.Cardinality();
    const tarvek::hll::HyperLogLog doubled = h.Merge(h);
    if (doubled.GetBytes() != back || doubled.Cardinality() != before) std::abort();
    for (size_t i = 0; i + 4 <= size; i += 4) {
      h.Offer(static_cast<uint32_t>(data[i]) << 24 | data[i + 1] << 16 | data[i + 2] << 8 |
              data[i + 3]);
    }
    h.OfferHashedLong(0);
    h.Cardinality();
  } catch (const tarvek::Fault&) {
  }
  return 0;
}
