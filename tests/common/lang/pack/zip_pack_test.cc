#include "common/lang/pack/zip_pack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/base/fault.h"
#include "common/io/decode_budget.h"
#include "common/lang/pack/log_sink_zip_pack.h"
#include "common/lang/pack/pack_factory.h"
#include "common/lang/pack/param_pack.h"
#include "common/lang/pack/text_pack.h"
#include "common/util/compressutil/compressutil.h"
#include "tests/common/lang/pack/pack_test_util.h"

namespace tarvek::pack {
namespace {

using ::testing::HasSubstr;

std::unique_ptr<TextPack> TextOf(std::string text, int64_t time = 0) {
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
  auto back = PackAs<ZipPack>(ToPack(b));
  auto records = back->GetRecords();
  ASSERT_TRUE(records.has_value());
  EXPECT_TRUE(records->empty());
}

TEST(ZipPackTest, BatchTravelsCompressedFromTheMinimumSize) {
  // A one-record TextPack with its code takes 23 bytes plus its text.
  auto plain = BuildZipPack(
      testing::PackList(TextOf(std::string(26, 'a')), TextOf(std::string(27, 'b'))), 5, 100);
  EXPECT_EQ(plain->Status, kZipStatusPlain);
  EXPECT_EQ(plain->Records->size(), 99u);
  EXPECT_EQ(plain->RecordCount, 2);
  EXPECT_EQ(plain->GetTime(), 5);

  auto zipped = BuildZipPack(
      testing::PackList(TextOf(std::string(27, 'a')), TextOf(std::string(27, 'b'))), 5, 100);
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

  auto zip =
      BuildZipPack(testing::PackList(testing::CopyOf(*text), std::move(param)), 1700000000999, 0);
  ASSERT_EQ(zip->Status, kZipStatusGzip);
  zip->header.Pcode = 5;
  zip->header.Oid = 9;
  zip->header.Okind = 10;
  zip->header.Onode = 11;

  auto back = PackAs<ZipPack>(ToPack(ToBytesPack(*zip)));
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
  zip.SetRecords(testing::PackList(TextOf("a", 100), TextOf("b", 200)));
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
  zip.SetRecords(testing::PackList(TextOf("a")));
  zip.Status = kZipStatusGzip;  // plain bytes claimed to be gzip
  EXPECT_THROW(zip.GetRecords(), Fault);

  ZipPack truncated;
  truncated.SetRecords(testing::PackList(TextOf("a")));
  auto gz = compressutil::DoZip(&*truncated.Records);
  truncated.Records = Bytes(gz.value().begin(), gz.value().end() - 6);
  truncated.Status = kZipStatusGzip;
  EXPECT_THROW(truncated.GetRecords(), Fault);

  ZipPack overcounted;
  overcounted.SetRecords(testing::PackList(TextOf("a")));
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

// A zip pack whose gzip records inflate to `size` zero bytes (claimed to be one pack).
std::unique_ptr<ZipPack> ZerosZip(size_t size) {
  const Bytes zeros(size, 0);
  auto zip = NewZipPack();
  zip->Status = kZipStatusGzip;
  zip->RecordCount = 1;
  zip->Records = compressutil::DoZip(&zeros).value();
  return zip;
}

// Inflating charges the budget active on the thread as it goes, so it stops at the budget, far
// below the bound it keeps without one.
TEST(ZipPackTest, InflatingIsChargedToTheActiveBudget) {
  const Bytes mib(1 << 20, 0);
  const Bytes gz = compressutil::DoZip(&mib).value();
  io::DecodeBudget fits({.elements = 10, .bytes = 2 << 20, .depth = 4, .chain = 8});
  DecodeWithin(fits, [&] { EXPECT_EQ(UnZipRecords(gz, kMaxZipRecordsBytes).size(), 1u << 20); });
  EXPECT_EQ(fits.bytes(), 1 << 20);

  const auto bomb = ZerosZip(16 << 20);
  io::DecodeBudget small({.elements = 10, .bytes = 1 << 20, .depth = 4, .chain = 8});
  try {
    DecodeWithin(small, [&] { bomb->GetRecords(); });
    FAIL() << "the records expanded beyond the budget";
  } catch (const io::DecodeRefused& e) {
    EXPECT_STREQ(e.what(), "decoding refused: bytes above 1048576");
  }
  EXPECT_LE(small.bytes(), (1 << 20) + (64 << 10));  // stopped within one piece of the limit
  // Without a budget the same records inflate in full (and then are no packs).
  try {
    bomb->GetRecords();
    FAIL() << "zeros read as packs";
  } catch (const io::DecodeRefused&) {
    FAIL() << "refused without a budget";
  } catch (const Fault& f) {
    EXPECT_THAT(f.what(), HasSubstr("unknown pack type"));
  }
}

// What a pack from a peer holds in a zip is decoded within the pack's budget when it arrives:
// a real batch passes, a zip bomb is refused, at any depth of zips within zips and in a log-sink
// zip too; content that does not decode is left to its reader, and other packs pass untouched.
TEST(ZipPackTest, CheckRecordsWithinRefusesZipBombs) {
  const io::DecodeLimits limits{.elements = 1000, .bytes = 4 << 20, .depth = 4, .chain = 8};
  auto nest = [](PackPtr inner, int levels) {
    for (int i = 0; i < levels; ++i)
      inner = BuildZipPack(testing::PackList(std::move(inner)), 0, 0);
    return inner;
  };
  auto sink_bomb = NewLogSinkZipPack();
  const Bytes zeros(8 << 20, 0);
  sink_bomb->SetRecords(zeros, 0);
  auto not_gzip = NewZipPack();
  not_gzip->Status = kZipStatusGzip;
  not_gzip->RecordCount = 1;
  not_gzip->Records = Bytes{1, 2, 3};
  const Pack* const not_gzip_pack = not_gzip.get();
  std::vector<PackPtr> batch;
  for (int i = 0; i < 50; ++i)
    batch.push_back(TextOf(std::string(1000, static_cast<char>('a' + i % 26))));

  struct Case {
    const char* name;
    PackPtr pack;
    const char* refusal;  // nullptr when it passes
  };
  const Case cases[] = {
      {"a batch of 50 packs", BuildZipPack(batch, 0, 0), nullptr},
      {"zips three deep", nest(TextOf("x"), 3), nullptr},
      {"a text pack", TextOf("x"), nullptr},
      {"content that is not gzip", std::move(not_gzip), nullptr},
      {"8 MiB of zeros", ZerosZip(8 << 20), "decoding refused: bytes above 4194304"},
      {"the zeros two zips down", nest(ZerosZip(8 << 20), 2),
       "decoding refused: bytes above 4194304"},
      {"a log-sink zip of zeros", std::move(sink_bomb), "decoding refused: bytes above 4194304"},
      {"zips six deep", nest(TextOf("x"), 6), "decoding refused: nesting above 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pack as it arrives: read from its bytes within the budget, then its content checked.
    const Bytes wire = ToBytesPack(*c.pack);
    io::DecodeBudget budget(limits);
    PackPtr got = ToPackWithin(wire, budget);
    const int64_t read = budget.bytes();
    try {
      CheckRecordsWithin(*got, budget);
      EXPECT_EQ(c.refusal, nullptr) << "taken";
    } catch (const io::DecodeRefused& e) {
      ASSERT_NE(c.refusal, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.refusal);
    }
    if (c.refusal == nullptr && got->GetPackType() == PACK_ZIP && c.pack.get() != not_gzip_pack) {
      EXPECT_GT(budget.bytes(), read);  // the content was paid for
    }
  }
}

TEST(ZipPackTest, TextForms) {
  ZipPack zip;
  zip.SetRecords(testing::PackList(TextOf("abc")));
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
