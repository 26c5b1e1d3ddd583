/*
 * Checks how "name version" lines turn into a map from module name to version, and how a channel
 * gathers such answers. Send queues one answer without waiting for a reader; Collect lets a fixed
 * window pass and returns what arrived as one merged map. A manual clock makes the window pass
 * without real time, except in the last test, which runs real threads on the system clock.
 */
#include "agent/dotnet/module_dependency.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/util/dateutil/clock.h"

namespace tarvek::agent::dotnet {
namespace {

using Modules = std::map<std::string, std::string>;

TEST(ModuleDepParseTest, LinesToModules) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    Modules want;
  };
  // Each blank ends a field; the first two fields are name and version. "Example.Lib  1.2.3"
  // splits into "Example.Lib", "" and "1.2.3", so the version is empty, while " C 3" puts "" in
  // the name and "C" in the version.
  const Case cases[] = {
      {"two modules",
       {"Example.Lib 1.2.3", "Other.Lib 4.5"},
       {{"Example.Lib", "1.2.3"}, {"Other.Lib", "4.5"}}},
      {"no version is ignored", {"Example.Lib"}, {}},
      {"two blanks give an empty version", {"Example.Lib  1.2.3"}, {{"Example.Lib", ""}}},
      {"further fields ignored", {"A 1 extra fields"}, {{"A", "1"}}},
      {"later line replaces", {"A 1", "A 2"}, {{"A", "2"}}},
      {"empty line and trailing blank", {"", "B "}, {{"B", ""}}},
      {"leading blank gives an empty name", {" C 3"}, {{"", "C"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseModuleLines(c.lines).Modules, c.want);
  }
}

TEST(ModuleDepChannelTest, CollectMergesQueuedAnswersAndTakesTheWholeWindow) {
  dateutil::ManualClock clock(1000);
  ModuleDependencyChannel chan(&clock);
  EXPECT_TRUE(chan.Send({"A 1", "B 1"}));
  EXPECT_TRUE(chan.Send({}));  // an empty answer is offered too
  EXPECT_TRUE(chan.Send({"B 2"}));
  EXPECT_EQ(chan.Collect(), (Modules{{"A", "1"}, {"B", "2"}}));  // newer version wins
  // All answers were queued before the call, yet the clock still moves by the full window: Collect
  // does not return early.
  EXPECT_EQ(clock.SystemNow(), 1000 + ModuleDependencyChannel::kCollectMs);
  EXPECT_EQ(chan.Size(), 0);

  // Nothing arrives: an empty map after the window.
  EXPECT_TRUE(chan.Collect().empty());
  EXPECT_EQ(clock.SystemNow(), 1000 + 2 * ModuleDependencyChannel::kCollectMs);
}

TEST(ModuleDepChannelTest, The101stAnswerIsDropped) {
  dateutil::ManualClock clock;
  ModuleDependencyChannel chan(&clock);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(chan.Send({"M" + std::to_string(i) + " 1"}));
  }
  // Nothing has collected yet, so the 100 earlier answers still fill the queue and Send reports
  // false instead of blocking.
  EXPECT_FALSE(chan.Send({"Late 1"}));
  const Modules got = chan.Collect();
  EXPECT_EQ(got.size(), 100u);
  EXPECT_EQ(got.count("Late"), 0u);
  EXPECT_EQ(got.at("M99"), "1");
}

TEST(ModuleDepChannelDeathTest, TheClockIsRequired) {
  EXPECT_DEATH({ ModuleDependencyChannel chan(nullptr); },
               "ModuleDependencyChannel without a clock");
}

// Answers offered from several tasks while two collections overlap: each answer is taken once,
// so the two results together hold every module and none twice.
TEST(ModuleDepConcurrentTest, OverlappingCollectionsShareTheAnswers) {
  ModuleDependencyChannel chan(&dateutil::SystemClock(), 300);
  Modules first, second;
  std::thread c1([&] { first = chan.Collect(); });
  std::thread c2([&] { second = chan.Collect(); });
  // The 80 answers stay below the queue's limit of 100, so none can be refused, however late the
  // collectors run. Names run from S0-0 to S3-19 without repeats, so map sizes count answers.
  constexpr int kSenders = 4, kPerSender = 20;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&chan, s] {
      for (int i = 0; i < kPerSender; ++i) {
        chan.Send({"S" + std::to_string(s) + "-" + std::to_string(i) + " v"});
      }
    });
  }
  for (std::thread& t : senders) t.join();
  c1.join();
  c2.join();
  EXPECT_EQ(first.size() + second.size(), static_cast<size_t>(kSenders * kPerSender));
  // The sum alone would still be 80 if one answer were lost and another taken twice, so the
  // overlap is checked too.
  for (const auto& [name, version] : first) EXPECT_EQ(second.count(name), 0u) << name;
}

}  // namespace
}  // namespace tarvek::agent::dotnet
