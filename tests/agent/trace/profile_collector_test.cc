/*
 * Checks how the normal, circular and large collectors number, nest, order and limit the steps of
 * a transaction. A step goes in either whole, through Add, AddHeavy or AddTail, or as a Push and
 * Pop pair that makes it the parent of steps added in between. The normal collector drops what
 * exceeds its limits, the circular one overwrites its oldest steps, and the large one hands full
 * chunks to a sink. The last tests cover the factory and the reuse of a collector through
 * ResetFor.
 */
#include "agent/trace/profile_collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "common/lang/step/sql_step_x.h"
#include "common/util/dateutil/clock.h"

namespace tarvek::agent::trace {
namespace {

// Makes a step without index or parent, leaving both for the collector to assign.
step::StepPtr S(int32_t elapsed = 0, int32_t start = 0) {
  auto s = std::make_shared<step::SqlStepX>();
  s->Elapsed = elapsed;
  s->SetStartTime(start);
  return s;
}

// A step the language side placed itself.
step::StepPtr Placed(int32_t index, int32_t parent, int32_t start = 0) {
  auto s = S(0, start);
  s->SetIndex(index);
  s->SetParent(parent);
  s->SetTrue(step::kOptIndexSupplied);
  return s;
}

// Lists the indexes in the order of the steps, so one comparison checks both numbering and order.
std::vector<int32_t> Indexes(const StepList& steps) {
  std::vector<int32_t> out;
  for (const auto& s : steps) out.push_back(s->GetIndex());
  return out;
}

// Fields not set here, such as `heavy_time`, keep their defaults.
CollectorLimits Limits(int32_t normal = 800, int32_t heavy = 1000, int32_t max = 1024,
                       int16_t app_type = 3) {
  CollectorLimits l;
  l.normal = normal;
  l.heavy = heavy;
  l.max = max;
  l.app_type = app_type;
  return l;
}

// Stores a chunk before answering, so a test can inspect even the chunks it refuses.
class Sink final : public StepSplitSink {
 public:
  bool Offer(std::unique_ptr<StepSplit> chunk) override {
    offered.push_back(std::move(chunk));
    return accept;
  }
  bool accept = true;
  std::vector<std::unique_ptr<StepSplit>> offered;
};

TEST(ProfileNormalCollectorTest, StepsWithOneStartTimeKeepTheirArrivalOrder) {
  ProfileNormalCollector c(Limits(800, 1000, 1024, /*app_type=*/3));
  // Elapsed doubles as an arrival stamp: start time 0 gets 0, 2, 4 and so on, start time 1 gets 1,
  // 3, 5. Each group stays ascending only if ordering by start time is stable. All 200 steps fit
  // below the normal count, so none is dropped for being fast.
  for (int i = 0; i < 200; ++i) c.Add(S(/*elapsed=*/i, /*start=*/i % 2));
  std::vector<int32_t> evens, odds;
  for (const auto& s : c.GetSteps())
    (s->GetStartTime() == 0 ? evens : odds).push_back(s->GetElapsed());
  ASSERT_EQ(evens.size(), 100u);
  EXPECT_TRUE(std::is_sorted(evens.begin(), evens.end()));
  EXPECT_TRUE(std::is_sorted(odds.begin(), odds.end()));
}

TEST(ProfileNormalCollectorTest, NormalThenSlowThenHeavyUpToTheMaximum) {
  ProfileNormalCollector c(Limits());
  for (int i = 0; i < 800; ++i) c.Add(S(1));
  EXPECT_EQ(c.GetSteps().size(), 800u);
  c.Add(S(50));  // past the normal count and fast: dropped
  c.Add(S(100));
  EXPECT_EQ(c.GetSteps().size(), 801u);
  // With 801 steps stored, 199 of these 300 fit below the heavy count of 1000 and the rest are
  // dropped. Of the 30 heavy steps that follow, 24 fit below 1024.
  for (int i = 0; i < 300; ++i) c.Add(S(500));
  EXPECT_EQ(c.GetSteps().size(), 1000u) << "slow steps stop at the heavy count";
  for (int i = 0; i < 30; ++i) c.AddHeavy(S(0));
  EXPECT_EQ(c.GetSteps().size(), 1024u) << "heavy steps stop at the maximum";
  c.AddTail(S(0));
  EXPECT_EQ(c.GetSteps().size(), 1024u);
  EXPECT_TRUE(c.HasStep());
  EXPECT_EQ(c.GetSplitCount(), 0);
}

TEST(ProfileNormalCollectorTest, NumberingKeepsPlacedStepsAndContinuesFromThem) {
  ProfileNormalCollector c(Limits(800, 1000, 1024, 4));
  c.Add(S());
  c.Add(Placed(7, 3));
  const auto next = S();
  c.Add(next);
  const StepList steps = c.GetSteps();
  // The first step gets 0, the placed one keeps 7, and numbering goes on at 8 rather than 1, so no
  // index is given twice.
  EXPECT_EQ(Indexes(steps), (std::vector<int32_t>{0, 7, 8}));
  EXPECT_EQ(steps[1]->GetParent(), 3);
  // The placed step was added, not pushed, so no step is open and the parent is -1.
  EXPECT_EQ(next->GetParent(), -1);
}

// Types 4 and 10 keep the language side's order; other types go by start time and are
// renumbered, their parents left as they were.
TEST(ProfileNormalCollectorTest, GetStepsOrderDependsOnTheApplicationType) {
  struct Case {
    int16_t app_type;
    std::vector<int32_t> indexes;  // of the steps placed 3, 1, 2 (start times 10, 30, 20)
    // Parents tell which step stands where once the indexes are rewritten. For type 2 the start
    // times 10, 20, 30 put the steps placed 3, 2, 1 in that order, hence parents 13, 12, 11 under
    // the new indexes 0, 1, 2.
    std::vector<int32_t> parents;
  };
  for (const Case& c : {Case{4, {1, 2, 3}, {11, 12, 13}}, Case{10, {1, 2, 3}, {11, 12, 13}},
                        Case{2, {0, 1, 2}, {13, 12, 11}}}) {
    SCOPED_TRACE(c.app_type);
    ProfileNormalCollector col(Limits(800, 1000, 1024, c.app_type));
    col.Add(Placed(3, 13, 10));
    col.Add(Placed(1, 11, 30));
    col.Add(Placed(2, 12, 20));
    const StepList steps = col.GetSteps();
    EXPECT_EQ(Indexes(steps), c.indexes);
    std::vector<int32_t> parents;
    for (const auto& s : steps) parents.push_back(s->GetParent());
    EXPECT_EQ(parents, c.parents);
  }
}

TEST(ProfileNormalCollectorTest, PushAndPopNestAndADroppedPushIsKeptWhenSlow) {
  ProfileNormalCollector c(Limits(2, 4, 8));
  const auto outer = S();
  // A push below the normal count stores the step at once with index 0, so `outer` and `inner`
  // together fill the normal count of 2.
  c.Push(outer);
  const auto inner = S();
  c.Add(inner);
  EXPECT_EQ(inner->GetParent(), 0);
  c.Pop(outer);
  const auto after = S();
  c.Add(after);  // the third step: beyond the normal count of 2 and fast
  EXPECT_EQ(c.GetSteps().size(), 2u);

  // Push goes by the count alone, even though the elapsed time is already set here; Pop is where
  // 150 gets the step stored and 10 leaves it out.
  const auto late = S(150);
  c.Push(late);  // beyond the normal count: marked dropped, not stored
  EXPECT_TRUE(late->GetDrop());
  EXPECT_EQ(c.GetSteps().size(), 2u);
  c.Pop(late);  // slow and below the heavy count: stored now
  EXPECT_EQ(c.GetSteps().size(), 3u);
  const auto fast = S(10);
  c.Push(fast);
  c.Pop(fast);
  EXPECT_EQ(c.GetSteps().size(), 3u);
}

TEST(ProfileNormalCollectorTest, LastStepsAndErrorSteps) {
  ProfileNormalCollector c(Limits());
  for (int i = 0; i < 3; ++i) c.Add(S());
  EXPECT_EQ(Indexes(c.GetStep4Error()), (std::vector<int32_t>{0, 1, 2}));
  for (int i = 0; i < 5; ++i) c.Add(S());
  // At most the last five steps are returned, oldest first: all three above, and 3 to 7 of the
  // eight here. A negative count gives an empty list.
  EXPECT_EQ(Indexes(c.GetStep4Error()), (std::vector<int32_t>{3, 4, 5, 6, 7}));
  EXPECT_TRUE(c.GetLastSteps(-1).empty());
  EXPECT_FALSE(ProfileNormalCollector(Limits()).HasStep());
}

TEST(ProfileCircularCollectorTest, KeepsTheNewestOldestFirst) {
  ProfileCircularCollector c(Limits());
  std::vector<step::StepPtr> all;
  // One step more than the ring holds, so step 0 is overwritten. Indexes keep counting past the
  // ring size, which is why the newest is 1024.
  for (int i = 0; i < 1025; ++i) {
    all.push_back(S());
    c.Add(all.back());
  }
  const StepList steps = c.GetSteps();
  ASSERT_EQ(steps.size(), 1024u);
  EXPECT_EQ(steps.front(), all[1]);
  EXPECT_EQ(steps.back(), all[1024]);
  EXPECT_EQ(Indexes(c.GetLastSteps(5)), (std::vector<int32_t>{1020, 1021, 1022, 1023, 1024}));
}

TEST(ProfileCircularCollectorTest, ASmallRingRepeatsStepsAndPushSetsTheParent) {
  ProfileCircularCollector c(Limits(800, 1000, 3));
  const auto outer = S();
  c.Push(outer);
  const auto inner = S();
  c.AddHeavy(inner);
  EXPECT_EQ(inner->GetParent(), 0);
  c.Pop(outer);
  c.AddTail(S());
  c.Add(S());  // wraps: the ring holds 1, 2, 3
  EXPECT_EQ(Indexes(c.GetSteps()), (std::vector<int32_t>{1, 2, 3}));
  // Asking for more steps than the ring holds goes round it again: backwards from the newest that
  // is 3, 2, 1, 3, 2, returned oldest first. A caller can therefore get the same step twice.
  EXPECT_EQ(Indexes(c.GetLastSteps(5)), (std::vector<int32_t>{2, 3, 1, 2, 3}));
}

TEST(ProfileLargeCollectorTest, ShipsEachFullChunkBeforeTheNextStep) {
  dateutil::ManualClock clock(1'700'000'000'000);
  // The server delta is shared by the whole process and is added to the clock's time in the chunk.
  // It is set back to 0 below so that it does not shift times in other tests.
  dateutil::SetServerDelta(250);
  Sink sink;
  int64_t txid = 41;
  ProfileLargeCollector c(
      Limits(), [&txid] { return txid; }, &sink, &clock);
  std::vector<step::StepPtr> all;
  for (int i = 0; i < 1024; ++i) {
    all.push_back(S());
    c.Add(all.back());
  }
  // A full chunk stays in the collector until another step arrives; that step then starts the next
  // chunk, with numbering continuing at 1024.
  EXPECT_TRUE(sink.offered.empty());
  txid = 42;  // read when the chunk leaves
  c.Add(S());
  dateutil::SetServerDelta(0);
  ASSERT_EQ(sink.offered.size(), 1u);
  const StepSplit& chunk = *sink.offered[0];
  EXPECT_EQ(chunk.Inx, 0);
  EXPECT_EQ(chunk.Txid, 42);
  EXPECT_EQ(chunk.Time, 1'700'000'000'250);
  ASSERT_EQ(chunk.Steps.size(), 1024u);
  EXPECT_EQ(chunk.Steps.front(), all.front());
  EXPECT_EQ(c.GetSplitCount(), 1);
  EXPECT_EQ(Indexes(c.GetSteps()), (std::vector<int32_t>{1024}));
}

TEST(ProfileLargeCollectorTest, ARefusedChunkIsLostAndCounted) {
  dateutil::ManualClock clock(1);
  Sink sink;
  sink.accept = false;
  ProfileLargeCollector c(
      Limits(800, 1000, 2), [] { return int64_t{7}; }, &sink, &clock);
  // With two steps to a chunk, step 2 ships 0 and 1, and step 4 ships 2 and 3. The refusals
  // neither bring steps back nor stop the chunk number from advancing.
  for (int i = 0; i < 5; ++i) c.Add(S());
  EXPECT_EQ(sink.offered.size(), 2u);
  EXPECT_EQ(c.GetSplitCount(), 2);
  EXPECT_EQ(sink.offered[1]->Inx, 1);
  EXPECT_EQ(Indexes(c.GetSteps()), (std::vector<int32_t>{4}));
}

TEST(ProfileLargeCollectorTest, APushedStepEntersTheChunkWhenPopped) {
  dateutil::ManualClock clock(1);
  Sink sink;
  ProfileLargeCollector c(
      Limits(), [] { return int64_t{7}; }, &sink, &clock);
  const auto outer = S();
  c.Push(outer);
  // An open step is missing from GetSteps but still counts for HasStep. It has its index already,
  // since `inner` gets 0 as its parent.
  EXPECT_TRUE(c.GetSteps().empty());
  EXPECT_TRUE(c.HasStep());
  const auto inner = S();
  c.Add(inner);
  EXPECT_EQ(inner->GetParent(), 0);
  c.Pop(outer);
  // `inner` comes first because it entered the chunk before `outer` was popped.
  EXPECT_EQ(c.GetSteps(), (StepList{inner, outer}));
}

// A maximum below 1 gives every collector one slot.
TEST(ProfileCollectorTest, AMaximumBelowOneGivesOneSlot) {
  ProfileNormalCollector normal(Limits(0, 0, 0));
  normal.Add(S(1000));
  normal.AddHeavy(S());
  normal.AddHeavy(S());
  EXPECT_EQ(normal.GetSteps().size(), 1u);

  ProfileCircularCollector ring(Limits(0, 0, -5));
  for (int i = 0; i < 3; ++i) ring.Add(S());
  EXPECT_EQ(Indexes(ring.GetSteps()), (std::vector<int32_t>{2}));

  dateutil::ManualClock clock(1);
  Sink sink;
  ProfileLargeCollector large(
      Limits(0, 0, 0), [] { return int64_t{1}; }, &sink, &clock);
  // With one slot each new step ships the one before it, so three steps give two chunks and the
  // last is still held.
  for (int i = 0; i < 3; ++i) large.Add(S());
  EXPECT_EQ(sink.offered.size(), 2u);
}

TEST(ProfileCollectorTest, FactoryModes) {
  // Modes 3 and 4 are bound to the sinks given here; tests/agent/trace/split_collector_test.cc
  // covers them.
  const CollectorBinding none;
  EXPECT_NE(dynamic_cast<ProfileCircularCollector*>(NewProfileCollector(2, Limits(), none).get()),
            nullptr);
  // Mode 99 shows that an unknown mode falls back to the normal collector.
  for (int32_t mode : {1, 0, 99}) {
    EXPECT_NE(
        dynamic_cast<ProfileNormalCollector*>(NewProfileCollector(mode, Limits(), none).get()),
        nullptr)
        << mode;
  }
}

// A normal collector empties itself for the next transaction only under the mode and limits it was
// made for; emptied, it numbers and nests from the start again.
TEST(ProfileCollectorTest, ANormalCollectorResetsOnlyForItsOwnModeAndLimits) {
  ProfileNormalCollector c(Limits(2, 3, 4));
  const step::StepPtr open = S(0, 1);
  c.Push(open);
  c.Add(S(0, 2));
  c.Add(S(50, 3));  // beyond `normal`: dropped
  // Another kind of collector, or other limits: refused, the steps left as they are.
  const std::vector<std::pair<int32_t, CollectorLimits>> refused = {
      {2, Limits(2, 3, 4)}, {3, Limits(2, 3, 4)}, {4, Limits(2, 3, 4)},    {1, Limits(9, 3, 4)},
      {1, Limits(2, 9, 4)}, {1, Limits(2, 3, 9)}, {1, Limits(2, 3, 4, 4)},
  };
  // The first three entries change only the mode; the others keep mode 1 and change one limit
  // each: normal, heavy, maximum and application type.
  for (const auto& [mode, limits] : refused) {
    EXPECT_FALSE(c.ResetFor(mode, limits)) << mode;
    EXPECT_EQ(c.GetSteps().size(), 2u) << mode;
  }
  CollectorLimits slow = Limits(2, 3, 4);
  slow.heavy_time = 7;
  // Mode 0 is accepted just below with the original limits, so this refusal comes from
  // `heavy_time` alone.
  EXPECT_FALSE(c.ResetFor(0, slow));

  ASSERT_TRUE(c.ResetFor(0, Limits(2, 3, 4)));
  EXPECT_FALSE(c.HasStep());
  c.Add(S(0, 5));
  const StepList steps = c.GetSteps();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0]->GetIndex(), 0);
  EXPECT_EQ(steps[0]->GetParent(), -1);  // the open step of the last transaction is gone
  // A circular collector refuses even its own mode and limits, so a caller needs a new one for the
  // next transaction.
  EXPECT_FALSE(NewProfileCollector(2, Limits(), CollectorBinding{})->ResetFor(2, Limits()));
}

}  // namespace
}  // namespace tarvek::agent::trace
