/*
 * Maps request paths to pattern texts through an immutable-by-swap generation that joins a pattern
 * tree with its caches. Lookups load one generation and work only on that, while list changes
 * build a fresh one under the lock and publish it when full. Single patterns go into the live tree
 * and are remembered for later builds.
 */
#include "agent/trace/url_pattern_detector.h"

#include <exception>
#include <utility>

#include "agent/trace/url_pattern.h"
#include "agent/util/logutil/logutil.h"
#include "common/base/check.h"
#include "common/util/hash/hash.h"
#include "common/util/stringutil/stringutil.h"

namespace tarvek::agent::trace {

URLPatternDetector::URLPatternDetector(Options options) : config_(std::move(options.config)) {
  CHECK(config_ != nullptr);
  {
    // The scope must end before AddUrlList, which takes lock_ itself.
    MutexLock l(lock_);
    patterns_.SetMax(kMaxAddedPatterns);
  }
  AddUrlList(config_()->TraceHttpcNormalizeUrls);
}

std::string URLPatternDetector::Normalize(std::string_view path) {
  return Normalize(path, *config_());
}

std::string URLPatternDetector::Normalize(std::string_view path, const config::Config& conf) {
  std::string text(path);
  if (!conf.TraceHttpcNormalizeEnabled || path.empty()) return text;
  std::shared_ptr<const Generation> gen = generation_.Load();
  const int32_t h = PathHash(path);
  // A path enters the caches at its second lookup, which leaves its code in `seen`: a path whose
  // code is not there (one that never repeats, mostly) spares both locked lookups.
  if (gen->seen.Holds(h)) {
    if (gen->misses.Get(h, path)) return text;
    if (std::optional<std::string> cached = gen->results.Get(h, path)) return *std::move(cached);
  }
  std::string pattern;
  if (FindPattern(gen->tree, path, &pattern)) {
    if (gen->seen.SeenBefore(h)) gen->results.Put(h, path, pattern);
    return pattern;
  }
  if (gen->seen.SeenBefore(h)) gen->misses.Put(h, path, true);
  return text;
}

void URLPatternDetector::Run() {
  try {
    AddUrlList(config_()->TraceHttpcNormalizeUrls);
  } catch (const std::exception& e) {
    logutil::Println("KX10601", " Recover", e.what());
  }
}

void URLPatternDetector::AddUrlList(std::string_view urls) {
  MutexLock l(lock_);
  const int32_t crc = hash::HashStr(urls);
  // An unchanged list stops here, because a build would drop the filled caches along with the old
  // generation.
  if (crc == old_hash_) return;
  old_hash_ = crc;
  BuildLocked(stringutil::Split(urls, ","));
}

void URLPatternDetector::Build(const std::vector<std::string>& pieces) {
  MutexLock l(lock_);
  BuildLocked(pieces);
}

void URLPatternDetector::BuildLocked(const std::vector<std::string>& pieces) {
  auto gen = std::make_shared<Generation>();
  // The piece is both key and value: "/orders/{id}" is entered as "", "orders", "*", but a lookup
  // still returns the text with "{id}".
  for (const std::string& piece : pieces) EnterPattern(gen->tree, piece, piece);
  // A new generation starts with an empty tree, so patterns from Add would vanish here unless
  // entered again.
  std::unique_ptr<hmap::Enumeration> added = patterns_.Values();
  while (added->HasMoreElements()) {
    hmap::Any value = added->NextElement();
    if (const std::string* pattern = hmap::AnyAs<std::string>(value)) {
      EnterPattern(gen->tree, *pattern, *pattern);
    }
  }
  generation_.Store(std::move(gen));
}

void URLPatternDetector::Add(int32_t key, const std::string& pattern) {
  MutexLock l(lock_);
  if (patterns_.ContainsKey(key)) return;
  patterns_.Put(key, pattern);
  EnterPattern(generation_.Load()->tree, pattern, pattern);
}

}  // namespace tarvek::agent::trace
