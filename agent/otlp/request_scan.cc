#include "agent/otlp/request_scan.h"

#include <google/protobuf/message.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <array>
#include <climits>
#include <unordered_map>
#include <vector>

#include "agent/otlp/otlp_proto.h"
#include "common/base/no_destructor.h"

namespace tarvek::agent::otlp {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::internal::WireFormatLite;

// Deeper than the parser's own limit (100), which refuses what lies between.
constexpr int kMaxDepth = 128;
// Memory of the parts a parsed request is made of (see the header).
constexpr int64_t kHeapBlock = 16;
constexpr int64_t kRepeatedSlot = 16;
constexpr int64_t kFirstOfList = 48;
constexpr int64_t kStringObject = 48;
constexpr int64_t kInlineString = 15;
constexpr int64_t kHeapBlockExtra = 24;
constexpr int64_t kUnknownField = 32;
constexpr int64_t kGroupPerByte = 32;

enum class Kind { kAbsent, kMessage, kString, kVarint, kFixed32, kFixed64 };
enum class Counted { kNone, kSpan, kPoint, kRecord };

struct TypeInfo;

struct FieldInfo {
  Kind kind = Kind::kAbsent;
  bool repeated = false;
  int64_t element_bytes = 0;  // of a number
  const TypeInfo* message = nullptr;
};

// Whether a field of this kind may come with this wire type.
bool Fits(const FieldInfo& field, WireFormatLite::WireType wire) {
  switch (field.kind) {
    case Kind::kMessage:
    case Kind::kString:
      return wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
    case Kind::kVarint:
      return wire == WireFormatLite::WIRETYPE_VARINT ||
             (field.repeated && wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
    case Kind::kFixed32:
      return wire == WireFormatLite::WIRETYPE_FIXED32 ||
             (field.repeated && wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
    case Kind::kFixed64:
      return wire == WireFormatLite::WIRETYPE_FIXED64 ||
             (field.repeated && wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
    case Kind::kAbsent:
      return false;
  }
  return false;
}

// Tags below this are one byte on the wire (field numbers 1 to 15): the common case, looked up
// in one table.
constexpr uint32_t kOneByteTags = 128;

struct TypeInfo {
  int64_t object_bytes = 0;
  Counted counted = Counted::kNone;
  std::vector<FieldInfo> fields;  // by field number
  // By one-byte tag: the field when the type has it with a wire type that fits; else null.
  std::array<const FieldInfo*, kOneByteTags> by_tag = {};

  // The field of the tag when the type has it with a wire type that fits; else null.
  const FieldInfo* Known(uint32_t tag) const {
    if (tag < kOneByteTags) return by_tag[tag];
    const uint32_t number = WireFormatLite::GetTagFieldNumber(tag);
    if (number >= fields.size() || fields[number].kind == Kind::kAbsent) return nullptr;
    const FieldInfo* field = &fields[number];
    return Fits(*field, WireFormatLite::GetTagWireType(tag)) ? field : nullptr;
  }
};

int64_t NumberBytes(const FieldDescriptor& field) {
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL:
      return 1;
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_FLOAT:
    case FieldDescriptor::CPPTYPE_ENUM:
      return 4;
    default:
      return 8;
  }
}

Kind KindOf(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_MESSAGE:
      return Kind::kMessage;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
      return Kind::kString;
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_FLOAT:
      return Kind::kFixed32;
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_DOUBLE:
      return Kind::kFixed64;
    case FieldDescriptor::TYPE_GROUP:
      return Kind::kAbsent;  // read as a field of no known kind
    default:
      return Kind::kVarint;
  }
}

Counted CountedOf(const Descriptor* type) {
  if (type == Span::descriptor()) return Counted::kSpan;
  if (type == LogRecord::descriptor()) return Counted::kRecord;
  if (type == NumberDataPoint::descriptor() || type == HistogramDataPoint::descriptor() ||
      type == ExponentialHistogramDataPoint::descriptor() ||
      type == SummaryDataPoint::descriptor()) {
    return Counted::kPoint;
  }
  return Counted::kNone;
}

// The layout of every message type reached from the roots, made once and never changed.
class Layouts {
 public:
  static const Layouts& Get() {
    static const NoDestructor<Layouts> layouts;
    return *layouts;
  }
  const TypeInfo* Of(const Descriptor* type) const {
    auto it = types_.find(type);
    return it == types_.end() ? nullptr : &it->second;
  }

 private:
  friend class NoDestructor<Layouts>;
  Layouts() {
    Add(TraceRequest::descriptor());
    Add(MetricRequest::descriptor());
    Add(LogRequest::descriptor());
  }

  TypeInfo* Add(const Descriptor* type) {
    auto [it, added] = types_.try_emplace(type);
    TypeInfo* info = &it->second;
    if (!added) return info;
    const google::protobuf::Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
    info->object_bytes = static_cast<int64_t>(prototype->SpaceUsedLong()) + kHeapBlock;
    info->counted = CountedOf(type);
    int max_number = 0;
    for (int i = 0; i < type->field_count(); ++i) {
      max_number = std::max(max_number, type->field(i)->number());
    }
    info->fields.resize(static_cast<size_t>(max_number) + 1);
    for (int i = 0; i < type->field_count(); ++i) {
      const FieldDescriptor* field = type->field(i);
      FieldInfo& f = info->fields[static_cast<size_t>(field->number())];
      f.kind = KindOf(*field);
      f.repeated = field->is_repeated();
      if (f.kind == Kind::kMessage) {
        f.message = Add(field->message_type());  // the map is node-based: pointers stay valid
      } else if (f.kind != Kind::kString) {
        f.element_bytes = NumberBytes(*field);
      }
    }
    for (uint32_t tag = 0; tag < kOneByteTags; ++tag) {
      const uint32_t number = WireFormatLite::GetTagFieldNumber(tag);
      if (number >= info->fields.size()) continue;
      const FieldInfo& f = info->fields[number];
      if (f.kind != Kind::kAbsent && Fits(f, WireFormatLite::GetTagWireType(tag))) {
        info->by_tag[tag] = &f;
      }
    }
    return info;
  }

  std::unordered_map<const Descriptor*, TypeInfo> types_;
};

// A bounded reader over the request's bytes, with the parser's own rules for what is well formed:
// a tag of at most 5 bytes (its bits past 32 dropped), a length of at most 5 bytes below 2 GiB,
// a number of at most 10 bytes.
class Reader {
 public:
  Reader(const uint8_t* begin, const uint8_t* end) : p_(begin), end_(end) {}

  const uint8_t* pos() const { return p_; }
  const uint8_t* end() const { return end_; }
  bool AtEnd() const { return p_ == end_; }
  int64_t Left() const { return end_ - p_; }
  // Narrows the reader to the next `length` bytes (which must be left) and returns the old end.
  const uint8_t* Narrow(int64_t length) {
    const uint8_t* outer = end_;
    end_ = p_ + length;
    return outer;
  }
  void Widen(const uint8_t* outer) { end_ = outer; }

  // False when malformed or cut short; tag 0 is returned as read.
  bool Tag(uint32_t& tag) {
    uint64_t v = 0;
    if (!Varint(v, 5)) return false;
    tag = static_cast<uint32_t>(v);
    return true;
  }
  bool Length(uint32_t& length) {
    uint64_t v = 0;
    if (!Varint(v, 5) || v > INT_MAX || static_cast<int64_t>(v) > Left()) return false;
    length = static_cast<uint32_t>(v);
    return true;
  }
  bool Number() {
    uint64_t ignored = 0;
    return Varint(ignored, 10);
  }
  bool Skip(int64_t n) {
    if (n > Left()) return false;
    p_ += n;
    return true;
  }

 private:
  bool Varint(uint64_t& v, int max_bytes) {
    // Most tags and lengths take one byte.
    if (p_ != end_ && *p_ < 0x80) {
      v = *p_++;
      return true;
    }
    v = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (p_ == end_) return false;
      const uint8_t b = *p_++;
      v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if (b < 0x80) return true;
    }
    return false;
  }

  const uint8_t* p_;
  const uint8_t* end_;
};

// The parser's limit on groups nested in groups.
constexpr int kMaxGroupDepth = 100;

class Scanner {
 public:
  Scanner(Reader& in, const ScanBounds& bounds) : in_(in), bounds_(bounds) {}

  // The fields of one message up to the reader's end. False on a malformed encoding.
  bool Message(const TypeInfo& type, int depth) {
    // The lists (and the set of fields kept aside) begun in this message, by field number; bit
    // 63 for the fields kept aside and for numbers past 62.
    uint64_t begun = 0;
    for (;;) {
      if (over_) return true;
      if (in_.AtEnd()) return true;
      uint32_t tag = 0;
      if (!in_.Tag(tag) || tag == 0) return false;  // malformed, or a zero tag
      const uint32_t number = WireFormatLite::GetTagFieldNumber(tag);
      const WireFormatLite::WireType wire = WireFormatLite::GetTagWireType(tag);
      const FieldInfo* field = type.Known(tag);
      const bool known = field != nullptr;
      // A list's first element allocates the list: at least four slots with a header.
      if (!known || field->repeated) {
        const uint64_t bit = uint64_t{1} << (known && number < 63 ? number : 63);
        if ((begun & bit) == 0) {
          begun |= bit;
          Add(kFirstOfList);
        }
      }
      if (!(known ? Known(*field, wire, depth) : Unknown(tag))) return false;
    }
  }

  const RequestShape& shape() const { return shape_; }

 private:
  // A field of the type with a wire type that fits it; false when malformed.
  bool Known(const FieldInfo& field, WireFormatLite::WireType wire, int depth) {
    const int64_t slot = field.repeated ? kRepeatedSlot : 0;
    if (field.kind == Kind::kMessage) {
      uint32_t length = 0;
      if (depth >= kMaxDepth || !in_.Length(length)) return false;
      Add(field.message->object_bytes + slot);
      Count(field.message->counted);
      const uint8_t* outer = in_.Narrow(length);
      if (!Message(*field.message, depth + 1)) return false;
      if (!over_ && !in_.AtEnd()) return false;
      in_.Widen(outer);
      return true;
    }
    if (field.kind == Kind::kString) {
      uint32_t length = 0;
      if (!in_.Length(length) || !in_.Skip(length)) return false;
      Add(StringBytes(length) + slot);
      return true;
    }
    if (wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) return Packed(field);
    if (!SkipNumber(wire)) return false;
    if (field.repeated) Add(2 * field.element_bytes);
    return true;
  }

  // A packed run of numbers.
  bool Packed(const FieldInfo& field) {
    uint32_t length = 0;
    if (!in_.Length(length)) return false;
    int64_t count = 0;
    if (field.kind == Kind::kVarint) {
      const uint8_t* outer = in_.Narrow(length);
      while (!in_.AtEnd()) {
        if (!in_.Number()) return false;
        ++count;
      }
      in_.Widen(outer);
    } else {
      const uint32_t size = field.kind == Kind::kFixed32 ? 4 : 8;
      if (length % size != 0 || !in_.Skip(length)) return false;
      count = length / size;
    }
    Add(2 * count * field.element_bytes);
    return true;
  }

  bool SkipNumber(WireFormatLite::WireType wire) {
    switch (wire) {
      case WireFormatLite::WIRETYPE_VARINT:
        return in_.Number();
      case WireFormatLite::WIRETYPE_FIXED32:
        return in_.Skip(4);
      case WireFormatLite::WIRETYPE_FIXED64:
        return in_.Skip(8);
      default:
        return false;
    }
  }

  // A field the type does not have (or has with another wire type): kept aside by the parser.
  bool Unknown(uint32_t tag) {
    const WireFormatLite::WireType wire = WireFormatLite::GetTagWireType(tag);
    if (wire == WireFormatLite::WIRETYPE_END_GROUP) return false;
    if (wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      uint32_t length = 0;
      if (!in_.Length(length) || !in_.Skip(length)) return false;
      Add(kUnknownField + kStringObject + length + kHeapBlockExtra);
      return true;
    }
    if (wire == WireFormatLite::WIRETYPE_START_GROUP) {
      const uint8_t* before = in_.pos();
      if (!SkipGroup(WireFormatLite::GetTagFieldNumber(tag), 1)) return false;
      Add(kUnknownField + kGroupPerByte * (in_.pos() - before));
      return true;
    }
    if (!SkipNumber(wire)) return false;
    Add(kUnknownField);
    return true;
  }

  // The fields of a group up to and with its end tag, which must carry the group's number.
  bool SkipGroup(uint32_t number, int depth) {
    if (depth > kMaxGroupDepth) return false;
    for (;;) {
      uint32_t tag = 0;
      if (in_.AtEnd() || !in_.Tag(tag) || tag == 0) return false;
      const WireFormatLite::WireType wire = WireFormatLite::GetTagWireType(tag);
      const uint32_t inner = WireFormatLite::GetTagFieldNumber(tag);
      switch (wire) {
        case WireFormatLite::WIRETYPE_END_GROUP:
          return inner == number;
        case WireFormatLite::WIRETYPE_START_GROUP:
          if (!SkipGroup(inner, depth + 1)) return false;
          break;
        case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: {
          uint32_t length = 0;
          if (!in_.Length(length) || !in_.Skip(length)) return false;
          break;
        }
        default:
          if (!SkipNumber(wire)) return false;
      }
    }
  }

  static int64_t StringBytes(int64_t length) {
    return kStringObject + (length > kInlineString ? length + kHeapBlockExtra : 0);
  }

  void Add(int64_t bytes) {
    shape_.memory += bytes;
    if (bounds_.memory > 0 && shape_.memory > bounds_.memory) over_ = true;
  }

  void Count(Counted what) {
    switch (what) {
      case Counted::kSpan:
        over_ |= ++shape_.spans > bounds_.spans && bounds_.spans > 0;
        break;
      case Counted::kPoint:
        over_ |= ++shape_.points > bounds_.points && bounds_.points > 0;
        break;
      case Counted::kRecord:
        over_ |= ++shape_.records > bounds_.records && bounds_.records > 0;
        break;
      case Counted::kNone:
        break;
    }
  }

  Reader& in_;
  const ScanBounds& bounds_;
  RequestShape shape_;
  bool over_ = false;
};

}  // namespace

std::optional<RequestShape> ScanRequest(const Descriptor& type, std::string_view bytes,
                                        const ScanBounds& bounds) {
  const TypeInfo* root = Layouts::Get().Of(&type);
  if (root == nullptr || bytes.size() > INT_MAX) return std::nullopt;
  const auto* begin = reinterpret_cast<const uint8_t*>(bytes.data());
  Reader reader(begin, begin + bytes.size());
  Scanner scanner(reader, bounds);
  if (!scanner.Message(*root, 0)) return std::nullopt;
  RequestShape shape = scanner.shape();
  shape.memory += root->object_bytes;
  return shape;
}

}  // namespace tarvek::agent::otlp
