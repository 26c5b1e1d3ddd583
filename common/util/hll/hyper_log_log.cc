/*
 * Estimates how many distinct values were offered by keeping, per register, the longest run of
 * leading zero bits seen in the hashes. An offer is hashed to 32 bits, split into a register index
 * and a rank, and stored only if the rank is a new maximum; the count is computed from all
 * registers on request. Because registers hold maxima, repeated offers change nothing, and merging
 * two estimators of equal log2m gives the registers that one estimator would hold after both
 * streams. The factory functions match log2m to the register count before an object exists, and
 * the index arithmetic relies on that.
 */
#include "common/util/hll/hyper_log_log.h"

#include <bit>
#include <cmath>
#include <utility>
#include <vector>

#include "common/base/arith.h"
#include "common/base/fault.h"
#include "common/base/format.h"
#include "common/io/byte_conv.h"
#include "common/io/data_output_x.h"
#include "common/util/hll/murmur_hash.h"

namespace tarvek::hll {
namespace {

constexpr uint32_t kDefaultLog2m = 10;
constexpr size_t kHeaderBytes = 8;

// Rounds half away from zero: x + 0.5 (or x - 0.5 below 0) truncated toward zero.
int64_t Round(double x) { return FloatToInt64(x >= 0 ? x + 0.5 : x - 0.5); }

// A rank above 31 cannot be stored in five bits. It arises for log2m 0 or 1 in the 32-bit update
// and for any log2m in the 64-bit one; the register saturates at 31 instead of spilling into
// its neighbour.
uint32_t ClampRank(int rank) {
  return rank > static_cast<int>(RegisterSet::kMaxValue) ? RegisterSet::kMaxValue
                                                         : static_cast<uint32_t>(rank);
}

}  // namespace

// Cardinality divides this by the sum of 2^-rank, so m * m is folded in once, at construction.
// Sizes 16, 32 and 64 have their own constants; the formula gives about 0.7205 for m = 1024.
double HyperLogLog::GetAlphaMM(uint32_t log2m) {
  const double m = std::ldexp(1.0, static_cast<int>(log2m));
  switch (log2m) {
    case 4:
      return 0.673 * m * m;
    case 5:
      return 0.697 * m * m;
    case 6:
      return 0.709 * m * m;
    default:
      return (0.7213 / (1 + 1.079 / m)) * m * m;
  }
}

HyperLogLog::HyperLogLog(uint32_t log2m, RegisterSet registers)
    : registers_(std::move(registers)), log2m_(log2m), alpha_mm_(GetAlphaMM(log2m)) {}

// Offer(5) and OfferLong(5) update the same register with the same rank, since MurmurHash only
// widens its argument.
bool HyperLogLog::Offer(uint32_t v) { return OfferHashed(MurmurHash(v)); }

bool HyperLogLog::OfferLong(uint64_t v) { return OfferHashed(MurmurHashLong(v)); }

bool HyperLogLog::OfferHashed(uint32_t hash) {
  // Shifts by 32 or more give 0, so log2m 0 selects register 0 and adds no marker bit.
  const uint32_t l = log2m_;
  const uint32_t j = l == 0 ? 0 : hash >> (32 - l);
  const uint32_t marker = l == 0 ? 0 : uint32_t{1} << (l - 1);
  // The marker sits just below the remaining hash bits and ends the zero run when they are all 0,
  // so log2m 10 gives at most rank 23. Hash 0x00400001 picks register 1, makes x 0x601 with 21
  // leading zeros, and offers rank 22.
  const uint32_t x = ((hash << l) | marker) + 1;
  // For log2m 0 or 1 the added 1 can wrap x to 0; countl_zero then gives 32 and the rank is 33
  // before clamping.
  const int rank = std::countl_zero(x) + 1;
  return registers_.UpdateIfGreater(static_cast<int32_t>(j), ClampRank(rank));
}

bool HyperLogLog::OfferHashedLong(uint64_t hash) {
  const uint32_t l = log2m_;
  const uint64_t j = l == 0 ? 0 : hash >> (64 - l);
  const uint64_t marker = l == 0 ? 0 : uint64_t{1} << (l - 1);
  const uint64_t x = ((hash << l) | marker) + 1;
  const int rank = std::countl_zero(x) + 1;
  return registers_.UpdateIfGreater(static_cast<int32_t>(j), ClampRank(rank));
}

uint64_t HyperLogLog::Cardinality() const {
  const int32_t count = registers_.Count();
  double sum = 0;
  int32_t zeros = 0;
  for (int32_t p = 0; p < count; ++p) {
    const uint32_t v = registers_.Get(p);
    // A register holds at most 31, so the shift is defined and every term is above 0, which keeps
    // sum nonzero.
    sum += 1.0 / static_cast<double>(uint32_t{1} << v);
    if (v == 0) ++zeros;
  }
  const double estimate = alpha_mm_ * (1.0 / sum);
  // While registers are still 0, a small count is better estimated from how many are empty. With
  // 1023 of 1024 empty, 1024 * ln(1024 / 1023) rounds to 1; with all empty it is 0. The zeros test
  // also prevents a division by 0.
  if (estimate <= 2.5 * count && zeros > 0) {
    const double linear = count * std::log(static_cast<double>(count) / zeros);
    return static_cast<uint64_t>(Round(linear));
  }
  return static_cast<uint64_t>(Round(estimate));
}

Bytes HyperLogLog::GetBytes() const {
  io::DataOutputX out;
  out.WriteInt(static_cast<int32_t>(log2m_));
  out.WriteInt(registers_.Size());
  for (uint32_t word : registers_.ReadOnlyBits()) out.WriteInt(static_cast<int32_t>(word));
  return out.ToByteArray();
}

void HyperLogLog::AddAll(const HyperLogLog& other) {
  // Merge alone would accept a larger set and read only its leading words, so equal sizes are
  // required here.
  if (Sizeof() != other.Sizeof()) {
    throw Fault("AddAll Cannot merge estimators of different sizes");
  }
  registers_.Merge(other.registers_);
}

std::optional<HyperLogLog> NewHyperLogLog(uint32_t log2m, RegisterSet registers) {
  // This test must precede the shift: 1 << 30 is the largest power of two an int32_t holds.
  if (log2m > HyperLogLog::kMaxLog2m) return std::nullopt;
  if (registers.Count() != (int32_t{1} << log2m)) return std::nullopt;
  return HyperLogLog(log2m, std::move(registers));
}

std::optional<HyperLogLog> NewHyperLogLogInt(uint32_t log2m) {
  if (log2m > HyperLogLog::kMaxLog2m) return std::nullopt;
  return NewHyperLogLog(log2m, RegisterSet(int32_t{1} << log2m));
}

HyperLogLog NewHyperLogLogDefault() { return *NewHyperLogLogInt(kDefaultLog2m); }

HyperLogLog NewHyperLogLogFromBytes(ByteView bytes) {
  if (bytes.size() < kHeaderBytes) {
    throw Fault(Sprintf("HyperLogLog bytes too short: %d", bytes.size()));
  }
  // Read as signed, a log2m with its top bit set turns negative and fails the range check before
  // it is used as a shift.
  const int32_t log2m = static_cast<int32_t>(io::LoadU32(bytes.data()));
  const int32_t size = static_cast<int32_t>(io::LoadU32(bytes.data() + 4));
  if (log2m < 0 || log2m > static_cast<int32_t>(HyperLogLog::kMaxLog2m)) {
    throw Fault(Sprintf("HyperLogLog bytes: log2m %d out of range 0..30", log2m));
  }
  const int32_t count = int32_t{1} << log2m;
  const int32_t want_size = RegisterSet::GetSizeForCount(count);
  if (size != want_size) {
    throw Fault(Sprintf("HyperLogLog bytes: word count %d, %d expected for log2m %d", size,
                        want_size, log2m));
  }
  // size already equals the computed word count, so it is positive and this product cannot be
  // inflated by the input.
  const size_t want_length = kHeaderBytes + 4 * static_cast<size_t>(size);
  if (bytes.size() != want_length) {
    throw Fault(Sprintf("HyperLogLog bytes: length %d, %d expected for log2m %d", bytes.size(),
                        want_length, log2m));
  }
  std::vector<uint32_t> words(static_cast<size_t>(size));
  for (size_t i = 0; i < words.size(); ++i) {
    words[i] = io::LoadU32(bytes.data() + kHeaderBytes + 4 * i);
  }
  // The optional holds a value here, as log2m is in range and count is 1 << log2m.
  return *NewHyperLogLog(static_cast<uint32_t>(log2m), RegisterSet(count, words));
}

}  // namespace tarvek::hll
