#include "contract/connection_mask.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvek::contract {
namespace {

struct Case {
  const char* in;
  const char* out;
  const char* secret;  // must not survive; null when the text holds none
};

void ExpectMasked(const Case& c) {
  SCOPED_TRACE(c.in);
  const std::string once = MaskConnectionString(c.in);
  EXPECT_EQ(once, c.out);
  EXPECT_EQ(MaskConnectionString(once), once) << "masking again changes nothing";
  if (c.secret != nullptr) {
    EXPECT_EQ(once.find(c.secret), std::string::npos);
  }
}

// Texts without anything to hide, and plain password forms: the bytes that went on the wire before
// the grammar was widened, unchanged.
TEST(ConnectionMaskTest, HonestTextsKeepTheirWireForm) {
  const Case cases[] = {
      {"host=db1 user=app password=pw1 dbname=shop", "host=db1 user=app password=# dbname=shop",
       "pw1"},
      {"host=db;password=secret", "host=db;password=#", "secret"},
      {"host=db;PassWord=secret", "host=db;PassWord=#", "secret"},
      {"Server=db1;Database=shop;User Id=app;Password=S3 cret",
       "Server=db1;Database=shop;User Id=app;Password=#", "S3 cret"},
      {"Driver={SQL Server};Uid=sa;Pwd=x1", "Driver={SQL Server};Uid=sa;Pwd=#", "x1"},
      {"Server=x;Pwd=secret;", "Server=x;Pwd=#;", "secret"},
      {"Pwd=secret;;Server=x", "Pwd=#;;Server=x", "secret"},
      {"Pwd=secret ;Server=x", "Pwd=#;Server=x", "secret"},
      {"password = x1;host=db", "password=#;host=db", "x1"},
      {"Password=secret;Server=db1", "Password=#;Server=db1", "secret"},
      {"host=db password=a;b", "host=db password=#", "a;b"},
      {"password=", "password=#", nullptr},
      {"password=;host=db", "password=#;host=db", nullptr},
      {"pgsql://app:hunter2@db:5432/shop", "pgsql://app:#@db:5432/shop", "hunter2"},
      {"redis://:secret@cache:6379", "redis://:#@cache:6379", "secret"},
      {"a://u:@h", "a://u:#@h", nullptr},
      {"mongodb://u:p@ss@h1,h2/db?w=1", "mongodb://u:#@h1,h2/db?w=1", "p@ss"},
      {"dsn=mysql://a:b1@h/x;charset=utf8", "dsn=mysql://a:#@h/x;charset=utf8", "b1"},
      {"http://h/path@x:y", "http://h/path@x:y", nullptr},
      {"mysql://app@db/shop", "mysql://app@db/shop", nullptr},
      {"mysql:host=db;dbname=shop", "mysql:host=db;dbname=shop", nullptr},
      {"pgsql:host=db;port=5432;dbname=shop", "pgsql:host=db;port=5432;dbname=shop", nullptr},
      {"db1:3306", "db1:3306", nullptr},
      {"p:db1", "p:db1", nullptr},
      {"//db:1521/orcl", "//db:1521/orcl", nullptr},
      {"password", "password", nullptr},
      {"db_password=x", "db_password=x", nullptr},
      // The wire form: blanks around '=' go within an item, a repeated key shows its last value.
      {"host = db1  port=5", "host=db1  port=5", nullptr},
      {"a = 1;b\t=\t2", "a=1;b=2", nullptr},
      {"a=1;a=2", "a=2;a=2", nullptr},
      {"", "", nullptr},
  };
  for (const Case& c : cases) ExpectMasked(c);
}

// The forms that went out in the clear, or in part.
TEST(ConnectionMaskTest, EveryPasswordFormIsHidden) {
  const Case cases[] = {
      // libpq: blanks around '=', quoted values with escapes.
      {"host=db1 user=app password = PgSpacedSecret dbname=shop",
       "host=db1 user=app password=# dbname=shop", "PgSpacedSecret"},
      {"host=db1 password='Quoted Secret2' dbname=shop", "host=db1 password=# dbname=shop",
       "Secret2"},
      {"password='it\\'s a b\\\\' host=db", "password=# host=db", "s a b"},
      {"password='x y", "password=#", "x y"},  // never closed: to the end
      {"password=a\\ b host=db", "password=# host=db", "a\\ b"},
      {"password=\xC2\xA0=\xC2\xA0nb sp", "password=#", "nb sp"},
      {"\xC2\xA0password\xE3\x80\x80=x9\xC2\xA0;a=b", "password=#;a=b", "x9"},
      // libpq reads the value after "= " even when it looks like a pair.
      {"password= host=db", "password=#", "host=db"},
      // SQL Server and ODBC: quoted, doubled quotes, braces.
      {"Server=db;Password=\"a;b\"\"c\";Database=x", "Server=db;Password=#;Database=x", "b\"\"c"},
      {"Server=db;Password='a;b''c';Database=x", "Server=db;Password=#;Database=x", "b''c"},
      {"Driver={ODBC};PWD={se;cr}}et};Server=db", "Driver={ODBC};PWD=#;Server=db", "cr}}et"},
      {"Server=db;Password=my secret;Database=x", "Server=db;Password=#;Database=x", "secret"},
      {"Pwd=se;;cret host=x", "Pwd=# host=x", "cret"},
      // Keys in any letter case, and keys next to runes whose lower case is longer or shorter.
      {"PASSWD=Up1 PwD=Up2", "PASSWD=# PwD=#", "Up"},
      {"\xC8\xBA=1;password=y7", "\xC8\xBA=1;password=#", "y7"},
      {"\xE2\x84\xAA=1 pwd=z7", "\xE2\x84\xAA=1 pwd=#", "z7"},
      {"\xC4\xB0=1;PWD=w7", "\xC4\xB0=1;PWD=#", "w7"},
      {"\xC8\xBA\xC8\xBA password=sec ret", "\xC8\xBA\xC8\xBA password=#", "ret"},
      {"\xC8\xBApassword=secret;x=1", "\xC8\xBApassword=#;x=1", "ecret"},
      // URLs: several in one text, query keys, a '/' in the password.
      {"x://a:b1@c://d:e1@f", "x://a:#@c://d:#@f", "e1"},
      {"primary=pg://u:p1@h1/d standby=pg://v:p2@h2/d",
       "primary=pg://u:#@h1/d standby=pg://v:#@h2/d", "p2"},
      {"jdbc:mysql://db/shop?user=app&password=JdbcSecret&ssl=true",
       "jdbc:mysql://db/shop?user=app&password=#&ssl=true", "JdbcSecret"},
      {"jdbc:mysql://address=(host=db)(user=app)(password=ParenSecret)/shop",
       "jdbc:mysql://address=(host=db)(user=app)(password=#)/shop", "ParenSecret"},
      {"https://carol:pa/ss@pay.example.com/v3", "https://carol:#@pay.example.com/v3", "pa/ss"},
      // MySQL forms.
      {"app:GoSecret@tcp(db:3306)/shop", "app:#@tcp(db:3306)/shop", "GoSecret"},
      {"app:Go@Secret@unix(/tmp/my.sock)/shop?x=1", "app:#@unix(/tmp/my.sock)/shop?x=1", "Secret"},
      {"dsn=app:GoSecret@/shop", "dsn=app:#@/shop", "GoSecret"},
      {"mysql --user=app --password=CliSecret", "mysql --user=app --password=#", "CliSecret"},
      {"app@tcp(db)/shop", "app@tcp(db)/shop", nullptr},
      // CUBRID.
      {"cci:CUBRID:db:33000:demodb:dba:s3cretcub:?autocommit=off",
       "cci:CUBRID:db:33000:demodb:dba:#:?autocommit=off", "s3cretcub"},
      {"CCI:cubrid:db:33000:demodb:dba:s3:c:", "CCI:cubrid:db:33000:demodb:dba:#:", "s3:c"},
  };
  for (const Case& c : cases) ExpectMasked(c);
}

TEST(ConnectionMaskTest, UserinfoEndsAtTheLastAtSignOfTheAuthority) {
  const struct {
    const char* rest;  // the text after "://"
    size_t at;         // npos: no user information
  } cases[] = {
      {"alice:s3cret@api.example.com:8443/v1/items", 12},
      {"u:p@ss@h/x@y", 6},
      {"user@h", 4},
      {":@h", 1},
      // A '/' (or '?', '#', quote) after a ':' that no port follows belongs to the password.
      {"carol:pa/ss@pay.example.com/v3/charge", 11},
      {"carol:pa/ss@pay.example.com/v3/a@b", 11},
      {"u:p?w@h/x", 5},
      {"u:#pw@h", 5},
      {"u:#@h", 3},
      {"u:p/a@b@h/x", 7},
      // Ordinary URLs keep an '@' of their path or query.
      {"h/a@b", std::string_view::npos},
      {"h:8080/a@b", std::string_view::npos},
      {"h:/a@b", std::string_view::npos},
      {"[::1]:8080/a@b", std::string_view::npos},
      {"h?q=a@b", std::string_view::npos},
      {"h:ab/x y@z", std::string_view::npos},
      {"h:ab/x,b://u@h2", std::string_view::npos},
      {"", std::string_view::npos},
  };
  for (const auto& c : cases) EXPECT_EQ(UserinfoEnd(c.rest), c.at) << c.rest;
}

TEST(ConnectionMaskTest, UrlFormsOfTheCallers) {
  // The control keys' form: "********", an empty password stays empty.
  EXPECT_EQ(MaskUrlPasswords("a://u:p@h1,b://v:q@h2/z", "********", false),
            "a://u:********@h1,b://v:********@h2/z");
  EXPECT_EQ(MaskUrlPasswords("http://:@h http://u:@h", "********", false),
            "http://:@h http://u:@h");
  EXPECT_EQ(MaskUrlPasswords("http://u:********@h", "********", false), "http://u:********@h");
  // The attributes' form: the user information goes.
  EXPECT_EQ(DropUrlUserinfo("see https://carol:pa/ss@pay.example.com/v3 and ftp://bob@f/x"),
            "see https://pay.example.com/v3 and ftp://f/x");
  EXPECT_EQ(DropUrlUserinfo("fetch \"http://u:p@svc/x\" then"), "fetch \"http://svc/x\" then");
  EXPECT_EQ(DropUrlUserinfo("http://h/a@b"), "http://h/a@b");
}

}  // namespace
}  // namespace tarvek::contract
