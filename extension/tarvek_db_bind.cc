#include "tarvek_db_bind.h"

#include <stdint.h>

#include "tarvek_db_error.h"
#include "tarvek_db_sql.h"
#include "tarvek_dispatch.h"
#include "tarvek_meter.h"
#include "tarvek_registry.h"
#include "tarvek_shm.h"
#include "tarvek_value.h"
#include "tarvek_writer.h"

namespace {

tarvek_sql_step& SqlStep() { return TARVEK_G(tarvek_req).sql_step; }

bool ParamOn() { return TARVEK_G(profile_sql_param_enabled) != 0; }

// The active state SQL, at both calls; only the start call's report moves the request.
void ReportSql(int start) {
  if (TARVEK_G(shm_enabled)) tarvek_shm_control(start, TARVEK_STAT_SQL);
}

// The call's argument array, or none when the routine got no array (the end call).
HashTable* ArgArray(zval* arg_top) {
  if (arg_top == nullptr || Z_TYPE_P(arg_top) != IS_ARRAY) return nullptr;
  return Z_ARRVAL_P(arg_top);
}

// The argument at position, or none.
zval* Arg(HashTable* args, int position) {
  void* data = nullptr;
  if (args == nullptr ||
      zend_hash_index_find(args, static_cast<ulong>(position), &data) == FAILURE) {
    return nullptr;
  }
  return *static_cast<zval**>(data);
}

// 1 when a start call has arguments to read.
bool HasArgs(HashTable* args, int arg_count) { return args != nullptr && arg_count > 0; }

// How a routine finds its statement.
enum class KeyOf {
  kArgument,     // the key of the first argument: a resource's number or an object's handle
  kObjectArg,    // the handle of the first argument, only when that is an object
  kClassObject,  // the object value the method runs on
};

// The statement key; an argument-based key also records the argument as the call's z_resource.
int64_t StatementKey(KeyOf kind, tarvek_func* func, HashTable* args) {
  switch (kind) {
    case KeyOf::kArgument:
      return tarvek_zval_set_resource(func, args, 0);
    case KeyOf::kObjectArg: {
      const zval* first = Arg(args, 0);
      if (first == nullptr || Z_TYPE_P(first) != IS_OBJECT) return 0;
      return tarvek_zval_set_resource(func, args, 0);
    }
    case KeyOf::kClassObject:
      return func->class_object;
  }
  return 0;
}

// Renders the stored list of a statement as the step's parameter text, sorted by key first when
// asked; a statement without a list attaches nothing.
void AttachStored(int64_t key, int32_t db_type, bool sorted) {
  tarvek_stmt_param* param = tarvek_stmt_param_find(key, db_type);
  if (param == nullptr || param->args == nullptr) return;
  if (sorted) tarvek_zend_hash_sort(Z_ARRVAL_P(param->args), 0);
  tarvek_prof_sql_attach_param(param->args);
}

struct ExecRow {
  int32_t db_type;      // the registry's type code of the statement
  int32_t result_type;  // the code the result check is made with
  KeyOf key;
  bool sorted;
};

// An execute that takes its values from the registry.
int RegistryExec(const ExecRow& row, tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) {
    tarvek_prof_sql_exec_end(func, row.result_type);
    return 1;
  }
  tarvek_prof_sql_exec_start(func);
  HashTable* args = ArgArray(arg_top);
  if (!HasArgs(args, arg_count)) return ParamOn() ? 0 : 1;
  // The statement is taken whatever the parameter setting, so that the error check of a failed
  // execute can ask the statement about it.
  const int64_t key = StatementKey(row.key, func, args);
  if (!ParamOn()) return 1;
  AttachStored(key, row.db_type, row.sorted);
  return 1;
}

// A bind: stores one value, or a run of values, of the statement.
struct BindRow {
  int32_t db_type;
  KeyOf key;
  bool run;       // a run of arguments from `first` on; else a key and a value argument
  int first;      // first argument of the run, or the key's argument
  int value_pos;  // the value's argument
};

int Bind(const BindRow& row, tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!ParamOn()) return 1;
  ReportSql(start);
  if (!start) return 1;
  HashTable* args = ArgArray(arg_top);
  if (!HasArgs(args, arg_count)) return 0;
  const int64_t key = StatementKey(row.key, func, args);
  if (row.run) {
    tarvek_stmt_param_add_array(key, row.db_type, args, row.first, 0);
  } else {
    tarvek_stmt_param_add_args(key, row.db_type, args, row.first, row.value_pos, 0);
  }
  return 1;
}

// A close: drops the statement's list at the start call.
int Close(KeyOf kind, int32_t db_type, tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return 1;
  HashTable* args = ArgArray(arg_top);
  if (kind != KeyOf::kClassObject && !HasArgs(args, arg_count)) return 0;
  tarvek_stmt_param_remove(StatementKey(kind, func, args), db_type);
  return 1;
}

// `con_str` of the connection step becomes a copy of the registered connection's text, or none.
void CopyConnectionText(int64_t key, int32_t db_type) {
  char*& text = TARVEK_G(tarvek_req).db_step.con_str;
  if (text != nullptr) {
    efree(text);
    text = nullptr;
  }
  const tarvek_db_con* con = tarvek_db_con_find(key, db_type);
  if (con != nullptr && con->con_str != nullptr) text = estrdup(con->con_str);
}

// The call's result when it is an object, else none.
zval* ObjectResult(const tarvek_func* func) {
  if (func->result_flag == 0 || func->result == nullptr || Z_TYPE_P(func->result) != IS_OBJECT) {
    return nullptr;
  }
  return func->result;
}

}  // namespace

// ---- Executes --------------------------------------------------------------------------------

int tarvek_prof_exec_mysqli_exec(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  static constexpr ExecRow kRow = {TARVEK_DB_MYSQLI, TARVEK_DB_MYSQLI_FN, KeyOf::kObjectArg, false};
  return RegistryExec(kRow, func, arg_top, arg_count, start);
}

int tarvek_prof_exec_mysqli_obj_stmt_exec(tarvek_func* func, zval* /*arg_top*/, int arg_count,
                                          int start) {
  if (!start) {
    tarvek_prof_sql_exec_end(func, TARVEK_DB_MYSQLI);
    return 1;
  }
  tarvek_prof_sql_exec_start(func);
  // Values given in the call are not bound values: such an execute attaches nothing.
  if (!ParamOn() || arg_count > 0) return 1;
  AttachStored(func->class_object, TARVEK_DB_MYSQLI, false);
  return 1;
}

int tarvek_prof_exec_pdo_stmt_exec(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) {
    tarvek_prof_sql_exec_end(func, TARVEK_DB_PDO);
    return 1;
  }
  tarvek_prof_sql_exec_start(func);
  if (!ParamOn()) return 1;
  HashTable* args = ArgArray(arg_top);
  if (!HasArgs(args, arg_count)) {
    AttachStored(func->class_object, TARVEK_DB_PDO, true);
    return 1;
  }
  // Values given to the execute are sent and replace the bound ones, so that a later execute
  // without arguments, which reuses them, shows them again.
  zval* values = Arg(args, 0);
  if (values == nullptr || Z_TYPE_P(values) != IS_ARRAY) return 1;
  tarvek_prof_sql_attach_param(values);
  tarvek_stmt_param_remove(func->class_object, TARVEK_DB_PDO);
  tarvek_stmt_param_add_array(func->class_object, TARVEK_DB_PDO, Z_ARRVAL_P(values), 0, 0);
  return 1;
}

int tarvek_prof_exec_oracle_exec(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  static constexpr ExecRow kRow = {TARVEK_DB_OCI8, TARVEK_DB_OCI8, KeyOf::kArgument, true};
  return RegistryExec(kRow, func, arg_top, arg_count, start);
}

int tarvek_prof_exec_cubrid_exec(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) {
    tarvek_prof_sql_exec_end(func, TARVEK_DB_CUBRID);
    return 1;
  }
  tarvek_prof_sql_exec_start(func);
  HashTable* args = ArgArray(arg_top);
  if (!HasArgs(args, arg_count)) return 0;
  // The statement is recorded whatever the parameter setting, so the error check can ask about it.
  const int64_t key = tarvek_zval_set_resource(func, args, 0);
  if (arg_count >= 2) {
    // Executed with its SQL (a connection and a query): the step's SQL text is the call's.
    tarvek_sql_step& step = SqlStep();
    if (step.sql != nullptr) {
      efree(step.sql);
      step.sql = nullptr;
    }
    const zval* sql = Arg(args, 1);
    if (sql != nullptr && Z_TYPE_P(sql) == IS_STRING) {
      step.sql = estrndup(Z_STRVAL_P(sql), static_cast<zend_uint>(Z_STRLEN_P(sql)));
    }
  }
  if (!ParamOn()) return 1;
  AttachStored(key, TARVEK_DB_CUBRID, false);
  return 1;
}

int tarvek_prof_exec_sqlsrv_exec(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  static constexpr ExecRow kRow = {TARVEK_DB_SQLSRV, TARVEK_DB_SQLSRV, KeyOf::kArgument, false};
  return RegistryExec(kRow, func, arg_top, arg_count, start);
}

int tarvek_prof_exec_mssql_exec(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  static constexpr ExecRow kRow = {TARVEK_DB_MSSQL, TARVEK_DB_MSSQL, KeyOf::kArgument, false};
  return RegistryExec(kRow, func, arg_top, arg_count, start);
}

// ---- Binds -----------------------------------------------------------------------------------

int tarvek_prof_exec_pdo_stmt_bindvalue(tarvek_func* func, zval* arg_top, int arg_count,
                                        int start) {
  static constexpr BindRow kRow = {TARVEK_DB_PDO, KeyOf::kClassObject, false, 0, 1};
  return Bind(kRow, func, arg_top, arg_count, start);
}

int tarvek_prof_exec_pdo_stmt_bindparam(tarvek_func* func, zval* arg_top, int arg_count,
                                        int start) {
  static constexpr BindRow kRow = {TARVEK_DB_PDO, KeyOf::kClassObject, false, 0, 1};
  return Bind(kRow, func, arg_top, arg_count, start);
}

int tarvek_prof_exec_mysqli_stmt_bind_param(tarvek_func* func, zval* arg_top, int arg_count,
                                            int start) {
  static constexpr BindRow kRow = {TARVEK_DB_MYSQLI, KeyOf::kObjectArg, true, 2, 0};
  return Bind(kRow, func, arg_top, arg_count, start);
}

int tarvek_prof_exec_mysqli_obj_stmt_bind_param(tarvek_func* func, zval* arg_top, int arg_count,
                                                int start) {
  static constexpr BindRow kRow = {TARVEK_DB_MYSQLI, KeyOf::kClassObject, true, 1, 0};
  return Bind(kRow, func, arg_top, arg_count, start);
}

int tarvek_prof_exec_cubrid_bind(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  static constexpr BindRow kRow = {TARVEK_DB_CUBRID, KeyOf::kArgument, false, 1, 2};
  return Bind(kRow, func, arg_top, arg_count, start);
}

int tarvek_prof_exec_mssql_bind(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  static constexpr BindRow kRow = {TARVEK_DB_MSSQL, KeyOf::kArgument, false, 1, 2};
  return Bind(kRow, func, arg_top, arg_count, start);
}

int tarvek_prof_exec_oracle_bind_name(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  static constexpr BindRow kRow = {TARVEK_DB_OCI8, KeyOf::kArgument, false, 1, 2};
  return Bind(kRow, func, arg_top, arg_count, start);
}

int tarvek_prof_exec_oracle_bind_array_name(tarvek_func* func, zval* arg_top, int arg_count,
                                            int start) {
  static constexpr BindRow kRow = {TARVEK_DB_OCI8, KeyOf::kArgument, false, 1, 2};
  return Bind(kRow, func, arg_top, arg_count, start);
}

// ---- Statement handles and closes ------------------------------------------------------------

int tarvek_prof_exec_mysqli_stmt_init(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  ReportSql(start);
  if (start) {
    func->result_flag = 1;
    HashTable* args = ArgArray(arg_top);
    if (!HasArgs(args, arg_count)) return 0;
    CopyConnectionText(StatementKey(KeyOf::kObjectArg, func, args), TARVEK_DB_MYSQLI_FN);
    return 1;
  }
  if (zval* statement = ObjectResult(func); statement != nullptr) {
    tarvek_db_con_add(tarvek_zval_object_key(statement), TARVEK_G(tarvek_req).db_step.con_str,
                      TARVEK_DB_MYSQLI_FN);
  }
  return 1;
}

int tarvek_prof_exec_mysqli_obj_stmt_init(tarvek_func* func, zval* /*arg_top*/, int /*arg_count*/,
                                          int start) {
  ReportSql(start);
  if (start) {
    func->result_flag = 1;
    CopyConnectionText(func->class_object, TARVEK_DB_MYSQLI);
    return 1;
  }
  if (zval* statement = ObjectResult(func); statement != nullptr) {
    tarvek_db_con_add(static_cast<int64_t>(reinterpret_cast<intptr_t>(statement)),
                      TARVEK_G(tarvek_req).db_step.con_str, TARVEK_DB_MYSQLI);
  }
  return 1;
}

int tarvek_prof_exec_mysqli_stmt_close(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  return Close(KeyOf::kObjectArg, TARVEK_DB_MYSQLI, func, arg_top, arg_count, start);
}

int tarvek_prof_exec_mysqli_obj_stmt_close(tarvek_func* func, zval* arg_top, int arg_count,
                                           int start) {
  return Close(KeyOf::kClassObject, TARVEK_DB_MYSQLI, func, arg_top, arg_count, start);
}

int tarvek_prof_exec_cubrid_close_prepare(tarvek_func* func, zval* arg_top, int arg_count,
                                          int start) {
  return Close(KeyOf::kArgument, TARVEK_DB_CUBRID, func, arg_top, arg_count, start);
}

int tarvek_prof_exec_oracle_free_statement(tarvek_func* func, zval* arg_top, int arg_count,
                                           int start) {
  return Close(KeyOf::kArgument, TARVEK_DB_OCI8, func, arg_top, arg_count, start);
}

// ---- Registration ----------------------------------------------------------------------------

void tarvek_db_bind_register(void) {
#define TARVEK_DB_BIND_SLOT(routine) \
  tarvek_prof_exec_table[TARVEK_EXEC_##routine] = tarvek_prof_exec_##routine;
  TARVEK_DB_BIND_SLOT(mysqli_exec)
  TARVEK_DB_BIND_SLOT(mysqli_obj_stmt_exec)
  TARVEK_DB_BIND_SLOT(pdo_stmt_exec)
  TARVEK_DB_BIND_SLOT(oracle_exec)
  TARVEK_DB_BIND_SLOT(cubrid_exec)
  TARVEK_DB_BIND_SLOT(sqlsrv_exec)
  TARVEK_DB_BIND_SLOT(mssql_exec)
  TARVEK_DB_BIND_SLOT(pdo_stmt_bindvalue)
  TARVEK_DB_BIND_SLOT(pdo_stmt_bindparam)
  TARVEK_DB_BIND_SLOT(mysqli_stmt_bind_param)
  TARVEK_DB_BIND_SLOT(mysqli_obj_stmt_bind_param)
  TARVEK_DB_BIND_SLOT(cubrid_bind)
  TARVEK_DB_BIND_SLOT(mssql_bind)
  TARVEK_DB_BIND_SLOT(oracle_bind_name)
  TARVEK_DB_BIND_SLOT(oracle_bind_array_name)
  TARVEK_DB_BIND_SLOT(mysqli_stmt_init)
  TARVEK_DB_BIND_SLOT(mysqli_obj_stmt_init)
  TARVEK_DB_BIND_SLOT(mysqli_stmt_close)
  TARVEK_DB_BIND_SLOT(mysqli_obj_stmt_close)
  TARVEK_DB_BIND_SLOT(cubrid_close_prepare)
  TARVEK_DB_BIND_SLOT(oracle_free_statement)
#undef TARVEK_DB_BIND_SLOT
}
