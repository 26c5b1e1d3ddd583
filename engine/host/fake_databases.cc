/*
 * Builds the tables of fake driver calls as plain data. One builder per module chains calls on a
 * Rows object and wraps the finished rows in a FakeModuleSpec, and DatabaseFakes collects the
 * specs and drops the ones left out. Rows holds a current class, channel and property list that
 * each new row copies, so the order of the chained calls decides what a row gets. The handler in
 * fake_module.cc reads these rows when a fake is called.
 */
#include "fake_databases.h"

#include <utility>

#include "host_error.h"

namespace tarvek::host {
namespace {

// Milliseconds by which a call moves the fake clock. The handler applies them before it looks for
// an armed failure, so a failing call takes as long as a normal one.
constexpr int64_t kConnectMs = 5;
constexpr int64_t kQueryMs = 3;
constexpr int64_t kPrepareMs = 1;

using Form = FakeErrorForm;

// Builds the rows of one module: every row belongs to the module's error channel unless it says
// otherwise.
class Rows {
 public:
  explicit Rows(std::string channel, std::string class_name = "")
      : channel_(std::move(channel)), class_name_(std::move(class_name)) {}

  // The class of the rows added from here on ("" : global functions).
  Rows& In(std::string class_name) {
    // Rows added earlier keep the class they copied, so one chain can go from functions to methods
    // and back.
    class_name_ = std::move(class_name);
    return *this;
  }
  // The error properties of the rows added from here on.
  Rows& Properties(std::vector<FakeErrorProperty> properties) {
    // The list stays in force across In and Channel until the next call of Properties replaces it.
    properties_ = std::move(properties);
    return *this;
  }
  Rows& Channel(std::string channel) {
    channel_ = std::move(channel);
    return *this;
  }

  Rows& Resource(std::initializer_list<const char*> names, const char* type, int64_t ms,
                 bool same_link = false) {
    for (const char* name : names) {
      // The reference points into rows_ and is good only until the next Add, which may move the
      // vector's elements.
      FakeFunction& f = Add(name, FakeReturn::kResource, ms);
      f.type = type;
      f.same_link = same_link;
    }
    return *this;
  }
  Rows& Object(std::initializer_list<const char*> names, const char* class_name, int64_t ms) {
    // For an object row the type is the name of the class to create. The handler looks it up at
    // call time, so some module must have declared it by then.
    for (const char* name : names) Add(name, FakeReturn::kObject, ms).type = class_name;
    return *this;
  }
  Rows& Value(std::initializer_list<const char*> names, FakeReturn returns, Json value,
              int64_t ms = 0) {
    // The value is copied, not moved, because several names may share it.
    for (const char* name : names) Add(name, returns, ms).value = value;
    return *this;
  }
  Rows& True(std::initializer_list<const char*> names, int64_t ms = 0) {
    return Value(names, FakeReturn::kBool, true, ms);
  }
  Rows& Error(const char* name, Form form) {
    // kNull is only a placeholder: the handler answers from the channel before it looks at the
    // return kind.
    FakeFunction& f = Add(name, FakeReturn::kNull, 0);
    f.answers_error = true;
    f.error_form = form;
    // An error function reads the channel and writes no object, so the properties copied by Add
    // are dropped.
    f.error_properties.clear();
    return *this;
  }

  // Empties the builder, so it comes last in each module function.
  std::vector<FakeFunction> Take() { return std::move(rows_); }

 private:
  FakeFunction& Add(const char* name, FakeReturn returns, int64_t ms) {
    FakeFunction f;
    f.name = name;
    f.class_name = class_name_;
    f.returns = returns;
    f.duration_ms = ms;
    f.channel = channel_;
    f.error_properties = properties_;
    rows_.push_back(std::move(f));
    return rows_.back();
  }

  std::string channel_;
  std::string class_name_;
  std::vector<FakeErrorProperty> properties_;
  std::vector<FakeFunction> rows_;
};

FakeModuleSpec Mysql() {
  // mysql_close is a row of the channel too, so a normal close clears the last error. The two
  // connects have different types, so they do not share a link even for equal arguments.
  Rows rows("mysql");
  rows.Resource({"mysql_connect"}, "mysql link", kConnectMs, true)
      .Resource({"mysql_pconnect"}, "mysql link persistent", kConnectMs, true)
      .Resource({"mysql_query", "mysql_db_query"}, "mysql result", kQueryMs)
      .True({"mysql_close"})
      .Error("mysql_errno", Form::kCode)
      .Error("mysql_error", Form::kMessage);
  return {"mysql", rows.Take()};
}

// Uses two channels, so that a failed query does not change what mysqli_connect_errno answers and
// a query that works does not clear a connect error.
FakeModuleSpec Mysqli() {
  const std::vector<FakeErrorProperty> connect = {{"connect_errno", Form::kCode},
                                                  {"connect_error", Form::kMessageOrNull}};
  const std::vector<FakeErrorProperty> last = {{"errno", Form::kCode}, {"error", Form::kMessage}};
  Rows rows("mysqli_connect");
  // A failing constructor or connect method writes connect_errno and connect_error on its own
  // object. mysqli_connect called with a host string has no object to write to, so its error shows
  // only through the channel.
  rows.Properties(connect)
      .Object({"mysqli_connect"}, "mysqli", kConnectMs)
      .True({"mysqli_real_connect"}, kConnectMs)
      .Error("mysqli_connect_errno", Form::kCode)
      .Error("mysqli_connect_error", Form::kMessageOrNull)
      .In("mysqli")
      .Value({"__construct", "mysqli"}, FakeReturn::kNull, nullptr, kConnectMs)
      .True({"connect", "real_connect"}, kConnectMs);
  // Channel, properties and class must all be switched before the next row. Without the new
  // property list a failing mysqli_query would write connect_errno instead of errno.
  rows.Channel("mysqli")
      .Properties(last)
      .In("")
      .Object({"mysqli_init"}, "mysqli", 0)
      .Object({"mysqli_query"}, "mysqli_result", kQueryMs)
      .True({"mysqli_real_query"}, kQueryMs)
      .Object({"mysqli_prepare"}, "mysqli_stmt", kPrepareMs)
      .True({"mysqli_execute", "mysqli_stmt_execute"}, kQueryMs)
      .Object({"mysqli_execute_query"}, "mysqli_result", kQueryMs)
      .True({"mysqli_close"})
      .Object({"mysqli_stmt_init"}, "mysqli_stmt", 0)
      .True({"mysqli_stmt_prepare"}, kPrepareMs)
      .True({"mysqli_stmt_bind_param", "mysqli_stmt_close"})
      .In("mysqli")
      .Object({"query"}, "mysqli_result", kQueryMs)
      .True({"real_query"}, kQueryMs)
      .Object({"prepare"}, "mysqli_stmt", kPrepareMs)
      .Object({"execute_query"}, "mysqli_result", kQueryMs)
      .True({"close"})
      .Object({"stmt_init"}, "mysqli_stmt", 0)
      .In("mysqli_stmt")
      .True({"prepare"}, kPrepareMs)
      .True({"execute"}, kQueryMs)
      .True({"bind_param", "close"});
  // The class list gives the error properties their "no error" defaults, so a new object can be
  // read before any call has run on it. mysqli_result has no method rows, so it is declared only
  // through this list, and the query rows need it to create their result.
  return {
      "mysqli",
      rows.Take(),
      true,
      {{"mysqli", {{"errno", 0}, {"error", ""}, {"connect_errno", 0}, {"connect_error", nullptr}}},
       {"mysqli_stmt", {{"errno", 0}, {"error", ""}}},
       {"mysqli_result", {}}}};
}

// Both classes share one channel, so a failed PDOStatement::execute also shows in PDO::errorInfo.
// An error with code 1045 and no state reads as ["HY000", 1045, text] from either.
FakeModuleSpec Pdo() {
  Rows rows("pdo", "PDO");
  rows.Value({"__construct"}, FakeReturn::kNull, nullptr, kConnectMs)
      .Value({"exec"}, FakeReturn::kLong, 1, kQueryMs)
      .Object({"query"}, "PDOStatement", kQueryMs)
      .Object({"prepare"}, "PDOStatement", kPrepareMs)
      .Error("errorInfo", Form::kStateInfo)
      .In("PDOStatement")
      .True({"execute"}, kQueryMs)
      .True({"bindParam", "bindValue"})
      .Error("errorInfo", Form::kStateInfo);
  return {"pdo", rows.Take()};
}

// pg_prepare gives a "pgsql result" like the queries but takes 1 ms, while the sending forms
// answer only true.
FakeModuleSpec Pgsql() {
  Rows rows("pgsql");
  rows.Resource({"pg_connect"}, "pgsql link", kConnectMs, true)
      .Resource({"pg_pconnect"}, "pgsql link persistent", kConnectMs, true)
      .Resource({"pg_query", "pg_query_params", "pg_execute"}, "pgsql result", kQueryMs)
      .Resource({"pg_prepare"}, "pgsql result", kPrepareMs)
      .True({"pg_send_query", "pg_send_query_params", "pg_send_execute"}, kQueryMs)
      .True({"pg_send_prepare"}, kPrepareMs)
      .True({"pg_close"})
      .Error("pg_last_error", Form::kMessage);
  return {"pgsql", rows.Take()};
}

// Old and new names are separate rows with equal settings: a failure armed for ocilogon does not
// hit oci_connect. oci_new_connect leaves same_link off and so gives a new resource even for
// arguments seen before.
FakeModuleSpec Oci8() {
  Rows rows("oci8");
  rows.Resource({"oci_connect", "ocilogon"}, "oci8 connection", kConnectMs, true)
      .Resource({"oci_new_connect", "ocinlogon"}, "oci8 connection", kConnectMs)
      .Resource({"oci_pconnect", "ociplogon"}, "oci8 persistent connection", kConnectMs, true)
      .Resource({"oci_parse", "ociparse"}, "oci8 statement", kPrepareMs)
      .True({"oci_execute", "ociexecute"}, kQueryMs)
      .True({"oci_bind_by_name", "oci_bind_array_by_name", "ocibindbyname", "oci_free_statement",
             "ocifreestatement", "oci_close", "ocilogoff"})
      .Error("oci_error", Form::kErrorArray);
  return {"oci8", rows.Take()};
}

// mssql_init makes the statement and is timed as a prepare. mssql_execute answers true, not a
// result resource.
FakeModuleSpec Mssql() {
  Rows rows("mssql");
  rows.Resource({"mssql_connect"}, "mssql link", kConnectMs, true)
      .Resource({"mssql_pconnect"}, "mssql link persistent", kConnectMs, true)
      .Resource({"mssql_query"}, "mssql result", kQueryMs)
      .Resource({"mssql_init"}, "mssql statement", kPrepareMs)
      .True({"mssql_execute"}, kQueryMs)
      .True({"mssql_bind", "mssql_close"})
      .Error("mssql_get_last_message", Form::kMessage);
  return {"mssql", rows.Take()};
}

// sqlsrv_connect does not set same_link, so two connects with equal arguments give two resources.
FakeModuleSpec Sqlsrv() {
  Rows rows("sqlsrv");
  rows.Resource({"sqlsrv_connect"}, "SQL Server Connection", kConnectMs)
      .Resource({"sqlsrv_query"}, "SQL Server Statement", kQueryMs)
      .Resource({"sqlsrv_prepare"}, "SQL Server Statement", kPrepareMs)
      .True({"sqlsrv_execute"}, kQueryMs)
      .True({"sqlsrv_close"});
  return {"sqlsrv", rows.Take()};
}

// odbc_close answers null where the other drivers' close functions answer true. Without an error
// odbc_error gives "", not the "00000" of the PDO form.
FakeModuleSpec Odbc() {
  Rows rows("odbc");
  rows.Resource({"odbc_connect"}, "odbc link", kConnectMs, true)
      .Resource({"odbc_pconnect"}, "odbc link persistent", kConnectMs, true)
      .Resource({"odbc_do", "odbc_exec"}, "odbc result", kQueryMs)
      .Resource({"odbc_prepare"}, "odbc result", kPrepareMs)
      .True({"odbc_execute"}, kQueryMs)
      .Value({"odbc_close"}, FakeReturn::kNull, nullptr)
      .Error("odbc_error", Form::kState)
      .Error("odbc_errormsg", Form::kMessage);
  return {"odbc", rows.Take()};
}

// cubrid_prepare makes the request resource and cubrid_execute answers true. The plain and
// persistent connects differ in type, which keeps their links apart.
FakeModuleSpec Cubrid() {
  Rows rows("cubrid");
  rows.Resource({"cubrid_connect", "cubrid_connect_with_url"}, "cubrid connection", kConnectMs,
                true)
      .Resource({"cubrid_pconnect", "cubrid_pconnect_with_url"}, "cubrid persistent connection",
                kConnectMs, true)
      .Resource({"cubrid_prepare"}, "cubrid request", kPrepareMs)
      .True({"cubrid_execute"}, kQueryMs)
      .True({"cubrid_bind", "cubrid_close_prepare", "cubrid_close_request", "cubrid_disconnect"})
      .Error("cubrid_error_code", Form::kCode)
      .Error("cubrid_error_msg", Form::kMessage);
  return {"cubrid", rows.Take()};
}

// Rows are looked up in lower case, so "rawcommand" also serves a script that writes rawCommand.
// The answers are fixed: mget gives one element however many keys are asked for.
FakeModuleSpec Redis() {
  Rows rows("redis", "Redis");
  rows.True({"connect", "pconnect"}, kConnectMs)
      .True({"auth", "set", "mset"}, kQueryMs)
      .Value({"get"}, FakeReturn::kString, "value", kQueryMs)
      .Value({"mget"}, FakeReturn::kArray, Json::array({"value"}), kQueryMs)
      .Value({"command"}, FakeReturn::kArray, Json::array(), kQueryMs)
      .Value({"rawcommand"}, FakeReturn::kString, "OK", kQueryMs)
      .True({"close"})
      .Error("getLastError", Form::kMessageOrNull);
  return {"redis", rows.Take()};
}

}  // namespace

std::vector<FakeModuleSpec> DatabaseFakes(const std::set<std::string>& left_out) {
  std::vector<FakeModuleSpec> all = {Mysql(), Mysqli(), Pdo(),  Pgsql(),  Oci8(),
                                     Mssql(), Sqlsrv(), Odbc(), Cubrid(), Redis()};
  // Starts from the names asked for and strikes out the known ones, so what remains is unknown.
  // {"redis", "foo"} leaves {"foo"}, and the throw names the first one in sorted order.
  std::set<std::string> unknown = left_out;
  for (const FakeModuleSpec& spec : all) unknown.erase(spec.name);
  if (!unknown.empty()) throw HostError("no database fake named " + *unknown.begin());
  std::vector<FakeModuleSpec> out;
  // The loop is not const because the kept specs are moved out of `all`. Their order stays that of
  // the list above.
  for (FakeModuleSpec& spec : all) {
    if (!left_out.contains(spec.name)) out.push_back(std::move(spec));
  }
  return out;
}

// This list is separate from the builders: a module added to DatabaseFakes must be added here too,
// at the same place.
std::vector<std::string> DatabaseFakeNames() {
  return {"mysql", "mysqli", "pdo", "pgsql", "oci8", "mssql", "sqlsrv", "odbc", "cubrid", "redis"};
}

}  // namespace tarvek::host
