#include "agent/osinfo/rate_counter_cache.h"

#include <memory>
#include <utility>

#include "common/base/no_destructor.h"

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

RateCounterCache& GetRateCounterCache() {
  // Never destroyed: probe tasks may still run while the process ends.
  static NoDestructor<RateCounterCache> cache;
  return *cache;
}

}  // namespace tarvek::agent::osinfo
