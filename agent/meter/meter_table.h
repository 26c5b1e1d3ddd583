// The keyed tables of the meters.
//
// FindOrCreateBucket: the bucket stored under a key, made and put when absent. A key that holds no
// bucket is removed and a new bucket put in its place, at the newest end; the caller learns so, to
// log it once its lock is released. Only a new key pays for an allocation.
//
// MeterStatTable: the per-key table of the SQL, HTTP-call and status meters, 117 buckets, load
// factor 1.0, at most 107 keys (a 108th key evicts the oldest).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "common/util/hmap/int_key_linked_map.h"

namespace tarvek::agent::meter {

template <typename Bucket>
struct FoundBucket {
  std::shared_ptr<Bucket> bucket;
  bool replaced_empty = false;  // the key was there but held no bucket
};

// `probe` finds the entry; `make_key()` gives the key to store for a new one.
template <typename Bucket, typename Map, typename Probe, typename MakeKey>
FoundBucket<Bucket> FindOrCreateBucket(Map& map, const Probe& probe, MakeKey make_key) {
  FoundBucket<Bucket> found{map.Get(probe)};
  if (found.bucket != nullptr) return found;
  if (map.ContainsKey(probe)) {
    found.replaced_empty = true;
    map.Remove(probe);
  }
  found.bucket = std::make_shared<Bucket>();
  map.Put(make_key(), found.bucket);
  return found;
}

// The same for a table keyed by 32-bit numbers.
template <typename Bucket>
FoundBucket<Bucket> FindOrCreateBucket(hmap::IntKeyLinkedMap<std::shared_ptr<Bucket>>& map,
                                       int32_t key) {
  return FindOrCreateBucket<Bucket>(map, key, [key] { return key; });
}

template <typename Bucket>
using MeterStatTable = hmap::IntKeyLinkedMap<std::shared_ptr<Bucket>>;

template <typename Bucket>
std::shared_ptr<MeterStatTable<Bucket>> NewMeterStatTable() {
  auto table = std::make_shared<MeterStatTable<Bucket>>(117, 1.0f);
  table->SetMax(107);
  return table;
}

}  // namespace tarvek::agent::meter
