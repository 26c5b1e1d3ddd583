// The database routines as scripts reach them: host scripts of every driver run against the fake
// database modules in a started module, through the function wrappers installed at request
// start. Each case is one request; its connection, SQL and parameter packets are read back by the
// agent's readers, and a small test module lets a script look at the request's connection and
// bound-parameter registries and change a variable in place (as an assignment to a variable bound
// by reference does). Every request ends with a leak report of zero and no engine message unless
// the case expects one.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/lang/pack/udp/connection_mask.h"
#include "common/lang/pack/udp/tx_db_packs.h"
#include "engine/runtime.h"
#include "fake_databases.h"
#include "fake_module.h"
#include "php.h"
#include "php_tarvek.h"
#include "tarvek_handler.h"
#include "tests/extension/handler_slots.h"
#include "tests/extension/module_fixture.h"
#include "zval_json.h"

namespace tarvek::testing {
namespace {

// ---- The test module -----------------------------------------------------------------------

// The registries of the running request, newest entries first: "type/references/text" for each
// connection ("-" for no text), then "|", then "type:values" for each statement's bound values.
void RegistryNative(INTERNAL_FUNCTION_PARAMETERS) {
  std::string out;
  for (const tarvek_llist_node* node = TARVEK_REQ(db_step).con_list; node != nullptr;
       node = node->next) {
    const auto* con = static_cast<const tarvek_db_con*>(node->data);
    out += std::to_string(con->db_type) + "/" + std::to_string(con->ref_count) + "/" +
           (con->con_str != nullptr ? con->con_str : "-") + " ";
  }
  out += "|";
  for (const tarvek_llist_node* node = TARVEK_REQ(db_step).stmt_list; node != nullptr;
       node = node->next) {
    const auto* param = static_cast<const tarvek_stmt_param*>(node->data);
    out += " " + std::to_string(param->db_type) + ":" + host::ZvalToJson(param->args, 0).dump();
  }
  RETVAL_STRINGL(out.data(), static_cast<int>(out.size()), 1);
}

// `target` (its references kept) holds a copy of `source`.
void CopyInto(zval* target, const zval* source) {
  target->value = source->value;
  Z_TYPE_P(target) = Z_TYPE_P(source);
  zval_copy_ctor(target);
}

// db_script_assign($var, value): the variable's own value becomes a copy of value.
void AssignNative(INTERNAL_FUNCTION_PARAMETERS) {
  zval** args[2];
  if (ht != 2 || zend_get_parameters_array_ex(2, args) != SUCCESS) RETURN_FALSE;
  zval_dtor(*args[0]);
  CopyInto(*args[0], *args[1]);
  RETURN_TRUE;
}

// db_script_value(value): a new value, a copy of value (a variable of the script's own).
void ValueNative(INTERNAL_FUNCTION_PARAMETERS) {
  zval** args[1];
  if (ht != 1 || zend_get_parameters_array_ex(1, args) != SUCCESS) RETURN_FALSE;
  CopyInto(return_value, *args[0]);
}

const zend_function_entry kTestFunctions[] = {
    {"db_script_value", ValueNative, nullptr, 0, 0},
    {"db_script_registry", RegistryNative, nullptr, 0, 0},
    {"db_script_assign", AssignNative, nullptr, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

// ---- Packets ---------------------------------------------------------------------------------

// One database packet as a case writes it: "2 dbc", "4 dbc | sql", "14 dbc | sql | param", each
// followed by " ! type | message" when the step carries an error.
std::string Render(const Packet& p) {
  std::string out = std::to_string(p.type) + " ";
  std::string type, message;
  if (p.type == 2) {
    auto pack = Decode<pack::udp::UdpTxDbcPack>(p);
    if (pack == nullptr) return "?";
    out += pack->Dbc;
    type = pack->ErrorType;
    message = pack->ErrorMessage;
  } else if (p.type == 4) {
    auto pack = Decode<pack::udp::UdpTxSqlPack>(p);
    if (pack == nullptr) return "?";
    out += pack->Dbc + " | " + pack->Sql;
    type = pack->ErrorType;
    message = pack->ErrorMessage;
  } else {
    auto pack = Decode<pack::udp::UdpTxSqlParamPack>(p);
    if (pack == nullptr) return "?";
    out += pack->Dbc + " | " + pack->Sql + " | " + pack->Param;
    type = pack->ErrorType;
    message = pack->ErrorMessage;
  }
  if (!type.empty() || !message.empty()) out += " ! " + type + " | " + message;
  return out;
}

using Packets = std::vector<std::string>;

// A script case: what it shows, its operations, the packets it sends and, unless "-", the
// registries it leaves (read by a last call of db_script_registry).
struct Case {
  const char* what;
  std::string ops;
  Packets packets;
  std::string registry = "-";
  std::string before = "-";  // the registries kept as "before" by the case, unless "-"
};

class DbScript : public ModuleFixture {
 protected:
  void TearDown() override {
    ModuleFixture::TearDown();
    if (registered_) {
      EXPECT_EQ(engine::UnregisterModule(&test_module_), "");
    }
    fakes_.reset();
  }

  // The fakes (without the modules left out, rows changed by `edit`) and the test module, then
  // the started extension with `ini`.
  void Open(const std::map<std::string, std::string>& ini = {},
            const std::set<std::string>& left_out = {},
            const std::function<void(std::vector<host::FakeModuleSpec>&)>& edit = nullptr) {
    std::vector<host::FakeModuleSpec> specs = host::DatabaseFakes(left_out);
    if (edit) edit(specs);
    fakes_ = std::make_unique<host::FakeModules>(std::move(specs));
    ASSERT_EQ(engine::RegisterModule(&test_module_), "");
    registered_ = true;
    Start(ini);
  }

  // One request running `ops` (the members of a JSON list); its database packets in order. The
  // request must end normally and leave nothing; engine messages go to `errors`, or fail the case
  // when it expects none.
  Packets Script(const std::string& ops, std::vector<std::string>* errors = nullptr) {
    sink_.Drain();
    last_ = Run("{\"ops\": [" + ops + "]}");
    EXPECT_FALSE(last_.bailed_out) << last_.fatal_error;
    for (const engine::OutputRecord& r : last_.output) {
      if (r.kind != engine::OutputKind::kError) continue;
      if (errors != nullptr) {
        errors->push_back(r.text);
      } else {
        ADD_FAILURE() << "engine message: " << r.text;
      }
    }
    Packets out;
    raw_.clear();
    for (const auto& datagram : sink_.Drain()) {
      raw_.emplace_back(datagram.begin(), datagram.end());
      for (const Packet& p : SplitDatagram(datagram)) {
        if (p.type == 2 || p.type == 4 || p.type == 14) out.push_back(Render(p));
      }
    }
    return out;
  }

  void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      std::string ops = c.ops;
      if (c.registry != "-") ops += R"(, {"call": "db_script_registry", "as": "registry"})";
      EXPECT_EQ(Script(ops), c.packets);
      if (c.registry != "-") {
        EXPECT_EQ(Var("registry"), c.registry);
      }
      if (c.before != "-") {
        EXPECT_EQ(Var("before"), c.before);
      }
    }
  }

  // A kept text variable of the last request.
  std::string Var(const std::string& name) const {
    auto it = last_.vars.find(name);
    return it != last_.vars.end() && it->is_string() ? it->get<std::string>() : "<none>";
  }

  // 1 when `needle` appears in no datagram of the last request.
  bool NowhereSent(const std::string& needle) const {
    for (const std::string& d : raw_) {
      if (d.find(needle) != std::string::npos) return false;
    }
    return true;
  }

  std::unique_ptr<host::FakeModules> fakes_;
  zend_module_entry test_module_ = TestModuleEntry("db_script_test", kTestFunctions);
  bool registered_ = false;
  HandlerSlotsGuard saved_slots_;
  host::RequestResult last_;
  std::vector<std::string> raw_;
};

// ---- Connects and closes ---------------------------------------------------------------------

TEST_F(DbScript, ConnectsOfEveryDriver) {
  Open();
  RunCases({
      {"mysql_connect: the host, registered by the link of its result",
       R"({"call": "mysql_connect", "args": ["db1:3306", "app", "pw"]})",
       {"2 db1:3306"},
       "10/1/db1:3306 |"},
      {"mysql_pconnect twice: the same link gains a reference",
       R"({"call": "mysql_pconnect", "args": ["db1"]}, {"call": "mysql_pconnect", "args": ["db1"]})",
       {"2 db1", "2 db1"},
       "10/2/db1 |"},
      {"a connect registered at its end registers nothing when it fails",
       R"({"fail_next": "mysql_connect", "error": {"code": 2002, "message": "refused"}},
          {"call": "mysql_connect", "args": ["db1"]})",
       {"2 db1 ! MySQL_DBConnectionReturnFalse(2002) | 2002:refused"},
       "|"},
      {"mysqli_connect: by the handle of the object it returns",
       R"({"call": "mysqli_connect", "args": ["db2", "app"]})",
       {"2 db2"},
       "22/1/db2 |"},
      {"mysqli_real_connect: registered at its start and kept when it fails",
       R"({"call": "mysqli_init", "as": "l"},
          {"fail_next": "mysqli_real_connect", "error": {"code": 1045, "message": "denied"}},
          {"call": "mysqli_real_connect", "args": [{"var": "l"}, "db3"]})",
       {"2 db3 ! MySQLi_DBConnectionReturnFalse(1045) | 1045:denied"},
       "22/1/db3 |"},
      {"new mysqli: registered at its start by the object value",
       R"({"new": "mysqli", "args": ["db4"], "as": "m"})",
       {"2 db4"},
       "20/1/db4 |"},
      {"mysqli::real_connect",
       R"({"call": "mysqli_init", "as": "l"},
          {"call_method": "real_connect", "on": "l", "args": ["db4"]})",
       {"2 db4"},
       "20/1/db4 |"},
      {"new PDO: the DSN",
       R"({"new": "PDO", "args": ["mysql:host=db5;dbname=shop", "app"], "as": "p"})",
       {"2 mysql:host=db5;dbname=shop"},
       "30/1/mysql:host=db5;dbname=shop |"},
      {"new PDO without a text registers nothing",
       R"({"new": "PDO", "args": [7], "as": "p"})",
       {"2 "},
       "|"},
      {"a PDO constructor that throws: registered at its start, the exception the script's",
       R"({"try": [{"fail_next": "PDO::__construct", "exception": "PDOException", "message": "no",
                    "error": {"code": 7, "message": "no route", "state": "08006"}},
                   {"new": "PDO", "args": ["pgsql:host=db6"], "as": "p"}],
           "catch": "PDOException", "as": "e", "handler": []})",
       {"2 pgsql:host=db6 ! PDO_DBConnectionReturnFalse(08006) | \"08006\",7,\"no route\""},
       "30/1/pgsql:host=db6 |"},
      {"pg_connect: the connection string",
       R"({"call": "pg_connect", "args": ["host=db7 dbname=app"]})",
       {"2 host=db7 dbname=app"},
       "40/1/host=db7 dbname=app |"},
      {"oci_connect with two arguments has no text",
       R"({"call": "oci_connect", "args": ["scott", "tiger"]})",
       {"2 "},
       "50/1/- |"},
      {"ocilogon: the third argument",
       R"({"call": "ocilogon", "args": ["scott", "tiger", "//db8/XE"]})",
       {"2 //db8/XE"},
       "50/1///db8/XE |"},
      {"mssql_connect",
       R"({"call": "mssql_connect", "args": ["db9", "sa"]})",
       {"2 db9"},
       "60/1/db9 |"},
      {"sqlsrv: the server, a comma and the database",
       R"({"call": "sqlsrv_connect", "args": ["db10", {"Database": "sales", "UID": "app"}]})",
       {"2 db10,sales"},
       "70/1/db10,sales |"},
      {"sqlsrv: options without a database",
       R"({"call": "sqlsrv_connect", "args": ["db10", {"UID": "app"}]})",
       {"2 db10"},
       "70/1/db10 |"},
      {"sqlsrv: neither is the empty text",
       R"({"call": "sqlsrv_connect", "args": [5]})",
       {"2 "},
       "70/1/ |"},
      {"Redis: host and port, a port that is no integer is 0; one object, two references",
       R"({"new": "Redis", "as": "r"},
          {"call_method": "connect", "on": "r", "args": ["cache", 6379]},
          {"call_method": "pconnect", "on": "r", "args": ["cache", "6380"]})",
       {"2 cache:6379", "2 cache:0"},
       "80/2/cache:6379 |"},
      {"Redis without a host",
       R"({"new": "Redis", "as": "r"}, {"call_method": "connect", "on": "r", "args": [null]})",
       {"2 (null):0"},
       "80/1/(null):0 |"},
      {"cubrid_connect: the host",
       R"({"call": "cubrid_connect", "args": ["db11", 33000, "demodb"]})",
       {"2 db11"},
       "90/1/db11 |"},
      {"odbc_connect: the DSN",
       R"({"call": "odbc_connect", "args": ["DSN=shop", "app", "pw"]})",
       {"2 DSN=shop"},
       "110/1/DSN=shop |"},
  });
}

TEST_F(DbScript, ClosesRemoveTheirConnectionsAndSendNothing) {
  Open();
  const std::string two_mysql =
      R"({"call": "mysql_connect", "args": ["db1"], "as": "a"},
         {"call": "mysql_connect", "args": ["db2"], "as": "b"}, )";
  RunCases({
      {"mysql_close without a link closes the newest",
       two_mysql + R"({"call": "mysql_close"})",
       {"2 db1", "2 db2"},
       "10/1/db1 |"},
      {"mysql_close of a link",
       two_mysql + R"({"call": "mysql_close", "args": [{"var": "a"}]})",
       {"2 db1", "2 db2"},
       "10/1/db2 |"},
      {"pg_close and mssql_close without a link close the newest of their own driver",
       R"({"call": "pg_connect", "args": ["pgA"]}, {"call": "mssql_connect", "args": ["msA"]},
          {"call": "pg_connect", "args": ["pgB"]}, {"call": "pg_close"}, {"call": "mssql_close"})",
       {"2 pgA", "2 msA", "2 pgB"},
       "40/1/pgA |"},
      {"oci_close without a link closes nothing; with it, its connection",
       R"({"call": "oci_connect", "args": ["u", "p", "ociA"], "as": "c"}, {"call": "oci_close"},
          {"call": "db_script_registry", "as": "before"},
          {"call": "oci_close", "args": [{"var": "c"}]})",
       {"2 ociA"},
       "|",
       "50/1/ociA |"},
      {"cubrid_disconnect without a link closes the newest cubrid, not sqlsrv",
       R"({"call": "cubrid_connect", "args": ["cubA"]}, {"call": "sqlsrv_connect", "args": ["srvA"]},
          {"call": "cubrid_disconnect"})",
       {"2 cubA", "2 srvA"},
       "70/1/srvA |"},
      {"sqlsrv_close of a link, odbc_close without one",
       R"({"call": "sqlsrv_connect", "args": ["srvA"], "as": "s"},
          {"call": "odbc_connect", "args": ["odbcA"]}, {"call": "cubrid_connect", "args": ["cubA"]},
          {"call": "sqlsrv_close", "args": [{"var": "s"}]}, {"call": "odbc_close"})",
       {"2 srvA", "2 odbcA", "2 cubA"},
       "90/1/cubA |"},
      {"mysqli_close by the object's handle, without a link nothing; mysqli::close by the value",
       R"({"call": "mysqli_connect", "args": ["db2"], "as": "l"},
          {"new": "mysqli", "args": ["db4"], "as": "m"}, {"call": "mysqli_close"},
          {"call": "db_script_registry", "as": "before"},
          {"call": "mysqli_close", "args": [{"var": "l"}]},
          {"call_method": "close", "on": "m"})",
       {"2 db2", "2 db4"},
       "|",
       "20/1/db4 22/1/db2 |"},
      {"Redis::close",
       R"({"new": "Redis", "as": "r"}, {"call_method": "connect", "on": "r", "args": ["cache", 1]},
          {"call_method": "close", "on": "r"})",
       {"2 cache:1"},
       "|"},
  });
}

// ---- Queries and prepares ---------------------------------------------------------------------

TEST_F(DbScript, QueriesNameTheirConnection) {
  Open();
  RunCases({
      {"mysql_query: the link's connection, without one the newest",
       R"({"call": "mysql_connect", "args": ["db1"], "as": "a"},
          {"call": "mysql_connect", "args": ["db2"]},
          {"call": "mysql_query", "args": ["SELECT 1", {"var": "a"}]},
          {"call": "mysql_query", "args": ["SELECT 2"]},
          {"call": "mysql_db_query", "args": ["shop", "SELECT 3", {"var": "a"}]})",
       {"2 db1", "2 db2", "4 db1 | SELECT 1", "4 db2 | SELECT 2", "4 db1 | SELECT 3"}},
      {"mysqli: the handle of the link object, the object value of the method form",
       R"({"call": "mysqli_connect", "args": ["db2"], "as": "l"},
          {"new": "mysqli", "args": ["db4"], "as": "m"},
          {"call": "mysqli_query", "args": [{"var": "l"}, "SELECT 4"]},
          {"call_method": "query", "on": "m", "args": ["SELECT 5"]},
          {"call": "mysqli_real_query", "args": [{"var": "l"}, "SELECT 6"]},
          {"call_method": "real_query", "on": "m", "args": ["SELECT 7"]})",
       {"2 db2", "2 db4", "4 db2 | SELECT 4", "4 db4 | SELECT 5", "4 db2 | SELECT 6",
        "4 db4 | SELECT 7"}},
      {"the method form on a link of mysqli_connect names that link",
       R"({"new": "mysqli", "args": ["db4"], "as": "m"},
          {"call": "mysqli_connect", "args": ["db2"], "as": "l"},
          {"call_method": "query", "on": "l", "args": ["SELECT 8"]})",
       {"2 db4", "2 db2", "4 db2 | SELECT 8"}},
      {"PDO::query and PDO::exec",
       R"({"new": "PDO", "args": ["sqlite:/tmp/a"], "as": "p"},
          {"call_method": "query", "on": "p", "args": ["SELECT 9"]},
          {"call_method": "exec", "on": "p", "args": ["DELETE FROM t"]})",
       {"2 sqlite:/tmp/a", "4 sqlite:/tmp/a | SELECT 9", "4 sqlite:/tmp/a | DELETE FROM t"}},
      {"pg_query with one argument: the newest; with two: its link",
       R"({"call": "pg_connect", "args": ["pgA"], "as": "a"}, {"call": "pg_connect", "args": ["pgB"]},
          {"call": "pg_query", "args": ["SELECT 10"]},
          {"call": "pg_query", "args": [{"var": "a"}, "SELECT 11"]},
          {"call": "pg_send_query", "args": [{"var": "a"}, "SELECT 12"]})",
       {"2 pgA", "2 pgB", "4 pgB | SELECT 10", "4 pgA | SELECT 11", "4 pgA | SELECT 12"}},
      {"mssql_query, and odbc_exec on link 0 keeping the text the last step named",
       R"({"call": "mssql_connect", "args": ["msA"], "as": "s"},
          {"call": "odbc_connect", "args": ["odbcA"], "as": "o"},
          {"call": "mssql_query", "args": ["SELECT 13", {"var": "s"}]},
          {"call": "odbc_exec", "args": [0, "SELECT 14"]},
          {"call": "odbc_do", "args": [{"var": "o"}, "SELECT 15"]})",
       {"2 msA", "2 odbcA", "4 msA | SELECT 13", "4 msA | SELECT 14", "4 odbcA | SELECT 15"}},
      {"sqlsrv_query",
       R"({"call": "sqlsrv_connect", "args": ["srvA"], "as": "s"},
          {"call": "sqlsrv_query", "args": [{"var": "s"}, "SELECT 16"]})",
       {"2 srvA", "4 srvA | SELECT 16"}},
      {"Redis commands: the method and its arguments, no argument of auth, AUTH alone",
       R"({"new": "Redis", "as": "r"}, {"call_method": "connect", "on": "r", "args": ["cache", 1]},
          {"call_method": "get", "on": "r", "args": ["k"]},
          {"call_method": "mset", "on": "r", "args": [{"a": "1"}]},
          {"call_method": "auth", "on": "r", "args": ["pw1"]},
          {"call_method": "rawcommand", "on": "r", "args": ["auth", "pw2"]},
          {"call_method": "command", "on": "r", "args": ["HELLO", 3, "AUTH", "u", "pw3"]})",
       {"2 cache:1", "4 cache:1 | Redis::get(\"k\")", "4 cache:1 | Redis::mset([ a => \"1\" ])",
        "4 cache:1 | Redis::auth()", "4 cache:1 | Redis::rawcommand(\"auth\")",
        "4 cache:1 | Redis::command(\"HELLO\",3,\"AUTH\")"}},
  });
}

TEST_F(DbScript, PreparesSendNothingAndLeaveTheirTextsForTheExecute) {
  Open();
  RunCases({
      {"every driver's prepare",
       R"({"call": "mysqli_connect", "args": ["db2"], "as": "l"},
          {"new": "mysqli", "args": ["db4"], "as": "m"},
          {"new": "PDO", "args": ["dsnP"], "as": "p"},
          {"call": "pg_connect", "args": ["pgA"], "as": "g"},
          {"call": "odbc_connect", "args": ["odbcA"], "as": "o"},
          {"call": "cubrid_connect", "args": ["cubA"], "as": "c"},
          {"call": "oci_connect", "args": ["u", "p", "ociA"], "as": "oc"},
          {"call": "mssql_connect", "args": ["msA"], "as": "ms"},
          {"call": "sqlsrv_connect", "args": ["srvA"], "as": "s"},
          {"call": "mysqli_prepare", "args": [{"var": "l"}, "P1"]},
          {"call_method": "prepare", "on": "m", "args": ["P2"]},
          {"call_method": "prepare", "on": "p", "args": ["P3"]},
          {"call": "pg_prepare", "args": [{"var": "g"}, "n", "P4"]},
          {"call": "odbc_prepare", "args": [{"var": "o"}, "P5"]},
          {"call": "cubrid_prepare", "args": [{"var": "c"}, "P6"]},
          {"call": "oci_parse", "args": [{"var": "oc"}, "P7"]},
          {"call": "mssql_init", "args": ["P8", {"var": "ms"}]},
          {"call": "sqlsrv_prepare", "args": [{"var": "s"}, "P9"]})",
       {"2 db2", "2 db4", "2 dsnP", "2 pgA", "2 odbcA", "2 cubA", "2 ociA", "2 msA", "2 srvA"}},
      {"PDO prepare then execute: the prepared text",
       R"({"new": "PDO", "args": ["dsnP"], "as": "p"},
          {"call_method": "prepare", "on": "p", "args": ["SELECT ?"], "as": "st"},
          {"call_method": "execute", "on": "st"})",
       {"2 dsnP", "4 dsnP | SELECT ?"}},
      {"a query between prepare and execute: its text is what the execute sends",
       R"({"new": "PDO", "args": ["dsnP"], "as": "p"},
          {"call_method": "prepare", "on": "p", "args": ["SELECT ?"], "as": "st"},
          {"call_method": "query", "on": "p", "args": ["SELECT NOW"]},
          {"call_method": "execute", "on": "st"})",
       {"2 dsnP", "4 dsnP | SELECT NOW", "4 dsnP | SELECT NOW"}},
      {"oci_parse, oci_execute; cubrid_execute with its SQL",
       R"({"call": "oci_connect", "args": ["u", "p", "ociA"], "as": "oc"},
          {"call": "oci_parse", "args": [{"var": "oc"}, "SELECT 1 FROM dual"], "as": "q"},
          {"call": "oci_execute", "args": [{"var": "q"}]},
          {"call": "cubrid_connect", "args": ["cubA"], "as": "c"},
          {"call": "cubrid_prepare", "args": [{"var": "c"}, "SELECT ?"]},
          {"call": "cubrid_execute", "args": [{"var": "c"}, "SELECT 2"]})",
       {"2 ociA", "4 ociA | SELECT 1 FROM dual", "2 cubA", "4 cubA | SELECT 2"}},
  });
}

// ---- Bound parameters and executes ------------------------------------------------------------

TEST_F(DbScript, ExecutesSendTheirBoundValues) {
  Open({{"tarvek.profile_sql_param_enabled", "1"}});
  const std::string pdo =
      R"({"new": "PDO", "args": ["dsnP"], "as": "p"},
         {"call_method": "prepare", "on": "p", "args": ["SELECT ?, ?"], "as": "st"}, )";
  const std::string mysqli_object =
      R"({"new": "mysqli", "args": ["db4"], "as": "m"},
         {"call_method": "prepare", "on": "m", "args": ["SELECT ?"], "as": "ms"}, )";
  RunCases({
      {"PDO bindValue 2 then 1: sent sorted by key",
       pdo + R"({"call_method": "bindValue", "on": "st", "args": [2, "b"]},
                {"call_method": "bindValue", "on": "st", "args": [1, "a"]},
                {"call_method": "execute", "on": "st"})",
       {"2 dsnP", "14 dsnP | SELECT ?, ? | \"a\",\"b\""},
       "30/1/dsnP | 30:{\"1\":\"a\",\"2\":\"b\"}"},
      {"PDO execute with an array: sent, and it replaces the bound list",
       pdo + R"({"call_method": "bindValue", "on": "st", "args": [1, "a"]},
                {"call_method": "execute", "on": "st", "args": [["x", "y"]]},
                {"call_method": "execute", "on": "st"})",
       {"2 dsnP", "14 dsnP | SELECT ?, ? | \"x\",\"y\"", "14 dsnP | SELECT ?, ? | \"x\",\"y\""},
       "30/1/dsnP | 30:[\"x\",\"y\"]"},
      {"PDO bindParam",
       pdo + R"({"call_method": "bindParam", "on": "st", "args": [":id", 5]},
                {"call_method": "execute", "on": "st"})",
       {"2 dsnP", "14 dsnP | SELECT ?, ? | :id => 5"}},
      {"mysqli_stmt::execute with an array attaches nothing; without, the bound values",
       mysqli_object + R"({"call_method": "bind_param", "on": "ms", "args": ["s", "v"]},
                          {"call_method": "execute", "on": "ms", "args": [["z"]]},
                          {"call_method": "execute", "on": "ms"},
                          {"call_method": "close", "on": "ms"})",
       {"2 db4", "4 db4 | SELECT ?", "14 db4 | SELECT ? | \"v\""},
       "20/1/db4 |"},
      {"mysqli_stmt_bind_param binds the variable: the execute sees its value of the moment",
       R"({"call": "mysqli_connect", "args": ["db2"], "as": "l"},
          {"call": "mysqli_prepare", "args": [{"var": "l"}, "SELECT ?"], "as": "st"},
          {"call": "db_script_value", "args": ["first"], "as": "x"},
          {"call": "mysqli_stmt_bind_param", "args": [{"var": "st"}, "s", {"var": "x"}]},
          {"call": "mysqli_stmt_execute", "args": [{"var": "st"}]},
          {"call": "db_script_assign", "args": [{"var": "x"}, "second"]},
          {"call": "mysqli_execute", "args": [{"var": "st"}]},
          {"call": "db_script_registry", "as": "before"},
          {"call": "mysqli_stmt_close", "args": [{"var": "st"}]})",
       {"2 db2", "14 db2 | SELECT ? | \"first\"", "14 db2 | SELECT ? | \"second\""},
       "22/1/db2 |",
       "22/1/db2 | 20:{\"2\":\"second\"}"},
      {"sqlsrv_prepare's values move to its statement, and its execute sends them",
       R"({"call": "sqlsrv_connect", "args": ["srvA"], "as": "s"},
          {"call": "sqlsrv_prepare", "args": [{"var": "s"}, "SELECT ?", ["p1"]], "as": "q"},
          {"call": "db_script_registry", "as": "before"},
          {"call": "sqlsrv_execute", "args": [{"var": "q"}]})",
       {"2 srvA", "14 srvA | SELECT ? | \"p1\""},
       "70/1/srvA | 70:[\"p1\"]",
       "70/1/srvA | 70:[\"p1\"]"},
      {"oci binds sorted; oci_free_statement drops them",
       R"({"call": "oci_connect", "args": ["u", "p", "ociA"], "as": "c"},
          {"call": "oci_parse", "args": [{"var": "c"}, "SELECT :b, :a"], "as": "q"},
          {"call": "oci_bind_by_name", "args": [{"var": "q"}, ":b", "2"]},
          {"call": "oci_bind_array_by_name", "args": [{"var": "q"}, ":a", "1"]},
          {"call": "oci_execute", "args": [{"var": "q"}]},
          {"call": "oci_free_statement", "args": [{"var": "q"}]})",
       {"2 ociA", "14 ociA | SELECT :b, :a | :a => \"1\",:b => \"2\""},
       "50/1/ociA |"},
      {"mssql binds in their order; cubrid binds, execute with its SQL, close_prepare",
       R"({"call": "mssql_connect", "args": ["msA"], "as": "s"},
          {"call": "mssql_init", "args": ["proc", {"var": "s"}], "as": "q"},
          {"call": "mssql_bind", "args": [{"var": "q"}, "@b", "2"]},
          {"call": "mssql_bind", "args": [{"var": "q"}, "@a", "1"]},
          {"call": "mssql_execute", "args": [{"var": "q"}]},
          {"call": "cubrid_connect", "args": ["cubA"], "as": "c"},
          {"call": "cubrid_prepare", "args": [{"var": "c"}, "SELECT ?"], "as": "cq"},
          {"call": "cubrid_bind", "args": [{"var": "cq"}, 1, "v"]},
          {"call": "cubrid_execute", "args": [{"var": "cq"}]},
          {"call": "cubrid_close_prepare", "args": [{"var": "cq"}]})",
       {"2 msA", "14 msA | proc | @b => \"2\",@a => \"1\"", "2 cubA", "14 cubA | SELECT ? | \"v\""},
       "90/1/cubA 60/1/msA | 60:{\"@b\":\"2\",\"@a\":\"1\"}"},
      {"mysqli_stmt_init: its statement registered with the link's text names it at the prepare",
       R"({"new": "mysqli", "args": ["db4"], "as": "m"},
          {"call": "mysqli_connect", "args": ["db2"], "as": "l"},
          {"call": "mysqli_stmt_init", "args": [{"var": "l"}], "as": "st"},
          {"call_method": "prepare", "on": "st", "args": ["SELECT ?"]},
          {"call_method": "execute", "on": "st"})",
       {"2 db4", "2 db2", "4 db2 | SELECT ?"},
       "22/1/db2 22/1/db2 20/1/db4 |"},
  });
}

// ---- Errors ------------------------------------------------------------------------------------

TEST_F(DbScript, ErrorsOfEveryDriverThroughTheirSideChannels) {
  // PDO::exec reports 0 rows, as a statement that touched none does.
  Open({}, {}, [](std::vector<host::FakeModuleSpec>& specs) {
    for (host::FakeModuleSpec& m : specs) {
      for (host::FakeFunction& f : m.functions) {
        if (f.class_name == "PDO" && f.name == "exec") f.value = 0;
      }
    }
  });
  const std::string mysql = R"({"call": "mysql_connect", "args": ["db1"], "as": "a"}, )";
  const std::string mysqli = R"({"call": "mysqli_connect", "args": ["db2"], "as": "l"}, )";
  const std::string redis =
      R"({"new": "Redis", "as": "r"}, {"call_method": "connect", "on": "r", "args": ["cache", 1]}, )";
  const std::string pdo = R"({"new": "PDO", "args": ["dsnP"], "as": "p"}, )";
  const std::string cut = std::string(5000, 'x');
  RunCases({
      {"mysqli: errno 1064 and error E of the link object",
       mysqli + R"({"fail_next": "mysqli_query", "error": {"code": 1064, "message": "E"}},
                   {"call": "mysqli_query", "args": [{"var": "l"}, "SELEC"]})",
       {"2 db2", "4 db2 | SELEC ! MySQLi_SqlReturnFalse(1064) | 1064:E"}},
      {"mysqli: the method form",
       R"({"new": "mysqli", "args": ["db4"], "as": "m"},
          {"fail_next": "mysqli::query", "error": {"code": 1064, "message": "E"}},
          {"call_method": "query", "on": "m", "args": ["SELEC"]})",
       {"2 db4", "4 db4 | SELEC ! MySQLi_SqlReturnFalse(1064) | 1064:E"}},
      {"mysqli: a statement's execute, its own errno",
       mysqli + R"({"call": "mysqli_prepare", "args": [{"var": "l"}, "INSERT ?"], "as": "st"},
                   {"fail_next": "mysqli_stmt_execute", "error": {"code": 1062, "message": "dup"}},
                   {"call": "mysqli_stmt_execute", "args": [{"var": "st"}]})",
       {"2 db2", "4 db2 | INSERT ? ! MySQLi_SqlReturnFalse(1062) | 1062:dup"}},
      {"mysqli connect: mysqli_connect_errno and _error",
       R"({"fail_next": "mysqli_connect", "error": {"code": 2002, "message": "gone"}},
          {"call": "mysqli_connect", "args": ["db2"]})",
       {"2 db2 ! MySQLi_DBConnectionReturnFalse(2002) | 2002:gone"}},
      {"mysql: errno then error",
       mysql + R"({"fail_next": "mysql_query", "error": {"code": 1146, "message": "no table"}},
                  {"call": "mysql_query", "args": ["SELEC", {"var": "a"}]})",
       {"2 db1", "4 db1 | SELEC ! MySQL_SqlReturnFalse(1146) | 1146:no table"}},
      {"mysql: errno 0 with the empty-answer switch on gives the fixed text",
       mysql + R"({"fail_next": "mysql_query"}, {"call": "mysql_query", "args": ["SELEC"]})",
       {"2 db1", "4 db1 | SELEC ! MySQL_SqlReturnFalse | MySQL_SqlReturnFalse"}},
      {"mysql: errno 0 with the switch off gives no error",
       mysql + R"({"ini_set": "tarvek.profile_mysql_error_ignore_empty", "value": "0"},
                  {"fail_next": "mysql_query"}, {"call": "mysql_query", "args": ["SELEC"]})",
       {"2 db1", "4 db1 | SELEC"}},
      {"the return switch off: no error, and the last one is cleared",
       mysql + R"({"fail_next": "mysql_query", "error": {"code": 1, "message": "a"}},
                  {"call": "mysql_query", "args": ["Q1"]},
                  {"ini_set": "tarvek.profile_mysql_return_enabled", "value": "0"},
                  {"fail_next": "mysql_query", "error": {"code": 2, "message": "b"}},
                  {"call": "mysql_query", "args": ["Q2"]})",
       {"2 db1", "4 db1 | Q1 ! MySQL_SqlReturnFalse(1) | 1:a", "4 db1 | Q2"}},
      {"Redis: getLastError null is no error by default",
       redis + R"({"fail_next": "Redis::get"}, {"call_method": "get", "on": "r", "args": ["k"]})",
       {"2 cache:1", "4 cache:1 | Redis::get(\"k\")"}},
      {"Redis: null with the empty-answer switch on; a text",
       redis + R"({"ini_set": "tarvek.profile_redis_error_ignore_empty", "value": "1"},
                  {"fail_next": "Redis::get"}, {"call_method": "get", "on": "r", "args": ["k"]},
                  {"fail_next": "Redis::set", "error": {"message": "READONLY"}},
                  {"call_method": "set", "on": "r", "args": ["k", "v"]})",
       {"2 cache:1",
        "4 cache:1 | Redis::get(\"k\") ! PhpRedis_SqlReturnFalse | PhpRedis_SqlReturnFalse",
        "4 cache:1 | Redis::set(\"k\",\"v\") ! PhpRedis_SqlReturnFalse | READONLY"}},
      {"pgsql: an empty last error is an error without a text",
       R"({"call": "pg_connect", "args": ["pgA"], "as": "g"}, {"fail_next": "pg_query"},
          {"call": "pg_query", "args": [{"var": "g"}, "SELEC"]})",
       {"2 pgA", "4 pgA | SELEC ! PostgreSQL_SqlReturnFalse | "}},
      {"ODBC: an empty state gives \"()\" and \":M\"; a state",
       R"({"call": "odbc_connect", "args": ["odbcA"], "as": "o"},
          {"fail_next": "odbc_exec", "error": {"message": "M"}},
          {"call": "odbc_exec", "args": [{"var": "o"}, "Q1"]},
          {"fail_next": "odbc_do", "error": {"message": "M", "state": "42S02"}},
          {"call": "odbc_do", "args": [{"var": "o"}, "Q2"]})",
       {"2 odbcA", "4 odbcA | Q1 ! ODBC_SqlReturnFalse() | :M",
        "4 odbcA | Q2 ! ODBC_SqlReturnFalse(42S02) | 42S02:M"}},
      {"PDO: HY000 with the array text; a statement's own errorInfo",
       pdo + R"({"fail_next": "PDO::query", "error": {"code": 1, "message": "t"}},
                {"call_method": "query", "on": "p", "args": ["SELEC"]},
                {"call_method": "prepare", "on": "p", "args": ["INSERT ?"], "as": "st"},
                {"fail_next": "PDOStatement::execute",
                 "error": {"code": 1062, "message": "dup", "state": "23000"}},
                {"call_method": "execute", "on": "st"})",
       {"2 dsnP", "4 dsnP | SELEC ! PDO_SqlReturnFalse(HY000) | \"HY000\",1,\"t\"",
        "4 dsnP | INSERT ? ! PDO_SqlReturnFalse(23000) | \"23000\",1062,\"dup\""}},
      {"oci8: the error array",
       R"({"call": "oci_connect", "args": ["u", "p", "ociA"], "as": "c"},
          {"call": "oci_parse", "args": [{"var": "c"}, "SELEC"], "as": "q"},
          {"fail_next": "oci_execute", "error": {"code": 942, "message": "missing"}},
          {"call": "oci_execute", "args": [{"var": "q"}]})",
       {"2 ociA",
        "4 ociA | SELEC ! OCI8_SqlReturnFalse | code => 942,message => \"missing\",offset => "
        "0,sqltext => \"\""}},
      {"mssql: the last message",
       R"({"call": "mssql_connect", "args": ["msA"], "as": "s"},
          {"fail_next": "mssql_query", "error": {"message": "deadlock"}},
          {"call": "mssql_query", "args": ["SELEC", {"var": "s"}]})",
       {"2 msA", "4 msA | SELEC ! Mssql_SqlReturnFalse | deadlock"}},
      {"SQLSRV with error info on and off: the fixed text",
       R"({"call": "sqlsrv_connect", "args": ["srvA"], "as": "s"}, {"fail_next": "sqlsrv_query"},
          {"call": "sqlsrv_query", "args": [{"var": "s"}, "Q1"]},
          {"ini_set": "tarvek.profile_sqlsrv_error_info_enabled", "value": "0"},
          {"fail_next": "sqlsrv_query"}, {"call": "sqlsrv_query", "args": [{"var": "s"}, "Q2"]})",
       {"2 srvA", "4 srvA | Q1 ! SQLSRV_SqlReturnFalse | SQLSRV_SqlReturnFalse",
        "4 srvA | Q2 ! SQLSRV_SqlReturnFalse | SQLSRV_SqlReturnFalse"}},
      {"cubrid: code then text",
       R"({"call": "cubrid_connect", "args": ["cubA"], "as": "c"},
          {"call": "cubrid_prepare", "args": [{"var": "c"}, "SELEC"], "as": "q"},
          {"fail_next": "cubrid_execute", "error": {"code": -493, "message": "syntax"}},
          {"call": "cubrid_execute", "args": [{"var": "q"}]})",
       {"2 cubA", "4 cubA | SELEC ! CUBRID_SqlReturnFalse(-493) | -493:syntax"}},
      {"results 0, null and an empty array are no failure",
       pdo + redis + R"({"ini_set": "tarvek.profile_redis_error_ignore_empty", "value": "1"},
                        {"call_method": "exec", "on": "p", "args": ["DELETE FROM t"]},
                        {"call_method": "command", "on": "r", "args": ["PING"]})",
       {"2 dsnP", "2 cache:1", "4 dsnP | DELETE FROM t", "4 cache:1 | Redis::command(\"PING\")"}},
      {"a 5000-byte error text is cut to 4096 bytes",
       R"({"call": "pg_connect", "args": ["pgA"], "as": "g"},
          {"fail_next": "pg_query", "error": {"message": ")" +
           cut + R"("}}, {"call": "pg_query", "args": [{"var": "g"}, "SELEC"]})",
       {"2 pgA", "4 pgA | SELEC ! PostgreSQL_SqlReturnFalse | " + std::string(4096, 'x')}},
  });
}

// ---- Parameters and secrets -------------------------------------------------------------------

TEST_F(DbScript, AQueryWithParametersThenAPlainOneGives14Then4) {
  Open({{"tarvek.profile_sql_param_enabled", "1"}});
  EXPECT_EQ(
      Script(R"({"call": "pg_connect", "args": ["pgA"], "as": "g"},
                      {"call": "pg_query_params", "args": [{"var": "g"}, "SELECT $1", ["7"]]},
                      {"call": "pg_query", "args": [{"var": "g"}, "SELECT 1"]},
                      {"call": "pg_prepare", "args": [{"var": "g"}, "n", "SELECT $1"]},
                      {"call": "pg_execute", "args": [{"var": "g"}, "n", ["8"]]},
                      {"fail_next": "pg_query"},
                      {"call": "pg_query", "args": ["SELECT 2"]})"),
      (Packets{"2 pgA", "14 pgA | SELECT $1 | \"7\"", "4 pgA | SELECT 1",
               "14 pgA | SELECT $1 | \"8\"", "4 pgA | SELECT 2 ! PostgreSQL_SqlReturnFalse | "}));
}

TEST_F(DbScript, WithTheParameterSettingOffNoParameterValueLeaves) {
  Open();
  const Packets packets = Script(R"(
      {"call": "pg_connect", "args": ["pgA"], "as": "g"},
      {"call": "pg_query_params", "args": [{"var": "g"}, "SELECT $1", ["s3cret1"]]},
      {"call": "pg_execute", "args": [{"var": "g"}, "n", ["s3cret2"]]},
      {"call": "sqlsrv_connect", "args": ["srvA"], "as": "s"},
      {"call": "sqlsrv_query", "args": [{"var": "s"}, "Q", ["s3cret3"]]},
      {"call": "sqlsrv_prepare", "args": [{"var": "s"}, "Q", ["s3cret4"]], "as": "sq"},
      {"call": "sqlsrv_execute", "args": [{"var": "sq"}]},
      {"call": "odbc_connect", "args": ["odbcA"], "as": "o"},
      {"call": "odbc_prepare", "args": [{"var": "o"}, "Q"], "as": "oq"},
      {"call": "odbc_execute", "args": [{"var": "oq"}, ["s3cret5"]]},
      {"call": "mysqli_connect", "args": ["db2"], "as": "l"},
      {"call": "mysqli_execute_query", "args": [{"var": "l"}, "Q", ["s3cret6"]]},
      {"call_method": "execute_query", "on": "l", "args": ["Q", ["s3cret7"]]},
      {"call": "mysqli_prepare", "args": [{"var": "l"}, "Q"], "as": "st"},
      {"call": "mysqli_stmt_bind_param", "args": [{"var": "st"}, "s", "s3cret8"]},
      {"call": "mysqli_stmt_execute", "args": [{"var": "st"}]},
      {"new": "PDO", "args": ["dsnP"], "as": "p"},
      {"call_method": "prepare", "on": "p", "args": ["Q"], "as": "ps"},
      {"call_method": "bindValue", "on": "ps", "args": [1, "s3cret9"]},
      {"call_method": "execute", "on": "ps"},
      {"call_method": "execute", "on": "ps", "args": [["s3cretA"]]},
      {"call": "db_script_registry", "as": "registry"})");
  ASSERT_EQ(packets.size(), 15u);
  for (const std::string& p : packets) EXPECT_EQ(p.substr(0, 2), p[0] == '2' ? "2 " : "4 ") << p;
  EXPECT_TRUE(NowhereSent("s3cret"));
  EXPECT_EQ(Var("registry"), "30/1/dsnP 22/1/db2 110/1/odbcA 70/1/srvA 40/1/pgA |")
      << "nothing bound, nothing moved";
}

TEST_F(DbScript, PasswordsOfConnectionTextsLeaveInNoDatagram) {
  Open();
  struct Secret {
    const char* what;
    std::string connect;      // operations connecting as "c" (and a query that names it)
    std::string raw;          // the connection text as the application gave it
    bool agent_rule;          // the agent's own mask covers it
    std::string formed = "";  // what the connect adds to the text (the Redis port)
  } secrets[] = {
      {"pgsql keywords", R"({"call": "pg_connect", "args": ["%"], "as": "c"},
                            {"call": "pg_query", "args": [{"var": "c"}, "SELECT 1"]})",
       "host=db user=app password=s3cret dbname=shop", true},
      {"ODBC DSN", R"({"call": "odbc_connect", "args": ["%", "app", "x"], "as": "c"},
                      {"call": "odbc_exec", "args": [{"var": "c"}, "SELECT 1"]})",
       "DSN=shop;UID=app;PWD=s3cret", true},
      {"PDO DSN", R"({"new": "PDO", "args": ["%"], "as": "c"},
                     {"call_method": "query", "on": "c", "args": ["SELECT 1"]})",
       "pgsql:host=db;dbname=shop;user=app;password=s3cret", true},
      {"PDO DSN, passwd in capitals", R"({"new": "PDO", "args": ["%"], "as": "c"},
                                         {"call_method": "exec", "on": "c", "args": ["SELECT 1"]})",
       "mysql:host=db;PASSWD=s3cret", true},
      {"userinfo URL", R"({"call": "pg_connect", "args": ["%"], "as": "c"},
                          {"call": "pg_query", "args": [{"var": "c"}, "SELECT 1"]})",
       "postgresql://app:s3cret@db:5432/shop", true},
      {"Redis URL", R"({"new": "Redis", "as": "c"},
                       {"call_method": "connect", "on": "c", "args": ["%", 6379]},
                       {"call_method": "get", "on": "c", "args": ["k"]})",
       "tls://app:s3cret@cache", true, ":6379"},
      {"CUBRID URL", R"({"call": "cubrid_connect_with_url", "args": ["%"], "as": "c"},
                        {"call": "cubrid_prepare", "args": [{"var": "c"}, "SELECT 1"], "as": "q"},
                        {"call": "cubrid_execute", "args": [{"var": "q"}]})",
       "cci:CUBRID:db:33000:demodb:dba:s3cret:?autocommit=true", false},
  };
  for (const Secret& s : secrets) {
    SCOPED_TRACE(s.what);
    std::string ops = s.connect;
    ops.replace(ops.find('%'), 1, s.raw);
    const Packets packets = Script(ops);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_TRUE(NowhereSent("s3cret"));
    const std::string stored = packets[0].substr(2);
    EXPECT_NE(stored.find('#'), std::string::npos) << stored;
    EXPECT_EQ(packets[1].substr(2, stored.size()), stored) << "the SQL step names the same text";
    if (s.agent_rule) {
      EXPECT_EQ(pack::udp::MaskConnectionString(stored),
                pack::udp::MaskConnectionString(s.raw + s.formed));
    }
  }
  // Redis commands that carry a password.
  Script(R"({"new": "Redis", "as": "r"}, {"call_method": "connect", "on": "r", "args": ["c", 1]},
            {"call_method": "auth", "on": "r", "args": ["s3cret"]},
            {"call_method": "rawcommand", "on": "r", "args": ["AUTH", "s3cret"]},
            {"call_method": "rawcommand", "on": "r", "args": ["Auth", "app", "s3cret"]},
            {"call_method": "command", "on": "r", "args": ["HELLO", 3, "AUTH", "app", "s3cret"]})");
  EXPECT_TRUE(NowhereSent("s3cret"));
}

// ---- Bad input --------------------------------------------------------------------------------

TEST_F(DbScript, WrongKindsOfLinksLeaveTheRequestUntouched) {
  Open({{"tarvek.profile_sql_param_enabled", "1"}});
  RunCases({
      {"links of another driver, objects for resources, texts and nothing for links",
       R"({"call": "pg_connect", "args": ["pgA"], "as": "g"},
          {"call": "mysqli_connect", "args": ["db2"], "as": "l"},
          {"call": "db_script_value", "args": [[1, 2]], "as": "array"},
          {"call": "mysql_query", "args": ["Q1", {"var": "g"}]},
          {"call": "pg_query", "args": [{"var": "l"}, "Q2"]},
          {"call": "mysqli_query", "args": [{"var": "g"}, "Q3"]},
          {"call": "mysqli_query", "args": ["db2", "Q4"]},
          {"call": "odbc_exec", "args": [{"var": "array"}, "Q5"]},
          {"call": "sqlsrv_query", "args": [null, {"var": "array"}, "no list"]},
          {"call": "oci_execute", "args": ["q"]},
          {"call": "cubrid_execute", "args": [{"var": "l"}, null]},
          {"call": "mysqli_stmt_bind_param", "args": [{"var": "g"}, "s", "v"]},
          {"call": "mysqli_stmt_execute", "args": [{"var": "g"}]},
          {"call": "mysqli_stmt_init", "args": ["db2"]},
          {"call": "mssql_bind", "args": [null, "@a", "1"]},
          {"call": "mysql_close", "args": [{"var": "l"}]},
          {"call": "pg_close", "args": [{"var": "l"}]},
          {"call": "mysqli_close", "args": [{"var": "g"}]},
          {"call": "sqlsrv_close", "args": ["x"]},
          {"call": "mysql_connect", "args": [{"var": "array"}]},
          {"call": "pg_connect"})",
       {"2 pgA", "2 db2", "4  | Q1", "4 pgA | Q2", "4 pgA | Q3", "4 pgA | Q4", "4 pgA | Q5",
        "4 pgA | ", "4 pgA | ", "4 pgA | ", "4 pgA | ", "2 ", "2 "},
       "40/1/- 10/1/- 22/1/- 22/1/db2 40/1/pgA |"},
  });
}

TEST_F(DbScript, AMissingDriverModuleOrErrorFunction) {
  // Only mysql and pgsql are there, and mysql without its error functions.
  Open({}, {"mysqli", "pdo", "oci8", "mssql", "sqlsrv", "odbc", "cubrid", "redis"},
       [](std::vector<host::FakeModuleSpec>& specs) {
         for (host::FakeModuleSpec& m : specs) {
           std::erase_if(m.functions, [](const host::FakeFunction& f) {
             return f.name == "mysql_errno" || f.name == "mysql_error";
           });
         }
       });
  std::vector<std::string> errors;
  EXPECT_EQ(Script(R"({"call": "mysql_connect", "args": ["db1"]},
                      {"call": "pg_connect", "args": ["pgA"]},
                      {"fail_next": "mysql_query", "error": {"code": 1, "message": "lost"}},
                      {"call": "mysql_query", "args": ["Q"]})",
                   &errors),
            (Packets{"2 db1", "2 pgA", "4 db1 | Q ! MySQL_SqlReturnFalse | MySQL_SqlReturnFalse"}));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("mysql_errno"), std::string::npos) << errors[0];
}

TEST_F(DbScript, LongTextsAreCutWithinThePacket) {
  Open();
  const std::string sql(1 << 20, 's');
  const std::string dbc(70000, 'd');
  const Packets packets = Script(R"({"call": "pg_connect", "args": [")" + dbc + R"("], "as": "g"},
                {"call": "pg_query", "args": [{"var": "g"}, ")" +
                                 sql + R"("]})");
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_LT(packets[0].size(), 65536u);
  const size_t at = packets[1].find(" | ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(at - 2, 4096u) << "the SQL step's connection text";
  const std::string sent = packets[1].substr(at + 3);
  EXPECT_EQ(sent.size() - sent.find('s'), 32768u) << "the first 32768 bytes of the SQL text";
  bool logged = false;
  for (const std::string& line : last_.Logs()) logged |= line.find("KX218") != std::string::npos;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace tarvek::testing
