// The number and bool kinds. Bodies (big-endian):
//   BoolValue (10)    1 byte: 1 true, 0 false; Read takes only the byte 1 as true
//   DecimalValue (20) the decimal form: a length byte, then 0, 1, 2, 3, 4, 5 or 8 value bytes
//   IntValue (21)     4 bytes          LongValue (22)   8 bytes
//   FloatValue (30)   4 bytes IEEE-754 DoubleValue (40) 8 bytes IEEE-754
//
// Order within a kind: integers descending (this greater: -1, smaller: 1); floats 0 when
// numerically equal, 1 when this is smaller, -1 otherwise (also when either side is NaN);
// bools ascending (false before true). Equals is ==, so a NaN equals nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/lang/value/value.h"

namespace tarvek::value {

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool v = false) : Val(v) {}
  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return kTypeBool; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;

  bool Val;
};

class DecimalValue final : public Value {
 public:
  explicit DecimalValue(int64_t v = 0) : Val(v) {}
  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return kTypeDecimal; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;

  int64_t Val;
};

class IntValue final : public Value {
 public:
  explicit IntValue(int32_t v = 0) : Val(v) {}
  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return kTypeInt; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;

  int32_t Val;
};

class LongValue final : public Value {
 public:
  explicit LongValue(int64_t v = 0) : Val(v) {}
  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return kTypeLong; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;

  int64_t Val;
};

class FloatValue final : public Value {
 public:
  explicit FloatValue(float v = 0) : Val(v) {}
  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return kTypeFloat; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;

  float Val;
};

class DoubleValue final : public Value {
 public:
  explicit DoubleValue(double v = 0) : Val(v) {}
  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return kTypeDouble; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;

  double Val;
};

std::shared_ptr<BoolValue> NewBoolValue(bool v);
std::shared_ptr<DecimalValue> NewDecimalValue(int64_t v);
std::shared_ptr<IntValue> NewIntValue(int32_t v);
std::shared_ptr<LongValue> NewLongValue(int64_t v);
std::shared_ptr<FloatValue> NewFloatValue(float v);
std::shared_ptr<DoubleValue> NewDoubleValue(double v);

}  // namespace tarvek::value
