/*
 * Three-way comparison of numbers, strings and arrays, with equality built on top. The array
 * functions pass an element order to one shared walk, and the Equal functions test its result
 * against zero. Callers should rely on the sign alone, since arrays can also return a length
 * difference beyond one.
 */
#include "common/util/compare/compare.h"

#include <algorithm>
#include <climits>

namespace tarvek::compare {
namespace {

template <typename T>
int Order(T a, T b) {
  if (a > b) return 1;
  if (a < b) return -1;
  return 0;
}

// Subtracts as signed 64-bit, because unsigned sizes would wrap, and clamps so that narrowing to
// int keeps the sign.
int LengthDifference(size_t a, size_t b) {
  const int64_t diff = static_cast<int64_t>(a) - static_cast<int64_t>(b);
  return static_cast<int>(std::clamp<int64_t>(diff, INT_MIN, INT_MAX));
}

// The shared array walk; `element` gives -1, 0 or 1 for one pair of elements.
template <typename T, typename ElementOrder>
int CompareArrays(const std::vector<T>* a, const std::vector<T>* b, ElementOrder element) {
  // A null array ties with another null and sorts before a non-null one, even an empty one.
  if (a == nullptr) return b == nullptr ? 0 : -1;
  if (b == nullptr) return 1;
  const size_t n = std::min(a->size(), b->size());
  for (size_t i = 0; i < n; ++i) {
    const int c = element((*a)[i], (*b)[i]);
    if (c != 0) return c;
  }
  // Reached only when the common prefix ties: {1, 2} against {1, 2, 3, 4} gives -2.
  return LengthDifference(a->size(), b->size());
}

}  // namespace

int CompareToInt(int64_t a, int64_t b) { return Order(a, b); }
int CompareToLong(int64_t a, int64_t b) { return Order(a, b); }

// A NaN on either side gives -1, whichever way round the arguments are, while Order gives 0 for
// it.
int CompareToFloat(float a, float b) {
  if (a == b) return 0;
  return a > b ? 1 : -1;
}

int CompareToDouble(double a, double b) {
  if (a == b) return 0;
  return a > b ? 1 : -1;
}

int CompareToString(std::string_view a, std::string_view b) {
  // char_traits<char> compares as unsigned char, so this is the byte-wise order.
  const int c = a.compare(b);
  return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

int CompareToBytes(const Bytes* a, const Bytes* b) { return CompareArrays(a, b, Order<uint8_t>); }

int CompareToInts(const std::vector<int32_t>* a, const std::vector<int32_t>* b) {
  return CompareArrays(a, b, Order<int32_t>);
}

int CompareToLongs(const std::vector<int64_t>* a, const std::vector<int64_t>* b) {
  return CompareArrays(a, b, Order<int64_t>);
}

int CompareToFloats(const std::vector<float>* a, const std::vector<float>* b) {
  // Equal and unordered (NaN) elements both go on to the next pair.
  return CompareArrays(a, b, Order<float>);
}

int CompareToStrings(const std::vector<std::string>* a, const std::vector<std::string>* b) {
  return CompareArrays(
      a, b, [](const std::string& x, const std::string& y) { return CompareToString(x, y); });
}

bool EqualBytes(const Bytes* a, const Bytes* b) { return CompareToBytes(a, b) == 0; }
bool EqualInts(const std::vector<int32_t>* a, const std::vector<int32_t>* b) {
  return CompareToInts(a, b) == 0;
}
bool EqualLongs(const std::vector<int64_t>* a, const std::vector<int64_t>* b) {
  return CompareToLongs(a, b) == 0;
}
// NaN ties with every value in the walk, so {NaN} and {1.0} count as equal here.
bool EqualFloats(const std::vector<float>* a, const std::vector<float>* b) {
  return CompareToFloats(a, b) == 0;
}
bool EqualStrings(const std::vector<std::string>* a, const std::vector<std::string>* b) {
  return CompareToStrings(a, b) == 0;
}

}  // namespace tarvek::compare
