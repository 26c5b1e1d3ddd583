/*
 * Tests a cardinality estimator from single register updates up to merging and serialization. A
 * value is hashed, the top log2m bits of the hash choose a register, and the rest yields a rank; a
 * register keeps the largest rank it has seen. Small hand-made hashes check this step exactly,
 * while runs of consecutive integers check the estimate and a checksum of the register bytes.
 * Since registers hold maxima, merging takes the larger of each pair, and the byte form must
 * restore the same state.
 */
#include "common/util/hll/hyper_log_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "common/base/fault.h"
#include "common/util/hash/hash.h"
#include "common/util/hll/murmur_hash.h"

namespace tarvek::hll {
namespace {

// The register words of GetBytes, read back big-endian.
uint32_t WordAt(const Bytes& b, size_t index) {
  // Two 4-byte header words, log2m and the word count, come before the registers.
  const size_t at = 8 + 4 * index;
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}

// Covers from up to but not including to.
HyperLogLog OfferedLongs(uint64_t from, uint64_t to) {
  HyperLogLog h = NewHyperLogLogDefault();
  for (uint64_t v = from; v < to; ++v) h.OfferLong(v);
  return h;
}

TEST(HyperLogLogTest, DefaultEstimatorBytes) {
  const HyperLogLog h = NewHyperLogLogDefault();
  EXPECT_EQ(h.Log2m(), 10u);
  EXPECT_EQ(h.Registers().Count(), 1024);
  // Six 5-bit registers fit in a word, so 1024 of them need 171 words, the last partly filled.
  // That is 684 bytes, or 692 with the header.
  EXPECT_EQ(h.Registers().Size(), 171);
  EXPECT_EQ(h.Sizeof(), 684);
  const Bytes b = h.GetBytes();
  ASSERT_EQ(b.size(), 692u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 8),
            (Bytes{0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0xAB}));
  for (size_t i = 8; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << i;
  EXPECT_EQ(h.Cardinality(), 0u);
}

TEST(HyperLogLogTest, ConstructionLimits) {
  EXPECT_FALSE(NewHyperLogLogInt(31).has_value());
  EXPECT_FALSE(NewHyperLogLog(31, RegisterSet(1)).has_value());
  // The set must hold exactly 2^log2m registers.
  EXPECT_FALSE(NewHyperLogLog(10, RegisterSet(512)).has_value());
  // 2^3 is 8, so one register too many is refused just like too few.
  EXPECT_FALSE(NewHyperLogLog(3, RegisterSet(9)).has_value());
  const auto tiny = NewHyperLogLogInt(0);
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(tiny->Registers().Count(), 1);
  EXPECT_EQ(tiny->GetBytes(), (Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}));
}

// The constant is alpha times the square of the register count: log2m 4 means 16 registers and a
// factor of 256. The sizes 4, 5 and 6 have fixed alphas, larger ones a formula.
TEST(HyperLogLogTest, AlphaMM) {
  EXPECT_DOUBLE_EQ(HyperLogLog::GetAlphaMM(4), 0.673 * 256);
  EXPECT_DOUBLE_EQ(HyperLogLog::GetAlphaMM(5), 0.697 * 1024);
  EXPECT_DOUBLE_EQ(HyperLogLog::GetAlphaMM(6), 0.709 * 4096);
  EXPECT_DOUBLE_EQ(HyperLogLog::GetAlphaMM(10), 755541.746198293);
}

TEST(HyperLogLogTest, OfferHashedRegisterCases) {
  HyperLogLog h = NewHyperLogLogDefault();
  // Hash 0: register 0; x = 0x201 has 22 leading zeros, so rank 23.
  EXPECT_TRUE(h.OfferHashed(0));
  EXPECT_EQ(h.Registers().Get(0), 23u);
  EXPECT_FALSE(h.OfferHashed(0));
  // All ones: register 1023; x = 0xFFFFFE01 has none, so rank 1.
  EXPECT_TRUE(h.OfferHashed(0xFFFFFFFFu));
  EXPECT_EQ(h.Registers().Get(1023), 1u);
  // Register 5; the bits below the top ten, shifted up, start at bit 29: rank 3.
  EXPECT_TRUE(h.OfferHashed((5u << 22) | 0x80000u));
  EXPECT_EQ(h.Registers().Get(5), 3u);
  // A smaller rank for a filled register changes nothing.
  EXPECT_FALSE(h.OfferHashed(0x3FFFFFu));
  EXPECT_EQ(h.Registers().Get(0), 23u);

  const Bytes b = h.GetBytes();
  // Register 0 takes the lowest five bits of a word and register 5 starts at bit 25. Register 1023
  // is number 3 in word 170, hence the shift by 15 below.
  EXPECT_EQ(WordAt(b, 0), 23u | (3u << 25));
  EXPECT_EQ(WordAt(b, 170), 1u << 15);
}

TEST(HyperLogLogTest, RankSaturatesAtThirtyOne) {
  // log2m 0: x = h + 1 wraps to 0 for all ones, a rank of 33.
  HyperLogLog one = *NewHyperLogLogInt(0);
  EXPECT_TRUE(one.OfferHashed(0xFFFFFFFFu));
  // The raw word is read, because Get would not show a bit written outside the five of the
  // register.
  EXPECT_EQ(one.Registers().ReadOnlyBits()[0], 31u);
  // log2m 1: register 0 reaches rank 33 too; register 1 beside it stays 0.
  HyperLogLog two = *NewHyperLogLogInt(1);
  // 33 is binary 100001: stored without a limit it would leave 1 here and set the lowest bit of
  // register 1.
  EXPECT_TRUE(two.OfferHashed(0x7FFFFFFFu));
  EXPECT_EQ(two.Registers().Get(0), 31u);
  EXPECT_EQ(two.Registers().Get(1), 0u);
  // The second offer also has to compare the limited rank, or 33 against 31 would report a change
  // each time.
  EXPECT_FALSE(two.OfferHashed(0x7FFFFFFFu));
}

TEST(HyperLogLogTest, OfferHashedLong) {
  HyperLogLog h = NewHyperLogLogDefault();
  EXPECT_TRUE(h.OfferHashedLong(0xFFFFFFFFFFFFFFFFull));
  EXPECT_EQ(h.Registers().Get(1023), 1u);
  // The top ten of 64 bits select register 7. Bit 40 moves up by ten to bit 50 once they are
  // shifted out.
  EXPECT_TRUE(h.OfferHashedLong((uint64_t{7} << 54) | (uint64_t{1} << 40)));
  EXPECT_EQ(h.Registers().Get(7), 14u);  // bit 50 of x -> 13 leading zeros
  // Hash 0 ranks 55 on 64 bits; the register holds 31 and register 1 is untouched.
  EXPECT_TRUE(h.OfferHashedLong(0));
  EXPECT_EQ(h.Registers().Get(0), 31u);
  EXPECT_EQ(h.Registers().Get(1), 0u);
}

TEST(HyperLogLogTest, OffersGoThroughTheHash) {
  HyperLogLog a = NewHyperLogLogDefault();
  HyperLogLog b = NewHyperLogLogDefault();
  EXPECT_TRUE(a.Offer(42));
  EXPECT_TRUE(b.OfferHashed(MurmurHash(42)));
  EXPECT_EQ(a.GetBytes(), b.GetBytes());
  const Bytes before = a.GetBytes();
  EXPECT_FALSE(a.Offer(42));
  EXPECT_FALSE(a.OfferLong(42));  // the same hash: a 32-bit value widened
  EXPECT_EQ(a.GetBytes(), before);
}

// Cardinality and register bytes after OfferLong of 0 .. n-1, from a separate model of the
// estimator. Below 2.5 * 1024 the estimate goes through linear counting.
TEST(HyperLogLogTest, CardinalityOfDistinctLongs) {
  struct Case {
    uint64_t n;
    uint64_t card;
    uint32_t crc;
  };
  // The sizes fall on both sides of 2560, so linear counting and the raw estimate are both
  // covered.
  const Case cases[] = {
      {100, 99, 0xE86E0167u},
      {1000, 1010, 0xFE20843Du},
      {5000, 5072, 0xA8F7CD57u},
      {20000, 20168, 0x7BEC4CF0u},
  };
  for (const Case& c : cases) {
    const HyperLogLog h = OfferedLongs(0, c.n);
    const Bytes b = h.GetBytes();
    EXPECT_EQ(h.Cardinality(), c.card) << c.n;
    // The checksum covers the register contents, where two different states could still give the
    // same estimate.
    EXPECT_EQ(static_cast<uint32_t>(hash::Hash(b)), c.crc) << c.n;
    // 1024 registers: standard error about 3.3%; allow three of them.
    EXPECT_NEAR(static_cast<double>(h.Cardinality()), static_cast<double>(c.n), 0.1 * c.n);
  }
}

TEST(HyperLogLogTest, MergeOfTwoEstimators) {
  HyperLogLog a = NewHyperLogLogDefault();
  HyperLogLog b = NewHyperLogLogDefault();
  HyperLogLog all = NewHyperLogLogDefault();
  // The ranges overlap in 2000 to 2999. Shared values must not count twice: the separate estimates
  // add up to 7244, the merged one is 6071.
  for (uint32_t v = 0; v < 6000; ++v) {
    if (v < 3000) a.Offer(v);
    if (v >= 2000) b.Offer(v);
    all.Offer(v);
  }
  const Bytes a_before = a.GetBytes();
  const Bytes b_before = b.GetBytes();

  const HyperLogLog merged = a.Merge(b);
  EXPECT_EQ(a.GetBytes(), a_before);
  EXPECT_EQ(b.GetBytes(), b_before);
  EXPECT_EQ(merged.GetBytes(), all.GetBytes());
  for (int32_t p = 0; p < 1024; ++p) {
    const uint32_t want = std::max(a.Registers().Get(p), b.Registers().Get(p));
    ASSERT_EQ(merged.Registers().Get(p), want) << p;
  }
  EXPECT_EQ(a.Cardinality(), 3099u);
  EXPECT_EQ(b.Cardinality(), 4145u);
  EXPECT_EQ(merged.Cardinality(), 6071u);
  EXPECT_EQ(static_cast<uint32_t>(hash::Hash(merged.GetBytes())), 0x58C63684u);

  // AddAll merges in place; with no others Merge is a copy.
  HyperLogLog c = a;
  c.AddAll(b);
  EXPECT_EQ(c.GetBytes(), all.GetBytes());
  EXPECT_EQ(a.Merge().GetBytes(), a_before);
  // Merging values that are already present changes nothing, so adding both b and all equals all.
  EXPECT_EQ(a.Merge(b, all).GetBytes(), all.GetBytes());
}

TEST(HyperLogLogTest, MergeOfDifferentSizesFaults) {
  HyperLogLog a = NewHyperLogLogDefault();
  HyperLogLog b = *NewHyperLogLogInt(11);
  a.OfferHashed(0);
  b.OfferHashed(0xFFFFFFFFu);
  const Bytes a_before = a.GetBytes();
  try {
    a.AddAll(b);
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_EQ(std::string(f.what()), "AddAll Cannot merge estimators of different sizes");
  }
  EXPECT_EQ(a.GetBytes(), a_before);
  const HyperLogLog same = NewHyperLogLogDefault();
  // The first argument fits and the second does not. The target must stay unchanged even when the
  // fault comes after a valid estimator in the list.
  EXPECT_THROW(a.Merge(same, b), Fault);
  EXPECT_EQ(a.GetBytes(), a_before);
}

TEST(HyperLogLogTest, ReadsItsOwnBytesBack) {
  const HyperLogLog h = OfferedLongs(0, 5000);
  const Bytes b = h.GetBytes();
  const HyperLogLog back = NewHyperLogLogFromBytes(b);
  EXPECT_EQ(back.Log2m(), 10u);
  EXPECT_EQ(back.GetBytes(), b);
  EXPECT_EQ(back.Cardinality(), 5072u);
  const Bytes small = NewHyperLogLogInt(0)->GetBytes();
  EXPECT_EQ(NewHyperLogLogFromBytes(small).GetBytes(), small);
}

TEST(HyperLogLogTest, ReadingMalformedBytesFaults) {
  const Bytes good = OfferedLongs(0, 100).GetBytes();
  // Each call patches a fresh copy of the valid bytes without changing the length, so a case
  // differs from good input only in the patched bytes.
  auto with = [&](size_t at, std::initializer_list<uint8_t> patch) {
    Bytes b = good;
    std::copy(patch.begin(), patch.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The header has to agree with itself and with the length. For log2m 30 the word count
  // 0x0AAAAAAB is the right one, 2^30 / 6 rounded up, so only the absent words give it away. Six
  // registers fill bits 0 to 29, which makes bit 30 of a word invalid.
  const Case cases[] = {
      {"empty", {}},
      {"header cut", Bytes(good.begin(), good.begin() + 7)},
      {"header only", Bytes(good.begin(), good.begin() + 8)},
      {"last word cut", Bytes(good.begin(), good.end() - 1)},
      {"trailing byte",
       [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       }()},
      {"log2m 31", with(0, {0, 0, 0, 31})},
      {"negative log2m", with(0, {0xFF, 0xFF, 0xFF, 0xFF})},
      {"word count 170", with(4, {0, 0, 0, 170})},
      {"word count huge", with(4, {0x7F, 0xFF, 0xFF, 0xFF})},
      {"log2m 30 header, no words", Bytes{0, 0, 0, 30, 0x0A, 0xAA, 0xAA, 0xAB}},
      {"bit 30 set", with(8 + 4 * 9, {0x40, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(NewHyperLogLogFromBytes(c.bytes), Fault) << c.name;
  }
}

}  // namespace
}  // namespace tarvek::hll
