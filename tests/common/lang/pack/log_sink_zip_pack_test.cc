/*
 * Checks how a batch of log packs is stored, compressed and read back. SetRecords takes the packs
 * as one byte stream and sets Status to 1 when it compresses them; GetRecords goes by Status to
 * unzip, then reads up to RecordCount packs. The tests set RecordCount themselves, apart from
 * SetRecords. The log packs that come out carry the batch's header identity but their own time.
 */
#include "common/lang/pack/log_sink_zip_pack.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/base/fault.h"
#include "common/lang/pack/pack_factory.h"
#include "common/lang/pack/text_pack.h"
#include "common/util/compressutil/compressutil.h"
#include "tests/common/lang/pack/pack_test_util.h"

namespace tarvek::pack {
namespace {

// Packs lie back to back with no count in front, so the number of records has to travel separately
// in RecordCount.
Bytes Stream(const std::vector<PackPtr>& packs) {
  io::DataOutputX out;
  for (const PackPtr& p : packs) WritePack(out, *p);
  return out.ToByteArray();
}

std::unique_ptr<LogSinkPack> Line(std::string content, int64_t time) {
  auto p = NewLogSinkPack();
  p->Content = std::move(content);
  p->header.Time = time;
  return p;
}

TEST(LogSinkZipPackTest, CompressesFromTheMinimumSize) {
  LogSinkZipPack p;
  p.SetRecords(Bytes(99, 7), 100);
  EXPECT_EQ(p.Status, 0);
  EXPECT_EQ(*p.Records, Bytes(99, 7));

  // The minimum is inclusive: 99 bytes stay plain, 100 are compressed.
  p.SetRecords(Bytes(100, 7), 100);
  EXPECT_EQ(p.Status, 1);
  auto plain = compressutil::UnZip(*p.Records);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.value(), Bytes(100, 7));
}

TEST(LogSinkZipPackTest, NewRecordsInACompressedPackStayReadable) {
  LogSinkZipPack p;
  p.SetRecords(Stream(testing::PackList(Line(std::string(200, 'a'), 1))), 100);
  ASSERT_EQ(p.Status, 1);

  // Small records after compressed ones: stored plain, and the flag says so.
  p.SetRecords(Stream(testing::PackList(Line("b", 2))), 100);
  p.RecordCount = 1;
  EXPECT_EQ(p.Status, 0);
  auto small = p.GetRecords();
  ASSERT_EQ(small.size(), 1u);
  EXPECT_EQ(small[0]->Content, "b");

  // RecordCount is still 1 from above and fits this batch too.
  p.SetRecords(Stream(testing::PackList(Line(std::string(150, 'c'), 3))), 100);
  EXPECT_EQ(p.Status, 1);
  auto big = p.GetRecords();
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big[0]->Content, std::string(150, 'c'));
}

TEST(LogSinkZipPackTest, GetRecordsKeepsLogSinkPacksWithTheBatchIdentity) {
  auto text = NewTextPack();
  text->AddText({1, 2, "x"});
  LogSinkZipPack p;
  p.header = {.Pcode = 5, .Oid = 6, .Okind = 7, .Onode = 8, .Time = 9};
  // A minimum of 0 compresses the stream whatever its size.
  p.SetRecords(Stream(testing::PackList(Line("one", 11), std::move(text), Line("two", 12))), 0);
  p.RecordCount = 3;

  auto back = testing::RoundTrip<LogSinkZipPack>(p);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Status, 1);
  auto records = back->GetRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->Content, "one");
  EXPECT_EQ(records[1]->Content, "two");
  EXPECT_EQ(records[1]->header.Pcode, 5);
  EXPECT_EQ(records[1]->header.Oid, 6);
  EXPECT_EQ(records[1]->header.Okind, 7);
  EXPECT_EQ(records[1]->header.Onode, 8);
  EXPECT_EQ(records[1]->GetTime(), 12);
  // The JSON form lists the text pack too, which GetRecords leaves out.
  EXPECT_EQ(back->ToJson()["records"].size(), 3u);
}

TEST(LogSinkZipPackTest, BadRecordsGiveWhatCanBeRead) {
  LogSinkZipPack none;
  EXPECT_TRUE(none.GetRecords().empty());

  LogSinkZipPack broken;
  broken.Status = 1;
  broken.RecordCount = 1;
  broken.Records = Bytes{1, 2, 3};
  // Bytes that do not unzip give an empty list, not a Fault.
  EXPECT_TRUE(broken.GetRecords().empty());

  LogSinkZipPack short_count;
  short_count.SetRecords(Stream(testing::PackList(Line("one", 1))), 1000);
  short_count.RecordCount = 1000000;  // more than there are
  // Reading stops at the end of the bytes and keeps the pack already read.
  EXPECT_EQ(short_count.GetRecords().size(), 1u);
  EXPECT_TRUE(short_count.ToJson().contains("recordsError"));
}

}  // namespace
}  // namespace tarvek::pack
