/*
 * Guards one map with one lock; a load returns a copy of the std::any, so a sample held by shared
 * pointer outlives its replacement.
 */
#include "agent/osinfo/rate_counter_cache.h"

#include <memory>
#include <utility>

namespace tarvek::agent::osinfo {

std::any RateCounterCache::LoadCache(const std::string& key) const {
  MutexLock hold(rate_cache_lock_);
  auto found = values_.find(key);
  if (found == values_.end()) return {};
  return found->second;
}

void RateCounterCache::SaveCache(const std::string& key, std::any value) {
  MutexLock hold(rate_cache_lock_);
  values_[key] = std::move(value);
}

}  // namespace tarvek::agent::osinfo
