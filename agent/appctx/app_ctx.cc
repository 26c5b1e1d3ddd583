/*
 * Names the application context of a service path by one of three strategies, all driven by the
 * same comma-separated path set. PathDefault holds no tables and reads the configuration at each
 * Parse, while PathMatch and PathPrefix answer from tables built by Update and name nothing until
 * it has filled them. Update builds under the write lock and Parse looks up under the read lock,
 * so a lookup sees either the old tables or the new ones.
 */
#include "agent/appctx/app_ctx.h"

#include <utility>

#include "common/base/unicode.h"
#include "common/util/hash/hash.h"
#include "common/util/stringutil/stringutil.h"

namespace tarvek::agent::appctx {
namespace {

// The entries of the path set cut at the first "@" of each: a bare entry names itself; an entry
// whose name or path is empty is left out. Order of the set.
std::vector<NameAndUrl> FirstAtEntries(std::string_view set) {
  std::vector<NameAndUrl> out;
  for (const std::string& raw : stringutil::Tokenizer(set, ",")) {
    const std::string_view piece = TrimSpace(raw);
    if (piece.empty()) continue;
    // Only the first "@" separates, so "shop@/s@1" gives name "shop" and path "/s@1"; PathDefault
    // splits the same entry into three parts.
    const size_t at = piece.find('@');
    if (at == std::string_view::npos) {
      out.push_back({std::string(piece), std::string(piece)});
      continue;
    }
    const std::string_view name = TrimSpace(piece.substr(0, at));
    const std::string_view path = TrimSpace(piece.substr(at + 1));
    if (name.empty() || path.empty()) continue;
    out.push_back({std::string(name), std::string(path)});
  }
  return out;
}

// The CRC-32 of the trimmed set, as the unsigned number the parsers compare.
uint32_t SetHash(std::string_view set) {
  // Trimming keeps blanks at either end of the set from causing a rebuild; blanks around an inner
  // entry still change the hash.
  return static_cast<uint32_t>(hash::HashStr(TrimSpace(set)));
}

}  // namespace

PathDefault::PathDefault(config::ConfigFn config) : config_(std::move(config)) {}

std::string PathDefault::Parse(int32_t /*hash*/, std::string_view path) {
  if (path.empty()) return {};
  const std::shared_ptr<const config::Config> c = config_();

  std::string_view cut = path;
  // The search starts at index 1 to pass over the leading slash. For "/a/b/c", p1 is 2 and the cut
  // is "/a"; with depth 2, p2 is 4 and the cut is "/a/b". An empty segment, as in "//x", leaves
  // the path whole.
  const size_t p1 = path.find('/', 1);
  if (p1 != std::string_view::npos && p1 != 1) {
    if (c->AppContextPathDepth != 2) {
      cut = path.substr(0, p1);
    } else {
      const size_t p2 = path.find('/', p1 + 1);
      if (p2 != std::string_view::npos && p2 != p1 + 1) cut = path.substr(0, p2);
    }
  }
  // With depth 2, "/shop/" has no second segment and arrives here whole; dropping the slash lets
  // it equal an entry for "/shop".
  if (cut.size() > 1 && cut.back() == '/') cut.remove_suffix(1);

  const std::string& set = c->AppContextPathSet;
  if (set.empty()) return std::string(cut);
  for (const std::string& raw : stringutil::Tokenizer(set, ",")) {
    const std::string_view piece = TrimSpace(raw);
    if (piece.empty()) continue;
    if (piece.find('@') == std::string_view::npos) {
      if (piece == cut) return std::string(cut);
      continue;
    }
    const std::vector<std::string> parts = stringutil::Split(piece, "@");
    if (parts.size() >= 2 && TrimSpace(parts[1]) == cut) return std::string(TrimSpace(parts[0]));
  }
  return {};
}

PathMatch::PathMatch(config::ConfigFn config) : config_(std::move(config)) {}

std::string PathMatch::Parse(int32_t /*hash*/, std::string_view path) {
  ReaderMutexLock lock(mutex_);
  const auto it = url_map_.find(path);
  return it == url_map_.end() ? std::string() : it->second;
}

void PathMatch::Update() {
  const std::shared_ptr<const config::Config> c = config_();
  const uint32_t conf_hash = SetHash(c->AppContextPathSet);
  WriterMutexLock lock(mutex_);
  if (conf_hash == conf_hash_) return;
  conf_hash_ = conf_hash;
  std::map<std::string, std::string, std::less<>> url_map;
  for (NameAndUrl& e : FirstAtEntries(c->AppContextPathSet)) {
    // For "a@/x,b@/x" the map ends with "/x" named "b".
    url_map.insert_or_assign(std::move(e.URL), std::move(e.Name));
  }
  url_map_ = std::move(url_map);
}

PathPrefix::PathPrefix(config::ConfigFn config) : config_(std::move(config)) {
  no_need_set_.SetMax(kPrefixCacheMax);
  parsed_set_.SetMax(kPrefixCacheMax);
}

std::string PathPrefix::Parse(int32_t hash, std::string_view path) {
  ReaderMutexLock lock(mutex_);
  // Both caches are asked before the list is scanned. Holding the read lock from here to the Put
  // keeps Update from clearing the caches in between, so an answer from an old list can't be
  // stored after the clearing.
  if (no_need_set_.Contains(hash)) return {};
  // Stored names are never empty, so an empty answer means "not cached".
  std::string name = parsed_set_.Get(hash);
  if (!name.empty()) return name;
  for (const NameAndUrl& e : list_) {
    // List order decides, not length: with "a@/x,b@/x/y" the path "/x/y/z" gets "a", so a longer
    // prefix must stand earlier to win.
    if (path.starts_with(e.URL)) {
      parsed_set_.Put(hash, e.Name);
      return e.Name;
    }
  }
  no_need_set_.Put(hash);
  return {};
}

void PathPrefix::Update() {
  const std::shared_ptr<const config::Config> c = config_();
  const uint32_t conf_hash = SetHash(c->AppContextPathSet);
  WriterMutexLock lock(mutex_);
  if (conf_hash == conf_hash_) return;
  conf_hash_ = conf_hash;
  list_ = FirstAtEntries(c->AppContextPathSet);
  no_need_set_.Clear();
  parsed_set_.Clear();
}

}  // namespace tarvek::agent::appctx
