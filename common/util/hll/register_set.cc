/*
 * Stores small counters in packed 32-bit words and combines two sets by register-wise maximum. The
 * constructors fix the word count from the register count, and single-register access checks the
 * position before deriving a word index and a shift from it. Merge works on whole words instead,
 * without going through Get and Set.
 */
#include "common/util/hll/register_set.h"

#include "common/base/fault.h"
#include "common/base/format.h"

namespace tarvek::hll {
namespace {

constexpr uint32_t kRegisterMask = 0x1fu;
constexpr uint32_t kUnusedBits = 0xc0000000u;

void CheckCount(int32_t count) {
  if (count < 0) throw Fault(Sprintf("RegisterSet negative count %d", count));
}

}  // namespace

// Count 1024 gives bits 170, not a multiple of 32, so 171 words; count 12 gives 3, one more than
// its registers fill. Count 0 still gets one word.
int32_t RegisterSet::GetSizeForCount(int32_t count) {
  CheckCount(count);
  const int32_t bits = count / kRegistersPerWord;
  int32_t size;
  if (bits == 0) {
    size = 1;
  } else if (bits % 32 == 0) {
    size = bits;
  } else {
    size = bits + 1;
  }
  // The multiple-of-32 rule alone leaves no word for the last count % 6 registers (count 197
  // gets 32 words for 192 registers); such a count gets the word it needs. Power-of-two counts,
  // the only ones an estimator uses, never meet this.
  const int32_t needed = bits + (count % kRegistersPerWord != 0 ? 1 : 0);
  return size < needed ? needed : size;
}

// A negative count faults inside GetSizeForCount, before the cast could turn it into a huge vector
// size.
RegisterSet::RegisterSet(int32_t count)
    : count_(count), words_(static_cast<size_t>(GetSizeForCount(count)), 0u) {}

// The delegated constructor checks count and zeroes the words, so an empty span can simply return.
RegisterSet::RegisterSet(int32_t count, std::span<const uint32_t> words) : RegisterSet(count) {
  if (words.empty()) return;
  if (words.size() != words_.size()) {
    throw Fault(Sprintf("RegisterSet %d words given, %d expected for count %d", words.size(),
                        words_.size(), count));
  }
  for (size_t i = 0; i < words.size(); ++i) {
    // Merge rebuilds words from the six registers alone and would drop these bits, so they are
    // refused on entry.
    if ((words[i] & kUnusedBits) != 0) {
      throw Fault(Sprintf("RegisterSet word %d uses bits 30-31: 0x%08x", i, words[i]));
    }
  }
  words_.assign(words.begin(), words.end());
}

void RegisterSet::CheckPosition(int32_t position) const {
  // The bound is the register count, not the word capacity: with 1024 registers the last word has
  // two spare places, and position 1024 still faults.
  if (position < 0 || position >= count_) {
    throw Fault(Sprintf("RegisterSet position %d out of range 0..%d", position, count_ - 1));
  }
}

void RegisterSet::Set(int32_t position, uint32_t value) {
  CheckPosition(position);
  if (value > kMaxValue) throw Fault(Sprintf("RegisterSet value %d above 31", value));
  // Position 8 is the third register of word 1, so its shift is 10.
  const int shift = kRegisterBits * (position % kRegistersPerWord);
  uint32_t& word = words_[static_cast<size_t>(position / kRegistersPerWord)];
  word = (word & ~(kRegisterMask << shift)) | (value << shift);
}

uint32_t RegisterSet::Get(int32_t position) const {
  CheckPosition(position);
  const int shift = kRegisterBits * (position % kRegistersPerWord);
  return (words_[static_cast<size_t>(position / kRegistersPerWord)] >> shift) & kRegisterMask;
}

bool RegisterSet::UpdateIfGreater(int32_t position, uint32_t value) {
  if (value > kMaxValue) throw Fault(Sprintf("RegisterSet value %d above 31", value));
  // Get also checks the position; an equal value counts as no change.
  if (value <= Get(position)) return false;
  Set(position, value);
  return true;
}

void RegisterSet::Merge(const RegisterSet& other) {
  if (other.words_.size() < words_.size()) {
    throw Fault(
        Sprintf("RegisterSet cannot merge %d words into %d", other.words_.size(), words_.size()));
  }
  for (size_t i = 0; i < words_.size(); ++i) {
    const uint32_t mine = words_[i];
    const uint32_t theirs = other.words_[i];
    uint32_t merged = 0;
    // Both sides are masked in place, so comparing them unshifted orders them as the register
    // values. Registers (3, 1) and (2, 4) are words 35 and 130 and merge to 131, that is (3, 4);
    // taking the larger whole word would lose the 3.
    for (int j = 0; j < kRegistersPerWord; ++j) {
      const uint32_t mask = kRegisterMask << (kRegisterBits * j);
      const uint32_t a = mine & mask;
      const uint32_t b = theirs & mask;
      merged |= a < b ? b : a;
    }
    words_[i] = merged;
  }
}

}  // namespace tarvek::hll
