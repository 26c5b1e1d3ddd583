// Database connect and close routines: every connect function of the supported database APIs
// becomes a connection step (packet 2) of the request, its connection text taken from its
// arguments with the passwords hidden (tarvek_db_sql.h) and kept as the connection step's
// `con_str`, and the connection enters the request's connection registry under its key, so the
// later SQL steps can name it. Every close function takes its connection out of the registry.
//
// A connect keyed by its result (a resource, or the mysqli object that mysqli_connect returns) is
// registered at its end call, only when it succeeded; one keyed by the object it runs on or by an
// argument is registered at its start call, before the connect runs, and stays when it fails.
// A connect without arguments keeps the text of the previous connect of the request.
//
// Closes act on their start call only and send nothing. Those of families whose close without a
// link closes the last link (mysql, pgsql, mssql, sqlsrv, cubrid, odbc) close the newest
// connection of their type when they are called without a link; the others then do nothing. A
// first argument of those resource drivers that is not a resource closes nothing.
#ifndef TARVEK_EXTENSION_TARVEK_DB_CONNECT_H_
#define TARVEK_EXTENSION_TARVEK_DB_CONNECT_H_

#include "php.h"
#include "php_tarvek.h"

#define TARVEK_DB_CONNECT_ROUTINES(X) \
  X(mysql_connect)                    \
  X(mysql_pconnect)                   \
  X(mysqli_connect)                   \
  X(mysqli_real_connect)              \
  X(mysqli_obj_connect)               \
  X(pdo_connect)                      \
  X(psql_connect)                     \
  X(oracle_connect)                   \
  X(mssql_connect)                    \
  X(sqlsrv_connect)                   \
  X(redis_connect)                    \
  X(cubrid_connect)                   \
  X(odbc_connect)

#define TARVEK_DB_CLOSE_ROUTINES(X) \
  X(mysql_close)                    \
  X(mysqli_close)                   \
  X(mysqli_obj_close)               \
  X(psql_close)                     \
  X(oracle_close)                   \
  X(mssql_close)                    \
  X(sqlsrv_close)                   \
  X(redis_close)                    \
  X(cubrid_close)                   \
  X(odbc_close)

#define TARVEK_DB_CONNECT_DECLARE(routine) \
  int tarvek_prof_exec_##routine(tarvek_func* func, zval* arg_top, int arg_count, int start);
TARVEK_DB_CONNECT_ROUTINES(TARVEK_DB_CONNECT_DECLARE)
TARVEK_DB_CLOSE_ROUTINES(TARVEK_DB_CONNECT_DECLARE)
#undef TARVEK_DB_CONNECT_DECLARE

// Puts every routine above into its slot of `tarvek_prof_exec_table`. Module start, before any
// request runs.
void tarvek_db_connect_register(void);

#endif  // TARVEK_EXTENSION_TARVEK_DB_CONNECT_H_
