#include "tarvek_db_sql.h"

#include <string.h>
#include <strings.h>

#include <iterator>

#include "contract/connection_mask.h"
#include "tarvek_db_error.h"
#include "tarvek_dispatch.h"
#include "tarvek_meter.h"
#include "tarvek_registry.h"
#include "tarvek_shm.h"
#include "tarvek_util.h"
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

// The step's SQL text of a Redis call: full name "(" arguments ")"; Redis::auth writes no
// argument.
void SetCallText(const tarvek_func* func, zval* arg_top, bool command) {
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

namespace {

void ClearParam(tarvek_sql_step& step) {
  FreeText(&step.param_str);
  step.param_flag = 0;
  step.param_type = 0;
}

}  // namespace

void tarvek_prof_sql_clear_param() { ClearParam(SqlStep()); }

// Both run on every query: the thread's globals are read once (a TLS descriptor call each time).
void tarvek_prof_sql_exec_start(tarvek_func* func) {
  zend_tarvek_globals* g = tarvek_globals_ptr();
  if (g->shm_enabled) tarvek_shm_control(1, TARVEK_STAT_SQL);
  tarvek_sql_step& step = g->tarvek_req.sql_step;
  if (g->profile_sql_resource_enabled) {
    tarvek_prof_res_start_all(&step.res);
  } else {
    tarvek_prof_res_start(&step.res, g->tarvek_req);
  }
  if (func != nullptr) func->result_flag = 1;
}

void tarvek_prof_sql_exec_end(tarvek_func* func, int32_t db_type) {
  zend_tarvek_globals* g = tarvek_globals_ptr();
  if (g->shm_enabled) tarvek_shm_control(0, TARVEK_STAT_SQL);
  tarvek_sql_step& step = g->tarvek_req.sql_step;
  if (g->profile_sql_resource_enabled) {
    tarvek_prof_res_end_all(&step.res);
  } else {
    tarvek_prof_res_end(&step.res);
  }
  tarvek_prof_sql_result_false(func, db_type);
  tarvek_socket_send_type(PACKET_DB_SQL);
  // The step is written: its parameters must not travel with the next one.
  ClearParam(step);
}

void tarvek_prof_sql_set_sql(const zval* value) {
  tarvek_sql_step& step = SqlStep();
  if (value != nullptr && Z_TYPE_P(value) == IS_STRING) {
    tarvek_set_text(&step.sql, Z_STRVAL_P(value), static_cast<size_t>(Z_STRLEN_P(value)));
  } else {
    FreeText(&step.sql);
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

// ---- The routine table -------------------------------------------------------------------------
//
// Every routine is one row: the driver, what the routine does around the native call, and where
// the statement's texts stand among the call's arguments. Some functions take a leading or
// trailing argument only sometimes (pg_query with or without its link first, mysql_query with or
// without its link last): their row gives the form a call has from `full_from` arguments on and
// the shorter form below that.

namespace {

enum class Kind : uint8_t {
  kQuery,    // the step's meter runs over the call; the step is sent at its end (4, or 14)
  kPrepare,  // the texts stay for the execute that follows; nothing is sent
  // A prepare whose parameter array waits under the connection's key while it runs, then moves to
  // the statement it returned, where the execute finds it.
  kPrepareKeepingParams,
};

// Where the step's SQL text comes from.
enum class SqlRule : uint8_t {
  kKept,       // the previous statement's text stays
  kArg,        // the argument at `at`
  kArgOrNone,  // the same, but a call without arguments sends no SQL text
  kCall,       // the full name, then the arguments in parentheses (Redis)
  kCommand,    // the same, a command's credentials left out (Redis::command, ::rawcommand)
};

// Where the step's connection text comes from. A connection found by its key is taken, else the
// newest one of the driver, unless the rule says otherwise.
enum class LinkRule : uint8_t {
  kKept,               // the previous statement's text stays
  kNewest,             // the newest connection of the driver
  kArg,                // the connection of the argument at `at`
  kArgAbove0,          // the same when the argument's key is above 0; else kept
  kArgAbove0OrNewest,  // the same when the argument's key is above 0; else the newest
  kArgObject,          // the same when the argument is an object; else kept
  kArgResource,        // when the argument is a resource it becomes the call's link; text kept
  kCalledObject,       // the connection of the object the method runs on
  kMysqliMethod,       // the mysqli method rule (MysqliMethodStep)
};

struct SqlFrom {
  SqlRule rule;
  int8_t at;
};

struct LinkFrom {
  LinkRule rule;
  int8_t at;
};

constexpr int8_t kNoArg = -1;

// One form of a call: its SQL text, its connection and its parameter array (none: kNoArg).
struct Form {
  SqlFrom sql;
  LinkFrom link;
  int8_t params_at = kNoArg;
};

struct Row {
  tarvek_exec_id slot;
  int32_t db_type;
  Kind kind;
  int full_from;  // the argument count from which `full` applies (0: always)
  Form full;
  Form shorter;
};

constexpr SqlFrom SqlAt(int8_t at) { return {SqlRule::kArg, at}; }
constexpr SqlFrom SqlAtOrNone(int8_t at) { return {SqlRule::kArgOrNone, at}; }
constexpr SqlFrom kSqlKept = {SqlRule::kKept, kNoArg};
constexpr SqlFrom kCallText = {SqlRule::kCall, kNoArg};
constexpr SqlFrom kCommandText = {SqlRule::kCommand, kNoArg};

constexpr LinkFrom LinkAt(int8_t at) { return {LinkRule::kArg, at}; }
constexpr LinkFrom LinkAbove0At(int8_t at) { return {LinkRule::kArgAbove0, at}; }
constexpr LinkFrom LinkAbove0OrNewestAt(int8_t at) { return {LinkRule::kArgAbove0OrNewest, at}; }
constexpr LinkFrom ObjectAt(int8_t at) { return {LinkRule::kArgObject, at}; }
constexpr LinkFrom ResourceAt(int8_t at) { return {LinkRule::kArgResource, at}; }
constexpr LinkFrom kLinkKept = {LinkRule::kKept, kNoArg};
constexpr LinkFrom kNewest = {LinkRule::kNewest, kNoArg};
constexpr LinkFrom kCalledObject = {LinkRule::kCalledObject, kNoArg};
constexpr LinkFrom kMysqliMethod = {LinkRule::kMysqliMethod, kNoArg};

constexpr Kind kQuery = Kind::kQuery;
constexpr Kind kPrepare = Kind::kPrepare;
constexpr Kind kPrepareKeepingParams = Kind::kPrepareKeepingParams;

// clang-format off
constexpr Row kRows[] = {
  // slot                            driver               kind               full_from full form: SQL, connection, parameters  shorter form
  {TARVEK_EXEC_mysql_query,           TARVEK_DB_MYSQL,     kQuery,                2, {SqlAt(0), LinkAt(1)},                  {SqlAt(0), kNewest}},
  {TARVEK_EXEC_mysql_db_query,        TARVEK_DB_MYSQL,     kQuery,                3, {SqlAt(1), LinkAt(2)},                  {SqlAt(1), kNewest}},
  {TARVEK_EXEC_mysqli_query,          TARVEK_DB_MYSQLI_FN, kQuery,                0, {SqlAt(1), ObjectAt(0)},                {}},
  {TARVEK_EXEC_mysqli_obj_query,      TARVEK_DB_MYSQLI,    kQuery,                0, {SqlAt(0), kMysqliMethod},              {}},
  {TARVEK_EXEC_pdo_query,             TARVEK_DB_PDO,       kQuery,                0, {SqlAt(0), kCalledObject},              {}},
  {TARVEK_EXEC_psql_query,            TARVEK_DB_PGSQL,     kQuery,                2, {SqlAt(1), LinkAbove0OrNewestAt(0)},    {SqlAt(0), kNewest}},
  {TARVEK_EXEC_mssql_query,           TARVEK_DB_MSSQL,     kQuery,                2, {SqlAt(0), LinkAt(1)},                  {SqlAt(0), kNewest}},
  {TARVEK_EXEC_odbc_query,            TARVEK_DB_ODBC,      kQuery,                0, {SqlAt(1), LinkAbove0At(0)},            {}},
  {TARVEK_EXEC_redis_query,           TARVEK_DB_REDIS,     kQuery,                0, {kCallText, kCalledObject},             {}},
  {TARVEK_EXEC_redis_command,         TARVEK_DB_REDIS,     kQuery,                0, {kCommandText, kCalledObject},          {}},
  {TARVEK_EXEC_redis_rawcommand,      TARVEK_DB_REDIS,     kQuery,                0, {kCommandText, kCalledObject},          {}},
  // Queries that take their parameter values in the call.
  {TARVEK_EXEC_odbc_exec,             TARVEK_DB_ODBC,      kQuery,                0, {kSqlKept, kLinkKept, 1},               {}},
  {TARVEK_EXEC_psql_exec,             TARVEK_DB_PGSQL,     kQuery,                3, {kSqlKept, ResourceAt(0), 2},           {kSqlKept, kLinkKept, 1}},
  {TARVEK_EXEC_psql_query_param,      TARVEK_DB_PGSQL,     kQuery,                3, {SqlAt(1), LinkAbove0OrNewestAt(0), 2}, {SqlAt(0), kNewest, 1}},
  {TARVEK_EXEC_sqlsrv_query,          TARVEK_DB_SQLSRV,    kQuery,                0, {SqlAt(1), LinkAbove0At(0), 2},         {}},
  {TARVEK_EXEC_mysqli_exec_query,     TARVEK_DB_MYSQLI_FN, kQuery,                3, {SqlAtOrNone(1), ObjectAt(0), 2},       {SqlAtOrNone(1), ObjectAt(0)}},
  {TARVEK_EXEC_mysqli_obj_exec_query, TARVEK_DB_MYSQLI,    kQuery,                2, {SqlAt(0), kMysqliMethod, 1},           {SqlAt(0), kMysqliMethod}},
  // Prepares.
  {TARVEK_EXEC_pdo_prepare,           TARVEK_DB_PDO,       kPrepare,              0, {SqlAt(0), kCalledObject},              {}},
  {TARVEK_EXEC_mysqli_prepare,        TARVEK_DB_MYSQLI_FN, kPrepare,              0, {SqlAt(1), ObjectAt(0)},                {}},
  {TARVEK_EXEC_mysqli_obj_prepare,    TARVEK_DB_MYSQLI,    kPrepare,              0, {SqlAt(0), kMysqliMethod},              {}},
  {TARVEK_EXEC_odbc_prepare,          TARVEK_DB_ODBC,      kPrepare,              0, {SqlAt(1), LinkAbove0At(0)},            {}},
  {TARVEK_EXEC_cubrid_prepare,        TARVEK_DB_CUBRID,    kPrepare,              0, {SqlAt(1), LinkAbove0At(0)},            {}},
  {TARVEK_EXEC_oracle_query,          TARVEK_DB_OCI8,      kPrepare,              0, {SqlAt(1), LinkAbove0OrNewestAt(0)},    {}},
  {TARVEK_EXEC_mssql_proc,            TARVEK_DB_MSSQL,     kPrepare,              2, {SqlAt(0), LinkAt(1)},                  {SqlAt(0), kNewest}},
  {TARVEK_EXEC_psql_prepare,          TARVEK_DB_PGSQL,     kPrepare,              3, {SqlAt(2), LinkAbove0OrNewestAt(0)},    {SqlAt(1), kNewest}},
  {TARVEK_EXEC_sqlsrv_prepare,        TARVEK_DB_SQLSRV,    kPrepareKeepingParams, 0, {SqlAt(1), LinkAbove0At(0), 2},         {}},
};
// clang-format on

// The row of a slot; no row is a compile-time error where a routine asks for it.
constexpr const Row& RowOf(tarvek_exec_id slot) {
  for (const Row& row : kRows) {
    if (row.slot == slot) return row;
  }
  throw "no row for this routine";
}

constexpr bool SlotsDistinct() {
  for (size_t i = 0; i < std::size(kRows); ++i) {
    for (size_t j = i + 1; j < std::size(kRows); ++j) {
      if (kRows[i].slot == kRows[j].slot) return false;
    }
  }
  return true;
}
static_assert(SlotsDistinct(), "two rows for one routine");
#define TARVEK_DB_SQL_COUNT(routine) +1
static_assert(std::size(kRows) == 0 TARVEK_DB_SQL_ROUTINES(TARVEK_DB_SQL_COUNT),
              "a row for every routine of TARVEK_DB_SQL_ROUTINES and no other");
#undef TARVEK_DB_SQL_COUNT

void SetSql(SqlFrom from, const tarvek_func* func, zval* arg_top) {
  switch (from.rule) {
    case SqlRule::kKept:
      return;
    case SqlRule::kArg:
    case SqlRule::kArgOrNone:
      tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, from.at));
      return;
    case SqlRule::kCall:
    case SqlRule::kCommand:
      SetCallText(func, arg_top, from.rule == SqlRule::kCommand);
      return;
  }
}

// Names the step's connection; the key of the argument read for it (0 where none is read).
int64_t SetLink(LinkFrom from, int32_t db_type, tarvek_func* func, zval* arg_top) {
  switch (from.rule) {
    case LinkRule::kKept:
      return 0;
    case LinkRule::kNewest:
      tarvek_prof_sql_step_db_type(db_type);
      return 0;
    case LinkRule::kArg: {
      const int64_t key = tarvek_zval_set_resource(func, ArgTable(arg_top), from.at);
      tarvek_prof_sql_step(key, db_type);
      return key;
    }
    case LinkRule::kArgAbove0:
    case LinkRule::kArgAbove0OrNewest: {
      const int64_t key = tarvek_zval_set_resource(func, ArgTable(arg_top), from.at);
      if (key > 0) {
        tarvek_prof_sql_step(key, db_type);
      } else if (from.rule == LinkRule::kArgAbove0OrNewest) {
        tarvek_prof_sql_step_db_type(db_type);
      }
      return key;
    }
    case LinkRule::kArgObject: {
      const zval* arg = tarvek_prof_arg(arg_top, from.at);
      if (arg == nullptr || Z_TYPE_P(arg) != IS_OBJECT) return 0;
      const int64_t key = tarvek_zval_set_resource(func, ArgTable(arg_top), from.at);
      tarvek_prof_sql_step(key, db_type);
      return key;
    }
    case LinkRule::kArgResource: {
      const zval* arg = tarvek_prof_arg(arg_top, from.at);
      if (arg == nullptr || Z_TYPE_P(arg) != IS_RESOURCE) return 0;
      return tarvek_zval_set_resource(func, ArgTable(arg_top), from.at);
    }
    case LinkRule::kCalledObject:
      tarvek_prof_sql_step(ClassObject(func), db_type);
      return 0;
    case LinkRule::kMysqliMethod:
      MysqliMethodStep(func);
      return 0;
  }
  return 0;
}

// While the parameter setting is on, a parameter array waits under the connection's key (the
// statement is not known yet), which the descriptor's `class_object` keeps for the end call.
void KeepParams(int32_t db_type, int64_t link, tarvek_func* func, zval* params) {
  if (link > 0 && func != nullptr) func->class_object = link;
  if (TARVEK_G(profile_sql_param_enabled) && params != nullptr && Z_TYPE_P(params) == IS_ARRAY) {
    tarvek_stmt_param_add_array(link, db_type, Z_ARRVAL_P(params), 0, -1);
  }
}

// End call of such a prepare: the waiting array moves to the statement the prepare returned.
void MoveKeptParams(int32_t db_type, const tarvek_func* func) {
  if (!TARVEK_G(profile_sql_param_enabled) || func == nullptr || !func->result_flag ||
      func->result == nullptr) {
    return;
  }
  const int64_t link = func->class_object;
  const int64_t statement = tarvek_zval_get_resource(func->result);
  if (statement < 1 || statement == link) return;
  tarvek_stmt_param* list = tarvek_stmt_param_find(link, db_type);
  if (list == nullptr) return;
  // The connection's entry goes first, its values held across the move, so that storing the
  // statement's list in a full registry cannot evict another statement's list in its place.
  zval* values = list->args;
  Z_ADDREF_P(values);
  tarvek_stmt_param_remove(link, db_type);
  tarvek_stmt_param_add_array(statement, db_type, Z_ARRVAL_P(values), 0, -1);
  zval_ptr_dtor(&values);
}

// Start call: the kind's protocol, then, when there are arguments, the texts of the call's form.
int StartRow(const Row& row, tarvek_func* func, zval* arg_top, int arg_count) {
  if (row.kind == Kind::kQuery) {
    tarvek_prof_sql_exec_start(func);
  } else {
    ReportSql(1);
    if (func != nullptr) func->result_flag = 1;
  }
  const Form& form = arg_count >= row.full_from ? row.full : row.shorter;
  if (!HasArgs(arg_top, arg_count)) {
    if (form.sql.rule == SqlRule::kArgOrNone) FreeText(&SqlStep().sql);
    return 0;
  }
  SetSql(form.sql, func, arg_top);
  const int64_t link = SetLink(form.link, row.db_type, func, arg_top);
  if (form.params_at == kNoArg) return 1;
  zval* params = tarvek_prof_arg(arg_top, form.params_at);
  if (row.kind == Kind::kPrepareKeepingParams) {
    KeepParams(row.db_type, link, func, params);
  } else {
    AttachIfEnabled(params);
  }
  return 1;
}

int EndRow(const Row& row, tarvek_func* func) {
  if (row.kind == Kind::kQuery) {
    tarvek_prof_sql_exec_end(func, row.db_type);
    return 1;
  }
  ReportSql(0);
  tarvek_prof_sql_result_false(func, row.db_type);
  if (row.kind == Kind::kPrepareKeepingParams) MoveKeptParams(row.db_type, func);
  return 1;
}

}  // namespace

#define TARVEK_DB_SQL_DEFINE(routine)                                                          \
  int tarvek_prof_exec_##routine(tarvek_func* func, zval* arg_top, int arg_count, int start) { \
    static constexpr const Row& kRow = RowOf(TARVEK_EXEC_##routine);                           \
    return start ? StartRow(kRow, func, arg_top, arg_count) : EndRow(kRow, func);              \
  }
TARVEK_DB_SQL_ROUTINES(TARVEK_DB_SQL_DEFINE)
#undef TARVEK_DB_SQL_DEFINE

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
