/*
 * Carries one log line with its category, tags and optional fields over the wire, and offers a
 * smaller form of just the content and line number. TagHash travels beside the tags and belongs to
 * their current content, so code that changes Tags has to renew or clear it. Tags is expected to
 * be non-null throughout, while Fields may be null.
 */
#include "common/lang/pack/log_sink_pack.h"

#include <optional>
#include <utility>

#include "common/base/fault.h"
#include "common/base/format.h"
#include "common/lang/pack/tag_values.h"
#include "common/lang/value/number_values.h"
#include "common/lang/value/value_json.h"
#include "common/util/hash/hash.h"

namespace tarvek::pack {

void LogSinkPack::Write(io::DataOutputX& out) const {
  header.Write(out);
  out.WriteByte(0);
  out.WriteText(Category);
  // The returned hash is kept in the pack, so this const method updates TagHash.
  TagHash = WriteTagsWithHash(out, Tags.get(), TagHash);
  out.WriteDecimal(Line);
  out.WriteText(Content);
  // Null and empty Fields both write the flag 0, so a reader cannot tell them apart.
  if (Fields != nullptr && !Fields->IsEmpty()) {
    out.WriteByte(1);
    value::WriteMapValue(out, *Fields);
  } else {
    out.WriteByte(0);
  }
}

void LogSinkPack::Read(io::DataInputX& in) {
  header.Read(in);
  in.ReadByte();  // reserved
  std::string category = in.ReadText();
  const int64_t tag_hash = in.ReadDecimal();
  std::shared_ptr<value::MapValue> tags = value::ReadMapValue(in);
  // Keeps Tags non-null, since ToString and TransferOidToTag dereference it without a test.
  if (tags == nullptr) tags = value::NewMapValue();
  const int64_t line = in.ReadDecimal();
  std::string content = in.ReadText();
  // The outer optional records whether the flag byte was 1; for another value Fields keeps what it
  // held.
  std::optional<std::shared_ptr<value::MapValue>> fields;
  if (in.ReadByte() == 1) fields = value::ReadMapValue(in);
  if (in.Available() < 0) throw Fault("LogSinkPack: data ends inside the pack");
  // Members change only from here on, after the length check, so a body that ends early leaves
  // them as they were.
  Category = std::move(category);
  TagHash = tag_hash;
  Tags = std::move(tags);
  Line = line;
  Content = std::move(content);
  if (fields) Fields = std::move(*fields);
}

std::string LogSinkPack::ToString() const {
  const std::string fields = Fields != nullptr ? Fields->ToString() : "<nil>";
  return Sprintf(
      "LogSinkPack  %s  [category= %s , tagHash= %d , tags= %s , content= %s , fields= %s ]\n",
      header.ToString(), Category, TagHash, Tags->ToString(), Content, fields);
}

nlohmann::ordered_json LogSinkPack::ToJson() const {
  nlohmann::ordered_json out = header.ToJson();
  out["Category"] = Category;
  out["TagHash"] = TagHash;
  out["Tags"] = value::ValueToJson(Tags.get());
  out["Line"] = Line;
  out["Content"] = Content;
  out["Fields"] = value::ValueToJson(Fields.get());
  return out;
}

Bytes LogSinkPack::GetContentBytes() const {
  io::DataOutputX out;
  out.WriteByte(1);
  out.WriteText(Content);
  out.WriteDecimal(Line);
  return out.ToByteArray();
}

void LogSinkPack::SetContentBytes(ByteView bytes) {
  // The leading 1 is the marker GetContentBytes writes; other input leaves the pack unchanged.
  if (bytes.empty() || bytes[0] != 1) return;
  io::DataInputX in(bytes);
  try {
    in.ReadByte();
    std::string content = in.ReadText();
    if (in.Available() < 0) return;
    // Stored before the line number is read, so bytes that end right after the text still deliver
    // the content and leave Line alone.
    Content = std::move(content);
    const int64_t line = in.ReadDecimal();
    if (in.Available() < 0) return;
    Line = line;
  } catch (const Fault&) {
    // A damaged form keeps what was read before the damage.
  }
}

Bytes LogSinkPack::GetTabAsBytes() const { return TagBytes(Tags.get()); }

// Hands back the very bytes it hashed, so a caller can use them without encoding the tags again.
Bytes LogSinkPack::ResetTagHash() {
  Bytes bytes = GetTabAsBytes();
  TagHash = hash::Hash64(bytes);
  return bytes;
}

void LogSinkPack::TransferOidToTag() {
  const std::pair<const char*, int32_t> ids[] = {
      {"oid", header.Oid}, {"okind", header.Okind}, {"onode", header.Onode}};
  for (const auto& [name, id] : ids) {
    // Zero ids are skipped and existing tags win: with Oid 5, Okind 0, Onode 7 and an "oid" tag
    // present, only "onode" is added.
    if (id != 0 && !Tags->ContainsKey(name)) {
      Tags->Put(name, value::NewDecimalValue(id));
      // The old hash no longer fits the changed tags; it is cleared only when a tag was really
      // added.
      TagHash = 0;
    }
  }
}

}  // namespace tarvek::pack
