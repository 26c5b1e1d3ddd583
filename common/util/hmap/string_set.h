// StringSet: an unordered chained hash set of texts, without bound, that interns: Put of a text
// equal to a stored one hands back the stored instance.
//
// A text hashes by HashStr (CRC-32) read as a signed 32-bit number, sign-extended to 64 bits and
// read as unsigned: "a" (0xE8B7BE43) sits in bucket 29 of 101, "abc" (0x352441C2) in bucket 67.
// Walks (Keys) go from the last bucket down to the first, each chain from its head. The empty
// text is never a member.
//
// Texts are shared immutable strings (SharedText); a stored text stays valid for whoever holds it
// after it leaves the set. Every operation but Size and Keys holds the set's mutex for its whole
// run; the enumerator takes it per step.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "common/util/hmap/chained_table.h"
#include "common/util/hmap/enumeration.h"

namespace tarvek::hmap {

using SharedText = std::shared_ptr<const std::string>;

struct StringSetTraits {
  using Key = SharedText;
  using Value = std::monostate;
  static constexpr bool kKeysOnly = true;
  static constexpr bool kRefusesEmptyValue = false;
  static constexpr bool kCloneable = true;

  static uint64_t Hash(std::string_view text);
  static bool Same(const SharedText& stored, std::string_view probe) { return *stored == probe; }
  // h = h x 31 + byte over the text, unsigned 64-bit wrapping (not the set's bucket hash).
  template <typename R>
  static uint64_t RecordHash(const R& r) {
    return TextHashCode(*r.GetKey());
  }
  template <typename R>
  static bool RecordEquals(const R& a, const R& b) {
    return *a.GetKey() == *b.GetKey();
  }
  static std::string RecordText(const SharedText& k, std::monostate) { return *k; }

  static uint64_t TextHashCode(std::string_view text);
};

using StringSetry = ChainedRecord<StringSetTraits>;

// The enumerator of StringSet over the bucket array of the moment it was made. NextString gives
// the empty text when nothing is left.
class StringSetEnumer final : public StringEnumer {
 public:
  explicit StringSetEnumer(std::shared_ptr<ChainedTable<StringSetTraits>> table);

  bool HasMoreElements() override;
  std::string NextString() override;

 private:
  ChainedCursor<StringSetTraits> cursor_;
};

class StringSet {
 public:
  // 101 buckets, load factor 0.75 (threshold 75).
  StringSet();
  StringSet(const StringSet&) = delete;
  StringSet& operator=(const StringSet&) = delete;

  int64_t Size() const;
  // Membership; false for the empty text.
  bool Contains(std::string_view text) const;
  bool HasKey(std::string_view text) const { return Contains(text); }
  // A text equal to a stored one gives the stored instance and changes nothing; a new text is
  // stored (the caller's instance) and given back; the empty text (or none) is not stored and
  // comes back as the empty text.
  SharedText Put(SharedText text);
  // As Put, storing a new shared copy of text.
  SharedText Put(std::string_view text);
  // True when the text was there and is now removed; false when absent or empty.
  bool Remove(std::string_view text);
  // Empties the set; the bucket count and threshold stay.
  void Clear();
  std::unique_ptr<StringEnumer> Keys() const;

 private:
  friend struct CoreAccess;
  using Table = ChainedTable<StringSetTraits>;

  std::shared_ptr<Table> core_;
};

std::shared_ptr<StringSet> NewStringSet();

}  // namespace tarvek::hmap
