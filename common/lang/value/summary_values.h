// The summary kinds: a sum, a count, a minimum and a maximum. Bodies (28 bytes, big-endian):
//   DoubleSummary (45)  Sum 8 bytes IEEE-754, Count 4 bytes, Min 8 bytes, Max 8 bytes
//   LongSummary (46)    Sum 8 bytes,          Count 4 bytes, Min 8 bytes, Max 8 bytes
//
// Two summaries of a kind are equal when Sum and Count are equal (Min and Max are not looked
// at); otherwise CompareTo gives 1 when this Sum is smaller and -1 in every other case.
// Counts and LongSummary sums wrap around as 32- and 64-bit two's complement numbers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/lang/value/value.h"

namespace tarvek::value {

class SummaryValue : public Value {
 public:
  // Folds `other` in: nothing when it is null or its count is 0; else Count and Sum add up,
  // Min and Max take the smaller and larger of this summary's and other's. This summary's own
  // count is not looked at, so the zeros of a new summary take part in Min and Max.
  virtual SummaryValue& Add(const SummaryValue* other) = 0;
  // Count + 1; nothing else changes.
  virtual void AddCount() = 0;
  // Sum / Count, 0 when Count is 0.
  virtual double DoubleAvg() const = 0;
  virtual double DoubleMax() const = 0;
  virtual double DoubleMin() const = 0;
  virtual double DoubleSum() const = 0;
  virtual int32_t GetCount() const = 0;
  // Sum / Count truncated toward zero, 0 when Count is 0.
  virtual int64_t LongAvg() const = 0;
  virtual int64_t LongMax() const = 0;
  virtual int64_t LongMin() const = 0;
  virtual int64_t LongSum() const = 0;

  // ToString: "[sum= <Sum> ,count= <Count> ,min= <Min> ,max= <Max> ]" and a line feed, numbers
  // in their shortest text. RecordText, the form a map shows:
  // "&{%!s(<type>=<Sum>) %!s(int32=<Count>) %!s(<type>=<Min>) %!s(<type>=<Max>)}".
};

// Min and Max follow 64-bit float rules: a NaN on either side gives NaN, and of two zeros of
// opposite sign the minimum is the negative one. The Long views truncate toward zero.
class DoubleSummary final : public SummaryValue {
 public:
  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return kTypeDoubleSummary; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;
  std::string RecordText() const override;

  SummaryValue& Add(const SummaryValue* other) override;
  void AddCount() override;
  double DoubleAvg() const override;
  double DoubleMax() const override { return Max; }
  double DoubleMin() const override { return Min; }
  double DoubleSum() const override { return Sum; }
  int32_t GetCount() const override { return Count; }
  int64_t LongAvg() const override;
  int64_t LongMax() const override;
  int64_t LongMin() const override;
  int64_t LongSum() const override;

  double Sum = 0;
  int32_t Count = 0;
  double Min = 0;
  double Max = 0;
};

// Min and Max are taken in 64-bit floats and truncated back, so values beyond 2^53 in magnitude
// may come back rounded. Averages are computed in 64-bit floats.
class LongSummary final : public SummaryValue {
 public:
  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return kTypeLongSummary; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;
  std::string RecordText() const override;

  SummaryValue& Add(const SummaryValue* other) override;
  void AddCount() override;
  double DoubleAvg() const override;
  double DoubleMax() const override { return static_cast<double>(Max); }
  double DoubleMin() const override { return static_cast<double>(Min); }
  double DoubleSum() const override { return static_cast<double>(Sum); }
  int32_t GetCount() const override { return Count; }
  int64_t LongAvg() const override;
  int64_t LongMax() const override { return Max; }
  int64_t LongMin() const override { return Min; }
  int64_t LongSum() const override { return Sum; }

  int64_t Sum = 0;
  int32_t Count = 0;
  int64_t Min = 0;
  int64_t Max = 0;
};

std::shared_ptr<DoubleSummary> NewDoubleSummary();
std::shared_ptr<LongSummary> NewLongSummary();

}  // namespace tarvek::value
