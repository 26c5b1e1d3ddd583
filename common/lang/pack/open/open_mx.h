// Open-metrics records: a sample (OpenMx) with its labels (Label), and the description of a
// metric name (OpenMxHelp). The open-metrics packs (open_mx_pack.h) carry lists of them.
//
// Record forms (big-endian):
//   Label       Key (text), Value (text)
//   OpenMx      reserved byte 0 (skipped on reading), Metric (text), label count (1 byte,
//               unsigned), each label, timestamp (8), val (8, IEEE double)
//   OpenMxHelp  reserved byte 0 (skipped on reading), Metric (text), property (80 and the map
//               body)
// The label count is one byte: a sample with more than 255 labels writes its first 255.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"
#include "common/lang/value/map_value.h"

namespace tarvek::pack::open {

// The most labels one sample carries on the wire.
inline constexpr size_t kMaxLabels = 255;

class Label {
 public:
  Label() = default;
  Label(std::string key, std::string value) : Key(std::move(key)), Value(std::move(value)) {}

  // The cached identity: HashStr(Key) ^ HashStr(Value), each widened from 32 to 64 bits with its
  // sign, computed when the cache holds 0 (so a label whose key equals its value computes it on
  // every call).
  int64_t ID() const;
  void Write(io::DataOutputX& out) const;
  Label& Read(io::DataInputX& in);
  // Key "=" Value.
  std::string ToString() const;

  std::string Key;
  std::string Value;

 private:
  mutable int64_t id_ = 0;
};

// Reads a label in its record form.
Label ReadStatic(io::DataInputX& in);

class OpenMx {
 public:
  OpenMx() = default;
  explicit OpenMx(std::string metric) : Metric(std::move(metric)) {}

  // Appends a label; a label with the same key stays.
  void AddLabel(std::string key, std::string value);
  void SetVal(double v) { val = v; }
  void Write(io::DataOutputX& out) const;
  // Replaces the record by the one read.
  OpenMx& Read(io::DataInputX& in);
  // "OpenMx [", Metric, " label:[" and each label followed by "," and "]" when there are labels,
  // " ", the time stamp text and " value: %f".
  std::string ToString() const;
  nlohmann::ordered_json ToJson() const;

  std::string Metric;
  std::vector<Label> label;
  int64_t timestamp = 0;  // epoch ms
  double val = 0;
};

class OpenMxHelp {
 public:
  OpenMxHelp() = default;
  explicit OpenMxHelp(std::string metric) : Metric(std::move(metric)) {}

  // A TextValue under `name` in property (replacing an earlier one). Returns this record.
  OpenMxHelp& Put(std::string_view name, std::string text);
  void Write(io::DataOutputX& out) const;
  // Replaces the record by the one read; a property value whose code is not 80 leaves the record
  // without properties.
  OpenMxHelp& Read(io::DataInputX& in);
  // " ", Metric, " ", the property map's text.
  std::string ToString() const;
  nlohmann::ordered_json ToJson() const;

  std::string Metric;
  std::shared_ptr<value::MapValue> property = value::NewMapValue();  // never null
};

}  // namespace tarvek::pack::open
