// Database error capture: the error type and message of the request's SQL step (queries,
// executes, prepares) or connection step (connects) after a database call that returned boolean
// false. The database routines call a result check at the end of their call, just before they ask
// for the step's packet.
//
// Every result check first frees and clears the step's `error_type`, `error_message` and
// `error_stack`, so a step never carries the error of an earlier one. It then sets at most the
// first two, and only when the driver's return switch is on and the call's result (the
// descriptor's `result`, wanted through `result_flag`) is boolean false: with the driver's
// error-info switch on the driver is asked for its last error by name, otherwise both fields get
// the driver's fixed text for the step kind (the "base", e.g. "MySQL_SqlReturnFalse" or
// "MySQL_DBConnectionReturnFalse").
//
// Text forms: a type is the base, followed by "(" code ")" when the driver gave a nonzero number
// or any text code (an empty one too); a message is the code, followed by ":" and the driver's
// text when it gave one, or the driver's text alone where it has no code. Messages are cut to
// their first kTarvekDbErrorMessageMax bytes; types are not cut.
//
// A driver that has nothing to say (its function is missing or fails, answers a value of another
// type, or reports no error) leaves the step without error, unless the driver's empty-answer
// switch is on: then both fields get the base. Warnings the engine raises inside the by-name
// calls (a missing function) go the application's usual way; nothing here logs.
//
// SQLSRV is never asked: a failed SQLSRV call gets the base in both fields whether error info is
// on or off, and its empty-answer switch is not read.
#ifndef TARVEK_EXTENSION_TARVEK_DB_ERROR_H_
#define TARVEK_EXTENSION_TARVEK_DB_ERROR_H_

#include <stddef.h>
#include <stdint.h>

#include "php.h"
#include "php_tarvek.h"

// The longest error message a step receives, in bytes.
constexpr size_t kTarvekDbErrorMessageMax = 4096;

// A driver routine: asks the driver about the failed call the descriptor describes and sets the
// step's error fields (or, with nothing to say, applies the empty-answer switch).
typedef void (*tarvek_db_error_func)(tarvek_func* func);

// One driver: its word, the settings it reads and its two fixed texts. The settings are
// "tarvek.profile_" setting_word "_return_enabled", "..._error_info_enabled" and
// "..._error_ignore_empty", held in the fields named alike.
typedef struct tarvek_db_driver {
  const char* word;          // begins every text of the driver, e.g. "MySQLi"
  const char* setting_word;  // e.g. "mysqli"
  tarvek_bool zend_tarvek_globals::*return_enabled;
  tarvek_bool zend_tarvek_globals::*error_info_enabled;
  tarvek_bool zend_tarvek_globals::*error_ignore_empty;
  const char* sql_text;  // base of the SQL step, e.g. "MySQLi_SqlReturnFalse"
  const char* db_text;   // base of the connection step, e.g. "MySQLi_DBConnectionReturnFalse"
  tarvek_db_error_func sql_error;  // the driver routine of each step kind
  tarvek_db_error_func db_error;
} tarvek_db_driver;

// The driver of a database type code (tarvek_registry.h), or none for a type without one.
const tarvek_db_driver* tarvek_db_driver_find(int32_t db_type);

// ---- Result checks ---------------------------------------------------------------------------

// The result check of the SQL step and of the connection step: clears the step's error fields,
// then fills them as above when the call returned boolean false. A missing descriptor, or a type
// without a driver, only clears.
void tarvek_prof_sql_result_false(tarvek_func* func, int32_t db_type);
void tarvek_prof_db_result_false(tarvek_func* func, int32_t db_type);

// ---- Driver routines -------------------------------------------------------------------------
// What each asks ("the handle": the descriptor's `z_resource` when it holds a resource, passed as
// the one argument; without one the function gets no argument; "the call's object": the
// descriptor's `object`):
//   mysql   mysql_errno(handle), nonzero: code; then mysql_error(handle) the text.
//   mysqli  SQL step: the properties errno (as an integer) and error (as a text) of the call's
//           object, else of `z_resource` when that is an object; nonzero errno: code.
//           Connection step: mysqli_connect_errno() and mysqli_connect_error(), or, when the
//           descriptor has an engine object, its connect_errno and connect_error properties.
//   pdo     the call's object's errorinfo(): an array; a text element 0 is the text code, the
//           array's element text the message.
//   pgsql   pg_last_error(handle): any text, an empty one too, is the message.
//   oci8    oci_error(handle), a method of the call's object on a method call: an array; an
//           integer under key 0 is the code, the array's element text the message.
//   mssql   mssql_get_last_message(), a method of the call's object on a method call: a
//           non-empty text is the message.
//   sqlsrv  nothing: the base in both fields.
//   redis   the call's object's getlasterror(): a non-empty text is the message.
//   cubrid  cubrid_error_code(), nonzero: code; then cubrid_error_msg() the text.
//   odbc    odbc_error(): any text is the text code; then odbc_errormsg() the text.
// A driver text is asked for only once its code reported an error.

void tarvek_prof_sql_mysql_error(tarvek_func* func);
void tarvek_prof_db_mysql_error(tarvek_func* func);
void tarvek_prof_sql_mysqli_error(tarvek_func* func);
void tarvek_prof_db_mysqli_error(tarvek_func* func);
void tarvek_prof_sql_pdo_error(tarvek_func* func);
void tarvek_prof_db_pdo_error(tarvek_func* func);
void tarvek_prof_sql_pgsql_error(tarvek_func* func);
void tarvek_prof_db_pgsql_error(tarvek_func* func);
void tarvek_prof_sql_oci8_error(tarvek_func* func);
void tarvek_prof_db_oci8_error(tarvek_func* func);
void tarvek_prof_sql_mssql_error(tarvek_func* func);
void tarvek_prof_db_mssql_error(tarvek_func* func);
void tarvek_prof_sql_sqlsrv_error(tarvek_func* func);
void tarvek_prof_db_sqlsrv_error(tarvek_func* func);
void tarvek_prof_sql_redis_error(tarvek_func* func);
void tarvek_prof_db_redis_error(tarvek_func* func);
void tarvek_prof_sql_cubrid_error(tarvek_func* func);
void tarvek_prof_db_cubrid_error(tarvek_func* func);
void tarvek_prof_sql_odbc_error(tarvek_func* func);
void tarvek_prof_db_odbc_error(tarvek_func* func);

#endif  // TARVEK_EXTENSION_TARVEK_DB_ERROR_H_
