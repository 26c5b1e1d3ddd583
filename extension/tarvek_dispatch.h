// Dispatch of intercepted native calls: the full-name hash, the enable check and the routing of a
// call by its hash to its step routine.
//
// Every intercepted call is known by the hash of its full name ("Class::method" as the engine
// spells it, or the function name; case matters). The one list below, TARVEK_DISPATCH_NAMES, gives
// each known full name with the step routine it reaches and the family switch that gates it on
// the hook road; the case constants of the lookup switch and the compile-time collision check are
// both generated from it, so matching is by hash alone with no name comparison after it.
//
// The step routines themselves live with their families. They reach the dispatch through
// `tarvek_prof_exec_table`, one slot per routine, which the families fill at module start (before
// any request thread runs); an empty slot means the routine is not there yet and the call passes
// on unprofiled.
#ifndef TARVEK_EXTENSION_TARVEK_DISPATCH_H_
#define TARVEK_EXTENSION_TARVEK_DISPATCH_H_

#include <stddef.h>
#include <stdint.h>

#include "php.h"
#include "php_tarvek.h"
#include "tarvek_meter.h"

// The engine's string hash (times 33 with addition, from 5381) over `length` bytes, each byte
// taken as a signed 8-bit value, modulo 2^64. Usable at compile time for the case constants.
constexpr uint64_t tarvek_hash_add_byte(uint64_t hash, char byte) {
  return hash * 33 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(byte)));
}

constexpr uint64_t tarvek_inline_hash_func(const char* key, size_t length) {
  uint64_t hash = 5381;
  for (; length >= 8; length -= 8, key += 8) {
    hash = tarvek_hash_add_byte(hash, key[0]);
    hash = tarvek_hash_add_byte(hash, key[1]);
    hash = tarvek_hash_add_byte(hash, key[2]);
    hash = tarvek_hash_add_byte(hash, key[3]);
    hash = tarvek_hash_add_byte(hash, key[4]);
    hash = tarvek_hash_add_byte(hash, key[5]);
    hash = tarvek_hash_add_byte(hash, key[6]);
    hash = tarvek_hash_add_byte(hash, key[7]);
  }
  for (; length > 0; --length, ++key) hash = tarvek_hash_add_byte(hash, *key);
  return hash;
}

// A step routine: the call descriptor, the call's argument array (a PHP array value, none at the
// end call), the argument count and the start flag (1 before the native call, 0 after it). Its
// result is ignored.
typedef int (*tarvek_prof_exec_func)(tarvek_func* func, zval* arg_top, int arg_count, int start);

// The step routines that names reach, by the name after `tarvek_prof_exec_`.
#define TARVEK_DISPATCH_ROUTINES(X) \
  X(curl_init)                      \
  X(curl_setopt)                    \
  X(curl_setopt_array)              \
  X(curl_exec)                      \
  X(curl_multi)                     \
  X(curl_multi_close)               \
  X(mysql_connect)                  \
  X(mysql_pconnect)                 \
  X(mysql_query)                    \
  X(mysql_db_query)                 \
  X(mysql_close)                    \
  X(mysqli_connect)                 \
  X(mysqli_real_connect)            \
  X(mysqli_query)                   \
  X(mysqli_prepare)                 \
  X(mysqli_exec)                    \
  X(mysqli_exec_query)              \
  X(mysqli_close)                   \
  X(mysqli_stmt_init)               \
  X(mysqli_stmt_bind_param)         \
  X(mysqli_stmt_close)              \
  X(mysqli_obj_connect)             \
  X(mysqli_obj_query)               \
  X(mysqli_obj_prepare)             \
  X(mysqli_obj_exec_query)          \
  X(mysqli_obj_close)               \
  X(mysqli_obj_stmt_init)           \
  X(mysqli_obj_stmt_bind_param)     \
  X(mysqli_obj_stmt_exec)           \
  X(mysqli_obj_stmt_close)          \
  X(pdo_connect)                    \
  X(pdo_query)                      \
  X(pdo_prepare)                    \
  X(pdo_stmt_exec)                  \
  X(pdo_stmt_bindparam)             \
  X(pdo_stmt_bindvalue)             \
  X(psql_connect)                   \
  X(psql_query)                     \
  X(psql_query_param)               \
  X(psql_prepare)                   \
  X(psql_exec)                      \
  X(psql_close)                     \
  X(oracle_connect)                 \
  X(oracle_query)                   \
  X(oracle_bind_name)               \
  X(oracle_bind_array_name)         \
  X(oracle_exec)                    \
  X(oracle_free_statement)          \
  X(oracle_close)                   \
  X(mssql_connect)                  \
  X(mssql_query)                    \
  X(mssql_proc)                     \
  X(mssql_exec)                     \
  X(mssql_bind)                     \
  X(mssql_close)                    \
  X(sqlsrv_connect)                 \
  X(sqlsrv_prepare)                 \
  X(sqlsrv_exec)                    \
  X(sqlsrv_query)                   \
  X(sqlsrv_close)                   \
  X(odbc_connect)                   \
  X(odbc_query)                     \
  X(odbc_prepare)                   \
  X(odbc_exec)                      \
  X(odbc_close)                     \
  X(cubrid_connect)                 \
  X(cubrid_prepare)                 \
  X(cubrid_exec)                    \
  X(cubrid_bind)                    \
  X(cubrid_close_prepare)           \
  X(cubrid_close)                   \
  X(redis_connect)                  \
  X(redis_query)                    \
  X(redis_command)                  \
  X(redis_rawcommand)               \
  X(redis_close)                    \
  X(session)                        \
  X(file)                           \
  X(fclose)                         \
  X(socket_connect)                 \
  X(fsockopen)

// Slots of `tarvek_prof_exec_table`: one per routine above, then the default routine
// (`tarvek_prof_internal_method`) that takes names outside the list while
// `tarvek.profile_internal_method_enabled` is on. `TARVEK_EXEC_none` marks a listed name that has
// no routine of its own and goes the default way.
// clang-format off
enum tarvek_exec_id {
  TARVEK_EXEC_none = -1,
#define TARVEK_EXEC_ID(routine) TARVEK_EXEC_##routine,
  TARVEK_DISPATCH_ROUTINES(TARVEK_EXEC_ID)
#undef TARVEK_EXEC_ID
  TARVEK_EXEC_internal_method,
  TARVEK_EXEC_COUNT
};
// clang-format on

// The family switch that the enable check reads for a name; `none`: never a profiled function.
enum tarvek_switch_id {
  TARVEK_SWITCH_none,
  TARVEK_SWITCH_sql,      // tarvek.ext.profile_sql_enabled
  TARVEK_SWITCH_httpc,    // tarvek.ext.profile_httpc_enabled
  TARVEK_SWITCH_socket,   // tarvek.ext.profile_socket_enabled
  TARVEK_SWITCH_file,     // tarvek.profile_file_enabled
  TARVEK_SWITCH_session,  // tarvek.profile_session_enabled
};

// Every known full name: X(full name, routine, switch). Redis::auth and mysqli::connect are
// wrapped on the other road but have neither a routine nor a switch here: they are listed only so
// that the collision check covers every name a call can carry, and take the default way.
#define TARVEK_DISPATCH_NAMES(X)                                \
  X("curl_init", curl_init, httpc)                              \
  X("curl_setopt", curl_setopt, httpc)                          \
  X("curl_setopt_array", curl_setopt_array, httpc)              \
  X("curl_exec", curl_exec, httpc)                              \
  X("curl_multi_exec", curl_multi, httpc)                       \
  X("curl_multi_select", curl_multi, httpc)                     \
  X("curl_multi_close", curl_multi_close, httpc)                \
  X("curl_multi_remove_handle", none, httpc)                    \
  X("mysql_connect", mysql_connect, sql)                        \
  X("mysql_pconnect", mysql_pconnect, sql)                      \
  X("mysql_query", mysql_query, sql)                            \
  X("mysql_db_query", mysql_db_query, sql)                      \
  X("mysql_close", mysql_close, sql)                            \
  X("mysqli_connect", mysqli_connect, sql)                      \
  X("mysqli_real_connect", mysqli_real_connect, sql)            \
  X("mysqli_query", mysqli_query, sql)                          \
  X("mysqli_real_query", mysqli_query, sql)                     \
  X("mysqli_prepare", mysqli_prepare, sql)                      \
  X("mysqli_stmt_prepare", mysqli_prepare, sql)                 \
  X("mysqli_execute", mysqli_exec, sql)                         \
  X("mysqli_stmt_execute", mysqli_exec, sql)                    \
  X("mysqli_execute_query", mysqli_exec_query, sql)             \
  X("mysqli_close", mysqli_close, sql)                          \
  X("mysqli_stmt_init", mysqli_stmt_init, sql)                  \
  X("mysqli_stmt_bind_param", mysqli_stmt_bind_param, sql)      \
  X("mysqli_stmt_close", mysqli_stmt_close, sql)                \
  X("mysqli::__construct", mysqli_obj_connect, sql)             \
  X("mysqli::mysqli", mysqli_obj_connect, sql)                  \
  X("mysqli::real_connect", mysqli_obj_connect, sql)            \
  X("mysqli::query", mysqli_obj_query, sql)                     \
  X("mysqli::real_query", mysqli_obj_query, sql)                \
  X("mysqli::prepare", mysqli_obj_prepare, sql)                 \
  X("mysqli_stmt::prepare", mysqli_obj_prepare, sql)            \
  X("mysqli::execute_query", mysqli_obj_exec_query, sql)        \
  X("mysqli::close", mysqli_obj_close, sql)                     \
  X("mysqli::connect", none, none)                              \
  X("mysqli::stmt_init", mysqli_obj_stmt_init, sql)             \
  X("mysqli_stmt::bind_param", mysqli_obj_stmt_bind_param, sql) \
  X("mysqli_stmt::execute", mysqli_obj_stmt_exec, sql)          \
  X("mysqli_stmt::close", mysqli_obj_stmt_close, sql)           \
  X("PDO::__construct", pdo_connect, sql)                       \
  X("PDO::exec", pdo_query, sql)                                \
  X("PDO::query", pdo_query, sql)                               \
  X("PDO::prepare", pdo_prepare, sql)                           \
  X("PDOStatement::execute", pdo_stmt_exec, sql)                \
  X("PDOStatement::bindParam", pdo_stmt_bindparam, sql)         \
  X("PDOStatement::bindValue", pdo_stmt_bindvalue, sql)         \
  X("pg_connect", psql_connect, sql)                            \
  X("pg_pconnect", psql_connect, sql)                           \
  X("pg_query", psql_query, sql)                                \
  X("pg_send_query", psql_query, sql)                           \
  X("pg_query_params", psql_query_param, sql)                   \
  X("pg_send_query_params", psql_query_param, sql)              \
  X("pg_prepare", psql_prepare, sql)                            \
  X("pg_send_prepare", psql_prepare, sql)                       \
  X("pg_execute", psql_exec, sql)                               \
  X("pg_send_execute", psql_exec, sql)                          \
  X("pg_close", psql_close, sql)                                \
  X("oci_connect", oracle_connect, sql)                         \
  X("oci_new_connect", oracle_connect, sql)                     \
  X("oci_pconnect", oracle_connect, sql)                        \
  X("ocilogon", oracle_connect, sql)                            \
  X("ocinlogon", oracle_connect, sql)                           \
  X("ociplogon", oracle_connect, sql)                           \
  X("oci_parse", oracle_query, sql)                             \
  X("ociparse", oracle_query, sql)                              \
  X("oci_bind_by_name", oracle_bind_name, sql)                  \
  X("ocibindbyname", oracle_bind_name, sql)                     \
  X("oci_bind_array_by_name", oracle_bind_array_name, sql)      \
  X("oci_execute", oracle_exec, sql)                            \
  X("ociexecute", oracle_exec, sql)                             \
  X("oci_free_statement", oracle_free_statement, sql)           \
  X("ocifreestatement", oracle_free_statement, sql)             \
  X("oci_close", oracle_close, sql)                             \
  X("ocilogoff", oracle_close, sql)                             \
  X("mssql_connect", mssql_connect, sql)                        \
  X("mssql_pconnect", mssql_connect, sql)                       \
  X("mssql_query", mssql_query, sql)                            \
  X("mssql_init", mssql_proc, sql)                              \
  X("mssql_execute", mssql_exec, sql)                           \
  X("mssql_bind", mssql_bind, sql)                              \
  X("mssql_close", mssql_close, sql)                            \
  X("sqlsrv_connect", sqlsrv_connect, sql)                      \
  X("sqlsrv_prepare", sqlsrv_prepare, sql)                      \
  X("sqlsrv_execute", sqlsrv_exec, sql)                         \
  X("sqlsrv_query", sqlsrv_query, sql)                          \
  X("sqlsrv_close", sqlsrv_close, sql)                          \
  X("odbc_connect", odbc_connect, sql)                          \
  X("odbc_pconnect", odbc_connect, sql)                         \
  X("odbc_do", odbc_query, sql)                                 \
  X("odbc_exec", odbc_query, sql)                               \
  X("odbc_prepare", odbc_prepare, sql)                          \
  X("odbc_execute", odbc_exec, sql)                             \
  X("odbc_close", odbc_close, sql)                              \
  X("cubrid_connect", cubrid_connect, sql)                      \
  X("cubrid_connect_with_url", cubrid_connect, sql)             \
  X("cubrid_pconnect", cubrid_connect, sql)                     \
  X("cubrid_pconnect_with_url", cubrid_connect, sql)            \
  X("cubrid_prepare", cubrid_prepare, none)                     \
  X("cubrid_execute", cubrid_exec, none)                        \
  X("cubrid_bind", cubrid_bind, sql)                            \
  X("cubrid_close_prepare", cubrid_close_prepare, sql)          \
  X("cubrid_close_request", cubrid_close_prepare, sql)          \
  X("cubrid_disconnect", cubrid_close, sql)                     \
  X("Redis::connect", redis_connect, sql)                       \
  X("Redis::pconnect", redis_connect, sql)                      \
  X("Redis::get", redis_query, sql)                             \
  X("Redis::set", redis_query, sql)                             \
  X("Redis::mget", redis_query, sql)                            \
  X("Redis::mset", redis_query, sql)                            \
  X("Redis::command", redis_command, sql)                       \
  X("Redis::rawcommand", redis_rawcommand, sql)                 \
  X("Redis::close", redis_close, sql)                           \
  X("Redis::auth", none, none)                                  \
  X("session_start", session, session)                          \
  X("session_write_close", session, session)                    \
  X("fopen", file, file)                                        \
  X("file", file, file)                                         \
  X("file_get_contents", file, file)                            \
  X("file_put_contents", file, file)                            \
  X("fclose", fclose, file)                                     \
  X("socket_connect", socket_connect, socket)                   \
  X("fsockopen", fsockopen, socket)                             \
  X("pfsockopen", fsockopen, socket)

// One known name with its hash taken at compile time.
struct tarvek_dispatch_name {
  const char* full_name;
  uint64_t hash;
  tarvek_exec_id routine;
  tarvek_switch_id flag;
};

#define TARVEK_DISPATCH_NAME_ENTRY(name, routine, flag)                          \
  {name, tarvek_inline_hash_func(name, sizeof(name) - 1), TARVEK_EXEC_##routine, \
   TARVEK_SWITCH_##flag},
inline constexpr tarvek_dispatch_name tarvek_dispatch_names[] = {
    TARVEK_DISPATCH_NAMES(TARVEK_DISPATCH_NAME_ENTRY)};
#undef TARVEK_DISPATCH_NAME_ENTRY

// Matching is by hash alone, so no two known names may share one.
constexpr bool tarvek_dispatch_hashes_distinct() {
  constexpr size_t count = sizeof(tarvek_dispatch_names) / sizeof(tarvek_dispatch_names[0]);
  for (size_t i = 0; i < count; ++i) {
    for (size_t j = i + 1; j < count; ++j) {
      if (tarvek_dispatch_names[i].hash == tarvek_dispatch_names[j].hash) return false;
    }
  }
  return true;
}
static_assert(tarvek_dispatch_hashes_distinct(), "two dispatch names share a hash");

// The routine of each slot; an empty slot passes the call on unprofiled. Filled at module start.
extern tarvek_prof_exec_func tarvek_prof_exec_table[TARVEK_EXEC_COUNT];

// The known name of a hash (its routine and switch), or none.
const tarvek_dispatch_name* tarvek_dispatch_find(uint64_t hash);

// 1 when the call is a profiled function under the current switches: the three master switches
// are on and the name's family switch is on. No descriptor, no full name or an unknown name: 0.
// The start flag does not change the answer.
int tarvek_profile_enable(const tarvek_func* func, int start);

// Sends the call to its step routine by hash, with the four arguments unchanged; a name outside
// the list goes to the default routine while `tarvek.profile_internal_method_enabled` is on. A
// start call counts in the request's `prof_ifunc_count`, matched or not. 0 when there is no
// descriptor or no full name, else 1.
int tarvek_prof_internal(tarvek_func* func, zval* arg_top, int arg_count, int start);

#endif  // TARVEK_EXTENSION_TARVEK_DISPATCH_H_
