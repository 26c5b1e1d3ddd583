// The datagram packet model: number texts, the factory and pools, clearing, failures of short
// bodies, and the derived fields of the transaction packets.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>

#include "common/base/fault.h"
#include "common/base/format.h"
#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"
#include "common/lang/pack/udp/connection_mask.h"
#include "common/lang/pack/udp/number_text.h"
#include "common/lang/pack/udp/udp_pack_factory.h"
#include "tests/common/lang/pack/udp/udp_test_fill.h"

namespace tarvek::pack::udp {
namespace {

using udptest::Fill;
using udptest::WriteBody;

constexpr int32_t kPhp = 10110;

TEST(UdpNumberTextTest, FourRulesOverOneTable) {
  constexpr int32_t kKept = 77;
  const struct {
    const char* text;
    int32_t general32;
    int64_t general64;
    int32_t clamped32;
    int16_t low16;
    int32_t keep32;
  } cases[] = {
      {"", 0, 0, 0, 0, kKept},
      {"300", 300, 300, 300, 300, 300},
      {"-12", -12, -12, -12, -12, -12},
      {"+7", 7, 7, 7, 7, 7},
      {" 12", 0, 0, 0, 0, kKept},
      {"12a", 0, 0, 0, 0, kKept},
      {"1-2", 0, 0, 0, 0, kKept},
      {"70000", 70000, 70000, 70000, 4464, 70000},
      {"-70000", -70000, -70000, -70000, -4464, -70000},
      {"3000000000", 0, 3000000000, std::numeric_limits<int32_t>::max(), 0, kKept},
      {"-3000000000", 0, -3000000000, std::numeric_limits<int32_t>::min(), 0, kKept},
      {"9223372036854775808", 0, 0, std::numeric_limits<int32_t>::max(), 0, kKept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseNumberText32(c.text), c.general32);
    EXPECT_EQ(ParseNumberText64(c.text), c.general64);
    EXPECT_EQ(ParseNumberTextClamped32(c.text), c.clamped32);
    EXPECT_EQ(ParseNumberTextLow16(c.text), c.low16);
    int32_t kept = kKept;
    ParseNumberTextKeep(c.text, kept);
    EXPECT_EQ(kept, c.keep32);
  }
  int64_t kept64 = 5;
  EXPECT_FALSE(ParseNumberTextKeep("9223372036854775808", kept64));
  EXPECT_TRUE(ParseNumberTextKeep("-9223372036854775808", kept64));
  EXPECT_EQ(kept64, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(FormatNumberText(0), "");
  EXPECT_EQ(FormatNumberText(-5), "-5");
  EXPECT_EQ(FormatNumberText(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
}

Bytes Prefix10110() {
  UdpTxMethodPack p;
  p.Ver = kPhp;
  io::DataOutputX out;
  p.WritePrefix(out);
  return out.ToByteArray();
}

TEST(UdpPackTest, TextsAndNumbersOnTheWire) {
  // A zero count is the empty text in two bytes; a malformed number text reads 0.
  Bytes body = Prefix10110();
  body.insert(body.end(), {0, 0, 0, 3, 'a', 'b', 'c'});
  UdpPackPtr m = ToPack(kTypeTxMethod, kPhp, body);
  EXPECT_EQ(dynamic_cast<UdpTxMethodPack&>(*m).Method, "");
  EXPECT_EQ(dynamic_cast<UdpTxMethodPack&>(*m).Stack, "abc");

  Bytes ws = Prefix10110();
  ws.insert(ws.end(), {0, 2, 'i', 'p', 0, 3, '8', '0', 'x', 0, 2, '-', '4', 0, 0});
  UdpPackPtr w = ToPack(kTypeTxWebSocket, kPhp, ws);
  const auto& socket = dynamic_cast<UdpTxWebSocketPack&>(*w);
  EXPECT_EQ(socket.Port, 0);
  EXPECT_EQ(socket.Elapsed, -4);
  EXPECT_EQ(socket.AbstractPack::Elapsed, 0);
  EXPECT_EQ(socket.Error, 0);

  // Writing: 0 as the empty text.
  Bytes written = Prefix10110();
  written.insert(written.end(), {0, 2, 'i', 'p', 0, 0, 0, 2, '-', '4', 0, 0});
  EXPECT_EQ(WriteBody(socket), written);
}

TEST(UdpPackTest, MalformedBodiesFailThatPacketOnly) {
  const Bytes prefix = Prefix10110();
  // A field that starts at the end of the body.
  EXPECT_THROW(ToPack(kTypeTxMethod, kPhp, prefix), Fault);
  // A text count beyond the bytes left fails before anything is allocated.
  Bytes big = prefix;
  big.insert(big.end(), {0xFF, 0xFF, 'a', 'b'});
  try {
    ToPack(kTypeTxMethod, kPhp, big);
    ADD_FAILURE() << "no fault";
  } catch (const Fault& f) {
    EXPECT_EQ(std::string(f.what()), "KX003-01 Read Error size=65535, err=EOF, ");
  }
  // A prefix cut inside a field is padded, and the next field fails.
  EXPECT_THROW(ToPack(kTypeActiveStack1, kPhp, Bytes{1, 2, 3}), Fault);
  // Bytes after the last field are ignored.
  Bytes extra = prefix;
  extra.insert(extra.end(), {0, 1, 'm', 0, 0, 9, 9, 9});
  EXPECT_EQ(dynamic_cast<UdpTxMethodPack&>(*ToPack(kTypeTxMethod, kPhp, extra)).Method, "m");
  // Every type byte: the known ones make an object of their own type, the others none.
  const std::set<int> known = {1,  2,  4,  7,  10, 11, 12,  13,  14,  15,
                               16, 30, 39, 40, 41, 42, 230, 244, 254, 255};
  for (int type = 0; type < 256; ++type) {
    UdpPackPtr p = CreatePack(static_cast<uint8_t>(type), kPhp);
    ASSERT_EQ(p != nullptr, known.contains(type)) << type;
    if (p != nullptr) {
      EXPECT_EQ(p->GetPackType(), type);
    }
    ClosePack(std::move(p));
  }
  try {
    ToPack(3, kPhp, extra);
    ADD_FAILURE() << "no fault";
  } catch (const Fault& f) {
    EXPECT_EQ(std::string(f.what()), "unknown udp pack type : 3");
  }
}

TEST(UdpPackTest, NewAndClearedStates) {
  UdpPackPtr rs = CreatePack(kTypeTxResultSet, 777);
  ASSERT_NE(dynamic_cast<UdpTxResultSetPack*>(rs.get()), nullptr);
  EXPECT_EQ(rs->GetVersion(), 777);

  const struct {
    uint8_t type;
    bool flush_new;
    bool flush_cleared;
  } cases[] = {{1, true, true},   {2, false, false}, {30, false, false}, {230, true, false},
               {254, true, true}, {255, true, true}, {39, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.type});
    UdpPackPtr p = CreatePack(c.type, kPhp);
    ClosePack(std::move(p));  // so that the next CreatePack may reuse it
    UdpPackPtr fresh = CreatePack(c.type, kPhp);
    fresh->Clear();
    EXPECT_EQ(fresh->IsFlush(), c.flush_cleared);
    const auto& a = dynamic_cast<const AbstractPack&>(*fresh);
    EXPECT_EQ(a.Ver, kDefaultVersion);
    EXPECT_EQ(a.Index, -1);
    EXPECT_EQ(a.Parent, -1);
  }
  EXPECT_TRUE(NewUdpConfigPack()->IsFlush());
  EXPECT_TRUE(NewUdpTxEndPack()->IsFlush());
  EXPECT_FALSE(NewUdpTxSqlPack()->IsFlush());
  EXPECT_EQ(NewUdpTxEndPack()->GetVersion(), 50100);
}

// Every kind taken back from its pool after ClosePack is indistinguishable from a new object:
// its body, its text and its derived fields.
TEST(UdpPackTest, PooledObjectsComeBackClean) {
  const uint8_t types[] = {1,  2,  4,  7,  10, 11,  12,  13,  14, 16,
                           30, 39, 40, 41, 42, 230, 244, 254, 255};
  for (uint8_t type : types) {
    SCOPED_TRACE(int{type});
    UdpPackPtr p = CreatePack(type, kPhp);
    Fill(*p);
    p->Process();
    if (auto* config = dynamic_cast<UdpConfigPack*>(p.get())) {
      ASSERT_EQ(config->MapData.size(), 1u);
    }
    const UdpPack* raw = p.get();
    ClosePack(std::move(p));
    UdpPackPtr again = CreatePack(type, kPhp);
    ASSERT_EQ(again.get(), raw) << "pool did not hand the object back";
    UdpPackPtr fresh = CreatePack(type, kPhp);  // the pool is empty again: a new object
    ASSERT_NE(fresh.get(), raw);
    fresh->Clear();
    fresh->SetVersion(kPhp);
    again->SetVersion(kPhp);
    EXPECT_EQ(WriteBody(*again), WriteBody(*fresh));
    EXPECT_EQ(again->ToString(), fresh->ToString());
    EXPECT_EQ(again->IsFlush(), fresh->IsFlush());
    if (auto* k = dynamic_cast<UdpTxStartPack*>(again.get())) {
      EXPECT_FALSE(k->ServiceURL || k->RefererURL || k->IsStatic);
    } else if (auto* k = dynamic_cast<UdpTxStartEndPack*>(again.get())) {
      EXPECT_FALSE(k->ServiceURL || k->RefererURL || k->IsStatic || k->McallerUrlHash);
    } else if (auto* k = dynamic_cast<UdpTxEndPack*>(again.get())) {
      EXPECT_FALSE(k->ServiceURL || k->McallerUrlHash);
    } else if (auto* k = dynamic_cast<UdpTxHttpcPack*>(again.get())) {
      EXPECT_FALSE(k->HttpcURL);
    } else if (auto* k = dynamic_cast<UdpTxParamPack*>(again.get())) {
      EXPECT_TRUE(k->ParamPack == nullptr && k->DataParts.empty());
    } else if (auto* k = dynamic_cast<UdpActiveStackPack*>(again.get())) {
      EXPECT_TRUE(k->TxId == 0 && k->Stack.empty());
    } else if (auto* k = dynamic_cast<UdpActiveStatsPack*>(again.get())) {
      EXPECT_TRUE(k->ActiveStats.empty());
    } else if (auto* k = dynamic_cast<UdpDBConPoolPack*>(again.get())) {
      EXPECT_TRUE(k->Pid == 0 && k->Url.empty() && k->ActCnt == 0 && k->InactCnt == 0);
    } else if (auto* k = dynamic_cast<UdpConfigPack*>(again.get())) {
      EXPECT_TRUE(k->MapData.empty());
    } else if (auto* k = dynamic_cast<UdpRelayPack*>(again.get())) {
      EXPECT_TRUE(k->RelayType == 0 && k->Len == 0 && k->Data.empty());
    }
    ClosePack(std::move(again));
    ClosePack(std::move(fresh));
  }
}

// A cleared packet keeps the room of its short texts, emptied, so that the next read into the
// pooled object allocates nothing; a long text's room goes with the packet.
TEST(UdpPackTest, ClearedTextsKeepTheirRoomUpToALimit) {
  UdpTxSqlPack p;
  p.Sql.assign(100, 's');
  p.Stack.assign(kKeptTextRoom + 1, 't');
  p.Fetch = 7;
  const char* const sql_room = p.Sql.data();
  p.Clear();
  EXPECT_TRUE(p.Sql.empty() && p.Stack.empty() && p.Fetch == 0);
  EXPECT_EQ(p.Sql.data(), sql_room);
  EXPECT_GE(p.Sql.capacity(), 100u);
  EXPECT_LE(p.Stack.capacity(), kKeptTextRoom);

  // The end packet lists the texts of its base too.
  UdpTxEndPack end;
  end.XTraceId.assign(40, 'x');
  end.Uri.assign(40, 'u');
  const char* const trace_room = end.XTraceId.data();
  const char* const uri_room = end.Uri.data();
  end.Clear();
  EXPECT_TRUE(end.XTraceId.empty() && end.Uri.empty());
  EXPECT_EQ(end.XTraceId.data(), trace_room);
  EXPECT_EQ(end.Uri.data(), uri_room);
}

TEST(UdpPackTest, StartProcessDerivesUrlsAndStaticFlag) {
  const struct {
    std::string host, uri, service_url;
  } urls[] = {{"shop", "index.php", "shop/index.php"},
              {"shop", "/index.php", "shop/index.php"},
              {"shop", "", "shop/"},
              {"", "/a", "/a"}};
  for (const auto& c : urls) {
    UdpTxStartPack p;
    p.Host = c.host;
    p.Uri = c.uri;
    p.Process();
    ASSERT_TRUE(p.ServiceURL.has_value());
    EXPECT_EQ(p.ServiceURL->Url, c.service_url);
    ASSERT_TRUE(p.RefererURL.has_value());  // also for an empty Ref
  }
  const struct {
    const char* text;
    bool is_static;
  } flags[] = {{"", false}, {"yes", false}, {"True", true}, {"1", true}, {"t", true}, {"F", false}};
  for (const auto& c : flags) {
    UdpTxStartEndPack p;
    p.IsStaticContents = c.text;
    p.Process();
    EXPECT_EQ(p.IsStatic, c.is_static) << c.text;
  }
  // A word that is no boolean keeps the previous value.
  UdpTxStartPack kept;
  kept.SetStaticContents(true);
  EXPECT_EQ(kept.IsStaticContents, "1");
  kept.IsStaticContents = "yes";
  kept.Process();
  EXPECT_TRUE(kept.IsStatic);
}

TEST(UdpPackTest, EndProcessAndCallerUrlHash) {
  const struct {
    int32_t version;
    const char* mcaller_url;
    int32_t hash;
  } cases[] = {{kPhp, "-12", -12}, {kPhp, "3000000000", 0}, {kPhp, "", 0},
               {10101, "5", 0},    {10102, "5", 5},         {30101, "5", 0},
               {30102, "5", 5},    {45000, "5", 0},         {61000, "5", 5}};
  for (const auto& c : cases) {
    UdpTxEndPack p;
    p.Ver = c.version;
    p.McallerUrl = c.mcaller_url;
    p.Process();
    EXPECT_EQ(p.McallerUrlHash, c.hash) << c.version << " " << c.mcaller_url;
  }
  // The lost-transaction end packet: empty host and URI, no service URL.
  auto lost = NewUdpTxEndPack();
  lost->Process();
  EXPECT_FALSE(lost->ServiceURL.has_value());
  EXPECT_EQ(lost->McallerUrlHash, 0);
  UdpTxEndPack half;
  half.Host = "shop";
  half.Process();
  EXPECT_FALSE(half.ServiceURL.has_value());
  half.Uri = "x";
  half.Process();
  EXPECT_EQ(half.ServiceURL->Url, "shop/x");

  UdpTxEndPack set;
  set.SetMcallerUrlHash(-7);
  EXPECT_EQ(set.McallerUrl, "-7");
  EXPECT_EQ(set.McallerUrlHash, -7);

  UdpTxStartEndPack se;
  se.Ver = 35000;  // McallerUrl is not carried there
  se.McallerUrl = "9";
  se.Process();
  EXPECT_EQ(se.McallerUrlHash, 0);
  se.Ver = 25000;
  se.Process();
  EXPECT_EQ(se.McallerUrlHash, 9);
}

TEST(UdpPackTest, WritersCutWhereTheyMust) {
  UdpTxStartPack start;
  start.Ver = kPhp;
  start.Host = std::string(3000, 'h');
  start.Ipaddr = std::string(300, '1');
  start.HttpMethod = std::string(300, 'M');
  UdpTxStartPack back;
  back.Ver = kPhp;
  const Bytes body = WriteBody(start);
  io::DataInputX in(body);
  back.Read(in);
  EXPECT_EQ(back.Host.size(), 2048u);
  EXPECT_EQ(back.Ipaddr.size(), 256u);
  EXPECT_EQ(back.HttpMethod.size(), 256u);

  UdpTxMessagePack message;
  message.Hash = std::string(3000, 'x');
  message.Desc = std::string(40000, 'd');
  UdpTxSecureMessagePack secure;
  secure.Hash = message.Hash;
  secure.Desc = message.Desc;
  EXPECT_EQ(WriteBody(message).size(), 48 + 2 + 2048 + 2 + 2 + 32768);
  EXPECT_EQ(WriteBody(secure).size(), 48 + 2 + 3000 + 2 + 2 + 40000);
}

}  // namespace
}  // namespace tarvek::pack::udp
