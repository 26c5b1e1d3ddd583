// AnyList: a growable column of elements of one kind, so that a holder can keep columns of
// different kinds side by side, convert elements between kinds, write and read the columns, and
// put rows in order by one or two columns. The kinds live in typed_lists.h.
//
// List codes (GetType): IntList 1, LongList 2, FloatList 3, DoubleList 4, StringList 5. The code
// is not part of the body; a holder of mixed columns writes it as one byte ahead of the body.
//
// Body: the element count as Int3 (3 bytes, big-endian, low 24 bits), then each element:
// Int/Long by WriteDecimal, Float by WriteFloat, Double by WriteDouble, String by WriteText.
// A list of 0, 300 and -1 is 00 00 03 | 00 | 02 01 2C | 01 FF; an empty list is 00 00 00.
//
// Positions are signed 64-bit. Every operation that takes a position (GetObject aside) refuses
// one below 0 or at or beyond Size() with an index fault naming the position and the size (the
// texts of reads and of replacements differ).
// Conversions between kinds are stated in typed_lists.h. Add and Set convert first and change
// the list only when that succeeded.
//
// Locking: only Sorting and SortingAnyList take the list's mutex, for their whole run; every other
// operation is unlocked, so a list that several tasks change is guarded by its holder. The second
// list of SortingAnyList is read without its lock.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"
#include "common/lang/value/value.h"

namespace tarvek::list {

inline constexpr uint8_t kIntList = 1;
inline constexpr uint8_t kLongList = 2;
inline constexpr uint8_t kFloatList = 3;
inline constexpr uint8_t kDoubleList = 4;
inline constexpr uint8_t kStringList = 5;

// The largest table a list may have; growing beyond it raises "too big size".
inline constexpr int64_t kMaxListCapacity = 2147483639;
// The most elements a body carries (the largest count of the 3-byte count).
inline constexpr int64_t kMaxBodyElements = (int64_t{1} << 23) - 1;

class AnyList {
 public:
  virtual ~AnyList() = default;

  // Append the argument converted to the element kind; AddString of a numeric list parses.
  virtual void AddDouble(double v) = 0;
  virtual void AddFloat(float v) = 0;
  virtual void AddInt(int64_t v) = 0;
  virtual void AddLong(int64_t v) = 0;
  virtual void AddString(std::string_view v) = 0;

  // A new list of the same kind holding the elements at `positions`, in that order (repeats
  // repeat). This list is neither changed nor locked. A position out of range raises the reading
  // index fault and gives no list.
  virtual std::shared_ptr<AnyList> Filtering(std::span<const int64_t> positions) const = 0;

  // Element i converted to the asked kind.
  virtual double GetDouble(int64_t i) const = 0;
  virtual float GetFloat(int64_t i) const = 0;
  virtual int64_t GetInt(int64_t i) const = 0;
  virtual int64_t GetLong(int64_t i) const = 0;
  // Always the empty value, for every list and every i; i is not looked at.
  std::any GetObject(int64_t) const { return std::any(); }
  virtual std::string GetString(int64_t i) const = 0;
  virtual uint8_t GetType() const = 0;
  // Element i as a typed value: DecimalValue (Int, Long), FloatValue, DoubleValue, TextValue.
  virtual value::ValuePtr GetValue(int64_t i) const = 0;

  // Reads a body and appends its elements to those already held. A count of 0 or below reads
  // nothing more. Memory grows with the elements actually read, never from the count, so a
  // count larger than the input fails at the end of the input; the elements read before a fault
  // stay appended.
  virtual void Read(io::DataInputX& in) = 0;

  // Replace element i by the argument converted to the element kind.
  virtual void SetDouble(int64_t i, double v) = 0;
  virtual void SetFloat(int64_t i, float v) = 0;
  virtual void SetInt(int64_t i, int64_t v) = 0;
  virtual void SetLong(int64_t i, int64_t v) = 0;
  virtual void SetString(int64_t i, std::string_view v) = 0;

  virtual int64_t Size() const = 0;

  // The positions of all elements in the order of their values, ascending or descending. The
  // list is not changed. NaN elements go after all others, in either direction; equal values
  // keep their positions' order.
  virtual std::vector<int64_t> Sorting(bool ascending) const = 0;
  // As Sorting; ties are put in order by `second` at the two positions (as CompareChild of
  // second, second_ascending), where NaN goes last. `second` is read only where a tie occurs and
  // must hold an element at both positions there (else the reading index fault).
  virtual std::vector<int64_t> SortingAnyList(bool ascending, const AnyList& second,
                                              bool second_ascending) const = 0;

  // Writes the body. A list of more than kMaxBodyElements writes its first kMaxBodyElements
  // elements under that count, so that the body always reads back.
  virtual void Write(io::DataOutputX& out) const = 0;

 protected:
  AnyList() = default;
  AnyList(const AnyList&) = delete;
  AnyList& operator=(const AnyList&) = delete;
};

using AnyListPtr = std::shared_ptr<AnyList>;

// Three-way comparison of `list` at positions i and j, taken as (i, j) when ascending and (j, i)
// when descending: by GetString, bytewise, for a StringList; by GetDouble, numerically, for the
// other kinds (a NaN on either side gives -1). Raises the reading index fault for a position out
// of range.
int CompareChild(const AnyList& list, bool ascending, int64_t i, int64_t j);

}  // namespace tarvek::list
