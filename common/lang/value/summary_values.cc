/*
 * Keeps a running sum, count, minimum and maximum, once in doubles and once in 64-bit integers.
 * Add merges another summary through the SummaryValue getters, so either form can take in the
 * other. Ordering and equality are shared templates that look at Sum and Count. Conversions from
 * double to integer go through FloatToInt64, because a plain cast of NaN or an out-of-range double
 * is undefined in C++.
 */
#include "common/lang/value/summary_values.h"

#include <cmath>
#include <limits>
#include <string_view>

#include "common/base/arith.h"
#include "common/base/format.h"

namespace tarvek::value {
namespace {

double FloatMin(double a, double b) {
  // NaN is tested first because every < with NaN is false, which would make the result depend on
  // argument order.
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  // -0.0 and 0.0 compare equal, so the sign bit decides: the minimum of the two is -0.0, and
  // FloatMax picks 0.0.
  if (a == 0 && b == 0) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}

double FloatMax(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  if (a == 0 && b == 0) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

// The shared order of the summaries: equal Sum and Count give 0, a smaller Sum 1, else -1.
template <typename Kind>
int CompareSummary(const Kind& self, const Value* other) {
  return CompareKind(self, other, [&self](const Kind& o) {
    if (self.Sum == o.Sum && self.Count == o.Count) return 0;
    // A sum of 10 against 20 gives 1, so larger sums come first.
    return self.Sum < o.Sum ? 1 : -1;
  });
}

// Min and Max are left out: summaries with sum 10 and count 2 are equal whether the samples were 5
// and 5 or 1 and 9.
template <typename Kind>
bool EqualSummary(const Kind& self, const Value* other) {
  return EqualsKind<Kind>(
      other, [&self](const Kind& o) { return self.Sum == o.Sum && self.Count == o.Count; });
}

constexpr std::string_view kSummaryText = "[sum= %v ,count= %v ,min= %v ,max= %v ]\n";
constexpr std::string_view kSummaryRecord = "&{%s %s %s %s}";

}  // namespace

int DoubleSummary::CompareTo(const Value* other) const { return CompareSummary(*this, other); }
bool DoubleSummary::Equals(const Value* other) const { return EqualSummary(*this, other); }

// The order is fixed by Write: 8 + 4 + 8 + 8 = 28 bytes. Fields are assigned as they arrive, so a
// fault midway leaves the earlier ones already changed.
void DoubleSummary::Read(io::DataInputX& in) {
  Sum = in.ReadDouble();
  Count = in.ReadInt();
  Min = in.ReadDouble();
  Max = in.ReadDouble();
}

void DoubleSummary::Write(io::DataOutputX& out) const {
  out.WriteDouble(Sum).WriteInt(Count).WriteDouble(Min).WriteDouble(Max);
}

std::string DoubleSummary::ToString() const { return Sprintf(kSummaryText, Sum, Count, Min, Max); }
std::string DoubleSummary::RecordText() const {
  return Sprintf(kSummaryRecord, Sum, Count, Min, Max);
}

SummaryValue& DoubleSummary::Add(const SummaryValue* other) {
  // A summary without samples has no real minimum or maximum, so it is skipped before its bounds
  // can be merged.
  if (other == nullptr || other->GetCount() == 0) return *this;
  // WrapAdd is used because overflow of a plain signed addition is undefined.
  Count = WrapAdd(Count, other->GetCount());
  Sum += other->DoubleSum();
  Min = FloatMin(Min, other->DoubleMin());
  Max = FloatMax(Max, other->DoubleMax());
  return *this;
}

// Raises Count alone, which lowers a positive average: sum 10 with count 1 averages 10, and 5
// after this call.
void DoubleSummary::AddCount() { Count = WrapAdd(Count, int32_t{1}); }
// The test for 0 keeps an empty summary from dividing 0.0 by 0 and returning NaN.
double DoubleSummary::DoubleAvg() const { return Count == 0 ? 0 : Sum / Count; }
int64_t DoubleSummary::LongAvg() const { return Count == 0 ? 0 : FloatToInt64(Sum / Count); }
int64_t DoubleSummary::LongMax() const { return FloatToInt64(Max); }
int64_t DoubleSummary::LongMin() const { return FloatToInt64(Min); }
int64_t DoubleSummary::LongSum() const { return FloatToInt64(Sum); }

int LongSummary::CompareTo(const Value* other) const { return CompareSummary(*this, other); }
bool LongSummary::Equals(const Value* other) const { return EqualSummary(*this, other); }

void LongSummary::Read(io::DataInputX& in) {
  Sum = in.ReadLong();
  Count = in.ReadInt();
  Min = in.ReadLong();
  Max = in.ReadLong();
}

void LongSummary::Write(io::DataOutputX& out) const {
  out.WriteLong(Sum).WriteInt(Count).WriteLong(Min).WriteLong(Max);
}

std::string LongSummary::ToString() const { return Sprintf(kSummaryText, Sum, Count, Min, Max); }
std::string LongSummary::RecordText() const {
  return Sprintf(kSummaryRecord, Sum, Count, Min, Max);
}

SummaryValue& LongSummary::Add(const SummaryValue* other) {
  if (other == nullptr || other->GetCount() == 0) return *this;
  Count = WrapAdd(Count, other->GetCount());
  // LongSum gives the other's sum as an integer, so a DoubleSummary is converted before it is
  // added.
  Sum = WrapAdd(Sum, other->LongSum());
  // The bounds pass through double to share FloatMin and FloatMax; integers up to 2^53 in
  // magnitude come back unchanged.
  Min = FloatToInt64(FloatMin(static_cast<double>(Min), static_cast<double>(other->LongMin())));
  Max = FloatToInt64(FloatMax(static_cast<double>(Max), static_cast<double>(other->LongMax())));
  return *this;
}

void LongSummary::AddCount() { Count = WrapAdd(Count, int32_t{1}); }

double LongSummary::DoubleAvg() const {
  // Casting before the division keeps the fraction: 7 over 2 gives 3.5, where integer division
  // would give 3.
  return Count == 0 ? 0 : static_cast<double>(Sum) / static_cast<double>(Count);
}
int64_t LongSummary::LongAvg() const {
  return Count == 0 ? 0 : FloatToInt64(static_cast<double>(Sum) / static_cast<double>(Count));
}

std::shared_ptr<DoubleSummary> NewDoubleSummary() { return std::make_shared<DoubleSummary>(); }
std::shared_ptr<LongSummary> NewLongSummary() { return std::make_shared<LongSummary>(); }

}  // namespace tarvek::value
