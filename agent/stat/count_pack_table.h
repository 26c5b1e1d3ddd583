// CountPackTable: request counts per 32-bit key in the current statistics period, counted straight
// into the pack that carries them (its bounded map refuses a new key beyond its limit until the
// next Send; the others keep counting). The client-address and user-agent tables are two of them.
//
// Send(time) puts a fresh pack in the table's place, stamps the old one with time and hands it to
// the send seam; an empty table sends nothing.
//
// One mutex guards the pack's counts and the swap of Send. It is a leaf lock: only the map's own
// lock is taken inside it, and the send seam runs outside it.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "agent/stat/stat_seams.h"
#include "common/base/check.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/util/hmap/int_int_linked_map.h"

namespace tarvek::agent::stat {

template <typename Pack, hmap::IntIntLinkedMap Pack::*kCounts>
class CountPackTable {
 public:
  // send is required (the constructor CHECKs it).
  explicit CountPackTable(StatSeams seams)
      : seams_(std::move(seams)), table_(std::make_unique<Pack>()) {
    CHECK(seams_.send) << "a count table without its send seam";
  }

  // One request for the key; nothing for 0.
  void Inc(int32_t key) EXCLUDES(mu_) {
    if (key == 0) return;
    MutexLock lock(mu_);
    ((*table_).*kCounts).AddNoOver(key, 1);
  }

  void Send(int64_t time) EXCLUDES(mu_) {
    std::unique_ptr<Pack> taken;
    {
      MutexLock lock(mu_);
      if (((*table_).*kCounts).IsEmpty()) return;
      taken = std::exchange(table_, std::make_unique<Pack>());
    }
    taken->SetTime(time);
    seams_.send(std::move(taken));
  }

  void Clear() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ((*table_).*kCounts).Clear();
  }

 private:
  const StatSeams seams_;
  Mutex mu_;
  std::unique_ptr<Pack> table_ GUARDED_BY(mu_);
};

}  // namespace tarvek::agent::stat
