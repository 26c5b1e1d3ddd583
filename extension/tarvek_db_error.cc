/*
 * Turns a failed database call into the error type and message of the request's SQL step or
 * connection step. A result check clears that step's error fields first and goes on only when the
 * driver's setting is on and the call's result was false. It then writes the driver's fixed text,
 * or calls the driver function named in the kDrivers row, which asks the PHP driver for its last
 * error. The answer is gathered in a Report and copied into the step's fields, which live in the
 * thread's request globals. When the driver reports nothing, a setting of that driver decides
 * between the fixed text and leaving the fields alone.
 */
#include "tarvek_db_error.h"

#include <string.h>

#include <algorithm>

#include "tarvek_registry.h"
#include "tarvek_value.h"

namespace {

// Each value is the index of its row in kDrivers, so a driver added or moved here must be added or
// moved there too.
enum DriverKind {
  kMysql,
  kMysqli,
  kPdo,
  kPgsql,
  kOci8,
  kMssql,
  kSqlsrv,
  kRedis,
  kCubrid,
  kOdbc,
};

// Selects both the request record that is written and the fixed text that is used, so one body
// serves queries and connects.
enum StepKind { kSqlStep, kConnectionStep };

// A driver row: its settings and fixed texts are named from its setting word and its word.
#define TARVEK_DB_DRIVER(word, setting, sql_fn, db_fn)                                        \
  {                                                                                           \
    word, #setting, &zend_tarvek_globals::profile_##setting##_return_enabled,                 \
        &zend_tarvek_globals::profile_##setting##_error_info_enabled,                         \
        &zend_tarvek_globals::profile_##setting##_error_ignore_empty, word "_SqlReturnFalse", \
        word "_DBConnectionReturnFalse", sql_fn, db_fn                                        \
  }

// The drivers, in the order of DriverKind.
const tarvek_db_driver kDrivers[] = {
    TARVEK_DB_DRIVER("MySQL", mysql, tarvek_prof_sql_mysql_error, tarvek_prof_db_mysql_error),
    TARVEK_DB_DRIVER("MySQLi", mysqli, tarvek_prof_sql_mysqli_error, tarvek_prof_db_mysqli_error),
    TARVEK_DB_DRIVER("PDO", pdo, tarvek_prof_sql_pdo_error, tarvek_prof_db_pdo_error),
    TARVEK_DB_DRIVER("PostgreSQL", pgsql, tarvek_prof_sql_pgsql_error, tarvek_prof_db_pgsql_error),
    TARVEK_DB_DRIVER("OCI8", oci8, tarvek_prof_sql_oci8_error, tarvek_prof_db_oci8_error),
    TARVEK_DB_DRIVER("Mssql", mssql, tarvek_prof_sql_mssql_error, tarvek_prof_db_mssql_error),
    TARVEK_DB_DRIVER("SQLSRV", sqlsrv, tarvek_prof_sql_sqlsrv_error, tarvek_prof_db_sqlsrv_error),
    TARVEK_DB_DRIVER("PhpRedis", redis, tarvek_prof_sql_redis_error, tarvek_prof_db_redis_error),
    TARVEK_DB_DRIVER("CUBRID", cubrid, tarvek_prof_sql_cubrid_error, tarvek_prof_db_cubrid_error),
    TARVEK_DB_DRIVER("ODBC", odbc, tarvek_prof_sql_odbc_error, tarvek_prof_db_odbc_error),
};

#undef TARVEK_DB_DRIVER

// Takes a pointer to member because the globals belong to the running thread: the table stores
// which field to read, and the read happens at the time of the call.
bool SwitchOn(tarvek_bool zend_tarvek_globals::*field) { return tarvek_globals_ptr()->*field != 0; }

// For the MySQL row this gives "MySQL_SqlReturnFalse" on an SQL step and
// "MySQL_DBConnectionReturnFalse" on a connection step.
const char* Base(const tarvek_db_driver& driver, StepKind step) {
  return step == kSqlStep ? driver.sql_text : driver.db_text;
}

// The error fields of a step.
struct ErrorFields {
  // These point at the request's own pointers, not at the texts, so freeing or replacing through
  // them changes the request itself.
  char** type;
  char** message;
  char** stack;
};

// Takes the request as an argument so that ResultFalse, which already holds the thread's globals,
// need not look them up again.
ErrorFields Fields(tarvek_request& req, StepKind step) {
  if (step == kSqlStep) {
    return {&req.sql_step.error_type, &req.sql_step.error_message, &req.sql_step.error_stack};
  }
  return {&req.db_step.error_type, &req.db_step.error_message, &req.db_step.error_stack};
}
ErrorFields Fields(StepKind step) { return Fields(TARVEK_G(tarvek_req), step); }

// Setting the pointer to null after the free makes a second call harmless, which matters because
// ResultFalse clears the fields and SetFields then frees them again.
void FreeText(char** text) {
  if (*text != nullptr) {
    efree(*text);
    *text = nullptr;
  }
}

// The stack is cleared here too, while SetFields leaves it as it is.
void ClearFields(const ErrorFields& fields) {
  FreeText(fields.type);
  FreeText(fields.message);
  FreeText(fields.stack);
}

// Replaces the step's type and message; the message is cut to its bound.
void SetFields(StepKind step, const char* type, size_t type_length, const char* message,
               size_t message_length) {
  // The old texts are freed before the new ones are copied, so the arguments must not point into
  // the step's current type or message. The copies belong to the request, which lets the caller's
  // Report release its own buffers afterwards.
  ErrorFields fields = Fields(step);
  FreeText(fields.type);
  FreeText(fields.message);
  *fields.type = estrndup(type, static_cast<zend_uint>(type_length));
  *fields.message =
      estrndup(message, static_cast<zend_uint>(std::min(message_length, kTarvekDbErrorMessageMax)));
}

// Type and message get the same fixed text, since there is nothing more specific to tell.
void SetBase(StepKind step, const char* base) {
  SetFields(step, base, strlen(base), base, strlen(base));
}

// A driver's report of its last error, its texts growing in request memory.
struct Report {
  // Copying is forbidden because two reports would hold the same buffers and both destructors
  // would free them.
  Report() = default;
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;
  ~Report() {
    smart_str_free(&type);
    smart_str_free(&message);
  }
  // A text stays null until something is appended to it, so readers must handle a null pointer
  // with length 0.
  smart_str type = {nullptr, 0, 0};
  smart_str message = {nullptr, 0, 0};
};

// The result points into the zval's own buffer, so it may be used only while that zval is alive.
const char* TextOrNone(const zval* text) { return text != nullptr ? Z_STRVAL_P(text) : nullptr; }

// The descriptor's resource, passed to the driver functions that take a link.
zval* Handle(const tarvek_func* func) {
  // A mysqli link is an object and gives null here; AskMysqli reads z_resource itself for that
  // case.
  zval* z = func->z_resource;
  return z != nullptr && Z_TYPE_P(z) == IS_RESOURCE ? z : nullptr;
}

zval* AsObject(zval* z) { return z != nullptr && Z_TYPE_P(z) == IS_OBJECT ? z : nullptr; }

// The object a method was called on, or none for a function call.
zval* CallObject(const tarvek_func* func) { return AsObject(func->object); }

// A driver that reports a nonzero code first and its text only when asked after it (mysql,
// cubrid).
bool AskCodeThenText(const char* code_name, const char* text_name, zval* handle, const char* base,
                     Report* report) {
  // The number is taken out of the inner block, so the first answer is already destroyed when the
  // text function is called.
  long code;
  {
    tarvek_call_answer answer(code_name, nullptr, handle);
    code = answer.NonzeroLong();
  }
  // Code 0 means there is no error to report, and the text function is then not called at all.
  if (code == 0) return false;
  tarvek_call_answer text(text_name, nullptr, handle);
  tarvek_smart_str_concat_error_type(&report->type, code, base);
  tarvek_smart_str_concat_error_message(&report->message, code, TextOrNone(text.Text()));
  return true;
}

// A mysqli object's code and text properties, each converted as the engine converts values.
bool ReadMysqliProperties(zval* object, const char* code_name, const char* text_name,
                          const char* base, Report* report) {
  // The object's own class is the scope of the lookup, and the last argument of zend_read_property
  // keeps a missing property from raising a notice in the user's script.
  zend_class_entry* scope = Z_OBJCE_P(object);
  zval code = *zend_read_property(scope, object, code_name, static_cast<int>(strlen(code_name)), 1);
  // The struct assignment shares the property's buffer, so it is duplicated before the conversion;
  // without this, converting would free or change the value the script still sees.
  zval_copy_ctor(&code);
  convert_to_long(&code);
  zval text = *zend_read_property(scope, object, text_name, static_cast<int>(strlen(text_name)), 1);
  zval_copy_ctor(&text);
  convert_to_string(&text);
  // The text is converted before this test, so both outcomes pass through the zval_dtor below. The
  // code needs none, as a long owns no memory.
  const bool reported = Z_LVAL(code) != 0;
  if (reported) {
    tarvek_smart_str_concat_error_type(&report->type, Z_LVAL(code), base);
    tarvek_smart_str_concat_error_message(&report->message, Z_LVAL(code), Z_STRVAL(text));
  }
  zval_dtor(&text);
  return reported;
}

bool AskMysqli(tarvek_func* func, StepKind step, const char* base, Report* report) {
  // On an SQL step the object the method ran on comes first, then an object given as the
  // procedural call's link. With neither there is nothing to read from.
  if (step == kSqlStep) {
    zval* object = CallObject(func);
    if (object == nullptr) object = AsObject(func->z_resource);
    if (object == nullptr) return false;
    return ReadMysqliProperties(object, "errno", "error", base, report);
  }
  zval* object = CallObject(func);
  // The connect properties are read only when the descriptor has both objects; otherwise the
  // functions that need no link are asked.
  if (func->z_object != nullptr && object != nullptr) {
    return ReadMysqliProperties(object, "connect_errno", "connect_error", base, report);
  }
  // Both are asked before the code is tested.
  tarvek_call_answer code("mysqli_connect_errno", nullptr, nullptr);
  tarvek_call_answer text("mysqli_connect_error", nullptr, nullptr);
  const long n = code.NonzeroLong();
  if (n == 0) return false;
  tarvek_smart_str_concat_error_type(&report->type, n, base);
  tarvek_smart_str_concat_error_message(&report->message, n, TextOrNone(text.Text()));
  return true;
}

// Needs the object the method ran on. Once errorInfo gives an array it counts as a report,
// whatever state it holds.
bool AskPdo(tarvek_func* func, const char* base, Report* report) {
  zval* object = CallObject(func);
  if (object == nullptr) return false;
  tarvek_call_answer info("errorinfo", object, nullptr);
  HashTable* array = info.Array();
  if (array == nullptr) return false;
  const char* state = nullptr;
  void* data = nullptr;
  // This engine's hash tables hand back a pointer to the stored zval pointer, hence the double
  // step below. The state still points into the array, so it is used before the answer goes out of
  // scope.
  if (zend_hash_index_find(array, 0, &data) == SUCCESS) {
    const zval* first = *static_cast<zval**>(data);
    if (Z_TYPE_P(first) == IS_STRING) state = Z_STRVAL_P(first);
  }
  tarvek_smart_str_concat_error_type_s(&report->type, state, base);
  tarvek_smart_str_zval_array(&report->message, array);
  return true;
}

bool AskOci8(tarvek_func* func, const char* base, Report* report) {
  tarvek_call_answer error("oci_error", CallObject(func), Handle(func));
  HashTable* array = error.Array();
  // Without an array there is no report, and RunDriver falls back on the driver's setting.
  if (array == nullptr) return false;
  long code = 0;
  void* data = nullptr;
  if (zend_hash_index_find(array, 0, &data) == SUCCESS) {
    const zval* first = *static_cast<zval**>(data);
    if (Z_TYPE_P(first) == IS_LONG) code = Z_LVAL_P(first);
  }
  tarvek_smart_str_concat_error_type(&report->type, code, base);
  tarvek_smart_str_zval_array(&report->message, array);
  return true;
}

// A driver whose one answer is its message (pgsql, mssql, redis).
bool TextAsMessage(const zval* text, const char* base, Report* report) {
  // These drivers give no code, so the type is the fixed text alone. The message is appended by
  // its stored length rather than up to the first zero byte.
  if (text == nullptr) return false;
  smart_str_appends(&report->type, base);
  smart_str_appendl(&report->message, Z_STRVAL_P(text), static_cast<size_t>(Z_STRLEN_P(text)));
  return true;
}

// The state goes into both the type and the message, and the message function is asked only once
// there is a state.
bool AskOdbc(const char* base, Report* report) {
  tarvek_call_answer code("odbc_error", nullptr, nullptr);
  const zval* state = code.Text();
  if (state == nullptr) return false;
  tarvek_call_answer text("odbc_errormsg", nullptr, nullptr);
  tarvek_smart_str_concat_error_type_s(&report->type, Z_STRVAL_P(state), base);
  tarvek_smart_str_concat_error_message_s(&report->message, Z_STRVAL_P(state),
                                          TextOrNone(text.Text()));
  return true;
}

// Asks the driver of `kind` about the failed call; true with both texts when it reported an error.
bool Ask(DriverKind kind, tarvek_func* func, StepKind step, const char* base, Report* report) {
  // False means the driver reported nothing; the caller then decides what is stored, and anything
  // in the report is ignored.
  switch (kind) {
    case kMysql:
      return AskCodeThenText("mysql_errno", "mysql_error", Handle(func), base, report);
    case kMysqli:
      return AskMysqli(func, step, base, report);
    case kPdo:
      return AskPdo(func, base, report);
    case kPgsql: {
      tarvek_call_answer answer("pg_last_error", nullptr, Handle(func));
      return TextAsMessage(answer.Text(), base, report);
    }
    case kOci8:
      return AskOci8(func, base, report);
    case kMssql: {
      tarvek_call_answer answer("mssql_get_last_message", CallObject(func), nullptr);
      return TextAsMessage(answer.NonEmptyText(), base, report);
    }
    case kSqlsrv:
      // The driver is never asked, and a failure is not left looking like a success.
      smart_str_appends(&report->type, base);
      smart_str_appends(&report->message, base);
      // Returning true means error_ignore_empty has no say for this driver as long as there is a
      // descriptor.
      return true;
    case kRedis: {
      zval* object = CallObject(func);
      // The last error is a method of the client object, so a call without an object cannot be
      // asked about.
      if (object == nullptr) return false;
      tarvek_call_answer answer("getlasterror", object, nullptr);
      return TextAsMessage(answer.NonEmptyText(), base, report);
    }
    case kCubrid:
      // Asked without a link, unlike mysql, which passes the descriptor's resource when it has
      // one.
      return AskCodeThenText("cubrid_error_code", "cubrid_error_msg", nullptr, base, report);
    case kOdbc:
      return AskOdbc(base, report);
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return false;
}

// The driver routine of every driver and step kind.
void RunDriver(DriverKind kind, StepKind step, tarvek_func* func) {
  const tarvek_db_driver& driver = kDrivers[kind];
  const char* base = Base(driver, step);
  Report report;
  // A missing descriptor is treated like a driver that reported nothing. The empty strings stand
  // in for buffers that were never filled, because estrndup needs a valid pointer.
  if (func != nullptr && Ask(kind, func, step, base, &report)) {
    SetFields(step, report.type.c != nullptr ? report.type.c : "", report.type.len,
              report.message.c != nullptr ? report.message.c : "", report.message.len);
  } else if (SwitchOn(driver.error_ignore_empty)) {
    // With the setting off nothing is written, so after ResultFalse has cleared the fields the
    // step carries no error.
    SetBase(step, base);
  }
}

// Runs after every query and connect: the thread's globals are read once for the common road.
void ResultFalse(tarvek_func* func, int32_t db_type, StepKind step) {
  zend_tarvek_globals* g = tarvek_globals_ptr();
  // Clearing comes before every test, so a successful call, an unknown type or a disabled driver
  // cannot leave the error of an earlier call on the step.
  ClearFields(Fields(g->tarvek_req, step));
  if (func == nullptr) return;
  const tarvek_db_driver* driver = tarvek_db_driver_find(db_type);
  if (driver == nullptr) return;
  // All four conditions must hold for an error: the setting is on, a result was asked for, one is
  // present, and tarvek_zval_bool gives 0 for it. A connect that returns a link therefore stops
  // here.
  if (g->*(driver->return_enabled) == 0 || func->result_flag == 0 || func->result == nullptr ||
      tarvek_zval_bool(func->result) != 0) {
    return;
  }
  // With error details on, a failed mysql query goes to tarvek_prof_sql_mysql_error; with them
  // off, "MySQL_SqlReturnFalse" is stored as both type and message and the driver is not asked.
  if (SwitchOn(driver->error_info_enabled)) {
    (step == kSqlStep ? driver->sql_error : driver->db_error)(func);
  } else {
    SetBase(step, Base(*driver, step));
  }
}

}  // namespace

// Type codes are not table indexes, so they are mapped case by case. The row is static and must
// not be freed; an unknown code gives null, which callers have to test.
const tarvek_db_driver* tarvek_db_driver_find(int32_t db_type) {
  switch (db_type) {
    case TARVEK_DB_MYSQL:
      return &kDrivers[kMysql];
    case TARVEK_DB_MYSQLI:
    // The object style and the function style have separate type codes but share one row, so the
    // same settings and texts apply to both.
    case TARVEK_DB_MYSQLI_FN:
      return &kDrivers[kMysqli];
    case TARVEK_DB_PDO:
      return &kDrivers[kPdo];
    case TARVEK_DB_PGSQL:
      return &kDrivers[kPgsql];
    case TARVEK_DB_OCI8:
      return &kDrivers[kOci8];
    case TARVEK_DB_MSSQL:
      return &kDrivers[kMssql];
    case TARVEK_DB_SQLSRV:
      return &kDrivers[kSqlsrv];
    case TARVEK_DB_REDIS:
      return &kDrivers[kRedis];
    case TARVEK_DB_CUBRID:
      return &kDrivers[kCubrid];
    case TARVEK_DB_ODBC:
      return &kDrivers[kOdbc];
    default:
      return nullptr;
  }
}

void tarvek_prof_sql_result_false(tarvek_func* func, int32_t db_type) {
  ResultFalse(func, db_type, kSqlStep);
}
// The connect routines call this at their end, after the result is in and before the connection
// packet is sent.
void tarvek_prof_db_result_false(tarvek_func* func, int32_t db_type) {
  ResultFalse(func, db_type, kConnectionStep);
}

// Each of these fixes one driver and step pair for the function pointers in kDrivers. They neither
// test the call's result nor clear the stack; that is done by ResultFalse before it calls them.
void tarvek_prof_sql_mysql_error(tarvek_func* func) { RunDriver(kMysql, kSqlStep, func); }
void tarvek_prof_db_mysql_error(tarvek_func* func) { RunDriver(kMysql, kConnectionStep, func); }
void tarvek_prof_sql_mysqli_error(tarvek_func* func) { RunDriver(kMysqli, kSqlStep, func); }
void tarvek_prof_db_mysqli_error(tarvek_func* func) { RunDriver(kMysqli, kConnectionStep, func); }
void tarvek_prof_sql_pdo_error(tarvek_func* func) { RunDriver(kPdo, kSqlStep, func); }
void tarvek_prof_db_pdo_error(tarvek_func* func) { RunDriver(kPdo, kConnectionStep, func); }
void tarvek_prof_sql_pgsql_error(tarvek_func* func) { RunDriver(kPgsql, kSqlStep, func); }
void tarvek_prof_db_pgsql_error(tarvek_func* func) { RunDriver(kPgsql, kConnectionStep, func); }
void tarvek_prof_sql_oci8_error(tarvek_func* func) { RunDriver(kOci8, kSqlStep, func); }
void tarvek_prof_db_oci8_error(tarvek_func* func) { RunDriver(kOci8, kConnectionStep, func); }
void tarvek_prof_sql_mssql_error(tarvek_func* func) { RunDriver(kMssql, kSqlStep, func); }
void tarvek_prof_db_mssql_error(tarvek_func* func) { RunDriver(kMssql, kConnectionStep, func); }
void tarvek_prof_sql_sqlsrv_error(tarvek_func* func) { RunDriver(kSqlsrv, kSqlStep, func); }
void tarvek_prof_db_sqlsrv_error(tarvek_func* func) { RunDriver(kSqlsrv, kConnectionStep, func); }
void tarvek_prof_sql_redis_error(tarvek_func* func) { RunDriver(kRedis, kSqlStep, func); }
void tarvek_prof_db_redis_error(tarvek_func* func) { RunDriver(kRedis, kConnectionStep, func); }
void tarvek_prof_sql_cubrid_error(tarvek_func* func) { RunDriver(kCubrid, kSqlStep, func); }
void tarvek_prof_db_cubrid_error(tarvek_func* func) { RunDriver(kCubrid, kConnectionStep, func); }
void tarvek_prof_sql_odbc_error(tarvek_func* func) { RunDriver(kOdbc, kSqlStep, func); }
void tarvek_prof_db_odbc_error(tarvek_func* func) { RunDriver(kOdbc, kConnectionStep, func); }
