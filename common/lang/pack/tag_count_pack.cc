/*
 * Moves a category, its tags and the measured data between memory and the wire, sharing the tag
 * hashing and body parsing with the tag log pack through tag_values.
 */
#include "common/lang/pack/tag_count_pack.h"

#include <utility>

#include "common/lang/value/text_values.h"
#include "common/lang/value/value_json.h"

namespace tarvek::pack {

void TagCountPack::Write(io::DataOutputX& out) const {
  header.Write(out);
  out.WriteByte(0);
  out.WriteText(Category);
  // The member is mutable so that this const method can keep the hash for the next write.
  tag_hash_ = WriteTagsWithHash(out, Tags.get(), tag_hash_);
  value::WriteMapValue(out, *Data);
}

void TagCountPack::Read(io::DataInputX& in) {
  header.Read(in);
  // A fault here leaves the body fields untouched, although the header has already been read.
  TagPackBody body = ReadTagPackBody(in, "TagCountPack", "data");
  Category = std::move(body.category);
  tag_hash_ = body.tag_hash;
  Tags = std::move(body.tags);
  Data = std::move(body.values);
}

std::string TagCountPack::ToString() const {
  return header.ToString() + "  [Category= " + Category + " , tags= " + Tags->ToString() +
         " , data= " + Data->ToString() + " ]\n";
}

nlohmann::ordered_json TagCountPack::ToJson() const {
  nlohmann::ordered_json out = header.ToJson();
  out["Category"] = Category;
  out["TagHash"] = tag_hash_;
  out["Tags"] = value::ValueToJson(Tags.get());
  out["Data"] = value::ValueToJson(Data.get());
  return out;
}

void TagCountPack::PutTag(std::string_view name, std::string text) {
  Tags->Put(name, value::NewTextValue(std::move(text)));
}

}  // namespace tarvek::pack
