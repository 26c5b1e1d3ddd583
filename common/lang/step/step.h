// Step: one event inside a transaction's profile, and AbstractStep, the part every kind begins
// with.
//
// Wire form of a step (numbers big-endian, forms of DataOutputX):
//   Parent, Index, StartTime    decimal each (the common part)
//   the kind's own fields       see the kind's header
// Nothing in a step tells its length, and neither Drop nor the option bits are written: the
// collector finds the next step by the code byte that WriteStep puts in front (step_list.h).
//
// Codes: 3 ResultSetStep, 5 SocketStep, 6 ActiveStackStep, 7 MessageStep, 8 DBCStep,
// 15 SecureMsgStep, 17 MethodStepX, 18 SqlStepX, 19 HttpcStepX.
//
// A step is built and filled by one builder, then owned by its transaction's step collector,
// which guards its list with its own lock; steps carry no lock. Shared as StepPtr.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <vector>

#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"

namespace tarvek::step {

inline constexpr uint8_t kResultSet = 3;
inline constexpr uint8_t kSocket = 5;
inline constexpr uint8_t kActiveStack = 6;
inline constexpr uint8_t kMessage = 7;
inline constexpr uint8_t kDbc = 8;
inline constexpr uint8_t kSecureMsg = 15;
inline constexpr uint8_t kMethodX = 17;
inline constexpr uint8_t kSqlX = 18;
inline constexpr uint8_t kHttpcX = 19;

// Option bit: the language side supplied Index and Parent, so the collectors keep them.
inline constexpr int kOptIndexSupplied = 2;

class Step {
 public:
  virtual ~Step() = default;

  virtual bool GetDrop() const = 0;
  // The step's duration in ms; 0 for the kinds that have none.
  virtual int32_t GetElapsed() const = 0;
  virtual int32_t GetIndex() const = 0;
  virtual int32_t GetParent() const = 0;
  virtual int32_t GetStartTime() const = 0;
  virtual uint8_t GetStepType() const = 0;
  // Whether the option bits hold any bit of the low 8 bits of mask.
  virtual bool IsTrue(int mask) const = 0;
  // Replaces the written fields by those read from `in`, in Write's order; raises the reader's
  // faults when the data ends (the fields read so far stay set).
  virtual void Read(io::DataInputX& in) = 0;
  virtual void SetDrop(bool drop) = 0;
  virtual void SetIndex(int32_t index) = 0;
  virtual void SetParent(int32_t parent) = 0;
  virtual void SetStartTime(int32_t start_time) = 0;
  // Ors the low 8 bits of mask into the option bits; bits are never cleared.
  virtual void SetTrue(int mask) = 0;
  // The common part, then the kind's fields (no code byte).
  virtual void Write(io::DataOutputX& out) const = 0;

  // {"StepType": code, then every written field by name in wire order}, byte arrays as hex
  // text; for the tools that look at traffic.
  virtual nlohmann::ordered_json ToJson() const = 0;
};

using StepPtr = std::shared_ptr<Step>;
using StepList = std::vector<StepPtr>;

// The common part and the accessors every kind shares. A new step has every field 0.
class AbstractStep : public Step {
 public:
  bool GetDrop() const override { return drop_; }
  int32_t GetIndex() const override { return index_; }
  int32_t GetParent() const override { return parent_; }
  int32_t GetStartTime() const override { return start_time_; }
  bool IsTrue(int mask) const override;
  void SetDrop(bool drop) override { drop_ = drop; }
  void SetIndex(int32_t index) override { index_ = index; }
  void SetParent(int32_t parent) override { parent_ = parent; }
  void SetStartTime(int32_t start_time) override { start_time_ = start_time; }
  void SetTrue(int mask) override;

 protected:
  AbstractStep() = default;

  // Parent, Index, StartTime as three decimals.
  void WriteCommon(io::DataOutputX& out) const;
  void ReadCommon(io::DataInputX& in);
  // {"StepType", "Parent", "Index", "StartTime"}; the kind adds its fields.
  nlohmann::ordered_json CommonJson() const;

 private:
  int32_t parent_ = 0;      // index of the enclosing step
  int32_t index_ = 0;       // position in the profile
  int32_t start_time_ = 0;  // ms from the transaction start
  bool drop_ = false;       // left out of the collector's list; never written
  uint8_t opt_ = 0;         // option bits; never written
};

}  // namespace tarvek::step
