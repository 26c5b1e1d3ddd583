// Path parsers of the application-context statistics: each names the application context of a
// transaction from its service path (and the CRC-32 of that path); the empty text means "no
// context".
//
// The path set (`app_context_path_set`) is a comma-separated list of entries, each "name@path"
// or a bare path that is its own name; blanks around entries and around both parts do not count
// and empty entries are skipped. The parsers read it in two ways:
// - PathDefault ("default", no state): cuts the path to its first segment (or two with
//   `app_context_path_depth` 2). An empty set makes the cut path the name; otherwise an entry
//   names it: a bare entry equal to the cut path gives the cut path, an entry with "@" (cut at
//   every "@", empty parts kept, at least two parts) whose trimmed second part equals the cut path
//   gives its trimmed first part. The first matching entry wins; none gives no context. Both keys
//   are read at every Parse.
// - PathMatch ("match") and PathPrefix ("prefix") cut each entry at its first "@"; an entry with
//   an empty name or path is skipped. They rebuild their tables only when the CRC-32 of the
//   trimmed set changes (Update). PathMatch names only whole paths it holds (a later entry for
//   the same path replaces an earlier one). PathPrefix gives the name of the first entry whose
//   path the service path begins with (bytes compared), and remembers the answer under the path
//   hash, at most kPrefixCacheMax hashes with a name and as many without one, the oldest leaving
//   first; a changed set empties both caches.
//
// Parse may run on many threads at once and beside Update; each parser guards its own state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/store.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/util/hmap/int_key_linked_map.h"
#include "common/util/hmap/int_linked_set.h"

namespace tarvek::agent::appctx {

class IAppCtx {
 public:
  virtual ~IAppCtx() = default;
  virtual std::string Name() const = 0;
  // The context name of the service `path` whose CRC-32 is `hash`; empty for none.
  virtual std::string Parse(int32_t hash, std::string_view path) = 0;
  // Applies the configuration.
  virtual void Update() = 0;
};

class PathDefault final : public IAppCtx {
 public:
  explicit PathDefault(config::ConfigFn config);
  std::string Name() const override { return "default"; }
  std::string Parse(int32_t hash, std::string_view path) override;
  void Update() override {}

 private:
  const config::ConfigFn config_;
};

class PathMatch final : public IAppCtx {
 public:
  explicit PathMatch(config::ConfigFn config);
  std::string Name() const override { return "match"; }
  std::string Parse(int32_t hash, std::string_view path) override EXCLUDES(mutex_);
  void Update() override EXCLUDES(mutex_);

 private:
  const config::ConfigFn config_;
  SharedMutex mutex_;
  std::map<std::string, std::string, std::less<>> url_map_ GUARDED_BY(mutex_);  // path -> name
  uint32_t conf_hash_ GUARDED_BY(mutex_) = 0;
};

struct NameAndUrl {
  std::string Name;
  std::string URL;  // path prefix
};

class PathPrefix final : public IAppCtx {
 public:
  static constexpr int64_t kPrefixCacheMax = 10000;

  explicit PathPrefix(config::ConfigFn config);
  std::string Name() const override { return "prefix"; }
  std::string Parse(int32_t hash, std::string_view path) override EXCLUDES(mutex_);
  void Update() override EXCLUDES(mutex_);

 private:
  const config::ConfigFn config_;
  SharedMutex mutex_;
  std::vector<NameAndUrl> list_ GUARDED_BY(mutex_);
  uint32_t conf_hash_ GUARDED_BY(mutex_) = 0;
  // Added to under the read lock (they lock themselves), emptied under the write lock.
  hmap::IntLinkedSet no_need_set_;                 // path hashes without a context
  hmap::IntKeyLinkedMap<std::string> parsed_set_;  // path hash -> context name
};

}  // namespace tarvek::agent::appctx
