// SQL statement routines driven as the wrappers drive them: the SQL and connection texts of every
// query, prepare and Redis command, the parameter texts of the queries that take their values in
// the call (only while the parameter setting is on, and never carried on to the next step), the
// packets 4 and 14 read back by the agent's readers, and the connection texts as the agent masks
// them.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/lang/pack/udp/connection_mask.h"
#include "contract/connection_mask.h"
#include "db_routine_fixture.h"
#include "tarvek_db_connect.h"
#include "tarvek_db_sql.h"

namespace tarvek::testing {
namespace {

using pack::udp::MaskConnectionString;

// The links of a request, each registered under the text named after it.
struct Links {
  // The older of two mysql links. A case that expects "mysqlA" shows that the link argument was
  // looked up, while "mysqlB" shows the fallback to the newest link of the driver.
  zval* my_a;    // mysql "mysqlA"; "mysqlB" is newer
  zval* pg_a;    // pgsql "pgA"; "pgB" is newer
  zval* ms_a;    // mssql "msA"; "msB" is newer
  zval* oci_a;   // oci8 "ociA"; "ociB" is newer
  zval* odbc_a;  // odbc "odbcA"
  zval* srv_a;   // sqlsrv "srvA"
  zval* cub_a;   // cubrid "cubA"
  // One object stands for four connections. Each is registered with its own text, so the text on
  // the step tells both the driver type and the kind of key (handle or address) that the routine
  // used.
  zval* obj;     // "mysqli22" by handle, "mysqli20", "pdo" and "redis" by address
  zval* other;   // an object registered nowhere
  // Used to show that a resource which names no connection leads to the newest link and not to an
  // empty text.
  zval* free;    // a resource of another type, registered nowhere
};

// Adds to the routine fixture the links that the case tables refer to and a known state of the SQL
// step. Both helpers are public because the free function RunCases() and the argument callbacks
// take a DbSql from outside the class.
class DbSql : public DbRoutineFixture {
 public:
  // Must run inside a request, after BeginRequest(), and again for each new request. For mysql,
  // pgsql, mssql and oci8 the "A" link is both created and added before "B", and this order is
  // what makes "B" the newest. Swapping the two would turn around the expectation of every
  // fallback case.
  Links Register() {
    Links l{};
    l.my_a = NewLink();
    zval* my_b = NewLink();
    l.pg_a = NewLink();
    zval* pg_b = NewLink();
    l.ms_a = NewLink();
    zval* ms_b = NewLink();
    l.oci_a = NewLink();
    zval* oci_b = NewLink();
    l.odbc_a = NewLink();
    l.srv_a = NewLink();
    l.cub_a = NewLink();
    l.obj = NewObject();
    l.other = NewObject();
    l.free = NewLink(/*other_type=*/true);
    tarvek_db_con_add(Id(l.my_a), "mysqlA", 10);
    tarvek_db_con_add(Id(my_b), "mysqlB", 10);
    tarvek_db_con_add(Id(l.pg_a), "pgA", 40);
    tarvek_db_con_add(Id(pg_b), "pgB", 40);
    tarvek_db_con_add(Id(l.ms_a), "msA", 60);
    tarvek_db_con_add(Id(ms_b), "msB", 60);
    tarvek_db_con_add(Id(l.oci_a), "ociA", 50);
    tarvek_db_con_add(Id(oci_b), "ociB", 50);
    tarvek_db_con_add(Id(l.odbc_a), "odbcA", 110);
    tarvek_db_con_add(Id(l.srv_a), "srvA", 70);
    tarvek_db_con_add(Id(l.cub_a), "cubA", 90);
    // The object is added once under its handle and three times under its address. The types 22
    // and 20 keep the procedural and the object form of mysqli apart: mysqli_query has to find
    // "mysqli22" and mysqli::query "mysqli20", although both are given the same object.
    tarvek_db_con_add(Handle(l.obj), "mysqli22", 22);
    tarvek_db_con_add(Address(l.obj), "mysqli20", 20);
    tarvek_db_con_add(Address(l.obj), "pdo", 30);
    tarvek_db_con_add(Address(l.obj), "redis", 80);
    return l;
  }

  // The texts an earlier statement left on the step.
  static void Previous() {
    // The step owns its two texts, so the old ones are released before new ones are put in their
    // place. They come from the engine's allocator, which is why estrdup() and efree() are paired
    // here. The marker values let a case tell "left as it was" (PREV) from "cleared" (-) and from
    // "newest".
    tarvek_sql_step& step = TARVEK_REQ(sql_step);
    if (step.sql != nullptr) efree(step.sql);
    if (step.db_connection != nullptr) efree(step.db_connection);
    step.sql = estrdup("PREVSQL");
    step.db_connection = estrdup("PREV");
  }
};

// One row describes one call: what goes in, what the step has to hold after the start routine, and
// whether a packet leaves after the end routine.
struct SqlCase {
  const char* name;
  Routine routine;
  const char* full_name;
  int on;  // the object the method runs on: 0 none, 1 the registered one, 2 another
  // A callback and not a ready argument list, because the links exist only once Register() has run
  // in the current request, while the table is built before that.
  std::function<void(Args&, const Links&, DbSql&)> args;
  const char* sql;         // "-": none
  const char* connection;  // "-": none
  // Null and the empty string differ: null expects packet 4, whereas "" expects packet 14 with an
  // empty parameter text, as for pg_query_params with an empty list.
  const char* param;       // with the parameter setting on; none: no parameter text attached
  bool sends;              // false: a prepare
};

// Runs each row as a start and end pair within the request that is already open, checks the step
// between and after the two, and appends the packet that the row should cause to `expected`. The
// packets themselves are read only when the caller ends the request, so the order of the rows is
// also the order in which ExpectPackets() compares them.
void RunCases(DbSql& t, const Links& links, const std::vector<SqlCase>& cases, bool params_on,
              std::vector<DbPacket>* expected, zval* (*object_of)(const Links&, int)) {
  for (const SqlCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Put back before each row, as otherwise a row that expects PREV would see the texts of the
    // row before it.
    DbSql::Previous();
    Call call(c.full_name, object_of(links, c.on));
    Args args;
    c.args(args, links, t);
    call.Start(c.routine, args);
    EXPECT_EQ(call.func.result_flag, 1);
    const tarvek_sql_step& step = TARVEK_REQ(sql_step);
    EXPECT_EQ(DbSql::Text(step.sql), c.sql);
    EXPECT_EQ(DbSql::Text(step.db_connection), c.connection);
    // Both conditions are needed: with the setting off, even a row that passes an array must leave
    // the mark at 0 and send packet 4.
    const bool attached = params_on && c.param != nullptr;
    EXPECT_EQ(step.param_flag, attached ? 1 : 0);
    call.End(c.routine, t.True(), args.Count());
    // If the mark stayed set, the next plain query would go out as packet 14 with values that
    // belong to this one.
    EXPECT_EQ(step.param_flag, 0) << "the mark outlived its step";
    EXPECT_EQ(step.param_str, nullptr);
    // A prepare adds nothing to the expected list, so a packet sent by one shows up as a wrong
    // count in ExpectPackets().
    if (!c.sends) continue;
    DbPacket p;
    p.type = attached ? 14 : 4;
    // "-" stands for a null text on the step. A packet has no null, so the same case is read back
    // as an empty string.
    p.sql = std::string(c.sql) == "-" ? "" : c.sql;
    p.dbc = std::string(c.connection) == "-" ? "" : c.connection;
    p.param = attached ? c.param : "";
    expected->push_back(p);
  }
}

// Turns the `on` number of a row into the object the method runs on; any number but 1 and 2 gives
// null, which is a plain function call.
zval* ObjectOf(const Links& l, int on) { return on == 1 ? l.obj : on == 2 ? l.other : nullptr; }

// The size check comes first because the loop indexes `want` by the size of `got`. A failed ASSERT
// leaves only this helper, and the test that called it goes on.
void ExpectPackets(const std::vector<DbPacket>& got, const std::vector<DbPacket>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i) + ": " + want[i].sql);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].dbc, want[i].dbc);
    EXPECT_EQ(got[i].sql, want[i].sql);
    EXPECT_EQ(got[i].param, want[i].param);
    // Holds because RunCases() ends each call with a true result; a false one would put an error
    // text in the packet.
    EXPECT_EQ(got[i].error_type, "");
  }
}

// Builds the callback for the commonest list, a single string. Only the pointer is captured, so
// `text` has to outlive the table, which string literals do.
auto S(const char* text) {
  return [text](Args& a, const Links&, DbSql&) { a.Str(text); };
}

// Covers the routines whose calls carry no values. The table pins down where each one looks for
// its SQL and link, and what it does when the link argument is of no use.
TEST_F(DbSql, QueriesAndPreparesTakeTheirTexts) {
  using L = const Links&;
  // An argument that gives no usable key has two outcomes. mysql, pg_query, oci_parse and Redis
  // fall back to the newest connection, while procedural mysqli, odbc_exec, cubrid_prepare and
  // sqlsrv_prepare leave the connection text of the step alone. So {"x", "S12"} gives "pgB" for
  // pg_send_query, but {"x", "S16"} gives "PREV" for odbc_do.
  const std::vector<SqlCase> cases = {
      {"mysql, newest", tarvek_prof_exec_mysql_query, "mysql_query", 0, S("S1"), "S1", "mysqlB",
       nullptr, true},
      {"mysql, key of the link", tarvek_prof_exec_mysql_query, "mysql_query", 0,
       [](Args& a, L l, DbSql&) { a.Str("S2").Share(l.my_a); }, "S2", "mysqlA", nullptr, true},
      {"mysql, a link of no connection", tarvek_prof_exec_mysql_query, "mysql_query", 0,
       [](Args& a, L l, DbSql&) { a.Str("S3").Share(l.free); }, "S3", "mysqlB", nullptr, true},
      {"mysql, a pgsql link", tarvek_prof_exec_mysql_query, "mysql_query", 0,
       [](Args& a, L l, DbSql&) { a.Str("S3b").Share(l.pg_a); }, "S3b", "mysqlB", nullptr, true},
      {"mysql, wrong kinds", tarvek_prof_exec_mysql_query, "mysql_query", 0,
       [](Args& a, L, DbSql& t) { a.Share(t.Keep(NewArray({}))).Long(5); }, "-", "mysqlB", nullptr,
       true},
      {"mysql without arguments sends what was left", tarvek_prof_exec_mysql_query, "mysql_query",
       0, [](Args&, L, DbSql&) {}, "PREVSQL", "PREV", nullptr, true},
      {"mysql_db_query, newest", tarvek_prof_exec_mysql_db_query, "mysql_db_query", 0,
       [](Args& a, L, DbSql&) { a.Str("shop").Str("S4"); }, "S4", "mysqlB", nullptr, true},
      {"mysql_db_query, the third", tarvek_prof_exec_mysql_db_query, "mysql_db_query", 0,
       [](Args& a, L l, DbSql&) { a.Str("shop").Str("S5").Share(l.my_a); }, "S5", "mysqlA", nullptr,
       true},
      {"mysqli, the object's handle", tarvek_prof_exec_mysqli_query, "mysqli_query", 0,
       [](Args& a, L l, DbSql&) { a.Share(l.obj).Str("S6"); }, "S6", "mysqli22", nullptr, true},
      {"mysqli without an object keeps", tarvek_prof_exec_mysqli_query, "mysqli_real_query", 0,
       [](Args& a, L l, DbSql&) { a.Share(l.my_a).Str("S7"); }, "S7", "PREV", nullptr, true},
      {"mysqli object", tarvek_prof_exec_mysqli_obj_query, "mysqli::query", 1, S("S8"), "S8",
       "mysqli20", nullptr, true},
      {"pdo", tarvek_prof_exec_pdo_query, "PDO::exec", 1, S("S9"), "S9", "pdo", nullptr, true},
      {"pg_query with one", tarvek_prof_exec_psql_query, "pg_query", 0, S("S10"), "S10", "pgB",
       nullptr, true},
      {"pg_query with two", tarvek_prof_exec_psql_query, "pg_query", 0,
       [](Args& a, L l, DbSql&) { a.Share(l.pg_a).Str("S11"); }, "S11", "pgA", nullptr, true},
      {"pg_query with a key of 0", tarvek_prof_exec_psql_query, "pg_send_query", 0,
       [](Args& a, L, DbSql&) { a.Str("x").Str("S12"); }, "S12", "pgB", nullptr, true},
      {"mssql, newest", tarvek_prof_exec_mssql_query, "mssql_query", 0, S("S13"), "S13", "msB",
       nullptr, true},
      {"mssql, the link", tarvek_prof_exec_mssql_query, "mssql_query", 0,
       [](Args& a, L l, DbSql&) { a.Str("S14").Share(l.ms_a); }, "S14", "msA", nullptr, true},
      {"odbc, the link", tarvek_prof_exec_odbc_query, "odbc_exec", 0,
       [](Args& a, L l, DbSql&) { a.Share(l.odbc_a).Str("S15"); }, "S15", "odbcA", nullptr, true},
      {"odbc with key 0 keeps", tarvek_prof_exec_odbc_query, "odbc_do", 0,
       [](Args& a, L, DbSql&) { a.Str("x").Str("S16"); }, "S16", "PREV", nullptr, true},
      {"redis set", tarvek_prof_exec_redis_query, "Redis::set", 1,
       [](Args& a, L, DbSql&) { a.Str("k").Str("v"); }, "Redis::set(\"k\",\"v\")", "redis", nullptr,
       true},
      {"redis on an unregistered object: newest", tarvek_prof_exec_redis_query, "Redis::mget", 2,
       [](Args& a, L, DbSql& t) {
         // Strings are written in quotes and integers bare, and elements without a string key show
         // no key, so the list "a", 2 becomes [ "a",2 ]. The object is registered nowhere, and the
         // connection text comes from the one Redis connection there is.
         a.Share(t.Keep(
             NewArray({{nullptr, engine::MakeString("a")}, {nullptr, engine::MakeLong(2)}})));
       },
       "Redis::mget([ \"a\",2 ])", "redis", nullptr, true},
      {"redis auth writes no argument", tarvek_prof_exec_redis_query, "Redis::auth", 1, S("s3cret"),
       "Redis::auth()", "redis", nullptr, true},
      {"rawcommand AUTH writes the word alone", tarvek_prof_exec_redis_rawcommand,
       "Redis::rawcommand", 1, [](Args& a, L, DbSql&) { a.Str("AUTH").Str("s3cret"); },
       "Redis::rawcommand(\"AUTH\")", "redis", nullptr, true},
      {"rawcommand auth with a user", tarvek_prof_exec_redis_rawcommand, "Redis::rawcommand", 1,
       [](Args& a, L, DbSql&) { a.Str("auth").Str("app").Str("s3cret"); },
       "Redis::rawcommand(\"auth\")", "redis", nullptr, true},
      {"rawcommand HELLO drops the AUTH pair", tarvek_prof_exec_redis_rawcommand,
       "Redis::rawcommand", 1,
       [](Args& a, L, DbSql&) {
         // The word AUTH is matched without regard to case and the two arguments after it are left
         // out. Of hello, 3, Auth, app, s3cret, SETNAME, n, the words app and s3cret vanish, and
         // writing goes on with SETNAME.
         a.Str("hello").Long(3).Str("Auth").Str("app").Str("s3cret").Str("SETNAME").Str("n");
       },
       "Redis::rawcommand(\"hello\",3,\"Auth\",\"SETNAME\",\"n\")", "redis", nullptr, true},
      {"rawcommand of another command writes all", tarvek_prof_exec_redis_rawcommand,
       "Redis::rawcommand", 1, [](Args& a, L, DbSql&) { a.Str("GET").Str("AUTH"); },
       "Redis::rawcommand(\"GET\",\"AUTH\")", "redis", nullptr, true},
      {"command", tarvek_prof_exec_redis_command, "Redis::command", 1,
       [](Args& a, L, DbSql&) { a.Str("info").Str("get"); }, "Redis::command(\"info\",\"get\")",
       "redis", nullptr, true},
      // Prepares: texts for the execute that follows, no packet.
      {"pdo prepare", tarvek_prof_exec_pdo_prepare, "PDO::prepare", 1, S("P1"), "P1", "pdo",
       nullptr, false},
      {"mysqli prepare", tarvek_prof_exec_mysqli_prepare, "mysqli_prepare", 0,
       [](Args& a, L l, DbSql&) { a.Share(l.obj).Str("P2"); }, "P2", "mysqli22", nullptr, false},
      {"mysqli prepare without an object keeps", tarvek_prof_exec_mysqli_prepare,
       "mysqli_stmt_prepare", 0, [](Args& a, L, DbSql&) { a.Str("x").Str("P3"); }, "P3", "PREV",
       nullptr, false},
      {"mysqli object prepare", tarvek_prof_exec_mysqli_obj_prepare, "mysqli::prepare", 1, S("P4"),
       "P4", "mysqli20", nullptr, false},
      {"odbc prepare", tarvek_prof_exec_odbc_prepare, "odbc_prepare", 0,
       [](Args& a, L l, DbSql&) { a.Share(l.odbc_a).Str("P5"); }, "P5", "odbcA", nullptr, false},
      {"cubrid prepare with key 0 keeps", tarvek_prof_exec_cubrid_prepare, "cubrid_prepare", 0,
       [](Args& a, L, DbSql&) { a.Null().Str("P6"); }, "P6", "PREV", nullptr, false},
      {"cubrid prepare", tarvek_prof_exec_cubrid_prepare, "cubrid_prepare", 0,
       [](Args& a, L l, DbSql&) { a.Share(l.cub_a).Str("P7"); }, "P7", "cubA", nullptr, false},
      {"oci parse", tarvek_prof_exec_oracle_query, "oci_parse", 0,
       [](Args& a, L l, DbSql&) { a.Share(l.oci_a).Str("P8"); }, "P8", "ociA", nullptr, false},
      {"oci parse with key 0: newest", tarvek_prof_exec_oracle_query, "ociparse", 0,
       [](Args& a, L, DbSql&) { a.Str("x").Str("P9"); }, "P9", "ociB", nullptr, false},
      {"mssql_init, newest", tarvek_prof_exec_mssql_proc, "mssql_init", 0, S("proc1"), "proc1",
       "msB", nullptr, false},
      {"mssql_init, the link", tarvek_prof_exec_mssql_proc, "mssql_init", 0,
       [](Args& a, L l, DbSql&) { a.Str("proc2").Share(l.ms_a); }, "proc2", "msA", nullptr, false},
      {"pg_prepare with three", tarvek_prof_exec_psql_prepare, "pg_prepare", 0,
       [](Args& a, L l, DbSql&) { a.Share(l.pg_a).Str("name").Str("P10"); }, "P10", "pgA", nullptr,
       false},
      {"pg_prepare with two", tarvek_prof_exec_psql_prepare, "pg_send_prepare", 0,
       [](Args& a, L, DbSql&) { a.Str("name").Str("P11"); }, "P11", "pgB", nullptr, false},
      {"sqlsrv prepare", tarvek_prof_exec_sqlsrv_prepare, "sqlsrv_prepare", 0,
       [](Args& a, L l, DbSql&) { a.Share(l.srv_a).Str("P12"); }, "P12", "srvA", nullptr, false},
      {"sqlsrv prepare with key 0 keeps", tarvek_prof_exec_sqlsrv_prepare, "sqlsrv_prepare", 0,
       [](Args& a, L, DbSql&) { a.Str("x").Str("P13"); }, "P13", "PREV", nullptr, false},
  };
  BeginRequest();
  const Links links = Register();
  std::vector<DbPacket> expected;
  // The parameter setting plays no part here: no row of this table names a parameter text, so the
  // flag must be 0 throughout and packets are of type 4.
  RunCases(*this, links, cases, false, &expected, ObjectOf);
  ExpectPackets(EndRequest(), expected);
}

// The queries that take their values in the call attach them only while the setting is on, and
// no mark outlives its step.
TEST_F(DbSql, ParametersInTheCallOnlyWhileTheSettingIsOn) {
  using L = const Links&;
  // The position of the rows matters, since the one at index 12 gets its expected text further
  // down. The execute rows expect PREVSQL and PREV: pg_execute and odbc_execute bring no SQL of
  // their own and send what the step already holds, even when a link is passed.
  const std::vector<SqlCase> cases = {
      {"pg_query_params with three", tarvek_prof_exec_psql_query_param, "pg_query_params", 0,
       [](Args& a, L l, DbSql& t) {
         // With three arguments the link comes first, the SQL second and the array third. The
         // values are joined by commas without spaces, giving 1,"a".
         a.Share(l.pg_a).Str("Q1").Share(t.Keep(
             NewArray({{nullptr, engine::MakeLong(1)}, {nullptr, engine::MakeString("a")}})));
       },
       "Q1", "pgA", "1,\"a\"", true},
      {"pg_query_params with two", tarvek_prof_exec_psql_query_param, "pg_send_query_params", 0,
       [](Args& a, L, DbSql& t) {
         // With two arguments the SQL moves to the first place and the array to the second, and
         // the connection falls back to the newest, "pgB".
         a.Str("Q2").Share(t.Keep(NewArray({{nullptr, engine::MakeLong(7)}})));
       },
       "Q2", "pgB", "7", true},
      {"pg_query_params with key 0", tarvek_prof_exec_psql_query_param, "pg_query_params", 0,
       [](Args& a, L, DbSql& t) {
         // Three arguments keep the SQL in second place even though the first one is no link; only
         // the connection falls back to the newest.
         a.Str("x").Str("Q3").Share(t.Keep(NewArray({{nullptr, engine::MakeLong(8)}})));
       },
       "Q3", "pgB", "8", true},
      {"pg_query_params with an empty list", tarvek_prof_exec_psql_query_param, "pg_query_params",
       0, [](Args& a, L l, DbSql& t) { a.Share(l.pg_a).Str("Q4").Share(t.Keep(NewArray({}))); },
       "Q4", "pgA", "", true},
      {"pg_execute with three", tarvek_prof_exec_psql_exec, "pg_execute", 0,
       [](Args& a, L l, DbSql& t) {
         a.Share(l.pg_a).Str("name").Share(t.Keep(NewArray({{nullptr, engine::MakeLong(5)}})));
       },
       "PREVSQL", "PREV", "5", true},
      {"pg_execute with two", tarvek_prof_exec_psql_exec, "pg_send_execute", 0,
       [](Args& a, L, DbSql& t) {
         a.Str("name").Share(t.Keep(NewArray({{nullptr, engine::MakeLong(6)}})));
       },
       "PREVSQL", "PREV", "6", true},
      {"odbc_execute", tarvek_prof_exec_odbc_exec, "odbc_execute", 0,
       [](Args& a, L l, DbSql& t) {
         a.Share(l.odbc_a).Share(
             t.Keep(NewArray({{nullptr, engine::MakeLong(1)}, {nullptr, engine::MakeLong(2)}})));
       },
       "PREVSQL", "PREV", "1,2", true},
      {"odbc_execute without a list", tarvek_prof_exec_odbc_exec, "odbc_execute", 0,
       [](Args& a, L l, DbSql&) { a.Share(l.odbc_a); }, "PREVSQL", "PREV", nullptr, true},
      {"sqlsrv_query", tarvek_prof_exec_sqlsrv_query, "sqlsrv_query", 0,
       [](Args& a, L l, DbSql& t) {
         // A string key is written before its value, so the array k, v gives k => "v".
         a.Share(l.srv_a).Str("Q5").Share(t.Keep(NewArray({{"k", engine::MakeString("v")}})));
       },
       "Q5", "srvA", "k => \"v\"", true},
      {"sqlsrv_query without a list", tarvek_prof_exec_sqlsrv_query, "sqlsrv_query", 0,
       [](Args& a, L l, DbSql&) { a.Share(l.srv_a).Str("Q6"); }, "Q6", "srvA", nullptr, true},
      {"mysqli_execute_query", tarvek_prof_exec_mysqli_exec_query, "mysqli_execute_query", 0,
       [](Args& a, L l, DbSql& t) {
         a.Share(l.obj).Str("Q7").Share(t.Keep(NewArray({{nullptr, engine::MakeLong(9)}})));
       },
       "Q7", "mysqli22", "9", true},
      {"mysqli_execute_query without arguments drops the SQL", tarvek_prof_exec_mysqli_exec_query,
       "mysqli_execute_query", 0, [](Args&, L, DbSql&) {}, "-", "PREV", nullptr, true},
      {"mysqli::execute_query", tarvek_prof_exec_mysqli_obj_exec_query, "mysqli::execute_query", 1,
       [](Args& a, L, DbSql& t) {
         a.Str("Q8").Share(
             t.Keep(NewArray({{nullptr, engine::MakeString(std::string(300, 'x'))}})));
       },
       "Q8", "mysqli20", nullptr /* set below */, true},
      {"mysqli::execute_query without a list", tarvek_prof_exec_mysqli_obj_exec_query,
       "mysqli::execute_query", 1, S("Q9"), "Q9", "mysqli20", nullptr, true},
  };
  // The 300-byte value is cut to 256.
  static const std::string cut = "\"" + std::string(256, 'x') + "\"";
  // The table is const, so the expected text is set in a copy. The row keeps only a pointer into
  // `cut`, which is why that string is static and must not change afterwards.
  std::vector<SqlCase> with_cut = cases;
  // Index 12 is the "mysqli::execute_query" row with the 300-byte value. Inserting or removing a
  // row above it means changing this number, or the text lands on another case.
  with_cut[12].param = cut.c_str();

  // The same rows run under both settings, each in a request of its own with its links registered
  // afresh. With the setting off the SQL and connection expectations stay the same, and only the
  // packet type and the parameter text change.
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "setting on" : "setting off");
    BeginRequest();
    SetIni("tarvek.profile_sql_param_enabled", on ? "1" : "0");
    const Links links = Register();
    std::vector<DbPacket> expected;
    RunCases(*this, links, with_cut, on, &expected, ObjectOf);
    const std::vector<DbPacket> got = EndRequest();
    ExpectPackets(got, expected);
    // Looks at the raw datagrams and not just at the decoded packets, so a value would be noticed
    // wherever it sits in them. The quoted "a" comes from the first row and the run of x from the
    // long value; the numeric values are too short to search for.
    if (!on) {
      for (const std::string& datagram : raw_) {
        EXPECT_EQ(datagram.find("\"a\""), std::string::npos);
        EXPECT_EQ(datagram.find("xxxxxxxx"), std::string::npos);
      }
    }
  }
}

// A step with parameters, then a plain query: 14, then 4 without them; a failing query carries
// its error, and a prepare's error is gone by the next step.
TEST_F(DbSql, ParametersDoNotTravelOnAndErrorsAreCleared) {
  BeginRequest();
  SetIni("tarvek.profile_sql_param_enabled", "1");
  const Links links = Register();
  {
    // Goes first so that there are values which could be carried on. The array holds the single
    // integer 1, which is the parameter text expected in the first packet.
    Call call("pg_query_params");
    Args args;
    args.Share(links.pg_a).Str("Q1").Share(Keep(NewArray({{nullptr, engine::MakeLong(1)}})));
    call.Run(tarvek_prof_exec_psql_query_param, args, True());
  }
  {
    Call call("pg_query");
    Args args;
    args.Str("Q2");
    // The false result makes the end routine attach the driver's error to this packet. With one
    // argument the link falls back to the newest, hence "pgB".
    call.Run(tarvek_prof_exec_psql_query, args, False());
  }
  {
    Call call("PDO::prepare", links.obj);
    Args args;
    args.Str("P3");
    call.Run(tarvek_prof_exec_pdo_prepare, args, False());
    // The failed prepare sends no packet, so its error is still on the step here. The execute
    // below must send an empty error type, which shows that the text was cleared between the two.
    EXPECT_STREQ(TARVEK_REQ(sql_step).error_type, "PDO_SqlReturnFalse");
  }
  {
    // An execute of the prepared statement sends the prepared text.
    Call call("PDOStatement::execute", links.other);
    // Statement executes go through this shared pair and not through a slot routine of the kind
    // Call::Run() takes. The result has to be set between the two calls, and the end call is given
    // 30, the type under which the "pdo" connection was added.
    tarvek_prof_sql_exec_start(&call.func);
    call.func.result = True();
    tarvek_prof_sql_exec_end(&call.func, 30);
  }
  const std::vector<DbPacket> got = EndRequest();
  // Four calls but three packets, because the prepare only leaves its text and connection for the
  // execute.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].type, 14);
  EXPECT_EQ(got[0].param, "1");
  EXPECT_EQ(got[1].type, 4);
  EXPECT_EQ(got[1].sql, "Q2");
  EXPECT_EQ(got[1].dbc, "pgB");
  EXPECT_EQ(got[1].error_type, "PostgreSQL_SqlReturnFalse");
  EXPECT_EQ(got[2].type, 4);
  EXPECT_EQ(got[2].sql, "P3");
  EXPECT_EQ(got[2].dbc, "pdo");
  EXPECT_EQ(got[2].error_type, "");
}

// A prepare's text goes to the execute after it, unless a query runs between them.
TEST_F(DbSql, PreparedTextGoesToTheNextExecute) {
  // The step has room for one SQL text. With a query in between, the execute sends "SELECT 2" and
  // not the prepared "SELECT ?".
  for (bool interleaved : {false, true}) {
    SCOPED_TRACE(interleaved ? "with a query between" : "prepare then execute");
    BeginRequest();
    const Links links = Register();
    {
      Call call("PDO::prepare", links.obj);
      Args args;
      args.Str("SELECT ?");
      call.Run(tarvek_prof_exec_pdo_prepare, args, NewObject());
    }
    if (interleaved) {
      Call call("PDO::query", links.obj);
      Args args;
      args.Str("SELECT 2");
      call.Run(tarvek_prof_exec_pdo_query, args, NewObject());
    }
    {
      Call call("PDOStatement::execute", links.other);
      tarvek_prof_sql_exec_start(&call.func);
      call.func.result = True();
      tarvek_prof_sql_exec_end(&call.func, 30);
    }
    const std::vector<DbPacket> got = EndRequest();
    ASSERT_EQ(got.size(), interleaved ? 2u : 1u);
    // The execute runs last, so its packet is the last one. In the interleaved round the query and
    // the execute each send "SELECT 2", which makes two packets.
    EXPECT_EQ(got.back().sql, interleaved ? "SELECT 2" : "SELECT ?");
  }
}

// sqlsrv_prepare moves its parameter array from the connection to the statement it returned,
// only while the setting is on.
TEST_F(DbSql, SqlsrvPrepareMovesItsParameters) {
  // Gives the number of values stored under a sqlsrv key, or -1 when nothing is stored, so that a
  // missing entry is not mistaken for an empty array.
  auto count = [](int64_t key) {
    const tarvek_stmt_param* p = tarvek_stmt_param_find(key, 70);
    return p == nullptr ? -1 : static_cast<int>(zend_hash_num_elements(Z_ARRVAL_P(p->args)));
  };
  for (const char* setting : {"1", "0"}) {
    SCOPED_TRACE(setting);
    BeginRequest();
    SetIni("tarvek.profile_sql_param_enabled", setting);
    const Links links = Register();
    zval* statement = NewLink();
    zval* failed = False();
    // The failing prepare runs first on the same connection key. The checks after the loop
    // therefore also cover whatever that call put there: nothing may remain under the connection,
    // and the statement must have the two values of the second call.
    for (zval* result : {failed, statement}) {
      Call call("sqlsrv_prepare");
      Args args;
      args.Share(links.srv_a)
          .Str("P")
          .Share(Keep(NewArray({{nullptr, engine::MakeLong(1)}, {nullptr, engine::MakeLong(2)}})));
      call.Start(tarvek_prof_exec_sqlsrv_prepare, args);
      // Between start and end the statement is not known yet, so the array waits under the
      // connection's number. With the setting off it is not stored at all.
      EXPECT_EQ(count(Id(links.srv_a)), setting[0] == '1' ? 2 : -1);
      call.End(tarvek_prof_exec_sqlsrv_prepare, result, args.Count());
    }
    EXPECT_EQ(count(Id(statement)), setting[0] == '1' ? 2 : -1);
    EXPECT_EQ(count(Id(links.srv_a)), -1);
    EXPECT_TRUE(EndRequest().empty());
  }
}

// An object given where a family takes a link resource is no link of that family: even when its
// handle equals the number of a registered link, the statement never takes that link's text (it
// falls back to the newest link, as for any argument that names no link), and the procedural
// mysqli connection of that object is still found by the object.
TEST_F(DbSql, ObjectHandleIsNeverTakenForALinkNumber) {
  // A row names the function, the type its links are registered under and the place of its link
  // argument, since mysql and mssql take the link last and the others first.
  struct Case {
    const char* name;
    Routine routine;
    int32_t db_type;
    bool object_first;  // the link is the first argument, else the last
  };
  const Case cases[] = {
      {"mysql_query", tarvek_prof_exec_mysql_query, TARVEK_DB_MYSQL, false},
      {"pg_query", tarvek_prof_exec_psql_query, TARVEK_DB_PGSQL, true},
      {"mssql_query", tarvek_prof_exec_mssql_query, TARVEK_DB_MSSQL, false},
      {"odbc_exec", tarvek_prof_exec_odbc_query, TARVEK_DB_ODBC, true},
      {"sqlsrv_query", tarvek_prof_exec_sqlsrv_query, TARVEK_DB_SQLSRV, true},
      {"cubrid_prepare", tarvek_prof_exec_cubrid_prepare, TARVEK_DB_CUBRID, true},
      {"oci_parse", tarvek_prof_exec_oracle_query, TARVEK_DB_OCI8, true},
      {"mysqli_query", tarvek_prof_exec_mysqli_query, TARVEK_DB_MYSQLI_FN, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BeginRequest();
    zval* link = NewLink();
    zval* newer = NewLink();
    zval* object = NewObject();
    // Resources and objects are numbered by separate counters. The case tells something only when
    // both numbers agree, so the link must be the first resource and the object the first object
    // made here; creating another one before either of them would end the test at this point.
    ASSERT_EQ(Id(link), Z_OBJ_HANDLE_P(object)) << "the two numbers must meet for the case to tell";
    tarvek_db_con_add(Id(link), "the link of that number", c.db_type);
    tarvek_db_con_add(Id(newer), "newest", c.db_type);
    // For mysqli_query this entry has the same number and the same type as the first link, and its
    // text, added later, is the one that has to be found. For the other rows the type differs, so
    // the entry must not be taken.
    tarvek_db_con_add(Handle(object), "the object's", TARVEK_DB_MYSQLI_FN);
    {
      Call call(c.name);
      Args args;
      if (c.object_first) {
        args.Share(object).Str("SELECT 1");
      } else {
        args.Str("SELECT 1").Share(object);
      }
      call.Start(c.routine, args);
      // An object is not treated like a string here. In the first table a string given to
      // odbc_exec or cubrid_prepare has key 0 and leaves the connection text alone, while an
      // object leads to the newest link.
      EXPECT_EQ(Text(TARVEK_REQ(sql_step).db_connection),
                c.db_type == TARVEK_DB_MYSQLI_FN ? "the object's" : "newest");
      call.End(c.routine, True(), args.Count());
    }
    EndRequest();
  }
}

// A 1 MiB SQL text leaves as its first 32768 bytes; the request stays whole.
TEST_F(DbSql, LongSqlTextLeavesCut) {
  BeginRequest();
  // The text is 8 + 1048576 + 1 = 1048585 bytes long, far over the limit, so the closing quote is
  // among the bytes that are cut off.
  const std::string sql = "SELECT '" + std::string(1 << 20, 'q') + "'";
  {
    Call call("mysql_query");
    Args args;
    args.Str(sql);
    call.Run(tarvek_prof_exec_mysql_query, args, True());
  }
  const std::vector<DbPacket> got = EndRequest();
  ASSERT_EQ(got.size(), 1u);
  // The agent's reader marks a text of 32768 bytes as cut.
  const std::string mark(pack::udp::kLongSqlMark);
  // The reader puts its mark in front of the text, so the length is that of the mark plus the
  // 32768 bytes that were sent.
  ASSERT_EQ(got[0].sql.size(), mark.size() + 32768);
  // Compared inside EXPECT_TRUE, so that a failure does not print two texts of 32 KB each.
  EXPECT_TRUE(got[0].sql == mark + sql.substr(0, 32768));
}

// Start calls report their active state (connects, queries, prepares), end calls and closes do
// not, and nothing is reported while the shared record is off; the SQL step's meter is the full
// one while the resource setting is on.
TEST_F(DbSql, StateReportsAndMeters) {
  BeginRequest();
  const Links links = Register();
  SetIni("tarvek.shm_enabled", "1");  // no record is attached: only the request's count moves
  // Taken after the setup, because the checks below count only the reports made since then.
  const int32_t base = TARVEK_REQ(active_stat);
  // Runs one start and end pair and checks the total number of reports after each half. The
  // numbers add up over the calls, so the order of the lines below is part of what they expect.
  auto run = [&](Routine routine, const char* name, zval* self, int32_t after_start,
                 int32_t after_end) {
    SCOPED_TRACE(name);
    Call call(name, self);
    Args args;
    args.Str("x");
    call.Start(routine, args);
    EXPECT_EQ(TARVEK_REQ(active_stat) - base, after_start);
    call.End(routine, True(), 1);
    EXPECT_EQ(TARVEK_REQ(active_stat) - base, after_end);
  };
  // Connect, query and prepare each add one at their start, giving 1, 2 and 3. The close adds
  // nothing, and neither does the query that runs once the setting is off, so the total stays at
  // 3.
  run(tarvek_prof_exec_mysql_connect, "mysql_connect", nullptr, 1, 1);
  run(tarvek_prof_exec_mysql_query, "mysql_query", nullptr, 2, 2);
  run(tarvek_prof_exec_pdo_prepare, "PDO::prepare", links.obj, 3, 3);
  run(tarvek_prof_exec_mysql_close, "mysql_close", nullptr, 3, 3);
  SetIni("tarvek.shm_enabled", "0");
  run(tarvek_prof_exec_mysql_query, "mysql_query", nullptr, 3, 3);

  for (const char* setting : {"1", "0"}) {
    SetIni("tarvek.ext.profile_sql_resource_enabled", setting);
    Call call("mysql_query");
    Args args;
    args.Str("SELECT 1");
    call.Start(tarvek_prof_exec_mysql_query, args);
    // The memory figure at the start of the step is filled only by the full meter, which makes it
    // a sign of which meter ran.
    EXPECT_EQ(TARVEK_REQ(sql_step).res.begin_mem > 0, setting[0] == '1');
    call.End(tarvek_prof_exec_mysql_query, True(), 1);
  }
  // The four mysql_query calls give four packets and the prepare gives none, so the remaining one
  // comes from the connect and close pair.
  EXPECT_EQ(EndRequest().size(), 5u);
}

// The parameter text: the first 20 values, each cut to 256 bytes, string keys before values.
TEST_F(DbSql, ParameterText) {
  BeginRequest();
  zval* many = Keep(NewArray({}));
  // Of the 25 values 0 to 24, the text holds 0 to 19, with no comma or other sign at the end to
  // show that more followed.
  for (int i = 0; i < 25; ++i) add_next_index_long(many, i);
  char* text = tarvek_prof_sql_param_str(Z_ARRVAL_P(many));
  std::string want;
  for (int i = 0; i < 20; ++i) want += (i > 0 ? "," : "") + std::to_string(i);
  EXPECT_STREQ(text, want.c_str());
  // The caller owns the returned text and has to release it with efree().
  efree(text);
  // Only the string key is written: the second element has a numeric index and appears as a bare
  // NULL.
  zval* keyed = Keep(NewArray({{"id", engine::MakeLong(3)}, {nullptr, engine::MakeNull()}}));
  text = tarvek_prof_sql_param_str(Z_ARRVAL_P(keyed));
  EXPECT_STREQ(text, "id => 3,NULL");
  efree(text);
  // An empty array gives no text at all, so a caller must be ready for null. In a query call an
  // empty list still counts as attached and leaves as packet 14 with an empty parameter text.
  EXPECT_EQ(tarvek_prof_sql_param_str(Z_ARRVAL_P(Keep(NewArray({})))), nullptr);
  // A value that is not an array is refused with 0.
  EXPECT_EQ(tarvek_prof_sql_attach_param(Keep(engine::MakeLong(1))), 0);
  EXPECT_TRUE(EndRequest().empty());
}

// The stored connection text hides what the agent's grammar hides, and the agent's mask of it is
// its mask of the raw text, so both roads reach one connection hash: for the agent's cases, texts
// with Unicode blanks and case, and random texts of the characters that matter.
TEST(DbConnectionMask, BothRoadsReachTheAgentsText) {
  std::vector<std::string> texts = {
      "host=db;password=secret",
      "host=db password=secret",
      "host=db;PassWord=secret",
      "Server=db1;Database=shop;User Id=app;Password=S3 cret",
      "Driver={SQL Server};Uid=sa;Pwd=x",
      "host=db PASSWD=x",
      "password = x;host=db",
      "Password=secret;Server=db1",
      "password=secret host=db",
      "host=db password=a;b",
      "pgsql://app:hunter2@db:5432/shop",
      "redis://:secret@cache:6379",
      "mongodb://u:p@ss@h1,h2/db?w=1",
      "dsn=mysql://a:b@h/x;charset=utf8",
      "http://h/path@x:y",
      "mysql://app@db/shop",
      "mysql:host=db;dbname=shop",
      "db1:3306",
      "a=1;a=2",
      "",
      "=",
      "==",
      "password=",
      "password",
      " password=x ",
      "\xC2\xA0password\xE3\x80\x80=x\xC2\xA0;a=b",
      "PASSWORD=\xE2\x80\x83x",
      "\xC8\xBA=1;password=y",
      "\xE2\x84\xAA=1 pwd=2",
      "\xC4\xB0=1;PWD=3",
      "\xff\xfe=1;pwd=\xff",
      "p\xC3\xA4ssword=x",
      "pass word=x",
      "password=a password=b;c=d",
      "a://u:#@h",
      "a://u:@h",
      "x://a:b@c://d:e@f",
      "host=db;password=x=y;port=1",
      "password=x;y=z w=v",
      "pwd=a b=c;d=e pwd=f",
  };
  // A fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(35);
  // "=", ";" and the blank are listed twice to make them twice as likely as the other pieces,
  // since keys, values and separators have to meet for the masking to have work to do.
  const char* pieces[] = {"password", "PWD",          "passwd",   "=",   "=", ";", ";",    " ", " ",
                          "\t",       "://",          "@",        ":",   "/", "x", "host", "y", "#",
                          "\xC2\xA0", "\xE2\x84\xAA", "\xC8\xBA", "\xff"};
  for (int i = 0; i < 4000; ++i) {
    std::string text;
    // Between 0 and 11 pieces, so the empty text turns up among the random ones too.
    const int n = static_cast<int>(rng() % 12);
    for (int j = 0; j < n; ++j) text += pieces[rng() % (sizeof(pieces) / sizeof(pieces[0]))];
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    const std::string stored = tarvek_db_mask_connection(text);
    // Applying the contract's rule to the stored text must change nothing; a difference would mean
    // that something it hides was still readable after the first pass.
    ASSERT_EQ(contract::HidePasswords(stored), stored) << text;
    // The stored text may differ from the agent's own mask, but masking either the stored or the
    // raw text must end in the same string. The assertion stops at the first text that fails and
    // prints it.
    ASSERT_EQ(MaskConnectionString(stored), MaskConnectionString(text)) << text;
  }
  // Two URLs in one text: both passwords go, on either road.
  EXPECT_EQ(tarvek_db_mask_connection("x://a:b@c://d:e@f"), "x://a:#@c://d:#@f");
  EXPECT_EQ(MaskConnectionString("x://a:b@c://d:e@f"), "x://a:#@c://d:#@f");
}

// Registration puts each routine in its slot and leaves the other slots alone.
TEST(DbSqlRegistration, FillsTheSlots) {
  // The routine table is shared by the whole process. It is copied, zeroed so that only slots
  // filled by this registration count, and put back at the end; tests that run later in the same
  // process depend on that.
  tarvek_prof_exec_func saved[TARVEK_EXEC_COUNT];
  memcpy(saved, tarvek_prof_exec_table, sizeof(saved));
  memset(tarvek_prof_exec_table, 0, sizeof(saved));
  tarvek_db_sql_register();
  EXPECT_EQ(tarvek_prof_exec_table[TARVEK_EXEC_mysql_query], &tarvek_prof_exec_mysql_query);
  EXPECT_EQ(tarvek_prof_exec_table[TARVEK_EXEC_sqlsrv_prepare], &tarvek_prof_exec_sqlsrv_prepare);
  EXPECT_EQ(tarvek_prof_exec_table[TARVEK_EXEC_redis_rawcommand],
            &tarvek_prof_exec_redis_rawcommand);
  // This slot must stay empty here, because the registration under test does not cover statement
  // executes.
  EXPECT_EQ(tarvek_prof_exec_table[TARVEK_EXEC_pdo_stmt_exec], nullptr);
  int filled = 0;
  for (auto* slot : tarvek_prof_exec_table) filled += slot != nullptr;
  // Registering one more SQL routine, or one fewer, means changing this number. The checks are
  // EXPECT and not ASSERT, so the table is restored even when one of them fails.
  EXPECT_EQ(filled, 26);
  memcpy(tarvek_prof_exec_table, saved, sizeof(saved));
}

}  // namespace
}  // namespace tarvek::testing
