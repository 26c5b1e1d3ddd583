// Step packets: password masking of connection texts, the long-SQL mark, the HTTP call's URL and
// the header and parameter texts of message packets.
#include <gtest/gtest.h>

#include <string>

#include "common/lang/pack/udp/connection_mask.h"
#include "common/lang/pack/udp/tx_db_packs.h"
#include "common/lang/pack/udp/tx_step_packs.h"
#include "common/lang/pack/udp/udp_pack_factory.h"
#include "tests/common/lang/pack/udp/udp_test_fill.h"

namespace tarvek::pack::udp {
namespace {

using udptest::WriteBody;

// Where semicolons separate the items, a password runs to the next one, blanks included ("S3
// cret"). Where a blank does, it takes a semicolon with it ("a;b"). In a URL it runs from the
// colon to the last @ before the host, so "p@ss" goes whole, but an @ in the path hides nothing. A
// repeated key shows its last value in each place: "a=1;a=2" becomes "a=2;a=2".
TEST(UdpMaskTest, PasswordsAreHiddenInEveryForm) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"host=db;password=secret", "host=db;password=#"},
      {"host=db password=secret", "host=db password=#"},
      {"host=db;PassWord=secret", "host=db;PassWord=#"},
      {"Server=db1;Database=shop;User Id=app;Password=S3 cret",
       "Server=db1;Database=shop;User Id=app;Password=#"},
      {"Driver={SQL Server};Uid=sa;Pwd=x", "Driver={SQL Server};Uid=sa;Pwd=#"},
      {"host=db PASSWD=x", "host=db PASSWD=#"},
      {"password = x;host=db", "password=#;host=db"},
      // A password first keeps the items after it.
      {"Password=secret;Server=db1", "Password=#;Server=db1"},
      {"password=secret host=db", "password=# host=db"},
      {"host=db password=a;b", "host=db password=#"},
      {"pgsql://app:hunter2@db:5432/shop", "pgsql://app:#@db:5432/shop"},
      {"redis://:secret@cache:6379", "redis://:#@cache:6379"},
      {"mongodb://u:p@ss@h1,h2/db?w=1", "mongodb://u:#@h1,h2/db?w=1"},
      {"dsn=mysql://a:b@h/x;charset=utf8", "dsn=mysql://a:#@h/x;charset=utf8"},
      {"http://h/path@x:y", "http://h/path@x:y"},
      {"mysql://app@db/shop", "mysql://app@db/shop"},
      {"mysql:host=db;dbname=shop", "mysql:host=db;dbname=shop"},
      {"db1:3306", "db1:3306"},
      {"a=1;a=2", "a=2;a=2"},
      {"", ""},
  };
  // Three rounds: the texts come back after others have pushed them out of the remembered
  // results, and while they are still remembered.
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      const std::string once = MaskConnectionString(c.in);
      EXPECT_EQ(once, c.out) << c.in;
      // Masking a masked text must change nothing, because a text may pass through here more than
      // once, for example in Process and again in ToString.
      EXPECT_EQ(MaskConnectionString(once), once) << c.in;
      // Asks for the same input again right after its result was made, so a remembered result must
      // equal a computed one.
      EXPECT_EQ(MaskConnectionString(c.in), c.out) << c.in;
    }
  }
}

// Seven versions, spread over the bands, times four kinds that carry a connection text. Printing,
// reading and processing are checked one by one, since each could let the password through by
// itself.
TEST(UdpMaskTest, EveryVersionAndEveryConnectionKindIsMasked) {
  for (int32_t v : {10100, 10110, 25000, 35000, 45000, 55000, 61000}) {
    for (uint8_t type : {kTypeTxDbc, kTypeTxSql, kTypeTxSqlParam, kTypeTxResultSet}) {
      UdpPackPtr p = CreatePack(type, v);
      udptest::Fill(*p);
      // Finds the Dbc member of whichever kind this is. The pointer leads into the pack held by p,
      // so it may be used only until p is closed. The last cast is to a reference and throws
      // std::bad_cast if a kind is added to the list without a branch here.
      auto* dbc = [&]() -> std::string* {
        if (auto* k = dynamic_cast<UdpTxDbcPack*>(p.get())) return &k->Dbc;
        if (auto* k = dynamic_cast<UdpTxSqlPack*>(p.get())) return &k->Dbc;
        if (auto* k = dynamic_cast<UdpTxSqlParamPack*>(p.get())) return &k->Dbc;
        return &dynamic_cast<UdpTxResultSetPack&>(*p).Dbc;
      }();
      *dbc = "host=db;password=secret";
      // Printing has to mask by itself, since a pack may be logged before it is processed.
      EXPECT_EQ(p->ToString().find("secret"), std::string::npos) << "before Process";
      // The body is written while the Dbc of p still holds the password, so q does not profit from
      // the Process call on p below.
      UdpPackPtr q = ToPack(type, v, WriteBody(*p));
      EXPECT_EQ(q->ToString().find("secret"), std::string::npos);
      p->Process();
      // Process replaces the field itself and not just its printed form.
      EXPECT_EQ(*dbc, "host=db;password=#") << int{type} << " " << v;
      ClosePack(std::move(p));
      ClosePack(std::move(q));
    }
  }
}

// At 10110 and 55000, a statement of 32768 characters or more gets the mark in front, and one of
// 32767 does not. The statement itself stays whole behind the mark. The other versions pass even
// 40000 characters unmarked.
TEST(UdpSqlTest, LongSqlIsMarkedForTheCuttingVersions) {
  const std::string mark = "[QUERY TOO LONG]\r\n";
  const struct {
    int32_t version;
    size_t size;
    bool marked;
  } cases[] = {{10110, 32767, false}, {10110, 32768, true},  {10110, 40000, true},
               {55000, 32768, true},  {45000, 32768, false}, {61000, 40000, false},
               {25000, 40000, false}};
  for (const auto& c : cases) {
    for (uint8_t type : {kTypeTxSql, kTypeTxSqlParam}) {
      SCOPED_TRACE(testing::Message() << int{type} << " " << c.version << " " << c.size);
      UdpPackPtr p = CreatePack(type, c.version);
      const std::string sql(c.size, 's');
      // Just one of the two casts fits the pack; the other gives null and its line does nothing.
      if (auto* k = dynamic_cast<UdpTxSqlPack*>(p.get())) k->Sql = sql;
      if (auto* k = dynamic_cast<UdpTxSqlParamPack*>(p.get())) k->Sql = sql;
      UdpPackPtr q = ToPack(type, c.version, WriteBody(*p));
      const std::string& got = type == kTypeTxSql ? dynamic_cast<UdpTxSqlPack&>(*q).Sql
                                                  : dynamic_cast<UdpTxSqlParamPack&>(*q).Sql;
      EXPECT_EQ(got, c.marked ? mark + sql : sql);
      if (c.marked) {
        // The mark is 16 visible characters plus carriage return and line feed, so 32768 becomes
        // 32786.
        EXPECT_EQ(got.size(), c.size + 18);
      }
    }
  }
}

// The port is not in the URL: 443 follows from https. The path ends before the question mark.
TEST(UdpHttpcTest, ProcessSplitsTheUrlEvenWhenEmpty) {
  UdpTxHttpcPack p;
  p.Url = "https://api.example/v1/x?y=1";
  p.Process();
  ASSERT_TRUE(p.HttpcURL.has_value());
  EXPECT_EQ(p.HttpcURL->Host, "api.example");
  EXPECT_EQ(p.HttpcURL->Port, 443);
  EXPECT_EQ(p.HttpcURL->Path, "/v1/x");
  // Processes the same pack a second time. The parts of the first URL must not remain, and an
  // empty Url still gives a value, so a reader may use HttpcURL after Process without testing it.
  p.Url.clear();
  p.Process();
  ASSERT_TRUE(p.HttpcURL.has_value());
  EXPECT_EQ(p.HttpcURL->Url, "");
}

// The three numbers bound the entries, the name length and the value length. A null map and an
// empty one both give an empty text.
TEST(UdpMessageTest, HeaderAndParameterTexts) {
  EXPECT_EQ(ParseHeader(nullptr, 20, 255, 256), "");
  const TextListMap empty;
  EXPECT_EQ(ParseParameter(&empty, 20, 255, 256), "");

  // Chosen for its edges: a name with two values, one with none, and a name and value of 300
  // characters, longer than either bound.
  const TextListMap map = {
      {"Accept", {"text/html", "application/json"}},
      {"Empty", {}},
      {"Host", {"shop"}},
      {std::string(300, 'n'), {std::string(300, 'v')}},
  };
  // Only the first value of a name is written. A name without values gets its equals sign but no
  // line feed, so "Host=shop" follows on the same line. The long name is cut to 255 characters and
  // the long value to 256.
  const std::string expected = "Accept=text/html\nEmpty=Host=shop\n" + std::string(255, 'n') + "=" +
                               std::string(256, 'v') + "\n";
  EXPECT_EQ(ParseHeader(&map, 20, 255, 256), expected);
  EXPECT_EQ(ParseParameter(&map, 20, 255, 256), expected);
  // The count limit bounds the entries written.
  EXPECT_EQ(ParseHeader(&map, 1, 255, 256), "Accept=text/html\n");
  // A negative entry limit writes nothing; it does not mean unlimited.
  EXPECT_EQ(ParseHeader(&map, -1, 255, 256), "");

  UdpTxMessagePack m;
  // The setters take no bounds, and on this map they store in Desc the same text as the calls
  // above.
  m.SetHeader(&map);
  EXPECT_EQ(m.Desc, expected);
  UdpTxSecureMessagePack s;
  s.SetParameter(&map);
  EXPECT_EQ(s.Desc, expected);
}

}  // namespace
}  // namespace tarvek::pack::udp
