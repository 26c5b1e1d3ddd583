/*
 * Turns type codes into value objects and moves whole values, code and body, to and from a stream.
 * ReadValue takes the code byte, charges the decode budget, has CreateValue look up a factory in a
 * 256-entry table and lets the new object read its own body. Containers come back into ReadValue
 * for their elements, so a per-thread depth counter bounds the recursion.
 */
#include "common/lang/value/value.h"

#include <array>
#include <memory>

#include "common/base/fault.h"
#include "common/base/no_destructor.h"
#include "common/base/unicode.h"
#include "common/io/decode_budget.h"
#include "common/lang/value/array_values.h"
#include "common/lang/value/bytes_values.h"
#include "common/lang/value/int_map_value.h"
#include "common/lang/value/list_value.h"
#include "common/lang/value/map_value.h"
#include "common/lang/value/number_values.h"
#include "common/lang/value/summary_values.h"
#include "common/lang/value/text_values.h"

namespace tarvek::value {
namespace {

using Factory = ValuePtr (*)();

template <typename Kind>
ValuePtr Make() {
  return std::make_shared<Kind>();
}

// Hands out the shared NullValue instead of a new object; reading into it is harmless because its
// Read does nothing.
ValuePtr MakeNull() { return NULL_VALUE(); }

// One factory per known code; the others stay null.
const std::array<Factory, 256>& Factories() {
  // Built once, on first use; the language makes that initialisation thread-safe, and the table is
  // constant afterwards.
  static const std::array<Factory, 256> table = [] {
    std::array<Factory, 256> t{};
    t[kTypeNull] = MakeNull;
    t[kTypeBool] = Make<BoolValue>;
    t[kTypeDecimal] = Make<DecimalValue>;
    t[kTypeInt] = Make<IntValue>;
    t[kTypeLong] = Make<LongValue>;
    t[kTypeFloat] = Make<FloatValue>;
    t[kTypeDouble] = Make<DoubleValue>;
    t[kTypeDoubleSummary] = Make<DoubleSummary>;
    t[kTypeLongSummary] = Make<LongSummary>;
    t[kTypeText] = Make<TextValue>;
    t[kTypeTextHash] = Make<TextHashValue>;
    t[kTypeBlob] = Make<BlobValue>;
    t[kTypeIp4] = Make<IP4Value>;
    t[kTypeList] = Make<ListValue>;
    t[kTypeIntArray] = Make<IntArray>;
    t[kTypeFloatArray] = Make<FloatArray>;
    t[kTypeTextArray] = Make<TextArray>;
    t[kTypeLongArray] = Make<LongArray>;
    t[kTypeMap] = Make<MapValue>;
    t[kTypeIntMap] = Make<IntMapValue>;
    return t;
  }();
  return table;
}

// Nesting depth of ReadValue on this thread.
thread_local int read_depth = 0;

class DepthGuard {
 public:
  DepthGuard() {
    // Checked before the increment: a throwing constructor runs no destructor, so the counter must
    // still be untouched here. With a limit of 64, the 64th nested value passes and the 65th
    // raises.
    if (read_depth >= kMaxReadDepth) throw Fault("value nesting too deep");
    ++read_depth;
  }
  ~DepthGuard() { --read_depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

}  // namespace

int NullValue::CompareTo(const Value* other) const {
  // Unlike the kinds that use CompareKind, another kind gives a plain 1 here, not a code
  // difference.
  return other != nullptr && other->GetValueType() == kTypeNull ? 0 : 1;
}

bool NullValue::Equals(const Value* other) const {
  return other != nullptr && other->GetValueType() == kTypeNull;
}

const std::shared_ptr<NullValue>& NULL_VALUE() {
  // Never destroyed: tasks may still hold and compare it while the process ends.
  static NoDestructor<std::shared_ptr<NullValue>> value(std::make_shared<NullValue>());
  return *value;
}

ValuePtr CreateValue(uint8_t code) {
  // A uint8_t index cannot leave the 256 entries, so a null entry is the one case to check.
  const Factory make = Factories()[code];
  if (make == nullptr) {
    std::string message = "unknown value : ";
    AppendRune(message, code);
    throw Fault(message);
  }
  return make();
}

io::DataOutputX& WriteValue(io::DataOutputX& out, const Value& v) {
  out.WriteByte(v.GetValueType());
  v.Write(out);
  return out;
}

io::DataOutputX& WriteValue(io::DataOutputX& out, const Value* v) {
  if (v == nullptr) throw Fault("WriteValue of an absent value");
  return WriteValue(out, *v);
}

ValuePtr ReadValue(io::DataInputX& in) {
  const uint8_t code = in.ReadByte();
  // The charge comes before CreateValue, so it is made before the object is allocated, and also
  // for a code that turns out to be unknown.
  io::ChargeDecoded(1, code == kTypeMap || code == kTypeIntMap ? kMapValueBytes : kValueBytes);
  ValuePtr v = CreateValue(code);
  // Both guards must live until Read returns, because nested values are read inside that call;
  // they unwind on a fault as well.
  DepthGuard depth;
  io::DecodeBudget::Nest nest;
  v->Read(in);
  return v;
}

ValuePtr RequirePresent(ValuePtr v) {
  if (v == nullptr) throw Fault("absent value");
  return v;
}

int CodeDifference(const Value& self, const Value& other) {
  // The cast wraps negative differences: text (50) against int (21) gives 29, while int against
  // text gives -29, which becomes 227. Both directions are positive, so the sign does not tell
  // which code is smaller.
  return static_cast<uint8_t>(self.GetValueType() - other.GetValueType());
}

}  // namespace tarvek::value
