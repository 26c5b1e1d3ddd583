// Lookups running beside rebuilds and run-time additions: every answer must be one that some
// published generation gives, and the sanitizer builds must see no race.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "agent/trace/service_url_pattern_detector.h"
#include "agent/trace/url_pattern_detector.h"
#include "common/util/dateutil/clock.h"
#include "tests/agent/trace/config_slot.h"

namespace tarvek::agent::trace {
namespace {

constexpr int kReaders = 4;
constexpr int kRebuilds = 200;

// Readers accept either placeholder, since a rebuild may come between any two lookups. "/u/me"
// must stay literal in both generations, and "/v/..." matches neither.
TEST(URLPatternConcurrent, ServiceNormalizeDuringRebuilds) {
  testing::ConfigSlot slot([](config::Config& c) { c.TraceNormalizeUrls = "/u/{id},/u/me"; });
  dateutil::ManualClock clock(1'000'000);
  ServiceURLPatternDetector d({slot.Fn(), &clock});
  std::atomic<bool> stop{false};
  // Threads only count wrong answers; the single check follows after the join.
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&, t] {
      int i = 0;
      while (!stop.load()) {
        // As 7 and 300 share no factor, a reader passes through all 300 ids before repeating one,
        // and t shifts the readers against each other.
        const std::string id = std::to_string((i++ * 7 + t) % 300);
        const std::string got = d.Normalize("/u/" + id);
        if (got != "/u/{id}" && got != "/u/{n}") bad.fetch_add(1);
        if (d.Normalize("/u/me") != "/u/me") bad.fetch_add(1);
        const std::string other = "/v/" + id;
        if (d.Normalize(other) != other) bad.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < kRebuilds; ++i) {
    const bool odd = i % 2 == 1;
    slot.Set([odd](config::Config& c) {
      // The blank before "/u/me" must be ignored, otherwise that path would come out as "/u/{id}".
      c.TraceNormalizeUrls = odd ? "/u/{n},/u/me" : "/u/{id}, /u/me";
    });
    clock.Advance(ServiceURLPatternDetector::kBuildIntervalMs / 2);
    d.Run();  // every other change is deferred and then built by a reader or the next Run
  }
  // Has to come before the joins, because the readers loop until they see it.
  stop.store(true);
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(URLPatternConcurrent, HttpcNormalizeDuringRebuildsAndAdds) {
  testing::ConfigSlot slot([](config::Config& c) { c.TraceHttpcNormalizeUrls = "/o/{id}"; });
  URLPatternDetector d({slot.Fn()});
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&, t] {
      int i = 0;
      while (!stop.load()) {
        const std::string id = std::to_string((i++ * 7 + t) % 300);
        const std::string got = d.Normalize("/o/" + id);
        if (got != "/o/{id}" && got != "/o/{n}") bad.fetch_add(1);
        const std::string added = d.Normalize("/add/" + id + "/x");
        // Until the first Add is visible the path comes back unchanged; afterwards the pattern may
        // answer, so both are valid.
        if (added != "/add/" + id + "/x" && added != "/add/{k}/x") bad.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < kRebuilds; ++i) {
    const bool odd = i % 2 == 1;
    slot.Set([odd](config::Config& c) { c.TraceHttpcNormalizeUrls = odd ? "/o/{n}" : "/o/{id}"; });
    d.Run();
    // Each round uses a new key. Even rounds add the placeholder pattern, odd ones a literal such
    // as "/add/1/x", whose answer is the path itself.
    d.Add(i, i % 2 == 0 ? "/add/{k}/x" : "/add/" + std::to_string(i) + "/x");
  }
  stop.store(true);
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace tarvek::agent::trace
