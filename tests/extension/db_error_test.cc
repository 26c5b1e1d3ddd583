// Database error capture, driven inside requests of the started module: the drivers' error
// functions and methods are native functions of a small test module whose answers the cases set,
// and their calls are recorded so a case shows what was asked, with which argument and in which
// order. Every case runs in a request of its own and ends with a leak report of zero.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/runtime.h"
#include "module_fixture.h"
#include "tarvek_call.h"
#include "tarvek_db_error.h"

namespace tarvek::testing {
namespace {

// What a driver function or method answers: it fills the return value.
using Reply = std::function<void(zval* return_value)>;

Reply Long(long n) {
  return [n](zval* rv) { ZVAL_LONG(rv, n); };
}
Reply Text(std::string text) {
  return [text](zval* rv) { ZVAL_STRINGL(rv, text.data(), static_cast<int>(text.size()), 1); };
}
Reply False() {
  return [](zval* rv) { ZVAL_BOOL(rv, 0); };
}
Reply Null() {
  return [](zval* rv) { ZVAL_NULL(rv); };
}
// Throws an exception, then answers as `reply` does.
Reply Throws(Reply reply) {
  return [reply](zval* rv) {
    zend_throw_exception(zend_exception_get_default(), "driver failed", 0);
    reply(rv);
  };
}
Reply List(std::vector<Reply> items) {
  return [items](zval* rv) {
    array_init(rv);
    for (const Reply& item : items) {
      zval* element;
      MAKE_STD_ZVAL(element);
      item(element);
      add_next_index_zval(rv, element);
    }
  };
}
Reply Keyed(std::vector<std::pair<std::string, Reply>> items) {
  return [items](zval* rv) {
    array_init(rv);
    for (const auto& [key, item] : items) {
      zval* element;
      MAKE_STD_ZVAL(element);
      item(element);
      add_assoc_zval(rv, key.c_str(), element);
    }
  };
}

// The test variables: answers by lower-case name (a name without one answers null) and the
// calls made, each "name(arguments)", a method call as "->name(...)", a resource argument as
// "res" and an object as "obj".
std::map<std::string, Reply>& Replies() {
  static std::map<std::string, Reply> replies;
  return replies;
}
std::vector<std::string>& Calls() {
  static std::vector<std::string> calls;
  return calls;
}

// Every driver function and method of the test module.
void DriverReply(INTERNAL_FUNCTION_PARAMETERS) {
  const char* name = get_active_function_name();
  std::string call = this_ptr != nullptr ? "->" : "";
  call += name != nullptr ? name : "?";
  call += "(";
  zval** args[4];
  const int count = ZEND_NUM_ARGS() < 4 ? ZEND_NUM_ARGS() : 4;
  if (zend_get_parameters_array_ex(count, args) == SUCCESS) {
    for (int i = 0; i < count; ++i) {
      if (i > 0) call += ",";
      switch (Z_TYPE_PP(args[i])) {
        case IS_RESOURCE:
          call += "res";
          break;
        case IS_OBJECT:
          call += "obj";
          break;
        default:
          call += zend_zval_type_name(*args[i]);
      }
    }
  }
  Calls().push_back(call + ")");
  auto reply = Replies().find(name != nullptr ? name : "");
  if (reply != Replies().end()) reply->second(return_value);
}

const zend_function_entry kDriverFunctions[] = {
    {"mysql_errno", DriverReply, nullptr, 0, 0},
    {"mysql_error", DriverReply, nullptr, 0, 0},
    {"mysqli_connect_errno", DriverReply, nullptr, 0, 0},
    {"mysqli_connect_error", DriverReply, nullptr, 0, 0},
    {"pg_last_error", DriverReply, nullptr, 0, 0},
    {"oci_error", DriverReply, nullptr, 0, 0},
    {"mssql_get_last_message", DriverReply, nullptr, 0, 0},
    {"cubrid_error_code", DriverReply, nullptr, 0, 0},
    {"cubrid_error_msg", DriverReply, nullptr, 0, 0},
    {"odbc_error", DriverReply, nullptr, 0, 0},
    {"odbc_errormsg", DriverReply, nullptr, 0, 0},
    PHP_FE_END};

zend_module_entry g_driver_module = {STANDARD_MODULE_HEADER,
                                     "tarvek_db_error_test",
                                     kDriverFunctions,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     "1",
                                     STANDARD_MODULE_PROPERTIES};

// A link, statement or client object of every driver: the mysqli properties and the methods
// that the drivers ask.
zend_class_entry* LinkClass() {
  static zend_class_entry* ce = [] {
    static const zend_function_entry methods[] = {
        {"errorinfo", DriverReply, nullptr, 0, ZEND_ACC_PUBLIC},
        {"getlasterror", DriverReply, nullptr, 0, ZEND_ACC_PUBLIC},
        {"oci_error", DriverReply, nullptr, 0, ZEND_ACC_PUBLIC},
        {"mssql_get_last_message", DriverReply, nullptr, 0, ZEND_ACC_PUBLIC},
        PHP_FE_END};
    zend_class_entry tmp;
    INIT_CLASS_ENTRY(tmp, "DbErrorTestLink", methods);
    zend_class_entry* link = zend_register_internal_class(&tmp);
    for (const char* name : {"errno", "error", "connect_errno", "connect_error"}) {
      zend_declare_property_null(link, name, static_cast<int>(strlen(name)), ZEND_ACC_PUBLIC);
    }
    return link;
  }();
  return ce;
}

enum class Steps { kSql, kConnection, kBoth };
enum class Result { kFalse, kTrue, kZero, kNull, kEmptyArray, kNotWanted };
enum class Link { kNone, kResource, kObject };

struct Case {
  const char* what;
  int32_t db_type;
  Steps steps = Steps::kBoth;
  // Driver settings for the request, by the part of the name after the setting word.
  std::vector<std::pair<std::string, std::string>> settings = {};
  std::vector<std::pair<std::string, Reply>> replies = {};
  std::vector<std::pair<std::string, Reply>> properties = {};  // of the link object
  bool method_call = false;  // the descriptor's object is the link object
  Link z_resource = Link::kNone;
  bool engine_object = false;     // the descriptor's z_object is set
  const char* missing = nullptr;  // a driver function taken out of the function table
  Result result = Result::kFalse;
  // The fields afterwards ("{B}" stands for the step's fixed text); none: no error.
  std::optional<std::string> type = std::nullopt;
  std::optional<std::string> message = std::nullopt;
  std::string calls = "";
  bool thrown = false;  // an exception is left pending for the application
};

std::string Expand(std::string pattern, const std::string& base) {
  for (size_t at = pattern.find("{B}"); at != std::string::npos; at = pattern.find("{B}", at)) {
    pattern.replace(at, 3, base);
    at += base.size();
  }
  return pattern;
}

std::optional<std::string> Field(const char* text) {
  return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : " ") + part;
  return out;
}

class DbError : public ModuleFixture {
 protected:
  void SetUp() override {
    LinkClass();
    // Registered for this test only, so the fakes of other tests own these names afterwards.
    ASSERT_EQ(engine::RegisterModule(&g_driver_module), "");
    registered_ = true;
    Start();
  }
  void TearDown() override {
    ModuleFixture::TearDown();
    if (registered_) {
      EXPECT_EQ(engine::UnregisterModule(&g_driver_module), "");
    }
    Replies().clear();
    Calls().clear();
  }

  void BeginRequest() { ASSERT_EQ(engine::RequestStartup(engine::RequestData{}), SUCCESS); }

  // Ends the request; the leak report must be zero. Returns the engine's warnings.
  std::vector<std::string> EndRequest() {
    engine::RequestShutdown();
    std::vector<std::string> warnings;
    for (const host::Record& r : host_->TakeOutput()) {
      if (r.out.kind == engine::OutputKind::kError) warnings.push_back(r.out.text);
      if (r.out.kind == engine::OutputKind::kLeak) {
        EXPECT_EQ(r.out.leaked_blocks, 0u) << r.out.leaked_bytes << " bytes left at request end";
      }
    }
    return warnings;
  }

  // Changes "tarvek.profile_<word>_<which>" for the running request, as a script would.
  static void SetDriverSetting(const std::string& word, const std::string& which,
                               const std::string& value) {
    const std::string name = "tarvek.profile_" + word + "_" + which;
    ASSERT_EQ(
        zend_alter_ini_entry(name.c_str(), static_cast<uint>(name.size() + 1), value.c_str(),
                             static_cast<uint>(value.size()), PHP_INI_USER, PHP_INI_STAGE_RUNTIME),
        SUCCESS)
        << name;
  }

  // The step's three error fields, as left by an earlier call.
  static void Preset(bool sql) {
    char*& type = sql ? TARVEK_REQ(sql_step).error_type : TARVEK_REQ(db_step).error_type;
    char*& message = sql ? TARVEK_REQ(sql_step).error_message : TARVEK_REQ(db_step).error_message;
    char*& stack = sql ? TARVEK_REQ(sql_step).error_stack : TARVEK_REQ(db_step).error_stack;
    type = estrdup("old type");
    message = estrdup("old message");
    stack = estrdup("old stack");
  }

  // Runs one case on one step kind in a request of its own.
  void RunCase(const Case& c, bool sql);

  bool registered_ = false;
};

TEST_F(DbError, ResultChecksOfEveryDriver) {
  const std::string long_text(5000, 'x');
  const Case cases[] = {
      // mysqli: the object's properties on the SQL step, the connect functions on connects.
      {.what = "mysqli: errno 1064 and error E of the call's object",
       .db_type = 20,
       .steps = Steps::kSql,
       .properties = {{"errno", Long(1064)}, {"error", Text("E")}},
       .method_call = true,
       .type = "{B}(1064)",
       .message = "1064:E"},
      {.what = "mysqli: a procedural call reads the link passed first",
       .db_type = 22,
       .steps = Steps::kSql,
       .properties = {{"errno", Long(1064)}, {"error", Text("E")}},
       .z_resource = Link::kObject,
       .type = "{B}(1064)",
       .message = "1064:E"},
      {.what = "mysqli: errno 0 gives the fixed text",
       .db_type = 20,
       .steps = Steps::kSql,
       .properties = {{"errno", Long(0)}, {"error", Text("")}},
       .method_call = true,
       .type = "{B}",
       .message = "{B}"},
      {.what = "mysqli: errno 0 with the empty-answer switch off",
       .db_type = 20,
       .steps = Steps::kSql,
       .settings = {{"error_ignore_empty", "0"}},
       .properties = {{"errno", Long(0)}, {"error", Text("")}},
       .method_call = true},
      {.what = "mysqli: properties are converted as the engine converts",
       .db_type = 20,
       .steps = Steps::kSql,
       .properties = {{"errno", Text("2006")}, {"error", Long(42)}},
       .method_call = true,
       .type = "{B}(2006)",
       .message = "2006:42"},
      {.what = "mysqli: no object at all",
       .db_type = 22,
       .steps = Steps::kSql,
       .z_resource = Link::kResource,
       .type = "{B}",
       .message = "{B}"},
      {.what = "mysqli connect: the connect functions, not the object's properties",
       .db_type = 20,
       .steps = Steps::kConnection,
       .replies = {{"mysqli_connect_errno", Long(2002)}, {"mysqli_connect_error", Text("refused")}},
       .properties = {{"connect_errno", Long(1045)}, {"connect_error", Text("denied")}},
       .method_call = true,
       .type = "{B}(2002)",
       .message = "2002:refused",
       .calls = "mysqli_connect_errno() mysqli_connect_error()"},
      {.what = "mysqli connect: code 0, both read first",
       .db_type = 22,
       .steps = Steps::kConnection,
       .replies = {{"mysqli_connect_errno", Long(0)}, {"mysqli_connect_error", Null()}},
       .type = "{B}",
       .message = "{B}",
       .calls = "mysqli_connect_errno() mysqli_connect_error()"},
      {.what = "mysqli connect with an engine object: its connect properties",
       .db_type = 20,
       .steps = Steps::kConnection,
       .properties = {{"connect_errno", Long(1045)}, {"connect_error", Text("denied")}},
       .method_call = true,
       .engine_object = true,
       .type = "{B}(1045)",
       .message = "1045:denied"},
      // mysql and cubrid: the text only after a nonzero code, with the code's arguments.
      {.what = "mysql: code then text, both with the link",
       .db_type = 10,
       .replies = {{"mysql_errno", Long(1146)}, {"mysql_error", Text("no table")}},
       .z_resource = Link::kResource,
       .type = "{B}(1146)",
       .message = "1146:no table",
       .calls = "mysql_errno(res) mysql_error(res)"},
      {.what = "mysql: code 0, the text is never asked",
       .db_type = 10,
       .replies = {{"mysql_errno", Long(0)}, {"mysql_error", Text("stale")}},
       .z_resource = Link::kResource,
       .type = "{B}",
       .message = "{B}",
       .calls = "mysql_errno(res)"},
      {.what = "mysql: no link, a text that is not a string",
       .db_type = 10,
       .replies = {{"mysql_errno", Long(2006)}, {"mysql_error", False()}},
       .type = "{B}(2006)",
       .message = "2006",
       .calls = "mysql_errno() mysql_error()"},
      {.what = "mysql: a code that is not an integer is no answer",
       .db_type = 10,
       .replies = {{"mysql_errno", Text("1064")}},
       .type = "{B}",
       .message = "{B}",
       .calls = "mysql_errno()"},
      {.what = "mysql: a 5000-byte text leaves a 4096-byte message",
       .db_type = 10,
       .replies = {{"mysql_errno", Long(2013)}, {"mysql_error", Text(long_text)}},
       .type = "{B}(2013)",
       .message = "2013:" + long_text.substr(0, 4096 - 5),
       .calls = "mysql_errno() mysql_error()"},
      {.what = "cubrid: code then text, never with an argument",
       .db_type = 90,
       .replies = {{"cubrid_error_code", Long(-20)}, {"cubrid_error_msg", Text("bad")}},
       .z_resource = Link::kResource,
       .type = "{B}(-20)",
       .message = "-20:bad",
       .calls = "cubrid_error_code() cubrid_error_msg()"},
      {.what = "cubrid: code 0, the text is never asked",
       .db_type = 90,
       .replies = {{"cubrid_error_code", Long(0)}},
       .type = "{B}",
       .message = "{B}",
       .calls = "cubrid_error_code()"},
      // pgsql: any text, an empty one too.
      {.what = "pgsql: an empty last error",
       .db_type = 40,
       .replies = {{"pg_last_error", Text("")}},
       .z_resource = Link::kResource,
       .type = "{B}",
       .message = "",
       .calls = "pg_last_error(res)"},
      {.what = "pgsql: a driver function that throws gives no answer and keeps its exception",
       .db_type = 40,
       .replies = {{"pg_last_error", Throws(Text("E"))}},
       .z_resource = Link::kResource,
       .type = "{B}",
       .message = "{B}",
       .calls = "pg_last_error(res)",
       .thrown = true},
      {.what = "pgsql: a missing driver function, empty-answer switch on",
       .db_type = 40,
       .z_resource = Link::kResource,
       .missing = "pg_last_error",
       .type = "{B}",
       .message = "{B}"},
      {.what = "pgsql: a missing driver function, empty-answer switch off",
       .db_type = 40,
       .settings = {{"error_ignore_empty", "0"}},
       .missing = "pg_last_error"},
      // odbc: a text code, an empty one too.
      {.what = "odbc: empty code and text M",
       .db_type = 110,
       .replies = {{"odbc_error", Text("")}, {"odbc_errormsg", Text("M")}},
       .type = "{B}()",
       .message = ":M",
       .calls = "odbc_error() odbc_errormsg()"},
      {.what = "odbc: no code, the text is never asked",
       .db_type = 110,
       .replies = {{"odbc_error", False()}, {"odbc_errormsg", Text("M")}},
       .type = "{B}",
       .message = "{B}",
       .calls = "odbc_error()"},
      // pdo: the object's errorinfo array.
      {.what = "pdo: HY000 with the array text",
       .db_type = 30,
       .replies = {{"errorinfo", List({Text("HY000"), Null(), Null()})}},
       .method_call = true,
       .type = "{B}(HY000)",
       .message = "\"HY000\",NULL,NULL",
       .calls = "->errorinfo()"},
      {.what = "pdo: a driver code and text",
       .db_type = 30,
       .replies = {{"errorinfo", List({Text("42S02"), Long(1146), Text("no t")})}},
       .method_call = true,
       .type = "{B}(42S02)",
       .message = "\"42S02\",1146,\"no t\"",
       .calls = "->errorinfo()"},
      {.what = "pdo: no text code in element 0",
       .db_type = 30,
       .replies = {{"errorinfo", List({Long(7)})}},
       .method_call = true,
       .type = "{B}",
       .message = "7",
       .calls = "->errorinfo()"},
      {.what = "pdo: an answer that is not an array",
       .db_type = 30,
       .replies = {{"errorinfo", False()}},
       .method_call = true,
       .type = "{B}",
       .message = "{B}",
       .calls = "->errorinfo()"},
      {.what = "pdo: no object, nothing asked",
       .db_type = 30,
       .z_resource = Link::kObject,
       .type = "{B}",
       .message = "{B}"},
      // oci8: the code under key 0, a method of the call's object on a method call.
      {.what = "oci8: code under key 0, asked on the object with the statement",
       .db_type = 50,
       .replies = {{"oci_error", List({Long(942), Text("ORA-00942")})}},
       .method_call = true,
       .z_resource = Link::kResource,
       .type = "{B}(942)",
       .message = "942,\"ORA-00942\"",
       .calls = "->oci_error(res)"},
      {.what = "oci8: a keyed array has no code",
       .db_type = 50,
       .replies = {{"oci_error", Keyed({{"code", Long(942)}, {"message", Text("ORA")}})}},
       .z_resource = Link::kResource,
       .type = "{B}",
       .message = "code => 942,message => \"ORA\"",
       .calls = "oci_error(res)"},
      // mssql and redis: a non-empty text.
      {.what = "mssql: the last message",
       .db_type = 60,
       .replies = {{"mssql_get_last_message", Text("Msg 208")}},
       .z_resource = Link::kResource,
       .type = "{B}",
       .message = "Msg 208",
       .calls = "mssql_get_last_message()"},
      {.what = "mssql: an empty message is no answer",
       .db_type = 60,
       .replies = {{"mssql_get_last_message", Text("")}},
       .type = "{B}",
       .message = "{B}",
       .calls = "mssql_get_last_message()"},
      {.what = "redis: a null answer gives no error by default",
       .db_type = 80,
       .replies = {{"getlasterror", Null()}},
       .method_call = true,
       .calls = "->getlasterror()"},
      {.what = "redis: a null answer with the empty-answer switch on",
       .db_type = 80,
       .settings = {{"error_ignore_empty", "1"}},
       .replies = {{"getlasterror", Null()}},
       .method_call = true,
       .type = "{B}",
       .message = "{B}",
       .calls = "->getlasterror()"},
      {.what = "redis: the last error text",
       .db_type = 80,
       .replies = {{"getlasterror", Text("ERR unknown command")}},
       .method_call = true,
       .type = "{B}",
       .message = "ERR unknown command",
       .calls = "->getlasterror()"},
      // sqlsrv: never asked, a failure always gets the fixed text.
      {.what = "sqlsrv: error info on, the empty-answer switch not read",
       .db_type = 70,
       .settings = {{"error_ignore_empty", "0"}},
       .z_resource = Link::kResource,
       .type = "{B}",
       .message = "{B}"},
      {.what = "sqlsrv: error info off",
       .db_type = 70,
       .settings = {{"error_info_enabled", "0"}},
       .type = "{B}",
       .message = "{B}"},
      // The switches and the result.
      {.what = "return switch off: cleared, nothing asked",
       .db_type = 10,
       .settings = {{"return_enabled", "0"}},
       .replies = {{"mysql_errno", Long(1064)}}},
      {.what = "error info off: the fixed text, nothing asked",
       .db_type = 10,
       .settings = {{"error_info_enabled", "0"}},
       .replies = {{"mysql_errno", Long(1064)}},
       .type = "{B}",
       .message = "{B}"},
      {.what = "a result of true",
       .db_type = 10,
       .replies = {{"mysql_errno", Long(1064)}},
       .result = Result::kTrue},
      {.what = "a result of 0",
       .db_type = 10,
       .replies = {{"mysql_errno", Long(1064)}},
       .result = Result::kZero},
      {.what = "a null result",
       .db_type = 10,
       .replies = {{"mysql_errno", Long(1064)}},
       .result = Result::kNull},
      {.what = "an empty array",
       .db_type = 10,
       .replies = {{"mysql_errno", Long(1064)}},
       .result = Result::kEmptyArray},
      {.what = "a false result the routine did not ask for",
       .db_type = 10,
       .replies = {{"mysql_errno", Long(1064)}},
       .result = Result::kNotWanted},
      {.what = "type 100: cleared, nothing set", .db_type = 100},
  };
  for (const Case& c : cases) {
    for (bool sql : {true, false}) {
      if ((sql && c.steps == Steps::kConnection) || (!sql && c.steps == Steps::kSql)) continue;
      SCOPED_TRACE(std::string(c.what) + (sql ? " (SQL step)" : " (connection step)"));
      RunCase(c, sql);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

void DbError::RunCase(const Case& c, bool sql) {
  BeginRequest();
  for (const auto& [which, value] : c.settings) {
    ASSERT_NE(tarvek_db_driver_find(c.db_type), nullptr);
    SetDriverSetting(tarvek_db_driver_find(c.db_type)->setting_word, which, value);
  }
  Replies().clear();
  Calls().clear();
  for (const auto& [name, reply] : c.replies) Replies()[name] = reply;

  zval* link;
  MAKE_STD_ZVAL(link);
  object_init_ex(link, LinkClass());
  for (const auto& [name, reply] : c.properties) {
    zval* value;
    MAKE_STD_ZVAL(value);
    reply(value);
    zend_update_property(LinkClass(), link, name.c_str(), static_cast<int>(name.size()), value);
    zval_ptr_dtor(&value);
  }
  zval resource;
  INIT_ZVAL(resource);
  ZVAL_RESOURCE(&resource, 7);
  zval* result;
  MAKE_STD_ZVAL(result);
  switch (c.result) {
    case Result::kFalse:
    case Result::kNotWanted:
      ZVAL_BOOL(result, 0);
      break;
    case Result::kTrue:
      ZVAL_BOOL(result, 1);
      break;
    case Result::kZero:
      ZVAL_LONG(result, 0);
      break;
    case Result::kNull:
      ZVAL_NULL(result);
      break;
    case Result::kEmptyArray:
      array_init(result);
      break;
  }

  tarvek_func func;
  tarvek_func_ctor_ptr(&func);
  int engine_object = 0;
  if (c.method_call) {
    func.object = link;
    func.call_type = 0;
  } else {
    func.call_type = 2;
  }
  if (c.engine_object) func.z_object = &engine_object;
  if (c.z_resource == Link::kResource) func.z_resource = &resource;
  if (c.z_resource == Link::kObject) func.z_resource = link;
  func.result_flag = c.result == Result::kNotWanted ? 0 : 1;
  func.result = result;

  // A driver module left out: its function is not in the table while the check runs.
  zend_function saved{};
  if (c.missing != nullptr) {
    void* data = nullptr;
    const uint key_length = static_cast<uint>(strlen(c.missing) + 1);
    ASSERT_EQ(zend_hash_find(EG(function_table), c.missing, key_length, &data), SUCCESS);
    saved = *static_cast<zend_function*>(data);
    zend_hash_del(EG(function_table), c.missing, key_length);
  }

  Preset(sql);
  if (sql) {
    tarvek_prof_sql_result_false(&func, c.db_type);
  } else {
    tarvek_prof_db_result_false(&func, c.db_type);
  }
  const tarvek_db_driver* driver = tarvek_db_driver_find(c.db_type);
  const std::string base = driver == nullptr ? "" : (sql ? driver->sql_text : driver->db_text);
  const tarvek_sql_step& s = TARVEK_REQ(sql_step);
  const tarvek_db_step& d = TARVEK_REQ(db_step);
  EXPECT_EQ(Field(sql ? s.error_type : d.error_type),
            c.type ? std::optional<std::string>(Expand(*c.type, base)) : std::nullopt);
  EXPECT_EQ(Field(sql ? s.error_message : d.error_message),
            c.message ? std::optional<std::string>(Expand(*c.message, base)) : std::nullopt);
  EXPECT_EQ(Field(sql ? s.error_stack : d.error_stack), std::nullopt);
  EXPECT_EQ(Joined(Calls()), c.calls);
  EXPECT_EQ(EG(exception) != nullptr, c.thrown);
  zend_clear_exception();

  if (c.missing != nullptr) {
    zend_hash_add(EG(function_table), c.missing, static_cast<uint>(strlen(c.missing) + 1), &saved,
                  sizeof(saved), nullptr);
  }
  tarvek_func_dtor_ptr(&func);
  zval_ptr_dtor(&result);
  zval_ptr_dtor(&link);
  const std::vector<std::string> warnings = EndRequest();
  if (c.missing != nullptr) {
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(c.missing), std::string::npos) << warnings[0];
  } else {
    EXPECT_EQ(Joined(warnings), "");
  }
}

// Each database type's fixed texts and settings: with error info off a failure gets the fixed
// text of each step kind; with the return switch off, nothing.
TEST_F(DbError, FixedTextsAndSwitchesOfEachType) {
  struct Row {
    int32_t db_type;
    const char* setting_word;
    const char* sql;
    const char* connection;
  };
  const Row rows[] = {
      {10, "mysql", "MySQL_SqlReturnFalse", "MySQL_DBConnectionReturnFalse"},
      {20, "mysqli", "MySQLi_SqlReturnFalse", "MySQLi_DBConnectionReturnFalse"},
      {22, "mysqli", "MySQLi_SqlReturnFalse", "MySQLi_DBConnectionReturnFalse"},
      {30, "pdo", "PDO_SqlReturnFalse", "PDO_DBConnectionReturnFalse"},
      {40, "pgsql", "PostgreSQL_SqlReturnFalse", "PostgreSQL_DBConnectionReturnFalse"},
      {50, "oci8", "OCI8_SqlReturnFalse", "OCI8_DBConnectionReturnFalse"},
      {60, "mssql", "Mssql_SqlReturnFalse", "Mssql_DBConnectionReturnFalse"},
      {70, "sqlsrv", "SQLSRV_SqlReturnFalse", "SQLSRV_DBConnectionReturnFalse"},
      {80, "redis", "PhpRedis_SqlReturnFalse", "PhpRedis_DBConnectionReturnFalse"},
      {90, "cubrid", "CUBRID_SqlReturnFalse", "CUBRID_DBConnectionReturnFalse"},
      {110, "odbc", "ODBC_SqlReturnFalse", "ODBC_DBConnectionReturnFalse"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.db_type);
    ASSERT_NE(tarvek_db_driver_find(row.db_type), nullptr);
    EXPECT_STREQ(tarvek_db_driver_find(row.db_type)->setting_word, row.setting_word);
    BeginRequest();
    zval result;
    INIT_ZVAL(result);
    ZVAL_BOOL(&result, 0);
    tarvek_func func;
    tarvek_func_ctor_ptr(&func);
    func.result_flag = 1;
    func.result = &result;

    SetDriverSetting(row.setting_word, "error_info_enabled", "0");
    tarvek_prof_sql_result_false(&func, row.db_type);
    tarvek_prof_db_result_false(&func, row.db_type);
    EXPECT_EQ(Field(TARVEK_REQ(sql_step).error_type), row.sql);
    EXPECT_EQ(Field(TARVEK_REQ(sql_step).error_message), row.sql);
    EXPECT_EQ(Field(TARVEK_REQ(db_step).error_type), row.connection);
    EXPECT_EQ(Field(TARVEK_REQ(db_step).error_message), row.connection);

    SetDriverSetting(row.setting_word, "return_enabled", "0");
    tarvek_prof_sql_result_false(&func, row.db_type);
    tarvek_prof_db_result_false(&func, row.db_type);
    EXPECT_EQ(TARVEK_REQ(sql_step).error_type, nullptr);
    EXPECT_EQ(TARVEK_REQ(sql_step).error_message, nullptr);
    EXPECT_EQ(TARVEK_REQ(db_step).error_type, nullptr);
    EXPECT_EQ(TARVEK_REQ(db_step).error_message, nullptr);

    // Without a descriptor the fields are only cleared.
    Preset(true);
    Preset(false);
    tarvek_prof_sql_result_false(nullptr, row.db_type);
    tarvek_prof_db_result_false(nullptr, row.db_type);
    EXPECT_EQ(TARVEK_REQ(sql_step).error_type, nullptr);
    EXPECT_EQ(TARVEK_REQ(sql_step).error_stack, nullptr);
    EXPECT_EQ(TARVEK_REQ(db_step).error_message, nullptr);
    EXPECT_EQ(TARVEK_REQ(db_step).error_stack, nullptr);
    tarvek_func_dtor_ptr(&func);
    EXPECT_EQ(Joined(EndRequest()), "");
    EXPECT_EQ(Joined(Calls()), "");
  }
}

}  // namespace
}  // namespace tarvek::testing
