// RateCounterCache: the previous raw sample of each host probe, by a text key.
//
// Probes report the change between two successive samples, so each keeps its last raw sample
// here, under a key of its own (a name inside the cache only), and replaces it whole on every
// successful pass. A value is held as std::shared_ptr<const T>: a sample is never changed once
// saved, so a loader may keep it while another task saves a newer one.
//
// The lock covers one map access only. Loading the previous sample, computing and saving the new
// one is not one atomic step: two probes of one kind running at once compare with the same
// previous sample and the later save wins.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <string>

#include "common/base/mutex.h"

namespace tarvek::agent::osinfo {

class RateCounterCache {
 public:
  RateCounterCache() = default;
  RateCounterCache(const RateCounterCache&) = delete;
  RateCounterCache& operator=(const RateCounterCache&) = delete;

  // The value stored under `key`; an empty std::any when there is none.
  std::any LoadCache(const std::string& key) const EXCLUDES(rate_cache_lock_);
  // Stores or replaces the value under `key`.
  void SaveCache(const std::string& key, std::any value) EXCLUDES(rate_cache_lock_);

  // Typed forms: the sample stored under `key`, or null when there is none or it has another
  // type.
  template <typename T>
  std::shared_ptr<const T> Load(const std::string& key) const {
    std::any value = LoadCache(key);
    if (const auto* sample = std::any_cast<std::shared_ptr<const T>>(&value)) return *sample;
    return nullptr;
  }
  template <typename T>
  void Save(const std::string& key, T sample) {
    SaveCache(key, std::shared_ptr<const T>(std::make_shared<T>(std::move(sample))));
  }

 private:
  mutable Mutex rate_cache_lock_;
  std::map<std::string, std::any> values_ GUARDED_BY(rate_cache_lock_);
};

}  // namespace tarvek::agent::osinfo
