// Every function and method that reaches an SQL routine, called by a host script against the fake
// database modules on each road that reaches it (the wrappers, the native-call hook), with its
// link, SQL text and parameter array where the driver takes them: the step must name the link given
// (not the newest of the driver) and take the SQL text and parameters from their own places.
// Functions with a shorter form (no link, or no parameters) are called in that form too. Each case
// is one request that first opens two connections of every driver, the second one newer, then
// leaves "pgA | PREPARED" on the step.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/lang/pack/udp/tx_db_packs.h"
#include "engine/runtime.h"
#include "fake_databases.h"
#include "fake_module.h"
#include "php.h"
#include "php_tarvek.h"
#include "tarvek_db_sql.h"
#include "tarvek_dispatch.h"
#include "tarvek_handler.h"
#include "tests/extension/handler_slots.h"
#include "tests/extension/module_fixture.h"

namespace tarvek::testing {
namespace {

// db_rows_step(): the SQL step's connection and SQL texts, "dbc | sql".
void StepNative(INTERNAL_FUNCTION_PARAMETERS) {
  const tarvek_sql_step& step = TARVEK_REQ(sql_step);
  const std::string out = std::string(step.db_connection != nullptr ? step.db_connection : "") +
                          " | " + (step.sql != nullptr ? step.sql : "");
  RETVAL_STRINGL(out.data(), static_cast<int>(out.size()), 1);
}

const zend_function_entry kTestFunctions[] = {
    {"db_rows_step", StepNative, nullptr, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

// Two connections per driver, "<driver>A" then the newer "<driver>B", each kept as a variable of
// the same name, and a statement of liA (tl).
constexpr const char* kSetup = R"(
  {"call": "mysql_connect", "args": ["myA"], "as": "myA"},
  {"call": "mysql_connect", "args": ["myB"], "as": "myB"},
  {"call": "mysqli_connect", "args": ["liA"], "as": "liA"},
  {"call": "mysqli_connect", "args": ["liB"], "as": "liB"},
  {"new": "mysqli", "args": ["moA"], "as": "moA"},
  {"new": "mysqli", "args": ["moB"], "as": "moB"},
  {"call": "mysqli_stmt_init", "args": [{"var": "liA"}], "as": "tl"},
  {"new": "PDO", "args": ["pdoA"], "as": "pdoA"},
  {"new": "PDO", "args": ["pdoB"], "as": "pdoB"},
  {"call": "pg_connect", "args": ["pgA"], "as": "pgA"},
  {"call": "pg_connect", "args": ["pgB"], "as": "pgB"},
  {"call": "oci_connect", "args": ["u", "p", "ociA"], "as": "ociA"},
  {"call": "oci_connect", "args": ["u", "p", "ociB"], "as": "ociB"},
  {"call": "mssql_connect", "args": ["msA"], "as": "msA"},
  {"call": "mssql_connect", "args": ["msB"], "as": "msB"},
  {"call": "sqlsrv_connect", "args": ["srvA"], "as": "srvA"},
  {"call": "sqlsrv_connect", "args": ["srvB"], "as": "srvB"},
  {"call": "odbc_connect", "args": ["odbcA"], "as": "odbcA"},
  {"call": "odbc_connect", "args": ["odbcB"], "as": "odbcB"},
  {"call": "cubrid_connect", "args": ["cubA"], "as": "cubA"},
  {"call": "cubrid_connect", "args": ["cubB"], "as": "cubB"},
  {"new": "Redis", "as": "rA"},
  {"call_method": "connect", "on": "rA", "args": ["cacheA", 1]},
  {"new": "Redis", "as": "rB"},
  {"call_method": "connect", "on": "rB", "args": ["cacheB", 2]},
  {"call": "pg_prepare", "args": [{"var": "pgA"}, "name", "PREPARED"]},
)";

struct Case {
  const char* function;  // as the engine spells it: "name" or "Class::method"
  const char* on;        // the variable a method runs on
  const char* args;      // the JSON argument list
  // The packets 4 and 14 the call sends ("4 dbc | sql", "14 dbc | sql | param"), or, when it
  // sends none, "step: dbc | sql".
  const char* want;
  const char* then = "";  // operations after the call
};

const Case kCases[] = {
    // mysql: the link last, else the newest.
    {"mysql_query", "", R"(["SQL", {"var": "myA"}])", "4 myA | SQL"},
    {"mysql_query", "", R"(["SQL"])", "4 myB | SQL"},
    {"mysql_db_query", "", R"(["shop", "SQL", {"var": "myA"}])", "4 myA | SQL"},
    {"mysql_db_query", "", R"(["shop", "SQL"])", "4 myB | SQL"},
    // mysqli procedural: the link object first.
    {"mysqli_query", "", R"([{"var": "liA"}, "SQL"])", "4 liA | SQL"},
    {"mysqli_real_query", "", R"([{"var": "liA"}, "SQL"])", "4 liA | SQL"},
    {"mysqli_execute_query", "", R"([{"var": "liA"}, "SQL", ["p1"]])", "14 liA | SQL | \"p1\""},
    {"mysqli_execute_query", "", R"([{"var": "liA"}, "SQL"])", "4 liA | SQL"},
    {"mysqli_prepare", "", R"([{"var": "liA"}, "SQL"])", "step: liA | SQL"},
    {"mysqli_stmt_prepare", "", R"([{"var": "tl"}, "SQL"])", "step: liA | SQL"},
    // mysqli methods: the object they run on.
    {"mysqli::query", "moA", R"(["SQL"])", "4 moA | SQL"},
    {"mysqli::real_query", "moA", R"(["SQL"])", "4 moA | SQL"},
    {"mysqli::execute_query", "moA", R"(["SQL", ["p1"]])", "14 moA | SQL | \"p1\""},
    {"mysqli::execute_query", "moA", R"(["SQL"])", "4 moA | SQL"},
    {"mysqli::prepare", "moA", R"(["SQL"])", "step: moA | SQL"},
    {"mysqli_stmt::prepare", "tl", R"(["SQL"])", "step: liA | SQL"},
    // PDO: the object.
    {"PDO::query", "pdoA", R"(["SQL"])", "4 pdoA | SQL"},
    {"PDO::exec", "pdoA", R"(["SQL"])", "4 pdoA | SQL"},
    {"PDO::prepare", "pdoA", R"(["SQL"])", "step: pdoA | SQL"},
    // pgsql: the link first, else the newest.
    {"pg_query", "", R"([{"var": "pgA"}, "SQL"])", "4 pgA | SQL"},
    {"pg_query", "", R"(["SQL"])", "4 pgB | SQL"},
    {"pg_send_query", "", R"([{"var": "pgA"}, "SQL"])", "4 pgA | SQL"},
    {"pg_query_params", "", R"([{"var": "pgA"}, "SQL", ["p1"]])", "14 pgA | SQL | \"p1\""},
    {"pg_query_params", "", R"(["SQL", ["p1"]])", "14 pgB | SQL | \"p1\""},
    {"pg_send_query_params", "", R"([{"var": "pgA"}, "SQL", ["p1"]])", "14 pgA | SQL | \"p1\""},
    {"pg_prepare", "", R"([{"var": "pgA"}, "name", "SQL"])", "step: pgA | SQL"},
    {"pg_prepare", "", R"(["name", "SQL"])", "step: pgB | SQL"},
    {"pg_send_prepare", "", R"([{"var": "pgA"}, "name", "SQL"])", "step: pgA | SQL"},
    // Executes send the prepared texts with the values of the call.
    {"pg_execute", "", R"([{"var": "pgB"}, "name", ["p1"]])", "14 pgA | PREPARED | \"p1\""},
    {"pg_execute", "", R"(["name", ["p1"]])", "14 pgA | PREPARED | \"p1\""},
    {"pg_send_execute", "", R"([{"var": "pgB"}, "name", ["p1"]])", "14 pgA | PREPARED | \"p1\""},
    // oci8: the connection first.
    {"oci_parse", "", R"([{"var": "ociA"}, "SQL"])", "step: ociA | SQL"},
    {"ociparse", "", R"([{"var": "ociA"}, "SQL"])", "step: ociA | SQL"},
    // mssql: the link last, else the newest.
    {"mssql_query", "", R"(["SQL", {"var": "msA"}])", "4 msA | SQL"},
    {"mssql_query", "", R"(["SQL"])", "4 msB | SQL"},
    {"mssql_init", "", R"(["SQL", {"var": "msA"}])", "step: msA | SQL"},
    {"mssql_init", "", R"(["SQL"])", "step: msB | SQL"},
    // sqlsrv: the connection first, the values third; a prepare's values reach its execute.
    {"sqlsrv_query", "", R"([{"var": "srvA"}, "SQL", ["p1"]])", "14 srvA | SQL | \"p1\""},
    {"sqlsrv_prepare", "", R"([{"var": "srvA"}, "SQL", ["p1"]])", "14 srvA | SQL | \"p1\"",
     R"(, {"call": "sqlsrv_execute", "args": [{"var": "st"}]})"},
    // odbc: the connection first.
    {"odbc_exec", "", R"([{"var": "odbcA"}, "SQL"])", "4 odbcA | SQL"},
    {"odbc_do", "", R"([{"var": "odbcA"}, "SQL"])", "4 odbcA | SQL"},
    {"odbc_prepare", "", R"([{"var": "odbcA"}, "SQL"])", "step: odbcA | SQL"},
    {"odbc_execute", "", R"([{"var": "odbcB"}, ["p1"]])", "14 pgA | PREPARED | \"p1\""},
    // cubrid: the connection first.
    {"cubrid_prepare", "", R"([{"var": "cubA"}, "SQL"])", "step: cubA | SQL"},
    // Redis: the object; the command text is the call.
    {"Redis::get", "rA", R"(["k"])", "4 cacheA:1 | Redis::get(\"k\")"},
    {"Redis::set", "rA", R"(["k", "v"])", "4 cacheA:1 | Redis::set(\"k\",\"v\")"},
    {"Redis::mget", "rA", R"([["a", "b"]])", "4 cacheA:1 | Redis::mget([ \"a\",\"b\" ])"},
    {"Redis::mset", "rA", R"([{"a": "1"}])", "4 cacheA:1 | Redis::mset([ a => \"1\" ])"},
    {"Redis::auth", "rA", R"(["pw"])", "4 cacheA:1 | Redis::auth()"},
    {"Redis::command", "rA", R"(["GET", "k"])", "4 cacheA:1 | Redis::command(\"GET\",\"k\")"},
    {"Redis::rawcommand", "rA", R"(["GET", "k"])", "4 cacheA:1 | Redis::rawcommand(\"GET\",\"k\")"},
};

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool IsSqlRoutine(tarvek_exec_id routine) {
#define DB_SQL_POSITIONS_IS(name) \
  if (routine == TARVEK_EXEC_##name) return true;
  TARVEK_DB_SQL_ROUTINES(DB_SQL_POSITIONS_IS)
#undef DB_SQL_POSITIONS_IS
  return false;
}

// The names, in lower case, that reach an SQL routine on the wrapper road.
std::set<std::string> WrapperRoadFunctions() {
  std::set<std::string> names;
#define DB_SQL_POSITIONS_FAMILY(family)                                                     \
  for (const tarvek_handler_entry& e : tarvek_prof_handler_##family##_entries) {            \
    if (!IsSqlRoutine(e.routine)) continue;                                                 \
    names.insert(e.class_key == nullptr ? e.key : std::string(e.class_key) + "::" + e.key); \
  }
  TARVEK_HANDLER_FAMILIES(DB_SQL_POSITIONS_FAMILY)
#undef DB_SQL_POSITIONS_FAMILY
  return names;
}

// The same on the native-call hook road: the names with a family switch.
std::set<std::string> HookRoadFunctions() {
  std::set<std::string> names;
  for (const tarvek_dispatch_name& n : tarvek_dispatch_names) {
    if (IsSqlRoutine(n.routine) && n.flag != TARVEK_SWITCH_none) names.insert(Lower(n.full_name));
  }
  return names;
}

class DbSqlPositions : public ModuleFixture {
 protected:
  void Open(bool hook_road) {
    fakes_ = std::make_unique<host::FakeModules>(host::DatabaseFakes());
    ASSERT_EQ(engine::RegisterModule(&test_module_), "");
    registered_ = true;
    // Room for every connection of the setup.
    std::map<std::string, std::string> ini = {{"tarvek.profile_sql_param_enabled", "1"},
                                              {"tarvek.profile_db_connection_map_size", "64"}};
    if (hook_road) {
      ini["tarvek.ext.hook_overwrite_internal_function_enabled"] = "0";
      ini["tarvek.ext.hook_zend_execute_internal_enabled"] = "1";
    }
    Start(ini);
  }

  // Every case of a function that `road` reaches.
  void RunCases(const std::set<std::string>& road) {
    for (const Case& c : kCases) {
      if (road.count(Lower(c.function)) == 0) continue;
      SCOPED_TRACE(std::string(c.function) + " " + c.args);
      EXPECT_EQ(Observe(c), c.want);
    }
  }

  void TearDown() override {
    ModuleFixture::TearDown();
    if (registered_) {
      EXPECT_EQ(engine::UnregisterModule(&test_module_), "");
    }
    fakes_.reset();
  }

  // One request: the setup, then the case's call; what the case sees of it.
  std::string Observe(const Case& c) {
    const std::string function = c.function;
    const size_t colons = function.find("::");
    std::string call =
        colons == std::string::npos
            ? R"({"call": ")" + function + "\""
            : R"({"call_method": ")" + function.substr(colons + 2) + R"(", "on": ")" + c.on + "\"";
    call += R"(, "args": )" + std::string(c.args) + R"(, "as": "st"})";
    sink_.Drain();
    const host::RequestResult result = Run(std::string("{\"ops\": [") + kSetup + call + c.then +
                                           R"(, {"call": "db_rows_step", "as": "step"}]})");
    EXPECT_FALSE(result.bailed_out) << result.fatal_error;
    for (const engine::OutputRecord& r : result.output) {
      if (r.kind == engine::OutputKind::kError) ADD_FAILURE() << "engine message: " << r.text;
    }
    std::string seen;
    for (const Packet& p : Received()) {
      if (p.type == 4) {
        auto pack = Decode<pack::udp::UdpTxSqlPack>(p);
        if (pack != nullptr)
          seen += (seen.empty() ? "" : "; ") + ("4 " + pack->Dbc + " | " + pack->Sql);
      } else if (p.type == 14) {
        auto pack = Decode<pack::udp::UdpTxSqlParamPack>(p);
        if (pack != nullptr) {
          seen += (seen.empty() ? "" : "; ") +
                  ("14 " + pack->Dbc + " | " + pack->Sql + " | " + pack->Param);
        }
      }
    }
    if (!seen.empty()) return seen;
    auto step = result.vars.find("step");
    return "step: " + (step != result.vars.end() && step->is_string() ? step->get<std::string>()
                                                                      : std::string("<none>"));
  }

  std::unique_ptr<host::FakeModules> fakes_;
  zend_module_entry test_module_ = TestModuleEntry("db_sql_positions_test", kTestFunctions);
  bool registered_ = false;
  HandlerSlotsGuard saved_slots_;
};

TEST_F(DbSqlPositions, OnTheWrapperRoad) {
  Open(/*hook_road=*/false);
  RunCases(WrapperRoadFunctions());
}

TEST_F(DbSqlPositions, OnTheHookRoad) {
  Open(/*hook_road=*/true);
  RunCases(HookRoadFunctions());
}

// A function that reaches an SQL routine on either road has a case, and no case names another.
TEST(DbSqlPositionsCases, CoverEveryFunctionThatReachesAnSqlRoutine) {
  std::set<std::string> cased;
  for (const Case& c : kCases) cased.insert(Lower(c.function));
  std::set<std::string> reached = WrapperRoadFunctions();
  reached.merge(HookRoadFunctions());
  EXPECT_EQ(cased, reached);
}

}  // namespace
}  // namespace tarvek::testing
