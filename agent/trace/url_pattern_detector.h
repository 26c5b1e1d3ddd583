// URLPatternDetector: rewrites the path of an HTTP-call URL into the pattern that stands for it
// (/orders/42 -> /orders/{id}).
//
// trace_httpc_normalize_urls is a comma-separated list, each piece taken exactly as written (not
// trimmed; a blank after a comma stays part of the next pattern). Every piece with a "/" is a
// pattern whose result is the piece itself; a piece without "{" is a literal pattern. Empty
// pieces, pieces without "/" and the lone "*" enter nothing. Patterns added by Add (at most 1007,
// by a caller-chosen key) are entered after the list at every build.
//
// Normalize: with trace_httpc_normalize_enabled off, or for an empty path, the path comes back
// unchanged. Otherwise a path seen before gets its cached answer; any other path is looked up in
// the pattern tree, and its answer cached once it is looked up a second time (RecentCodes), so
// paths that never repeat do not churn the caches: at most 1000 results and 5000 misses, oldest
// dropped first. The caches are looked in only for a path whose code holds its slot in the
// RecentCodes table: one pushed out by another code is looked up in the tree again.
//
// Build makes a new generation (tree and empty caches) and publishes it at once, so a lookup
// sees one generation whole and caches its answer only in the generation it read. AddUrlList
// builds when the CRC-32 of the text differs from the last one applied (0 at creation, so the
// empty list builds nothing). Add enters one pattern into the live tree and leaves the caches as
// they are: a path already answered keeps its answer until the next build.
//
// Run (the configuration observer "URLPatternDetector") applies the current list; a fault is
// logged "KX10601".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/store.h"
#include "agent/trace/generation_slot.h"
#include "agent/trace/text_keyed_cache.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/util/hmap/int_key_linked_map.h"
#include "common/util/pathutil/path_tree.h"

namespace tarvek::agent::trace {

class URLPatternDetector {
 public:
  static constexpr int64_t kMaxMisses = 5000;
  static constexpr int64_t kMaxResults = 1000;
  static constexpr int64_t kMaxAddedPatterns = 1007;

  struct Options {
    config::ConfigFn config;  // required
  };

  // Applies the current trace_httpc_normalize_urls (AddUrlList).
  explicit URLPatternDetector(Options options);
  URLPatternDetector(const URLPatternDetector&) = delete;
  URLPatternDetector& operator=(const URLPatternDetector&) = delete;

  // The normalised path of an HTTP-call URL. Thread-safe; takes no lock of its own.
  std::string Normalize(std::string_view path);
  // The same under a record the caller already holds.
  std::string Normalize(std::string_view path, const config::Config& conf);
  // The configuration observer.
  void Run();
  // Adds one pattern under `key`; nothing when the key is present.
  void Add(int32_t key, const std::string& pattern) EXCLUDES(lock_);
  // Builds from `urls` when its CRC-32 differs from the last list applied.
  void AddUrlList(std::string_view urls) EXCLUDES(lock_);
  // Builds from `pieces` and the added patterns.
  void Build(const std::vector<std::string>& pieces) EXCLUDES(lock_);

 private:
  struct Generation {
    // Add inserts into the published tree; the tree's own lock keeps lookups whole.
    mutable pathutil::PathTree tree;
    mutable TextKeyedCache<bool> misses{kMaxMisses, 101, 0.75f};
    mutable TextKeyedCache<std::string> results{kMaxResults, 1007, 1.0f};
    // Paths looked up in the tree; an answer is cached at a path's second lookup.
    mutable hmap::RecentCodes seen;
  };

  void BuildLocked(const std::vector<std::string>& pieces) REQUIRES(lock_);

  const config::ConfigFn config_;
  GenerationSlot<Generation> generation_{std::make_shared<const Generation>()};

  // Serialises builds, AddUrlList and Add, so that no added pattern is lost to a build racing it.
  Mutex lock_;
  int32_t old_hash_ GUARDED_BY(lock_) = 0;
  hmap::IntKeyLinkedMap<std::string> patterns_ GUARDED_BY(lock_){101, 0.75f};
};

}  // namespace tarvek::agent::trace
