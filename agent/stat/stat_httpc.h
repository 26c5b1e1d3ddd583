// StatHttpc: the outgoing HTTP calls of the current statistics period, one HttpcRec per HTTPC key
// (URL hash, host hash, port).
//
// HTTPC hashes, in 64-bit arithmetic that wraps over the sign-extended fields, to
// host x 961 + port x 31 + url + 29791; two keys are equal when they are the same object or all
// three fields are equal (a key of another kind is unequal).
//
// The table holds at most stat_httpc_max_count records (0 or less: no bound). A new key beyond
// that is refused until the next Send empties the table; the keys it holds keep counting. The
// maximum is read at creation and again by Run (the configuration observer "StatHttpc").
//
// Send(time) writes the records, in table order, into one StatHttpcPack stamped with time and
// hands it to the send seam; an empty table sends nothing. A fault there is logged "KX522" and
// the period's records are lost.
//
// One mutex guards the table, every change of a record and the swap of Send; the pack is built
// from the table taken out after the lock is released. It is a leaf lock: only the map's own lock
// is taken inside it, and the seams run outside it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/stat/stat_seams.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/lang/service/httpc_rec.h"
#include "common/util/hmap/linked_key.h"
#include "common/util/hmap/linked_map.h"

namespace tarvek::agent::stat {

class HTTPC final : public hmap::LinkedKey {
 public:
  HTTPC(int32_t url, int32_t host, int32_t port) : url(url), host(host), port(port) {}

  bool Equals(const hmap::LinkedKey& other) const override;
  uint64_t Hash() const override;
  // "[<url>, <host>, <port>]"
  std::string ToString() const override;

  const int32_t url;
  const int32_t host;
  const int32_t port;
};

class StatHttpc {
 public:
  using Map = hmap::LinkedMap<std::shared_ptr<service::HttpcRec>>;

  // config, send and print are required (the constructor CHECKs them).
  explicit StatHttpc(StatSeams seams);

  // One call: CountTotal + 1, TimeSum + elapsed, TimeStd + elapsed x elapsed (64-bit sums that
  // wrap), TimeMin and TimeMax moved to take elapsed in, CountError + 1 when error, Service =
  // service. Nothing for url 0 or a refused key. A fault is logged "KX521".
  void AddHttpcTime(int32_t service, int32_t url, int32_t host, int32_t port, int32_t elapsed,
                    bool error) EXCLUDES(mu_);

  void Send(int64_t time) EXCLUDES(mu_);
  void Clear() EXCLUDES(mu_);
  // The configuration observer: the maximum becomes stat_httpc_max_count, for the next lookup.
  void Run() EXCLUDES(mu_);

 private:
  static std::shared_ptr<Map> NewMap();

  const StatSeams seams_;
  Mutex mu_;
  std::shared_ptr<Map> table_ GUARDED_BY(mu_);
  int32_t max_ GUARDED_BY(mu_) = 0;
};

// The process-wide table (ProcessStatSeams), registered as the observer "StatHttpc". Never
// destroyed; the agent's TimingSender flushes it.
StatHttpc& GetInstanceStatHttpc();

}  // namespace tarvek::agent::stat
