/*
 * Exercises StatGeneralPack, a named table of typed columns that is kept either as column lists or
 * as encoded bytes. Put adds columns, the first write encodes them once, and a pack read from the
 * wire stays encoded until a call such as Get or GetDataTable needs the columns. The cases cover
 * the byte layout, that change of state, sorting, row iteration, damaged and oversized tables, and
 * decoding from two threads.
 */
#include "common/lang/pack/stat_general_pack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/base/fault.h"
#include "common/lang/list/typed_lists.h"
#include "common/lang/pack/pack_factory.h"

namespace tarvek::pack {
namespace {

using ::testing::ElementsAre;

// Drops the two-byte pack code and the header. The header takes 13 bytes only while Pcode is 0, so
// this fits packs with the default header.
Bytes BodyOf(const Pack& p) {
  const Bytes b = ToBytesPack(p);
  return Bytes(b.begin() + 2 + 13, b.end());
}

list::AnyListPtr Ints(std::initializer_list<int64_t> v) {
  auto l = list::NewIntListDefault();
  for (int64_t x : v) l->AddInt(x);
  return l;
}

list::AnyListPtr Texts(std::initializer_list<const char*> v) {
  auto l = list::NewStringListDefault();
  for (const char* x : v) l->AddString(x);
  return l;
}

std::vector<int64_t> LongsOf(const list::AnyListPtr& l) {
  std::vector<int64_t> out;
  for (int64_t i = 0; i < l->Size(); ++i) out.push_back(l->GetLong(i));
  return out;
}

// Writes p and reads it back through the factory. The result still holds its table encoded, which
// several cases rely on.
std::unique_ptr<StatGeneralPack> ReadGeneral(const Pack& p) {
  auto back = PackAs<StatGeneralPack>(ToPack(ToBytesPack(p)));
  EXPECT_NE(back, nullptr);
  return back;
}

// The length 18 is made of 2 bytes for the column count, 6 for the name, 1 for the list code, 3
// for the row count and 6 for three two-byte decimals.
const Bytes kDomBody = {0x03, 'd',  'o',  'm',  0x00, 0x00, 0x12,  // Id, 24-bit length 18
                        0x00, 0x01, 0x05, 'c',  'o',  'u',  'n',  't',  0x01,  // 1 column, int
                        0x00, 0x00, 0x03, 0x01, 0x01, 0x01, 0x02, 0x01, 0x03};

TEST(StatGeneralPackTest, ByteExample) {
  StatGeneralPack p;
  p.Id = "dom";
  p.Put("count", Ints({1, 2, 3}));
  EXPECT_EQ(p.GetPackType(), 0x0910);
  EXPECT_EQ(BodyOf(p), kDomBody);
  EXPECT_EQ(p.DataBytesSize(), 18);

  // The one-minute form ends with a blob holding the decimal start time.
  auto m = NewStatGeneralPackType(PACK_STAT_GENERAL_1M);
  m->Id = "dom";
  m->DataStartTime = 1000;
  m->Put("count", Ints({1, 2, 3}));
  Bytes want = kDomBody;
  // The blob length is 3: a decimal width of 2, then 0x03e8, which is 1000.
  want.insert(want.end(), {0x03, 0x02, 0x03, 0xe8});
  EXPECT_EQ(BodyOf(*m), want);
  // The factory makes the one-minute code as such: its reader takes the start time.
  const Bytes stream = ToBytesPack(*m);
  io::DataInputX in(stream);
  const auto back = PackAs<StatGeneralPack>(ReadPack(in));
  ASSERT_NE(back, nullptr);
  // Nothing may be left over. A reader that stopped after the table, where the plain form ends,
  // would leave these four bytes in the stream.
  EXPECT_EQ(in.Available(), 0);
  EXPECT_EQ(back->GetPackType(), PACK_STAT_GENERAL_1M);
  EXPECT_EQ(back->DataStartTime, 1000);
  EXPECT_EQ(ToBytesPack(*back), stream);

  // No columns: the length 0 and no table.
  EXPECT_EQ(BodyOf(StatGeneralPack()), (Bytes{0, 0, 0, 0}));
}

TEST(StatGeneralPackTest, TableIsEncodedOnceAndDecodedOnDemand) {
  StatGeneralPack p;
  p.Id = "ip-url";
  p.Put("ip", Ints({3, 1, 2}));
  p.Put("time", Texts({"c", "a", "b"}));
  const Bytes first = ToBytesPack(p);
  p.Put("late", Ints({9}));
  EXPECT_EQ(ToBytesPack(p), first);  // columns put after the first write stay off the wire

  const auto back = ReadGeneral(p);
  EXPECT_EQ(back->Id, "ip-url");
  EXPECT_FALSE(back->IsEmpty());
  back->Sort("ip", true);  // before decoding: no column, nothing changes
  // 2 bytes of column count, 13 for "ip" and 15 for "time". The second column is longer by two
  // name bytes, while its one-letter texts take two bytes each, just like the small decimals.
  EXPECT_EQ(back->DataBytesSize(), 2 + 13 + 15);
  EXPECT_EQ(back->ToJson()["columns"]["time"]["values"], nlohmann::ordered_json({"c", "a", "b"}));

  const auto ip = back->Get("ip");
  ASSERT_NE(ip, nullptr);
  EXPECT_EQ(ip->GetType(), list::kIntList);
  // Get decoded the table and released the encoded bytes, so their size is now 0.
  EXPECT_EQ(back->DataBytesSize(), 0);
  EXPECT_EQ(back->GetDataTable()->Size(), 2);
  EXPECT_EQ(back->Get("late"), nullptr);
  back->Sort("ip", false);
  // Rows move as a whole: ip 3, 1, 2 with time c, a, b becomes 3, 2, 1 with c, b, a. That is why
  // row 1 of "time" is "b".
  EXPECT_THAT(LongsOf(back->Get("ip")), ElementsAre(3, 2, 1));
  EXPECT_EQ(back->Get("time")->GetString(1), "b");
  back->Sort("missing", true);
  EXPECT_THAT(LongsOf(back->Get("ip")), ElementsAre(3, 2, 1));

  // Decoded columns encode to the same table again.
  const auto again = ReadGeneral(p);
  again->GetDataTable();
  EXPECT_EQ(ToBytesPack(*again), first);
}

TEST(StatGeneralPackTest, SortAnyListBreaksTiesByTheSecondColumn) {
  StatGeneralPack p;
  p.Put("url", Ints({1, 1, 2}));
  p.Put("count", Ints({5, 9, 7}));
  p.Put("name", Texts({"a", "b", "c"}));
  // The rows (1, 5, a), (1, 9, b) and (2, 7, c) are ordered by rising url, and the tie on url 1 by
  // falling count, which puts (1, 9, b) first.
  p.SortAnyList("url", true, "count", false);
  EXPECT_THAT(LongsOf(p.Get("count")), ElementsAre(9, 5, 7));
  EXPECT_EQ(p.Get("name")->GetString(0), "b");
  // An unknown second column is no error, and the order reached above stays.
  p.SortAnyList("url", true, "missing", false);
  EXPECT_THAT(LongsOf(p.Get("count")), ElementsAre(9, 5, 7));
}

TEST(StatGeneralPackTest, IterateStopsAtTheShortestColumn) {
  StatGeneralPack p;
  p.Put("a", Ints({1, 2, 3}));
  p.Put("b", Ints({10, 20}));
  std::vector<int64_t> sums;
  std::vector<std::string> names;
  p.Iterate([&](const std::vector<std::string>& n, const std::vector<list::AnyListPtr>& cols,
                int64_t row) {
    names = n;
    // The rows give 1 + 10 and 2 + 20. The 3 in "a" has no partner in "b", so the callback is not
    // called for it and may index each column without a check.
    sums.push_back(cols[0]->GetLong(row) + cols[1]->GetLong(row));
  });
  EXPECT_THAT(sums, ElementsAre(11, 22));
  EXPECT_THAT(names, ElementsAre("a", "b"));

  int calls = 0;
  StatGeneralPack().Iterate([&](auto&&...) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(StatGeneralPackDeathTest, AbsentColumnFailsACheck) {
  StatGeneralPack p;
  EXPECT_DEATH(p.Put("gone", nullptr), "absent column gone");
}

TEST(StatGeneralPackTest, ListCodesAndBadTables) {
  // Code 5 and any unknown code read as text columns; float and double keep their kind.
  io::DataOutputX t;
  // The table is written by hand, since list code 9 cannot come from a real list: the column
  // count, then name, code and list for each column.
  t.WriteShort(3);
  t.WriteText("f");
  t.WriteByte(list::kFloatList);
  auto f = list::NewFloatListDefault();
  f->AddFloat(1.5f);
  f->Write(t);
  t.WriteText("s");
  t.WriteByte(9);
  Texts({"x"})->Write(t);
  t.WriteText("d");
  t.WriteByte(list::kDoubleList);
  auto d = list::NewDoubleListDefault();
  d->AddDouble(0.25);
  d->Write(t);
  StatGeneralPack w;
  io::DataOutputX out;
  out.WriteShort(PACK_STAT_GENERAL);
  AbstractPack{}.Write(out);
  out.WriteText("t");
  out.WriteInt3(static_cast<int32_t>(t.ToByteArray().size()));
  out.WriteBytes(t.ToByteArray());
  const auto p = PackAs<StatGeneralPack>(ToPack(out.ToByteArray()));
  EXPECT_EQ(p->Get("f")->GetType(), list::kFloatList);
  EXPECT_EQ(p->Get("s")->GetType(), list::kStringList);
  EXPECT_EQ(p->Get("d")->GetDouble(0), 0.25);

  // A table cut short fails to decode and leaves the pack as it was.
  Bytes cut = out.ToByteArray();
  // After the code, the header and the two bytes of Id "t" come the three length bytes; this is
  // the lowest one. Lowering it by 8 along with the resize keeps the outer length right, so ToPack
  // succeeds and only the later table decoding fails.
  cut[2 + 13 + 2 + 2] -= 8;  // the last double goes missing
  cut.resize(cut.size() - 8);
  const auto bad = PackAs<StatGeneralPack>(ToPack(cut));
  EXPECT_THROW(bad->Get("f"), Fault);
  EXPECT_FALSE(bad->IsEmpty());
  EXPECT_TRUE(bad->ToJson().contains("columnsError"));
  // The failed decoding kept the encoded bytes, so the pack is written out exactly as it came in.
  EXPECT_EQ(ToBytesPack(*bad), cut);

  // A length beyond the input fails the read.
  Bytes longer = out.ToByteArray();
  // The middle length byte counts in steps of 256, so the table now claims 256 bytes more than the
  // input holds.
  longer[2 + 13 + 2 + 1] += 1;
  EXPECT_THROW(ToPack(longer), Fault);
}

TEST(StatGeneralPackTest, OversizedTableKeepsTheLeadingRowsThatFit) {
  StatGeneralPack p;
  auto big = list::NewStringListDefault();
  // Each row has 3145728 bytes of text. Two rows fit under kMaxTableBytes, and a third does not.
  const std::string row(3 << 20, 'x');
  for (int i = 0; i < 3; ++i) big->AddString(row);
  p.Put("text", big);
  p.Put("n", Ints({1, 2, 3}));
  const auto back = ReadGeneral(p);
  EXPECT_LE(back->DataBytesSize(), StatGeneralPack::kMaxTableBytes);
  EXPECT_EQ(back->Get("text")->Size(), 2);
  // The short column is cut to the same two rows, so the columns still line up.
  EXPECT_THAT(LongsOf(back->Get("n")), ElementsAre(1, 2));
}

TEST(StatGeneralPackTest, ConcurrentGetDataTableDecodesOnce) {
  StatGeneralPack p;
  p.Put("count", Ints({1, 2, 3}));
  const auto back = ReadGeneral(p);
  std::shared_ptr<StatColumnMap> seen[2];
  std::thread a([&] { seen[0] = back->GetDataTable(); });
  std::thread b([&] { seen[1] = back->GetDataTable(); });
  a.join();
  b.join();
  // Equal pointers show that both threads got one shared map. Had each decoded its own, a column
  // changed through one would not be seen through the other. The slots are read only after both
  // joins.
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0]->Size(), 1);
  EXPECT_EQ(back->Get("count")->Size(), 3);
}

}  // namespace
}  // namespace tarvek::pack
