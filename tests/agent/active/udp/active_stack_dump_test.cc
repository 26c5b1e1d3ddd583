/*
 * Exercises ActiveStackDump one turn at a time through Walk() and as a background task through
 * Start(), recording the commands and log lines it produces. A turn sends one command per chosen
 * transaction, carrying its thread id and then its transaction id. The remaining tests pin the
 * pause between turns and the application types for which the task starts.
 */
#include "agent/active/udp/active_stack_dump.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/base/mutex.h"
#include "tests/agent/active/active_fixture.h"

namespace tarvek::agent::active::udp {
namespace {

// In the task test the dump's thread fills these lists while the test reads them, so both are
// guarded by the mutex.
struct Sent {
  Mutex mu;
  std::vector<std::string> commands GUARDED_BY(mu);
  std::vector<std::string> lines GUARDED_BY(mu);
};

// The options keep a pointer to f.env and a reference to `sent`. Both must outlive the dump, so
// the tests declare them before it.
ActiveStackDump::Options OptionsFor(testing::ActiveFixture& f, Sent& sent) {
  return ActiveStackDump::Options{
      .env = &f.env,
      .send_session =
          [&sent](int32_t code, int64_t id, std::span<const int64_t> numbers) {
            // A command reads "code,id," followed by each number and a space, so thread 9 in
            // transaction 5 gives "0,0,9 5 ".
            std::string text = std::to_string(code) + "," + std::to_string(id) + ",";
            for (int64_t n : numbers) text += std::to_string(n) + " ";
            MutexLock l(sent.mu);
            sent.commands.push_back(text);
          },
      .print =
          [&sent](std::string_view code, std::string_view text) {
            MutexLock l(sent.mu);
            sent.lines.push_back(std::string(code) + " " + std::string(text));
          },
  };
}

TEST(ActiveStackDumpTest, AsksTheFirstCountTransactionsInTableOrder) {
  struct Case {
    const char* name;
    bool enabled;
    int32_t count;
    size_t asked;
  };
  for (const Case& c :
       {Case{"120 open, count 50", true, 50, 50}, Case{"disabled", false, 50, 0},
        Case{"count 0", true, 0, 0}, Case{"count above the open", true, 500, 120}}) {
    SCOPED_TRACE(c.name);
    testing::ActiveFixture f([&c](config::Config& conf) {
      conf.ActiveStackEnabled = c.enabled;
      conf.ActiveStackCount = c.count;
    });
    // Thread ids run from 1 to 120 and transaction ids from 1001 to 1120, so swapped numbers in a
    // command cannot go unnoticed.
    for (int64_t id = 1; id <= 120; ++id) f.Open(1000 + id)->ThreadId = id;
    Sent sent;
    ActiveStackDump dump(OptionsFor(f, sent));
    dump.Walk();
    MutexLock l(sent.mu);
    ASSERT_EQ(sent.commands.size(), c.asked);
    for (size_t i = 0; i < c.asked; ++i) {
      EXPECT_EQ(sent.commands[i],
                "0,0," + std::to_string(i + 1) + " " + std::to_string(1001 + i) + " ");
    }
  }
}

// The setting is in seconds and the result in milliseconds, with a floor of 2000 that also catches
// zero and negative settings: -4 gives 2000, 10 gives 10000.
TEST(ActiveStackDumpTest, PaceIsAtLeastTwoSeconds) {
  for (const auto& [second, ms] : std::vector<std::pair<int32_t, int64_t>>{
           {1, 2000}, {0, 2000}, {-4, 2000}, {2, 2000}, {10, 10000}}) {
    testing::ActiveFixture f([second](config::Config& conf) { conf.ActiveStackSecond = second; });
    Sent sent;
    EXPECT_EQ(ActiveStackDump(OptionsFor(f, sent)).PaceMs(), ms) << second;
  }
}

TEST(ActiveStackDumpTest, RunsForEveryApplicationTypeButFourEightTwentyOneAndTwentyThree) {
  for (const int16_t type : {0, 1, 2, 3, 5, 7, 9, 20, 22, 24, 30}) {
    EXPECT_TRUE(StartsActiveStack(type)) << type;
  }
  for (const int16_t type : {4, 8, 21, 23}) EXPECT_FALSE(StartsActiveStack(type)) << type;
}

// The task waits on the fixture's manual clock, so its turns pass in no real time; a fault in one
// turn is logged and the next turn runs.
TEST(ActiveStackDumpTest, TaskSleepsOnTheClockAndGoesOnAfterAFault) {
  testing::ActiveFixture f([](config::Config& conf) { conf.ActiveStackSecond = 1; });
  f.Open(5)->ThreadId = 9;
  const int64_t start = f.trace.clock.SystemNow();
  Sent sent;
  std::atomic<int> calls{0};
  ActiveStackDump::Options options = OptionsFor(f, sent);
  // A copy of the recording callback, taken before the member is replaced, so the wrapper can pass
  // calls on to it.
  auto record = options.send_session;
  options.send_session = [&calls, record](int32_t code, int64_t id,
                                          std::span<const int64_t> numbers) {
    // The first call throws before it records anything, so the first stored command comes from the
    // second turn.
    if (calls.fetch_add(1) == 0) throw std::runtime_error("socket gone");
    record(code, id, numbers);
  };
  ActiveStackDump dump(options);
  dump.Start();
  dump.Start();  // once only
  // Polls in real time for at least 500 × 2 ms = 1 s before giving up, and leaves as soon as the
  // third call has begun.
  for (int i = 0; i < 500 && calls.load() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_GE(calls.load(), 3);
  // One transaction is open, so three calls mean three turns and at least 6000 ms on the manual
  // clock, although the setting asks for 1 s.
  EXPECT_GE(f.trace.clock.SystemNow() - start, 3 * 2000) << "each turn first waits 2 s";
  // The task may still be recording. Declared after `dump`, this lock is released before the dump
  // is destroyed, so the task is not left waiting for it.
  MutexLock l(sent.mu);
  ASSERT_FALSE(sent.lines.empty());
  EXPECT_EQ(sent.lines[0], "KX111 DodaActiveStackDump Recover socket gone");
  // The third call begins only after the second has been recorded, so there is a first command to
  // read.
  EXPECT_EQ(sent.commands[0], "0,0,9 5 ");
}

}  // namespace
}  // namespace tarvek::agent::active::udp
