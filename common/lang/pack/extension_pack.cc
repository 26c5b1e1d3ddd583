/*
 * Carries a set of named integers and one integer-keyed map over the wire, and shows both as JSON.
 * Write sends the headers behind their count and then the map as a typed value. Read takes the
 * same path and checks for the end of the input between the stages, so that the value is not
 * decoded from a position past the end.
 */
#include "common/lang/pack/extension_pack.h"

#include <string>
#include <utility>
#include <vector>

#include "common/base/fault.h"
#include "common/lang/value/value_json.h"

namespace tarvek::pack {

void ExtensionPack::Write(io::DataOutputX& out) const {
  header.Write(out);
  out.WriteByte(0);
  out.WriteByte(IsProjectWide ? 1 : 0);
  // Snapshot first so that the count matches the entries written.
  std::vector<std::pair<std::string, int32_t>> entries;
  for (std::string& key : Header.KeyArray()) {
    const int32_t n = Header.Get(key);
    entries.emplace_back(std::move(key), n);
  }
  out.WriteDecimal(static_cast<int64_t>(entries.size()));
  for (const auto& [key, n] : entries) {
    out.WriteText(key);
    out.WriteInt(n);
  }
  // Value is dereferenced without a test, so code that replaces it must keep it non-null.
  value::WriteValue(out, *Value);
}

void ExtensionPack::Read(io::DataInputX& in) {
  header.Read(in);
  in.ReadByte();  // version
  IsProjectWide = in.ReadByte() == 1;
  const int64_t count = in.ReadDecimal();
  // Each entry takes at least 5 bytes, so a count beyond the input fails at its end.
  for (int64_t i = 0; i < count; ++i) {
    std::string key = in.ReadText();
    Header.Put(key, in.ReadInt());
    // Stops a huge count from looping on long after the input has run out; the check after the
    // loop then raises the fault.
    if (in.Available() < 0) break;
  }
  if (in.Available() < 0) throw Fault("ExtensionPack: data ends inside the pack");
  auto v = std::dynamic_pointer_cast<value::IntMapValue>(value::ReadValue(in));
  if (v == nullptr) throw Fault("ExtensionPack: value is not an integer-keyed map");
  if (in.Available() < 0) throw Fault("ExtensionPack: data ends inside the pack");
  // Replaced only once the kind and length checks have passed, so a failed read keeps the old map
  // and the pointer stays non-null.
  Value = std::move(v);
}

nlohmann::ordered_json ExtensionPack::ToJson() const {
  nlohmann::ordered_json out = header.ToJson();
  out["IsProjectWide"] = IsProjectWide;
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  for (const std::string& key : Header.KeyArray()) headers[key] = Header.Get(key);
  out["Header"] = std::move(headers);
  out["Value"] = value::ValueToJson(Value.get());
  return out;
}

}  // namespace tarvek::pack
