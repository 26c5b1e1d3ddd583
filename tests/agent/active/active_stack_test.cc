/*
 * Checks how a stack text with one frame per line becomes a list of hashes, and how one sample
 * becomes both a sent pack and a profile step. The tests open transactions in an ActiveFixture,
 * whose manual clock lets elapsed times be compared exactly. The first test pins the order, depth
 * and blank-line rules of CallStackOf. The later ones push whole samples through SendActiveStack
 * or SendActiveStack1 and compare packs and steps position by position, since both must come from
 * the same sample.
 */
#include "agent/active/active_stack.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/lang/pack/udp/active_packs.h"
#include "common/lang/pack/udp/tx_start_end_packs.h"
#include "common/lang/step/active_stack_step.h"
#include "common/util/hash/hash.h"
#include "tests/agent/active/active_fixture.h"

namespace tarvek::agent::active {
namespace {

// Frames are numbered from 1, so a cut or an order that goes wrong shows in the text of the first
// differing entry.
std::vector<std::string> Lines(int n) {
  std::vector<std::string> lines;
  for (int i = 1; i <= n; ++i) lines.push_back("frame" + std::to_string(i) + "()");
  return lines;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

// Keeps the input order, so comparing the result with a CallStack checks the order of the entries
// as well as their content.
std::vector<int32_t> Hashes(const std::vector<std::string>& lines) {
  std::vector<int32_t> out;
  for (const std::string& l : lines) out.push_back(hash::HashStr(l));
  return out;
}

TEST(CallStackTest, OrderDepthAndEmptyLinesByCase) {
  const std::vector<std::string> eighty = Lines(80);
  const std::vector<std::string> first50(eighty.begin(), eighty.begin() + 50);
  // The cut comes before the reversal: this runs from frame50() down to frame1(), not from
  // frame80() down to frame31().
  const std::vector<std::string> first50_last_first(first50.rbegin(), first50.rend());
  struct Case {
    const char* name;
    int16_t app_type;
    int32_t depth;
    std::string stack;
    std::vector<std::string> expected;  // the lines, in entry order
  };
  // An empty text and a text of line breaks only are different cases: the first keeps its one
  // empty line as an entry, the second gives no entry.
  const std::vector<Case> cases = {
      {"type 4 runs forward", 4, 50, Join(eighty), first50},
      {"type 21 runs forward", 21, 50, Join(eighty), first50},
      {"type 3: first 50, last first", 3, 50, Join(eighty), first50_last_first},
      {"type 10 is not forward", 10, 50, Join(eighty), first50_last_first},
      {"empty lines are skipped", 4, 50, "a\n\n\nb\n", {"a", "b"}},
      {"an empty text is one empty line", 3, 50, "", {""}},
      {"only line breaks: no entry", 3, 50, "\n\n\n", {}},
      {"depth 0: no entry", 4, 0, "a\nb", {}},
      {"negative depth counts as 0", 4, -3, "a\nb", {}},
      {"depth above the lines", 3, 50, "a\nb\nc", {"c", "b", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ActiveFixture f([&c](config::Config& conf) {
      conf.AppType = c.app_type;
      conf.TraceActiveCallstackDepth = c.depth;
    });
    const CallStack cs = CallStackOf(f.env, c.stack);
    EXPECT_EQ(cs.hashes, Hashes(c.expected));
    // The stack hash is the XOR of the entry hashes, so forward and reversed stacks of the same
    // frames share it, and a stack without entries has 0.
    int32_t x = 0;
    for (int32_t h : cs.hashes) x ^= h;
    EXPECT_EQ(cs.hash, x);
    // Each kept line is also registered as a hash text, in entry order. A wrong count must end the
    // test here, because the loop indexes Texts().
    ASSERT_EQ(f.Texts().size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(f.Texts()[i], (trace::testing::HashText{7, cs.hashes[i], c.expected[i]}));
    }
  }
}

// Picks out the stack steps in profile order and passes over other kinds, so that step i can be
// set beside pack i.
std::vector<std::shared_ptr<step::ActiveStackStep>> StackSteps(trace::TraceContext& ctx) {
  std::vector<std::shared_ptr<step::ActiveStackStep>> out;
  for (const step::StepPtr& s : ctx.Profile->GetSteps()) {
    if (auto a = std::dynamic_pointer_cast<step::ActiveStackStep>(s)) out.push_back(a);
  }
  return out;
}

TEST(SendActiveStackTest, EachSampleGivesAPackAndAStepWithTheSameFreshSeq) {
  testing::ActiveFixture f;
  // The transaction has already run 1500 ms when it opens. The first sample therefore sees 1500,
  // and the second, after Advance(500), sees 2000.
  trace::TraceContextPtr ctx = f.Open(77, 1500);
  ctx->ServiceHash = 4242;
  SendActiveStack(f.env, 77, "a()\nb()\n");
  f.trace.clock.Advance(500);
  SendActiveStack(f.env, 77, "a()\nb()\n");

  const auto packs = f.Stacks();
  const auto steps = StackSteps(*ctx);
  ASSERT_EQ(packs.size(), 2u);
  ASSERT_EQ(steps.size(), 2u);
  // The two texts are identical, so this shows that the sequence belongs to the sample and is not
  // derived from the stack.
  EXPECT_NE(packs[0]->Seq, packs[1]->Seq);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(packs[i]->Seq, steps[i]->Seq);
    EXPECT_EQ(packs[i]->ProfileSeq, 77);
    EXPECT_EQ(packs[i]->Service, 4242);
    EXPECT_EQ(packs[i]->Elapsed, 1500 + 500 * static_cast<int32_t>(i));
    // Now() is read after both samples, so the first pack must lie 500 ms back: i = 0 expects
    // Now() - 500 and i = 1 expects Now().
    EXPECT_EQ(packs[i]->GetTime(), f.trace.clock.Now() - 500 * (1 - static_cast<int64_t>(i)));
    EXPECT_EQ(steps[i]->GetStartTime(), packs[i]->Elapsed);
    EXPECT_TRUE(steps[i]->HasCallstack);
    EXPECT_FALSE(steps[i]->IsTrue(step::kOptIndexSupplied));
    // The fixture's application type is left unchanged here and stores the last line first, so a,
    // b in the text becomes b, a.
    EXPECT_EQ(packs[i]->CallStack,
              (std::vector<int32_t>{hash::HashStr("b()"), hash::HashStr("a()")}));
    EXPECT_EQ(packs[i]->CallStackHash, hash::HashStr("a()") ^ hash::HashStr("b()"));
  }
  EXPECT_EQ(ctx->ProfileActive, 2);
}

TEST(SendActiveStackTest, PushedSampleTakesThePacketsTimeAndPlace) {
  // Type 4: the profile keeps the indexes the language side gives.
  testing::ActiveFixture f([](config::Config& conf) { conf.AppType = 4; });
  trace::TraceContextPtr ctx = f.Open(9);
  const int64_t start = ctx->StartTime;
  struct Case {
    int32_t index, parent;
    bool placed;
  };
  // Index 3 with parent 1 must be kept as given and flagged as supplied; -1 for both must leave
  // the flag off.
  for (const Case& c : {Case{3, 1, true}, Case{-1, -1, false}}) {
    auto packet = std::make_shared<pack::udp::UdpActiveStackPack1>();
    packet->Txid = 9;
    // The clock is not advanced in this test, so an elapsed time of 700 can only come from the
    // packet's own time less StartTime.
    packet->Time = start + 700;
    packet->Index = c.index;
    packet->Parent = c.parent;
    packet->Stack = "";
    SendActiveStack1(f.env, *packet);
  }
  const auto packs = f.Stacks();
  const auto steps = StackSteps(*ctx);
  ASSERT_EQ(packs.size(), 2u);
  ASSERT_EQ(steps.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(packs[i]->GetTime(), start + 700);
    EXPECT_EQ(packs[i]->Elapsed, 700);
    EXPECT_EQ(packs[i]->CallStack, std::vector<int32_t>{0}) << "an empty stack is one entry, 0";
    EXPECT_EQ(packs[i]->CallStackHash, 0);
  }
  EXPECT_TRUE(steps[0]->IsTrue(step::kOptIndexSupplied));
  EXPECT_EQ(steps[0]->GetIndex(), 3);
  EXPECT_EQ(steps[0]->GetParent(), 1);
  EXPECT_FALSE(steps[1]->IsTrue(step::kOptIndexSupplied));
}

TEST(SendActiveStackTest, NoTransactionNoPackNoStep) {
  testing::ActiveFixture f;
  trace::TraceContextPtr ended = f.Open(5);
  // `ended` still holds the context after its removal from the table, which lets the checks below
  // look at its profile.
  f.trace.contexts.RemoveContext(5);  // ended meanwhile
  SendActiveStack(f.env, 5, "a()\n");
  SendActiveStack(f.env, 6, "a()\n");  // never seen
  auto sample = std::make_shared<pack::udp::UdpActiveStackPack1>();
  sample->Txid = 5;
  SendActiveStack1(f.env, *sample);
  f.Open(7);
  // Transaction 7 is open, so only the pack's type can keep this one from being handled as a
  // sample.
  auto other = pack::udp::NewUdpTxStartPack();  // not a stack sample
  other->Txid = 7;
  SendActiveStack1(f.env, *other);

  EXPECT_EQ(f.SentCount(), 0u);
  // No text may be registered either: the open transaction must be found before the lines are
  // hashed.
  EXPECT_TRUE(f.Texts().empty());
  EXPECT_FALSE(ended->Profile->HasStep());
  EXPECT_EQ(ended->ProfileActive, 0);
}

}  // namespace
}  // namespace tarvek::agent::active
