/*
 * Checks that each kind of step listed in GoldenSteps is written as an exact byte sequence and
 * read back with the same contents. That table pairs nine steps with hand-written bytes and drives
 * the layout, list and flag tests, while the other tests build small inputs for single edge cases.
 * A step is a code byte, then parent, index and start time as decimals, then the fields of its
 * kind. Steps follow one another without a length or separator, so a reader that takes the wrong
 * number of bytes from one step spoils the next.
 */
#include "common/lang/step/step.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/base/fault.h"
#include "common/lang/step/active_stack_step.h"
#include "common/lang/step/dbc_step.h"
#include "common/lang/step/httpc_step_x.h"
#include "common/lang/step/message_step.h"
#include "common/lang/step/method_step_x.h"
#include "common/lang/step/result_set_step.h"
#include "common/lang/step/secure_msg_step.h"
#include "common/lang/step/socket_step.h"
#include "common/lang/step/sql_step_x.h"
#include "common/lang/step/step_list.h"

namespace tarvek::step {
namespace {

Bytes Written(const Step& s) {
  io::DataOutputX out;
  WriteStep(out, s);
  return out.ToByteArray();
}

// The elapsed member is what GetElapsed must return; it is 0 for the entries below that set no
// Elapsed.
struct Golden {
  std::string name;
  StepPtr step;
  Bytes bytes;  // code byte and fields, written by hand from the wire layout
  int32_t elapsed;
};

// One step of every kind with distinct values in every field, and its bytes.
std::vector<Golden> GoldenSteps() {
  std::vector<Golden> g;

  // Decimals carry their own length, so small values stay short: the start time 300 becomes 2,
  // 0x01, 0x2c and the Dbc of -5 becomes 1, 0xfb.
  auto rs = NewResultSetStep();
  rs->SetParent(1);
  rs->SetIndex(2);
  rs->SetStartTime(300);
  rs->Dbc = -5;
  rs->SqlHash = 0x12345678;
  rs->Elapsed = 7;
  rs->Fetch = 1000;
  g.push_back(
      {"ResultSet",
       rs,
       {3, 1, 1, 1, 2, 2, 0x01, 0x2c, 1, 0xfb, 4, 0x12, 0x34, 0x56, 0x78, 1, 7, 2, 0x03, 0xe8},
       7});

  auto sock = NewSocketStep();
  sock->IpAddr = {10, 0, 0, 1};
  sock->Port = 8080;
  sock->Elapsed = 0;
  sock->Error = int64_t{1} << 32;
  g.push_back(
      {"Socket", sock, {5, 0, 0, 0, 4, 10, 0, 0, 1, 2, 0x1f, 0x90, 0, 5, 1, 0, 0, 0, 0}, 0});

  auto stack = NewActiveStackStep();
  stack->Seq = 0x0102030405060708;
  stack->HasCallstack = true;
  g.push_back({"ActiveStack", stack, {6, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 1}, 0});

  auto msg = NewMessageStep();
  msg->Hash = -1;
  msg->Time = 128;
  msg->Value = 0;
  msg->Desc = "hi";
  g.push_back({"Message", msg, {7, 0, 0, 0, 1, 0xff, 2, 0, 0x80, 0, 2, 'h', 'i'}, 0});

  auto dbc = NewDBCStep();
  dbc->Hash = 70000;
  // One signed byte reaches down to -128 only, so -129 needs two, 0xff 0x7f. In the same way the
  // message time 128 above needs 0x00 0x80.
  dbc->Elapsed = -129;
  dbc->Error = 0;
  g.push_back({"DBC", dbc, {8, 0, 0, 0, 3, 0x01, 0x11, 0x70, 2, 0xff, 0x7f, 0}, -129});

  auto sec = NewSecureMsgStep();
  sec->Hash = 1;
  sec->Opt = 9;
  sec->Crc = 0xab;
  sec->Value = {1, 2, 3};
  g.push_back({"SecureMsg", sec, {15, 0, 0, 0, 1, 1, 9, 0xab, 3, 1, 2, 3}, 0});

  auto method = NewMethodStepX();
  method->Hash = 5;
  method->Elapsed = 10;
  // The stack is a two-byte count followed by four bytes for each entry, not decimals. The flag
  // byte 1 ahead of the hash tells the reader that the two texts come after it.
  method->Stack = {1, -1};
  method->Component = "db";
  method->Exception = "E";
  g.push_back({"MethodX",
               method,
               {17, 0, 0, 0, 1,    1,    5,    1,    10, 0,   0,   0, 2,
                0,  0, 0, 1, 0xff, 0xff, 0xff, 0xff, 2,  'd', 'b', 1, 'E'},
               10});

  auto sql = NewSqlStepX();
  sql->Hash = 0x7fffffff;
  sql->Elapsed = 3;
  sql->Error = std::numeric_limits<int64_t>::min();
  sql->Xtype = kXtypeSelect;
  sql->P2 = {0xee};
  sql->Pcrc = 0x5a;
  sql->StartCpu = 1;
  // A decimal may have five bytes, as the socket error of 2^32 does, but 2^40 no longer fits in
  // five and is written in eight.
  sql->StartMem = int64_t{1} << 40;
  g.push_back({"SqlX",
               sql,
               {18, 0,    0, 0, 0, 4,    0x7f, 0xff, 0xff, 0xff, 1, 3, 8, 0x80, 0, 0, 0, 0, 0, 0,
                0,  0x30, 0, 0, 1, 0xee, 0x5a, 1,    1,    8,    0, 0, 1, 0,    0, 0, 0, 0, 0, 0},
               3});

  auto httpc = NewHttpcStepX();
  httpc->Url = 1;
  httpc->Elapsed = 2;
  httpc->Host = 4;
  httpc->Port = 443;
  // 200 is 0xc8, which as a single signed byte would read back as -56, so it is written in two
  // bytes as 0x00 0xc8.
  httpc->Status = 200;
  httpc->StepId = -2;
  httpc->OriginUrl = "/a";
  g.push_back({"HttpcX",
               httpc,
               {19, 0, 0,    0, 2, 1, 1, 1, 2,    0, 1, 4,   2,   0x01, 0xbb,
                2,  0, 0xc8, 0, 0, 0, 0, 1, 0xfe, 0, 2, '/', 'a', 0},
               2});
  return g;
}

TEST(StepWire, EveryKindWritesItsLayoutAndReadsBack) {
  for (const Golden& g : GoldenSteps()) {
    SCOPED_TRACE(g.name);
    EXPECT_EQ(Written(*g.step), g.bytes);
    EXPECT_EQ(g.step->GetElapsed(), g.elapsed);
    StepList back = ToStepList(g.bytes);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]->GetStepType(), g.bytes[0]);
    EXPECT_EQ(back[0]->ToJson(), g.step->ToJson());
  }
}

TEST(StepWire, ToBytesStepConcatenatesInListOrder) {
  std::vector<Golden> golden = GoldenSteps();
  StepList steps;
  Bytes expected;
  // The table runs in rising order of step code, so walking it backwards would expose a writer or
  // reader that sorts by code.
  for (auto it = golden.rbegin(); it != golden.rend(); ++it) {
    steps.push_back(it->step);
    expected.insert(expected.end(), it->bytes.begin(), it->bytes.end());
  }
  EXPECT_EQ(ToBytesStep(steps), expected);

  StepList back = ToStepList(expected);
  ASSERT_EQ(back.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(back[i]->ToJson(), steps[i]->ToJson());
}

TEST(StepWire, AbsentListIsAbsentEmptyListIsEmpty) {
  EXPECT_EQ(ToBytesStep(nullptr), std::nullopt);
  std::optional<Bytes> empty = ToBytesStep(StepList{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(ToStepList({}).empty());
}

TEST(StepWire, NewStepsAreZeroButHttpcIsVersionTwo) {
  EXPECT_EQ(Written(*NewDBCStep()), (Bytes{8, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(NewHttpcStepX()->Version, 2);
  EXPECT_EQ(Written(*NewResultSetStep()), (Bytes{3, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(StepWire, NegativeParentIsOneByteDecimal) {
  auto s = NewMessageStep();
  s->SetParent(-1);
  EXPECT_EQ(Written(*s), (Bytes{7, 1, 0xff, 0, 0, 0, 0, 0, 0}));
}

TEST(StepWire, ExceptionWithoutComponentIsNotWritten) {
  auto s = NewMethodStepX();
  s->Exception = "boom";
  // The flag byte at index 4 is 0 because Component is empty, so the exception text is dropped and
  // comes back empty.
  EXPECT_EQ(Written(*s), (Bytes{17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  auto back = std::dynamic_pointer_cast<MethodStepX>(ToStepList(Written(*s))[0]);
  EXPECT_EQ(back->Exception, "");
}

TEST(StepWire, MethodFlagOtherThanOneStillSelectsTheTexts) {
  Bytes b = {17, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 1, 'c', 1, 'x'};
  auto back = std::dynamic_pointer_cast<MethodStepX>(ToStepList(b)[0]);
  EXPECT_EQ(back->Component, "c");
  EXPECT_EQ(back->Exception, "x");
}

TEST(StepWire, HttpcTailFollowsVersion) {
  struct Case {
    uint8_t version;
    Bytes tail;  // after the empty stack
  };
  // Version 1 ends with one decimal and version 2 with StepId and the texts, while the other
  // versions tried here end right after the stack.
  for (const Case& c : std::vector<Case>{{1, {0}}, {0, {}}, {3, {}}, {255, {}}}) {
    SCOPED_TRACE(static_cast<int>(c.version));
    auto s = NewHttpcStepX();
    s->Version = c.version;
    s->StepId = 99;  // never written outside version 2
    s->Driver = "d";
    Bytes expected = {19, 0, 0, 0, c.version, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(Written(*s), expected);

    auto back = std::dynamic_pointer_cast<HttpcStepX>(ToStepList(expected)[0]);
    EXPECT_EQ(back->Version, c.version);
    EXPECT_EQ(back->StepId, 0);
    EXPECT_EQ(back->Driver, "");
  }
  // A version-1 tail that holds a non-zero decimal is read and dropped.
  StepList two = ToStepList(Bytes{19, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 5,  //
                                  3,  0, 0, 0, 0, 0, 0, 0});
  // The tail 1, 5 has to be consumed as one decimal; otherwise the second step would seem to start
  // at the 1 instead of at code 3.
  EXPECT_EQ(two.size(), 2u);
}

TEST(StepWire, SqlLayoutByteIsAlwaysZeroAndIgnoredOnRead) {
  Bytes b = Written(*NewSqlStepX());
  EXPECT_EQ(b[4], 0);
  b[4] = 7;
  EXPECT_EQ(ToStepList(b)[0]->ToJson(), NewSqlStepX()->ToJson());
}

TEST(StepWire, BooleanReadsTrueOnlyForOne) {
  // The last byte is HasCallstack, and its 2 reads as false, whereas the flag byte of MethodStepX
  // counts as set even when it is 7.
  auto two = std::dynamic_pointer_cast<ActiveStackStep>(
      ToStepList(Bytes{6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2})[0]);
  EXPECT_FALSE(two->HasCallstack);
}

TEST(StepFlags, DropAndOptionBitsStayOffTheWire) {
  // GoldenSteps builds new steps on each call, so the flags set here cannot reach another test.
  for (const Golden& g : GoldenSteps()) {
    SCOPED_TRACE(g.name);
    Bytes before = Written(*g.step);
    g.step->SetDrop(true);
    g.step->SetTrue(kOptIndexSupplied);
    EXPECT_EQ(Written(*g.step), before);
  }
}

TEST(StepFlags, MasksUseTheLowEightBitsAndNeverClear) {
  auto s = NewDBCStep();
  EXPECT_FALSE(s->IsTrue(0xff));
  // 0x100 lies outside the eight bits kept, so only the named flag is stored. When testing, 0x102
  // is cut to 0x02, which matches, and 0x100 to 0, which matches nothing.
  s->SetTrue(0x100 | kOptIndexSupplied);
  EXPECT_TRUE(s->IsTrue(kOptIndexSupplied));
  EXPECT_TRUE(s->IsTrue(0x102));
  EXPECT_FALSE(s->IsTrue(0x100));
  EXPECT_FALSE(s->IsTrue(1));
  s->SetTrue(0);
  s->SetTrue(1);
  EXPECT_TRUE(s->IsTrue(kOptIndexSupplied));
  EXPECT_TRUE(s->IsTrue(1));
}

TEST(StepRead, BadInputFailsWithAFault) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::string message;
  };
  // The last two cases declare more than is there: a blob of 200 bytes with one left, and 0x7fff
  // or 32767 stack entries with none left. An empty message accepts whatever text the Fault
  // carries.
  const std::vector<Case> cases = {
      {"unknown code", {4, 0, 0, 0}, "unknown step type : 4"},
      {"code alone", {7}, "KX003-01 Read Error size=1, err=EOF, "},
      {"cut inside a number", {8, 0, 0, 0, 0, 0, 2, 1}, "step data ends inside a step"},
      {"blob longer than data", {15, 0, 0, 0, 0, 0, 0, 200, 1}, ""},
      {"stack count beyond data", {17, 0, 0, 0, 0, 0, 0, 0, 0, 0x7f, 0xff}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ToStepList(c.bytes);
      ADD_FAILURE() << "no fault";
    } catch (const Fault& f) {
      if (!c.message.empty()) {
        EXPECT_EQ(std::string(f.what()), c.message);
      }
    }
  }
}

TEST(StepWire, NullElementIsLeftOut) {
  // A null leaves no byte behind, so the result equals the bytes of the one real step.
  auto s = NewDBCStep();
  EXPECT_EQ(ToBytesStep(StepList{nullptr, s, nullptr}), Written(*s));
}

}  // namespace
}  // namespace tarvek::step
