// The five typed lists behind AnyList (see any_list.h for the body, positions and locking).
//
//   IntList (1), LongList (2)  signed 64-bit integers (IntList too); they differ in code, in the
//                              word their parse fault ends with ("int", "int64") and in Sort
//   FloatList (3)              IEEE-754 single       DoubleList (4)  IEEE-754 double
//   StringList (5)             texts (byte strings, UTF-8 by convention)
//
// Conversions (element kind <- argument, and result <- element):
//   integer <- float: truncated toward zero; NaN and values outside the 64-bit range give
//     INT64_MIN.   float <- integer or double: nearest single (beyond its range: an infinity of
//     that sign).   double <- integer: nearest double; <- float: exact.
//   text <- integer: decimal; <- float or double: fixed text, exactly six digits after the point,
//     correctly rounded (ties to even), "NaN", "+Inf", "-Inf".
//   number <- text: the whole text must be the number. Integers: an optional sign and decimal
//     digits within the 64-bit range. Floats: an optional sign, then decimal digits with an
//     optional point and exponent, or 0x, a hexadecimal mantissa and a binary p exponent, or
//     inf, infinity, nan in any case; rounded once to the target width; underflow gives zero or
//     a subnormal; a finite text beyond the largest finite value is refused. A refused text
//     raises a parse fault naming the text and the kind asked for (int, int64, float32 or
//     float64; GetInt/GetLong of a StringList: int/int64).
//
// Storage: the table's length is the capacity; slots at and beyond Size() hold zero (the empty
// text). Growth to n slots: capacity + capacity/2, at least n; beyond kMaxListCapacity the fault
// "too big size" and the list stays as it was. Elements never move and are never taken out.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/lang/list/any_list.h"

namespace tarvek::list {

struct IntKind {
  using Element = int64_t;
  static constexpr uint8_t kCode = kIntList;
};
struct LongKind {
  using Element = int64_t;
  static constexpr uint8_t kCode = kLongList;
};
struct FloatKind {
  using Element = float;
  static constexpr uint8_t kCode = kFloatList;
};
struct DoubleKind {
  using Element = double;
  static constexpr uint8_t kCode = kDoubleList;
};
struct StringKind {
  using Element = std::string;
  static constexpr uint8_t kCode = kStringList;
};

template <typename Kind>
class TypedList final : public AnyList {
 public:
  using Element = typename Kind::Element;

  // An empty list with `slots` zeroed slots. A count beyond kMaxListCapacity raises "too big
  // size", a negative one "negative slot count".
  explicit TypedList(int64_t slots = 0);

  void AddDouble(double v) override;
  void AddFloat(float v) override;
  void AddInt(int64_t v) override;
  void AddLong(int64_t v) override;
  void AddString(std::string_view v) override;
  std::shared_ptr<AnyList> Filtering(std::span<const int64_t> positions) const override;
  double GetDouble(int64_t i) const override;
  float GetFloat(int64_t i) const override;
  int64_t GetInt(int64_t i) const override;
  int64_t GetLong(int64_t i) const override;
  std::string GetString(int64_t i) const override;
  uint8_t GetType() const override { return Kind::kCode; }
  value::ValuePtr GetValue(int64_t i) const override;
  void Read(io::DataInputX& in) override;
  void SetDouble(int64_t i, double v) override;
  void SetFloat(int64_t i, float v) override;
  void SetInt(int64_t i, int64_t v) override;
  void SetLong(int64_t i, int64_t v) override;
  void SetString(int64_t i, std::string_view v) override;
  int64_t Size() const override { return size_; }
  std::vector<int64_t> Sorting(bool ascending) const override;
  std::vector<int64_t> SortingAnyList(bool ascending, const AnyList& second,
                                      bool second_ascending) const override;
  void Write(io::DataOutputX& out) const override;

  // Appends the elements 0 .. other.Size()-1 of `other` in order, growing at most once.
  void AddAll(const TypedList& other);
  // Appends `items` in order, growing at most once.
  void AddAllArray(std::span<const Element> items);
  // A copy of the elements in use.
  std::vector<Element> ToArray() const;
  // "[" the elements separated by one blank "]": integers in decimal, texts as they are, floats
  // in the shortest text that reads back at the element's width ("0.5", "1e+06", "NaN", "+Inf").
  std::string ToString() const;
  // Leaves the list as it is (the order changes only through Sorting and Filtering). IntList has
  // none.
  void Sort() requires(Kind::kCode != kIntList) {}

  // The table's length.
  int64_t Capacity() const { return static_cast<int64_t>(table_.size()); }

 private:
  void Ensure(int64_t n);
  void Append(Element x);
  const Element& At(int64_t i) const;
  Element Replace(int64_t i, Element x);
  std::vector<int64_t> SortRows(bool ascending, const AnyList* second, bool second_ascending) const
      EXCLUDES(lock_);

  int64_t size_ = 0;
  std::vector<Element> table_;
  // Serialises the sorts and guards no member: the other operations are unlocked, so a list that
  // several tasks change is guarded by its holder.
  mutable Mutex lock_;
};

using IntList = TypedList<IntKind>;
using LongList = TypedList<LongKind>;
using FloatList = TypedList<FloatKind>;
using DoubleList = TypedList<DoubleKind>;
using StringList = TypedList<StringKind>;

extern template class TypedList<IntKind>;
extern template class TypedList<LongKind>;
extern template class TypedList<FloatKind>;
extern template class TypedList<DoubleKind>;
extern template class TypedList<StringKind>;

// An empty list whose table has `slots` zeroed slots (see the constructor).
std::shared_ptr<IntList> NewIntList(int64_t slots);
std::shared_ptr<LongList> NewLongList(int64_t slots);
std::shared_ptr<FloatList> NewFloatList(int64_t slots);
std::shared_ptr<DoubleList> NewDoubleList(int64_t slots);
std::shared_ptr<StringList> NewStringList(int64_t slots);

// An empty list with no slots.
std::shared_ptr<IntList> NewIntListDefault();
std::shared_ptr<LongList> NewLongListDefault();
std::shared_ptr<FloatList> NewFloatListDefault();
std::shared_ptr<DoubleList> NewDoubleListDefault();
std::shared_ptr<StringList> NewStringListDefault();

}  // namespace tarvek::list
