/*
 * Builds the columns of a two-key pack and holds the non-template helpers of the table templates.
 * A Send makes the columns from the member's descriptors, adds a row per cell and puts the lists
 * into the pack.
 */
#include "agent/stat/stat_two_key.h"

#include "common/lang/list/typed_lists.h"
#include "common/util/hash/hash.h"

namespace tarvek::agent::stat {
namespace {

// The text dictionary's kind of the mtrace_spec texts.

}  // namespace

// Keeps only a view of the descriptors, so they must outlive this object; the tables pass their
// static kColumns.
StatColumns::StatColumns(std::span<const StatColumn> columns, int64_t rows) : columns_(columns) {
  lists_.reserve(columns.size());
  for (const StatColumn& c : columns) {
    lists_.push_back(c.wide ? list::AnyListPtr(list::NewLongList(rows))
                            : list::AnyListPtr(list::NewIntList(rows)));
  }
}

void StatColumns::AddRow(std::initializer_list<int64_t> values) {
  CHECK(values.size() == lists_.size())
      << values.size() << " values for " << lists_.size() << " columns";
  size_t i = 0;
  for (const int64_t v : values) {
    // The same flag chose the list type in the constructor, so value i must be given in the order
    // of kColumns.
    if (columns_[i].wide) {
      lists_[i]->AddLong(v);
    } else {
      lists_[i]->AddInt(v);
    }
    ++i;
  }
}

void StatColumns::PutInto(pack::StatGeneralPack& pack) const {
  for (size_t i = 0; i < lists_.size(); ++i) pack.Put(columns_[i].name, lists_[i]);
}

// Send calls this after swapping its table out, so an exception from here loses that period's
// rows.
int32_t RegisterMtraceSpec(const config::Config& config, const StatSeams& seams) {
  if (config.MtraceSpec.empty()) return 0;
  const int32_t hash = hash::HashStr(config.MtraceSpec);
  seams.send_hash_text(contract::TextKind::kMtraceSpec, hash, config.MtraceSpec);
  return hash;
}

void LogRecover(const StatSeams& seams, std::string_view code, const std::exception& fault) {
  seams.print(code, std::string(" Recover") + fault.what());
}

}  // namespace tarvek::agent::stat
