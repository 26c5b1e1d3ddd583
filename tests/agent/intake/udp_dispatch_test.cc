/*
 * Feeds hand-built datagrams to the dispatcher and checks what comes out: packets put to TxPut,
 * packs sent on, log codes and counters, collected by the fixture's recorder `rec`. Process is the
 * main cycle; ProcessTxEnd is the overflow cycle, which applies end packets only. Transaction
 * steps that arrive before their start are parked in f.missing() and come out when a test calls
 * Turn(), so the state between start and replay can be checked without threads or waiting. Replies
 * about active transactions go to callbacks that a test installs with ChangeEnv.
 */
#include "agent/intake/udp_dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/lang/pack/pack_factory.h"
#include "common/lang/pack/param_pack.h"
#include "common/lang/pack/tag_count_pack.h"
#include "common/lang/pack/udp/active_packs.h"
#include "tests/agent/intake/dispatch_fixture.h"

namespace tarvek::agent::intake {
namespace {

using testing::Concat;
using testing::DispatchFixture;
using ::testing::ElementsAre;
using testing::FromLoopback;
using testing::Header;
using ::testing::IsEmpty;
using testing::Packet;
using testing::Put;
using testing::ShortTexts;
using testing::TxPacket;
namespace udp = pack::udp;

// A type the dispatcher does not handle: such a packet is stepped over by its length and counted,
// without a log line.
constexpr uint8_t kUnknown230 = 230;

// ---- Splitting

struct SplitCase {
  std::string name;
  Bytes datagram;
  std::vector<Put> puts;
  std::vector<std::string> codes;
  // The cases below fill these by position, so their order matters. In these cases the first three
  // come with a log code, an unknown type with none.
  int64_t short_header = 0, bad_length = 0, failed = 0, unknown = 0;
};

std::vector<SplitCase> SplitCases() {
  // A good packet to place after a damaged one: whether it is put shows if splitting went on or
  // the rest of the datagram was given up.
  const Bytes start7 = TxPacket(udp::kTypeTxStart, 7);
  std::vector<SplitCase> cases = {
      {"empty", {}, {}, {}},
      {"17 bytes: one packet with an 8-byte body",
       Packet(kUnknown230, Bytes(8, 0)),
       {},
       {},
       0,
       0,
       0,
       1},
      {"230 skipped, the next packet handled",
       Concat({Packet(kUnknown230, Bytes(20, 1)), start7}),
       {{udp::kTypeTxStart, 7}},
       {},
       0,
       0,
       0,
       1},
      // A negative length ends the datagram: what follows its header is not trusted as packets.
      {"negative body length",
       Concat({Header(udp::kTypeTxStart, -1), start7}),
       {},
       {"KX619"},
       0,
       1,
       0,
       0},
      // The over-long body would hold a whole start packet, which must not be applied.
      {"body length past the end",
       Concat({Header(udp::kTypeTxSql, 1000), start7}),
       {},
       {"KX619"},
       0,
       1,
       0,
       0},
      {"unreadable body skips its packet only",
       Concat({Packet(udp::kTypeTxSql, Bytes(10, 0)), start7}),
       {{udp::kTypeTxStart, 7}},
       {"KX619"},
       0,
       0,
       1,
       0},
      {"last reply under 8 bytes of body: lost as a short header",
       Packet(udp::kTypeActiveStats, ShortTexts({"1,2"})),
       {},
       {"KX612-05"},
       1,
       0,
       0,
       0},
      {"the same reply followed by a packet is handled",
       Concat({Packet(udp::kTypeActiveStats, ShortTexts({"1,2"})), start7}),
       {{udp::kTypeTxStart, 7}},
       {},
       0,
       0,
       0,
       0},
  };
  // Each length from 1 to one below kPacketHeadBytes is a short header; length 0 is the "empty"
  // case, which logs and counts nothing.
  for (size_t n = 1; n < kPacketHeadBytes; ++n) {
    cases.push_back(
        {"short datagram of " + std::to_string(n), Bytes(n, 1), {}, {"KX612-05"}, 1, 0, 0, 0});
  }
  return cases;
}

TEST(UdpDispatchTest, SplitsDatagramsIntoPackets) {
  for (const SplitCase& c : SplitCases()) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so that counters and recorded lines of one case do not add to
    // the next.
    DispatchFixture f;
    f.dispatcher().Process(FromLoopback(c.datagram));
    EXPECT_EQ(f.rec.puts(), c.puts);
    EXPECT_EQ(f.rec.codes(), c.codes);
    const DispatchCounts counts = f.dispatcher().Counts();
    EXPECT_EQ(counts.short_header, c.short_header);
    EXPECT_EQ(counts.bad_length, c.bad_length);
    EXPECT_EQ(counts.failed, c.failed);
    EXPECT_EQ(counts.unknown_type, c.unknown);
  }
}

TEST(UdpDispatchTest, ShortHeaderLineNamesOffsetAndSize) {
  DispatchFixture f;
  // The five bytes after the start are too few for a header. The line gives the offset where they
  // begin and the size of the whole datagram: if a start took 60 bytes, it would name 60 and 65.
  f.dispatcher().Process(FromLoopback(Concat({TxPacket(udp::kTypeTxStart, 1), Bytes(5, 0)})));
  const auto lines = f.rec.lines();
  ASSERT_EQ(lines.size(), 1u);
  const size_t size = TxPacket(udp::kTypeTxStart, 1).size();
  EXPECT_EQ(lines[0].second, "header size error ofsset=" + std::to_string(size) +
                                 " packsize=" + std::to_string(size + 5));
}

TEST(UdpDispatchTest, TransactionDisabledDropsTheWholeDatagram) {
  DispatchFixture f;
  f.SetConfig([](config::Config& c) { c.TransactionEnabled = false; });
  f.dispatcher().Process(FromLoopback(Concat(
      {TxPacket(udp::kTypeTxStart, 1), Packet(udp::kTypeActiveStats, ShortTexts({"1,2,3,4,5"}))})));
  EXPECT_THAT(f.rec.puts(), IsEmpty());
  EXPECT_THAT(f.rec.stats, IsEmpty());
  // The datagram held two packets, yet the count is 1: this counter goes by datagram, not by
  // packet.
  EXPECT_EQ(f.dispatcher().Counts().disabled, 1);
}

// ---- Transaction packets and the missing-start buffer

TEST(UdpDispatchTest, StepsBeforeTheirStartAreParkedAndReplayedAfterIt) {
  DispatchFixture f;
  f.SetConfig([](config::Config& c) { c.ProfileMissingTxidLogEnabled = true; });
  f.dispatcher().Process(
      FromLoopback(Concat({TxPacket(udp::kTypeTxSql, 9), TxPacket(udp::kTypeTxEnd, 9),
                           TxPacket(udp::kTypeTxStartEnd, 10)})));
  // 254 carries its own start: applied at once although its transaction is never open.
  EXPECT_THAT(f.rec.puts(), ElementsAre(Put{udp::kTypeTxStartEnd, 10}));
  // These are the SQL step and the end of 9; the start-end packet of 10 is not among them.
  EXPECT_EQ(f.dispatcher().Counts().parked, 2);
  EXPECT_TRUE(f.missing().ContainsTxid(9));

  // The start is applied at once, but the packets parked for 9 only become due for replay; they
  // stay in the buffer until Turn() runs.
  f.dispatcher().Process(FromLoopback(TxPacket(udp::kTypeTxStart, 9)));
  EXPECT_EQ(f.missing().WaitingTxids(), 1);
  // A step after the start waits behind the replay of the parked packets.
  f.dispatcher().Process(FromLoopback(TxPacket(udp::kTypeTxMethod, 9)));
  EXPECT_THAT(f.rec.puts(), ElementsAre(Put{udp::kTypeTxStartEnd, 10}, Put{udp::kTypeTxStart, 9}));
  f.missing().Turn();
  // The end was parked before the method step arrived and still comes out last. Replayed in plain
  // order of arrival, it would close the transaction ahead of that step.
  EXPECT_THAT(f.rec.puts(), ElementsAre(Put{udp::kTypeTxStartEnd, 10}, Put{udp::kTypeTxStart, 9},
                                        Put{udp::kTypeTxSql, 9}, Put{udp::kTypeTxMethod, 9},
                                        Put{udp::kTypeTxEnd, 9}));
  EXPECT_FALSE(f.missing().ContainsTxid(9));
  EXPECT_EQ(f.missing().Replaying(), 0);
  EXPECT_THAT(f.rec.codes(), ElementsAre("KX671", "KX671", "KX670", "KX671"));
}

TEST(UdpDispatchTest, AnEndOnTheOverflowCycleWaitsForTheReplayOfItsTransaction) {
  DispatchFixture f;
  f.dispatcher().Process(FromLoopback(TxPacket(udp::kTypeTxSql, 5)));
  f.dispatcher().Process(FromLoopback(TxPacket(udp::kTypeTxStart, 5)));
  // Turn() has not run since the start, so the SQL step of 5 is still waiting. The end has to join
  // it in the buffer although it comes in on the other cycle; put at once, it would overtake the
  // step.
  f.dispatcher().ProcessTxEnd(
      FromLoopback(Concat({TxPacket(udp::kTypeTxEnd, 5), TxPacket(udp::kTypeTxEnd, 6)})));
  // The end of 6, whose transaction the buffer does not hold, is applied at once.
  EXPECT_THAT(f.rec.puts(), ElementsAre(Put{udp::kTypeTxStart, 5}, Put{udp::kTypeTxEnd, 6}));
  f.missing().Turn();
  EXPECT_THAT(f.rec.puts(), ElementsAre(Put{udp::kTypeTxStart, 5}, Put{udp::kTypeTxEnd, 6},
                                        Put{udp::kTypeTxSql, 5}, Put{udp::kTypeTxEnd, 5}));
  // Both cycles add to the same counter: the SQL step came from the main one, the end from the
  // overflow one.
  EXPECT_EQ(f.dispatcher().Counts().parked, 2);
  EXPECT_EQ(f.missing().Replaying(), 0);
}

TEST(UdpDispatchTest, WithTheBufferOffStepsGoStraightToTxPut) {
  DispatchFixture f;
  f.SetConfig([](config::Config& c) { c.ProfileMissingTxidEnabled = false; });
  f.dispatcher().Process(
      FromLoopback(Concat({TxPacket(udp::kTypeTxHttpc, 3), TxPacket(udp::kTypeTxStart, 3)})));
  // The step is put ahead of its start, because nothing but the buffer restores that order.
  EXPECT_THAT(f.rec.puts(), ElementsAre(Put{udp::kTypeTxHttpc, 3}, Put{udp::kTypeTxStart, 3}));
  EXPECT_EQ(f.missing().Size(), 0);
}

TEST(UdpDispatchTest, OverflowCycleAppliesEndPacketsOnly) {
  DispatchFixture f;
  f.SetConfig([](config::Config& c) { c.TransactionEnabled = false; });  // not looked at
  // The start and the SQL step are passed over, the three-byte end fails alone, the good end is
  // applied, and the last four bytes are too few for a header.
  f.dispatcher().ProcessTxEnd(FromLoopback(
      Concat({TxPacket(udp::kTypeTxStart, 4), TxPacket(udp::kTypeTxSql, 4),
              Packet(udp::kTypeTxEnd, Bytes(3, 0)), TxPacket(udp::kTypeTxEnd, 4), Bytes(4, 0)})));
  EXPECT_THAT(f.rec.puts(), ElementsAre(Put{udp::kTypeTxEnd, 4}));
  // The broken end is a failed packet, the tail a short header; both under overflow codes.
  EXPECT_THAT(f.rec.codes(), ElementsAre("KX612-05", "KX612-04"));
  // KX612-05 marks a failed packet on this cycle but a short header on the main one, so the code
  // has to be read together with the cycle.
  EXPECT_EQ(f.dispatcher().Counts().failed, 1);
  // Here an end is applied even though no start was seen for it; on the main cycle it would have
  // been parked.
  EXPECT_EQ(f.missing().Size(), 0);
}

// ---- Relays

Bytes RelayOf(const pack::Pack& p) { return Packet(udp::kTypeRelay, pack::ToBytesPack(p)); }

// The two relayed packs take different ways out: the tag count goes to its own call with the flush
// flag false, the param pack to the general send.
TEST(UdpDispatchTest, RelayedTagCountGoesToSendTagCountWithoutFlush) {
  DispatchFixture f;
  auto tags = pack::NewTagCountPack();
  tags->Category = "app_stat";
  auto param = pack::NewParamPack();
  param->Id = 5;
  f.dispatcher().Process(FromLoopback(Concat({RelayOf(*tags), RelayOf(*param)})));
  ASSERT_EQ(f.rec.tag_counts.size(), 1u);
  EXPECT_FALSE(f.rec.tag_counts[0].second);
  EXPECT_EQ(std::dynamic_pointer_cast<pack::TagCountPack>(f.rec.tag_counts[0].first)->Category,
            "app_stat");
  ASSERT_EQ(f.rec.sent.size(), 1u);
  EXPECT_EQ(std::dynamic_pointer_cast<pack::ParamPack>(f.rec.sent[0])->Id, 5);
}

TEST(UdpDispatchTest, RelaysAreAppliedOnlyFromAllowedSenders) {
  auto param = pack::NewParamPack();
  // Both the relay and the param reply fall under the sender check, so each case ends in two packs
  // sent or two refusals.
  const Bytes relay = RelayOf(*param);
  const Bytes reply = Packet(udp::kTypeTxParam, ShortTexts({"7", "1", "ok"}));
  struct Case {
    DatagramSender sender;
    std::vector<std::string> allowed;
    bool applied;
  };
  const Case cases[] = {
      {UdpSender("127.0.0.1", 1), {}, true},
      {UdpSender("127.8.9.10", 1), {}, true},
      {UdpSender("::1", 1), {}, true},
      {UdpSender("::ffff:127.0.0.1", 1), {}, true},
      {UnixSender("/tmp/php.sock"), {}, true},
      {UdpSender("10.0.0.5", 1), {}, false},
      {UdpSender("10.0.0.5", 1), {"10.0.0.6", "not-an-address"}, false},
      {UdpSender("10.0.0.5", 1), {"10.0.0.6", "10.0.0.5"}, true},
      {UdpSender("::ffff:10.0.0.5", 1), {"10.0.0.5"}, true},
      {UdpSender("fe80::1", 1), {"FE80::0:1"}, true},
      {DatagramSender{}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender.text);
    DispatchFixture f;
    f.SetConfig([&](config::Config& conf) { conf.NetUdpRelayAllowedHosts = c.allowed; });
    f.dispatcher().Process(Datagram{Concat({relay, reply}), c.sender});
    EXPECT_EQ(f.rec.sent.size(), c.applied ? 2u : 0u);
    EXPECT_EQ(f.dispatcher().Counts().relay_refused, c.applied ? 0 : 2);
    // Each refused packet logs one KX616 line that names the sender; in an applied case there are
    // no lines and the loop has nothing to check.
    for (const auto& [code, text] : f.rec.lines()) {
      EXPECT_EQ(code, "KX616");
      EXPECT_THAT(text, ::testing::HasSubstr(c.sender.text));
    }
    EXPECT_EQ(f.rec.lines().size(), c.applied ? 0u : 2u);
  }
}

TEST(UdpDispatchTest, RelayThatDoesNotDecodeFailsItsPacketOnly) {
  DispatchFixture f;
  // The relay's body is bad but its length is good, so the splitter still finds the start behind
  // it.
  f.dispatcher().Process(FromLoopback(
      Concat({Packet(udp::kTypeRelay, Bytes{0x7f, 0x7f, 1}), TxPacket(udp::kTypeTxStart, 2)})));
  EXPECT_THAT(f.rec.puts(), ElementsAre(Put{udp::kTypeTxStart, 2}));
  EXPECT_EQ(f.dispatcher().Counts().failed, 1);
}

// ---- Replies

TEST(UdpDispatchTest, ActiveStatsKeepsFiveCountsInSixteenBits) {
  struct Case {
    std::string text;
    std::vector<activestats::ActiveStats> stats;
  };
  // Numbers keep their low 16 bits as a signed value: 70000 - 65536 = 4464, 65535 becomes -1 and
  // -32769 becomes 32767. Text that is no number gives 0, as do the empty last field and " 5" with
  // its space. With four or six fields the whole reply is ignored.
  const Case cases[] = {
      {"1,2,3,4,5", {{1, 2, 3, 4, 5}}},
      {"1,2,3,4", {}},
      {"1,2,3,4,5,6", {}},
      {"70000,-1,x,2147483648, 5", {{4464, -1, 0, 0, 0}}},
      {"65535,32768,-32769,0,", {{-1, -32768, 32767, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    DispatchFixture f;
    // The eight bytes at the end leave enough data after the header for a reply of whatever
    // length; a short last reply would be lost as a short header.
    f.dispatcher().Process(
        FromLoopback(Concat({Packet(udp::kTypeActiveStats, ShortTexts({c.text})), Bytes(8, 0)})));
    EXPECT_EQ(f.rec.stats, c.stats);
    EXPECT_EQ(f.dispatcher().Counts().stats_ignored, c.stats.empty() ? 1 : 0);
  }
}

TEST(UdpDispatchTest, ActiveStatsOnAFullChannelAreDropped) {
  DispatchFixture f;
  // With the channel reported as full, the stats are counted and logged as dropped, and Process
  // returns without waiting for room.
  f.rec.stats_full = true;
  f.dispatcher().Process(
      FromLoopback(Packet(udp::kTypeActiveStats, ShortTexts({"1,2,3,4,5", "padding"}))));
  EXPECT_EQ(f.dispatcher().Counts().stats_dropped, 1);
  EXPECT_EQ(
      f.rec.lines(),
      (std::vector<std::pair<std::string, std::string>>{{"KX640 active stats channel full", ""}}));
}

struct PoolCall {
  int32_t pid;
  std::string url;
  int32_t active, idle;
  // Lets EXPECT_EQ compare whole lists of calls.
  bool operator==(const PoolCall&) const = default;
};

TEST(UdpDispatchTest, DbConnPoolCallsOncePerItemOfFourFields) {
  DispatchFixture f;
  std::vector<PoolCall> calls;
  f.ChangeEnv([&](DispatchEnv& env) {
    env.active.add_db_conn_pool = [&](int32_t pid, const std::string& url, int32_t a, int32_t i) {
      calls.push_back({pid, url, a, i});
    };
  });
  // Items are split at commas and fields at bars. The item without four fields is skipped, "x"
  // becomes pid 0, and counts beyond 32 bits stop at the limits, unlike the active stats above,
  // which wrap.
  f.dispatcher().Process(FromLoopback(Packet(
      udp::kTypeDbConPool,
      ShortTexts({"12|mysql://db:3306/a|3|4,no fields here,x|u|99999999999|-99999999999"}))));
  EXPECT_EQ(calls, (std::vector<PoolCall>{{12, "mysql://db:3306/a", 3, 4},
                                          {0, "u", 2147483647, -2147483647 - 1}}));
}

TEST(UdpDispatchTest, ActiveTransactionRepliesWithoutTheirCallsAreUnhandled) {
  DispatchFixture f;
  f.dispatcher().Process(
      FromLoopback(Concat({Packet(udp::kTypeDbConPool, ShortTexts({"1|u|1|1"})),
                           Packet(udp::kTypeActiveStack, ShortTexts({"a, 1, stack"})),
                           TxPacket(udp::kTypeActiveStack1, 5), TxPacket(udp::kTypeTxStart, 5)})));
  // The pool, stack and stack sample packets each count once, and none of them keeps the start
  // behind them from being put.
  EXPECT_EQ(f.dispatcher().Counts().unhandled, 3);
  EXPECT_THAT(f.rec.puts(), ElementsAre(Put{udp::kTypeTxStart, 5}));
}

TEST(UdpDispatchTest, ActiveStackRepliesAndSamplesReachTheirCalls) {
  DispatchFixture f;
  std::vector<std::pair<int64_t, std::string>> stacks;
  std::vector<int64_t> samples;
  f.ChangeEnv([&](DispatchEnv& env) {
    env.active.send_active_stack = [&](int64_t txid, const std::string& stack) {
      stacks.emplace_back(txid, stack);
    };
    env.active.send_active_stack1 = [&](udp::UdpPack& p) {
      samples.push_back(dynamic_cast<udp::UdpActiveStackPack1&>(p).Txid);
    };
  });
  // The text is split at commas: the second item is the transaction id, the third the stack, and
  // what follows is dropped. "12x" is logged as KX665 and still delivered under id 0, while two
  // items are too few and fail the packet with KX619.
  f.dispatcher().Process(
      FromLoopback(Concat({Packet(udp::kTypeActiveStack, ShortTexts({"any, 123, a.b\nc.d, more"})),
                           Packet(udp::kTypeActiveStack, ShortTexts({"any, 12x, s"})),
                           Packet(udp::kTypeActiveStack, ShortTexts({"any, 5"})),
                           TxPacket(udp::kTypeActiveStack1, 77)})));
  EXPECT_EQ(stacks, (std::vector<std::pair<int64_t, std::string>>{{123, "a.b\nc.d"}, {0, "s"}}));
  EXPECT_EQ(samples, std::vector<int64_t>{77});
  EXPECT_THAT(f.rec.codes(), ElementsAre("KX665", "KX619"));
  EXPECT_EQ(f.dispatcher().Counts().failed, 1);
}

// Returns null when nothing was sent or the first pack is no ParamPack, so callers check the
// result before using it. A wrong number of packs is already reported here.
std::shared_ptr<pack::ParamPack> OnlyParam(const testing::Recorder& rec) {
  EXPECT_EQ(rec.sent.size(), 1u);
  return rec.sent.empty() ? nullptr : std::dynamic_pointer_cast<pack::ParamPack>(rec.sent[0]);
}

TEST(UdpDispatchTest, ParamReplyBecomesAParamPackStampedWithTheCorrectedClock) {
  DispatchFixture f;
  // The first text becomes Id and the second Response. The third is not stored for this id, hence
  // the size of 0 below.
  f.dispatcher().Process(FromLoopback(Packet(udp::kTypeTxParam, ShortTexts({"7", "99", "x"}))));
  auto p = OnlyParam(f.rec);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Id, 7);
  EXPECT_EQ(p->Response, 99);
  EXPECT_EQ(p->Request, 0);
  EXPECT_EQ(p->Size(), 0);
  // The fixture's clock is set by hand, so the stamp can be compared exactly.
  EXPECT_EQ(p->header.Time, f.manual().Now());
}

TEST(UdpDispatchTest, ParamReplyWithNumbersThatDoNotParseIsStillSent) {
  DispatchFixture f;
  // Each number fails on its own: the bad id logs KX617, the bad response KX618. Both become 0 and
  // the pack still goes out.
  f.dispatcher().Process(
      FromLoopback(Packet(udp::kTypeTxParam, ShortTexts({"abc", "4294967296x", ""}))));
  auto p = OnlyParam(f.rec);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Id, 0);
  EXPECT_EQ(p->Response, 0);
  EXPECT_THAT(f.rec.codes(), ElementsAre("KX617", "KX618"));
}

TEST(UdpDispatchTest, ParamReplyForStackDetailPutsTheDetailMap) {
  DispatchFixture f;
  std::vector<std::pair<int64_t, std::string>> asked;
  f.ChangeEnv([&](DispatchEnv& env) {
    // A reply with id 26 leads here: its third text is split, 42 and "the stack" are passed in,
    // and the returned map is stored in the pack under "detail".
    env.active.get_current_stack_detail = [&](int64_t txid, const std::string& stack) {
      asked.emplace_back(txid, stack);
      auto m = value::NewMapValue();
      m->PutLong("elapsed", 5);
      return m;
    };
  });
  f.dispatcher().Process(
      FromLoopback(Packet(udp::kTypeTxParam, ShortTexts({"26", "3", "t, 42, the stack"}))));
  auto p = OnlyParam(f.rec);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(asked, (std::vector<std::pair<int64_t, std::string>>{{42, "the stack"}}));
  ASSERT_NE(p->GetMap("detail"), nullptr);
  EXPECT_EQ(p->GetMap("detail")->GetLong("elapsed"), 5);
}

TEST(UdpDispatchTest, ParamReplyForStackDetailWithoutItsCallHasAnEmptyDetail) {
  DispatchFixture f;
  f.dispatcher().Process(FromLoopback(
      Concat({Packet(udp::kTypeTxParam, ShortTexts({"26", "3", "t, 42, the stack"})),
              Packet(udp::kTypeTxParam, ShortTexts({"26", "4", "t, 42"})), Bytes(8, 0)})));
  auto p = OnlyParam(f.rec);  // the second has too few items and fails
  ASSERT_NE(p, nullptr);
  // Without the call the pack still carries the "detail" key, so its reader finds a map either
  // way.
  ASSERT_NE(p->GetMap("detail"), nullptr);
  EXPECT_TRUE(p->GetMap("detail")->IsEmpty());
  EXPECT_EQ(f.dispatcher().Counts().failed, 1);
}

TEST(UdpDispatchTest, ModuleListReply) {
  const Bytes modules =
      Packet(udp::kTypeTxParam, ShortTexts({"101", "1", "Core 4.0, Json 13.0.1"}));
  const Bytes empty = Packet(udp::kTypeTxParam, ShortTexts({"101", "2", ""}));
  {
    SCOPED_TRACE("other language sides: a module map to the collector");
    DispatchFixture f;
    // Each item is split into name and version at the space: "Core 4.0" is stored as key Core with
    // the value 4.0.
    f.dispatcher().Process(FromLoopback(Concat({modules, empty, Bytes(8, 0)})));
    auto p = OnlyParam(f.rec);  // the empty answer fails and sends nothing
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->GetMap("module"), nullptr);
    EXPECT_EQ(p->GetMap("module")->GetString("Core"), "4.0");
    EXPECT_EQ(p->GetMap("module")->GetString("Json"), "13.0.1");
    EXPECT_EQ(f.dispatcher().Counts().failed, 1);
    EXPECT_THAT(f.rec.modules, IsEmpty());
  }
  // With these two app types the items go unsplit to the module call and no pack is sent. The
  // empty answer is delivered too, as a list of one empty string, where the block above counts it
  // as failed.
  for (int16_t app_type : {7, 22}) {
    SCOPED_TRACE(app_type);
    DispatchFixture f;
    f.SetConfig([&](config::Config& c) { c.AppType = app_type; });
    f.dispatcher().Process(FromLoopback(Concat({modules, empty, Bytes(8, 0)})));
    EXPECT_THAT(f.rec.sent, IsEmpty());
    EXPECT_EQ(f.rec.modules,
              (std::vector<std::vector<std::string>>{{"Core 4.0", "Json 13.0.1"}, {""}}));
  }
}

TEST(UdpDispatchTest, ShortTextsThatRunPastTheBodyFailThePacket) {
  // The first two bodies announce more text than the one byte left; the third ends inside the
  // length itself. Both reply types fail on each body, which makes two failures, and the start
  // behind them is still put.
  for (const Bytes& body : {Bytes{0xff, 0xff, 'a'}, Bytes{0x00, 0x09, 'a'}, Bytes{0x00}}) {
    DispatchFixture f;
    f.dispatcher().Process(
        FromLoopback(Concat({Packet(udp::kTypeActiveStats, body), Packet(udp::kTypeTxParam, body),
                             TxPacket(udp::kTypeTxStart, 1)})));
    EXPECT_EQ(f.dispatcher().Counts().failed, 2);
    EXPECT_THAT(f.rec.puts(), ElementsAre(Put{udp::kTypeTxStart, 1}));
  }
}

}  // namespace
}  // namespace tarvek::agent::intake
