// Ordering of numbers, texts and arrays, as the typed values and typed lists sort them.
//
// Scalar comparisons give -1, 0 or 1. Texts compare byte-wise (unsigned bytes). Floats: 0 when
// equal, 1 when the first is greater, -1 otherwise, so a NaN on either side gives -1; this is not a
// strict weak order and must not be handed to std::sort.
//
// Arrays are taken by pointer; nullptr is an absent array, which differs from an empty one. Both
// absent give 0, only the first absent -1, only the second absent 1. Otherwise elements are
// compared in order up to the shorter length and the first difference gives -1 or 1 (floats: equal
// or unordered elements go on); when all compared elements are equal, the result is the first
// length minus the second (saturated to the int range).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/bytes.h"

namespace tarvek::compare {

int CompareToInt(int64_t a, int64_t b);
int CompareToLong(int64_t a, int64_t b);
int CompareToFloat(float a, float b);
int CompareToDouble(double a, double b);
int CompareToString(std::string_view a, std::string_view b);

int CompareToBytes(const Bytes* a, const Bytes* b);
int CompareToInts(const std::vector<int32_t>* a, const std::vector<int32_t>* b);
int CompareToLongs(const std::vector<int64_t>* a, const std::vector<int64_t>* b);
int CompareToFloats(const std::vector<float>* a, const std::vector<float>* b);
int CompareToStrings(const std::vector<std::string>* a, const std::vector<std::string>* b);

// True when the matching array comparison gives 0.
bool EqualBytes(const Bytes* a, const Bytes* b);
bool EqualInts(const std::vector<int32_t>* a, const std::vector<int32_t>* b);
bool EqualLongs(const std::vector<int64_t>* a, const std::vector<int64_t>* b);
bool EqualFloats(const std::vector<float>* a, const std::vector<float>* b);
bool EqualStrings(const std::vector<std::string>* a, const std::vector<std::string>* b);

}  // namespace tarvek::compare
