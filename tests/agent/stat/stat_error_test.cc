/*
 * Runs StatError against the harness's fake seams and checks what comes out: the id AddError
 * returns, the texts registered for its hashes, the snapshot packs, which go out during AddError,
 * and the records Send hands over at period end. Each test builds its own harness and table, so
 * counts and snapshot numbers start fresh. The harness's Take calls empty what they return, so
 * snapshots have to be taken before SentRecords, which drains the same list and keeps just the
 * record pack.
 */
#include "agent/stat/stat_error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/io/data_input_x.h"
#include "common/lang/pack/error_snap_pack1.h"
#include "common/lang/pack/stat_error_pack.h"
#include "common/lang/step/message_step.h"
#include "common/lang/step/step_list.h"
#include "common/util/hash/hash.h"
#include "tests/agent/stat/stat_harness.h"

namespace tarvek::agent::stat {
namespace {

using testing::HashText;
using testing::OfType;
using testing::StatHarness;

constexpr uint8_t kErrorText = 5;

// The stack mixes signs so that reading it back from a snapshot shows negative entries surviving.
ErrorThrowable Thrown(const std::string& class_name) {
  ErrorThrowable e;
  e.ErrorClassName = class_name;
  e.ErrorStack = {11, -22, 33};
  return e;
}

// Both halves pass through uint32_t so that a negative low half cannot sign-extend over the high
// one: (1, -1) gives 0x00000001FFFFFFFF, where a plain OR would give -1.
int64_t HighLow(int32_t hi, int32_t lo) {
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(hi)) << 32) |
                              static_cast<uint32_t>(lo));
}

// Ends the period itself, then drains the harness. On a wrong pack count it returns no records, so
// the caller's size check stops the test before indexing.
std::vector<std::shared_ptr<service::ErrorRec>> SentRecords(StatHarness& h, StatError& table) {
  table.Send(testing::k1005);
  const auto packs = OfType<pack::StatErrorPack>(h.TakeSent());
  if (packs.size() != 1) {
    ADD_FAILURE() << packs.size() << " packs";
    return {};
  }
  EXPECT_EQ(packs[0]->header.Time, testing::k1005);
  return packs[0]->GetRecords();
}

TEST(StatErrorTest, TheIdHoldsTheClassAndTrimmedMessageHashesAndBothTextsAreRegistered) {
  const int32_t cls = hash::HashStr("db.Timeout");
  struct Case {
    std::string message;
    std::string registered;  // "" for none
  };
  for (const Case& c : {
           Case{"", ""}, Case{" x ", "x"}, Case{"\t lock wait \n", "lock wait"},
           Case{"\xff\xfe bad \xc3", "\xff\xfe bad \xc3"},  // invalid UTF-8 stays as it is
       }) {
    SCOPED_TRACE(c.message);
    StatHarness h;
    StatError table(h.Seams());
    const int32_t msg = hash::HashStr(c.registered);
    EXPECT_EQ(table.AddError(Thrown("db.Timeout"), c.message, 9, false, nullptr, 0, 0),
              HighLow(cls, msg));
    std::vector<HashText> texts;
    // The comparison is ordered: the message text is registered before the class name, and an
    // empty message registers nothing.
    if (!c.message.empty()) texts.push_back({kErrorText, msg, c.registered});
    texts.push_back({kErrorText, cls, "db.Timeout"});
    EXPECT_EQ(h.TakeTexts(), texts);
    EXPECT_TRUE(h.TakeSent().empty());  // no snapshot without the flag
  }
  // The empty message gives the class hash alone, and a blank class name hashes to 0.
  StatHarness h;
  StatError table(h.Seams());
  EXPECT_EQ(table.AddError(Thrown("db.Timeout"), "", 9, false, nullptr, 0, 0),
            static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(cls)) << 32));
  EXPECT_EQ(table.AddError(Thrown(""), "m", 9, true, nullptr, 0, 0),
            HighLow(0, hash::HashStr("m")));
}

TEST(StatErrorTest, EachRecordSendsOneSnapshotNumberedFromItsCreationTime) {
  StatHarness h;
  StatError table(h.Seams());
  const int64_t created = h.clock().Now();
  // Moving the clock after construction tells the two times apart: snapshot numbers build on the
  // creation time, while the pack header carries the time of the error.
  h.clock().Advance(5000);

  auto msg = step::NewMessageStep();
  msg->Hash = 77;
  const step::StepList steps{msg};

  // Same class in two services: two records. The first error of service 1 comes without the
  // flag, so its snapshot waits for the next one.
  table.AddError(Thrown("E"), "first", 1, false, &steps, 0, 0);
  // This call creates the snapshot for service 1, so the snapshot's append type 3 and hash 44 come
  // from here. The third error also has the flag but adds only to the count, as its record already
  // has a snapshot.
  table.AddError(Thrown("E"), "second", 1, true, &steps, 3, 44);
  table.AddError(Thrown("E"), "third", 1, true, &steps, 0, 0);
  table.AddError(Thrown("E"), "other", -2, true, nullptr, 0, 0);
  // Two snapshots took created + 1 and created + 2; the unflagged first error and the third one
  // used no number.
  EXPECT_EQ(table.NextErrorSnapSeq(), created + 3);

  const auto snaps = OfType<pack::ErrorSnapPack1>(h.TakeSent());
  ASSERT_EQ(snaps.size(), 2u);
  const pack::ErrorSnapPack1& s = *snaps[0];
  EXPECT_EQ(s.Seq, created + 1);
  EXPECT_EQ(s.header.Time, created + 5000);
  EXPECT_EQ(s.Profile, step::ToBytesStep(steps));
  ASSERT_TRUE(s.Stack.has_value());
  io::DataInputX stack(*s.Stack);
  EXPECT_EQ(stack.ReadIntArray(), (std::vector<int32_t>{11, -22, 33}));
  EXPECT_EQ(s.AppendType, 3);
  EXPECT_EQ(s.AppendHash, 44);
  EXPECT_EQ(snaps[1]->Seq, created + 2);
  EXPECT_FALSE(snaps[1]->Profile.has_value());

  const auto recs = SentRecords(h, table);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]->ClassHash, hash::HashStr("E"));
  EXPECT_EQ(recs[0]->Service, 1);
  EXPECT_EQ(recs[0]->Count, 3);
  EXPECT_EQ(recs[0]->SnapSeq, created + 1);
  EXPECT_EQ(recs[0]->Msg, hash::HashStr("second"));  // the snapshot's message
  EXPECT_EQ(recs[1]->Service, -2);
  EXPECT_EQ(recs[1]->SnapSeq, created + 2);

  // A new period: the record and its snapshot start anew.
  table.AddError(Thrown("E"), "again", 1, true, nullptr, 0, 0);
  ASSERT_EQ(OfType<pack::ErrorSnapPack1>(h.TakeSent()).size(), 1u);
}

TEST(StatErrorTest, The501stRecordEvictsTheOldestAndEveryRecordHasItsSnapshot) {
  StatHarness h;
  StatError table(h.Seams());
  // Class and message stay the same, so the service alone makes 501 distinct records.
  for (int32_t service = 1; service <= 501; ++service) {
    table.AddError(Thrown("E"), "m", service, true, nullptr, 0, 0);
  }
  // Snapshots leave during AddError, so evicting service 1 later does not take its snapshot back.
  EXPECT_EQ(OfType<pack::ErrorSnapPack1>(h.TakeSent()).size(), 501u);
  const auto recs = SentRecords(h, table);
  ASSERT_EQ(recs.size(), 500u);
  EXPECT_EQ(recs.front()->Service, 2);
  EXPECT_EQ(recs.back()->Service, 501);
}

TEST(StatErrorTest, ASnapshotFaultIsLoggedAndTheErrorStillCounts) {
  StatHarness h;
  StatError table(h.Seams());
  h.OnSend([](const pack::Pack&) { throw std::runtime_error("queue closed"); });
  EXPECT_EQ(table.AddError(Thrown("E"), "", 1, true, nullptr, 0, 0),
            HighLow(hash::HashStr("E"), 0));
  EXPECT_EQ(h.TakeLogs(),
            std::vector<std::string>{"KX512|StatError.addError Stap Recover:queue closed"});
  // The hook would also make the record pack fail, so it has to go before SentRecords sends.
  h.OnSend(nullptr);
  const auto recs = SentRecords(h, table);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]->Count, 1);
}

}  // namespace
}  // namespace tarvek::agent::stat
