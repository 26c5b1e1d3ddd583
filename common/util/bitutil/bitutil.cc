/*
 * Packs two 32-bit numbers into one key; low turns unsigned first, so -1 cannot spread sign bits
 * over high.
 */
#include "common/util/bitutil/bitutil.h"

namespace tarvek::bitutil {

int64_t Composite64(int32_t high, int32_t low) {
  const uint64_t upper = static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32;
  return static_cast<int64_t>(upper | static_cast<uint32_t>(low));
}

int32_t GetHigh64(int64_t value) { return static_cast<int32_t>(value >> 32); }

}  // namespace tarvek::bitutil
