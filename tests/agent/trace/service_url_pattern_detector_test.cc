/*
 * Checks how ServiceURLPatternDetector turns request paths into the configured patterns, and when
 * it takes up changed settings. Each test sets the URL list in a config slot, builds a detector on
 * it and compares the results of Normalize. Entries with a variable part act as patterns, and
 * those without one protect their path from being replaced. A rebuild within ten seconds of the
 * last one is put off and made by a later Normalize or Run, which the tests time with a manual
 * clock.
 */
#include "agent/trace/service_url_pattern_detector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/trace/url_pattern.h"
#include "common/util/dateutil/clock.h"
#include "tests/agent/trace/config_slot.h"

namespace tarvek::agent::trace {
namespace {

constexpr int64_t kStart = 1'000'000;

class ServiceURLPatternDetectorTest : public ::testing::Test {
 protected:
  void SetUrls(const std::string& urls) {
    slot_.Set([urls](config::Config& c) { c.TraceNormalizeUrls = urls; });
  }
  // The list must be set first, because the constructor already builds the patterns from it and
  // starts the ten seconds that the timing tests count from. The detector uses the slot and the
  // clock of the fixture, which outlive it.
  std::unique_ptr<ServiceURLPatternDetector> Make(const std::string& urls) {
    SetUrls(urls);
    return std::make_unique<ServiceURLPatternDetector>(
        ServiceURLPatternDetector::Options{slot_.Fn(), &clock_});
  }

  testing::ConfigSlot slot_;
  dateutil::ManualClock clock_{kStart};
};

struct Case {
  const char* path;
  const char* want;
};

TEST_F(ServiceURLPatternDetectorTest, ExampleTable) {
  auto d = Make("/user/{id}/profile,/user/list,/api/{ver}/items/{no}");
  // A variable stands for exactly one segment that is not empty: "/user//profile" stays as it is,
  // and so does the path with an extra slash at its end. "/user/list" has no variable and maps to
  // itself.
  const std::vector<Case> cases = {
      {"/user/123/profile", "/user/{id}/profile"},
      {"/api/7/items/77", "/api/{ver}/items/{no}"},
      {"/user/list", "/user/list"},
      {"/user/123", "/user/123"},
      {"/user//profile", "/user//profile"},
      {"/user/123/profile/", "/user/123/profile/"},
  };
  // Twice: the second round answers from the caches.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) EXPECT_EQ(d->Normalize(c.path), c.want) << c.path;
  }
}

TEST_F(ServiceURLPatternDetectorTest, PatternForms) {
  // Trimmed patterns, the trimmed text as result; "/{" is too short; "{id}" has no "/";
  // "/files/*" has no "{" and is an exclusion, not a pattern.
  auto d = Make("  /a/{x}  ,/{,{id},/files/*,/b/{x");
  // A brace that is opened but not closed still makes a variable segment, so "/b/zz" becomes
  // "/b/{x".
  const std::vector<Case> cases = {
      {"/a/1", "/a/{x}"},       {"/q", "/q"},       {"id", "id"},
      {"/files/1", "/files/1"}, {"/b/zz", "/b/{x"}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(d->Normalize(c.path), c.want) << c.path;
}

TEST_F(ServiceURLPatternDetectorTest, DefaultsLeaveEveryPathUnchanged) {
  auto d = Make("");
  for (const char* p : {"/", "/user/1", "", "a/b", "/x/{id}"}) EXPECT_EQ(d->Normalize(p), p);
}

TEST_F(ServiceURLPatternDetectorTest, ExclusionAfterBlankIsTrimmed) {
  auto d = Make("/user/{id}, /user/me");
  // With the blank left in the entry this path would not match it and would come out as
  // "/user/{id}".
  EXPECT_EQ(d->Normalize("/user/me"), "/user/me");
  EXPECT_EQ(d->Normalize("/user/7"), "/user/{id}");
}

TEST_F(ServiceURLPatternDetectorTest, ExclusionsOutliveManyMisses) {
  auto d = Make("/user/{id},/user/me");
  // More distinct misses than the limit allows, so the store of misses overflows; the exclusion
  // must survive that, or "/user/me" would fall to the pattern.
  for (int i = 0; i < ServiceURLPatternDetector::kMaxMisses + 10; ++i) {
    d->Normalize("/miss/" + std::to_string(i));
  }
  EXPECT_EQ(d->Normalize("/user/me"), "/user/me");
}

TEST_F(ServiceURLPatternDetectorTest, SwitchOffReturnsEvenCachedPath) {
  auto d = Make("/user/{id}");
  EXPECT_EQ(d->Normalize("/user/1"), "/user/{id}");
  slot_.Set([](config::Config& c) {
    // The list is repeated unchanged, so the switch is the only difference and the path cached
    // above must not be used.
    c.TraceNormalizeUrls = "/user/{id}";
    c.TraceNormalizeEnabled = false;
  });
  EXPECT_EQ(d->Normalize("/user/1"), "/user/1");
}

TEST_F(ServiceURLPatternDetectorTest, CollidingPathsGetTheirOwnAnswers) {
  // "Aa" and "BB" have the same HashCode, and so do the paths around them.
  ASSERT_EQ(PathHash("/Aa/1"), PathHash("/BB/1"));
  // Tried in both orders, since the danger lies in the second path getting what was stored for the
  // first: once a match, once a miss. The second round asks again with both stored.
  for (bool hit_first : {true, false}) {
    auto d = Make("/Aa/{id}");
    const char* first = hit_first ? "/Aa/1" : "/BB/1";
    const char* second = hit_first ? "/BB/1" : "/Aa/1";
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(d->Normalize(first), hit_first ? "/Aa/{id}" : "/BB/1");
      EXPECT_EQ(d->Normalize(second), hit_first ? "/BB/1" : "/Aa/{id}");
    }
  }
}

TEST_F(ServiceURLPatternDetectorTest, ChangeWithinLimitIsBuiltOnceDue) {
  auto d = Make("/a/{x}");
  EXPECT_EQ(d->Normalize("/b/1"), "/b/1");

  clock_.Advance(4000);
  SetUrls("/b/{y}");
  // Run notices the change 4000 ms after the build, too early for another one. It marks the build
  // as pending, and the old patterns stay in use until then.
  d->Run();
  EXPECT_TRUE(d->BuildPending());
  EXPECT_EQ(d->Normalize("/b/1"), "/b/1");
  EXPECT_EQ(d->Normalize("/a/1"), "/a/{x}");

  clock_.Advance(5999);  // 9999 ms after the build
  EXPECT_EQ(d->Normalize("/b/1"), "/b/1");
  EXPECT_TRUE(d->BuildPending());

  // Now 4000 + 5999 + 1 = 10000 ms have passed, and the limit is inclusive. Normalize makes the
  // build itself, without another Run.
  clock_.Advance(1);
  EXPECT_EQ(d->Normalize("/b/1"), "/b/{y}");
  EXPECT_EQ(d->Normalize("/a/1"), "/a/1");
  EXPECT_FALSE(d->BuildPending());
}

TEST_F(ServiceURLPatternDetectorTest, PendingBuildRunsFromObserverAndForceSkipsLimit) {
  auto d = Make("/a/{x}");
  clock_.Advance(1000);
  SetUrls("/b/{y}");
  d->Run();
  ASSERT_TRUE(d->BuildPending());
  clock_.Advance(9000);
  d->Run();  // nothing changed since the last Run, but the pending build is due
  EXPECT_FALSE(d->BuildPending());
  EXPECT_EQ(d->Normalize("/b/1"), "/b/{y}");

  clock_.Advance(10);
  SetUrls("/c/{z}");
  // Just 10 ms after the last build; without force this change would have to wait.
  d->Build(/*force=*/true);
  EXPECT_EQ(d->Normalize("/c/1"), "/c/{z}");
}

TEST_F(ServiceURLPatternDetectorTest, AutoNormalizeChangeAloneBuilds) {
  auto d = Make("/a/{x}");
  clock_.Advance(20000);
  d->Run();  // nothing changed: no build
  slot_.Set([](config::Config& c) {
    c.TraceNormalizeUrls = "/a/{x}";
    c.TraceAutoNormalizeEnabled = false;
  });
  d->Run();  // the flag alone: a build, which starts a new 10 s window
  // Now 25 s after the first build but 5 s after the one for the flag. The new list is left
  // pending only because the flag alone caused a build; otherwise it would be taken up at once.
  clock_.Advance(5000);
  slot_.Set([](config::Config& c) {
    c.TraceNormalizeUrls = "/b/{y}";
    c.TraceAutoNormalizeEnabled = false;
  });
  d->Run();
  EXPECT_TRUE(d->BuildPending());
  EXPECT_EQ(d->Normalize("/b/1"), "/b/1");
}

TEST_F(ServiceURLPatternDetectorTest, LongPathsAreCachedByDigest) {
  auto d = Make("/long/{x}");
  const std::string hit = "/long/" + std::string(10000, 'a');
  const std::string miss = "/other/" + std::string(10000, 'b');
  // The second round must give the same answers from the cache, for a match as well as for a miss.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(d->Normalize(hit), "/long/{x}");
    EXPECT_EQ(d->Normalize(miss), miss);
  }
}

}  // namespace
}  // namespace tarvek::agent::trace
