/*
 * Keeps values in one growable array and reaches single elements through a checked index. Add and
 * Set pass the caller's value through RequirePresent, because the walks below dereference elements
 * without a test. Write puts the count ahead of the elements, and Read takes them back in that
 * order. CompareTo and Equals step through two lists side by side once the sizes match.
 */
#include "common/lang/value/list_value.h"

#include <algorithm>
#include <utility>

#include "common/base/fault.h"
#include "common/base/format.h"
#include "common/lang/value/number_values.h"
#include "common/lang/value/text_values.h"

namespace tarvek::value {
namespace {

// Elements reserved up front for a counted read; the rest grow as elements arrive.
constexpr int64_t kReserveBound = 64;

}  // namespace

void ListValue::Add(ValuePtr v) { table_.push_back(RequirePresent(std::move(v))); }
void ListValue::AddString(std::string text) { table_.push_back(NewTextValue(std::move(text))); }
void ListValue::AddLong(int64_t n) { table_.push_back(NewDecimalValue(n)); }

void ListValue::Set(int i, ValuePtr v) {
  CheckIndex(i);
  table_[static_cast<size_t>(i)] = RequirePresent(std::move(v));
}

ValuePtr ListValue::Get(int i) const {
  CheckIndex(i);
  return table_[static_cast<size_t>(i)];
}

std::string ListValue::GetString(int i) const {
  // The handle returned by Get ends with this statement; text stays usable because table_ still
  // holds the element.
  const auto* text = dynamic_cast<const TextValue*>(Get(i).get());
  return text != nullptr ? text->Val : std::string();
}

bool ListValue::GetBool(int i) const {
  const auto* b = dynamic_cast<const BoolValue*>(Get(i).get());
  return b != nullptr && b->Val;
}

void ListValue::CheckIndex(int i) const {
  if (i < 0 || i >= Size()) {
    throw Fault(Sprintf("index out of range [%d] with length %d", i, Size()));
  }
}

int ListValue::CompareTo(const Value* other) const {
  if (other == nullptr) return 0;
  const auto* o = dynamic_cast<const ListValue*>(other);
  if (o == nullptr) return CodeDifference(*this, *other);
  // Both sizes are non-negative ints, so the subtraction cannot overflow: 2 elements against 5
  // give -3.
  if (Size() != o->Size()) return Size() - o->Size();
  for (size_t i = 0; i < table_.size(); ++i) {
    const int c = table_[i]->CompareTo(o->table_[i].get());
    if (c != 0) return c;
  }
  return 0;
}

bool ListValue::Equals(const Value* other) const {
  // A cast of null yields null, so an absent other is unequal here, although CompareTo answers 0
  // for it.
  const auto* o = dynamic_cast<const ListValue*>(other);
  if (o == nullptr || Size() != o->Size()) return false;
  for (size_t i = 0; i < table_.size(); ++i) {
    if (!table_[i]->Equals(o->table_[i].get())) return false;
  }
  return true;
}

void ListValue::Read(io::DataInputX& in) {
  const int64_t count = in.ReadDecimal();
  if (count == 0) return;
  if (count < 0 || count > INT32_MAX) throw Fault(Sprintf("list count out of range: %d", count));
  // Clearing waits until the count is accepted, so a refused count keeps the old elements. A count
  // of 1000 reserves 64 places, a count of 3 reserves 3.
  table_.clear();
  table_.reserve(static_cast<size_t>(std::min(count, kReserveBound)));
  for (int64_t i = 0; i < count; ++i) table_.push_back(ReadValue(in));
}

void ListValue::Write(io::DataOutputX& out) const {
  out.WriteDecimal(static_cast<int64_t>(table_.size()));
  for (const ValuePtr& v : table_) WriteValue(out, *v);
}

std::string ListValue::ToString() const {
  std::string out = "&{[";
  for (size_t i = 0; i < table_.size(); ++i) {
    if (i > 0) out += ' ';
    // RecordText may differ from ToString, as it does for the summaries.
    out += table_[i]->RecordText();
  }
  out += "]}";
  return out;
}

std::shared_ptr<ListValue> NewListValue() { return std::make_shared<ListValue>(); }

}  // namespace tarvek::value
