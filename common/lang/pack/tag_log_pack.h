// TagLogPack (0x1602): a category, tags and a map of fields; the body and the tag-hash rule of
// TagCountPack (tag_count_pack.h) with Fields in place of Data. The agent builds none; the
// factory makes them from their code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/lang/pack/abstract_pack.h"
#include "common/lang/pack/tag_values.h"
#include "common/lang/value/map_value.h"

namespace tarvek::pack {

class TagLogPack final : public PackBase {
 public:
  static constexpr int16_t kType = PACK_TAG_LOG;
  // No name of its own in the configured lists; tools show kTypeName.
  static constexpr std::string_view kName = kUnnamedPack;
  static constexpr std::string_view kTypeName = "TagLogPack";
  int16_t GetPackType() const override { return kType; }
  void Write(io::DataOutputX& out) const override;
  // Reads the whole body before changing any field.
  void Read(io::DataInputX& in) override;
  // The header text, ",category=", the category, ",tags=", the tags, ",fields=", the fields.
  std::string ToString() const override;
  nlohmann::ordered_json ToJson() const override;

  // A TextValue under `name` in Tags; the cached hash stays.
  void PutTag(std::string_view name, std::string text);
  // A DecimalValue under `name` in Tags; the cached hash stays.
  void PutTagLong(std::string_view name, int64_t n);
  // The value stored under `name` in Fields, converted as FieldValue says (16-bit signed and wide
  // unsigned integers as the text of their digits).
  template <typename T>
  void Put(std::string_view name, const T& v) {
    Fields->Put(name, FieldValue<WideIntForm::kText>(v));
  }
  value::ValuePtr Get(std::string_view name) const { return Fields->Get(name); }
  double GetFloat(std::string_view name) const { return ValueAsDouble(Get(name).get()); }
  int64_t GetLong(std::string_view name) const { return ValueAsLong(Get(name).get()); }
  std::string GetTag(std::string_view name) const { return Tags->GetString(name); }
  bool IsEmpty() const { return Fields->IsEmpty(); }
  int Size() const { return Fields->Size(); }
  // Empties Fields; tags, category and the cached hash stay.
  void Clear() { Fields->Clear(); }

  std::string Category;
  std::shared_ptr<value::MapValue> Tags = value::NewMapValue();    // never null
  std::shared_ptr<value::MapValue> Fields = value::NewMapValue();  // never null

 private:
  mutable int64_t tag_hash_ = 0;
};

inline std::unique_ptr<TagLogPack> NewTagLogPack() { return std::make_unique<TagLogPack>(); }

}  // namespace tarvek::pack
