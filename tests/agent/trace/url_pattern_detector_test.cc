/*
 * Checks how outgoing-call URLs are mapped to patterns, and when a change of the pattern list
 * becomes visible. The fixture holds a config slot that the detector reads through a function, so
 * a test can change the config under a living detector. A changed list takes effect at the next
 * Run(), whereas Add() extends the current patterns at once. Many lookups are repeated on purpose,
 * because answers are cached and a cached one must equal a fresh one.
 */
#include "agent/trace/url_pattern_detector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/trace/url_pattern.h"
#include "tests/agent/trace/config_slot.h"

namespace tarvek::agent::trace {
namespace {

class URLPatternDetectorTest : public ::testing::Test {
 protected:
  void SetUrls(const std::string& urls) {
    slot_.Set([urls](config::Config& c) { c.TraceHttpcNormalizeUrls = urls; });
  }
  // The list is set before the detector is built, so tests can call Normalize without a Run()
  // first.
  std::unique_ptr<URLPatternDetector> Make(const std::string& urls) {
    SetUrls(urls);
    return std::make_unique<URLPatternDetector>(URLPatternDetector::Options{slot_.Fn()});
  }

  testing::ConfigSlot slot_;
};

struct Case {
  const char* path;
  const char* want;
};

// "/orders/me" fits "/orders/{id}" but stays as it is: the literal "me" wins over the placeholder,
// and that branch goes on to need a tab.
TEST_F(URLPatternDetectorTest, ExampleTable) {
  auto d = Make("/orders/{id},/orders/me/{tab}");
  const std::vector<Case> cases = {
      {"/orders/42", "/orders/{id}"},
      {"/orders/me/list", "/orders/me/{tab}"},
      {"/orders/me", "/orders/me"},
  };
  // The second round repeats the lookups, so cached answers are compared as well.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) EXPECT_EQ(d->Normalize(c.path), c.want) << c.path;
  }
}

TEST_F(URLPatternDetectorTest, PiecesAreTakenAsWritten) {
  // " /items/{id}" keeps its blank and so never matches an absolute path; "/{" matches every
  // one-segment absolute path; "/static/a" is a literal pattern; "{id}" and "*" enter nothing.
  auto d = Make("/orders/{id}, /items/{id},/{,/static/a,{id},*,,/p/*/{q}");
  const std::vector<Case> cases = {
      {"/orders/1", "/orders/{id}"},
      {"/items/1", "/items/1"},
      {" /items/1", " /items/{id}"},
      {"/x", "/{"},
      {"/static/a", "/static/a"},
      {"/p/1/2", "/p/*/{q}"},
      {"id", "id"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(d->Normalize(c.path), c.want) << c.path;
}

TEST_F(URLPatternDetectorTest, DefaultsLeaveEveryPathUnchanged) {
  auto d = Make("");
  for (const char* p : {"/", "/orders/1", "", "a/b"}) EXPECT_EQ(d->Normalize(p), p);
}

TEST_F(URLPatternDetectorTest, SwitchOffReturnsEvenCachedPath) {
  auto d = Make("/orders/{id}");
  EXPECT_EQ(d->Normalize("/orders/1"), "/orders/{id}");
  slot_.Set([](config::Config& c) {
    c.TraceHttpcNormalizeUrls = "/orders/{id}";
    c.TraceHttpcNormalizeEnabled = false;
  });
  // The switch works without a Run() and is looked at before the cache.
  EXPECT_EQ(d->Normalize("/orders/1"), "/orders/1");
}

TEST_F(URLPatternDetectorTest, RunBuildsEveryChangeAndDropsCaches) {
  auto d = Make("/a/{x}");
  EXPECT_EQ(d->Normalize("/a/1"), "/a/{x}");
  EXPECT_EQ(d->Normalize("/b/1"), "/b/1");
  SetUrls("/b/{y}");
  d->Run();
  // The old answer for this path was "/a/{x}", so the build must have dropped it.
  EXPECT_EQ(d->Normalize("/a/1"), "/a/1");
  EXPECT_EQ(d->Normalize("/b/1"), "/b/{y}");
}

TEST_F(URLPatternDetectorTest, AddLeavesCachedAnswersUntilNextBuild) {
  auto d = Make("/a/{x}");
  EXPECT_EQ(d->Normalize("/c/1"), "/c/1");
  EXPECT_EQ(d->Normalize("/c/1"), "/c/1");  // a miss cached at the second lookup
  EXPECT_EQ(d->Normalize("/e/1"), "/e/1");  // looked up once: not cached
  d->Add(7, "/c/{n}");
  d->Add(8, "/e/{n}");
  // The first pattern under a key stays, so "/d/2" below remains unchanged.
  d->Add(7, "/d/{n}");  // key present: nothing
  EXPECT_EQ(d->Normalize("/c/1"), "/c/1");
  EXPECT_EQ(d->Normalize("/c/2"), "/c/{n}");
  EXPECT_EQ(d->Normalize("/d/2"), "/d/2");
  EXPECT_EQ(d->Normalize("/e/1"), "/e/{n}");

  SetUrls("/b/{y}");
  d->Run();  // a build keeps the added patterns and forgets the caches
  EXPECT_EQ(d->Normalize("/c/1"), "/c/{n}");
  EXPECT_EQ(d->Normalize("/b/1"), "/b/{y}");
}

TEST_F(URLPatternDetectorTest, CollidingPathsGetTheirOwnAnswers) {
  // Without equal hashes the rest would prove nothing about collisions.
  ASSERT_EQ(PathHash("/Aa/1"), PathHash("/BB/1"));
  // Tries both orders, so that the matching and the unmatched path each get to be looked up first.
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

}  // namespace
}  // namespace tarvek::agent::trace
