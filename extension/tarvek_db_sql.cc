#include "tarvek_db_sql.h"

#include <string.h>
#include <strings.h>

#include "contract/connection_mask.h"
#include "tarvek_db_error.h"
#include "tarvek_dispatch.h"
#include "tarvek_meter.h"
#include "tarvek_registry.h"
#include "tarvek_shm.h"
#include "tarvek_value.h"
#include "tarvek_writer.h"

namespace {

// ---- Request record ----------------------------------------------------------------------------

tarvek_sql_step& SqlStep() { return TARVEK_REQ(sql_step); }

void FreeText(char** text) {
  if (*text != nullptr) efree(*text);
  *text = nullptr;
}

bool HasArgs(zval* arg_top, int arg_count) {
  return arg_top != nullptr && Z_TYPE_P(arg_top) == IS_ARRAY && arg_count >= 1;
}

HashTable* ArgTable(zval* arg_top) {
  return arg_top != nullptr && Z_TYPE_P(arg_top) == IS_ARRAY ? Z_ARRVAL_P(arg_top) : nullptr;
}

void ReportSql(int start) {
  if (TARVEK_G(shm_enabled)) tarvek_shm_control(start, TARVEK_STAT_SQL);
}

int64_t ClassObject(const tarvek_func* func) { return func != nullptr ? func->class_object : 0; }

// ---- Connection texts of a statement -----------------------------------------------------------

// Key of the argument: the exact connection, else the newest of the type.
void KeyOfArg(tarvek_func* func, zval* arg_top, int position, int32_t db_type) {
  tarvek_prof_sql_step(tarvek_zval_set_resource(func, ArgTable(arg_top), position), db_type);
}

// Key of the argument when above 0; else the newest of the type (`newest`) or kept.
void KeyOfArgIfAbove0(tarvek_func* func, zval* arg_top, int position, int32_t db_type,
                      bool newest) {
  const int64_t key = tarvek_zval_set_resource(func, ArgTable(arg_top), position);
  if (key > 0) {
    tarvek_prof_sql_step(key, db_type);
  } else if (newest) {
    tarvek_prof_sql_step_db_type(db_type);
  }
}

// Key of the argument's object handle when it is an object (then also the call's z_resource);
// else kept.
void ObjectKeyOfArg(tarvek_func* func, zval* arg_top, int position, int32_t db_type) {
  const zval* arg = tarvek_prof_arg(arg_top, position);
  if (arg == nullptr || Z_TYPE_P(arg) != IS_OBJECT) return;
  tarvek_prof_sql_step(tarvek_zval_set_resource(func, ArgTable(arg_top), position), db_type);
}

// The connection of a mysqli method (code 20, the object value it runs on). An object that the
// procedural functions registered by its handle instead (code 22: a link of mysqli_connect, a
// statement of mysqli_stmt_init) names its own connection before the newest of code 20 is taken:
// scripts mix both forms on one object, and the newest object connection may be another database.
void MysqliMethodStep(const tarvek_func* func) {
  const int64_t key = ClassObject(func);
  if (tarvek_db_con_find(key, TARVEK_DB_MYSQLI) == nullptr && func != nullptr &&
      func->object != nullptr && Z_TYPE_P(func->object) == IS_OBJECT) {
    const int64_t handle = tarvek_zval_object_key(func->object);
    if (tarvek_db_con_find(handle, TARVEK_DB_MYSQLI_FN) != nullptr) {
      tarvek_prof_sql_step(handle, TARVEK_DB_MYSQLI_FN);
      return;
    }
  }
  tarvek_prof_sql_step(key, TARVEK_DB_MYSQLI);
}

void AttachIfEnabled(zval* params) {
  if (TARVEK_G(profile_sql_param_enabled)) tarvek_prof_sql_attach_param(params);
}

// ---- Redis command texts -----------------------------------------------------------------------

bool IsWord(const zval* value, const char* word) {
  return value != nullptr && Z_TYPE_P(value) == IS_STRING &&
         static_cast<size_t>(Z_STRLEN_P(value)) == strlen(word) &&
         strncasecmp(Z_STRVAL_P(value), word, strlen(word)) == 0;
}

// The arguments of a command whose first argument names it: AUTH writes that word alone, HELLO
// drops the two values (user name and password) after its AUTH; anything else writes every
// argument.
void AppendCommandArgs(smart_str* text, HashTable* args) {
  zval* first = nullptr;
  void* data = nullptr;
  if (zend_hash_index_find(args, 0, &data) == SUCCESS) first = *static_cast<zval**>(data);
  const bool auth = IsWord(first, "AUTH");
  const bool hello = IsWord(first, "HELLO");
  if (!auth && !hello) {
    tarvek_smart_str_zval_array(text, args);
    return;
  }
  HashPosition pos;
  int written = 0;
  int skip = 0;
  for (zend_hash_internal_pointer_reset_ex(args, &pos);
       zend_hash_get_current_data_ex(args, &data, &pos) == SUCCESS;
       zend_hash_move_forward_ex(args, &pos)) {
    zval* value = *static_cast<zval**>(data);
    if (skip > 0) {
      --skip;
      continue;
    }
    if (written > 0) smart_str_appendc(text, ',');
    tarvek_smart_str_zval_p(text, value);
    ++written;
    if (auth) break;
    if (written > 1 && IsWord(value, "AUTH")) skip = 2;
  }
}

// full name "(" arguments ")"; Redis::auth writes no argument.
int RedisRoutine(tarvek_func* func, zval* arg_top, int arg_count, int start, bool command) {
  if (!start) {
    tarvek_prof_sql_exec_end(func, TARVEK_DB_REDIS);
    return 1;
  }
  tarvek_prof_sql_exec_start(func);
  if (!HasArgs(arg_top, arg_count)) return 0;
  tarvek_sql_step& step = SqlStep();
  FreeText(&step.sql);
  smart_str text = {nullptr, 0, 0};
  smart_str_appends(&text, func != nullptr && func->full_name != nullptr ? func->full_name : "");
  smart_str_appendc(&text, '(');
  const bool is_auth =
      func != nullptr && func->name != nullptr && strcasecmp(func->name, "auth") == 0;
  if (!is_auth) {
    if (command) {
      AppendCommandArgs(&text, Z_ARRVAL_P(arg_top));
    } else {
      tarvek_smart_str_zval_array(&text, Z_ARRVAL_P(arg_top));
    }
  }
  smart_str_appendc(&text, ')');
  smart_str_0(&text);
  step.sql = text.c;
  tarvek_prof_sql_step(ClassObject(func), TARVEK_DB_REDIS);
  return 1;
}

// ---- Prepares
// ------------------------------------------------------------------------------------

// Start call of a prepare: the state report and `result_flag`; false when there are no arguments.
bool PrepareStart(tarvek_func* func, zval* arg_top, int arg_count) {
  ReportSql(1);
  if (func != nullptr) func->result_flag = 1;
  return HasArgs(arg_top, arg_count);
}

int PrepareEnd(tarvek_func* func, int32_t db_type) {
  ReportSql(0);
  tarvek_prof_sql_result_false(func, db_type);
  return 1;
}

}  // namespace

// ---- Shared rules ------------------------------------------------------------------------------

std::string tarvek_db_mask_connection(std::string_view text) {
  return tarvek::contract::HidePasswords(text);
}

char* tarvek_db_con_str_from_zval(const zval* value) {
  if (value == nullptr || Z_TYPE_P(value) != IS_STRING) return nullptr;
  // The engine's texts are counted; the stored text is read up to its first NUL, as every
  // reader of the record does.
  const char* raw = Z_STRVAL_P(value);
  const std::string masked =
      tarvek_db_mask_connection(std::string_view(raw, strnlen(raw, Z_STRLEN_P(value))));
  return estrndup(masked.data(), static_cast<uint>(masked.size()));
}

char* tarvek_prof_sql_param_str(HashTable* params) {
  if (params == nullptr) return nullptr;
  smart_str text = {nullptr, 0, 0};
  tarvek_smart_str_limit_zval_array(&text, params, kTarvekSqlParamItems, kTarvekSqlParamValueMax);
  if (text.len == 0) {
    smart_str_free(&text);
    return nullptr;
  }
  smart_str_0(&text);
  return text.c;
}

int tarvek_prof_sql_attach_param(zval* params) {
  if (params == nullptr || Z_TYPE_P(params) != IS_ARRAY) return 0;
  tarvek_sql_step& step = SqlStep();
  char* text = tarvek_prof_sql_param_str(Z_ARRVAL_P(params));
  FreeText(&step.param_str);
  step.param_str = text;
  step.param_flag = 1;
  step.param_type = 0;
  return 1;
}

void tarvek_prof_sql_clear_param() {
  tarvek_sql_step& step = SqlStep();
  FreeText(&step.param_str);
  step.param_flag = 0;
  step.param_type = 0;
}

void tarvek_prof_sql_exec_start(tarvek_func* func) {
  ReportSql(1);
  if (TARVEK_G(profile_sql_resource_enabled)) {
    tarvek_prof_res_start_all(&SqlStep().res);
  } else {
    tarvek_prof_res_start(&SqlStep().res);
  }
  if (func != nullptr) func->result_flag = 1;
}

void tarvek_prof_sql_exec_end(tarvek_func* func, int32_t db_type) {
  ReportSql(0);
  if (TARVEK_G(profile_sql_resource_enabled)) {
    tarvek_prof_res_end_all(&SqlStep().res);
  } else {
    tarvek_prof_res_end(&SqlStep().res);
  }
  tarvek_prof_sql_result_false(func, db_type);
  tarvek_socket_send_type(PACKET_DB_SQL);
  // The step is written: its parameters must not travel with the next one.
  tarvek_prof_sql_clear_param();
}

void tarvek_prof_sql_set_sql(const zval* value) {
  tarvek_sql_step& step = SqlStep();
  FreeText(&step.sql);
  if (value != nullptr && Z_TYPE_P(value) == IS_STRING) {
    step.sql = estrndup(Z_STRVAL_P(value), static_cast<uint>(Z_STRLEN_P(value)));
  }
}

zval* tarvek_prof_arg(zval* arg_top, int position) {
  HashTable* args = ArgTable(arg_top);
  void* data = nullptr;
  if (args == nullptr || position < 0 ||
      zend_hash_index_find(args, static_cast<ulong>(position), &data) != SUCCESS) {
    return nullptr;
  }
  return *static_cast<zval**>(data);
}

// ---- Queries -----------------------------------------------------------------------------------

int tarvek_prof_exec_mysql_query(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return tarvek_prof_sql_exec_end(func, TARVEK_DB_MYSQL), 1;
  tarvek_prof_sql_exec_start(func);
  if (!HasArgs(arg_top, arg_count)) return 0;
  tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 0));
  if (arg_count >= 2) {
    KeyOfArg(func, arg_top, 1, TARVEK_DB_MYSQL);
  } else {
    tarvek_prof_sql_step_db_type(TARVEK_DB_MYSQL);
  }
  return 1;
}

int tarvek_prof_exec_mysql_db_query(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return tarvek_prof_sql_exec_end(func, TARVEK_DB_MYSQL), 1;
  tarvek_prof_sql_exec_start(func);
  if (!HasArgs(arg_top, arg_count)) return 0;
  tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 1));
  if (arg_count >= 3) {
    KeyOfArg(func, arg_top, 2, TARVEK_DB_MYSQL);
  } else {
    tarvek_prof_sql_step_db_type(TARVEK_DB_MYSQL);
  }
  return 1;
}

int tarvek_prof_exec_mysqli_query(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return tarvek_prof_sql_exec_end(func, TARVEK_DB_MYSQLI_FN), 1;
  tarvek_prof_sql_exec_start(func);
  if (!HasArgs(arg_top, arg_count)) return 0;
  tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 1));
  ObjectKeyOfArg(func, arg_top, 0, TARVEK_DB_MYSQLI_FN);
  return 1;
}

int tarvek_prof_exec_mysqli_obj_query(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return tarvek_prof_sql_exec_end(func, TARVEK_DB_MYSQLI), 1;
  tarvek_prof_sql_exec_start(func);
  if (!HasArgs(arg_top, arg_count)) return 0;
  tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 0));
  MysqliMethodStep(func);
  return 1;
}

int tarvek_prof_exec_pdo_query(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return tarvek_prof_sql_exec_end(func, TARVEK_DB_PDO), 1;
  tarvek_prof_sql_exec_start(func);
  if (!HasArgs(arg_top, arg_count)) return 0;
  tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 0));
  tarvek_prof_sql_step(ClassObject(func), TARVEK_DB_PDO);
  return 1;
}

int tarvek_prof_exec_psql_query(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return tarvek_prof_sql_exec_end(func, TARVEK_DB_PGSQL), 1;
  tarvek_prof_sql_exec_start(func);
  if (!HasArgs(arg_top, arg_count)) return 0;
  if (arg_count >= 2) {
    tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 1));
    KeyOfArgIfAbove0(func, arg_top, 0, TARVEK_DB_PGSQL, /*newest=*/true);
  } else {
    tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 0));
    tarvek_prof_sql_step_db_type(TARVEK_DB_PGSQL);
  }
  return 1;
}

int tarvek_prof_exec_mssql_query(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return tarvek_prof_sql_exec_end(func, TARVEK_DB_MSSQL), 1;
  tarvek_prof_sql_exec_start(func);
  if (!HasArgs(arg_top, arg_count)) return 0;
  tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 0));
  if (arg_count >= 2) {
    KeyOfArg(func, arg_top, 1, TARVEK_DB_MSSQL);
  } else {
    tarvek_prof_sql_step_db_type(TARVEK_DB_MSSQL);
  }
  return 1;
}

int tarvek_prof_exec_odbc_query(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return tarvek_prof_sql_exec_end(func, TARVEK_DB_ODBC), 1;
  tarvek_prof_sql_exec_start(func);
  if (!HasArgs(arg_top, arg_count)) return 0;
  tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 1));
  KeyOfArgIfAbove0(func, arg_top, 0, TARVEK_DB_ODBC, /*newest=*/false);
  return 1;
}

int tarvek_prof_exec_redis_query(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  return RedisRoutine(func, arg_top, arg_count, start, /*command=*/false);
}

int tarvek_prof_exec_redis_command(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  return RedisRoutine(func, arg_top, arg_count, start, /*command=*/true);
}

int tarvek_prof_exec_redis_rawcommand(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  return RedisRoutine(func, arg_top, arg_count, start, /*command=*/true);
}

// ---- Queries with their parameters in the call -------------------------------------------------

int tarvek_prof_exec_odbc_exec(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return tarvek_prof_sql_exec_end(func, TARVEK_DB_ODBC), 1;
  tarvek_prof_sql_exec_start(func);
  if (!HasArgs(arg_top, arg_count)) return 0;
  AttachIfEnabled(tarvek_prof_arg(arg_top, 1));
  return 1;
}

int tarvek_prof_exec_psql_exec(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return tarvek_prof_sql_exec_end(func, TARVEK_DB_PGSQL), 1;
  tarvek_prof_sql_exec_start(func);
  if (!HasArgs(arg_top, arg_count)) return 0;
  if (arg_count >= 3) {
    const zval* link = tarvek_prof_arg(arg_top, 0);
    if (link != nullptr && Z_TYPE_P(link) == IS_RESOURCE) {
      tarvek_zval_set_resource(func, ArgTable(arg_top), 0);
    }
  }
  AttachIfEnabled(tarvek_prof_arg(arg_top, arg_count >= 3 ? 2 : 1));
  return 1;
}

int tarvek_prof_exec_psql_query_param(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return tarvek_prof_sql_exec_end(func, TARVEK_DB_PGSQL), 1;
  tarvek_prof_sql_exec_start(func);
  if (!HasArgs(arg_top, arg_count)) return 0;
  if (arg_count >= 3) {
    tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 1));
    KeyOfArgIfAbove0(func, arg_top, 0, TARVEK_DB_PGSQL, /*newest=*/true);
    AttachIfEnabled(tarvek_prof_arg(arg_top, 2));
  } else {
    tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 0));
    tarvek_prof_sql_step_db_type(TARVEK_DB_PGSQL);
    AttachIfEnabled(tarvek_prof_arg(arg_top, 1));
  }
  return 1;
}

int tarvek_prof_exec_sqlsrv_query(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return tarvek_prof_sql_exec_end(func, TARVEK_DB_SQLSRV), 1;
  tarvek_prof_sql_exec_start(func);
  if (!HasArgs(arg_top, arg_count)) return 0;
  tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 1));
  KeyOfArgIfAbove0(func, arg_top, 0, TARVEK_DB_SQLSRV, /*newest=*/false);
  AttachIfEnabled(tarvek_prof_arg(arg_top, 2));
  return 1;
}

int tarvek_prof_exec_mysqli_exec_query(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return tarvek_prof_sql_exec_end(func, TARVEK_DB_MYSQLI_FN), 1;
  tarvek_prof_sql_exec_start(func);
  // The SQL text goes before the test for arguments: a call without them sends no SQL text.
  FreeText(&SqlStep().sql);
  if (!HasArgs(arg_top, arg_count)) return 0;
  tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 1));
  ObjectKeyOfArg(func, arg_top, 0, TARVEK_DB_MYSQLI_FN);
  if (arg_count >= 3) AttachIfEnabled(tarvek_prof_arg(arg_top, 2));
  return 1;
}

int tarvek_prof_exec_mysqli_obj_exec_query(tarvek_func* func, zval* arg_top, int arg_count,
                                           int start) {
  if (!start) return tarvek_prof_sql_exec_end(func, TARVEK_DB_MYSQLI), 1;
  tarvek_prof_sql_exec_start(func);
  if (!HasArgs(arg_top, arg_count)) return 0;
  tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 0));
  MysqliMethodStep(func);
  if (arg_count >= 2) AttachIfEnabled(tarvek_prof_arg(arg_top, 1));
  return 1;
}

// ---- Prepares ----------------------------------------------------------------------------------

int tarvek_prof_exec_pdo_prepare(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return PrepareEnd(func, TARVEK_DB_PDO);
  if (!PrepareStart(func, arg_top, arg_count)) return 0;
  tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 0));
  tarvek_prof_sql_step(ClassObject(func), TARVEK_DB_PDO);
  return 1;
}

int tarvek_prof_exec_mysqli_prepare(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return PrepareEnd(func, TARVEK_DB_MYSQLI_FN);
  if (!PrepareStart(func, arg_top, arg_count)) return 0;
  tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 1));
  ObjectKeyOfArg(func, arg_top, 0, TARVEK_DB_MYSQLI_FN);
  return 1;
}

int tarvek_prof_exec_mysqli_obj_prepare(tarvek_func* func, zval* arg_top, int arg_count,
                                        int start) {
  if (!start) return PrepareEnd(func, TARVEK_DB_MYSQLI);
  if (!PrepareStart(func, arg_top, arg_count)) return 0;
  tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 0));
  MysqliMethodStep(func);
  return 1;
}

int tarvek_prof_exec_odbc_prepare(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return PrepareEnd(func, TARVEK_DB_ODBC);
  if (!PrepareStart(func, arg_top, arg_count)) return 0;
  tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 1));
  KeyOfArgIfAbove0(func, arg_top, 0, TARVEK_DB_ODBC, /*newest=*/false);
  return 1;
}

int tarvek_prof_exec_cubrid_prepare(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return PrepareEnd(func, TARVEK_DB_CUBRID);
  if (!PrepareStart(func, arg_top, arg_count)) return 0;
  tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 1));
  KeyOfArgIfAbove0(func, arg_top, 0, TARVEK_DB_CUBRID, /*newest=*/false);
  return 1;
}

int tarvek_prof_exec_oracle_query(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return PrepareEnd(func, TARVEK_DB_OCI8);
  if (!PrepareStart(func, arg_top, arg_count)) return 0;
  tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 1));
  KeyOfArgIfAbove0(func, arg_top, 0, TARVEK_DB_OCI8, /*newest=*/true);
  return 1;
}

int tarvek_prof_exec_mssql_proc(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return PrepareEnd(func, TARVEK_DB_MSSQL);
  if (!PrepareStart(func, arg_top, arg_count)) return 0;
  tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 0));
  if (arg_count >= 2) {
    KeyOfArg(func, arg_top, 1, TARVEK_DB_MSSQL);
  } else {
    tarvek_prof_sql_step_db_type(TARVEK_DB_MSSQL);
  }
  return 1;
}

int tarvek_prof_exec_psql_prepare(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return PrepareEnd(func, TARVEK_DB_PGSQL);
  if (!PrepareStart(func, arg_top, arg_count)) return 0;
  if (arg_count >= 3) {
    tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 2));
    KeyOfArgIfAbove0(func, arg_top, 0, TARVEK_DB_PGSQL, /*newest=*/true);
  } else {
    tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 1));
    tarvek_prof_sql_step_db_type(TARVEK_DB_PGSQL);
  }
  return 1;
}

// The parameter array of sqlsrv_prepare is stored under the connection's key while the prepare
// runs (the statement is not known yet; the connection's key waits in the descriptor's
// `class_object`), then moved to the statement the prepare returned, where sqlsrv_execute finds it.
int tarvek_prof_exec_sqlsrv_prepare(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) {
    PrepareEnd(func, TARVEK_DB_SQLSRV);
    if (!TARVEK_G(profile_sql_param_enabled) || func == nullptr || !func->result_flag ||
        func->result == nullptr) {
      return 1;
    }
    const int64_t link = func->class_object;
    const int64_t statement = tarvek_zval_get_resource(func->result);
    if (statement < 1 || statement == link) return 1;
    tarvek_stmt_param* list = tarvek_stmt_param_find(link, TARVEK_DB_SQLSRV);
    if (list == nullptr) return 1;
    // The connection's entry goes first, its values held across the move, so that storing the
    // statement's list in a full registry cannot evict another statement's list in its place.
    zval* values = list->args;
    Z_ADDREF_P(values);
    tarvek_stmt_param_remove(link, TARVEK_DB_SQLSRV);
    tarvek_stmt_param_add_array(statement, TARVEK_DB_SQLSRV, Z_ARRVAL_P(values), 0, -1);
    zval_ptr_dtor(&values);
    return 1;
  }
  if (!PrepareStart(func, arg_top, arg_count)) return 0;
  tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 1));
  const int64_t link = tarvek_zval_set_resource(func, ArgTable(arg_top), 0);
  if (link > 0) {
    tarvek_prof_sql_step(link, TARVEK_DB_SQLSRV);
    if (func != nullptr) func->class_object = link;
  }
  zval* params = tarvek_prof_arg(arg_top, 2);
  if (TARVEK_G(profile_sql_param_enabled) && params != nullptr && Z_TYPE_P(params) == IS_ARRAY) {
    tarvek_stmt_param_add_array(link, TARVEK_DB_SQLSRV, Z_ARRVAL_P(params), 0, -1);
  }
  return 1;
}

// ---- Routines nothing reaches ------------------------------------------------------------------

int tarvek_prof_exec_mysql_fetch_array(tarvek_func*, zval*, int, int) { return 1; }
int tarvek_prof_exec_mysql_fetch_assoc(tarvek_func*, zval*, int, int) { return 1; }
int tarvek_prof_exec_mysql_fetch_object(tarvek_func*, zval*, int, int) { return 1; }
int tarvek_prof_exec_mysql_fetch_row(tarvek_func*, zval*, int, int) { return 1; }

void tarvek_db_sql_register(void) {
#define TARVEK_DB_SQL_REGISTER(routine)                                                         \
  __atomic_store_n(&tarvek_prof_exec_table[TARVEK_EXEC_##routine], &tarvek_prof_exec_##routine, \
                   __ATOMIC_RELEASE);
  TARVEK_DB_SQL_ROUTINES(TARVEK_DB_SQL_REGISTER)
#undef TARVEK_DB_SQL_REGISTER
}
