// Connect and close routines driven as the wrappers drive them: the connection text each driver
// takes (and hides the passwords of), the key it registers under and whether at its start or its
// end call, the connection step it sends, and the closes with and without a link.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/lang/pack/udp/connection_mask.h"
#include "db_routine_fixture.h"
#include "tarvek_db_connect.h"
#include "tarvek_db_sql.h"

namespace tarvek::testing {
namespace {

using pack::udp::MaskConnectionString;

class DbConnect : public DbRoutineFixture {};

// Which key a connect registered under.
enum class Key { kNone, kResult, kArg0, kThis };

struct ConnectCase {
  const char* name;
  Routine routine;
  const char* full_name;
  bool method;  // called on an object
  std::function<void(Args&, DbConnect&)> args;
  char result;          // 'r' a link resource, 'o' an object, 'f' false
  const char* con_str;  // "-": none
  int32_t type;
  Key key;
  bool at_start;           // registered by the start call
  const char* error_type;  // of the step ("" none)
};

zval* g_arg0 = nullptr;  // the first argument of the running case, when it is a link

TEST_F(DbConnect, EveryConnectTakesItsTextKeyAndTime) {
  auto str = [](const char* s) { return [s](Args& a, DbConnect&) { a.Str(s); }; };
  const ConnectCase cases[] = {
      {"mysql", tarvek_prof_exec_mysql_connect, "mysql_connect", false, str("db1:3306"), 'r',
       "db1:3306", 10, Key::kResult, false, ""},
      {"mysql persistent", tarvek_prof_exec_mysql_pconnect, "mysql_pconnect", false, str("db1"),
       'r', "db1", 10, Key::kResult, false, ""},
      {"mysql failing", tarvek_prof_exec_mysql_connect, "mysql_connect", false, str("db1"), 'f',
       "db1", 10, Key::kNone, false, "MySQL_DBConnectionReturnFalse"},
      {"mysqli", tarvek_prof_exec_mysqli_connect, "mysqli_connect", false, str("db1"), 'o', "db1",
       22, Key::kResult, false, ""},
      {"mysqli failing", tarvek_prof_exec_mysqli_connect, "mysqli_connect", false, str("db1"), 'f',
       "db1", 22, Key::kNone, false, "MySQLi_DBConnectionReturnFalse"},
      {"mysqli real connect", tarvek_prof_exec_mysqli_real_connect, "mysqli_real_connect", false,
       [](Args& a, DbConnect& t) {
         g_arg0 = t.NewObject();
         a.Share(g_arg0).Str("db2");
       },
       'f', "db2", 22, Key::kArg0, true, "MySQLi_DBConnectionReturnFalse"},
      {"mysqli real connect without an object", tarvek_prof_exec_mysqli_real_connect,
       "mysqli_real_connect", false, [](Args& a, DbConnect& t) { a.Share(t.NewLink()).Str("db2"); },
       'r', "db2", 22, Key::kNone, true, ""},
      {"mysqli object", tarvek_prof_exec_mysqli_obj_connect, "mysqli::__construct", true,
       str("db3"), 'f', "db3", 20, Key::kThis, true, "MySQLi_DBConnectionReturnFalse"},
      {"mysqli object without a text", tarvek_prof_exec_mysqli_obj_connect, "mysqli::real_connect",
       true, [](Args& a, DbConnect&) { a.Null(); }, 'r', "-", 20, Key::kThis, true, ""},
      {"pdo", tarvek_prof_exec_pdo_connect, "PDO::__construct", true,
       str("mysql:host=db;dbname=shop"), 'r', "mysql:host=db;dbname=shop", 30, Key::kThis, true,
       ""},
      {"pdo without a text", tarvek_prof_exec_pdo_connect, "PDO::__construct", true,
       [](Args& a, DbConnect&) { a.Long(5); }, 'r', "-", 30, Key::kNone, true, ""},
      {"pgsql", tarvek_prof_exec_psql_connect, "pg_connect", false, str("host=db port=5432"), 'r',
       "host=db port=5432", 40, Key::kResult, false, ""},
      {"oci with the connection string third", tarvek_prof_exec_oracle_connect, "oci_connect",
       false, [](Args& a, DbConnect&) { a.Str("scott").Str("tiger").Str("//db/orcl"); }, 'r',
       "//db/orcl", 50, Key::kResult, false, ""},
      {"oci with two arguments", tarvek_prof_exec_oracle_connect, "ocilogon", false,
       [](Args& a, DbConnect&) { a.Str("scott").Str("tiger"); }, 'r', "-", 50, Key::kResult, false,
       ""},
      {"mssql", tarvek_prof_exec_mssql_connect, "mssql_connect", false, str("srv"), 'f', "srv", 60,
       Key::kNone, false, "Mssql_DBConnectionReturnFalse"},
      {"sqlsrv with server and database", tarvek_prof_exec_sqlsrv_connect, "sqlsrv_connect", false,
       [](Args& a, DbConnect& t) {
         a.Str("srv").Share(t.Keep(NewArray({{"Database", engine::MakeString("shop")}})));
       },
       'r', "srv,shop", 70, Key::kResult, false, ""},
      {"sqlsrv with the server alone", tarvek_prof_exec_sqlsrv_connect, "sqlsrv_connect", false,
       [](Args& a, DbConnect& t) {
         a.Str("srv").Share(t.Keep(NewArray({{"UID", engine::MakeString("sa")}})));
       },
       'r', "srv", 70, Key::kResult, false, ""},
      {"sqlsrv with the database alone", tarvek_prof_exec_sqlsrv_connect, "sqlsrv_connect", false,
       [](Args& a, DbConnect& t) {
         a.Null().Share(t.Keep(NewArray({{"Database", engine::MakeString("shop")}})));
       },
       'r', ",shop", 70, Key::kResult, false, ""},
      {"sqlsrv with neither", tarvek_prof_exec_sqlsrv_connect, "sqlsrv_connect", false,
       [](Args& a, DbConnect&) { a.Long(1).Long(2); }, 'f', "", 70, Key::kNone, false,
       "SQLSRV_DBConnectionReturnFalse"},
      {"redis", tarvek_prof_exec_redis_connect, "Redis::connect", true,
       [](Args& a, DbConnect&) { a.Str("cache").Long(6379); }, 'f', "cache:6379", 80, Key::kThis,
       true, "PhpRedis_DBConnectionReturnFalse"},
      {"redis with a text port", tarvek_prof_exec_redis_connect, "Redis::pconnect", true,
       [](Args& a, DbConnect&) { a.Str("cache").Str("6379"); }, 'r', "cache:0", 80, Key::kThis,
       true, ""},
      {"redis without a host", tarvek_prof_exec_redis_connect, "Redis::connect", true,
       [](Args& a, DbConnect&) { a.Null(); }, 'r', "(null):0", 80, Key::kThis, true, ""},
      {"cubrid", tarvek_prof_exec_cubrid_connect, "cubrid_connect_with_url", false,
       str("cci:CUBRID:db:33000:demodb:dba::"), 'r', "cci:CUBRID:db:33000:demodb:dba::", 90,
       Key::kResult, false, ""},
      {"odbc", tarvek_prof_exec_odbc_connect, "odbc_connect", false, str("DSN=shop"), 'r',
       "DSN=shop", 110, Key::kResult, false, ""},
  };
  for (const ConnectCase& c : cases) {
    SCOPED_TRACE(c.name);
    BeginRequest();
    g_arg0 = nullptr;
    zval* self = c.method ? NewObject() : nullptr;
    zval* result = c.result == 'r' ? NewLink() : c.result == 'o' ? NewObject() : False();
    {
      Call call(c.full_name, self);
      Args args;
      c.args(args, *this);
      EXPECT_EQ(call.Start(c.routine, args), 1);
      EXPECT_EQ(call.func.result_flag, 1);
      EXPECT_EQ(Text(TARVEK_REQ(db_step).con_str), c.con_str);
      int64_t key = 0;
      if (c.key == Key::kResult) key = c.result == 'r' ? Id(result) : Handle(result);
      if (c.key == Key::kArg0) key = Handle(g_arg0);
      if (c.key == Key::kThis) key = Address(self);
      const std::string entry =
          c.key == Key::kNone
              ? ""
              : std::to_string(key) + "/" + std::to_string(c.type) + "/1/" + c.con_str;
      EXPECT_EQ(Connections(), c.at_start ? entry : "") << "after the start call";
      EXPECT_EQ(call.End(c.routine, result), 1);
      EXPECT_EQ(Connections(), entry) << "after the end call";
    }
    const std::vector<DbPacket> packets = EndRequest();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].type, 2);
    EXPECT_EQ(packets[0].dbc, std::string(c.con_str) == "-" ? "" : c.con_str);
    EXPECT_EQ(packets[0].error_type, c.error_type);
  }
}

// The same link twice gives one entry with two references and two steps; one close leaves it.
// A connect without arguments carries the text of the previous connect, or none.
TEST_F(DbConnect, RepeatedLinksAndConnectsWithoutArguments) {
  BeginRequest();
  zval* link = NewLink();
  {
    Call call("mysql_connect");
    Args none;
    EXPECT_EQ(call.Start(tarvek_prof_exec_mysql_connect, none), 0);
    EXPECT_EQ(TARVEK_REQ(db_step).con_str, nullptr);
    call.End(tarvek_prof_exec_mysql_connect, link);
  }
  EXPECT_EQ(Connections(), std::to_string(Id(link)) + "/10/1/-");
  tarvek_db_con_remove(Id(link), 10, 0);
  for (int i = 0; i < 2; ++i) {
    Call call("mysql_connect");
    Args args;
    args.Str("db1");
    call.Run(tarvek_prof_exec_mysql_connect, args, link);
  }
  EXPECT_EQ(Connections(), std::to_string(Id(link)) + "/10/2/db1");
  {
    Call call("mysql_connect");
    Args none;
    call.Start(tarvek_prof_exec_mysql_connect, none);
    EXPECT_STREQ(TARVEK_REQ(db_step).con_str, "db1");
    call.End(tarvek_prof_exec_mysql_connect, NewLink());
  }
  {
    Call call("mysql_close");
    Args args;
    args.Share(link);
    call.Run(tarvek_prof_exec_mysql_close, args, True());
  }
  EXPECT_EQ(Connections(),
            std::to_string(Id(link) + 1) + "/10/1/db1 " + std::to_string(Id(link)) + "/10/1/db1");
  const std::vector<DbPacket> packets = EndRequest();
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(packets[0].dbc, "");
  EXPECT_EQ(packets[1].dbc, "db1");
  EXPECT_EQ(packets[3].dbc, "db1");
}

struct CloseCase {
  const char* name;
  Routine routine;
  const char* full_name;
  int arg;  // the first argument: 0 none, 1 the older mysql link (also sqlsrv and cubrid), 2 a
            // link of no connection, 3 a text, 4 the object, -1 no argument array at all
  bool on_object;
  const char* left;  // the registry after the close, by the names below
};

// Closes with and without a link, with flag 1 (the newest of the type goes) and flag 0.
TEST_F(DbConnect, ClosesByKeyAndWithoutALink) {
  const char* kAll = "link sqlsrv cub obj22 obj20 redis pg newer";
  const CloseCase cases[] = {
      {"mysql by its link", tarvek_prof_exec_mysql_close, "mysql_close", 1, false,
       "sqlsrv cub obj22 obj20 redis pg newer"},
      {"mysql without a link closes the newest", tarvek_prof_exec_mysql_close, "mysql_close", 0,
       false, "link sqlsrv cub obj22 obj20 redis pg"},
      {"mysql with a link of no connection", tarvek_prof_exec_mysql_close, "mysql_close", 2, false,
       kAll},
      {"mysql with a text closes nothing", tarvek_prof_exec_mysql_close, "mysql_close", 3, false,
       kAll},
      {"mysql with an object closes nothing", tarvek_prof_exec_mysql_close, "mysql_close", 4, false,
       kAll},
      {"no argument array", tarvek_prof_exec_mysql_close, "mysql_close", -1, false, kAll},
      {"pgsql without a link", tarvek_prof_exec_psql_close, "pg_close", 0, false,
       "link sqlsrv cub obj22 obj20 redis newer"},
      {"oci with a text closes nothing", tarvek_prof_exec_oracle_close, "oci_close", 3, false,
       "link sqlsrv cub obj22 obj20 redis pg newer oci"},
      {"mssql without a link and no mssql connection", tarvek_prof_exec_mssql_close, "mssql_close",
       0, false, kAll},
      {"cubrid leaves sqlsrv under the same number", tarvek_prof_exec_cubrid_close,
       "cubrid_disconnect", 1, false, "link sqlsrv obj22 obj20 redis pg newer"},
      {"sqlsrv without a link", tarvek_prof_exec_sqlsrv_close, "sqlsrv_close", 0, false,
       "link cub obj22 obj20 redis pg newer"},
      {"odbc without a link and no odbc connection", tarvek_prof_exec_odbc_close, "odbc_close", 0,
       false, kAll},
      {"mysqli by the object's handle", tarvek_prof_exec_mysqli_close, "mysqli_close", 4, false,
       "link sqlsrv cub obj20 redis pg newer"},
      {"mysqli with a link resource closes nothing", tarvek_prof_exec_mysqli_close, "mysqli_close",
       1, false, kAll},
      {"mysqli without a link closes nothing", tarvek_prof_exec_mysqli_close, "mysqli_close", 0,
       false, kAll},
      {"mysqli object", tarvek_prof_exec_mysqli_obj_close, "mysqli::close", 0, true,
       "link sqlsrv cub obj22 redis pg newer"},
      {"redis", tarvek_prof_exec_redis_close, "Redis::close", 0, true,
       "link sqlsrv cub obj22 obj20 pg newer"},
      {"redis on another object closes nothing", tarvek_prof_exec_redis_close, "Redis::close", 0,
       false, kAll},
  };
  for (const CloseCase& c : cases) {
    SCOPED_TRACE(c.name);
    BeginRequest();
    zval* link = NewLink();
    zval* newer = NewLink();
    zval* free_link = NewLink(/*other_type=*/true);
    zval* object = NewObject();
    std::vector<std::pair<std::string, std::string>> names;
    auto add = [&](const char* name, int64_t key, int32_t type) {
      tarvek_db_con_add(key, name, type);
      names.emplace_back(std::to_string(key) + "/" + std::to_string(type) + "/1/" + name, name);
    };
    add("link", Id(link), 10);
    add("sqlsrv", Id(link), 70);
    add("cub", Id(link), 90);
    add("obj22", Handle(object), 22);
    add("obj20", Address(object), 20);
    add("redis", Address(object), 80);
    add("pg", Id(newer), 40);
    add("newer", Id(newer), 10);
    if (std::string(c.left).find("oci") != std::string::npos) add("oci", Id(link), 50);
    {
      Call call(c.full_name, c.on_object ? object : nullptr);
      Args args;
      if (c.arg == 1) args.Share(link);
      if (c.arg == 2) args.Share(free_link);
      if (c.arg == 3) args.Str("db1");
      if (c.arg == 4) args.Share(object);
      if (c.arg < 0) {
        EXPECT_EQ(c.routine(&call.func, nullptr, 0, 1), 0);
      } else {
        EXPECT_EQ(call.Start(c.routine, args), 1);
      }
      EXPECT_EQ(call.End(c.routine, True()), 1);
    }
    std::string left;
    std::string registry = " " + Connections() + " ";
    for (const auto& [entry, name] : names) {
      if (registry.find(" " + entry + " ") == std::string::npos) continue;
      if (!left.empty()) left += ' ';
      left += name;
    }
    EXPECT_EQ(left, c.left);
    EXPECT_TRUE(EndRequest().empty()) << "a close sends nothing";
  }
}

// The passwords of connection texts appear in no datagram: not in the connection step, the
// registry's copies or the SQL steps that carry them. The agent's mask of the stored text is its
// mask of the raw one; for these texts, written as the agent writes them, the stored text is that
// mask itself.
TEST_F(DbConnect, SecretsOfConnectionTextsLeaveNowhere) {
  struct Secret {
    Routine connect;
    Routine query;
    const char* text;
    const char* secret;
    const char* stored;
  };
  const Secret secrets[] = {
      {tarvek_prof_exec_psql_connect, tarvek_prof_exec_psql_query,
       "host=db port=5432 dbname=shop user=app password=s3cretpg", "s3cretpg",
       "host=db port=5432 dbname=shop user=app password=#"},
      {tarvek_prof_exec_psql_connect, tarvek_prof_exec_psql_query,
       "host=db user=app PassWord=s3cretq", "s3cretq", "host=db user=app PassWord=#"},
      {tarvek_prof_exec_odbc_connect, tarvek_prof_exec_odbc_query,
       "Driver={SQL Server};Server=db1;Uid=sa;Pwd=s3cretodbc;", "s3cretodbc",
       "Driver={SQL Server};Server=db1;Uid=sa;Pwd=#;"},
      {tarvek_prof_exec_odbc_connect, tarvek_prof_exec_odbc_query, "DSN=shop;UID=app;PWD=s3c;ret",
       "s3c", "DSN=shop;UID=app;PWD=#"},
      {tarvek_prof_exec_psql_connect, tarvek_prof_exec_psql_query,
       "host=db password = 'it\\'s s3cret' dbname=shop", "s3cret",
       "host=db password=# dbname=shop"},
      {tarvek_prof_exec_mysql_connect, tarvek_prof_exec_mysql_query,
       "app:s3cretgo@tcp(db:3306)/shop", "s3cretgo", "app:#@tcp(db:3306)/shop"},
      {tarvek_prof_exec_pdo_connect, tarvek_prof_exec_pdo_query,
       "pgsql:host=db;dbname=shop;user=app;password=s3cretpdo", "s3cretpdo",
       "pgsql:host=db;dbname=shop;user=app;password=#"},
      {tarvek_prof_exec_pdo_connect, tarvek_prof_exec_pdo_query,
       "sqlsrv:Server=db1;Database=shop;PassWd=s3cretsrv", "s3cretsrv",
       "sqlsrv:Server=db1;Database=shop;PassWd=#"},
      {tarvek_prof_exec_mysql_connect, tarvek_prof_exec_mysql_query,
       "mysql://app:s3creturl@db:3306/shop", "s3creturl", "mysql://app:#@db:3306/shop"},
      {tarvek_prof_exec_redis_connect, tarvek_prof_exec_redis_query,
       "tls://default:s3cretredis@cache", "s3cretredis", "tls://default:#@cache:6379"},
      {tarvek_prof_exec_cubrid_connect, nullptr,
       "cci:CUBRID:db:33000:demodb:dba:s3cretcub:?autocommit=off", "s3cretcub",
       "cci:CUBRID:db:33000:demodb:dba:#:?autocommit=off"},
      {tarvek_prof_exec_cubrid_connect, nullptr, "CCI:cubrid:db:33000:demodb:dba:s3:c:", "s3:c",
       "CCI:cubrid:db:33000:demodb:dba:#:"},
  };
  for (const Secret& s : secrets) {
    SCOPED_TRACE(s.text);
    const bool method =
        s.connect == tarvek_prof_exec_pdo_connect || s.connect == tarvek_prof_exec_redis_connect;
    const bool redis = s.connect == tarvek_prof_exec_redis_connect;
    BeginRequest();
    zval* self = method ? NewObject() : nullptr;
    zval* link = NewLink();
    {
      Call call(redis ? "Redis::connect" : "connect", self);
      Args args;
      args.Str(s.text);
      if (redis) args.Long(6379);
      call.Run(s.connect, args, link);
    }
    EXPECT_STREQ(TARVEK_REQ(db_step).con_str, s.stored);
    if (!redis) {
      EXPECT_EQ(MaskConnectionString(s.stored), MaskConnectionString(s.text));
      EXPECT_EQ(s.stored, MaskConnectionString(s.text));
    }
    if (s.query != nullptr) {
      Call call(redis ? "Redis::get" : "query", self);
      Args args;
      if (s.query == tarvek_prof_exec_odbc_query || s.query == tarvek_prof_exec_mysql_query) {
        if (s.query == tarvek_prof_exec_odbc_query) args.Share(link).Str("SELECT 1");
        if (s.query == tarvek_prof_exec_mysql_query) args.Str("SELECT 1").Share(link);
      } else if (s.query == tarvek_prof_exec_psql_query) {
        args.Share(link).Str("SELECT 1");
      } else {
        args.Str("SELECT 1");
      }
      call.Run(s.query, args, True());
      EXPECT_STREQ(TARVEK_REQ(sql_step).db_connection, s.stored);
    }
    const std::vector<DbPacket> packets = EndRequest();
    ASSERT_EQ(packets.size(), s.query != nullptr ? 2u : 1u);
    EXPECT_EQ(packets[0].dbc, s.stored);
    for (const std::string& datagram : raw_) {
      EXPECT_EQ(datagram.find(s.secret), std::string::npos) << "the password left";
    }
  }
}

// A connection text of 70,000 bytes leaves within the packet bound (cut, logged); arguments of
// the wrong kind give no text.
TEST_F(DbConnect, LongTextsAndWrongKinds) {
  BeginRequest();
  {
    Call call("pg_connect");
    Args args;
    args.Str("host=" + std::string(70000, 'h'));
    call.Run(tarvek_prof_exec_psql_connect, args, NewLink());
  }
  {
    Call call("pg_connect");
    Args args;
    args.Share(Keep(NewArray({{nullptr, engine::MakeString("host=db")}})));
    call.Run(tarvek_prof_exec_psql_connect, args, NewLink(/*other_type=*/true));
    EXPECT_EQ(TARVEK_REQ(db_step).con_str, nullptr);
  }
  std::vector<std::string> logs;
  const std::vector<DbPacket> packets = EndRequest(&logs);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_LT(packets[0].dbc.size(), 65507u);
  EXPECT_GT(packets[0].dbc.size(), 60000u);
  EXPECT_EQ(packets[0].dbc.substr(0, 6), "host=h");
  EXPECT_EQ(packets[1].dbc, "");
  bool cut_logged = false;
  for (const std::string& line : logs) cut_logged |= line.rfind("KX218", 0) == 0;
  EXPECT_TRUE(cut_logged);
}

// Registration puts each routine in its slot and leaves the other slots alone.
TEST_F(DbConnect, RegistrationFillsTheSlots) {
  tarvek_prof_exec_func saved[TARVEK_EXEC_COUNT];
  memcpy(saved, tarvek_prof_exec_table, sizeof(saved));
  memset(tarvek_prof_exec_table, 0, sizeof(saved));
  tarvek_db_connect_register();
  EXPECT_EQ(tarvek_prof_exec_table[TARVEK_EXEC_oracle_connect], &tarvek_prof_exec_oracle_connect);
  EXPECT_EQ(tarvek_prof_exec_table[TARVEK_EXEC_cubrid_close], &tarvek_prof_exec_cubrid_close);
  EXPECT_EQ(tarvek_prof_exec_table[TARVEK_EXEC_redis_close], &tarvek_prof_exec_redis_close);
  int filled = 0;
  for (auto* slot : tarvek_prof_exec_table) filled += slot != nullptr;
  EXPECT_EQ(filled, 23);
  memcpy(tarvek_prof_exec_table, saved, sizeof(saved));
}

}  // namespace
}  // namespace tarvek::testing
