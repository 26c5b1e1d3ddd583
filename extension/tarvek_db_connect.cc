#include "tarvek_db_connect.h"

#include <string.h>

#include <string>

#include "tarvek_db_error.h"
#include "tarvek_db_sql.h"
#include "tarvek_dispatch.h"
#include "tarvek_meter.h"
#include "tarvek_registry.h"
#include "tarvek_shm.h"
#include "tarvek_value.h"
#include "tarvek_writer.h"

namespace {

// Where a connect takes its connection text from.
enum class TextFrom {
  kArg0,
  kArg1,
  kArg2,
  kSqlsrv,  // server name "," database
  kRedis,   // host ":" port
};

// Which key a connect registers under, and when.
enum class KeyFrom {
  kResultResource,       // end call: the resource number of the result
  kResultObject,         // end call: the object handle of the result
  kArg0Object,           // start call: the object handle of the first argument, when an object
  kClassObject,          // start call: the object the method runs on, with or without a text
  kClassObjectWithText,  // start call: the same, only when the call gave a text
};

struct Connect {
  int32_t db_type;
  TextFrom text;
  KeyFrom key;
};

tarvek_db_step& DbStep() { return TARVEK_REQ(db_step); }

void ReportConnect(int start) {
  if (TARVEK_G(shm_enabled)) tarvek_shm_control(start, TARVEK_STAT_DBC);
}

char* CopyText(const std::string& text) {
  return estrndup(text.data(), static_cast<uint>(text.size()));
}

// The sqlsrv text: the server name, then "," and the database of the connection options when they
// name one. Neither gives the empty text.
char* SqlsrvText(zval* arg_top) {
  std::string text;
  const zval* server = tarvek_prof_arg(arg_top, 0);
  if (server != nullptr && Z_TYPE_P(server) == IS_STRING) text = Z_STRVAL_P(server);
  const zval* options = tarvek_prof_arg(arg_top, 1);
  void* data = nullptr;
  if (options != nullptr && Z_TYPE_P(options) == IS_ARRAY &&
      zend_hash_find(Z_ARRVAL_P(options), "Database", sizeof("Database"), &data) == SUCCESS) {
    const zval* database = *static_cast<zval**>(data);
    if (Z_TYPE_P(database) == IS_STRING) text.append(",").append(Z_STRVAL_P(database));
  }
  return CopyText(tarvek_db_mask_connection(text));
}

// The Redis text: the host (an absent one printed "(null)", as the engine's formatter prints it),
// ":" and the port when it is an integer, else 0.
char* RedisText(zval* arg_top) {
  const zval* host = tarvek_prof_arg(arg_top, 0);
  const zval* port = tarvek_prof_arg(arg_top, 1);
  std::string text = host != nullptr && Z_TYPE_P(host) == IS_STRING ? Z_STRVAL_P(host) : "(null)";
  text.append(":").append(
      std::to_string(port != nullptr && Z_TYPE_P(port) == IS_LONG ? Z_LVAL_P(port) : 0L));
  return CopyText(tarvek_db_mask_connection(text));
}

char* ConnectText(TextFrom from, zval* arg_top) {
  switch (from) {
    case TextFrom::kArg0:
      return tarvek_db_con_str_from_zval(tarvek_prof_arg(arg_top, 0));
    case TextFrom::kArg1:
      return tarvek_db_con_str_from_zval(tarvek_prof_arg(arg_top, 1));
    case TextFrom::kArg2:
      return tarvek_db_con_str_from_zval(tarvek_prof_arg(arg_top, 2));
    case TextFrom::kSqlsrv:
      return SqlsrvText(arg_top);
    case TextFrom::kRedis:
      return RedisText(arg_top);
  }
  return nullptr;
}

int ConnectStart(const Connect& c, tarvek_func* func, zval* arg_top, int arg_count) {
  ReportConnect(1);
  tarvek_db_step& step = DbStep();
  tarvek_prof_res_start(&step.res);
  if (func != nullptr) func->result_flag = 1;
  if (arg_top == nullptr || Z_TYPE_P(arg_top) != IS_ARRAY || arg_count < 1) return 0;

  if (step.con_str != nullptr) efree(step.con_str);
  step.con_str = ConnectText(c.text, arg_top);

  const int64_t class_object = func != nullptr ? func->class_object : 0;
  switch (c.key) {
    case KeyFrom::kArg0Object:
      tarvek_db_con_add(tarvek_zval_object_key(tarvek_prof_arg(arg_top, 0)), step.con_str,
                        c.db_type);
      break;
    case KeyFrom::kClassObject:
      tarvek_db_con_add(class_object, step.con_str, c.db_type);
      break;
    case KeyFrom::kClassObjectWithText:
      if (step.con_str != nullptr) tarvek_db_con_add(class_object, step.con_str, c.db_type);
      break;
    case KeyFrom::kResultResource:
    case KeyFrom::kResultObject:
      break;
  }
  return 1;
}

int ConnectEnd(const Connect& c, tarvek_func* func) {
  ReportConnect(0);
  tarvek_db_step& step = DbStep();
  tarvek_prof_res_end(&step.res);
  if (func != nullptr && func->result_flag && func->result != nullptr) {
    int64_t key = 0;
    if (c.key == KeyFrom::kResultResource) key = tarvek_zval_get_resource(func->result);
    if (c.key == KeyFrom::kResultObject) key = tarvek_zval_object_key(func->result);
    if (key > 0) tarvek_db_con_add(key, step.con_str, c.db_type);
  }
  tarvek_prof_db_result_false(func, c.db_type);
  tarvek_socket_send_type(PACKET_DB_CONN);
  return 1;
}

int RunConnect(const Connect& c, tarvek_func* func, zval* arg_top, int arg_count, int start) {
  return start ? ConnectStart(c, func, arg_top, arg_count) : ConnectEnd(c, func);
}

// Which key a close takes.
enum class CloseKey {
  kArg0,        // the first argument when it is a resource; none: 0; anything else closes nothing
  kArg0Object,  // the first argument's handle, only when it is an object
  kClassObject,
};

int RunClose(int32_t db_type, CloseKey from, int flag_remove_db_type, tarvek_func* func,
             zval* arg_top, int start) {
  if (!start) return 1;
  if (arg_top == nullptr || Z_TYPE_P(arg_top) != IS_ARRAY) return 0;
  int64_t key = 0;
  switch (from) {
    case CloseKey::kArg0: {
      // These drivers' links are resources: anything else given as the link is no link of theirs
      // and closes nothing (an object's handle could equal a link's number; a text is no link, not
      // a call without one).
      const zval* link = tarvek_prof_arg(arg_top, 0);
      if (link != nullptr && Z_TYPE_P(link) != IS_RESOURCE) return 1;
      key = tarvek_zval_set_resource(func, Z_ARRVAL_P(arg_top), 0);
      break;
    }
    case CloseKey::kArg0Object:
      if (tarvek_zval_object_key(tarvek_prof_arg(arg_top, 0)) > 0) {
        key = tarvek_zval_set_resource(func, Z_ARRVAL_P(arg_top), 0);
      }
      break;
    case CloseKey::kClassObject:
      key = func != nullptr ? func->class_object : 0;
      break;
  }
  tarvek_db_con_remove(key, db_type, flag_remove_db_type);
  return 1;
}

}  // namespace

#define TARVEK_DB_CONNECT_ROUTINE(routine, type, text, key)                                    \
  int tarvek_prof_exec_##routine(tarvek_func* func, zval* arg_top, int arg_count, int start) { \
    static constexpr Connect kConnect{type, TextFrom::text, KeyFrom::key};                     \
    return RunConnect(kConnect, func, arg_top, arg_count, start);                              \
  }
TARVEK_DB_CONNECT_ROUTINE(mysql_connect, TARVEK_DB_MYSQL, kArg0, kResultResource)
TARVEK_DB_CONNECT_ROUTINE(mysql_pconnect, TARVEK_DB_MYSQL, kArg0, kResultResource)
TARVEK_DB_CONNECT_ROUTINE(mysqli_connect, TARVEK_DB_MYSQLI_FN, kArg0, kResultObject)
TARVEK_DB_CONNECT_ROUTINE(mysqli_real_connect, TARVEK_DB_MYSQLI_FN, kArg1, kArg0Object)
TARVEK_DB_CONNECT_ROUTINE(mysqli_obj_connect, TARVEK_DB_MYSQLI, kArg0, kClassObject)
TARVEK_DB_CONNECT_ROUTINE(pdo_connect, TARVEK_DB_PDO, kArg0, kClassObjectWithText)
TARVEK_DB_CONNECT_ROUTINE(psql_connect, TARVEK_DB_PGSQL, kArg0, kResultResource)
TARVEK_DB_CONNECT_ROUTINE(oracle_connect, TARVEK_DB_OCI8, kArg2, kResultResource)
TARVEK_DB_CONNECT_ROUTINE(mssql_connect, TARVEK_DB_MSSQL, kArg0, kResultResource)
TARVEK_DB_CONNECT_ROUTINE(sqlsrv_connect, TARVEK_DB_SQLSRV, kSqlsrv, kResultResource)
TARVEK_DB_CONNECT_ROUTINE(redis_connect, TARVEK_DB_REDIS, kRedis, kClassObject)
TARVEK_DB_CONNECT_ROUTINE(cubrid_connect, TARVEK_DB_CUBRID, kArg0, kResultResource)
TARVEK_DB_CONNECT_ROUTINE(odbc_connect, TARVEK_DB_ODBC, kArg0, kResultResource)
#undef TARVEK_DB_CONNECT_ROUTINE

#define TARVEK_DB_CLOSE_ROUTINE(routine, type, key, flag)                            \
  int tarvek_prof_exec_##routine(tarvek_func* func, zval* arg_top, int, int start) { \
    return RunClose(type, CloseKey::key, flag, func, arg_top, start);                \
  }
TARVEK_DB_CLOSE_ROUTINE(mysql_close, TARVEK_DB_MYSQL, kArg0, 1)
TARVEK_DB_CLOSE_ROUTINE(mysqli_close, TARVEK_DB_MYSQLI_FN, kArg0Object, 0)
TARVEK_DB_CLOSE_ROUTINE(mysqli_obj_close, TARVEK_DB_MYSQLI, kClassObject, 0)
TARVEK_DB_CLOSE_ROUTINE(psql_close, TARVEK_DB_PGSQL, kArg0, 1)
TARVEK_DB_CLOSE_ROUTINE(oracle_close, TARVEK_DB_OCI8, kArg0, 0)
TARVEK_DB_CLOSE_ROUTINE(mssql_close, TARVEK_DB_MSSQL, kArg0, 1)
TARVEK_DB_CLOSE_ROUTINE(sqlsrv_close, TARVEK_DB_SQLSRV, kArg0, 1)
TARVEK_DB_CLOSE_ROUTINE(redis_close, TARVEK_DB_REDIS, kClassObject, 0)
TARVEK_DB_CLOSE_ROUTINE(cubrid_close, TARVEK_DB_CUBRID, kArg0, 1)
TARVEK_DB_CLOSE_ROUTINE(odbc_close, TARVEK_DB_ODBC, kArg0, 1)
#undef TARVEK_DB_CLOSE_ROUTINE

void tarvek_db_connect_register(void) {
#define TARVEK_DB_CONNECT_REGISTER(routine)                                                     \
  __atomic_store_n(&tarvek_prof_exec_table[TARVEK_EXEC_##routine], &tarvek_prof_exec_##routine, \
                   __ATOMIC_RELEASE);
  TARVEK_DB_CONNECT_ROUTINES(TARVEK_DB_CONNECT_REGISTER)
  TARVEK_DB_CLOSE_ROUTINES(TARVEK_DB_CONNECT_REGISTER)
#undef TARVEK_DB_CONNECT_REGISTER
}
