// Fakes of the ten database families the extension watches, as modules of the fake-module table
// (fake_module.h): mysql, mysqli, pdo, pgsql, oci8, mssql, sqlsrv, odbc, cubrid and redis, each
// under that module name, so a test or a tvkhost run can load all of them or leave any out (its
// error functions go with it).
//
// Connects give a new resource of the driver's link type (mysql, pgsql, oci8, mssql, sqlsrv,
// odbc, cubrid), an object (mysqli_connect, mysqli_init) or true (the mysqli methods, Redis);
// the connects that PHP shares (mysql_connect, mysql_pconnect, pg_connect, pg_pconnect,
// oci_connect, oci_pconnect, ocilogon, ociplogon, mssql_connect, mssql_pconnect, odbc_connect,
// odbc_pconnect and the four cubrid connects) hand out the same link again for the same
// arguments within a request. Queries give a result resource or object (or true for the sending
// and real_query forms), prepares a statement, executes, binds and closes true. Connects take
// 5 ms of the fake clock, queries and executes 3 ms, prepares 1 ms, everything else none.
//
// Failures are armed with FailNextFakeCall (or the script's "fail_next"): the call returns false,
// and the failure's `error` {code, message, state} becomes the driver's last error, which its
// error functions then answer (each call of the driver that runs normally forgets it again):
//   mysql     mysql_errno() code (0 without), mysql_error() text ("")
//   mysqli    connects (mysqli_connect, mysqli_real_connect, mysqli::__construct, ::mysqli,
//             ::connect, ::real_connect): mysqli_connect_errno() code, mysqli_connect_error()
//             text (null without), and the properties connect_errno / connect_error of the
//             mysqli object (the object the method ran on, or mysqli_real_connect's first
//             argument); every other mysqli call: the properties errno / error of its mysqli or
//             mysqli_stmt object (the object the method ran on, else the first argument)
//   pdo       PDO::errorInfo() and PDOStatement::errorInfo(): [state ("HY000" when the error has
//             none), code, text], ["00000", null, null] without an error
//   pgsql     pg_last_error() text ("")
//   oci8      oci_error(): {"code", "message", "offset": 0, "sqltext": ""}, false without one
//   mssql     mssql_get_last_message() text ("")
//   sqlsrv    no error function
//   odbc      odbc_error() the state ("" without one), odbc_errormsg() text ("")
//   cubrid    cubrid_error_code() code (0), cubrid_error_msg() text ("")
//   redis     Redis::getLastError() text, null without an error
// The PDO constructor throws with FakeFailure{.throw_class = "PDOException", ...}.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "fake_module.h"

namespace tarvek::host {

// The ten modules in the order above, without those named in `left_out`. Throws HostError for a
// name that is not one of them.
std::vector<FakeModuleSpec> DatabaseFakes(const std::set<std::string>& left_out = {});

// The module names: "mysql", "mysqli", "pdo", "pgsql", "oci8", "mssql", "sqlsrv", "odbc",
// "cubrid", "redis".
std::vector<std::string> DatabaseFakeNames();

}  // namespace tarvek::host
