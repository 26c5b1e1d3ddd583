// Handler replacement: the extension's own native handlers (wrappers) put into the engine's
// function entries of the PHP functions and methods it profiles, in place of their native
// handlers, which are kept in slots of their own.
//
// A wrapper `tarvek_prof_handler_<name>` has the engine's native-handler signature. While the
// thread's three master switches (`enabled`, `trace_enabled`, `profile_enabled`) are on and its
// step routine is there (`tarvek_prof_exec_table`), it calls the routine before the native handler
// (start 1, with a descriptor of the call and an array of its arguments) and after it (start 0,
// with the result); otherwise it runs the native handler alone. Its saved-original slot
// `tarvek_prof_handler_<name>_original` is process-wide: empty until the first install, then the
// native handler for the life of the process (installs of any thread only ever write that value).
// A wrapper catches nothing and keeps nothing that needs a destructor: an error that leaves the
// native handler without returning crosses the wrapper untouched, and what the wrapper made of
// request memory goes with the request.
//
// The family tables below list every entry (a global function, or a method of a class) with its
// wrapper and the routine that wrapper calls. Every lookup key is lower case and found with its
// length counting the terminating NUL; nothing is case-folded; a function, class or method that
// the running engine lacks is skipped.
//
// When the wrappers go in and come out (the replacement setting is
// `tarvek.ext.hook_overwrite_internal_function_enabled`):
//   - a request that starts with the setting on makes sure every wrapper is in: the thread's own
//     global functions (each thread has its table) and the methods (classes every thread shares).
//     Both stay in place between requests, so the steady request start walks nothing: a thread
//     walks its functions again only when its table has gained or lost entries since its install,
//     and the methods are walked again only when they were restored meanwhile or the class table
//     changed size;
//   - a request that starts with the setting off restores the thread's own functions at once, and
//     the methods when no request started with the setting on is still running; otherwise the
//     methods are restored by the end of the last such request (a request starting with the
//     setting on before then cancels that);
//   - module shutdown restores the calling thread's functions and the methods, whatever the
//     setting says; a thread's function table goes with the thread when it detaches.
// A request started with the setting on counts itself among the process's running requests (once,
// under a lock) and gives the count back at its end whatever the setting says then. Method
// installs and restores happen under the same lock, so a request starting elsewhere never loses its
// method wrappers to another thread's restore. A request that runs with the setting off, while
// other threads' requests keep the methods wrapped, still calls them through the wrappers (the
// classes are shared; a wrapper tests only the master switches). An install over an entry that
// already holds its wrapper keeps the saved handler, so no native handler is lost.
// The family walks take the kinds of entry to walk (global functions, methods or both) so that
// the drivers can treat the two kinds apart.
// Function-entry handlers and slots are read and written with atomic loads and stores, as the
// engine reads the handler.
#ifndef TARVEK_EXTENSION_TARVEK_HANDLER_H_
#define TARVEK_EXTENSION_TARVEK_HANDLER_H_

#include <stddef.h>

#include "php.h"
#include "tarvek_dispatch.h"

// The engine's native handler.
typedef void (*tarvek_handler_func)(INTERNAL_FUNCTION_PARAMETERS);

// The family tables, one per family, in walk order. G(key, wrapper, routine) is a global function,
// M(class key, method key, wrapper, routine) a method; `wrapper` is the name after
// `tarvek_prof_handler_`, `routine` the name after `tarvek_prof_exec_`.
#define TARVEK_HANDLER_TABLE_curl(G, M)                        \
  G("curl_init", curl_init, curl_init)                         \
  G("curl_setopt", curl_setopt, curl_setopt)                   \
  G("curl_setopt_array", curl_setopt_array, curl_setopt_array) \
  G("curl_exec", curl_exec, curl_exec)                         \
  G("curl_multi_exec", curl_multi_exec, curl_multi)            \
  G("curl_multi_select", curl_multi_select, curl_multi)        \
  G("curl_multi_close", curl_multi_close, curl_multi_close)

#define TARVEK_HANDLER_TABLE_mysql(G, M)              \
  G("mysql_connect", mysql_connect, mysql_connect)    \
  G("mysql_pconnect", mysql_pconnect, mysql_pconnect) \
  G("mysql_db_query", mysql_db_query, mysql_db_query) \
  G("mysql_query", mysql_query, mysql_query)          \
  G("mysql_close", mysql_close, mysql_close)

#define TARVEK_HANDLER_TABLE_mysqli(G, M)                                                \
  G("mysqli_connect", mysqli_connect, mysqli_connect)                                    \
  G("mysqli_query", mysqli_query, mysqli_query)                                          \
  G("mysqli_real_query", mysqli_real_query, mysqli_query)                                \
  G("mysqli_real_connect", mysqli_real_connect, mysqli_real_connect)                     \
  G("mysqli_prepare", mysqli_prepare, mysqli_prepare)                                    \
  G("mysqli_execute", mysqli_exec, mysqli_exec)                                          \
  G("mysqli_execute_query", mysqli_exec_query, mysqli_exec_query)                        \
  G("mysqli_close", mysqli_close, mysqli_close)                                          \
  G("mysqli_stmt_init", mysqli_stmt_init, mysqli_stmt_init)                              \
  G("mysqli_stmt_execute", mysqli_stmt_exec, mysqli_exec)                                \
  G("mysqli_stmt_bind_param", mysqli_stmt_bind_param, mysqli_stmt_bind_param)            \
  G("mysqli_stmt_close", mysqli_stmt_close, mysqli_stmt_close)                           \
  M("mysqli", "__construct", mysqli_obj_construct, mysqli_obj_connect)                   \
  M("mysqli", "mysqli", mysqli_obj_construct1, mysqli_obj_connect)                       \
  M("mysqli", "connect", mysqli_obj_connect, mysqli_obj_connect)                         \
  M("mysqli", "real_connect", mysqli_obj_real_connect, mysqli_obj_connect)               \
  M("mysqli", "query", mysqli_obj_query, mysqli_obj_query)                               \
  M("mysqli", "real_query", mysqli_obj_real_query, mysqli_obj_query)                     \
  M("mysqli", "prepare", mysqli_obj_prepare, mysqli_obj_prepare)                         \
  M("mysqli", "execute_query", mysqli_obj_execute_query, mysqli_obj_exec_query)          \
  M("mysqli", "close", mysqli_obj_close, mysqli_obj_close)                               \
  M("mysqli_stmt", "prepare", mysqli_obj_stmt_prepare, mysqli_obj_prepare)               \
  M("mysqli_stmt", "execute", mysqli_obj_stmt_execute, mysqli_obj_stmt_exec)             \
  M("mysqli_stmt", "bind_param", mysqli_obj_stmt_bind_param, mysqli_obj_stmt_bind_param) \
  M("mysqli_stmt", "close", mysqli_obj_stmt_close, mysqli_obj_stmt_close)

#define TARVEK_HANDLER_TABLE_pdo(G, M)                                   \
  M("pdo", "__construct", pdo_construct, pdo_connect)                    \
  M("pdo", "exec", pdo_exec, pdo_query)                                  \
  M("pdo", "prepare", pdo_prepare, pdo_prepare)                          \
  M("pdo", "query", pdo_query, pdo_query)                                \
  M("pdostatement", "execute", pdo_stmt_exec, pdo_stmt_exec)             \
  M("pdostatement", "bindparam", pdo_stmt_bindparam, pdo_stmt_bindparam) \
  M("pdostatement", "bindvalue", pdo_stmt_bindvalue, pdo_stmt_bindvalue)

#define TARVEK_HANDLER_TABLE_pgsql(G, M)                            \
  G("pg_connect", pg_connect, psql_connect)                         \
  G("pg_pconnect", pg_pconnect, psql_connect)                       \
  G("pg_query", pg_query, psql_query)                               \
  G("pg_send_query", pg_send_query, psql_query)                     \
  G("pg_query_params", pg_query_params, psql_query_param)           \
  G("pg_send_query_params", pg_send_query_params, psql_query_param) \
  G("pg_prepare", pg_prepare, psql_prepare)                         \
  G("pg_send_prepare", pg_send_prepare, psql_prepare)               \
  G("pg_execute", pg_execute, psql_exec)                            \
  G("pg_send_execute", pg_send_execute, psql_exec)                  \
  G("pg_close", pg_close, psql_close)

#define TARVEK_HANDLER_TABLE_oci(G, M)                                        \
  G("oci_connect", oci_connect, oracle_connect)                               \
  G("oci_new_connect", oci_new_connect, oracle_connect)                       \
  G("oci_pconnect", oci_pconnect, oracle_connect)                             \
  G("oci_parse", oci_parse, oracle_query)                                     \
  G("oci_bind_by_name", oci_bind_by_name, oracle_bind_name)                   \
  G("oci_bind_array_by_name", oci_bind_array_by_name, oracle_bind_array_name) \
  G("oci_execute", oci_execute, oracle_exec)                                  \
  G("oci_free_statement", oci_free_statement, oracle_free_statement)          \
  G("oci_close", oci_close, oracle_close)                                     \
  G("ocilogon", ocilogon, oracle_connect)                                     \
  G("ocinlogon", ocinlogon, oracle_connect)                                   \
  G("ociplogon", ociplogon, oracle_connect)                                   \
  G("ociparse", ociparse, oracle_query)                                       \
  G("ocibindbyname", ocibindbyname, oracle_bind_name)                         \
  G("ociexecute", ociexecute, oracle_exec)                                    \
  G("ocifreestatement", ocifreestatement, oracle_free_statement)              \
  G("ocilogoff", ocilogoff, oracle_close)

#define TARVEK_HANDLER_TABLE_mssql(G, M)             \
  G("mssql_connect", mssql_connect, mssql_connect)   \
  G("mssql_pconnect", mssql_pconnect, mssql_connect) \
  G("mssql_query", mssql_query, mssql_query)         \
  G("mssql_init", mssql_init, mssql_proc)            \
  G("mssql_execute", mssql_execute, mssql_exec)      \
  G("mssql_bind", mssql_bind, mssql_bind)            \
  G("mssql_close", mssql_close, mssql_close)

#define TARVEK_HANDLER_TABLE_sqlsrv(G, M)             \
  G("sqlsrv_connect", sqlsrv_connect, sqlsrv_connect) \
  G("sqlsrv_prepare", sqlsrv_prepare, sqlsrv_prepare) \
  G("sqlsrv_execute", sqlsrv_execute, sqlsrv_exec)    \
  G("sqlsrv_query", sqlsrv_query, sqlsrv_query)       \
  G("sqlsrv_close", sqlsrv_close, sqlsrv_close)

#define TARVEK_HANDLER_TABLE_odbc(G, M)           \
  G("odbc_connect", odbc_connect, odbc_connect)   \
  G("odbc_pconnect", odbc_pconnect, odbc_connect) \
  G("odbc_do", odbc_do, odbc_query)               \
  G("odbc_exec", odbc_exec, odbc_query)           \
  G("odbc_prepare", odbc_prepare, odbc_prepare)   \
  G("odbc_execute", odbc_execute, odbc_exec)      \
  G("odbc_close", odbc_close, odbc_close)

#define TARVEK_HANDLER_TABLE_cubrid(G, M)                                 \
  G("cubrid_connect_with_url", cubrid_connect_with_url, cubrid_connect)   \
  G("cubrid_connect", cubrid_connect, cubrid_connect)                     \
  G("cubrid_pconnect_with_url", cubrid_pconnect_with_url, cubrid_connect) \
  G("cubrid_pconnect", cubrid_pconnect, cubrid_connect)                   \
  G("cubrid_prepare", cubrid_prepare, cubrid_prepare)                     \
  G("cubrid_execute", cubrid_execute, cubrid_exec)                        \
  G("cubrid_bind", cubrid_bind, cubrid_bind)                              \
  G("cubrid_close_prepare", cubrid_close_prepare, cubrid_close_prepare)   \
  G("cubrid_close_request", cubrid_close_request, cubrid_close_prepare)   \
  G("cubrid_disconnect", cubrid_disconnect, cubrid_close)

#define TARVEK_HANDLER_TABLE_phpredis(G, M)                    \
  M("redis", "connect", redis_connect, redis_connect)          \
  M("redis", "pconnect", redis_pconnect, redis_connect)        \
  M("redis", "auth", redis_auth, redis_query)                  \
  M("redis", "get", redis_get, redis_query)                    \
  M("redis", "set", redis_set, redis_query)                    \
  M("redis", "mset", redis_mset, redis_query)                  \
  M("redis", "mget", redis_mget, redis_query)                  \
  M("redis", "command", redis_command, redis_command)          \
  M("redis", "rawcommand", redis_rawcommand, redis_rawcommand) \
  M("redis", "close", redis_close, redis_close)

#define TARVEK_HANDLER_TABLE_session(G, M)   \
  G("session_start", session_start, session) \
  G("session_write_close", session_write_close, session)

#define TARVEK_HANDLER_TABLE_file(G, M)           \
  G("fopen", fopen, file)                         \
  G("fclose", fclose, fclose)                     \
  G("file", file, file)                           \
  G("file_get_contents", file_get_contents, file) \
  G("file_put_contents", file_put_contents, file)

#define TARVEK_HANDLER_TABLE_socket(G, M)             \
  G("socket_connect", socket_connect, socket_connect) \
  G("fsockopen", fsockopen, fsockopen)                \
  G("pfsockopen", pfsockopen, fsockopen)

// The families in the order the drivers walk them.
#define TARVEK_HANDLER_FAMILIES(F) \
  F(curl)                          \
  F(mysql)                         \
  F(mysqli)                        \
  F(pdo)                           \
  F(pgsql)                         \
  F(oci)                           \
  F(mssql)                         \
  F(sqlsrv)                        \
  F(odbc)                          \
  F(cubrid)                        \
  F(phpredis)                      \
  F(session)                       \
  F(file)                          \
  F(socket)

// Every wrapper with its slot. mysqli_stmt_prepare has a wrapper (routine mysqli_prepare) that no
// table names.
#define TARVEK_HANDLER_DECLARE(wrapper)                                \
  extern tarvek_handler_func tarvek_prof_handler_##wrapper##_original; \
  void tarvek_prof_handler_##wrapper(INTERNAL_FUNCTION_PARAMETERS);
#define TARVEK_HANDLER_DECLARE_G(key, wrapper, routine) TARVEK_HANDLER_DECLARE(wrapper)
#define TARVEK_HANDLER_DECLARE_M(class_key, key, wrapper, routine) TARVEK_HANDLER_DECLARE(wrapper)
#define TARVEK_HANDLER_DECLARE_FAMILY(family) \
  TARVEK_HANDLER_TABLE_##family(TARVEK_HANDLER_DECLARE_G, TARVEK_HANDLER_DECLARE_M)
TARVEK_HANDLER_FAMILIES(TARVEK_HANDLER_DECLARE_FAMILY)
TARVEK_HANDLER_DECLARE(mysqli_stmt_prepare)
#undef TARVEK_HANDLER_DECLARE_FAMILY
#undef TARVEK_HANDLER_DECLARE_M
#undef TARVEK_HANDLER_DECLARE_G
#undef TARVEK_HANDLER_DECLARE

// One entry of a family table.
struct tarvek_handler_entry {
  const char* class_key;  // lower-case class name; none for a global function
  const char* key;        // lower-case function or method name
  tarvek_handler_func wrapper;
  tarvek_handler_func* slot;
  tarvek_exec_id routine;  // the routine the wrapper calls
};

#define TARVEK_HANDLER_ENTRY_G(key, wrapper, routine)                                      \
  {nullptr, key, tarvek_prof_handler_##wrapper, &tarvek_prof_handler_##wrapper##_original, \
   TARVEK_EXEC_##routine},
#define TARVEK_HANDLER_ENTRY_M(class_key, key, wrapper, routine)                             \
  {class_key, key, tarvek_prof_handler_##wrapper, &tarvek_prof_handler_##wrapper##_original, \
   TARVEK_EXEC_##routine},
#define TARVEK_HANDLER_FAMILY_ENTRIES(family)                                        \
  inline constexpr tarvek_handler_entry tarvek_prof_handler_##family##_entries[] = { \
      TARVEK_HANDLER_TABLE_##family(TARVEK_HANDLER_ENTRY_G, TARVEK_HANDLER_ENTRY_M)};
TARVEK_HANDLER_FAMILIES(TARVEK_HANDLER_FAMILY_ENTRIES)
#undef TARVEK_HANDLER_FAMILY_ENTRIES
#undef TARVEK_HANDLER_ENTRY_M
#undef TARVEK_HANDLER_ENTRY_G

// Which entries of a family a walk takes.
enum tarvek_handler_kind {
  TARVEK_HANDLER_FUNCTIONS = 1,  // global functions (the thread's own table)
  TARVEK_HANDLER_METHODS = 2,    // methods (classes shared by every thread)
  TARVEK_HANDLER_ALL = 3,
};

// Install and restore of one family: its entries of the given kinds, in table order. The restore
// writes each entry's own slot back.
#define TARVEK_HANDLER_FAMILY_FUNCTIONS(family)                   \
  void tarvek_prof_handler_##family##_hook_methods_eg(int kinds); \
  void tarvek_prof_handler_##family##_restore_methods_eg(int kinds);
TARVEK_HANDLER_FAMILIES(TARVEK_HANDLER_FAMILY_FUNCTIONS)
#undef TARVEK_HANDLER_FAMILY_FUNCTIONS

// Request start with the replacement setting on: counts the request as running (once per
// request) and installs whatever is not in place (see above).
void tarvek_prof_handler_hook_methods_eg();
// Request start with the setting off: restores the thread's functions, and the methods unless a
// request started with the setting on is running (then the last one's end restores them).
void tarvek_prof_handler_restore_request();
// Request end, whatever the setting says: gives back the request's count, and restores the methods
// when a restore is waiting and no counted request is left.
void tarvek_prof_handler_release_request();

// The argument arrays of the wrappers (one per depth of nested wrapped calls, reused call after
// call): request start opens the thread's set; request end destroys what it made, arguments a call
// left behind included. Outside a request every wrapped call makes and frees its own array.
void tarvek_prof_handler_args_open();
void tarvek_prof_handler_args_close();

// Module shutdown: restores the calling thread's functions and the methods, and forgets every
// install.
void tarvek_prof_handler_restore_methods_eg();

// 1 when `handler` is one of the wrappers above (mysqli_stmt_prepare's included), else 0. The
// native-call hook asks it so that a call already going through a wrapper is profiled by the
// wrapper alone, not a second time by the hook. A binary search over the wrappers' addresses,
// sorted once on first use.
int tarvek_prof_handler_is_wrapper(tarvek_handler_func handler);

// Installs one global function of the executor's function table (lower-case name, looked up with
// its NUL): not found, or its handler the wrapper already, does nothing; otherwise the entry's
// handler goes to *slot and the wrapper into the entry.
void hook_global_func_eg(const char* name, tarvek_handler_func* slot, tarvek_handler_func wrapper);
// The same for a method, found through the executor's class table and the class's own functions.
void hook_class_func_eg(const char* class_name, const char* name, tarvek_handler_func* slot,
                        tarvek_handler_func wrapper);
// Writes a saved handler back into the entry; nothing when the entry is missing or `handler` none.
void restore_global_func_eg(const char* name, tarvek_handler_func handler);
void restore_class_func_eg(const char* class_name, const char* name, tarvek_handler_func handler);

#endif  // TARVEK_EXTENSION_TARVEK_HANDLER_H_
