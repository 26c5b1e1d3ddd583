// SQL statement routines: queries, the queries that take their parameter values in the call,
// prepares and Redis commands, each a step routine (`tarvek_prof_exec_<routine>`, the signature of
// tarvek_dispatch.h) that fills the request's SQL step `sql_step` and, for all but the prepares,
// sends it as packet 4 (14 while a parameter text travels with it) at its end call. Each routine
// is a row of one table in tarvek_db_sql.cc: its driver, its kind and where the link, the SQL
// text and the parameter array stand among the call's arguments.
//
// The mysqli methods name the connection of the object value they run on (code 20); an object
// registered by its handle by the procedural functions instead (a link of mysqli_connect, a
// statement of mysqli_stmt_init, code 22) names that one before the newest of code 20 is taken.
//
// The SQL step record is shared by every statement of the request: a routine replaces only what it
// sets, so a prepare leaves its SQL and connection texts for the execute that follows. The
// parameter mark (`param_flag`, `param_type`, `param_str`) is cleared once the step has been
// written, so a plain query after a step with parameters goes out as 4 without them.
//
// Also here, shared with the connect routines and the bound-parameter executes:
//   - the connection-text rule: every connection text is stored with its passwords hidden where
//     they stand, by the grammar the agent masks with (contract::HidePasswords: key/value, URL,
//     MySQL DSN and CUBRID forms, each password "#"). The agent writes what it receives in its
//     wire form, the same for the stored text as for the raw one, so both reach the same
//     connection hash;
//   - the parameter text, and the common start and end of a step that sends an SQL packet.
#ifndef TARVEK_EXTENSION_TARVEK_DB_SQL_H_
#define TARVEK_EXTENSION_TARVEK_DB_SQL_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "php.h"
#include "php_tarvek.h"

// ---- Connection texts ------------------------------------------------------------------------

// The connection text with its passwords hidden (rule above); the empty text stays empty.
std::string tarvek_db_mask_connection(std::string_view text);
// A request-memory copy of the masked text of the string value `value`; none when `value` is not
// a string.
char* tarvek_db_con_str_from_zval(const zval* value);

// ---- Parameter texts -------------------------------------------------------------------------

// Items and bytes per item of a parameter text.
constexpr int kTarvekSqlParamItems = 20;
constexpr int kTarvekSqlParamValueMax = 256;

// The parameter text of an array of values (the first 20, each cut to 256 bytes, a string key
// before its value) as a request-memory text; none for an empty array or none.
char* tarvek_prof_sql_param_str(HashTable* params);
// When `params` is an array value: its text replaces `param_str` (none for an empty array) and
// the mark is set (`param_flag` 1, `param_type` 0); 1. Anything else leaves the three members as
// they were; 0. Reads no setting: callers test `tarvek.profile_sql_param_enabled` first.
int tarvek_prof_sql_attach_param(zval* params);
// Frees `param_str` and clears `param_flag` and `param_type`.
void tarvek_prof_sql_clear_param();

// ---- The SQL step's protocol -----------------------------------------------------------------

// Start call of a step that will be sent: the active state SQL (while `tarvek.shm_enabled`), the
// step's meter (the full one while `tarvek.ext.profile_sql_resource_enabled` is on) and the
// descriptor's `result_flag`.
void tarvek_prof_sql_exec_start(tarvek_func* func);
// End call of such a step: the state report, the meter's end (chosen by the setting as it is
// now), the result check under `db_type`, the packet, then the parameter mark cleared.
void tarvek_prof_sql_exec_end(tarvek_func* func, int32_t db_type);
// The step's `sql` replaced by a copy of the string value `value`, or left none when it is not a
// string.
void tarvek_prof_sql_set_sql(const zval* value);
// The argument at `position` of a call's argument array value, or none.
zval* tarvek_prof_arg(zval* arg_top, int position);

// ---- Routines --------------------------------------------------------------------------------

// The routines of the table, one row each.
#define TARVEK_DB_SQL_ROUTINES(X) \
  X(mysql_query)                  \
  X(mysql_db_query)               \
  X(mysqli_query)                 \
  X(mysqli_obj_query)             \
  X(pdo_query)                    \
  X(psql_query)                   \
  X(mssql_query)                  \
  X(odbc_query)                   \
  X(redis_query)                  \
  X(redis_command)                \
  X(redis_rawcommand)             \
  X(odbc_exec)                    \
  X(psql_exec)                    \
  X(psql_query_param)             \
  X(sqlsrv_query)                 \
  X(mysqli_exec_query)            \
  X(mysqli_obj_exec_query)        \
  X(pdo_prepare)                  \
  X(mysqli_prepare)               \
  X(mysqli_obj_prepare)           \
  X(odbc_prepare)                 \
  X(cubrid_prepare)               \
  X(oracle_query)                 \
  X(mssql_proc)                   \
  X(psql_prepare)                 \
  X(sqlsrv_prepare)

#define TARVEK_DB_SQL_DECLARE(routine) \
  int tarvek_prof_exec_##routine(tarvek_func* func, zval* arg_top, int arg_count, int start);
TARVEK_DB_SQL_ROUTINES(TARVEK_DB_SQL_DECLARE)
// Routines that nothing reaches: they do nothing and return 1.
TARVEK_DB_SQL_DECLARE(mysql_fetch_array)
TARVEK_DB_SQL_DECLARE(mysql_fetch_assoc)
TARVEK_DB_SQL_DECLARE(mysql_fetch_object)
TARVEK_DB_SQL_DECLARE(mysql_fetch_row)
#undef TARVEK_DB_SQL_DECLARE

// Puts every routine above (but the fetch routines) into its slot of `tarvek_prof_exec_table`.
// Module start, before any request runs.
void tarvek_db_sql_register(void);

#endif  // TARVEK_EXTENSION_TARVEK_DB_SQL_H_
