/*
 * Moves a category, tags and a map of log fields between memory and the wire, with hashing and
 * body parsing done by the shared helpers of tag_values. Write may change the cached hash although
 * it is const.
 */
#include "common/lang/pack/tag_log_pack.h"

#include <utility>

#include "common/lang/value/number_values.h"
#include "common/lang/value/text_values.h"
#include "common/lang/value/value_json.h"

namespace tarvek::pack {

void TagLogPack::Write(io::DataOutputX& out) const {
  header.Write(out);
  out.WriteByte(0);
  out.WriteText(Category);
  tag_hash_ = WriteTagsWithHash(out, Tags.get(), tag_hash_);
  value::WriteMapValue(out, *Fields);
}

void TagLogPack::Read(io::DataInputX& in) {
  header.Read(in);
  TagPackBody body = ReadTagPackBody(in, "TagLogPack", "fields");
  Category = std::move(body.category);
  // Takes over the received hash, so writing this pack again sends that hash without computing it;
  // only a received 0 with tags present leads to a new one.
  tag_hash_ = body.tag_hash;
  Tags = std::move(body.tags);
  Fields = std::move(body.values);
}

std::string TagLogPack::ToString() const {
  return header.ToString() + ",category=" + Category + ",tags=" + Tags->ToString() +
         ",fields=" + Fields->ToString();
}

nlohmann::ordered_json TagLogPack::ToJson() const {
  nlohmann::ordered_json out = header.ToJson();
  out["Category"] = Category;
  out["TagHash"] = tag_hash_;
  out["Tags"] = value::ValueToJson(Tags.get());
  out["Fields"] = value::ValueToJson(Fields.get());
  return out;
}

void TagLogPack::PutTag(std::string_view name, std::string text) {
  Tags->Put(name, value::NewTextValue(std::move(text)));
}

// The number is stored as a decimal value, not as text, so its type is part of the bytes that are
// hashed.
void TagLogPack::PutTagLong(std::string_view name, int64_t n) {
  Tags->Put(name, value::NewDecimalValue(n));
}

}  // namespace tarvek::pack
