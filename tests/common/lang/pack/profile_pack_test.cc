/*
 * Pins the wire form of ProfilePack and checks that what is written reads back. The cases put a
 * transaction record, a step list or both into a pack, turn it into bytes with ToBytesPack and
 * hand those bytes, or damaged ones, to ToPack. Cat and EmptyPackPrefix build expected bytes,
 * while OneStepOfEachKind and SampleRecord supply filled data for the larger cases. SetProfile
 * encodes the steps into the Steps blob, so a step must be filled in before that call. The last
 * case sends a profile and a text pack through a gzip zip pack.
 */
#include "common/lang/pack/profile_pack.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/base/fault.h"
#include "common/lang/pack/pack_factory.h"
#include "common/lang/pack/text_pack.h"
#include "common/lang/pack/zip_pack.h"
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
#include "common/lang/value/text_values.h"
#include "tests/common/lang/pack/pack_test_util.h"

namespace tarvek::pack {
namespace {

// Joins the parts in order, so an expected byte string can be written with one group per field.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Code 0x0300, the 13-byte zero header, the empty record (10, 53 and 53 zeros).
Bytes EmptyPackPrefix() { return Cat({{0x03, 0x00}, Bytes(13, 0), {10, 53}, Bytes(53, 0)}); }

// One step of every kind, numbered in profile order.
step::StepList OneStepOfEachKind() {
  // The number fields within one step hold different values, so two fields swapped by a writer or
  // a reader show up in a comparison. Negative numbers and lists of different lengths are mixed in
  // for the same reason.
  auto rs = step::NewResultSetStep();
  rs->Dbc = 11;
  rs->SqlHash = -12;
  rs->Elapsed = 13;
  rs->Fetch = 14;
  auto sock = step::NewSocketStep();
  sock->IpAddr = {192, 168, 0, 9};
  sock->Port = 6379;
  sock->Elapsed = 21;
  sock->Error = -22;
  auto stack = step::NewActiveStackStep();
  // The low 32 bits of this value are zero, so a Seq narrowed to 32 bits on its way would come
  // back as 0.
  stack->Seq = 1LL << 50;
  stack->HasCallstack = true;
  auto msg = step::NewMessageStep();
  msg->Hash = 31;
  msg->Time = 32;
  msg->Value = 33;
  msg->Desc = "cache miss";
  auto dbc = step::NewDBCStep();
  dbc->Hash = 41;
  dbc->Elapsed = 42;
  dbc->Error = 43;
  auto sec = step::NewSecureMsgStep();
  sec->Hash = 51;
  sec->Crc = 0x3c;
  sec->Value = {0xde, 0xad};
  auto method = step::NewMethodStepX();
  method->Hash = 61;
  method->Elapsed = 62;
  method->StartCpu = 63;
  method->StartMem = 64;
  method->Stack = {65, 66};
  method->Component = "orm";
  method->Exception = "Timeout";
  auto sql = step::NewSqlStepX();
  sql->Hash = 71;
  sql->Elapsed = 72;
  sql->Error = 73;
  sql->Xtype = step::kXtypeSelect;
  sql->Dbc = 74;
  sql->P1 = {1};
  sql->P2 = {2, 3};
  sql->Pcrc = 0x11;
  sql->StartCpu = 75;
  sql->StartMem = 1LL << 33;
  sql->Stack = {76};
  auto httpc = step::NewHttpcStepX();
  httpc->Url = 81;
  httpc->Elapsed = 82;
  httpc->Error = 83;
  httpc->Host = 84;
  httpc->Port = 8443;
  httpc->Status = 503;
  httpc->StartCpu = 85;
  httpc->StartMem = 86;
  httpc->Stack = {87, 88, 89};
  httpc->StepId = 1234567890123;
  httpc->Driver = "curl";
  httpc->OriginUrl = "https://api.example/v1";
  httpc->Param = "q=1";

  step::StepList steps = {rs, sock, stack, msg, dbc, sec, method, sql, httpc};
  // Position i gives index i, parent i - 1 and start time 10 * i. The first step therefore has
  // parent -1, and the third, stack, has index 2, parent 1 and start time 20.
  for (size_t i = 0; i < steps.size(); ++i) {
    steps[i]->SetIndex(static_cast<int32_t>(i));
    steps[i]->SetParent(static_cast<int32_t>(i) - 1);
    steps[i]->SetStartTime(static_cast<int32_t>(10 * i));
  }
  return steps;
}

// Fills a record for the round trips. Some totals repeat the steps of OneStepOfEachKind: SqlTime
// 72, HttpcTime 82 and DbcTime 42 are the Elapsed values of the sql, httpc and dbc steps. No
// assertion ties the two together.
lang::TxRecord SampleRecord() {
  lang::TxRecord r;
  r.Txid = -7;
  r.EndTime = 1700000000456;
  r.Service = 101;
  r.Elapsed = 456;
  r.Error = 102;
  r.CpuTime = -1;
  r.Malloc = 1 << 20;
  r.SqlCount = 1;
  r.SqlTime = 72;
  r.SqlFetchCount = 14;
  r.SqlFetchTime = 13;
  r.HttpcCount = 1;
  r.HttpcTime = 82;
  r.Active = true;
  r.Cipher = 103;
  // 0xc0a80001 is 3232235521, beyond the int32_t range, so the cast yields -1062731775 and the
  // field is tested with its top bit set.
  r.IpAddr = static_cast<int32_t>(0xc0a80001);
  r.WClientId = 104;
  r.UserAgent = 105;
  r.Referer = 106;
  r.Status = 500;
  r.SetUuid("4bf92f3577b34da6a3ce929d0e0e4736");
  r.Mdepth = 2;
  r.Mcaller = 107;
  // Must stay nonzero: a record without a caller project code reads back with McallerSpec 0, and
  // the comparison with the original would fail.
  r.McallerPcode = 108;
  r.McallerOkind = 109;
  r.McallerOid = 110;
  r.McallerSpec = 111;
  r.McallerUrl = 112;
  r.MthisSpec = 113;
  r.HttpMethod = lang::WebMethodName("POST");
  r.Domain = 114;
  r.Fields = value::NewMapValue();
  r.Fields->PutString("trace_id", "abc");
  r.Fields->PutLong("peak_mem", 4096);
  r.Login = 115;
  // Error is set above, and reading turns an unset level into kErrorLevelError in that case.
  // Naming the same level here keeps the written and the read record equal.
  r.ErrorLevel = lang::kErrorLevelError;
  r.DbcTime = 42;
  r.Apdex = 0;
  r.McallerStepId = 116;
  r.OriginUrl = "/orders?id=1";
  r.StepSplitCount = 3;
  r.AppCtx = "/orders";
  r.TxName = "POST /orders";
  r.ErrorClass = "PDOException";
  r.ErrorMessage = "deadlock";
  return r;
}

// Field by field through the record's JSON form, which names every field.
void ExpectSameRecord(const lang::TxRecord& actual, const lang::TxRecord& expected) {
  const nlohmann::ordered_json a = actual.ToJson();
  const nlohmann::ordered_json e = expected.ToJson();
  // The loop visits only the expected names, so an extra field in the actual record would go
  // unnoticed without this size check.
  ASSERT_EQ(a.size(), e.size());
  for (const auto& [name, value] : e.items()) EXPECT_EQ(a.at(name), value) << name;
  // Comparing the encoded form as well catches a difference that the JSON form might not show.
  EXPECT_EQ(actual.ToBytes(), expected.ToBytes());
}

TEST(ProfilePack, FactoryPackIsWritableWithAnEmptyRecord) {
  PackPtr p = CreatePack(PACK_PROFILE);
  ASSERT_NE(dynamic_cast<ProfilePack*>(p.get()), nullptr);
  EXPECT_EQ(p->GetPackType(), 0x0300);
  EXPECT_EQ(ToBytesPack(*p), Cat({EmptyPackPrefix(), {0}}));
}

// SetProfile(nullptr) leaves Steps without a value, while an empty list gives a present blob of no
// bytes. Both are written as the length 0, so the difference is lost on the wire and the reader
// yields the present, empty blob.
TEST(ProfilePack, AbsentAndEmptyStepListsWriteTheSameEmptyBlob) {
  ProfilePack absent;
  absent.SetProfile(nullptr);
  EXPECT_EQ(absent.Steps, std::nullopt);
  ProfilePack empty;
  empty.SetProfile(step::StepList{});
  ASSERT_TRUE(empty.Steps.has_value());
  EXPECT_TRUE(empty.Steps->empty());

  const Bytes expected = Cat({EmptyPackPrefix(), {0}});
  EXPECT_EQ(ToBytesPack(absent), expected);
  EXPECT_EQ(ToBytesPack(empty), expected);

  auto back = PackAs<ProfilePack>(ToPack(expected));
  ASSERT_TRUE(back->Steps.has_value());
  EXPECT_TRUE(back->Steps->empty());
}

TEST(ProfilePack, StepsFollowTheRecordAsOneBlob) {
  auto dbc = step::NewDBCStep();
  dbc->Elapsed = 5;
  ProfilePack p;
  p.SetProfile({dbc});
  // The first 8 is the blob length and the second the step type. Of the seven bytes left, 1 and 5
  // are Elapsed as a one-byte decimal; the zeros are the other fields, one byte for each.
  EXPECT_EQ(ToBytesPack(p), Cat({EmptyPackPrefix(), {8, 8, 0, 0, 0, 0, 1, 5, 0}}));
}

// Reading does more than copy fields: an Error without a level gains the error level, and a caller
// spec without a project code is dropped. A pack holding such a record does not read back equal to
// what was written.
TEST(ProfilePack, RecordReadRulesApplyInsideThePack) {
  ProfilePack p;
  p.Transaction.Error = 9;
  p.Transaction.McallerSpec = 3;  // no caller project code
  auto back = PackAs<ProfilePack>(ToPack(ToBytesPack(p)));
  EXPECT_EQ(back->Transaction.ErrorLevel, lang::kErrorLevelError);
  EXPECT_EQ(back->Transaction.McallerSpec, 0);
}

TEST(ProfilePack, BadBytesFailCleanly) {
  ProfilePack p;
  p.header = {.Pcode = 77, .Oid = 5, .Okind = 1, .Onode = 2, .Time = 1700000000000};
  p.Transaction = SampleRecord();
  p.SetProfile(OneStepOfEachKind());
  const Bytes full = ToBytesPack(p);

  // Every cut of the pack fails with a fault: no partial pack is handed out.
  for (size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_THROW(ToPack(ByteView(full.data(), n)), Fault);
  }

  // A record of an older version makes the whole pack unreadable.
  Bytes old = Cat({EmptyPackPrefix(), {0}});
  // Two code bytes and 13 header bytes come first, so offset 15 is the first byte of the record,
  // its version. It drops from 10 to 9.
  old[15] = 9;
  // A try block rather than EXPECT_THROW, because the message is checked too: the fault must come
  // from the version test and not from some later misread byte.
  try {
    ToPack(old);
    ADD_FAILURE() << "read an old record";
  } catch (const Fault& f) {
    EXPECT_EQ(std::string(f.what()), "not supported version TxRecord");
  }

  // A huge announced steps blob is refused before anything is allocated for it.
  Bytes huge = Cat({EmptyPackPrefix(), {254, 0x7f, 0xff, 0xff, 0xff, 1, 2}});
  // The announced length is 0x7fffffff, or 2147483647 bytes, while only two bytes follow.
  EXPECT_THROW(ToPack(huge), Fault);
}

TEST(ProfilePack, JsonShowsRecordAndDecodedSteps) {
  ProfilePack p;
  p.Transaction.Txid = 5;
  auto msg = step::NewMessageStep();
  msg->Desc = "hello";
  p.SetProfile({msg});
  nlohmann::ordered_json j = DescribePack(p);
  EXPECT_EQ(j["name"], "ProfilePack");
  EXPECT_EQ(j["Transaction"]["Txid"], 5);
  // The record starts without a Fields map, which the JSON form shows as null rather than as an
  // empty object.
  EXPECT_EQ(j["Transaction"]["Fields"], nullptr);
  ASSERT_EQ(j["steps"].size(), 1u);
  EXPECT_EQ(j["steps"][0]["StepType"], step::kMessage);
  EXPECT_EQ(j["steps"][0]["Desc"], "hello");

  // Steps is set directly, without SetProfile, to plant a step type that no decoder knows. ToJson
  // reports the failure under stepsError instead of throwing, so a damaged pack can still be
  // described.
  p.Steps = Bytes{99};
  EXPECT_EQ(p.ToJson()["stepsError"], "unknown step type : 99");
}

TEST(ProfilePack, InsideCompressedZipPackWithTextPackReadsBackFieldByField) {
  // Pcode lies above the 32-bit signed range and Oid is negative, so a narrowed or unsigned field
  // would change the value.
  const AbstractPack identity = {.Pcode = 3000000001, .Oid = -77, .Okind = 12, .Onode = 13};
  auto profile = NewProfilePack();
  profile->header = identity;
  profile->header.Time = 1700000000456;
  profile->Transaction = SampleRecord();
  const step::StepList steps = OneStepOfEachKind();
  profile->SetProfile(steps);

  auto text = NewTextPack();
  text->header = identity;
  text->header.Time = 1700000000400;
  text->AddText({1, 101, "/orders"});
  text->AddText({2, 71, "SELECT * FROM orders WHERE id=?"});

  // Copies go into the zip, and the originals remain as the expected values below. The two inner
  // packs carry different times, 456 and 400 at the end, so a time taken from the wrong pack would
  // be seen.
  auto zip = BuildZipPack(testing::PackList(testing::CopyOf(*profile), testing::CopyOf(*text)),
                          1700000000500, 0);
  zip->header.Pcode = identity.Pcode;
  zip->header.Oid = identity.Oid;
  zip->header.Okind = identity.Okind;
  zip->header.Onode = identity.Onode;
  // Stops here if the content was not compressed, since the rest is meant to cover the gzip path.
  ASSERT_EQ(zip->Status, kZipStatusGzip);

  auto zip_back = PackAs<ZipPack>(ToPack(ToBytesPack(*zip)));
  ASSERT_NE(zip_back, nullptr);
  EXPECT_EQ(zip_back->Status, kZipStatusGzip);
  EXPECT_EQ(zip_back->RecordCount, 2);
  auto records = zip_back->GetRecords();
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 2u);

  auto profile_back = dynamic_cast<ProfilePack*>((*records)[0].get());
  ASSERT_NE(profile_back, nullptr);
  EXPECT_EQ(profile_back->header.Pcode, identity.Pcode);
  EXPECT_EQ(profile_back->header.Oid, identity.Oid);
  EXPECT_EQ(profile_back->header.Okind, identity.Okind);
  EXPECT_EQ(profile_back->header.Onode, identity.Onode);
  EXPECT_EQ(profile_back->header.Time, 1700000000456);
  ExpectSameRecord(profile_back->Transaction, profile->Transaction);
  // The encoded steps are compared first. Decoding them afterwards lets a mismatch name the step
  // and the field, where the blob alone would show only differing bytes.
  EXPECT_EQ(profile_back->Steps, profile->Steps);
  const step::StepList steps_back = step::ToStepList(*profile_back->Steps);
  ASSERT_EQ(steps_back.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const nlohmann::ordered_json a = steps_back[i]->ToJson();
    const nlohmann::ordered_json e = steps[i]->ToJson();
    ASSERT_EQ(a.size(), e.size());
    for (const auto& [name, value] : e.items()) EXPECT_EQ(a.at(name), value) << name;
  }

  // The zip keeps the order of the list it was built from: the profile is record 0 and the text
  // pack record 1.
  auto text_back = dynamic_cast<TextPack*>((*records)[1].get());
  ASSERT_NE(text_back, nullptr);
  EXPECT_EQ(text_back->header.Time, 1700000000400);
  EXPECT_EQ(text_back->records, text->records);
}

}  // namespace
}  // namespace tarvek::pack
