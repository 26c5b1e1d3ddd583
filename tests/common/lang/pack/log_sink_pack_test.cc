#include "common/lang/pack/log_sink_pack.h"

#include <gtest/gtest.h>

#include "common/base/fault.h"
#include "common/lang/pack/pack_factory.h"
#include "common/lang/pack/tag_values.h"
#include "common/util/hash/hash.h"
#include "tests/common/lang/pack/pack_test_util.h"

namespace tarvek::pack {
namespace {

using testing::BodyOf;
using testing::Cat;
using testing::RoundTrip;
using testing::Txt;

TEST(LogSinkPackTest, EmptyFieldsAndNoTags) {
  LogSinkPack p;
  p.Category = "#TarvekSys";
  p.Content = "hi";
  p.Line = 3;
  // reserved, category, hash 0, empty tags, line, content, flag 0.
  EXPECT_EQ(BodyOf(p), Cat({{0}, Txt("#TarvekSys"), {0, 80, 0, 1, 3}, Txt("hi"), {0}}));
  EXPECT_EQ(p.TagHash, 0);

  auto back = RoundTrip<LogSinkPack>(p);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Category, "#TarvekSys");
  EXPECT_EQ(back->Content, "hi");
  EXPECT_EQ(back->Line, 3);
  ASSERT_NE(back->Fields, nullptr);
  EXPECT_TRUE(back->Fields->IsEmpty());
}

TEST(LogSinkPackTest, TagsFieldsAndHash) {
  LogSinkPack p;
  p.Tags->PutString("a", "b");
  p.Fields->PutLong("n", 7);
  auto back = RoundTrip<LogSinkPack>(p);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(p.TagHash, hash::Hash64(Bytes{80, 1, 1, 1, 97, 50, 1, 98}));
  EXPECT_EQ(back->TagHash, p.TagHash);
  EXPECT_EQ(back->Tags->GetString("a"), "b");
  EXPECT_EQ(back->Fields->GetLong("n"), 7);

  LogSinkPack q;
  q.Tags->PutString("a", "b");
  EXPECT_EQ(q.ResetTagHash(), q.GetTabAsBytes());
  EXPECT_EQ(q.TagHash, p.TagHash);
}

TEST(LogSinkPackTest, TransferOidToTag) {
  LogSinkPack p;
  p.header.Oid = 5;
  p.header.Onode = 7;
  p.Tags->PutString("x", "y");
  BodyOf(p);
  const int64_t before = p.TagHash;
  p.TransferOidToTag();
  EXPECT_EQ(p.TagHash, 0);
  EXPECT_EQ(p.Tags->GetLong("oid"), 5);
  EXPECT_EQ(p.Tags->GetLong("onode"), 7);
  EXPECT_FALSE(p.Tags->ContainsKey("okind"));
  BodyOf(p);
  EXPECT_NE(p.TagHash, 0);
  EXPECT_NE(p.TagHash, before);

  LogSinkPack kept;
  kept.header.Oid = 5;
  kept.Tags->PutLong("oid", 1);
  kept.TagHash = 9;
  kept.TransferOidToTag();
  EXPECT_EQ(kept.Tags->GetLong("oid"), 1);
  EXPECT_EQ(kept.TagHash, 9);
}

TEST(LogSinkPackTest, ContentBytes) {
  LogSinkPack p;
  p.Content = "line text";
  p.Line = 123456;
  LogSinkPack q;
  q.SetContentBytes(p.GetContentBytes());
  EXPECT_EQ(q.Content, "line text");
  EXPECT_EQ(q.Line, 123456);

  LogSinkPack r;
  r.SetContentBytes(Bytes{2, 1, 'x'});  // not the content form
  EXPECT_EQ(r.Content, "");
  Bytes cut = p.GetContentBytes();
  cut.resize(cut.size() - 1);  // the line is damaged; the content was read
  r.SetContentBytes(cut);
  EXPECT_EQ(r.Content, "line text");
  EXPECT_EQ(r.Line, 0);
  r.SetContentBytes(Bytes{1, 50, 'x'});  // the content itself is damaged
  EXPECT_EQ(r.Content, "line text");
}

TEST(LogSinkPackTest, ReadRules) {
  // A tag value that is not a map leaves the pack without tags and reading goes on.
  io::DataOutputX out;
  out.WriteShort(PACK_LOGSINK);
  AbstractPack{}.Write(out);
  out.WriteByte(0).WriteText("c").WriteDecimal(5).WriteByte(0);     // null value in place of tags
  out.WriteDecimal(2).WriteText("body").WriteByte(1).WriteByte(0);  // fields: null value
  auto p = PackAs<LogSinkPack>(ToPack(out.ToByteArray()));
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->Tags->IsEmpty());
  EXPECT_EQ(p->TagHash, 5);
  EXPECT_EQ(p->Line, 2);
  EXPECT_EQ(p->Content, "body");
  EXPECT_EQ(p->Fields, nullptr);
  EXPECT_EQ(BodyOf(*p).back(), 0);  // absent fields write the flag 0

  // A body that ends before the flag fails.
  Bytes b = ToBytesPack(LogSinkPack{});
  EXPECT_THROW(ToPack(ByteView(b.data(), b.size() - 1)), Fault);
}

}  // namespace
}  // namespace tarvek::pack
