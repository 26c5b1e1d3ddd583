/*
 * Pins down the wire form of the counter pack: a type code, a header, and one blob that holds the
 * figures as a fixed sequence of items. BodyOf takes that blob out of a written pack and PackOf
 * wraps a hand-edited one, so a test can compare or change bytes at known offsets and decode the
 * result through ReadBack or ToPack. A new pack takes its start time from the environment, which
 * is why the tests that build packs first hold a StartTimeEnv.
 */
#include "common/lang/pack/counter_pack1.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/base/env.h"
#include "common/base/fault.h"
#include "common/lang/pack/pack_factory.h"
#include "common/lang/ref/pkind.h"
#include "common/lang/ref/poid.h"

namespace tarvek::pack {
namespace {

using ::testing::ElementsAre;

// Offsets in a body whose figures are all zero.
constexpr size_t kPoolBlockAt = 72;
// Items 12 to 18 take 11 bytes from offset 72 when the optional blocks are absent, and item 19
// takes 4 more: 72 + 11 + 4 = 87.
constexpr size_t kExtraBlockAt = 87;
// Item 24, the first meter table, starts here. A present optional block or a nonzero decimal
// earlier in the body moves everything behind it, so the tests that use this offset leave the
// earlier figures at zero.
constexpr size_t kMeterTablesAt = 105;

// Restores the start-time variable when a test ends.
class StartTimeEnv {
 public:
  // The initializers run before the constructor body, so both values are saved before the
  // variables are unset.
  StartTimeEnv() : upper_(LookupEnv(kCounterStartTimeEnv)), lower_(LookupEnv("tarvek.starttime")) {
    UnsetEnv(kCounterStartTimeEnv);
    UnsetEnv("tarvek.starttime");
  }
  ~StartTimeEnv() {
    Restore(kCounterStartTimeEnv, upper_);
    Restore("tarvek.starttime", lower_);
  }

 private:
  // A variable that was not set has to be unset again. Setting it to an empty text would leave it
  // present, which is a different state.
  static void Restore(const std::string& name, const std::optional<std::string>& v) {
    if (v) {
      SetEnv(name, *v);
    } else {
      UnsetEnv(name);
    }
  }
  std::optional<std::string> upper_;
  std::optional<std::string> lower_;
};

TxMeter Meter(int64_t time, int32_t count, int32_t error, int32_t actx) {
  TxMeter m;
  m.Time = time;
  m.Count = count;
  m.Error = error;
  m.Actx = actx;
  return m;
}

Bytes Zeros(size_t n) { return Bytes(n, 0); }

void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// The blob content of a written pack.
Bytes BodyOf(const CounterPack1& p) {
  // The reads have to follow the order of writing: type code, header, blob. The code and the
  // header are read only to move past them.
  const Bytes all = ToBytesPack(p);
  io::DataInputX in(all);
  in.ReadShort();
  AbstractPack h;
  h.Read(in);
  Bytes body = in.ReadBlob();
  // The blob is the last thing in the pack, so bytes left over here mean that something was
  // written outside it.
  EXPECT_EQ(in.Available(), 0);
  return body;
}

// A pack stream of a zero header and `body` as the blob.
Bytes PackOf(const Bytes& body) {
  // The blob's length is taken from `body` as given. A shortened or edited body therefore arrives
  // as a complete blob, and a failure comes from reading the items inside it.
  io::DataOutputX out;
  out.WriteShort(PACK_COUNTER_1);
  AbstractPack{}.Write(out);
  out.WriteBlob(body);
  return out.ToByteArray();
}

std::unique_ptr<CounterPack1> ReadBack(const Bytes& stream) {
  auto p = PackAs<CounterPack1>(ToPack(stream));
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
  // returns void. A null pack is still returned to the caller.
  EXPECT_NE(p, nullptr);
  return p;
}

TEST(CounterPackTest, FreshPackBody) {
  StartTimeEnv env;
  const auto p = NewCounterPack1();
  EXPECT_EQ(p->GetPackType(), 0x0201);
  EXPECT_THAT(p->ActiveStatKeys, ElementsAre("method", "sql", "httpc", "dbc", "socket"));

  Bytes want = Zeros(20);                           // 1-6
  // A length byte of 3, then three 16-bit values.
  Append(want, {3, 0, 0, 0, 0, 0, 0});              // 7 ActSvcSlice
  Append(want, Zeros(28 + 1 + 12 + 4));             // 8-11
  Append(want, Zeros(3 + 4 + 1 + 2 + 1));           // 12-18: blocks, ProcFd, Tps, RespTime, ApType
  Append(want, Zeros(4 + 1 + 4));                   // 19-21
  // A length byte of 5, then five 16-bit values.
  Append(want, {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // 22 ActiveStat
  Append(want, Zeros(2 + 4 + 1 + 1 + 1));           // 23-30
  Append(want, Zeros(12 + 2 + 4 + 1 + 1));          // 31-35
  Append(want, Zeros(2 + 4 + 1 + 1 + 3));           // 36-40
  EXPECT_EQ(BodyOf(*p), want);
  EXPECT_EQ(want[kPoolBlockAt], 0);
  // Items 24 to 40 take 7 + 20 + 11 = 38 bytes in a fresh pack, so the whole body is 105 + 38 =
  // 143 bytes. A change of layout has to be carried into the offset constants as well.
  EXPECT_EQ(want.size(), kMeterTablesAt + 4 + 1 + 1 + 1 + 12 + 2 + 4 + 1 + 1 + 2 + 4 + 1 + 1 + 3);

  // The factory makes the same pack, and a written fresh pack reads back as written.
  EXPECT_EQ(ToBytesPack(*CreatePack(PACK_COUNTER_1)), ToBytesPack(*p));
  EXPECT_EQ(ToBytesPack(*ReadBack(ToBytesPack(*p))), ToBytesPack(*p));
}

TEST(CounterPackTest, StartTimeComesFromTheUpperCaseVariableOnly) {
  StartTimeEnv env;
  EXPECT_EQ(NewCounterPack1()->Starttime, 0);
  // Set alone, the lower-case name leaves the start time at 0, so it does not even serve as a
  // fallback.
  SetEnv("tarvek.starttime", "1700000000000");
  EXPECT_EQ(NewCounterPack1()->Starttime, 0);
  SetEnv(kCounterStartTimeEnv, "1700000000123");
  EXPECT_EQ(NewCounterPack1()->Starttime, 1700000000123);
  // Text that is not a number gives 0. It neither throws nor keeps the value used before.
  SetEnv(kCounterStartTimeEnv, "soon");
  EXPECT_EQ(NewCounterPack1()->Starttime, 0);
}

TEST(CounterPackTest, OptionalBlocks) {
  StartTimeEnv env;
  CounterPack1 p;
  // The pool block needs both maps: one presence byte covers the pair, so a single map cannot be
  // expressed on the wire.
  p.DbNumActive = hmap::NewIntIntMapDefault();
  p.DbNumActive->Put(1, 4);
  // Only one pool map: the block is the byte 0.
  EXPECT_EQ(BodyOf(p)[kPoolBlockAt], 0);
  p.DbNumIdle = hmap::NewIntIntMapDefault();
  p.DbNumIdle->Put(1, 6);
  // The sum of the values in both maps: 4 active and 6 idle.
  EXPECT_EQ(p.DbcCount(), 10);
  Bytes body = BodyOf(p);
  // The byte 1, then each map body: decimal count, then decimal key and value per entry.
  EXPECT_EQ(Bytes(body.begin() + kPoolBlockAt, body.begin() + kPoolBlockAt + 13),
            (Bytes{1, 1, 1, 1, 1, 1, 4, 1, 1, 1, 1, 1, 6}));

  // Close-wait goes before time-wait.
  CounterPack1 n;
  // The four values differ so that a swapped pair would show. After the 0 of the absent pool block
  // come the presence byte 1 and the decimals 1, 2, 4, 3, each behind a length byte of 1.
  n.Netstat = NETSTAT{.Est = 1, .FinW = 2, .TimW = 3, .CloW = 4};
  body = BodyOf(n);
  EXPECT_EQ(Bytes(body.begin() + kPoolBlockAt, body.begin() + kPoolBlockAt + 10),
            (Bytes{0, 1, 1, 1, 1, 2, 1, 4, 1, 3}));
}

TEST(CounterPackTest, MeterTableBytes) {
  StartTimeEnv env;
  CounterPack1 p;
  // Entries go out in the order they were put in, so key 7 precedes key -1. The key takes four
  // fixed bytes. The figures are decimals, a length byte and then that many bytes with the highest
  // first: 300 is 0x012c and becomes 2, 1, 0x2c, while 0 is the single byte 0.
  p.TxcallerOidMeter = std::make_shared<TxMeterIntMap>();
  p.TxcallerOidMeter->Put(7, std::make_shared<TxMeter>(Meter(300, 2, 1, 0)));
  p.TxcallerOidMeter->Put(-1, std::make_shared<TxMeter>(Meter(0, 0, 0, 1)));
  p.TxcallerGroupMeter = std::make_shared<TxMeterKeyMap>();
  // Both parts of this key are decimals, unlike the fixed four-byte key above: 5 becomes 1, 5 and
  // -2 becomes 1, 0xfe.
  p.TxcallerGroupMeter->Put(ref::NewPKIND(5, -2), std::make_shared<TxMeter>(Meter(0, 1, 0, 0)));
  const Bytes body = BodyOf(p);
  const Bytes want = {9,    1,    2,                                      // marker, decimal count 2
                      0,    0,    0,    7,    2, 1, 0x2c, 1, 2, 1, 1, 0,  // key 7
                      0xff, 0xff, 0xff, 0xff, 0, 0, 0,    1, 1,           // key -1
                      0,    0,  // SqlMeter, HttpcMeter absent
                      9,    1,    1,    1,    5, 1, 0xfe, 0, 1, 1, 0, 0,  // group (5, -2)
                      0,    0};  // retired table, unknown caller
  EXPECT_EQ(Bytes(body.begin() + kMeterTablesAt, body.begin() + kMeterTablesAt + want.size()),
            want);
}

TEST(CounterPackTest, FilledPackRoundTrips) {
  StartTimeEnv env;
  CounterPack1 p;
  p.header.Pcode = 77;
  p.header.Oid = 5;
  p.header.Okind = 3;
  p.header.Time = 1700000000000;
  p.Version = 2;
  p.Duration = 5;
  p.Cputime = 123456789;
  // Beyond the 32-bit range, so a narrower wire form would lose the value.
  p.HeapTot = 1LL << 33;
  p.HeapPendingFinalization = -4;
  p.GcOldgenCount = 3;
  p.ServiceCount = 100;
  p.ServiceError = 2;
  p.ServiceTime = 5000;
  p.TxDbcTime = 1.5f;
  p.TxSqlTime = 2.25f;
  p.TxHttpcTime = 0.125f;
  p.SqlCount = 30;
  p.SqlFetchTime = 9;
  p.HttpcError = 1;
  p.ActSvcCount = 4;
  p.ActSvcSlice = {1, 2, -3};
  p.Cpu = 45.5f;
  p.CpuProc = 3.0f;
  p.CpuCores = 8;
  p.Disk = 71.25f;
  p.ThreadPeakCount = 99;
  p.Starttime = 1690000000000;
  p.PackDropped = 12;
  // The top bit is set, which makes this a negative int32_t that has to come back with its sign.
  p.HostIp = static_cast<int32_t>(0xC0A80001);
  p.ProcFd = 40;
  p.ProcFdMax = 1024;
  p.Tps = 20.5f;
  p.RespTime = 250;
  p.ArrivalRate = 21.0f;
  p.ApType = 4;
  p.MacHash = -99;
  p.Extra = value::NewIntMapValue();
  p.Extra->PutLong(7, 1);
  p.Extra->PutString(8, "x");
  p.Pid = 4242;
  p.ActiveStat = {1, 0, 2, 0, 3};
  p.ThreadPoolActiveCount = 6;
  p.ThreadPoolQueueSize = 7;
  p.TxcallerOidMeter = std::make_shared<TxMeterIntMap>();
  p.TxcallerOidMeter->Put(3, std::make_shared<TxMeter>(Meter(30, 3, 0, 1)));
  p.TxcallerOidMeter->Put(1, std::make_shared<TxMeter>(Meter(10, 1, 0, 0)));
  p.TxcallerPOidMeter = std::make_shared<TxMeterKeyMap>();
  p.TxcallerPOidMeter->Put(ref::NewPOID(1LL << 40, 9),
                           std::make_shared<TxMeter>(Meter(8, 2, 1, 0)));
  p.SqlMeter = std::make_shared<SqlMeterMap>();
  auto sm = std::make_shared<SqlMeter>();
  sm->Time = 70;
  sm->Count = 7;
  sm->FetchCount = 700;
  sm->FetchTime = 17;
  p.SqlMeter->Put(-8, sm);
  p.HttpcMeter = std::make_shared<HttpcMeterMap>();
  auto hm = std::make_shared<HttpcMeter>();
  hm->Count = 2;
  hm->Error = 2;
  p.HttpcMeter->Put(12, hm);
  p.TxcallerGroupMeter = std::make_shared<TxMeterKeyMap>();
  p.TxcallerGroupMeter->Put(ref::NewPKIND(2, 3), std::make_shared<TxMeter>(Meter(0, 4, 0, 0)));
  p.TxcallerUnknown = Meter(1, 1, 0, 1);
  p.ContainerKey = 31;
  p.ApdexSatisfied = 90;
  p.ApdexTolerated = 8;
  p.ApdexTotal = 100;
  p.Metering = 2.0f;
  p.Resp90 = 400;
  p.Resp95 = 500;
  p.TimeSqrSum = 1LL << 50;
  // Both maps are needed here. With one alone the block would be written as absent, and the reader
  // would have no pool bytes to pass over.
  p.DbNumActive = hmap::NewIntIntMapDefault();
  p.DbNumIdle = hmap::NewIntIntMapDefault();
  p.DbNumActive->Put(1, 2);
  p.Netstat = NETSTAT{.Est = 1};
  p.Websocket = WEBSOCKET{.Count = 1, .In = 2, .Out = 3};

  const auto back = ReadBack(ToBytesPack(p));
  // Pool, netstat and web-socket figures do not come back; everything else does.
  EXPECT_EQ(back->DbNumActive, nullptr);
  EXPECT_FALSE(back->Netstat.has_value());
  EXPECT_FALSE(back->Websocket.has_value());
  // Cleared in the original too, so that the remaining figures can be compared as a whole.
  p.DbNumActive = nullptr;
  p.DbNumIdle = nullptr;
  p.Netstat.reset();
  p.Websocket.reset();
  EXPECT_EQ(back->ToJson(), p.ToJson());
  // Equal bytes also require the tables to keep their entry order, such as key 3 before key 1 in
  // TxcallerOidMeter.
  EXPECT_EQ(ToBytesPack(*back), ToBytesPack(p));

  // The JSON form is what the pack dump shows.
  const auto json = DescribePack(*back);
  EXPECT_EQ(json["name"], "CounterPack1");
  EXPECT_EQ(json["TxcallerPOidMeter"][0]["PCode"], 1LL << 40);
  EXPECT_EQ(json["TxcallerGroupMeter"][0]["OKind"], 3);
  EXPECT_EQ(json["SqlMeter"][0]["FetchCount"], 700);
  // The key was put in as the integer 8; a JSON object can only name it as text.
  EXPECT_EQ(json["Extra"]["8"], "x");
  EXPECT_EQ(json["ActSvcSlice"], nlohmann::ordered_json({1, 2, -3}));
}

TEST(CounterPackTest, ReadsTheOlderTableLayout) {
  StartTimeEnv env;
  Bytes body = BodyOf(CounterPack1());
  // Items 24 to 29 in the older layout: a count whose first byte is its length byte, entries
  // without Actx, group entries without kind, and an unknown-caller block without Actx.
  const Bytes old = {1, 1, 0, 0, 0, 4, 1, 9, 1, 1, 0,              // oid 4: 9 ms, 1, 0
                     1, 1, 0, 0, 0, 5, 1, 2, 1, 1, 0, 1, 3, 1, 4,  // sql 5
                     0,                                            // httpc
                     1, 1, 1, 6, 1, 3, 1, 2, 1, 1,                 // group pcode 6
                     1, 1, 0, 0, 0, 1, 0, 0, 0,                    // retired: one entry
                     1, 1, 5, 1, 6, 1, 7};                         // unknown caller
  // The six zero bytes removed are four absent tables, the retired table and the absent
  // unknown-caller block.
  body.erase(body.begin() + kMeterTablesAt, body.begin() + kMeterTablesAt + 6);
  body.insert(body.begin() + kMeterTablesAt, old.begin(), old.end());
  // The caller-project table with a marker in front of its count.
  body.resize(body.size() - 4);
  // Behind the marker 9 and the count 1 come the key (2, 3) and the figures 4, 5, 6 and 7, the
  // last being Actx. The layout is thus told apart table by table: this one is read in the newer
  // form although the tables before it are in the older one.
  Append(body, {9, 1, 1, 1, 2, 1, 3, 1, 4, 1, 5, 1, 6, 1, 7});
  Append(body, {0, 0, 0, 0x55});  // Resp90, Resp95, TimeSqrSum, then a byte to ignore

  const auto p = ReadBack(PackOf(body));
  ASSERT_NE(p->TxcallerOidMeter, nullptr);
  const auto oid = p->TxcallerOidMeter->Get(4);
  ASSERT_NE(oid, nullptr);
  EXPECT_EQ(oid->Time, 9);
  EXPECT_EQ(oid->Count, 1);
  // The older entry ends after Error. Had the reader expected an Actx here, it would have taken
  // the first byte of the next table for it.
  EXPECT_EQ(oid->Actx, 0);
  const auto sql = p->SqlMeter->Get(5);
  ASSERT_NE(sql, nullptr);
  EXPECT_EQ(sql->FetchCount, 3);
  EXPECT_EQ(sql->FetchTime, 4);
  EXPECT_EQ(p->HttpcMeter, nullptr);
  // The older group entry carries only the code 6, so the kind part of the key is filled with 0.
  const auto group = p->TxcallerGroupMeter->Get(ref::NewPKIND(6, 0));
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->Time, 3);
  EXPECT_EQ(group->Count, 2);
  ASSERT_TRUE(p->TxcallerUnknown.has_value());
  EXPECT_EQ(p->TxcallerUnknown->Time, 5);
  EXPECT_EQ(p->TxcallerUnknown->Error, 7);
  EXPECT_EQ(p->TxcallerUnknown->Actx, 0);
  const auto poid = p->TxcallerPOidMeter->Get(ref::NewPOID(2, 3));
  ASSERT_NE(poid, nullptr);
  EXPECT_EQ(poid->Actx, 7);
}

TEST(CounterPackTest, ShortListsAreCutAt255) {
  StartTimeEnv env;
  CounterPack1 p;
  // The list's length is a single byte on the wire, so of 300 values the last 45 are dropped.
  p.ActSvcSlice.assign(300, 1);
  const auto back = ReadBack(ToBytesPack(p));
  EXPECT_EQ(back->ActSvcSlice.size(), 255u);
  // ActiveStat lies behind the slice in the body. Its five zeros show that the dropped values left
  // no bytes behind to shift the later items.
  EXPECT_THAT(back->ActiveStat, ElementsAre(0, 0, 0, 0, 0));
}

TEST(CounterPackTest, BadInputFails) {
  StartTimeEnv env;
  const Bytes body = BodyOf(CounterPack1());
  // A body cut short.
  EXPECT_THROW(ToPack(PackOf(Bytes(body.begin(), body.begin() + 60))), Fault);
  // An extra block with an unknown value code.
  Bytes extra = body;
  extra[kExtraBlockAt] = 1;
  extra.insert(extra.begin() + kExtraBlockAt + 1, 0xEE);
  EXPECT_THROW(ToPack(PackOf(extra)), Fault);
  // A meter table whose count is far beyond the body.
  Bytes count = body;
  // The zero byte of the absent first table gives way to the marker 9 and a four-byte decimal
  // count of 2147483647. The read has to end in a Fault, as no such number of entries follows.
  count.erase(count.begin() + kMeterTablesAt);
  count.insert(count.begin() + kMeterTablesAt, {9, 4, 0x7f, 0xff, 0xff, 0xff});
  EXPECT_THROW(ToPack(PackOf(count)), Fault);
}

TEST(CounterPackTest, MeterTexts) {
  const TxMeter m = Meter(5, 1, 0, 2);
  EXPECT_EQ(m.ToString(), "[time= 5 , count= 1 , error= 0 , actx= 2 ]\n");
  HttpcMeter h;
  h.Count = 1;
  EXPECT_EQ(h.ToString(), "HttpcMeter [time= 0 , count= 1 , error= 0 , actx= 0 ]\n\n");
  SqlMeter s;
  // The fetch figures come ahead of the shared ones in this text, and the shared ones are printed
  // even when they are zero.
  s.FetchCount = 3;
  EXPECT_EQ(s.ToString(),
            "SqlMeter [fetch_count= 3 , fetch_time= 0 ] [time= 0 , count= 0 , error= 0 , actx= 0 "
            "]\n\n");
}

}  // namespace
}  // namespace tarvek::pack
