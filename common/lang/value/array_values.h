// The array kinds. Bodies: a signed 16-bit element count, then the elements:
//   IntArray (71)    4 bytes each          FloatArray (72)  4 bytes IEEE-754 each
//   TextArray (73)   the text form each    LongArray (74)   8 bytes each
// An array holds at most 32,767 elements; the writer writes no more than that.
//
// Val may be absent (std::nullopt) when built so; it is written like an empty array, and values
// read or made by CreateValue always hold an array.
//
// Order within a kind: ascending, element by element (a float pair that is equal or unordered
// goes on); an absent array comes before every present one; when one array is a prefix of the
// other the result is this length minus other length. Equals: both absent, or the same length
// and equal elements (a NaN element equals nothing).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/lang/value/value.h"

namespace tarvek::value {

class IntArray final : public Value {
 public:
  IntArray() : Val(std::vector<int32_t>()) {}
  explicit IntArray(std::optional<std::vector<int32_t>> v) : Val(std::move(v)) {}
  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return kTypeIntArray; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;

  std::optional<std::vector<int32_t>> Val;
};

class FloatArray final : public Value {
 public:
  FloatArray() : Val(std::vector<float>()) {}
  explicit FloatArray(std::optional<std::vector<float>> v) : Val(std::move(v)) {}
  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return kTypeFloatArray; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;

  std::optional<std::vector<float>> Val;
};

class TextArray final : public Value {
 public:
  TextArray() : Val(std::vector<std::string>()) {}
  explicit TextArray(std::optional<std::vector<std::string>> v) : Val(std::move(v)) {}
  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return kTypeTextArray; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;

  std::optional<std::vector<std::string>> Val;
};

class LongArray final : public Value {
 public:
  LongArray() : Val(std::vector<int64_t>()) {}
  explicit LongArray(std::optional<std::vector<int64_t>> v) : Val(std::move(v)) {}
  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return kTypeLongArray; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;

  std::optional<std::vector<int64_t>> Val;
};

std::shared_ptr<IntArray> NewIntArray(std::optional<std::vector<int32_t>> v);
std::shared_ptr<FloatArray> NewFloatArray(std::optional<std::vector<float>> v);
std::shared_ptr<TextArray> NewTextArray(std::optional<std::vector<std::string>> v);
std::shared_ptr<LongArray> NewLongArray(std::optional<std::vector<int64_t>> v);

}  // namespace tarvek::value
