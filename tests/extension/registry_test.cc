// The request's connection and bound-parameter registries, driven inside requests of the started
// module: registration counts, closes, the capacity setting, lookups by type, the SQL step's
// connection text, bound values shared with the script, keys taken from engine values, and the
// release of both lists at request end (every request here ends with a leak report of zero).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "db_routine_fixture.h"
#include "engine/runtime.h"
#include "module_fixture.h"
#include "tarvek_registry.h"
#include "tarvek_value.h"

namespace tarvek::testing {
namespace {

// The bound-parameter registry from the newest entry: "key/type:bound values".
std::string Statements() {
  std::string out;
  for (const tarvek_llist_node* node = TARVEK_REQ(db_step).stmt_list; node != nullptr;
       node = node->next) {
    const auto* param = static_cast<const tarvek_stmt_param*>(node->data);
    if (!out.empty()) out += ' ';
    out += std::to_string(param->id) + "/" + std::to_string(param->db_type) + ":" +
           std::to_string(zend_hash_num_elements(Z_ARRVAL_P(param->args)));
  }
  return out;
}

// A bound value of the statement entry under an integer or a string key, or none.
zval* Bound(const tarvek_stmt_param* param, const char* key) {
  void* data = nullptr;
  if (zend_symtable_find(Z_ARRVAL_P(param->args), key, strlen(key) + 1, &data) == FAILURE) {
    return nullptr;
  }
  return *static_cast<zval**>(data);
}

// A call's argument array in request memory; released by the destructor.
struct Args {
  Args() {
    MAKE_STD_ZVAL(z);
    array_init(z);
  }
  ~Args() { zval_ptr_dtor(&z); }
  Args& Str(const char* text) {
    add_next_index_string(z, text, 1);
    return *this;
  }
  Args& Long(long n) {
    add_next_index_long(z, n);
    return *this;
  }
  // Shares value (one more reference), as the engine passes a variable.
  Args& Share(zval* value) {
    Z_ADDREF_P(value);
    add_next_index_zval(z, value);
    return *this;
  }
  HashTable* ht() const { return Z_ARRVAL_P(z); }
  zval* z = nullptr;
};

class Registry : public ModuleFixture {
 protected:
  void SetUp() override { Start(); }

  // A request of the started module, its registries empty.
  void BeginRequest() { ASSERT_EQ(engine::RequestStartup(engine::RequestData{}), SUCCESS); }

  // Ends the request; its leak report must be zero, so both lists were released whole.
  void EndRequest() {
    engine::RequestShutdown();
    int reports = 0;
    for (const host::Record& r : host_->TakeOutput()) {
      if (r.out.kind != engine::OutputKind::kLeak) continue;
      ++reports;
      EXPECT_EQ(r.out.leaked_blocks, 0u) << r.out.leaked_bytes << " bytes left at request end";
    }
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(TARVEK_REQ(db_step).con_list, nullptr);
    EXPECT_EQ(TARVEK_REQ(db_step).stmt_list, nullptr);
  }

  // Changes the capacity setting for the running request, as a script would.
  static void SetCapacity(const std::string& value) {
    static const char kName[] = "tarvek.profile_db_connection_map_size";
    ASSERT_EQ(zend_alter_ini_entry(kName, sizeof(kName), value.c_str(), value.size(), PHP_INI_USER,
                                   PHP_INI_STAGE_RUNTIME),
              SUCCESS);
  }

  static const char* SqlConnection() { return TARVEK_REQ(sql_step).db_connection; }
};

// One step of a scenario and the registries it leaves.
struct Step {
  char op;  // 'a' register, 'c' close, 'b' bind one value, 'd' drop a statement's values
  int64_t key;
  int32_t type;
  const char* text;  // 'a': the connection text
  int flag;          // 'c': flag_remove_db_type
  const char* connections;
  int32_t connection_count;
  const char* statements;
  int32_t statement_count;
};

struct Scenario {
  const char* name;
  const char* capacity;
  std::vector<Step> steps;
};

TEST_F(Registry, ScenariosOfRegistrationCloseAndCapacity) {
  const Scenario scenarios[] = {
      {"two registrations then two closes",
       "20",
       {
           {'a', 5, 10, "db1", 0, "5/10/1/db1", 1, "", 0},
           {'a', 5, 10, "other", 0, "5/10/2/db1", 1, "", 0},
           {'c', 5, 10, nullptr, 0, "5/10/1/db1", 1, "", 0},
           {'c', 5, 10, nullptr, 0, "", 0, "", 0},
       }},
      {"one key under two types",
       "20",
       {
           {'a', 5, 10, "my", 0, "5/10/1/my", 1, "", 0},
           {'a', 5, 40, "pg", 0, "5/40/1/pg 5/10/1/my", 2, "", 0},
           {'b', 5, 20, nullptr, 0, "5/40/1/pg 5/10/1/my", 2, "5/20:1", 1},
           {'b', 5, 30, nullptr, 0, "5/40/1/pg 5/10/1/my", 2, "5/30:1 5/20:1", 2},
           {'c', 5, 40, nullptr, 1, "5/10/1/my", 1, "5/30:1 5/20:1", 2},
           {'d', 5, 20, nullptr, 0, "5/10/1/my", 1, "5/30:1", 1},
       }},
      {"close with key 0 takes the newest of the type only with flag 1",
       "20",
       {
           {'a', 1, 10, "a", 0, "1/10/1/a", 1, "", 0},
           {'a', 2, 10, "b", 0, "2/10/1/b 1/10/1/a", 2, "", 0},
           {'a', 9, 40, "x", 0, "9/40/1/x 2/10/1/b 1/10/1/a", 3, "", 0},
           {'c', 0, 10, nullptr, 0, "9/40/1/x 2/10/1/b 1/10/1/a", 3, "", 0},
           {'c', 7, 10, nullptr, 1, "9/40/1/x 2/10/1/b 1/10/1/a", 3, "", 0},
           {'c', 0, 50, nullptr, 1, "9/40/1/x 2/10/1/b 1/10/1/a", 3, "", 0},
           {'c', 0, 10, nullptr, 1, "9/40/1/x 1/10/1/a", 2, "", 0},
           {'a', 1, 10, "again", 0, "9/40/1/x 1/10/2/a", 2, "", 0},
           {'c', 0, 10, nullptr, 1, "9/40/1/x 1/10/1/a", 2, "", 0},
           {'c', 0, 10, nullptr, 1, "9/40/1/x", 1, "", 0},
       }},
      {"keys of 0 and below are ignored",
       "20",
       {
           {'a', 0, 10, "zero", 0, "", 0, "", 0},
           {'a', -4, 10, "neg", 0, "", 0, "", 0},
           {'b', 0, 20, nullptr, 0, "", 0, "", 0},
           {'b', -1, 20, nullptr, 0, "", 0, "", 0},
           {'c', -4, 10, nullptr, 1, "", 0, "", 0},
           {'d', 0, 20, nullptr, 0, "", 0, "", 0},
       }},
      {"setting 0 keeps the newest entry and the counters stay at 0",
       "0",
       {
           {'a', 1, 10, "a", 0, "1/10/1/a", 0, "", 0},
           {'a', 2, 10, "b", 0, "2/10/1/b", 0, "", 0},
           {'c', 2, 10, nullptr, 0, "", 0, "", 0},
           {'a', 3, 10, "c", 0, "3/10/1/c", 0, "", 0},
           {'a', 4, 10, "d", 0, "4/10/1/d", 0, "", 0},
           {'b', 1, 20, nullptr, 0, "4/10/1/d", 0, "1/20:1", 0},
           {'b', 2, 20, nullptr, 0, "4/10/1/d", 0, "2/20:1", 0},
           {'d', 2, 20, nullptr, 0, "4/10/1/d", 0, "", 0},
           {'d', 2, 20, nullptr, 0, "4/10/1/d", 0, "", 0},
           {'b', 3, 20, nullptr, 0, "4/10/1/d", 0, "3/20:1", 0},
           {'b', 4, 20, nullptr, 0, "4/10/1/d", 0, "4/20:1", 0},
       }},
      {"a negative setting acts as 0",
       "-3",
       {
           {'a', 1, 10, "a", 0, "1/10/1/a", 0, "", 0},
           {'c', 1, 10, nullptr, 0, "", 0, "", 0},
           {'a', 2, 10, "b", 0, "2/10/1/b", 0, "", 0},
           {'a', 3, 10, "c", 0, "3/10/1/c", 0, "", 0},
       }},
      {"setting 2 drops the oldest statement",
       "2",
       {
           {'b', 1, 50, nullptr, 0, "", 0, "1/50:1", 1},
           {'b', 2, 50, nullptr, 0, "", 0, "2/50:1 1/50:1", 2},
           {'b', 1, 50, nullptr, 0, "", 0, "2/50:1 1/50:1", 2},
           {'b', 3, 50, nullptr, 0, "", 0, "3/50:1 2/50:1", 2},
           {'d', 2, 50, nullptr, 0, "", 0, "3/50:1", 1},
           {'d', 2, 50, nullptr, 0, "", 0, "3/50:1", 1},
       }},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    BeginRequest();
    SetCapacity(s.capacity);
    int index = 0;
    for (const Step& step : s.steps) {
      SCOPED_TRACE("step " + std::to_string(index++));
      switch (step.op) {
        case 'a':
          tarvek_db_con_add(step.key, step.text, step.type);
          break;
        case 'c':
          tarvek_db_con_remove(step.key, step.type, step.flag);
          break;
        case 'b': {
          Args call;
          call.Str("p").Long(index);
          tarvek_stmt_param_add_args(step.key, step.type, call.ht(), 0, 1, 1);
          break;
        }
        case 'd':
          tarvek_stmt_param_remove(step.key, step.type);
          break;
      }
      EXPECT_EQ(Connections(), step.connections);
      EXPECT_EQ(TARVEK_REQ(db_step).con_list_count, step.connection_count);
      EXPECT_EQ(Statements(), step.statements);
      EXPECT_EQ(TARVEK_REQ(db_step).stmt_list_count, step.statement_count);
    }
    EndRequest();
  }
}

TEST_F(Registry, TwentyFirstConnectionEvictsTheFirstWhateverItsCount) {
  BeginRequest();  // the configured capacity, 20
  tarvek_db_con_add(1, "first", 10);
  tarvek_db_con_add(1, "first", 10);
  ASSERT_EQ(tarvek_db_con_find(1, 10)->ref_count, 2);
  for (int k = 2; k <= 21; ++k) {
    tarvek_db_con_add(k, ("con" + std::to_string(k)).c_str(), 10);
  }
  EXPECT_EQ(TARVEK_REQ(db_step).con_list_count, 20);
  EXPECT_EQ(tarvek_db_con_find(1, 10), nullptr);
  ASSERT_NE(tarvek_db_con_find(2, 10), nullptr);
  // The evicted key now falls back to the newest connection of its type.
  tarvek_prof_sql_step(1, 10);
  ASSERT_NE(SqlConnection(), nullptr);
  EXPECT_STREQ(SqlConnection(), "con21");
  EndRequest();
}

TEST_F(Registry, NewestOfATypeIsTheLastPushedNotTheLastRegistered) {
  BeginRequest();
  tarvek_db_con_add(1, "a", 10);
  tarvek_db_con_add(2, "b", 10);
  tarvek_db_con_add(3, "c", 40);
  tarvek_db_con_add(1, "a", 10);  // a second registration does not move the entry
  ASSERT_NE(tarvek_db_con_find_db_type(10), nullptr);
  EXPECT_EQ(tarvek_db_con_find_db_type(10)->id, 2);
  EXPECT_EQ(tarvek_db_con_find_db_type(40)->id, 3);
  EXPECT_EQ(tarvek_db_con_find_db_type(50), nullptr);
  tarvek_prof_sql_step_db_type(10);
  EXPECT_STREQ(SqlConnection(), "b");

  {
    Args call;
    call.Long(0).Long(7);
    tarvek_stmt_param_add_args(1, 20, call.ht(), 0, 1, 0);
    tarvek_stmt_param_add_args(2, 20, call.ht(), 0, 1, 0);
    tarvek_stmt_param_add_args(9, 30, call.ht(), 0, 1, 0);
    tarvek_stmt_param_add_args(1, 20, call.ht(), 0, 1, 0);
  }
  ASSERT_NE(tarvek_stmt_param_find_db_type(20), nullptr);
  EXPECT_EQ(tarvek_stmt_param_find_db_type(20)->id, 2);
  EXPECT_EQ(tarvek_stmt_param_find_db_type(30)->id, 9);
  EXPECT_EQ(tarvek_stmt_param_find_db_type(60), nullptr);
  EndRequest();
}

TEST_F(Registry, SqlStepConnectionText) {
  BeginRequest();
  const std::string long_text(5000, 'h');
  tarvek_db_con_add(1, long_text.c_str(), 30);
  tarvek_db_con_add(2, nullptr, 30);
  tarvek_db_con_add(3, "pg-host", 40);

  struct Case {
    int64_t key;
    int32_t type;
    bool by_type;        // tarvek_prof_sql_step_db_type
    const char* before;  // the step's text before the call (none: nullptr)
    std::string want;    // "" : none
  };
  const Case cases[] = {
      {1, 30, false, nullptr, long_text.substr(0, 4096)},
      {3, 40, false, "previous", "pg-host"},
      {2, 30, false, "previous", ""},      // the entry has no text
      {8, 40, false, nullptr, "pg-host"},  // unknown key: newest of the type
      {8, 50, false, "previous", ""},      // nothing of the type: the old text is gone
      {0, 40, true, "previous", "pg-host"},
      {0, 30, true, "previous", ""},  // the newest of the type has no text
      {0, 90, true, "previous", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.key) + "/" + std::to_string(c.type));
    if (c.before != nullptr) TARVEK_REQ(sql_step).db_connection = estrdup(c.before);
    if (c.by_type) {
      tarvek_prof_sql_step_db_type(c.type);
    } else {
      tarvek_prof_sql_step(c.key, c.type);
    }
    if (c.want.empty()) {
      EXPECT_EQ(SqlConnection(), nullptr);
    } else {
      ASSERT_NE(SqlConnection(), nullptr);
      EXPECT_EQ(std::string(SqlConnection()), c.want);
    }
    efree(TARVEK_REQ(sql_step).db_connection);
    TARVEK_REQ(sql_step).db_connection = nullptr;
  }
  // The registry keeps the whole text.
  EXPECT_EQ(strlen(tarvek_db_con_find(1, 30)->con_str), 5000u);
  EndRequest();
}

TEST_F(Registry, BoundValuesAreSharedAndReplacedByKey) {
  BeginRequest();
  zval* variable = engine::MakeLong(1);
  Z_SET_ISREF_P(variable);  // bound by reference
  {
    Args bind;
    bind.Str(":id").Share(variable);
    tarvek_stmt_param_add_args(7, 20, bind.ht(), 0, 1, 0);
  }
  const tarvek_stmt_param* param = tarvek_stmt_param_find(7, 20);
  ASSERT_NE(param, nullptr);
  EXPECT_EQ(param->ref_count, 0);
  // The script changes the variable before the execute: the stored value is the variable.
  ZVAL_LONG(variable, 42);
  ASSERT_NE(Bound(param, ":id"), nullptr);
  EXPECT_EQ(Bound(param, ":id"), variable);
  EXPECT_EQ(Z_LVAL_P(Bound(param, ":id")), 42);

  // A rebind under the same key replaces; another key adds.
  {
    Args bind;
    bind.Str(":id").Str("second");
    tarvek_stmt_param_add_args(7, 20, bind.ht(), 0, 1, 0);
    Args other;
    other.Long(3).Str("third");
    tarvek_stmt_param_add_args(7, 20, other.ht(), 0, 1, 0);
  }
  EXPECT_EQ(Statements(), "7/20:2");
  ASSERT_NE(Bound(param, ":id"), nullptr);
  EXPECT_STREQ(Z_STRVAL_P(Bound(param, ":id")), "second");
  EXPECT_STREQ(Z_STRVAL_P(Bound(param, "3")), "third");
  EXPECT_EQ(Z_REFCOUNT_P(variable), 1u);  // released by the replacement

  // A call without an element at the value's position makes the entry and stores nothing.
  {
    Args short_call;
    short_call.Str(":x");
    tarvek_stmt_param_add_args(8, 20, short_call.ht(), 0, 1, 0);
  }
  EXPECT_EQ(Statements(), "8/20:0 7/20:2");

  // Runs of values under their own keys: from an offset to the end, or len of them.
  {
    Args run;
    run.Str("stmt").Str("a").Str("b").Str("c");
    tarvek_stmt_param_add_array(9, 30, run.ht(), 1, -1);
    tarvek_stmt_param_add_array(10, 30, run.ht(), 1, 2);
  }
  EXPECT_EQ(Statements(), "10/30:2 9/30:3 8/20:0 7/20:2");
  EXPECT_STREQ(Z_STRVAL_P(Bound(tarvek_stmt_param_find(9, 30), "3")), "c");
  EXPECT_EQ(Bound(tarvek_stmt_param_find(10, 30), "3"), nullptr);

  tarvek_stmt_param_remove(9, 30);
  EXPECT_EQ(Statements(), "10/30:2 8/20:0 7/20:2");
  EXPECT_EQ(TARVEK_REQ(db_step).stmt_list_count, 3);
  zval_ptr_dtor(&variable);
  EndRequest();
}

TEST_F(Registry, RequestEndReleasesBothListsAndKeepsSharedValuesAlive) {
  BeginRequest();
  for (int k = 1; k <= 5; ++k) tarvek_db_con_add(k, "host", 10 * k);
  tarvek_db_con_add(6, nullptr, 10);
  zval* variable = engine::MakeString("kept by the script");
  {
    Args bind;
    bind.Long(0).Share(variable).Str("x");
    tarvek_stmt_param_add_array(1, 50, bind.ht(), 0, -1);
    tarvek_stmt_param_add_args(2, 60, bind.ht(), 2, 1, 0);
  }
  EXPECT_EQ(Z_REFCOUNT_P(variable), 3u);
  // The script lets go of its variable first; the two registry entries hold it to the end.
  zval_ptr_dtor(&variable);

  // Empty slots are left alone.
  tarvek_llist_node empty = {nullptr, nullptr};
  tarvek_db_con_dtor(&empty);
  tarvek_stmt_param_dtor(&empty);
  tarvek_db_con_dtor(nullptr);
  tarvek_stmt_param_dtor(nullptr);
  EndRequest();
}

// Keys taken from engine values as the database routines take them: a resource's number, an
// object's handle, and the address of the object value a method runs on.
TEST_F(Registry, KeysFromEngineValuesAndBadArguments) {
  static const int link_type =
      zend_register_list_destructors_ex(nullptr, nullptr, "registry test link", 0);
  static const int file_type =
      zend_register_list_destructors_ex(nullptr, nullptr, "registry test file", 0);
  static zend_class_entry* conn_class = [] {
    zend_class_entry tmp;
    INIT_CLASS_ENTRY(tmp, "RegistryTestConn", nullptr);
    return zend_register_internal_class(&tmp);
  }();
  static zend_class_entry* other_class = [] {
    zend_class_entry tmp;
    INIT_CLASS_ENTRY(tmp, "RegistryTestOther", nullptr);
    return zend_register_internal_class(&tmp);
  }();
  static int payload = 0;

  BeginRequest();
  zval link, file, conn, other, unknown;
  INIT_ZVAL(link);
  INIT_ZVAL(file);
  INIT_ZVAL(conn);
  INIT_ZVAL(other);
  INIT_ZVAL(unknown);
  ZEND_REGISTER_RESOURCE(&link, &payload, link_type);       // resource 1
  ZEND_REGISTER_RESOURCE(&file, &payload, file_type);       // resource 2
  ASSERT_EQ(object_init_ex(&conn, conn_class), SUCCESS);    // handle 1
  ASSERT_EQ(object_init_ex(&other, other_class), SUCCESS);  // handle 2
  ZVAL_RESOURCE(&unknown, 999);                             // a number this request never gave out

  // A connect keyed by its result, a procedural connect by the object's handle, a method by the
  // address of the object value.
  tarvek_func func;
  memset(&func, 0, sizeof(func));
  tarvek_db_con_add(tarvek_zval_get_resource(&link), "link", TARVEK_DB_MYSQL);
  {
    Args call;
    call.Share(&conn);
    tarvek_db_con_add(tarvek_zval_set_resource(&func, call.ht(), 0), "handle", TARVEK_DB_MYSQLI_FN);
    EXPECT_EQ(func.z_resource, &conn);
  }
  tarvek_db_con_add(reinterpret_cast<intptr_t>(&conn), "object", TARVEK_DB_MYSQLI);
  const std::string registered = Connections();
  ASSERT_EQ(registered, std::to_string(reinterpret_cast<intptr_t>(&conn)) +
                            "/20/1/object 4294967297/22/1/handle 1/10/1/link");

  // Arguments of the wrong kind give key 0 both ways, and key 0 registers and binds nothing and,
  // without the flag, closes nothing.
  zval* wrong[] = {engine::MakeString("1"), engine::MakeLong(1), engine::MakeNull(),
                   engine::MakeBool(false), engine::MakeBool(true)};
  for (zval* value : wrong) {
    SCOPED_TRACE(zend_zval_type_name(value));
    Args call;
    call.Share(value);
    tarvek_func none;
    memset(&none, 0, sizeof(none));
    const int64_t key = tarvek_zval_set_resource(&none, call.ht(), 0);
    EXPECT_EQ(key, 0);
    EXPECT_EQ(none.z_resource, nullptr);
    EXPECT_EQ(tarvek_zval_get_resource(value), 0);
    tarvek_db_con_add(key, "bad", TARVEK_DB_MYSQL);
    tarvek_db_con_remove(key, TARVEK_DB_OCI8, 0);
    tarvek_stmt_param_add_args(key, TARVEK_DB_OCI8, call.ht(), 0, 0, 0);
    EXPECT_EQ(Connections(), registered);
    EXPECT_EQ(Statements(), "");
    zval_ptr_dtor(&value);
  }
  // An object result is not a resource: a connect keyed by its result registers nothing.
  EXPECT_EQ(tarvek_zval_get_resource(&conn), 0);
  // A missing argument gives key 0 too.
  {
    Args empty;
    EXPECT_EQ(tarvek_zval_set_resource(&func, empty.ht(), 0), 0);
  }

  // A resource of another type, a number the request never gave out and an object of another
  // class reach no registered connection: every close with them changes nothing.
  struct Close {
    const char* what;
    int64_t key;
    int32_t type;
  };
  const Close closes[] = {
      {"file resource as a link", tarvek_zval_get_resource(&file), TARVEK_DB_MYSQL},
      {"unknown resource number", tarvek_zval_get_resource(&unknown), TARVEK_DB_MYSQL},
      {"object of another class by handle", tarvek_zval_object_key(&other), TARVEK_DB_MYSQLI_FN},
      {"the object whose handle is the link's number, as a link", tarvek_zval_object_key(&conn),
       TARVEK_DB_MYSQL},
      {"another object value", reinterpret_cast<intptr_t>(&other), TARVEK_DB_MYSQLI},
  };
  for (const Close& c : closes) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(c.key, 0);
    tarvek_db_con_remove(c.key, c.type, 1);
    EXPECT_EQ(Connections(), registered);
    EXPECT_EQ(tarvek_db_con_find(c.key, c.type), nullptr);
  }
  EXPECT_EQ(TARVEK_REQ(db_step).con_list_count, 3);
  EndRequest();
}

}  // namespace
}  // namespace tarvek::testing
