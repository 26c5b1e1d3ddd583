#include "common/lang/pack/zip_pack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/base/fault.h"
#include "common/lang/pack/pack_factory.h"
#include "common/lang/pack/param_pack.h"
#include "common/lang/pack/text_pack.h"
#include "common/util/compressutil/compressutil.h"

namespace tarvek::pack {
namespace {

using ::testing::HasSubstr;

std::shared_ptr<TextPack> TextOf(std::string text, int64_t time = 0) {
  auto p = NewTextPack();
  p->SetTime(time);
  p->AddText({1, 2, std::move(text)});
  return p;
}

TEST(ZipPackTest, EmptyBody) {
  Bytes b = ToBytesPack(ZipPack{});
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 2), (Bytes{0x17, 0x0b}));
  EXPECT_EQ(Bytes(b.begin() + 15, b.end()), (Bytes{0, 0, 0}));
  EXPECT_EQ(ZipPack{}.GetRecords(), std::nullopt);  // no records at all

  // Read back, the records are present and empty.
  auto back = std::static_pointer_cast<ZipPack>(ToPack(b));
  auto records = back->GetRecords();
  ASSERT_TRUE(records.has_value());
  EXPECT_TRUE(records->empty());
}

TEST(ZipPackTest, BatchTravelsCompressedFromTheMinimumSize) {
  // A one-record TextPack with its code takes 23 bytes plus its text.
  auto plain = BuildZipPack({TextOf(std::string(26, 'a')), TextOf(std::string(27, 'b'))}, 5, 100);
  EXPECT_EQ(plain->Status, kZipStatusPlain);
  EXPECT_EQ(plain->Records->size(), 99u);
  EXPECT_EQ(plain->RecordCount, 2);
  EXPECT_EQ(plain->GetTime(), 5);

  auto zipped = BuildZipPack({TextOf(std::string(27, 'a')), TextOf(std::string(27, 'b'))}, 5, 100);
  EXPECT_EQ(zipped->Status, kZipStatusGzip);
  EXPECT_EQ(zipped->RecordCount, 2);
  auto unzipped = compressutil::UnZip(*zipped->Records);
  ASSERT_TRUE(unzipped.ok());
  EXPECT_EQ(unzipped.value().size(), 100u);
}

TEST(ZipPackTest, TextPackInsideCompressedZipPackReadsBackFieldByField) {
  auto text = TextOf("GET /index.php", 1700000000123);
  text->header = {.Pcode = 1, .Oid = 2, .Okind = 3, .Onode = 4, .Time = 1700000000123};
  text->AddText({6, -123456, "SELECT 1"});
  auto param = NewParamPack();
  param->Id = 2;
  param->PutString("k", "v");

  auto zip = BuildZipPack({text, param}, 1700000000999, 0);
  ASSERT_EQ(zip->Status, kZipStatusGzip);
  zip->header.Pcode = 5;
  zip->header.Oid = 9;
  zip->header.Okind = 10;
  zip->header.Onode = 11;

  auto back = std::static_pointer_cast<ZipPack>(ToPack(ToBytesPack(*zip)));
  EXPECT_EQ(back->header.Pcode, 5);
  EXPECT_EQ(back->header.Oid, 9);
  EXPECT_EQ(back->header.Okind, 10);
  EXPECT_EQ(back->header.Onode, 11);
  EXPECT_EQ(back->GetTime(), 1700000000999);
  EXPECT_EQ(back->Status, kZipStatusGzip);
  EXPECT_EQ(back->RecordCount, 2);
  EXPECT_EQ(back->Records, zip->Records);

  auto records = back->GetRecords();
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 2u);
  ASSERT_EQ((*records)[0]->GetPackType(), PACK_TEXT);
  const auto& t = static_cast<const TextPack&>(*(*records)[0]);
  // The zip pack's identity, the record's own time.
  EXPECT_EQ(t.header.Pcode, 5);
  EXPECT_EQ(t.header.Oid, 9);
  EXPECT_EQ(t.header.Okind, 10);
  EXPECT_EQ(t.header.Onode, 11);
  EXPECT_EQ(t.header.Time, 1700000000123);
  EXPECT_EQ(t.records, text->records);
  ASSERT_EQ((*records)[1]->GetPackType(), PACK_PARAM);
  const auto& p = static_cast<const ParamPack&>(*(*records)[1]);
  EXPECT_EQ(p.Id, 2);
  EXPECT_EQ(p.GetString("k"), "v");
  EXPECT_EQ(p.header.Pcode, 5);
  EXPECT_EQ(p.header.Time, 0);
}

TEST(ZipPackTest, PlainRecordsTakeTheZipIdentity) {
  ZipPack zip;
  zip.header.Pcode = 5;
  zip.header.Oid = 9;
  zip.SetRecords({TextOf("a", 100), TextOf("b", 200)});
  EXPECT_EQ(zip.Status, kZipStatusPlain);
  auto records = zip.GetRecords();
  ASSERT_EQ(records->size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ((*records)[i]->GetPCODE(), 5);
    EXPECT_EQ(static_cast<const TextPack&>(*(*records)[i]).header.Oid, 9);
    EXPECT_EQ((*records)[i]->GetTime(), 100 * (i + 1));
  }
}

TEST(ZipPackTest, BadRecordsFail) {
  ZipPack zip;
  zip.SetRecords({TextOf("a")});
  zip.Status = kZipStatusGzip;  // plain bytes claimed to be gzip
  EXPECT_THROW(zip.GetRecords(), Fault);

  ZipPack truncated;
  truncated.SetRecords({TextOf("a")});
  auto gz = compressutil::DoZip(&*truncated.Records);
  truncated.Records = Bytes(gz.value().begin(), gz.value().end() - 6);
  truncated.Status = kZipStatusGzip;
  EXPECT_THROW(truncated.GetRecords(), Fault);

  ZipPack overcounted;
  overcounted.SetRecords({TextOf("a")});
  overcounted.RecordCount = 1000000000;
  EXPECT_THROW(overcounted.GetRecords(), Fault);
}

TEST(ZipPackTest, DecompressionIsBounded) {
  // 1 MiB of zeros compresses to about a kilobyte; gzip members one after another read as one.
  const Bytes mib(1 << 20, 0);
  const Bytes member = compressutil::DoZip(&mib).value();
  Bytes four;
  for (int i = 0; i < 4; ++i) four.insert(four.end(), member.begin(), member.end());

  EXPECT_EQ(UnZipRecords(four, 4u << 20).size(), 4u << 20);
  try {
    UnZipRecords(four, (4u << 20) - 1);
    FAIL() << "records beyond the bound must not expand";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "ZipPack records expand beyond 4194303 bytes");
  }
  EXPECT_EQ(kMaxZipRecordsBytes, 64u << 20);

  // Not a gzip stream, or one cut short or followed by something else.
  Bytes cut(member.begin(), member.end() - 4);
  Bytes trailing = member;
  trailing.push_back(0x42);
  for (const Bytes& bad : {Bytes{}, Bytes{1, 2, 3}, cut, trailing}) {
    EXPECT_THROW(UnZipRecords(bad, 4u << 20), Fault) << bad.size();
  }
}

TEST(ZipPackTest, TextForms) {
  ZipPack zip;
  zip.SetRecords({TextOf("abc")});
  EXPECT_EQ(zip.ToString(),
            "ZipPack  \nPcode= 0 ,Oid= 0 ,Okind= 0 ,ONode= 0 ,Time= 0\n  records= 26  bytes\n");
  EXPECT_EQ(zip.ToJson().dump(),
            R"({"Pcode":0,"Oid":0,"Okind":0,"Onode":0,"Time":0,"Status":0,"RecordCount":1,)"
            R"("RecordsBytes":26,"records":[{"type":1792,"name":"TextPack","Pcode":0,"Oid":0,)"
            R"("Okind":0,"Onode":0,"Time":0,"records":[{"Div":1,"Hash":2,"Text":"abc"}]}]})");
  zip.Status = kZipStatusGzip;
  EXPECT_THAT(zip.ToJson().dump(), HasSubstr(R"("recordsError":"ZipPack records: )"));
}

}  // namespace
}  // namespace tarvek::pack
