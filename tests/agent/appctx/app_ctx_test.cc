/*
 * Checks three parsers that turn a request path into a context name, using entries such as
 * "shop@/shop" from the configuration. PathDefault cuts the path to a depth and then looks for the
 * cut path in the set, PathMatch looks up the whole path, and PathPrefix takes the first entry
 * that the path starts with. PathMatch and PathPrefix work from a set taken over by Update, so
 * their tests call Update after each change of the record. PathPrefix also remembers its answers
 * by path hash, so some tests pass made-up hashes.
 */
#include "agent/appctx/app_ctx.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/util/hash/hash.h"
#include "tests/testing/config_record.h"

namespace tarvek::agent::appctx {
namespace {

using agent::testing::ConfigWith;

// A configuration record that the test replaces between calls.
class ConfigHolder {
 public:
  explicit ConfigHolder(const std::function<void(config::Config&)>& change = nullptr)
      : config_(ConfigWith(change)) {}
  // Changes a copy and then swaps the pointer, so a reader that still holds the earlier record
  // sees no change in it. The change runs outside the lock, as Get has released it by then.
  void Set(const std::function<void(config::Config&)>& change) {
    auto next = std::make_shared<config::Config>(*Get());
    change(*next);
    MutexLock lock(mu_);
    config_ = next;
  }
  std::shared_ptr<const config::Config> Get() {
    MutexLock lock(mu_);
    return config_;
  }
  // The function keeps a pointer to this holder, so the holder must outlive the parser that gets
  // it. The tests declare the holder first for that order of destruction.
  config::ConfigFn Fn() {
    return [this] { return Get(); };
  }

 private:
  Mutex mu_;
  std::shared_ptr<const config::Config> config_ GUARDED_BY(mu_);
};

// Pairs the path with its own hash. The cache tests call Parse directly instead, to give one hash
// with different paths.
std::string ParseWith(IAppCtx& parser, std::string_view path) {
  return parser.Parse(hash::HashStr(path), path);
}

struct DefaultCase {
  int32_t depth;
  std::string set;
  std::string path;
  std::string want;
};

TEST(PathDefaultTest, CutsByDepthAndNamesByPathSet) {
  // One entry of a mebibyte without "/", "," or "@". As a bare entry it equals no cut path, but
  // with "/" in front it names a path just as long.
  const std::string huge(1 << 20, 'x');
  // The path is cut first and the set is searched after that: "/shop/cart/1" at depth 2 becomes
  // "/shop/cart", which "cart@/shop/cart" names "cart". With an empty set the cut path itself is
  // the answer, while a set without a match gives "". The entry "a@@/shop" splits into "a", "" and
  // "/shop", so its path is the empty second part and "/shop/x" finds no name.
  const std::vector<DefaultCase> cases = {
      // Depth 1 (any value but 2).
      {1, "", "/shop/cart", "/shop"},
      {1, "", "/shop/cart/item", "/shop"},
      {1, "", "/shop/", "/shop"},
      {1, "", "/shop", "/shop"},
      {1, "", "/", "/"},
      {1, "", "//x/y", "//x/y"},
      {1, "", "shop/cart", "shop"},
      {1, "", "x/", "x"},
      {1, "", "", ""},
      {3, "", "/a/b/c", "/a"},
      {0, "", "/a/b/c", "/a"},
      {-2, "", "/a/b/c", "/a"},
      // Depth 2.
      {2, "", "/shop/cart/item", "/shop/cart"},
      {2, "", "/a/b/c", "/a/b"},
      {2, "", "/a/b/", "/a/b"},
      {2, "", "/a/b", "/a/b"},
      {2, "", "/a/", "/a"},
      {2, "", "/a//c", "/a//c"},
      {2, "", "//a/b", "//a/b"},
      {2, "", "/", "/"},
      // A path set names the cut path: bare entries give the cut path, "name@path" the name.
      {1, "shop@/shop, /admin", "/shop/cart", "shop"},
      {1, "shop@/shop, /admin", "/admin/x", "/admin"},
      {1, "shop@/shop, /admin", "/other/x", ""},
      {1, " first @ /shop , second@/shop", "/shop/x", "first"},
      {2, "cart@/shop/cart", "/shop/cart/1", "cart"},
      {2, "cart@/shop/cart", "/shop/x/1", ""},
      // Every "@" cuts and empty parts stay: the second part is the path.
      {1, "a@/shop@ignored", "/shop/x", "a"},
      {1, "a@@/shop", "/shop/x", ""},
      {1, "@/shop", "/shop/x", ""},
      // Sets without a usable entry, and a huge one, name nothing and do not fail.
      {1, ",,", "/shop/x", ""},
      {1, " @ ", "/shop/x", ""},
      {1, "@@x", "/x/y", ""},
      {1, " , ", "/shop/x", ""},
      {1, huge, "/shop/x", ""},
      {1, "/" + huge, "/" + huge + "/y", "/" + huge},
  };
  for (const DefaultCase& c : cases) {
    // No Update is called here: PathDefault gets its depth and set through this function, which
    // builds a record from its own copy of the case.
    PathDefault parser([c] {
      return ConfigWith([&](config::Config& r) {
        r.AppContextPathDepth = c.depth;
        r.AppContextPathSet = c.set;
      });
    });
    // The message shows at most 40 characters of the set and the path, as the huge cases would
    // flood the output.
    EXPECT_EQ(ParseWith(parser, c.path), c.want)
        << "depth " << c.depth << " set \"" << c.set.substr(0, 40) << "\" path "
        << c.path.substr(0, 40);
  }
}

TEST(PathMatchTest, NamesWholePathsCutAtTheFirstAt) {
  // Blanks around entries, names and paths are dropped. Only the first "@" cuts, so "a@/p@q" names
  // the path "/p@q", unlike in PathDefault. Entries that lack a name or a path, such as "x@" and
  // "@/y", are left out, and of two entries for "/dup" the later one wins. The path asked for is
  // not trimmed, so " /admin" finds nothing.
  ConfigHolder config([](config::Config& c) {
    c.AppContextPathSet =
        " shop @ /shop/cart , /admin, a@/p@q, x@, @/y, , old@/dup, new@/dup, ,, @ ";
  });
  PathMatch parser(config.Fn());
  EXPECT_EQ(ParseWith(parser, "/shop/cart"), "") << "nothing before the first Update";
  parser.Update();
  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/shop/cart", "shop"},
      {"/shop/cart/1", ""},
      {"/shop", ""},
      {"/admin", "/admin"},
      {"/p@q", "a"},
      {"x", ""},
      {"x@", ""},
      {"/y", ""},
      {"/dup", "new"},
      {"", ""},
      {" /admin", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseWith(parser, c.path), c.want) << c.path;

  config.Set([](config::Config& c) { c.AppContextPathSet = "b@/b"; });
  parser.Update();
  EXPECT_EQ(ParseWith(parser, "/b"), "b");
  // The rebuilt map replaces the old one; entries of the earlier set do not stay.
  EXPECT_EQ(ParseWith(parser, "/admin"), "");
}

TEST(PathMatchTest, EmptySetLeavesTheMapEmpty) {
  ConfigHolder config([](config::Config& c) { c.AppContextPathSet = "a@/a"; });
  PathMatch parser(config.Fn());
  parser.Update();
  // The parser must hold a set before the change, or the last check would pass without a rebuild.
  ASSERT_EQ(ParseWith(parser, "/a"), "a");
  // The empty set's CRC-32 is 0, the value of a new parser: only a parser that held a set
  // rebuilds.
  config.Set([](config::Config& c) { c.AppContextPathSet = "  "; });
  parser.Update();
  EXPECT_EQ(ParseWith(parser, "/a"), "");
}

// Order decides, not length: "/shop/admin/x" fits both "a" and "b", and "a" stands first. The
// prefix need not end at a "/", so "/shopping" also belongs to "/shop".
TEST(PathPrefixTest, FirstEntryWinsByBytePrefix) {
  ConfigHolder config([](config::Config& c) {
    c.AppContextPathSet = "a@/shop, b@/shop/admin, /api, bad@, @/none";
  });
  PathPrefix parser(config.Fn());
  parser.Update();
  EXPECT_EQ(ParseWith(parser, "/shop/admin/x"), "a");
  EXPECT_EQ(ParseWith(parser, "/shopping"), "a");
  EXPECT_EQ(ParseWith(parser, "/api/v1"), "/api");
  EXPECT_EQ(ParseWith(parser, "/none/x"), "");
  EXPECT_EQ(ParseWith(parser, "/other"), "");
  EXPECT_EQ(ParseWith(parser, ""), "");
}

TEST(PathPrefixTest, AnswersAreCachedByHashUntilTheSetChanges) {
  ConfigHolder config([](config::Config& c) { c.AppContextPathSet = "a@/shop"; });
  PathPrefix parser(config.Fn());
  parser.Update();

  // The hash decides once it is known, whatever the path.
  EXPECT_EQ(parser.Parse(1, "/shop/x"), "a");
  EXPECT_EQ(parser.Parse(1, "/elsewhere"), "a");
  EXPECT_EQ(parser.Parse(2, "/elsewhere"), "");
  // Misses are remembered as well as hits, so hash 2 stays without a name even for a path that
  // fits.
  EXPECT_EQ(parser.Parse(2, "/shop/x"), "");

  // An Update with the same set keeps the caches; a changed set empties them.
  config.Set([](config::Config& c) { c.AppContextPathSet = " a@/shop "; });
  parser.Update();
  // The new text differs only in its outer blanks, which counts as the same set.
  EXPECT_EQ(parser.Parse(2, "/shop/x"), "");
  config.Set([](config::Config& c) { c.AppContextPathSet = "a@/shop, o@/elsewhere"; });
  parser.Update();
  // Hash 1 was a remembered hit and hash 2 a remembered miss, so the two new answers show that
  // both caches were emptied.
  EXPECT_EQ(parser.Parse(1, "/elsewhere"), "o");
  EXPECT_EQ(parser.Parse(2, "/shop/x"), "a");
}

TEST(PathPrefixTest, CachesKeepTheNewestHashes) {
  ConfigHolder config([](config::Config& c) { c.AppContextPathSet = "a@/shop"; });
  PathPrefix parser(config.Fn());
  parser.Update();
  ASSERT_EQ(parser.Parse(0, "/none"), "");
  ASSERT_EQ(parser.Parse(-1, "/shop"), "a");
  // Together with hash 0 this makes exactly kPrefixCacheMax misses. The hit for hash -1 takes no
  // place among them, since hits and misses are kept apart.
  for (int32_t h = 1; h < PathPrefix::kPrefixCacheMax; ++h) parser.Parse(h, "/none");
  // Hash 0 is still the oldest of kPrefixCacheMax remembered misses.
  EXPECT_EQ(parser.Parse(0, "/shop"), "");
  // One miss more pushes out hash 0, although it was asked for just before: a lookup does not
  // renew an entry's place.
  parser.Parse(PathPrefix::kPrefixCacheMax, "/none");
  EXPECT_EQ(parser.Parse(0, "/shop"), "a") << "the oldest miss has left the cache";
  // Adds kPrefixCacheMax hits with the hashes from -2 down. Positive hashes would not do, as they
  // are remembered misses and would answer "" without looking at the path.
  for (int32_t h = 1; h <= PathPrefix::kPrefixCacheMax; ++h) parser.Parse(-1 - h, "/shop");
  EXPECT_EQ(parser.Parse(-1, "/none"), "") << "the oldest hit has left the cache";
}

}  // namespace
}  // namespace tarvek::agent::appctx
