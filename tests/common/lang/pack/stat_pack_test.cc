/*
 * Covers the statistics packs, of which one group stores encoded records and another counts per
 * integer key. In the first group a setter encodes the records into the Records blob and sets
 * RecordCount, and GetRecords decodes them again. In the second, the count maps are written entry
 * by entry. The cases check exact bytes, reading through the factory, records of different
 * versions, size limits, and how damaged bytes or wrong arguments fail.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/base/fault.h"
#include "common/lang/pack/pack_factory.h"
#include "common/lang/pack/stat_error_pack.h"
#include "common/lang/pack/stat_httpc_pack.h"
#include "common/lang/pack/stat_remote_ip_pack.h"
#include "common/lang/pack/stat_service_pack.h"
#include "common/lang/pack/stat_sql_pack.h"
#include "common/lang/pack/stat_transaction_pack1.h"
#include "common/lang/pack/stat_user_agent_pack.h"
#include "common/util/hmap/int_key_linked_map.h"

namespace tarvek::pack {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The body after the pack code and the zero header.
Bytes BodyOf(const Pack& p) {
  // The offset of 15 holds for a default header only, as a nonzero Pcode takes more than one byte.
  const Bytes b = ToBytesPack(p);
  return Bytes(b.begin() + 2 + 13, b.end());
}

// Sends p through its bytes and the factory. The cast in PackAs yields null if the factory made
// another type, which the expectation reports.
template <typename T>
std::unique_ptr<T> ViaFactory(const Pack& p) {
  auto back = PackAs<T>(ToPack(ToBytesPack(p)));
  EXPECT_NE(back, nullptr);
  return back;
}

std::shared_ptr<service::TransactionRec> Tx(int32_t hash) {
  auto r = std::make_shared<service::TransactionRec>();
  r->Hash = hash;
  r->Count = 2;
  r->ApdexSatisfied = 1;
  r->ApdexTolerated = 1;
  r->TimeMin = 4;
  r->TimeStd = 80;
  return r;
}

TEST(StatPackTest, EmptyRecordSet) {
  StatSqlPack p;
  std::vector<std::shared_ptr<service::SqlRec>> none;
  p.SetRecordsList(none);
  // The blob starts with a 16-bit record count, so even an empty set takes two bytes. A pack whose
  // setter never ran has no blob content at all.
  EXPECT_EQ(*p.Records, (Bytes{0, 0}));
  EXPECT_EQ(p.RecordCount, 0);
  EXPECT_EQ(BodyOf(p), (Bytes{2, 0, 0, 0}));  // blob of two bytes, decimal 0
  // A new pack writes an empty blob.
  EXPECT_EQ(BodyOf(StatSqlPack()), (Bytes{0, 0}));
}

TEST(StatPackTest, TransactionPackVersions) {
  hmap::IntKeyLinkedMap<std::shared_ptr<service::TransactionRec>> table;
  table.Put(30, Tx(30));
  table.Put(-10, Tx(-10));

  StatTransactionPack1 p;
  // Must come before SetRecords, which encodes the records at once in this version. Spec is a
  // field of the pack itself and may still be set afterwards.
  p.Version = 4;
  auto values = table.Values();
  p.SetRecords(table.Size(), *values);
  p.Spec = 99;
  const Bytes body = BodyOf(p);
  // Blob, decimal count 2, the reserved byte 0, decimal Spec.
  EXPECT_EQ(Bytes(body.end() - 5, body.end()), (Bytes{0x01, 0x02, 0x00, 0x01, 99}));

  // The factory reads the pack back; the version stays in the records.
  const PackPtr read = ToPack(ToBytesPack(p));
  const auto* back_ptr = dynamic_cast<const StatTransactionPack1*>(read.get());
  ASSERT_NE(back_ptr, nullptr);
  const StatTransactionPack1& back = *back_ptr;
  EXPECT_EQ(back.RecordCount, 2);
  EXPECT_EQ(back.Spec, 99);
  EXPECT_EQ(back.Version, 0);
  const auto recs = back.GetRecords();
  ASSERT_TRUE(recs.has_value());
  ASSERT_EQ(recs->size(), 2u);
  EXPECT_EQ((*recs)[0]->Hash, 30);  // in the table's order
  EXPECT_EQ((*recs)[1]->Hash, -10);
  EXPECT_EQ((*recs)[1]->ApdexTolerated, 1);
  EXPECT_EQ((*recs)[1]->TimeMin, 4);
  EXPECT_EQ((*recs)[1]->TimeStd, 80);
  EXPECT_THAT(back.ToString(), StartsWith("StatService1 "));
  EXPECT_THAT(back.ToString(), HasSubstr(",spec=99"));
  const auto json = back.ToJson();
  // The version is stored with each record, so it shows up here although back.Version stayed 0.
  EXPECT_EQ(json["records"][1]["Version"], 4);
  EXPECT_EQ(json["Spec"], 99);

  // Version 2 records end after their maps; each names its version, so they still decode.
  StatTransactionPack1 v2;
  v2.Version = 2;
  const std::vector<std::shared_ptr<service::TransactionRec>> list = {Tx(1)};
  v2.SetRecordsList(list);
  EXPECT_EQ(v2.Records->size(), 2u + 4 + 1 + 13 + 2);
  const auto old = v2.GetRecords();
  ASSERT_EQ(old->size(), 1u);
  EXPECT_EQ((*old)[0]->Count, 2);
  // Tx sets ApdexSatisfied to 1 and TimeStd to 80, but a version 2 record does not carry them, so
  // they decode as 0.
  EXPECT_EQ((*old)[0]->ApdexSatisfied, 0);
  EXPECT_EQ((*old)[0]->TimeStd, 0);

  // No Records: no list at all.
  EXPECT_FALSE(StatTransactionPack1().GetRecords().has_value());
}

TEST(StatPackTest, SqlHttpcErrorAndServicePacksReadBackThroughTheFactory) {
  auto sql = std::make_shared<service::SqlRec>();
  sql->SetDbcSql(7, 8);
  sql->CountTotal = 3;
  sql->Service = 5;
  StatSqlPack sp;
  // The same record is listed twice and is encoded twice, which gives two records on the reading
  // side.
  sp.SetRecordsList(std::vector{sql, sql});
  const auto sback = ViaFactory<StatSqlPack>(sp);
  EXPECT_EQ(sback->RecordCount, 2);
  const auto srecs = sback->GetRecords();
  ASSERT_EQ(srecs.size(), 2u);
  EXPECT_EQ(srecs[1]->Sql, 8);
  EXPECT_EQ(srecs[1]->Service, 5);
  EXPECT_THAT(sback->ToString(), StartsWith("StatSql \nPcode="));
  EXPECT_EQ(DescribePack(*sback)["records"][0]["CountTotal"], 3);

  auto httpc = std::make_shared<service::HttpcRec>();
  httpc->SetUrlHostPort(1, 2, 443);
  hmap::IntKeyLinkedMap<std::shared_ptr<service::HttpcRec>> table;
  table.Put(1, httpc);
  StatHttpcPack hp;
  auto values = table.Values();
  // This setter takes the count and the value sequence of a table, while SetRecordsList and
  // SetRecordsArray take a vector.
  hp.SetRecords(1, *values);
  const auto hrecs = ViaFactory<StatHttpcPack>(hp)->GetRecords();
  ASSERT_EQ(hrecs.size(), 1u);
  EXPECT_EQ(hrecs[0]->Port, 443);
  EXPECT_THAT(hp.ToString(), StartsWith("StatHttpc "));

  auto err = std::make_shared<service::ErrorRec>();
  err->SetClassAndTxUrl(3, 4);
  err->Count = 9;
  StatErrorPack ep;
  ep.SetRecordsArray(std::vector{err});
  const auto erecs = ViaFactory<StatErrorPack>(ep)->GetRecords();
  ASSERT_EQ(erecs.size(), 1u);
  EXPECT_EQ(erecs[0]->Count, 9);

  auto svc = std::make_shared<service::ServiceRec>();
  svc->Hash = 1;
  hmap::IntKeyLinkedMap<std::shared_ptr<service::ServiceRec>> services;
  services.Put(1, svc);
  StatServicePack vp;
  auto svalues = services.Values();
  vp.SetRecords(1, *svalues);
  const auto vback = ViaFactory<StatServicePack>(vp);
  EXPECT_EQ(vback->RecordCount, 1);
  // Service records are compared in their encoded form, without being decoded.
  EXPECT_EQ(*vback->Records, *vp.Records);
  EXPECT_THAT(vback->ToString(), StartsWith("StatService oid="));
}

TEST(StatPackTest, RecordsThatCannotBeDecodedFail) {
  // No Records: the SQL and HTTP packs answer an empty list, the error pack fails.
  EXPECT_TRUE(StatSqlPack().GetRecords().empty());
  EXPECT_TRUE(StatHttpcPack().GetRecords().empty());
  EXPECT_THROW(StatErrorPack().GetRecords(), Fault);

  // A count larger than the records present.
  StatErrorPack p;
  p.Records = Bytes{0, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1};
  EXPECT_THROW(p.GetRecords(), Fault);
  // Unlike GetRecords, ToJson does not throw on the same bytes but reports the problem under
  // recordsError, so a damaged pack can still be printed.
  EXPECT_TRUE(p.ToJson().contains("recordsError"));
}

// The records handed to a pack come from the agent's own tables: a record of another kind or an
// absent one is a bug and ends the process.
TEST(StatPackDeathTest, RecordsOfAnotherKindOrMissingFailACheck) {
  hmap::IntKeyLinkedMap<std::shared_ptr<service::SqlRec>> sql;
  sql.Put(1, std::make_shared<service::SqlRec>());
  StatErrorPack p;
  // The values of an SqlRec table are accepted by the compiler here, so the kind of each record
  // can only be checked while the process runs.
  EXPECT_DEATH(p.SetRecords(1, *sql.Values()), "statistics record of another kind");
  const std::vector<std::shared_ptr<service::SqlRec>> holes = {nullptr};
  EXPECT_DEATH(StatSqlPack().SetRecordsList(holes), "absent statistics record at 0");
}

TEST(StatPackTest, RecordCountIsCutAtTheSixteenBitLimit) {
  // The vector holds 40000 pointers to one record, which keeps the case cheap.
  std::vector<std::shared_ptr<service::ErrorRec>> many(40000,
                                                       std::make_shared<service::ErrorRec>());
  StatErrorPack p;
  p.SetRecordsArray(many);
  // 32767, or 0x7fff, is the largest signed 16-bit number; 40000 would wrap to -25536. The last
  // 7233 records are left out, and the field, the count in the blob and the decoded list agree.
  EXPECT_EQ(p.RecordCount, 32767);
  EXPECT_EQ((*p.Records)[0], 0x7f);
  EXPECT_EQ((*p.Records)[1], 0xff);
  EXPECT_EQ(p.GetRecords().size(), 32767u);
}

TEST(StatPackTest, CountMapPacks) {
  StatRemoteIpPack ip;
  for (int32_t k : {10, 20, 10}) ip.IpTable.Add(k, 1);
  // The decimal count 2 comes first, then a four-byte key and a four-byte value per entry. Key 10
  // was added twice, so it holds 2, and it keeps its first place ahead of 20.
  EXPECT_EQ(BodyOf(ip), (Bytes{1, 2, 0, 0, 0, 10, 0, 0, 0, 2, 0, 0, 0, 20, 0, 0, 0, 1}));
  const auto back = ViaFactory<StatRemoteIpPack>(ip);
  EXPECT_EQ(back->IpTable.KeyArray(), (std::vector<int32_t>{10, 20}));
  EXPECT_EQ(back->IpTable.Get(10), 2);
  // The inner lists start with numbers, not strings, so this builds an array of pairs and not a
  // JSON object.
  EXPECT_EQ(DescribePack(*back)["IpTable"], nlohmann::ordered_json({{10, 2}, {20, 1}}));

  // A read into a full map drops the oldest entries, as counting into it does.
  StatUserAgentPack ua;
  // Lifts the limit on the writing side so that 501 entries go out. The map on the reading side
  // keeps its own limit of 500 and loses key 0, the first one read.
  ua.UserAgents.SetMax(0);
  for (int32_t k = 0; k < 501; ++k) ua.UserAgents.Put(k, k);
  const auto uback = ViaFactory<StatUserAgentPack>(ua);
  EXPECT_EQ(uback->UserAgents.Size(), 500);
  EXPECT_FALSE(uback->UserAgents.ContainsKey(0));
  EXPECT_TRUE(uback->UserAgents.ContainsKey(500));

  // A count beyond the bytes present fails.
  Bytes bad = ToBytesPack(StatRemoteIpPack());
  // The last byte is the decimal count 0. Changed to 4, it announces a four-byte number, and the
  // bytes added below make that 0x7f000000 entries with only four bytes behind them.
  bad.back() = 4;
  bad.insert(bad.end(), {0x7f, 0, 0, 0, 0, 0, 0, 1});
  EXPECT_THROW(ToPack(bad), Fault);
}

}  // namespace
}  // namespace tarvek::pack
