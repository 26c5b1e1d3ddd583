/*
 * Checks how objects embedded in log lines become tags of a log pack. Apply puts settings made
 * from a changed config into the slot, and Parse runs the parser with the slot's current settings
 * on a pack prepared with one tag. The outcome shows in the return value, in the pack's category
 * and tags, and in the debug lines gathered by the callback.
 */
#include "agent/logsink/watch/app_log.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <utility>
#include <vector>

#include "common/lang/pack/log_sink_pack.h"
#include "tests/agent/logsink/watch/watch_fixture.h"
#include "tests/testing/config_record.h"

namespace tarvek::agent::logsink::watch {
namespace {

using Tags = std::vector<std::pair<std::string, std::string>>;

using testing::TagsOf;

class AppLogTest : public ::testing::Test {
 protected:
  // Each call begins with a new config holding only the given change. A switch set by an earlier
  // call therefore falls back, while the slot keeps some earlier values when the new ones are
  // unusable.
  void Apply(const std::function<void(config::Config&)>& change) {
    slot.Apply(*agent::testing::ConfigWith(change));
  }
  bool Matches(std::string_view line) { return MatchesAppLogPattern(*slot.Current(), line); }
  // Runs the parser on a pack that already holds the tag "file" in category "app.log".
  bool Parse(std::string_view text, pack::LogSinkPack& p) {
    // Category and file tag are set again on each run, but other tags stay, so a pack parsed twice
    // still carries those of the first run.
    p.Category = "app.log";
    p.Tags->PutString("file", "/var/log/app.log");
    return ApplyAppLog(*slot.Current(), &p, text,
                       [this](std::string_view code, std::string_view line) {
                         // Copied into a string of its own, because the views need not outlive the
                         // callback.
                         lines.push_back(std::string(code) + "|" + std::string(line));
                       });
  }
  ParserSettingsSlot slot;
  std::vector<std::string> lines;
};

TEST_F(AppLogTest, ObjectsBetweenTheMarkersBecomeTags) {
  struct Case {
    const char* name;
    std::string text;
    bool found;
    const char* category;
    Tags tags;
  };
  // The order of the expected tags counts. A replaced tag keeps its place: a=1, b=2, a=3 ends as
  // a=3 before b=2. One member that is not a string spoils its whole object, so
  // {"@txid":42,"user":"kim"} adds no user tag and leaves the category alone.
  const std::vector<Case> cases = {
      {"txid member moves the pack",
       R"(12:00 INFO -- {"@txid":"42","user":"kim"} -- done)",
       true,
       "AppLog",
       {{"file", "/var/log/app.log"}, {"@txid", "42"}, {"user", "kim"}}},
      {"no txid keeps the category",
       R"(x -- {"user":"kim"} --)",
       true,
       "app.log",
       {{"file", "/var/log/app.log"}, {"user", "kim"}}},
      {"a member replaces the file tag",
       R"(-- {"file":"other"} --)",
       true,
       "app.log",
       {{"file", "other"}}},
      {"empty object still counts", "-- {} --", true, "app.log", {{"file", "/var/log/app.log"}}},
      {"numeric member gives nothing",
       R"(-- {"@txid":42,"user":"kim"} --)",
       false,
       "app.log",
       {{"file", "/var/log/app.log"}}},
      {"not an object", R"(-- {"a":"b"} x} --)", false, "app.log", {{"file", "/var/log/app.log"}}},
      {"repeated member keeps its last value",
       R"(-- {"a":"1","b":"2","a":"3"} --)",
       true,
       "app.log",
       {{"file", "/var/log/app.log"}, {"a", "3"}, {"b", "2"}}},
      {"no markers", R"({"a":"1"})", false, "app.log", {{"file", "/var/log/app.log"}}},
      {"empty text", "", false, "app.log", {{"file", "/var/log/app.log"}}},
      {"invalid UTF-8 read as U+FFFD",
       "-- {\"a\":\"x\xff\"} --",
       true,
       "app.log",
       {{"file", "/var/log/app.log"}, {"a", "x\xef\xbf\xbd"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pack::LogSinkPack p;
    EXPECT_EQ(Parse(c.text, p), c.found);
    EXPECT_EQ(p.Category, c.category);
    EXPECT_EQ(TagsOf(p), c.tags);
  }
  // A null pack gives false although the text matches.
  EXPECT_FALSE(ApplyAppLog(*slot.Current(), nullptr, "-- {} --", nullptr));
}

TEST_F(AppLogTest, EveryNonOverlappingMatchInOrder) {
  // A lazy pattern finds the two objects of one line; a failing one in between adds nothing.
  Apply([](config::Config& c) { c.AppLogPattern = R"(-- (\{.*?\}) --)"; });
  pack::LogSinkPack p;
  // The markers are doubled between objects because a match uses up its closing marker and the
  // next needs one to open. The object with the number fails without undoing the first or stopping
  // the third, which changes a from 1 to 9 in place and appends b.
  EXPECT_TRUE(Parse(R"(-- {"a":"1"} -- -- {"n":1} -- -- {"b":"2","a":"9"} --)", p));
  EXPECT_EQ(TagsOf(p), (Tags{{"file", "/var/log/app.log"}, {"a", "9"}, {"b", "2"}}));
}

TEST_F(AppLogTest, EmptyMatchesAndEmptyGroupsAddNothing) {
  // "(\{[^}]*\})?" matches empty between the objects: those matches have no group and are
  // skipped, and the objects around them are still found.
  Apply([](config::Config& c) { c.AppLogPattern = R"((\{[^}]*\})?)"; });
  pack::LogSinkPack p;
  // At x and y the match has no length, so the scan has to step forward by itself to reach the
  // second object.
  EXPECT_TRUE(Parse(R"({"a":"1"}xy{"b":"2"})", p));
  EXPECT_EQ(TagsOf(p), (Tags{{"file", "/var/log/app.log"}, {"a", "1"}, {"b", "2"}}));
  // A group that matched empty is not decoded.
  Apply([](config::Config& c) { c.AppLogPattern = "<(.*)>"; });
  pack::LogSinkPack q;
  // Two matches with nothing to decode count as not found, unlike the empty object {}, which does
  // count.
  EXPECT_FALSE(Parse("<> <>", q));
}

TEST_F(AppLogTest, DebugSwitchLogsDecodeErrors) {
  pack::LogSinkPack p;
  Parse(R"(-- {"n":1} --)", p);
  EXPECT_TRUE(lines.empty());
  Apply([](config::Config& c) { c.DebugLogSinkEnabled = true; });
  Parse(R"(-- {"n":1} --)", p);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("KX-ALP-39|Error :")) << lines[0];
  Apply([](config::Config&) {});
  // The config's DebugLogSinkEnabled arrives in the settings as DebugAppLogParser, and a config
  // without it switches the output off again.
  EXPECT_FALSE(slot.Current()->DebugAppLogParser);
}

TEST_F(AppLogTest, SettingsKeepTheLastValueInForce) {
  Apply([](config::Config& c) {
    c.TxIdTag = "tid";
    c.AppLogCategory = "Trx";
    c.AppLogPattern = R"(\[\[(\{.*\})\]\])";
    c.LogSendThreshold = 20;
  });
  pack::LogSinkPack p;
  EXPECT_TRUE(Parse(R"(x [[{"tid":"7"}]])", p));
  EXPECT_EQ(p.Category, "Trx");
  // Cleared keys, a threshold below 1 and a pattern that does not compile change nothing.
  Apply([](config::Config& c) {
    c.TxIdTag = "";
    c.AppLogCategory = "";
    c.AppLogPattern = "([";
    c.LogSendThreshold = 0;
  });
  // Taken once, so the checks below all look at the same settings.
  const auto s = slot.Current();
  EXPECT_EQ(s->TxIdTag, "tid");
  EXPECT_EQ(s->AppLogCategory, "Trx");
  EXPECT_EQ(s->AppLogPattern->pattern(), R"(\[\[(\{.*\})\]\])");
  EXPECT_EQ(s->LogSendThreshold, 20);
  pack::LogSinkPack q;
  // Parse starts the pack in app.log, so Trx shows that the earlier tid, category and pattern
  // still work together.
  EXPECT_TRUE(Parse(R"([[{"tid":"8","@txid":"1"}]])", q));
  EXPECT_EQ(q.Category, "Trx");
  EXPECT_TRUE(Matches("a [[{}]] b"));
  // The configured pattern replaces the built-in one, so the former markers no longer match.
  EXPECT_FALSE(Matches(R"(-- {"a":"1"} --)"));
}

TEST_F(AppLogTest, BuiltInPatternIsGreedyAndStopsAtLineEnds) {
  EXPECT_TRUE(Matches(R"(a -- {"x":"1"} -- b)"));
  // The dot does not cross a line feed, so an object spread over two lines is not seen.
  EXPECT_FALSE(Matches("-- {\"x\":\n\"1\"} --"));
  // Greedy: two objects on one line form one group that does not decode.
  pack::LogSinkPack p;
  EXPECT_FALSE(Parse(R"(-- {"a":"1"} -- -- {"b":"2"} --)", p));
}

}  // namespace
}  // namespace tarvek::agent::logsink::watch
