/*
 * Turns single open-metrics records into bytes, text and JSON, and rebuilds them from bytes. A
 * sample writes its labels inline behind a one-byte count, and reading follows the same order
 * field by field, so a change to one Write needs the same change in its Read. The readers collect
 * into locals and assign last, so a fault raised while reading leaves the record as it was.
 */
#include "common/lang/pack/open/open_mx.h"

#include <algorithm>
#include <utility>

#include "common/base/format.h"
#include "common/lang/value/text_values.h"
#include "common/lang/value/value_json.h"
#include "common/util/dateutil/date_util.h"
#include "common/util/hash/hash.h"

namespace tarvek::pack::open {

// XOR ignores order, so a=b and b=a share an identity. The cache does not notice later assignments
// to Key or Value, so call this once they are final.
int64_t Label::ID() const {
  if (id_ == 0) {
    id_ = static_cast<int64_t>(hash::HashStr(Key)) ^ static_cast<int64_t>(hash::HashStr(Value));
  }
  return id_;
}

void Label::Write(io::DataOutputX& out) const {
  out.WriteText(Key);
  out.WriteText(Value);
}

Label& Label::Read(io::DataInputX& in) {
  std::string key = in.ReadText();
  std::string v = in.ReadText();
  Key = std::move(key);
  Value = std::move(v);
  // Drops the identity cached for the previous key and value.
  id_ = 0;
  return *this;
}

std::string Label::ToString() const { return Key + "=" + Value; }

Label ReadStatic(io::DataInputX& in) {
  Label l;
  l.Read(in);
  return l;
}

void OpenMx::AddLabel(std::string key, std::string value) {
  label.emplace_back(std::move(key), std::move(value));
}

void OpenMx::Write(io::DataOutputX& out) const {
  out.WriteByte(0);
  out.WriteText(Metric);
  // Limited before the cast: 300 labels would otherwise announce 44 (300 - 256), and the reader
  // would take the remaining labels for the timestamp and value.
  const size_t n = std::min(label.size(), kMaxLabels);
  out.WriteByte(static_cast<uint8_t>(n));
  for (size_t i = 0; i < n; ++i) label[i].Write(out);
  out.WriteLong(timestamp);
  out.WriteDouble(val);
}

OpenMx& OpenMx::Read(io::DataInputX& in) {
  in.ReadByte();  // reserved
  OpenMx r;
  r.Metric = in.ReadText();
  const int n = in.ReadByte();
  for (int i = 0; i < n; ++i) r.label.push_back(ReadStatic(in));
  r.timestamp = in.ReadLong();
  r.val = in.ReadDouble();
  *this = std::move(r);
  return *this;
}

std::string OpenMx::ToString() const {
  std::string out = "OpenMx [" + Metric;
  if (!label.empty()) {
    out += " label:[";
    for (const Label& l : label) out += l.ToString() + ",";
    out += "]";
  }
  return out + " " + dateutil::TimeStamp(timestamp) + Sprintf(" value: %f", val);
}

nlohmann::ordered_json OpenMx::ToJson() const {
  nlohmann::ordered_json labels = nlohmann::ordered_json::array();
  // An array of pairs rather than one object, so labels that share a key all show.
  for (const Label& l : label) labels.push_back({{"Key", l.Key}, {"Value", l.Value}});
  return {
      {"Metric", Metric}, {"labels", std::move(labels)}, {"timestamp", timestamp}, {"val", val}};
}

OpenMxHelp& OpenMxHelp::Put(std::string_view name, std::string text) {
  property->Put(name, value::NewTextValue(std::move(text)));
  return *this;
}

void OpenMxHelp::Write(io::DataOutputX& out) const {
  out.WriteByte(0);
  out.WriteText(Metric);
  value::WriteMapValue(out, *property);
}

OpenMxHelp& OpenMxHelp::Read(io::DataInputX& in) {
  in.ReadByte();  // reserved
  std::string metric = in.ReadText();
  std::shared_ptr<value::MapValue> props = value::ReadMapValue(in);
  Metric = std::move(metric);
  // Keeps property non-null, which Write and ToString rely on when they dereference it.
  property = props != nullptr ? std::move(props) : value::NewMapValue();
  return *this;
}

std::string OpenMxHelp::ToString() const { return " " + Metric + " " + property->ToString(); }

nlohmann::ordered_json OpenMxHelp::ToJson() const {
  return {{"Metric", Metric}, {"property", value::ValueToJson(property.get())}};
}

}  // namespace tarvek::pack::open
