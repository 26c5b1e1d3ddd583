/*
 * Checks how configuration keys are looked up, converted and split. The fixture clears the
 * variables that could interfere, then each test parses a small text into Properties, wraps it in
 * a KeyReader and compares what the getters return. The cases cover precedence between text and
 * environment, the key prefix chosen by application type, and the defaults used for missing or
 * unparsable values. The last test needs no reader and calls two helper functions directly, one of
 * them with a Config filled by hand.
 */
#include "agent/config/key_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/config/store.h"
#include "common/util/hash/hash.h"
#include "common/util/hmap/int_set.h"
#include "tests/agent/config/config_test_env.h"

namespace tarvek::agent::config {
namespace {

using config_test::RecordingLog;
using config_test::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

class ConfigKeyReaderTest : public ::testing::Test {
 protected:
  // Clears both the plain names and their TARVEK_ aliases, so a lookup finds a variable only after
  // a test sets it. GoogleTest builds a new fixture for each test, so env_ restores everything in
  // between.
  ConfigKeyReaderTest() {
    for (const char* name : {"net_udp_port", "TARVEK_NET_UDP_PORT", "accesskey", "TARVEK_ACCESSKEY",
                             "use_env_first", "TARVEK_USE_ENV_FIRST", "plain_key"}) {
      env_.Unset(name);
    }
  }
  KeyReader Reader(const std::string& text, int32_t app_type = 3, bool use_env_first = false) {
    return KeyReader(std::make_shared<const Properties>(Properties::Parse(text)), use_env_first,
                     app_type, log_);
  }

  ScopedEnv env_;
  RecordingLog log_;
};

// Sorts the values so that ElementsAre does not depend on the order in which the set enumerates
// them.
std::vector<int32_t> SetValues(const std::shared_ptr<hmap::IntSet>& set) {
  std::vector<int32_t> out;
  // NextInt both returns a value and advances, which is why the loop has no step of its own.
  for (auto e = set->Values(); e->HasMoreElements();) out.push_back(e->NextInt());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ConfigKeyReaderTest, FileEnvironmentAndApplicationPrefix) {
  EXPECT_EQ(Reader("tarvek.net_udp_port=7000\n", 4).GetInt("net_udp_port", 6600), 7000);
  // Type 4 reads the "tarvek." spelling, so the plain key in the text is not found and the default
  // is returned.
  EXPECT_EQ(Reader("net_udp_port=7000\n", 4).GetInt("net_udp_port", 6600), 6600);
  EXPECT_EQ(Reader("velkarune.net_udp_port=7001\n", 21).GetInt("net_udp_port", 6600), 7001);
  // A name that already carries the prefix is found as it stands.
  EXPECT_EQ(Reader("tarvek.server.host=h\n", 4).GetValue("tarvek.server.host"), "h");

  env_.Set("net_udp_port", "8000");
  // The text wins by default; the next line passes use_env_first and the variable wins instead.
  EXPECT_EQ(Reader("tarvek.net_udp_port=7000\n", 4).GetInt("net_udp_port", 6600), 7000);
  EXPECT_EQ(Reader("tarvek.net_udp_port=7000\n", 4, true).GetInt("net_udp_port", 6600), 8000);
  EXPECT_EQ(Reader("", 4).GetInt("net_udp_port", 6600), 8000);  // the file lacks the key

  env_.Set("net_udp_port", " 7000");  // taken untrimmed with use_env_first: does not parse
  EXPECT_EQ(Reader("", 3, true).GetInt("net_udp_port", 6600), 6600);
  // Here the variable is trimmed before parsing, so the same " 7000" gives 7000.
  EXPECT_EQ(Reader("", 3, false).GetInt("net_udp_port", 6600), 7000);

  env_.Set("TARVEK_ACCESSKEY", "  key-1  ");
  EXPECT_EQ(Reader("").GetValue("accesskey"), "key-1");
  EXPECT_EQ(Reader("accesskey=\n").GetValue("accesskey"), "");  // present and empty hides it
  // With use_env_first a blank entry no longer hides the variable.
  EXPECT_EQ(Reader("accesskey=  \n", 3, true).GetValue("accesskey"), "key-1");
  env_.Set("accesskey", "direct");  // the variable named like the key comes before the alias
  EXPECT_EQ(Reader("").GetValue("accesskey"), "direct");
  env_.Set("plain_key", "x");  // no alias: only the exact name
  EXPECT_EQ(Reader("").GetValue("plain_key"), "x");
  // The text has no plain_key, so the reference is filled from the environment. Outer blanks are
  // dropped and the inner one stays.
  EXPECT_EQ(Reader("other= spaced ${plain_key}  \n").GetValue("other"), "spaced x");
}

// A value that does not parse yields the caller's default, which is why "yes" is read with both
// defaults. 3000000000 exceeds the int32 maximum of 2147483647, so GetInt falls back while GetLong
// returns it; 1e39 is likewise beyond the largest float, about 3.4e38.
TEST_F(ConfigKeyReaderTest, TypedReaders) {
  const KeyReader r = Reader(
      "yes=yes\n"
      "upper= TRUE \n"
      "zero=0\n"
      "big=3000000000\n"
      "neg=-12\n"
      "float=1e3\n"
      "huge=1e39\n"
      "word=abc\n");
  EXPECT_TRUE(r.GetBoolean("yes", true));
  EXPECT_FALSE(r.GetBoolean("yes", false));
  EXPECT_TRUE(r.GetBoolean("upper", false));
  EXPECT_FALSE(r.GetBoolean("zero", true));
  EXPECT_TRUE(r.GetBoolean("missing", true));
  EXPECT_EQ(r.GetInt("big", 5), 5);
  EXPECT_EQ(r.GetLong("big", 5), 3000000000);
  EXPECT_EQ(r.GetInt("neg", 5), -12);
  EXPECT_EQ(r.GetInt("word", 5), 5);
  EXPECT_EQ(r.GetLong("missing", 9), 9);
  EXPECT_FLOAT_EQ(r.GetFloat("float", 0.5f), 1000.0f);
  EXPECT_FLOAT_EQ(r.GetFloat("huge", 0.5f), 0.5f);
  EXPECT_FLOAT_EQ(r.GetFloat("word", 0.5f), 0.5f);
}

TEST_F(ConfigKeyReaderTest, ListsAndSets) {
  const KeyReader r = Reader(
      "list=a, ,b,,c \n"
      "hosts=10.0.0.1:6600,10.0.0.2\n"
      "letters=A, , B\n"
      "codes=404, 500, abc\n"
      "services=/a, /b ,,/a\n");
  // Splitting skips empty pieces before trimming: the ",," yields nothing, but the piece holding
  // one blank survives as an empty string.
  EXPECT_THAT(r.GetStringArray("list", ","), ElementsAre("a", "", "b", "c"));
  // Each character of the separator argument splits on its own, so both ":" and "," cut here.
  EXPECT_THAT(r.GetStringArray("hosts", "/:,"), ElementsAre("10.0.0.1", "6600", "10.0.0.2"));
  EXPECT_THAT(r.GetStringArray("missing", ","), IsEmpty());
  EXPECT_THAT(r.GetStringArrayDef("missing", ",", "PATCH, HEAD"), ElementsAre("PATCH", "HEAD"));
  EXPECT_THAT(r.GetStringArrayDef("missing", ",", ""), IsEmpty());
  EXPECT_THAT(r.GetStringArrayDef("list", ",", "x"), ElementsAre("a", "", "b", "c"));

  // The hash of a one-letter string is its character code, hence 65 and 66; the blank piece
  // between them adds no value.
  EXPECT_THAT(SetValues(r.GetStringHashCodeSet("letters", "", ",")), ElementsAre(65, 66));
  EXPECT_THAT(SetValues(r.GetStringHashCodeSet("missing", "", ",")), IsEmpty());
  // Pieces that are not numbers are left out, and the rest are kept.
  EXPECT_THAT(SetValues(r.GetIntSet("codes", "", ",")), ElementsAre(404, 500));
  EXPECT_THAT(SetValues(r.GetIntSet("missing", "1,2", ",")), ElementsAre(1, 2));

  const auto hashes = r.ToHashSet("services", "");
  // Two entries remain because the empty piece is dropped and the second "/a" is a duplicate.
  EXPECT_EQ(hashes->Size(), 2);
  EXPECT_TRUE(hashes->Contains(hash::HashStr("/a")));
  EXPECT_TRUE(hashes->Contains(hash::HashStr("/b")));
  const auto names = r.ToStringSet("missing", "x, y,");
  EXPECT_EQ(names->Size(), 2);
  EXPECT_TRUE(names->Contains("x"));
  EXPECT_TRUE(names->Contains("y"));
}

// The prefix is given without "tarvek.", yet type 4 matches the prefixed keys and returns them as
// spelled in the text. Results are ordered by key, so "enabled" precedes "file". Values are not
// trimmed at the end: the log path keeps its trailing blank.
TEST_F(ConfigKeyReaderTest, FilterPrefixUsesFileNames) {
  const std::string text =
      "tarvek.watchlog.app.file= /var/log/app.log \n"
      "tarvek.watchlog.app.enabled=true\n"
      "watchlog.other=x\n";
  EXPECT_THAT(Reader(text, 4).FilterPrefix("watchlog."),
              ElementsAre(Pair("tarvek.watchlog.app.enabled", "true"),
                          Pair("tarvek.watchlog.app.file", "/var/log/app.log ")));
  EXPECT_THAT(Reader(text, 3).FilterPrefix("watchlog."), ElementsAre(Pair("watchlog.other", "x")));
  env_.Set("watchlog.env", "ignored");
  // Only keys of the text are listed; a matching environment variable is not added.
  EXPECT_THAT(Reader("", 3).FilterPrefix("watchlog."), IsEmpty());
}

// CutOut keeps what stands before the last separator, so "app-5d8f7-xyz" loses only "-xyz". Text
// without a separator gives an empty string, not the text itself.
TEST(ConfigQueryTest, CutOutAndIgnoreTrace) {
  const struct {
    const char* text;
    const char* separator;
    const char* want;
  } cuts[] = {{"app-5d8f7-xyz", "-", "app-5d8f7"},
              {"-x", "-", ""},
              {"abc", "-", ""},
              {"", "-", ""},
              {"a--b", "--", "a"}};
  for (const auto& c : cuts) EXPECT_EQ(CutOut(c.text, c.separator), c.want) << c.text;

  Config config;
  EXPECT_FALSE(IsIgnoreTrace(config, hash::HashStr("/x"), "/x"));  // no set yet
  auto set = hmap::NewIntSet();
  set->Put(hash::HashStr("/skip"));
  config.TraceIgnoreUrlSet = set;
  config.TraceIgnoreUrlPrefix = "/health";
  config.IsTraceIgnoreUrlPrefix = true;
  // Matches through the hash in the set, since "/skip" does not begin with the "/health" prefix.
  EXPECT_TRUE(IsIgnoreTrace(config, hash::HashStr("/skip"), "/skip"));
  EXPECT_TRUE(IsIgnoreTrace(config, hash::HashStr("/healthz"), "/healthz"));
  EXPECT_FALSE(IsIgnoreTrace(config, hash::HashStr("/x"), "/x"));
  config.IsTraceIgnoreUrlPrefix = false;
  // The flag alone turns prefix matching off, although the prefix string is still set.
  EXPECT_FALSE(IsIgnoreTrace(config, hash::HashStr("/healthz"), "/healthz"));
}

}  // namespace
}  // namespace tarvek::agent::config
