/*
 * Maps URL paths to configured patterns through tables that are rebuilt when the settings change.
 * Normalize loads the current generation once and takes exclusions, caches and tree from it, while
 * Build fills a fresh one under the lock and swaps it in. A build that comes too early only sets a
 * pending flag, which later calls to Normalize or Run act on.
 */
#include "agent/trace/service_url_pattern_detector.h"

#include <exception>
#include <utility>
#include <vector>

#include "agent/trace/url_pattern.h"
#include "agent/util/logutil/logutil.h"
#include "common/base/check.h"
#include "common/util/stringutil/stringutil.h"

namespace tarvek::agent::trace {

ServiceURLPatternDetector::ServiceURLPatternDetector(Options options)
    : config_(std::move(options.config)),
      clock_((CHECK(options.clock != nullptr), *options.clock)) {
  CHECK(config_ != nullptr);
  {
    std::shared_ptr<const config::Config> conf = config_();
    MutexLock l(lock_);
    last_conf_value_ = stringutil::TrimEmpty(conf->TraceNormalizeUrls);
    trace_auto_normalize_enabled_ = conf->TraceAutoNormalizeEnabled;
  }
  // Called after the block has released lock_, which Build takes itself. last_build_ is still 0,
  // so a clock below 10000 leaves this build pending.
  Build(false);
}

std::string ServiceURLPatternDetector::Normalize(std::string_view path) {
  return Normalize(path, *config_());
}

std::string ServiceURLPatternDetector::Normalize(std::string_view path,
                                                 const config::Config& conf) {
  if (!conf.TraceNormalizeEnabled) return std::string(path);
  RunPendingBuildIfDue();
  // The shared pointer keeps this generation alive for the whole call even if Build replaces it
  // meanwhile.
  std::shared_ptr<const Generation> gen = generation_.Load();
  std::string text(path);
  if (gen->exclusions.contains(text)) return text;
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

void ServiceURLPatternDetector::RunPendingBuildIfDue() {
  if (!pending_.load(std::memory_order_acquire)) return;
  if (clock_.Now() < next_build_at_.load(std::memory_order_acquire)) return;
  Build(false);
}

void ServiceURLPatternDetector::Run() {
  try {
    std::shared_ptr<const config::Config> conf = config_();
    std::string urls = stringutil::TrimEmpty(conf->TraceNormalizeUrls);
    bool changed = false;
    {
      MutexLock l(lock_);
      if (urls != last_conf_value_ ||
          conf->TraceAutoNormalizeEnabled != trace_auto_normalize_enabled_) {
        // Stored before building, so a build refused by the limit is not seen as a new change next
        // time; the pending flag carries it.
        last_conf_value_ = std::move(urls);
        trace_auto_normalize_enabled_ = conf->TraceAutoNormalizeEnabled;
        changed = true;
      }
    }
    if (changed) {
      Build(false);
    } else {
      RunPendingBuildIfDue();
    }
  } catch (const std::exception& e) {
    logutil::Println("KX10501", " Recover", e.what());
  }
}

void ServiceURLPatternDetector::Build(bool force) {
  MutexLock l(lock_);
  try {
    const int64_t now = clock_.Now();
    // After a build at 50000, a call at 57000 is put off, and from 60000 on it may run.
    if (!force && now < last_build_ + kBuildIntervalMs) {
      pending_.store(true, std::memory_order_release);
      return;
    }
    std::shared_ptr<const config::Config> conf = config_();
    // Set before the tables are made, so an attempt that throws also counts toward the interval.
    last_build_ = now;
    last_conf_value_ = stringutil::TrimEmpty(conf->TraceNormalizeUrls);
    auto gen = std::make_shared<Generation>();
    for (const std::string& piece : stringutil::Tokenizer(conf->TraceNormalizeUrls, ",")) {
      std::string trimmed = stringutil::TrimEmpty(piece);
      if (piece.find('{') != std::string::npos) {
        // The length is taken after trimming, so a bare "{}" is skipped.
        if (trimmed.size() < 3) continue;
        EnterPattern(gen->tree, trimmed, trimmed);
      } else if (!trimmed.empty()) {
        gen->exclusions.insert(std::move(trimmed));
      }
    }
    generation_.Store(std::move(gen));
    // Stored before pending_ is cleared, so a lookup that still sees the flag can find the new
    // time and turn back without the lock.
    next_build_at_.store(now + kBuildIntervalMs, std::memory_order_release);
    pending_.store(false, std::memory_order_release);
  } catch (const std::exception& e) {
    logutil::Println("KX10400", " Recover", e.what());
  }
}

}  // namespace tarvek::agent::trace
