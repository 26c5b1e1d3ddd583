/*
 * Checks how the statistics records count, merge and travel as bytes. Records are filled by hand,
 * written through DataOutputX and read back through DataInputX; where a test then finds nothing
 * left in the input, the reader consumed exactly what was written. Some bodies have more than one
 * layout, so the tests also build or patch bytes directly to reach forms the writers do not
 * produce. The merge tests check which fields add up, which take the smaller or larger value and
 * which stay as they were.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "common/base/fault.h"
#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"
#include "common/lang/service/error_rec.h"
#include "common/lang/service/httpc_rec.h"
#include "common/lang/service/service_rec.h"
#include "common/lang/service/sql_rec.h"
#include "common/lang/service/time_count.h"
#include "common/lang/service/transaction_rec.h"

namespace tarvek::service {
namespace {

using ::testing::HasSubstr;

// Each value goes into a TimeCount of its own, so maps built here share no entries. The braced
// values are Count, Error and Time, in that order.
std::shared_ptr<TimeCountMap> MapOf(std::initializer_list<std::pair<int32_t, TimeCount>> items) {
  auto m = std::make_shared<TimeCountMap>(10, 1.0f);
  for (const auto& [k, v] : items) m->Put(k, std::make_shared<TimeCount>(v));
  return m;
}

// A missing key comes back as -1 in all three fields, which no expected value holds, so the
// caller's comparison fails instead of a null being dereferenced.
TimeCount At(const std::shared_ptr<TimeCountMap>& m, int32_t k) {
  const auto tc = m->Get(k);
  return tc != nullptr ? *tc : TimeCount{-1, -1, -1};
}

bool Same(const TimeCount& a, const TimeCount& b) {
  return a.Count == b.Count && a.Error == b.Error && a.Time == b.Time;
}

Bytes WriteTx(const TransactionRec& r, uint8_t version) {
  io::DataOutputX out;
  WriteTransactionRec(out, r, version);
  return out.ToByteArray();
}

TEST(StatRecordTest, TimeCountAddMergeCopyAndBody) {
  // Add raises Count on each call, Error only when the flag is true, and Time by the elapsed
  // value: 10, then 20 with an error, gives 2, 1, 30.
  TimeCount tc;
  tc.Add(10, false);
  tc.Add(20, true);
  EXPECT_TRUE(Same(tc, TimeCount{2, 1, 30}));
  tc.Merge(TimeCount{3, 0, 5});
  EXPECT_TRUE(Same(tc, TimeCount{5, 1, 35}));
  const auto copy = tc.Copy();
  tc.Add(1, false);
  EXPECT_TRUE(Same(*copy, TimeCount{5, 1, 35}));

  io::DataOutputX out;
  // A decimal is a length byte followed by that many bytes, high byte first, and zero is the
  // length byte alone: 1 is 01 01, 0 is 00 and 300 is 02 01 2c.
  TimeCount{1, 0, 300}.Write(out);
  EXPECT_EQ(out.ToByteArray(), (Bytes{0x01, 0x01, 0x00, 0x02, 0x01, 0x2c}));
  io::DataInputX in(out.ToByteArray());
  EXPECT_TRUE(Same(TimeCount().Read(in), TimeCount{1, 0, 300}));

  // Sums wrap instead of overflowing.
  TimeCount top{INT32_MAX, 0, INT64_MAX};
  top.Add(1, false);
  EXPECT_EQ(top.Count, INT32_MIN);
  EXPECT_EQ(top.Time, INT64_MIN + 0);
}

TEST(StatRecordTest, TransactionRecBaseVersionBytes) {
  TransactionRec r;
  r.Hash = 1;
  r.Count = 1;
  r.ApdexSatisfied = 9;  // not in version 2
  Bytes want = {0, 0, 0, 1, 2, 0x01, 0x01};
  want.insert(want.end(), 11, 0x00);      // Error .. CpuSum
  want.insert(want.end(), {0x00, 0x00});  // both maps absent
  EXPECT_EQ(WriteTx(r, 2), want);
}

TEST(StatRecordTest, TransactionRecVersionsReadBack) {
  TransactionRec r;
  r.Hash = -5;
  r.Profiled = true;
  r.Count = 3;
  r.Error = 1;
  r.TimeSum = 1 << 20;
  r.TimeMax = 900;
  r.SqlCount = 4;
  r.SqlTime = 40;
  r.SqlFetch = 100;
  r.SqlFetchTime = 7;
  r.HttpcCount = 2;
  r.HttpcTime = 22;
  r.MallocSum = 1LL << 40;
  r.CpuSum = 55;
  r.SqlMap = MapOf({{11, {1, 0, 5}}, {-12, {2, 1, 6}}});
  r.ApdexSatisfied = 2;
  r.ApdexTolerated = 1;
  r.TimeMin = 3;
  r.TimeStd = 123456;

  struct Case {
    uint8_t version;
    uint8_t version_byte;
    bool apdex;
    bool time_min_std;
  };
  // Above 4 the layout of 4 is written under the byte 4; below 2 that of 2 under the byte 2.
  for (const Case c : {Case{2, 2, false, false}, Case{3, 3, true, false}, Case{4, 4, true, true},
                       Case{5, 4, true, true}, Case{9, 4, true, true}, Case{255, 4, true, true},
                       Case{0, 2, false, false}}) {
    SCOPED_TRACE(static_cast<int>(c.version));
    const Bytes bytes = WriteTx(r, c.version);
    // Hash fills bytes 0 to 3, so index 4 is the version byte from which the reader picks its
    // layout.
    EXPECT_EQ(bytes[4], c.version_byte);
    io::DataInputX in(bytes);
    const auto back = ReadTransactionRec(in);
    EXPECT_EQ(in.Available(), 0);
    EXPECT_EQ(back->Hash, -5);
    EXPECT_FALSE(back->Profiled);  // never written
    EXPECT_EQ(back->Count, 3);
    EXPECT_EQ(back->TimeSum, 1 << 20);
    EXPECT_EQ(back->TimeMax, 900);
    EXPECT_EQ(back->SqlFetchTime, 7);
    EXPECT_EQ(back->MallocSum, 1LL << 40);
    EXPECT_EQ(back->CpuSum, 55);
    ASSERT_NE(back->SqlMap, nullptr);
    EXPECT_EQ(back->SqlMap->Size(), 2);
    EXPECT_TRUE(Same(At(back->SqlMap, -12), TimeCount{2, 1, 6}));
    EXPECT_EQ(back->HttpcMap, nullptr);
    // Fields that the layout lacks stay at zero in the record read back, though the source held 2,
    // 1, 3 and 123456.
    EXPECT_EQ(back->ApdexSatisfied, c.apdex ? 2 : 0);
    EXPECT_EQ(back->ApdexTolerated, c.apdex ? 1 : 0);
    EXPECT_EQ(back->TimeMin, c.time_min_std ? 3 : 0);
    EXPECT_EQ(back->TimeStd, c.time_min_std ? 123456 : 0);
  }
}

TEST(StatRecordTest, TransactionRecReaderRefusesOldAndBadInput) {
  // The writer raises 0 and 1 to 2, so an old record has to be made by patching the version byte
  // afterwards.
  for (uint8_t v : {0, 1}) {
    Bytes bytes = WriteTx(TransactionRec{}, 2);
    bytes[4] = v;
    io::DataInputX in(bytes);
    try {
      ReadTransactionRec(in);
      ADD_FAILURE() << "version " << static_cast<int>(v) << " was read";
    } catch (const Fault& f) {
      EXPECT_STREQ(f.what(), "not supported for a old version");
    }
  }
  // A map count far beyond the bytes left fails before anything is allocated for it.
  Bytes huge = WriteTx(TransactionRec{}, 2);
  // The last two bytes are the zero counts of the two maps. The first is turned into a four-byte
  // decimal, 0x10000000 or 268435456 entries, with a single byte left after it.
  huge[huge.size() - 2] = 0x04;
  huge.insert(huge.end() - 1, {0x10, 0x00, 0x00, 0x00});
  io::DataInputX in(huge);
  EXPECT_THROW(ReadTransactionRec(in), Fault);
}

TEST(StatRecordTest, TransactionRecMergeFoldsVersionTwoFieldsOnly) {
  TransactionRec a;
  a.Count = 1;
  a.Error = 0;
  a.TimeSum = 10;
  a.TimeMax = 10;
  a.SqlCount = 1;
  a.HttpcTime = 5;
  a.ApdexSatisfied = 1;
  a.TimeMin = 10;
  a.TimeStd = 100;
  a.SqlMap = MapOf({{1, {1, 0, 10}}});
  TransactionRec b;
  b.Profiled = true;
  b.Count = 2;
  b.Error = 1;
  b.TimeSum = 40;
  b.TimeMax = 30;
  b.SqlCount = 3;
  b.HttpcTime = 6;
  b.MallocSum = 8;
  b.CpuSum = 9;
  b.ApdexSatisfied = 7;
  b.ApdexTolerated = 7;
  b.TimeMin = 5;
  b.TimeStd = 900;
  b.SqlMap = MapOf({{1, {2, 1, 40}}, {2, {1, 0, 3}}});
  b.HttpcMap = MapOf({{9, {1, 1, 1}}});

  TransactionRec stat = a;
  // Copying the record copied only the map pointer. Without a map of its own, stat would share one
  // with a, and a change made through either record would show in both.
  stat.SqlMap = MapOf({{1, {1, 0, 10}}});
  // MergeForStat adds the same numbers as Merge but leaves Profiled and both maps alone.
  stat.MergeForStat(b);
  EXPECT_FALSE(stat.Profiled);
  EXPECT_EQ(stat.SqlMap->Size(), 1);
  EXPECT_EQ(stat.HttpcMap, nullptr);

  a.Merge(b);
  for (const TransactionRec* r : {&a, &stat}) {
    EXPECT_EQ(r->Count, 3);
    EXPECT_EQ(r->Error, 1);
    EXPECT_EQ(r->TimeSum, 50);
    EXPECT_EQ(r->TimeMax, 30);
    EXPECT_EQ(r->SqlCount, 4);
    EXPECT_EQ(r->HttpcTime, 11);
    EXPECT_EQ(r->MallocSum, 8);
    EXPECT_EQ(r->CpuSum, 9);
    // Apdex counts, TimeMin and TimeStd are not merged.
    EXPECT_EQ(r->ApdexSatisfied, 1);
    EXPECT_EQ(r->ApdexTolerated, 0);
    EXPECT_EQ(r->TimeMin, 10);
    EXPECT_EQ(r->TimeStd, 100);
  }
  EXPECT_TRUE(a.Profiled);
  // Key 1 is on both sides and adds up to 1 + 2, 0 + 1 and 10 + 40. Key 2 and the whole HttpcMap
  // are missing in a, so the merge creates them.
  EXPECT_TRUE(Same(At(a.SqlMap, 1), TimeCount{3, 1, 50}));
  EXPECT_TRUE(Same(At(a.SqlMap, 2), TimeCount{1, 0, 3}));
  ASSERT_NE(a.HttpcMap, nullptr);
  EXPECT_TRUE(Same(At(a.HttpcMap, 9), TimeCount{1, 1, 1}));

  // Entries are copied, never shared: later changes to the source do not show.
  b.SqlMap->Get(2)->Add(100, true);
  b.HttpcMap->Get(9)->Add(100, true);
  EXPECT_TRUE(Same(At(a.SqlMap, 2), TimeCount{1, 0, 3}));
  EXPECT_TRUE(Same(At(a.HttpcMap, 9), TimeCount{1, 1, 1}));

  // An absent or empty source map changes nothing.
  TransactionRec c;
  c.Merge(TransactionRec{});
  EXPECT_EQ(c.SqlMap, nullptr);
  TransactionRec empty_maps;
  empty_maps.SqlMap = std::make_shared<TimeCountMap>(1, 1.0f);
  c.Merge(empty_maps);
  EXPECT_EQ(c.SqlMap, nullptr);
}

TEST(StatRecordTest, ServiceRecMergeAndBody) {
  ServiceRec a;
  a.Count = 1;
  a.TimeMin = 10;
  a.TimeMax = 10;
  a.SqlDelete = 1;
  a.Status500 = 1;
  ServiceRec b;
  b.Profiled = true;
  b.Count = 2;
  b.Actived = 3;
  b.TimeMin = 4;
  b.TimeMax = 20;
  b.SqlDelete = 2;
  b.Status500 = 5;
  b.HttpcMap = MapOf({{1, {1, 0, 1}}});
  // Unlike the transaction record, this merge also folds TimeMin, taking the smaller of 10 and 4.
  a.Merge(b);
  EXPECT_TRUE(a.Profiled);
  EXPECT_EQ(a.Count, 3);
  EXPECT_EQ(a.Actived, 3);
  EXPECT_EQ(a.TimeMin, 4);
  EXPECT_EQ(a.TimeMax, 20);
  EXPECT_EQ(a.SqlDelete, 3);
  EXPECT_EQ(a.Status500, 6);
  EXPECT_TRUE(Same(At(a.HttpcMap, 1), TimeCount{1, 0, 1}));

  ServiceRec z;
  z.Hash = 258;
  z.Profiled = true;
  z.Status500 = 1;
  io::DataOutputX out;
  z.Write(out);
  // 258 is 0x0102, hence the hash bytes 0, 0, 1, 2. The 1 after them is Profiled, which this body
  // carries and the transaction record does not.
  Bytes want = {0, 0, 1, 2, 1};
  want.insert(want.end(), 25, 0x00);
  want.insert(want.end(), {0x01, 0x01, 0x00, 0x00});  // Status500, then both maps absent
  EXPECT_EQ(out.ToByteArray(), want);
  EXPECT_THAT(z.ToString(), HasSubstr("ServiceRec [hash=258"));
}

TEST(StatRecordTest, SqlRecBodyFormsAndMerge) {
  SqlRec r;
  r.SetDbcSql(1, -1);
  r.CountTotal = 2;
  r.TimeSum = 30;
  r.TimeStd = 500;
  r.TimeMin = 10;
  r.TimeMax = 20;
  r.Service = 77;
  // Dbc fills the upper half and the bare 32 bits of Sql the lower. Joining a sign-extended -1
  // would set the upper half too and lose Dbc.
  EXPECT_EQ(r.Key(), 0x00000001FFFFFFFFLL);
  // TimeStd holds a sum of squares: times of 10 and 20 give 500, the mean is 15, and 500 / 2 - 225
  // = 25 has the root 5.
  EXPECT_DOUBLE_EQ(r.GetDeviation(), 5.0);

  io::DataOutputX out;
  r.Write(out);
  const Bytes& b = out.ToByteArray();
  // The last two of these bytes are the decimal -1, the marker of the current form. An older
  // record has a value of 0 or more in that place, so one reader can tell the two apart.
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 14),
            (Bytes{0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff, 0, 0x01, 0x02, 0x00, 0x01, 0xff}));
  io::DataInputX in(b);
  SqlRec back;
  back.Read(in);
  EXPECT_EQ(in.Available(), 0);
  EXPECT_EQ(back.Dbc, 1);
  EXPECT_EQ(back.Sql, -1);
  EXPECT_EQ(back.TimeStd, 500);
  EXPECT_EQ(back.Service, 77);

  // The older form (marker 0 or more) ends after UpdateCount; the next record starts there.
  io::DataOutputX old;
  // Two older records stand back to back. Reading past UpdateCount in the first would eat into the
  // second, and its Dbc would no longer be 5.
  for (int i = 0; i < 2; ++i) {
    old.WriteInt(5).WriteInt(6).WriteByte(0).WriteDecimal(1).WriteDecimal(0).WriteDecimal(0);
    old.WriteDecimal(9).WriteDecimal(81).WriteDecimal(9).WriteDecimal(9);
    old.WriteDecimal(3).WriteDecimal(4).WriteDecimal(i);
  }
  io::DataInputX oin(old.ToByteArray());
  SqlRec first;
  // The preset value shows that Read resets a field the older form lacks instead of leaving it.
  first.Service = 55;
  first.Read(oin);
  SqlRec second;
  second.Read(oin);
  EXPECT_EQ(first.Service, 0);
  EXPECT_EQ(first.UpdateCount, 0);
  EXPECT_EQ(second.Dbc, 5);
  EXPECT_EQ(second.UpdateCount, 1);
  EXPECT_EQ(oin.Available(), 0);

  SqlRec a;
  a.TimeMin = INT32_MAX;  // as the tables start it
  a.CountTotal = 1;
  a.TimeSum = 10;
  a.TimeStd = 100;
  a.TimeMin = 10;
  a.TimeMax = 10;
  a.FetchCount = 1;
  SqlRec c;
  c.Dbc = 9;
  c.CountTotal = 1;
  c.CountError = 1;
  c.TimeSum = 20;
  c.TimeStd = 400;
  c.TimeMin = 20;
  c.TimeMax = 20;
  c.UpdateCount = 3;
  c.Service = 8;
  // A Service of 0 counts as unset, so a takes the 8 from c. Dbc belongs to the key and stays 0,
  // although c has 9.
  a.Merge(c);
  EXPECT_EQ(a.Dbc, 0);
  EXPECT_EQ(a.CountTotal, 2);
  EXPECT_EQ(a.CountError, 1);
  EXPECT_EQ(a.TimeMin, 10);
  EXPECT_EQ(a.TimeMax, 20);
  EXPECT_EQ(a.FetchCount, 1);
  EXPECT_EQ(a.UpdateCount, 3);
  EXPECT_EQ(a.Service, 8);
  EXPECT_DOUBLE_EQ(a.GetDeviation(), 5.0);
  c.Service = 9;
  a.Merge(c);
  EXPECT_EQ(a.Service, 8);  // kept once set
}

TEST(StatRecordTest, HttpcRecBodyFormsKeysAndMerge) {
  HttpcRec r;
  r.SetUrlHostPort(1, 2, 80);
  r.CountTotal = 1;
  r.TimeMin = 7;
  r.TimeMax = 7;
  r.TimeSum = 7;
  r.Service = 3;
  // KeyHostPort leaves out the URL, so records for different URLs on one host and port share that
  // key; KeyFull keeps all three values.
  EXPECT_TRUE(r.KeyHostPort()->Equals(ref::I2(2, 80)));
  EXPECT_TRUE(r.KeyFull()->Equals(ref::I3(1, 2, 80)));
  EXPECT_THAT(r.ToString(), HasSubstr("HttpRec "));

  io::DataOutputX out;
  r.Write(out);
  io::DataInputX in(out.ToByteArray());
  HttpcRec back;
  back.Read(in);
  EXPECT_EQ(in.Available(), 0);
  EXPECT_EQ(back.Port, 80);
  EXPECT_EQ(back.Service, 3);

  // Older form: ends after TimeMax.
  io::DataOutputX old;
  old.WriteInt(1).WriteInt(2).WriteInt(3).WriteDecimal(1).WriteDecimal(0).WriteDecimal(5);
  old.WriteDecimal(7).WriteDecimal(49).WriteDecimal(7).WriteDecimal(7);
  io::DataInputX oin(old.ToByteArray());
  HttpcRec o;
  o.Read(oin);
  EXPECT_EQ(oin.Available(), 0);
  EXPECT_EQ(o.Service, 0);
  EXPECT_EQ(o.TimeMax, 7);

  HttpcRec a;
  a.CountTotal = 1;
  a.TimeSum = 10;
  a.TimeStd = 100;
  a.TimeMin = 10;
  a.TimeMax = 10;
  HttpcRec b;
  b.CountTotal = 1;
  b.CountError = 1;
  b.TimeSum = 20;
  b.TimeStd = 400;
  b.TimeMin = 20;
  b.TimeMax = 20;
  b.Service = 4;
  a.Merge(b);
  EXPECT_EQ(a.CountTotal, 2);
  EXPECT_EQ(a.CountError, 1);
  EXPECT_EQ(a.TimeMin, 10);
  EXPECT_EQ(a.TimeMax, 20);
  EXPECT_EQ(a.Service, 4);
  EXPECT_DOUBLE_EQ(a.GetDeviation(), 5.0);
}

TEST(StatRecordTest, DeviationEdges) {
  HttpcRec empty;
  EXPECT_EQ(empty.GetDeviation(), 0.0);
  SqlRec negative;  // a variance below 0 gives 0, not NaN
  negative.CountTotal = 2;
  // With these values the variance is 0 / 2 - 15 x 15 = -225, which has no real square root.
  negative.TimeSum = 30;
  negative.TimeStd = 0;
  EXPECT_EQ(negative.GetDeviation(), 0.0);
  // Extreme values wrap instead of overflowing (checked under the sanitizers).
  SqlRec extreme;
  extreme.CountTotal = -1;
  extreme.TimeSum = INT64_MIN;
  extreme.TimeStd = INT64_MAX;
  EXPECT_FALSE(std::isnan(extreme.GetDeviation()));
}

TEST(StatRecordTest, ErrorRecBodyKeyAndMerge) {
  ErrorRec r;
  r.SetClassAndTxUrl(-1, 2);
  r.SnapSeq = 3;
  r.Msg = 4;
  r.Count = 1;
  EXPECT_EQ(r.GetKey(), static_cast<int64_t>(0xFFFFFFFF00000002ull));
  io::DataOutputX out;
  r.Write(out);
  // The fields up to SnapSeq have a fixed width; Msg and Count at the end are decimals, 01 04 and
  // 01 01.
  EXPECT_EQ(out.ToByteArray(), (Bytes{0xff, 0xff, 0xff, 0xff, 0, 0, 0,    2,    0,    0,
                                      0,    0,    0,    0,    0, 3, 0x01, 0x04, 0x01, 0x01}));
  io::DataInputX in(out.ToByteArray());
  ErrorRec back;
  back.Read(in);
  EXPECT_EQ(back.SnapSeq, 3);
  EXPECT_EQ(back.Msg, 4);

  ErrorRec other;
  other.ClassHash = 9;
  other.Msg = 9;
  other.SnapSeq = 9;
  other.Count = 5;
  r.Merge(other);
  EXPECT_EQ(r.Count, 6);
  EXPECT_EQ(r.ClassHash, -1);
  EXPECT_EQ(r.Msg, 4);
  EXPECT_EQ(r.SnapSeq, 3);
}

}  // namespace
}  // namespace tarvek::service
