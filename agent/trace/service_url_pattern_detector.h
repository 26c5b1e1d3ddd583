// ServiceURLPatternDetector: turns the path of a transaction's service URL into the service
// pattern that stands for it (/user/123/profile -> /user/{id}/profile).
//
// trace_normalize_urls is a comma-separated list (empty pieces dropped). A piece containing "{"
// is a pattern: trimmed, at least 3 bytes, entered with its trimmed text as the result. Any other
// piece, trimmed, is an exclusion: that path keeps its own name. A piece like /files/* is thus an
// exclusion, not a pattern.
//
// Normalize: with trace_normalize_enabled off the path comes back unchanged. Otherwise an excluded
// path comes back unchanged; a path seen before gets its cached answer; any other path is looked
// up in the pattern tree, and its answer (pattern text, or the path itself for a miss) is cached
// once it is looked up a second time (RecentCodes), so paths that never repeat do not churn the
// caches: at most 2000 results and 10000 misses, oldest dropped first; they are looked in only for
// a path whose code holds its slot in the RecentCodes table (one pushed out by another code is
// looked up in the tree again). The exclusions are a set of their own, so learnt misses never
// push them out.
//
// Build: at most one build per 10000 ms on the corrected clock (force skips the limit). A build
// makes a new generation (tree, exclusions, empty caches) and publishes it at once, so a lookup
// sees one generation whole and caches its answer only in the generation it read. A build refused
// by the limit is kept pending and runs at the first Normalize or Run once the limit allows.
//
// Run (the configuration observer "ServiceURLPatternDetector"): builds when the trimmed list or
// trace_auto_normalize_enabled differs from what was last seen.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "agent/config/store.h"
#include "agent/trace/generation_slot.h"
#include "agent/trace/text_keyed_cache.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/util/dateutil/clock.h"
#include "common/util/pathutil/path_tree.h"

namespace tarvek::agent::trace {

class ServiceURLPatternDetector {
 public:
  static constexpr int64_t kBuildIntervalMs = 10000;
  static constexpr int64_t kMaxMisses = 10000;
  static constexpr int64_t kMaxResults = 2000;

  struct Options {
    config::ConfigFn config;           // required
    dateutil::Clock* clock = nullptr;  // required; not owned
  };

  // Remembers the current list and trace_auto_normalize_enabled and runs the first build.
  explicit ServiceURLPatternDetector(Options options);
  ServiceURLPatternDetector(const ServiceURLPatternDetector&) = delete;
  ServiceURLPatternDetector& operator=(const ServiceURLPatternDetector&) = delete;

  // The service name for a service path. Thread-safe; takes no lock unless a pending build is due.
  std::string Normalize(std::string_view path);
  // The same under a record the caller already holds.
  std::string Normalize(std::string_view path, const config::Config& conf);
  // The configuration observer; a fault is logged "KX10501".
  void Run();
  // Rebuilds the tables (see the file comment); a fault is logged "KX10400" and the published
  // generation stays.
  void Build(bool force) EXCLUDES(lock_);

  // Whether a build refused by the rate limit waits to run.
  bool BuildPending() const { return pending_.load(std::memory_order_acquire); }

 private:
  struct Generation {
    pathutil::PathTree tree;
    std::unordered_set<std::string> exclusions;
    mutable TextKeyedCache<bool> misses{kMaxMisses, 101, 0.75f};
    mutable TextKeyedCache<std::string> results{kMaxResults, 101, 0.75f};
    // Paths looked up in the tree; an answer is cached at a path's second lookup.
    mutable hmap::RecentCodes seen;
  };

  void RunPendingBuildIfDue();

  const config::ConfigFn config_;
  dateutil::Clock& clock_;
  GenerationSlot<Generation> generation_{std::make_shared<const Generation>()};
  std::atomic<bool> pending_{false};
  std::atomic<int64_t> next_build_at_{0};  // last build + kBuildIntervalMs

  Mutex lock_;
  std::string last_conf_value_ GUARDED_BY(lock_);
  bool trace_auto_normalize_enabled_ GUARDED_BY(lock_) = false;
  int64_t last_build_ GUARDED_BY(lock_) = 0;
};

}  // namespace tarvek::agent::trace
