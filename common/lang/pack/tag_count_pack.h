// TagCountPack (0x1601): the general metric pack: a category, tags that identify the series and
// the measured data.
//
// Body after the common header:
//   reserved (1 byte, written 0, ignored on reading), Category (text), tag hash (decimal),
//   Tags (80 and the map body), Data (80 and the map body).
// The tag hash is computed on the first write of a pack with tags and cached for the life of the
// pack (see tag_values.h): tags put after that write do not change it, so builders fill every tag
// before the pack is queued. A tag or data value that is not a map fails the read.
//
// The pack has no lock (the maps lock themselves); its cache is written by Write, which only the
// sending task calls once the pack is queued.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/lang/pack/abstract_pack.h"
#include "common/lang/pack/tag_values.h"
#include "common/lang/value/map_value.h"

namespace tarvek::pack {

class TagCountPack final : public PackBase {
 public:
  static constexpr int16_t kType = PACK_TAG_COUNT;
  static constexpr std::string_view kName = "TagCountPack";
  int16_t GetPackType() const override { return kType; }
  void Write(io::DataOutputX& out) const override;
  // Reads the whole body before changing any field.
  void Read(io::DataInputX& in) override;
  // The header text, " [Category=", the category, ", tags=", the tags, ", data=", the data and
  // "]", joined by single blanks, and a line feed.
  std::string ToString() const override;
  nlohmann::ordered_json ToJson() const override;

  // A TextValue under `name` in Tags; the cached hash stays.
  void PutTag(std::string_view name, std::string text);
  // The value stored under `name` in Data, converted as FieldValue says (16-bit signed and wide
  // unsigned integers as decimals).
  template <typename T>
  void Put(std::string_view name, const T& v) {
    Data->Put(name, FieldValue<WideIntForm::kDecimal>(v));
  }
  value::ValuePtr Get(std::string_view name) const { return Data->Get(name); }
  double GetFloat(std::string_view name) const { return ValueAsDouble(Get(name).get()); }
  int64_t GetLong(std::string_view name) const { return ValueAsLong(Get(name).get()); }
  // The tag's text; "" when missing or not a text.
  std::string GetTag(std::string_view name) const { return Tags->GetString(name); }
  // The cached hash; 0 before the first write of a pack with tags.
  int64_t GetTagHash() const { return tag_hash_; }
  bool IsEmpty() const { return Data->IsEmpty(); }
  int Size() const { return Data->Size(); }
  // Empties Data; tags, category and the cached hash stay.
  void Clear() { Data->Clear(); }

  std::string Category;
  std::shared_ptr<value::MapValue> Tags = value::NewMapValue();  // never null
  std::shared_ptr<value::MapValue> Data = value::NewMapValue();  // never null

 private:
  mutable int64_t tag_hash_ = 0;
};

inline std::unique_ptr<TagCountPack> NewTagCountPack() { return std::make_unique<TagCountPack>(); }

}  // namespace tarvek::pack
