// The database fakes: each family's connect, query and close shapes, the same link for the same
// connect, armed failures answered by each driver's error side channel, the PDO constructor's
// exception, modules left out, and tvkhost loading the fakes.
#include "fake_databases.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_host_fixture.h"
#include "fake_module.h"
#include "host_error.h"
#include "php.h"
#include "runner.h"
#include "script.h"
#include "tests/testing/source_tree.h"

namespace tarvek::host {
namespace {

using ::testing::HasSubstr;

// probe($v): "type #N" for a resource, "Class #handle" for an object, else the value's type name.
void Probe(INTERNAL_FUNCTION_PARAMETERS) {
  // Borrowed from the caller's argument stack: no reference is taken, so nothing here has to be
  // released.
  zval* value = nullptr;
  // On a wrong argument count the engine has already raised its warning, and the early return
  // leaves the return value as null, which no expected probe string matches.
  if (zend_parse_parameters(ht, "z", &value) == FAILURE) return;
  std::string text;
  // A resource zval keeps its number in the integer slot, so the same field serves for the lookup
  // in the resource list and for the number printed.
  if (Z_TYPE_P(value) == IS_RESOURCE) {
    // The lookup gives null when the number has no entry with a known type. Building a std::string
    // from null is undefined, hence the "?" below. The connection tests probe links after closing
    // them and still expect the type name.
    const char* type = zend_rsrc_list_get_rsrc_type(static_cast<int>(Z_LVAL_P(value)));
    // For the first link of a run this gives "mysql link #1". The number tells a link handed out
    // again from a new one, which the type alone could not.
    text = std::string(type == nullptr ? "?" : type) + " #" + std::to_string(Z_LVAL_P(value));
  } else if (Z_TYPE_P(value) == IS_OBJECT) {
    // The handle plays the part of the resource number. The engine reuses handles of freed
    // objects, so an expected number such as "mysqli #6" holds only while the script's variables
    // keep the earlier objects alive.
    text = std::string(zend_get_class_entry(value)->name) + " #" +
           std::to_string(Z_OBJ_HANDLE_P(value));
  } else {
    // A connect that returned false therefore probes as the name of a type, without " #", and
    // cannot be mistaken for a link.
    text = zend_zval_type_name(value);
  }
  // The last argument asks for a copy in engine memory. It is needed because text dies with this
  // function, while the engine later frees the returned string with its own allocator.
  RETVAL_STRINGL(text.data(), static_cast<int>(text.size()), 1);
}

// prop($object, "name"): a copy of the object's property (null when it has none).
void Prop(INTERNAL_FUNCTION_PARAMETERS) {
  zval* object = nullptr;
  char* name = nullptr;
  // The "s" format of this engine API writes the length through an int pointer; a wider type here
  // would be only partly written.
  int length = 0;
  if (zend_parse_parameters(ht, "zs", &object, &name, &length) == FAILURE) return;
  // The final 1 silences the notice for an undefined property, so a missing one reads as plain
  // null. The zval returned still belongs to the object or the engine, which is why it is copied
  // below and not handed out.
  zval* property = zend_read_property(nullptr, object, name, length, 1);
  *return_value = *property;
  // The struct assignment copied only the pointer of a string or array. This gives the return
  // value its own contents, so freeing it cannot free the property's as well.
  zval_copy_ctor(return_value);
  // The assignment also brought over the property's reference count and reference flag. Resetting
  // them to one owner and no reference makes the return value a zval of its own.
  INIT_PZVAL(return_value);
}

// The engine walks this table until the empty entry PHP_FE_END, so new probe functions go before
// it. Scripts call them by the quoted names.
const zend_function_entry kProbeFunctions[] = {
    {"probe", Probe, nullptr, 0, 0}, {"prop", Prop, nullptr, 0, 0}, PHP_FE_END};

// Not const, because the engine writes its own bookkeeping, such as the module number, into the
// entry when it registers the module.
zend_module_entry probe_module = ProbeModule("dbprobe", kProbeFunctions);

// The fakes (all but `left_out`) and a started host with the probe functions.
class DatabaseFakesTest : public FakeHostTest {
 protected:
  // Call it before the first script of a test. Names in left_out are whole families such as
  // "pgsql", and with the default empty set none is left out.
  void Start(const std::set<std::string>& left_out = {}) {
    StartHost(DatabaseFakes(left_out), &probe_module, "db.json");
  }
};

// The probe of a variable, kept under the same name.
std::string P(const std::string& var) {
  // P("l") gives {"call": "probe", "args": [{"var": "l"}], "as": "l"} and a trailing comma, so
  // probes can be chained but another operation must follow the last one; {"advance_ms": 0} often
  // fills that place. Since the probe's text replaces the variable, put it after the last
  // operation that needs the link, statement or object itself.
  return R"({"call": "probe", "args": [{"var": ")" + var + R"("}], "as": ")" + var + R"("},)";
}

// Runs one script per family and compares what its variables hold at the end. The #N in the
// expected values counts the resources or objects made in that run, starting at 1 for each case,
// so adding an operation that makes one shifts the numbers of those after it.
TEST_F(DatabaseFakesTest, EachFamilyConnectsQueriesAndClosesWithItsTypes) {
  Start();
  struct Case {
    const char* family;
    // Operations separated by commas, without enclosing brackets. The probes come at the end,
    // after the closes, so the expected types are those of links already closed.
    std::string ops;
    // Keyed by the name given in "as". A probed variable is expected as its probe text, the others
    // as the value the call returned.
    Json expected;  // variables after the run
  };
  // In mysql, the second connect to db1 gives link #1 again and takes no number, so db2 becomes #2
  // and the persistent connect, despite equal arguments, #3; the two results are then #4 and #5.
  // Families differ here: sqlsrv_connect makes a new link each time (#1, #2), ocilogon shares the
  // link of oci_connect while oci_new_connect does not, and cubrid keeps links made by URL apart
  // from those made by host and port. Calls answering true, such as mysqli_real_query or
  // pg_send_query, use up no number, and odbc_close answers null.
  const Case cases[] = {
      {"mysql",
       R"({"call": "mysql_connect", "args": ["db1", "u", "p"], "as": "l"},
          {"call": "mysql_connect", "args": ["db1", "u", "p"], "as": "same"},
          {"call": "mysql_connect", "args": ["db2", "u", "p"], "as": "other"},
          {"call": "mysql_pconnect", "args": ["db1", "u", "p"], "as": "p"},
          {"call": "mysql_query", "args": ["SELECT 1", {"var": "l"}], "as": "r"},
          {"call": "mysql_db_query", "args": ["d", "SELECT 1"], "as": "r2"},
          {"call": "mysql_close", "args": [{"var": "l"}], "as": "closed"},)" +
           P("l") + P("same") + P("other") + P("p") + P("r") + P("r2") + R"({"advance_ms": 0})",
       {{"l", "mysql link #1"},
        {"same", "mysql link #1"},
        {"other", "mysql link #2"},
        {"p", "mysql link persistent #3"},
        {"r", "mysql result #4"},
        {"r2", "mysql result #5"},
        {"closed", true}}},
      {"mysqli",
       R"({"call": "mysqli_connect", "args": ["db1"], "as": "l"},
          {"call": "mysqli_query", "args": [{"var": "l"}, "SELECT 1"], "as": "r"},
          {"call": "mysqli_real_query", "args": [{"var": "l"}, "SELECT 1"], "as": "rq"},
          {"call": "mysqli_prepare", "args": [{"var": "l"}, "SELECT ?"], "as": "s"},
          {"call": "mysqli_stmt_bind_param", "args": [{"var": "s"}, "i", 5], "as": "bound"},
          {"call": "mysqli_stmt_execute", "args": [{"var": "s"}], "as": "done"},
          {"call": "mysqli_execute_query", "args": [{"var": "l"}, "SELECT ?", [5]], "as": "eq"},
          {"call": "mysqli_stmt_init", "args": [{"var": "l"}], "as": "si"},
          {"call": "mysqli_stmt_prepare", "args": [{"var": "si"}, "SELECT 2"], "as": "sp"},
          {"new": "mysqli", "args": ["db2"], "as": "o"},
          {"call_method": "query", "on": "o", "args": ["SELECT 2"], "as": "r2"},
          {"call_method": "stmt_init", "on": "o", "as": "st"},
          {"call_method": "prepare", "on": "st", "args": ["SELECT 3"], "as": "stp"},
          {"call_method": "execute", "on": "st", "as": "ste"},
          {"call_method": "close", "on": "st", "as": "stc"},
          {"call_method": "close", "on": "o", "as": "oc"},
          {"call": "mysqli_init", "as": "i"},
          {"call": "mysqli_real_connect", "args": [{"var": "i"}, "db3"], "as": "rc"},
          {"call": "mysqli_close", "args": [{"var": "l"}], "as": "closed"},)" +
           P("l") + P("r") + P("s") + P("eq") + P("si") + P("o") + P("r2") + P("st") + P("i") +
           R"({"call": "prop", "args": [{"var": "o"}, "connect_error"], "as": "ce"})",
       {{"l", "mysqli #1"},
        {"r", "mysqli_result #2"},
        {"rq", true},
        {"s", "mysqli_stmt #3"},
        {"bound", true},
        {"done", true},
        {"eq", "mysqli_result #4"},
        {"si", "mysqli_stmt #5"},
        {"sp", true},
        {"o", "mysqli #6"},
        {"r2", "mysqli_result #7"},
        {"st", "mysqli_stmt #8"},
        {"stp", true},
        {"ste", true},
        {"stc", true},
        {"oc", true},
        {"i", "mysqli #9"},
        {"rc", true},
        {"closed", true},
        {"ce", nullptr}}},
      {"pdo",
       R"({"new": "PDO", "args": ["mysql:host=db1", "u", "p"], "as": "db"},
          {"call_method": "query", "on": "db", "args": ["SELECT 1"], "as": "q"},
          {"call_method": "exec", "on": "db", "args": ["DELETE FROM t"], "as": "n"},
          {"call_method": "prepare", "on": "db", "args": ["SELECT ?"], "as": "ps"},
          {"call_method": "bindValue", "on": "ps", "args": [1, 5], "as": "bv"},
          {"call_method": "bindParam", "on": "ps", "args": [2, 6], "as": "bp"},
          {"call_method": "execute", "on": "ps", "as": "x"},)" +
           P("db") + P("q") + P("ps") + R"({"advance_ms": 0})",
       {{"db", "PDO #1"},
        {"q", "PDOStatement #2"},
        {"n", 1},
        {"ps", "PDOStatement #3"},
        {"bv", true},
        {"bp", true},
        {"x", true}}},
      {"pgsql",
       R"({"call": "pg_connect", "args": ["host=db1"], "as": "l"},
          {"call": "pg_connect", "args": ["host=db1"], "as": "same"},
          {"call": "pg_pconnect", "args": ["host=db1"], "as": "p"},
          {"call": "pg_query", "args": [{"var": "l"}, "SELECT 1"], "as": "r"},
          {"call": "pg_query", "args": ["SELECT 2"], "as": "r1"},
          {"call": "pg_query_params", "args": [{"var": "l"}, "SELECT $1", [5]], "as": "qp"},
          {"call": "pg_prepare", "args": [{"var": "l"}, "s", "SELECT $1"], "as": "pr"},
          {"call": "pg_execute", "args": [{"var": "l"}, "s", [5]], "as": "ex"},
          {"call": "pg_send_query", "args": [{"var": "l"}, "SELECT 3"], "as": "sq"},
          {"call": "pg_send_query_params", "args": [{"var": "l"}, "SELECT $1", [5]], "as": "sqp"},
          {"call": "pg_send_prepare", "args": [{"var": "l"}, "t", "SELECT 4"], "as": "sp"},
          {"call": "pg_send_execute", "args": [{"var": "l"}, "t", []], "as": "se"},
          {"call": "pg_close", "args": [{"var": "l"}], "as": "closed"},)" +
           P("l") + P("same") + P("p") + P("r") + P("r1") + P("qp") + P("pr") + P("ex") +
           R"({"advance_ms": 0})",
       {{"l", "pgsql link #1"},
        {"same", "pgsql link #1"},
        {"p", "pgsql link persistent #2"},
        {"r", "pgsql result #3"},
        {"r1", "pgsql result #4"},
        {"qp", "pgsql result #5"},
        {"pr", "pgsql result #6"},
        {"ex", "pgsql result #7"},
        {"sq", true},
        {"sqp", true},
        {"sp", true},
        {"se", true},
        {"closed", true}}},
      {"oci8",
       R"({"call": "oci_connect", "args": ["u", "p", "db1"], "as": "l"},
          {"call": "ocilogon", "args": ["u", "p", "db1"], "as": "old"},
          {"call": "oci_new_connect", "args": ["u", "p", "db1"], "as": "fresh"},
          {"call": "oci_pconnect", "args": ["u", "p", "db1"], "as": "p"},
          {"call": "oci_parse", "args": [{"var": "l"}, "SELECT 1 FROM dual"], "as": "s"},
          {"call": "ociparse", "args": [{"var": "l"}, "SELECT 2 FROM dual"], "as": "s2"},
          {"call": "oci_bind_by_name", "args": [{"var": "s"}, ":a", 5], "as": "b"},
          {"call": "oci_bind_array_by_name", "args": [{"var": "s"}, ":b", [1, 2], 2], "as": "ba"},
          {"call": "ocibindbyname", "args": [{"var": "s2"}, ":a", 5], "as": "ob"},
          {"call": "oci_execute", "args": [{"var": "s"}], "as": "x"},
          {"call": "ociexecute", "args": [{"var": "s2"}], "as": "ox"},
          {"call": "oci_free_statement", "args": [{"var": "s"}], "as": "f"},
          {"call": "ocifreestatement", "args": [{"var": "s2"}], "as": "of"},
          {"call": "oci_close", "args": [{"var": "l"}], "as": "c"},
          {"call": "ocilogoff", "args": [{"var": "fresh"}], "as": "oc"},)" +
           P("l") + P("old") + P("fresh") + P("p") + P("s") + R"({"advance_ms": 0})",
       {{"l", "oci8 connection #1"},
        {"old", "oci8 connection #1"},
        {"fresh", "oci8 connection #2"},
        {"p", "oci8 persistent connection #3"},
        {"s", "oci8 statement #4"},
        {"b", true},
        {"ba", true},
        {"ob", true},
        {"x", true},
        {"ox", true},
        {"f", true},
        {"of", true},
        {"c", true},
        {"oc", true}}},
      {"mssql",
       R"({"call": "mssql_connect", "args": ["db1", "u", "p"], "as": "l"},
          {"call": "mssql_connect", "args": ["db1", "u", "p"], "as": "same"},
          {"call": "mssql_pconnect", "args": ["db1", "u", "p"], "as": "p"},
          {"call": "mssql_query", "args": ["SELECT 1", {"var": "l"}], "as": "r"},
          {"call": "mssql_init", "args": ["proc", {"var": "l"}], "as": "st"},
          {"call": "mssql_bind", "args": [{"var": "st"}, "@a", 5, 56], "as": "b"},
          {"call": "mssql_execute", "args": [{"var": "st"}], "as": "x"},
          {"call": "mssql_close", "args": [{"var": "l"}], "as": "c"},)" +
           P("l") + P("same") + P("p") + P("r") + P("st") + R"({"advance_ms": 0})",
       {{"l", "mssql link #1"},
        {"same", "mssql link #1"},
        {"p", "mssql link persistent #2"},
        {"r", "mssql result #3"},
        {"st", "mssql statement #4"},
        {"b", true},
        {"x", true},
        {"c", true}}},
      {"sqlsrv",
       R"({"call": "sqlsrv_connect", "args": ["db1", {"Database": "d"}], "as": "l"},
          {"call": "sqlsrv_connect", "args": ["db1", {"Database": "d"}], "as": "again"},
          {"call": "sqlsrv_query", "args": [{"var": "l"}, "SELECT ?", [5]], "as": "q"},
          {"call": "sqlsrv_prepare", "args": [{"var": "l"}, "SELECT ?", [5]], "as": "st"},
          {"call": "sqlsrv_execute", "args": [{"var": "st"}], "as": "x"},
          {"call": "sqlsrv_close", "args": [{"var": "l"}], "as": "c"},)" +
           P("l") + P("again") + P("q") + P("st") + R"({"advance_ms": 0})",
       {{"l", "SQL Server Connection #1"},
        {"again", "SQL Server Connection #2"},
        {"q", "SQL Server Statement #3"},
        {"st", "SQL Server Statement #4"},
        {"x", true},
        {"c", true}}},
      {"odbc",
       R"({"call": "odbc_connect", "args": ["DSN=db1", "u", "p"], "as": "l"},
          {"call": "odbc_connect", "args": ["DSN=db1", "u", "p"], "as": "same"},
          {"call": "odbc_pconnect", "args": ["DSN=db1", "u", "p"], "as": "p"},
          {"call": "odbc_exec", "args": [{"var": "l"}, "SELECT 1"], "as": "r"},
          {"call": "odbc_do", "args": [{"var": "l"}, "SELECT 2"], "as": "r2"},
          {"call": "odbc_prepare", "args": [{"var": "l"}, "SELECT ?"], "as": "st"},
          {"call": "odbc_execute", "args": [{"var": "st"}, [5]], "as": "x"},
          {"call": "odbc_close", "args": [{"var": "l"}], "as": "c"},)" +
           P("l") + P("same") + P("p") + P("r") + P("r2") + P("st") + R"({"advance_ms": 0})",
       {{"l", "odbc link #1"},
        {"same", "odbc link #1"},
        {"p", "odbc link persistent #2"},
        {"r", "odbc result #3"},
        {"r2", "odbc result #4"},
        {"st", "odbc result #5"},
        {"x", true},
        {"c", nullptr}}},
      {"cubrid",
       R"({"call": "cubrid_connect", "args": ["db1", 33000, "demodb"], "as": "l"},
          {"call": "cubrid_connect", "args": ["db1", 33000, "demodb"], "as": "same"},
          {"call": "cubrid_connect_with_url", "args": ["CUBRID:db1:33000:demodb:::"], "as": "u"},
          {"call": "cubrid_pconnect", "args": ["db1", 33000, "demodb"], "as": "p"},
          {"call": "cubrid_pconnect_with_url", "args": ["CUBRID:db1:33000:demodb:::"], "as": "pu"},
          {"call": "cubrid_prepare", "args": [{"var": "l"}, "SELECT ?"], "as": "st"},
          {"call": "cubrid_bind", "args": [{"var": "st"}, 1, 5], "as": "b"},
          {"call": "cubrid_execute", "args": [{"var": "st"}], "as": "x"},
          {"call": "cubrid_close_prepare", "args": [{"var": "st"}], "as": "cp"},
          {"call": "cubrid_close_request", "args": [{"var": "st"}], "as": "cr"},
          {"call": "cubrid_disconnect", "args": [{"var": "l"}], "as": "c"},)" +
           P("l") + P("same") + P("u") + P("p") + P("pu") + P("st") + R"({"advance_ms": 0})",
       {{"l", "cubrid connection #1"},
        {"same", "cubrid connection #1"},
        {"u", "cubrid connection #2"},
        {"p", "cubrid persistent connection #3"},
        {"pu", "cubrid persistent connection #4"},
        {"st", "cubrid request #5"},
        {"b", true},
        {"x", true},
        {"cp", true},
        {"cr", true},
        {"c", true}}},
      {"redis",
       R"({"new": "Redis", "as": "r"},
          {"call_method": "connect", "on": "r", "args": ["cache", 6379], "as": "c"},
          {"call_method": "pconnect", "on": "r", "args": ["cache", 6379], "as": "pc"},
          {"call_method": "auth", "on": "r", "args": ["secret"], "as": "a"},
          {"call_method": "set", "on": "r", "args": ["k", "v"], "as": "s"},
          {"call_method": "get", "on": "r", "args": ["k"], "as": "g"},
          {"call_method": "mset", "on": "r", "args": [{"k": "v"}], "as": "ms"},
          {"call_method": "mget", "on": "r", "args": [["k"]], "as": "mg"},
          {"call_method": "command", "on": "r", "as": "cmd"},
          {"call_method": "rawcommand", "on": "r", "args": ["PING"], "as": "raw"},
          {"call_method": "getLastError", "on": "r", "as": "e"},
          {"call_method": "close", "on": "r", "as": "cl"},)" +
           P("r") + R"({"advance_ms": 0})",
       {{"r", "Redis #1"},
        {"c", true},
        {"pc", true},
        {"a", true},
        {"s", true},
        {"g", "value"},
        {"ms", true},
        {"mg", Json::array({"value"})},
        {"cmd", Json::array()},
        {"raw", "OK"},
        {"e", nullptr},
        {"cl", true}}},
  };
  for (const Case& c : cases) {
    // Adds the family to the failure message, as the assertions share one line for the whole
    // table.
    SCOPED_TRACE(c.family);
    // Each case gets its own request, which is what lets every family's numbering begin again at
    // 1.
    Json vars = Vars(c.ops);
    // Goes by the expected names, so a variable the script sets but the table omits is not
    // compared.
    for (const auto& [name, value] : c.expected.items()) EXPECT_EQ(vars[name], value) << name;
  }
}

// Checks that the fakes spend time on the fake clock and not in real waiting, so the total is
// exact and can be compared for equality.
TEST_F(DatabaseFakesTest, ConnectsAndQueriesTakeTheirTimeOnTheFakeClock) {
  Start();
  // Done after Start and right before the script, so that the elapsed time covers the script's
  // calls alone.
  ResetFakeClock();
  // The result is dropped because only the clock matters here; the link is kept because the later
  // calls take it as an argument.
  Vars(R"({"call": "pg_connect", "args": ["host=db1"], "as": "l"},
          {"call": "pg_prepare", "args": [{"var": "l"}, "s", "SELECT 1"]},
          {"call": "pg_execute", "args": [{"var": "l"}, "s", []]},
          {"call": "pg_last_error", "args": [{"var": "l"}]})");
  // The script makes four calls but the sum has three terms, for connect, prepare and execute.
  // Asking for the last error costs no time, so the total is 9 ms.
  EXPECT_EQ(FakeClockElapsedMs(), 5 + 1 + 3);
}

// Each driver: a failure armed with an error makes the call return false and the driver's error
// side channel answer that error; the same call running normally next makes it answer none.
TEST_F(DatabaseFakesTest, AnArmedErrorIsWhatEachDriversErrorSideChannelAnswers) {
  // The host is started once for the whole table; what keeps the cases apart is that each Vars
  // call below is a request of its own.
  Start();
  struct Case {
    const char* driver;
    // Either empty or ending in a comma, because the failing operation is appended directly after
    // it.
    std::string setup;    // operations before the failing call
    // A function goes by its plain name and a method as Class::method. It has to be the form that
    // the call field uses: mysqli_real_connect for the function, mysqli::real_connect for the
    // method.
    std::string fails;    // the fake armed to fail
    // The keys are code, message and state, and a case may give only some of them. Without a
    // state, PDO answers "HY000" while odbc_error answers an empty string.
    Json error;           // the armed error
    // Has no trailing comma, as the comma is added when the script is put together. The "as" must
    // stay "q", the name the loop checks.
    std::string call;     // the failing call (kept as "q"), run again without failure
    // Comes last in the script, so it must hold at least one operation and end without a comma.
    // The sqlsrv case, with no function to ask, uses a clock advance of zero.
    std::string answers;  // operations asking the driver, keeping "a", "b", ...
    // An empty object means there is nothing to compare beyond the false result, as for sqlsrv.
    Json after_failure;   // what they keep after the failing call
    // What "no error" looks like depends on the driver: 0 and "" for mysql, null for mysqli's
    // connect error and for Redis, false for oci_error, and "00000" with two nulls for PDO.
    Json after_success;   // and after the call that ran normally
  };
  // The mysqli cases pin down where an error is kept. A failed query sets errno and error on the
  // link but leaves connect_errno at 0; a failed statement sets them on the statement while the
  // link's errno stays 0; a failed connect on an object shows both in its connect_ properties and
  // in the mysqli_connect_ functions. The oci8 case also fixes the shape of the array from
  // oci_error, where offset 0 and an empty sqltext are filled in although the armed error does not
  // mention them.
  const Case cases[] = {
      {"mysql",
       R"({"call": "mysql_connect", "args": ["db1"], "as": "l"},)",
       "mysql_query",
       {{"code", 1064}, {"message", "You have an error in your SQL syntax"}},
       R"({"call": "mysql_query", "args": ["SELEC 1", {"var": "l"}], "as": "q"})",
       R"({"call": "mysql_errno", "args": [{"var": "l"}], "as": "a"},
          {"call": "mysql_error", "args": [{"var": "l"}], "as": "b"})",
       {{"a", 1064}, {"b", "You have an error in your SQL syntax"}},
       {{"a", 0}, {"b", ""}}},
      {"mysqli, procedural query: errno and error of the link",
       R"({"call": "mysqli_connect", "args": ["db1"], "as": "l"},)",
       "mysqli_query",
       {{"code", 1064}, {"message", "E"}},
       R"({"call": "mysqli_query", "args": [{"var": "l"}, "SELEC 1"], "as": "q"})",
       R"({"call": "prop", "args": [{"var": "l"}, "errno"], "as": "a"},
          {"call": "prop", "args": [{"var": "l"}, "error"], "as": "b"})",
       {{"a", 1064}, {"b", "E"}},
       {{"a", 0}, {"b", ""}}},
      {"mysqli, method query",
       R"({"new": "mysqli", "args": ["db1"], "as": "l"},)",
       "mysqli::query",
       {{"code", 1146}, {"message", "no table"}},
       R"({"call_method": "query", "on": "l", "args": ["SELECT 1"], "as": "q"})",
       R"({"call": "prop", "args": [{"var": "l"}, "errno"], "as": "a"},
          {"call": "prop", "args": [{"var": "l"}, "error"], "as": "b"},
          {"call": "prop", "args": [{"var": "l"}, "connect_errno"], "as": "c"})",
       {{"a", 1146}, {"b", "no table"}, {"c", 0}},
       {{"a", 0}, {"b", ""}, {"c", 0}}},
      {"mysqli, statement execute",
       R"({"call": "mysqli_connect", "args": ["db1"], "as": "l"},
          {"call": "mysqli_prepare", "args": [{"var": "l"}, "INSERT"], "as": "s"},)",
       "mysqli_stmt::execute",
       {{"code", 1062}, {"message", "Duplicate entry"}},
       R"({"call_method": "execute", "on": "s", "as": "q"})",
       R"({"call": "prop", "args": [{"var": "s"}, "errno"], "as": "a"},
          {"call": "prop", "args": [{"var": "s"}, "error"], "as": "b"},
          {"call": "prop", "args": [{"var": "l"}, "errno"], "as": "c"})",
       {{"a", 1062}, {"b", "Duplicate entry"}, {"c", 0}},
       {{"a", 0}, {"b", ""}, {"c", 0}}},
      {"mysqli, procedural connect",
       "",
       "mysqli_connect",
       {{"code", 2002}, {"message", "Connection refused"}},
       R"({"call": "mysqli_connect", "args": ["db1"], "as": "q"})",
       R"({"call": "mysqli_connect_errno", "as": "a"},
          {"call": "mysqli_connect_error", "as": "b"})",
       {{"a", 2002}, {"b", "Connection refused"}},
       {{"a", 0}, {"b", nullptr}}},
      {"mysqli, object connect: properties and the connect functions",
       R"({"call": "mysqli_init", "as": "o"},)",
       "mysqli::real_connect",
       {{"code", 1045}, {"message", "Access denied"}},
       R"({"call_method": "real_connect", "on": "o", "args": ["db1", "u", "p"], "as": "q"})",
       R"({"call": "prop", "args": [{"var": "o"}, "connect_errno"], "as": "a"},
          {"call": "prop", "args": [{"var": "o"}, "connect_error"], "as": "b"},
          {"call": "mysqli_connect_errno", "as": "c"},
          {"call": "mysqli_connect_error", "as": "d"})",
       {{"a", 1045}, {"b", "Access denied"}, {"c", 1045}, {"d", "Access denied"}},
       {{"a", 0}, {"b", nullptr}, {"c", 0}, {"d", nullptr}}},
      {"mysqli, mysqli_real_connect on its first argument",
       R"({"call": "mysqli_init", "as": "o"},)",
       "mysqli_real_connect",
       {{"code", 2005}, {"message", "Unknown host"}},
       R"({"call": "mysqli_real_connect", "args": [{"var": "o"}, "nohost"], "as": "q"})",
       R"({"call": "prop", "args": [{"var": "o"}, "connect_errno"], "as": "a"},
          {"call": "mysqli_connect_error", "as": "b"})",
       {{"a", 2005}, {"b", "Unknown host"}},
       {{"a", 0}, {"b", nullptr}}},
      {"pdo",
       R"({"new": "PDO", "args": ["mysql:host=db1"], "as": "db"},)",
       "PDO::query",
       {{"code", 1064}, {"message", "syntax error"}, {"state", "42000"}},
       R"({"call_method": "query", "on": "db", "args": ["SELEC 1"], "as": "q"})",
       R"({"call_method": "errorInfo", "on": "db", "as": "a"})",
       {{"a", {"42000", 1064, "syntax error"}}},
       {{"a", {"00000", nullptr, nullptr}}}},
      {"pdo statement, an error without a state",
       R"({"new": "PDO", "args": ["mysql:host=db1"], "as": "db"},
          {"call_method": "prepare", "on": "db", "args": ["SELECT ?"], "as": "st"},)",
       "PDOStatement::execute",
       {{"code", 5}, {"message", "m"}},
       R"({"call_method": "execute", "on": "st", "as": "q"})",
       R"({"call_method": "errorInfo", "on": "st", "as": "a"})",
       {{"a", {"HY000", 5, "m"}}},
       {{"a", {"00000", nullptr, nullptr}}}},
      {"pgsql",
       R"({"call": "pg_connect", "args": ["host=db1"], "as": "l"},)",
       "pg_query",
       {{"message", "relation \"t\" does not exist"}},
       R"({"call": "pg_query", "args": [{"var": "l"}, "SELECT * FROM t"], "as": "q"})",
       R"({"call": "pg_last_error", "args": [{"var": "l"}], "as": "a"})",
       {{"a", "relation \"t\" does not exist"}},
       {{"a", ""}}},
      {"oci8",
       R"({"call": "oci_connect", "args": ["u", "p", "db1"], "as": "l"},
          {"call": "oci_parse", "args": [{"var": "l"}, "SELECT * FROM t"], "as": "s"},)",
       "oci_execute",
       {{"code", 942}, {"message", "ORA-00942: table or view does not exist"}},
       R"({"call": "oci_execute", "args": [{"var": "s"}], "as": "q"})",
       R"({"call": "oci_error", "args": [{"var": "s"}], "as": "a"})",
       {{"a",
         {{"code", 942},
          {"message", "ORA-00942: table or view does not exist"},
          {"offset", 0},
          {"sqltext", ""}}}},
       {{"a", false}}},
      {"mssql",
       R"({"call": "mssql_connect", "args": ["db1"], "as": "l"},)",
       "mssql_query",
       {{"message", "Invalid object name 't'."}},
       R"({"call": "mssql_query", "args": ["SELECT * FROM t", {"var": "l"}], "as": "q"})",
       R"({"call": "mssql_get_last_message", "as": "a"})",
       {{"a", "Invalid object name 't'."}},
       {{"a", ""}}},
      {"sqlsrv (no error function)",
       R"({"call": "sqlsrv_connect", "args": ["db1"], "as": "l"},)",
       "sqlsrv_query",
       {{"code", 208}},
       R"({"call": "sqlsrv_query", "args": [{"var": "l"}, "SELECT 1"], "as": "q"})",
       R"({"advance_ms": 0})",
       Json::object(),
       Json::object()},
      {"odbc",
       R"({"call": "odbc_connect", "args": ["DSN=db1", "u", "p"], "as": "l"},)",
       "odbc_exec",
       {{"message", "Table not found"}, {"state", "42S02"}},
       R"({"call": "odbc_exec", "args": [{"var": "l"}, "SELECT * FROM t"], "as": "q"})",
       R"({"call": "odbc_error", "as": "a"}, {"call": "odbc_errormsg", "as": "b"})",
       {{"a", "42S02"}, {"b", "Table not found"}},
       {{"a", ""}, {"b", ""}}},
      {"odbc, an error without a state",
       R"({"call": "odbc_connect", "args": ["DSN=db1", "u", "p"], "as": "l"},)",
       "odbc_exec",
       {{"message", "M"}},
       R"({"call": "odbc_exec", "args": [{"var": "l"}, "SELECT 1"], "as": "q"})",
       R"({"call": "odbc_error", "as": "a"}, {"call": "odbc_errormsg", "as": "b"})",
       {{"a", ""}, {"b", "M"}},
       {{"a", ""}, {"b", ""}}},
      {"cubrid",
       R"({"call": "cubrid_connect", "args": ["db1", 33000, "demodb"], "as": "l"},
          {"call": "cubrid_prepare", "args": [{"var": "l"}, "SELEC 1"], "as": "s"},)",
       "cubrid_execute",
       {{"code", -493}, {"message", "Syntax: syntax error"}},
       R"({"call": "cubrid_execute", "args": [{"var": "s"}], "as": "q"})",
       R"({"call": "cubrid_error_code", "as": "a"}, {"call": "cubrid_error_msg", "as": "b"})",
       {{"a", -493}, {"b", "Syntax: syntax error"}},
       {{"a", 0}, {"b", ""}}},
      {"redis",
       R"({"new": "Redis", "as": "r"},
          {"call_method": "connect", "on": "r", "args": ["cache", 6379]},)",
       "Redis::get",
       {{"message", "WRONGTYPE Operation against a key holding the wrong kind of value"}},
       R"({"call_method": "get", "on": "r", "args": ["k"], "as": "q"})",
       R"({"call_method": "getLastError", "on": "r", "as": "a"})",
       {{"a", "WRONGTYPE Operation against a key holding the wrong kind of value"}},
       {{"a", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.driver);
    // The failure is armed after the setup, so the connects and prepares there run normally. For
    // mysql this yields the connect, then {"fail_next": "mysql_query", "error": {...}}, then the
    // query, then mysql_errno and mysql_error. dump() turns the error back into JSON text, which
    // also takes care of the escaped quotes in the pgsql message.
    std::string ops = c.setup + R"({"fail_next": ")" + c.fails + R"(", "error": )" +
                      c.error.dump() + "}," + c.call + "," + c.answers;
    // The asking operations run in the same request as the failure, since an error does not
    // outlive its request.
    Json failed = Vars(ops);
    // An exact false is required of all the drivers, whatever type the call returns when it runs.
    EXPECT_EQ(failed["q"], false);
    for (const auto& [name, value] : c.after_failure.items()) {
      EXPECT_EQ(failed[name], value) << "after the failure: " << name;
    }
    // The setup is repeated because this is a new request and the links of the one before are
    // gone. The values compared are thus those of a request in which the call ran and nothing was
    // armed.
    Json ran = Vars(c.setup + c.call + "," + c.answers);
    // Only "not false" is asked, because the normal result differs by driver: a resource, an
    // object, true or a string.
    EXPECT_NE(ran["q"], false);
    for (const auto& [name, value] : c.after_success.items()) {
      EXPECT_EQ(ran[name], value) << "after a call that ran: " << name;
    }
  }
}

// A failure can be armed without saying why. The call still returns false, but the driver then
// reports no error, and an older one must not show through.
TEST_F(DatabaseFakesTest, AFailureWithoutAnErrorLeavesTheDriverWithNothingToSay) {
  Start();
  // The order matters for Redis: the "OOM" failure comes first so that there is an error to wipe
  // out. Without it, the null read after the second failure would look the same as a client that
  // never failed. The mysql part arms a failure with a "properties" entry but no "error", and the
  // query names no link.
  Json vars = Vars(R"({"new": "Redis", "as": "r"},
      {"fail_next": "Redis::set", "error": {"message": "OOM"}},
      {"call_method": "set", "on": "r", "args": ["k", "v"], "as": "first"},
      {"call_method": "getLastError", "on": "r", "as": "oom"},
      {"fail_next": "Redis::set"},
      {"call_method": "set", "on": "r", "args": ["k", "v"], "as": "second"},
      {"call_method": "getLastError", "on": "r", "as": "none"},
      {"call": "mysql_connect", "args": ["db1"], "as": "l"},
      {"fail_next": "mysql_query", "properties": {"ignored": 1}},
      {"call": "mysql_query", "args": ["SELECT 1"], "as": "q"},
      {"call": "mysql_errno", "as": "errno"})");
  EXPECT_EQ(vars["first"], false);
  // Shows that the first error really was recorded, which gives the null expected below its
  // meaning.
  EXPECT_EQ(vars["oom"], "OOM");
  EXPECT_EQ(vars["second"], false);
  // The second failure carried no error, so it replaced "OOM" with none rather than leaving the
  // old text in place.
  EXPECT_EQ(vars["none"], nullptr);
  EXPECT_EQ(vars["q"], false);
  // Zero together with a false query: the failure alone does not make up an error code.
  EXPECT_EQ(vars["errno"], 0);
}

// Runs two requests on one started host and checks that neither the recorded error nor the
// remembered link of the first reaches the second.
TEST_F(DatabaseFakesTest, ErrorsAndLinksBelongToTheirRequest) {
  Start();
  // The probe turns l into text before mysql_errno runs, which does no harm because mysql_errno is
  // called without a link.
  Json first = Vars(R"({"call": "mysql_connect", "args": ["db1"], "as": "l"},
      {"fail_next": "mysql_query", "error": {"code": 2006, "message": "gone away"}},
      {"call": "mysql_query", "args": ["SELECT 1"], "as": "q"},)" +
                    P("l") + R"({"call": "mysql_errno", "as": "errno"})");
  // Link number 1 for db1 is what the second request could wrongly pick up again, as it connects
  // with the same arguments.
  EXPECT_EQ(first["l"], "mysql link #1");
  EXPECT_EQ(first["errno"], 2006);
  // The next request starts without the error, and resource #1 is a result there: the connect
  // makes a new link.
  Json second = Vars(R"({"call": "mysql_errno", "as": "errno"},
      {"call": "mysql_query", "args": ["SELECT 1"], "as": "r"},
      {"call": "mysql_connect", "args": ["db1"], "as": "l"},)" +
                     P("r") + P("l") + R"({"advance_ms": 0})");
  // Asked before anything else in the second request, so a 2006 here could only have come from the
  // first.
  EXPECT_EQ(second["errno"], 0);
  // The query is made before any connect in order to occupy number 1 with a result. It also shows
  // that querying without a link makes no link, since that would have taken the number first.
  EXPECT_EQ(second["r"], "mysql result #1");
  // If the first request's "db1 is #1" were still believed, l would now name the result r. Getting
  // #2 shows that a new link was made.
  EXPECT_EQ(second["l"], "mysql link #2");
}

// A constructor cannot report failure by returning false, so the armed failure names an exception
// class, and the script has to catch it.
TEST_F(DatabaseFakesTest, ThePdoConstructorThrowsPdoException) {
  Start();
  // The first construction throws inside "try" and the handler reads message and code from e. The
  // second, with the same arguments, succeeds because the armed failure is used up by one call.
  // Probing e comes after the handler, which still needs the object.
  Json vars = Vars(R"(
      {"fail_next": "PDO::__construct", "exception": "PDOException",
       "message": "SQLSTATE[HY000] [2002] Connection refused", "code": 2002,
       "error": {"code": 2002, "message": "Connection refused", "state": "HY000"}},
      {"try": [{"new": "PDO", "args": ["mysql:host=db1"], "as": "db"}],
       "catch": "PDOException", "as": "e",
       "handler": [{"call_method": "getMessage", "on": "e", "as": "message"},
                   {"call_method": "getCode", "on": "e", "as": "code"}]},
      {"new": "PDO", "args": ["mysql:host=db1"], "as": "ok"},)" +
                   P("e") + P("ok") + R"({"advance_ms": 0})");
  EXPECT_FALSE(vars.contains("db")) << "an object whose constructor threw is not kept";
  // rfind with position 0 tests for a prefix. The handle after "#" is left open, since it depends
  // on which objects the engine has made and freed by then.
  EXPECT_EQ(vars["e"].get<std::string>().rfind("PDOException #", 0), 0u) << vars["e"];
  EXPECT_EQ(vars["message"], "SQLSTATE[HY000] [2002] Connection refused");
  // Compared as a number, so a code returned as the string "2002" would not match.
  EXPECT_EQ(vars["code"], 2002);
  // Proves that the failed construction did not disturb the next one; the handle is again left
  // open.
  EXPECT_EQ(vars["ok"].get<std::string>().rfind("PDO #", 0), 0u) << vars["ok"];

  // The same exception left uncaught ends the script.
  RequestResult uncaught = Run(R"({"fail_next": "PDO::__construct", "exception": "PDOException",
      "message": "could not find driver"},
      {"new": "PDO", "args": ["nosuch:x"], "as": "db"})");
  // An uncaught exception is a fatal error in PHP, and the engine leaves the script by bailing
  // out. Run is used here and not Vars because the test needs the outcome of the request, not its
  // variables.
  EXPECT_TRUE(uncaught.bailed_out);
  // The text is the engine's own wording with the armed class and message in it, so the fake threw
  // a real exception of that class.
  EXPECT_THAT(uncaught.fatal_error, HasSubstr("Uncaught exception 'PDOException' with message "
                                              "'could not find driver'"));
}

// Leaving a family out must remove its connect and query fakes as well as the functions that
// answer its errors, and leave the other families working.
TEST_F(DatabaseFakesTest, ALeftOutModuleTakesItsErrorFunctionsWithIt) {
  // An earlier table made the classes of every module (classes are never removed).
  { FakeModules all(DatabaseFakes()); }
  // One family of plain functions and one with a class are left out, because the two disappear in
  // different ways, as the loops below show.
  Start({"pgsql", "redis"});
  // One ordinary function and one from the error side channel, so that neither group can stay
  // behind unnoticed.
  for (const char* call : {"pg_connect", "pg_last_error"}) {
    SCOPED_TRACE(call);
    // The argument "x" has no bearing on the result: the call is refused because the name is
    // unknown, before any argument could matter.
    RequestResult result = Run(std::string(R"({"call": ")") + call + R"(", "args": ["x"]})");
    EXPECT_THAT(result.error, HasSubstr(std::string("call to undefined function ") + call));
  }
  // The Redis class is left without its methods.
  for (const char* method : {"connect", "getLastError"}) {
    SCOPED_TRACE(method);
    // Creating the object still works, because the class from the earlier table exists. It is the
    // method call after it that fails.
    RequestResult result = Run(std::string(R"({"new": "Redis", "as": "r"}, {"call_method": ")") +
                               method + R"(", "on": "r"})");
    // The message names the script's variable and the method, for example "$r->connect".
    EXPECT_THAT(result.error, HasSubstr(std::string("call to undefined method $r->") + method));
  }
  // The families not left out still answer. odbc_error is asked with no odbc call before it and
  // gives an empty string, its value for no error.
  Json vars = Vars(R"({"call": "mysql_connect", "args": ["db1"], "as": "l"},)" + P("l") +
                   R"({"call": "odbc_error", "as": "e"})");
  EXPECT_EQ(vars["l"], "mysql link #1");
  EXPECT_EQ(vars["e"], "");

  // A name that is no family is refused instead of ignored, so a misspelt name cannot silently
  // leave everything loaded.
  EXPECT_THROW(DatabaseFakes({"mongodb"}), HostError);
  std::vector<std::string> names;
  for (const FakeModuleSpec& spec : DatabaseFakes({"mysql"})) names.push_back(spec.name);
  // Comparing vectors fixes the order of the families as well as their names; a new family has to
  // be added here at its place. The extra parentheses keep the macro from splitting its arguments
  // at the commas inside the braces.
  EXPECT_EQ(names, (std::vector<std::string>{"mysqli", "pdo", "pgsql", "oci8", "mssql", "sqlsrv",
                                             "odbc", "cubrid", "redis"}));
}

// tvkhost --fakes: the fakes named load for the run; a script calling a function of a module
// left out fails the run; an unknown name is refused.
TEST(DatabaseFakesInTvkhost, FakesOptionLoadsTheNamedModules) {
  // The process id in the name keeps test processes running at the same time from sharing a
  // directory and deleting each other's files.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tvk_fakes_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The stream is a temporary that is closed at the end of the statement, so the file is complete
  // on disk before tvkhost is started.
  std::ofstream(dir / "empty.ini") << "";
  // Needs a mysql function and the PDO class, so it passes only when both families are loaded. The
  // mysql call comes first, which is why the failing cases below name mysql_connect. The armed
  // PDO::query failure does not fail the run: it has an error but no exception, so the call
  // returns false and the script goes on.
  std::ofstream(dir / "db.json") << R"({"ops": [
      {"call": "mysql_connect", "args": ["db1"], "as": "l"},
      {"fail_next": "PDO::query", "error": {"code": 1, "message": "m"}},
      {"new": "PDO", "args": ["mysql:host=db1"], "as": "db"},
      {"call_method": "query", "on": "db", "args": ["SELECT 1"]},
      {"call_method": "errorInfo", "on": "db"}]})";
  // Both paths point into the build tree, so the program and the test module must have been built
  // before this test runs.
  std::string tvkhost = (tarvek::testing::BuildTree() / "engine/host/tvkhost").string();
  std::string module =
      (tarvek::testing::BuildTree() / "engine/host/host_test_module_full.so").string();
  // Runs tvkhost once through the shell and returns its exit status with everything it printed.
  // The fakes text goes into the command unquoted, so "--fakes pdo --fakes mysql" is split into
  // separate options and an empty string adds none.
  auto run = [&](const std::string& fakes) {
    // The 2>&1 joins the error stream to the output, because popen reads only the standard output
    // and the expected messages may be on either.
    std::string command = tvkhost + " --ext " + module + " --ini " + (dir / "empty.ini").string() +
                          " " + fakes + " " + (dir / "db.json").string() + " 2>&1";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    // Stands for a command that could not be started; no case expects -1, so it shows up as a
    // failure.
    if (pipe == nullptr) return std::make_pair(-1, out);
    // The size limits a single read, not the output: a longer line arrives in several pieces that
    // are appended in order.
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
    // Comes after reading to the end of the output, so the child is not cut off while still
    // writing. pclose waits for it and gives a wait status, which has to be decoded to get the
    // exit code.
    int status = pclose(pipe);
    // A child ended by a signal has no exit code and gives -1, which matches none of the expected
    // values.
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, out);
  };
  struct Case {
    // Raw command-line text and not just a list of names, which allows repeated options, no option
    // at all, or --help.
    std::string fakes;
    // The table expects 0 for a run that succeeds, 1 when the script calls a function that is not
    // loaded, and 2 when the option itself is refused.
    int status;
    // A piece of text to look for in the output; empty means that the text is not checked.
    std::string output;
  } cases[] = {
      {"--fakes databases", 0, ""},
      {"--fakes mysql,pdo", 0, ""},
      {"--fakes pdo --fakes mysql", 0, ""},
      {"--fakes pdo", 1, "call to undefined function mysql_connect()"},
      {"", 1, "call to undefined function mysql_connect()"},
      {"--fakes all", 0, ""},
      {"--fakes system,mysql,pdo", 0, ""},
      {"--fakes http,curl,databases", 0, ""},
      {"--fakes system", 1, "call to undefined function mysql_connect()"},
      {"--fakes mysql,mongodb", 2, "--fakes: no fake module or group named \"mongodb\""},
      {"--help", 0, "--fakes LIST"},
  };
  // The cases show that repeated --fakes options add up, that group names such as databases can be
  // mixed with others, and that without the option no database fake is loaded. One unknown name
  // refuses the whole list, even next to a known one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fakes);
    auto [status, out] = run(c.fakes);
    // The output is added to the message because a bare exit status would not tell why tvkhost
    // failed.
    EXPECT_EQ(status, c.status) << out;
    if (!c.output.empty()) {
      EXPECT_THAT(out, HasSubstr(c.output));
    }
    // Applies to each case, including runs that fail partway: ending early must not make tvkhost
    // report a leak.
    EXPECT_THAT(out, ::testing::Not(HasSubstr("\"leak\"")));
  }
  // Reached even after a mismatch, because the EXPECT_ checks above record a failure without
  // leaving the test.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvek::host
