/*
 * Interns texts: one shared instance is kept per distinct text, and callers putting equal texts
 * get that same instance back. The work goes through one chained table whose mutex the set's
 * operations lock. Keys passes the table's shared pointer to the enumerator, which walks it with
 * its own cursor.
 */
#include "common/util/hmap/string_set.h"

#include <utility>

#include "common/base/mutex.h"
#include "common/util/hmap/linked_map_core.h"
#include "common/util/stringutil/stringutil.h"

namespace tarvek::hmap {

uint64_t StringSetTraits::Hash(std::string_view text) { return TextKeyHash(text); }

uint64_t StringSetTraits::TextHashCode(std::string_view text) {
  return static_cast<uint64_t>(stringutil::HashCode(text));
}

StringSetEnumer::StringSetEnumer(std::shared_ptr<ChainedTable<StringSetTraits>> table)
    : cursor_(std::move(table)) {}

bool StringSetEnumer::HasMoreElements() { return cursor_.HasMore(); }

std::string StringSetEnumer::NextString() {
  // The empty text is never stored, so an empty result can only mean the end of the walk.
  std::string out;
  cursor_.Next(
      [&](const auto& r, const auto&) { out = *ChainedCursor<StringSetTraits>::KeyOf(r); });
  return out;
}

StringSet::StringSet() : core_(std::make_shared<Table>(kDefaultCapacity, kDefaultLoadFactor)) {}

int64_t StringSet::Size() const { return core_->Count(); }

bool StringSet::Contains(std::string_view text) const {
  if (text.empty()) return false;
  MutexLock guard(core_->mutex());
  return core_->Find(text) != nullptr;
}

SharedText StringSet::Put(SharedText text) {
  // A null pointer becomes a new empty text, so the result can be dereferenced either way.
  if (text == nullptr) return std::make_shared<const std::string>();
  if (text->empty()) return text;
  MutexLock guard(core_->mutex());
  if (const StringSetry* stored = core_->Find(std::string_view(*text))) {
    return Table::KeyOf(stored);
  }
  // The lookup and this insert share one lock hold, so two threads cannot both store the same
  // text.
  const uint64_t h = StringSetTraits::Hash(*text);
  core_->Insert(h, text, std::monostate{});
  return text;
}

SharedText StringSet::Put(std::string_view text) {
  if (text.empty()) return std::make_shared<const std::string>();
  {
    // The lock ends with this block because the other Put takes it again. That Put repeats the
    // lookup, so if another thread stores the text in between, its instance is returned and the
    // new copy is dropped.
    MutexLock guard(core_->mutex());
    if (const StringSetry* stored = core_->Find(text)) return Table::KeyOf(stored);
  }
  return Put(std::make_shared<const std::string>(text));
}

bool StringSet::Remove(std::string_view text) {
  if (text.empty()) return false;
  MutexLock guard(core_->mutex());
  return core_->Remove(text) != nullptr;
}

void StringSet::Clear() {
  MutexLock guard(core_->mutex());
  core_->Clear();
}

std::unique_ptr<StringEnumer> StringSet::Keys() const {
  return std::make_unique<StringSetEnumer>(core_);
}

std::shared_ptr<StringSet> NewStringSet() { return std::make_shared<StringSet>(); }

}  // namespace tarvek::hmap
