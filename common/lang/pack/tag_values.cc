/*
 * Implements the tag hashing, number conversion and body parsing that the tag packs share.
 * WriteTagsWithHash produces the hash, tags order that ReadTagPackBody expects after the category.
 * The caller keeps the returned hash and passes it in again, since nothing is stored here.
 */
#include "common/lang/pack/tag_values.h"

#include "common/base/arith.h"
#include "common/base/fault.h"
#include "common/lang/value/summary_values.h"
#include "common/util/hash/hash.h"

namespace tarvek::pack {

Bytes TagBytes(const value::MapValue* tags) {
  io::DataOutputX buf;
  if (tags != nullptr) {
    value::WriteMapValue(buf, *tags);
  } else {
    // An absent map is still written as an empty one, because the reader rejects a value that is
    // not a map.
    value::WriteMapValue(buf, value::MapValue());
  }
  return buf.ToByteArray();
}

int64_t WriteTagsWithHash(io::DataOutputX& out, const value::MapValue* tags, int64_t cached) {
  // Zero means not yet computed, so a hash that came out as 0 would be computed again on the next
  // write.
  if (cached == 0 && tags != nullptr && !tags->IsEmpty()) {
    const Bytes bytes = TagBytes(tags);
    const int64_t hash = hash::Hash64(bytes);
    out.WriteDecimal(hash);
    out.WriteBytes(bytes);
    return hash;
  }
  // A cached hash saves only the hashing; the tags are serialised on every call.
  out.WriteDecimal(cached);
  out.WriteBytes(TagBytes(tags));
  return cached;
}

double ValueAsDouble(const value::Value* v) {
  if (v == nullptr) return 0;
  switch (v->GetValueType()) {
    case value::kTypeDecimal:
      // Integers beyond 53 bits lose precision: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(static_cast<const value::DecimalValue*>(v)->Val);
    case value::kTypeInt:
      return static_cast<const value::IntValue*>(v)->Val;
    case value::kTypeLong:
      return static_cast<double>(static_cast<const value::LongValue*>(v)->Val);
    case value::kTypeFloat:
      return static_cast<const value::FloatValue*>(v)->Val;
    case value::kTypeDouble:
      return static_cast<const value::DoubleValue*>(v)->Val;
    case value::kTypeDoubleSummary:
    case value::kTypeLongSummary:
      // Both summary kinds are read through their common base; the static cast relies on the type
      // code matching the object.
      return static_cast<const value::SummaryValue*>(v)->DoubleAvg();
    default:
      return 0;
  }
}

int64_t ValueAsLong(const value::Value* v) {
  if (v == nullptr) return 0;
  switch (v->GetValueType()) {
    case value::kTypeDecimal:
      return static_cast<const value::DecimalValue*>(v)->Val;
    case value::kTypeInt:
      return static_cast<const value::IntValue*>(v)->Val;
    case value::kTypeLong:
      return static_cast<const value::LongValue*>(v)->Val;
    case value::kTypeFloat:
      // Drops the fraction, so 3.9 gives 3 and -3.9 gives -3.
      return FloatToInt64(static_cast<const value::FloatValue*>(v)->Val);
    case value::kTypeDouble:
      return FloatToInt64(static_cast<const value::DoubleValue*>(v)->Val);
    case value::kTypeDoubleSummary:
    case value::kTypeLongSummary:
      return static_cast<const value::SummaryValue*>(v)->LongAvg();
    default:
      return 0;
  }
}

TagPackBody ReadTagPackBody(io::DataInputX& in, const char* kind, const char* values_name) {
  TagPackBody body;
  in.ReadByte();  // reserved
  body.category = in.ReadText();
  body.tag_hash = in.ReadDecimal();
  body.tags = value::ReadMapValue(in);
  // Checked before the values are read, so the message names the first wrong part.
  if (body.tags == nullptr) throw Fault(Sprintf("%s: tags are not a map", kind));
  body.values = value::ReadMapValue(in);
  if (body.values == nullptr) throw Fault(Sprintf("%s: %s are not a map", kind, values_name));
  // A negative remainder means the reads went past the end, so a truncated body fails here and is
  // not returned.
  if (in.Available() < 0) throw Fault(Sprintf("%s: data ends inside the pack", kind));
  return body;
}

}  // namespace tarvek::pack
