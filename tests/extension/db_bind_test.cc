// Prepared statements driven as the function wrappers drive them: each call runs its step routine
// (taken from the dispatch table that the registration fills) with a descriptor and an argument
// array, once before and once after the native call with its result. Every case runs in a request
// of the started module whose SQL packets are read back with the agent's readers; every request
// ends with a leak report of zero.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/lang/pack/udp/tx_db_packs.h"
#include "engine/runtime.h"
#include "module_fixture.h"
#include "tarvek_call.h"
#include "tarvek_db_bind.h"
#include "tarvek_db_sql.h"
#include "tarvek_dispatch.h"
#include "tarvek_registry.h"
#include "tarvek_value.h"

namespace tarvek::testing {
namespace {

// A statement or link object of any driver; the mysqli error properties are declared.
zend_class_entry* StatementClass() {
  static zend_class_entry* ce = [] {
    zend_class_entry tmp;
    INIT_CLASS_ENTRY(tmp, "DbBindTestStatement", nullptr);
    zend_class_entry* c = zend_register_internal_class(&tmp);
    zend_declare_property_null(c, "errno", 5, ZEND_ACC_PUBLIC);
    zend_declare_property_null(c, "error", 5, ZEND_ACC_PUBLIC);
    return c;
  }();
  return ce;
}

int ResourceType() {
  static const int type = zend_register_list_destructors_ex(nullptr, nullptr, "db bind test", 0);
  return type;
}

// A value of a call: a literal, or a named object, resource or variable of the case.
struct V {
  enum Kind { kTrue, kFalse, kStr, kLong, kObj, kRes, kVar, kArr } kind = kTrue;
  std::string text = "";  // kStr: the text; kObj, kRes, kVar: the name
  long n = 0;
  std::vector<V> items = {};  // kArr
  std::string key = "";       // inside an array: a string key (empty: the next index)
};
V S(std::string text) { return {.kind = V::kStr, .text = text}; }
V L(long n) { return {.kind = V::kLong, .n = n}; }
V O(std::string name) { return {.kind = V::kObj, .text = name}; }
V R(std::string name) { return {.kind = V::kRes, .text = name}; }
V Var(std::string name) { return {.kind = V::kVar, .text = name}; }
V A(std::vector<V> items) { return {.kind = V::kArr, .items = items}; }
V K(std::string key, V value) {
  value.key = key;
  return value;
}
const V kFalse = {.kind = V::kFalse};

// The sqlsrv prepare routine, whose parameter move hands sqlsrv_execute its list.
int SqlsrvPrepareStandIn(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  return tarvek_prof_exec_sqlsrv_prepare(func, arg_top, arg_count, start);
}
constexpr int kSqlsrvPrepare = -2;

// One step of a case.
struct Op {
  char what;  // 'c' call, 'p' the prepare's texts, 'r' register a connection, 's' set a variable,
              // 'e' set the mysqli error properties of an object, 'q' the connection text that a
              // prepare of the statement takes (the key of the object or resource)
  int routine = TARVEK_EXEC_none;  // 'c': the slot, or kSqlsrvPrepare
  std::string on = "";             // 'c': the object a method runs on ("": a function)
  std::vector<V> args = {};        // 'c'
  V result = {};                   // 'c'; 'r' and 'e': the object or resource
  std::string sql = "";            // 'p': the SQL text; 'r': the connection text; 'e': error
  std::string dbc = "";            // 'p': the connection text
  long n = 0;                      // 's': the new value; 'r', 'q': the type code; 'e': errno
  bool by_address = false;         // 'r', 'q': keyed by the object value's address, not its handle
  std::string var = "";            // 's': the variable
};

Op Call(int routine, std::vector<V> args, V result = {}) {
  return {.what = 'c', .routine = routine, .args = args, .result = result};
}
Op Method(int routine, std::string on, std::vector<V> args = {}, V result = {}) {
  return {.what = 'c', .routine = routine, .on = on, .args = args, .result = result};
}
Op Prepared(std::string sql, std::string dbc = "") { return {.what = 'p', .sql = sql, .dbc = dbc}; }

struct Case {
  const char* what;
  bool param = true;  // tarvek.profile_sql_param_enabled
  std::vector<Op> ops;
  // SQL packets read back: "type dbc|sql" and, for 14, " <- " and the parameter text;
  // an error type follows as " !type".
  std::vector<std::string> packets = {};
  std::string statements = "";  // the bound lists at the end, newest first: "type:values"
  std::string absent = "";      // a text that no packet of the request may hold
};

class DbBind : public ModuleFixture {
 protected:
  void SetUp() override {
    StatementClass();
    ResourceType();
    memcpy(saved_table_, tarvek_prof_exec_table, sizeof(saved_table_));
    tarvek_db_bind_register();
    Start();
  }
  void TearDown() override {
    ModuleFixture::TearDown();
    memcpy(tarvek_prof_exec_table, saved_table_, sizeof(saved_table_));
  }

  void RunCase(const Case& c);

  // The value of a call, made in request memory (one reference for the caller).
  zval* Make(const V& v) {
    zval* z = nullptr;
    switch (v.kind) {
      case V::kTrue:
      case V::kFalse:
        z = engine::MakeBool(v.kind == V::kTrue);
        break;
      case V::kStr:
        z = engine::MakeString(v.text);
        break;
      case V::kLong:
        z = engine::MakeLong(v.n);
        break;
      case V::kObj:
      case V::kRes:
      case V::kVar:
        z = Named(v);
        Z_ADDREF_P(z);
        break;
      case V::kArr:
        MAKE_STD_ZVAL(z);
        array_init(z);
        for (const V& item : v.items) {
          zval* element = Make(item);
          if (item.key.empty()) {
            add_next_index_zval(z, element);
          } else {
            add_assoc_zval(z, item.key.c_str(), element);
          }
        }
        break;
    }
    return z;
  }

  // The case's object, resource or variable of that name, made on first use.
  zval* Named(const V& v) {
    zval*& z = named_[v.text];
    if (z != nullptr) return z;
    MAKE_STD_ZVAL(z);
    if (v.kind == V::kObj) {
      object_init_ex(z, StatementClass());
    } else if (v.kind == V::kRes) {
      static int payload = 0;
      ZEND_REGISTER_RESOURCE(z, &payload, ResourceType());
    } else {
      ZVAL_LONG(z, 0);
      Z_SET_ISREF_P(z);  // bound by reference
    }
    return z;
  }

  // A key as the routines take it.
  int64_t KeyOf(const V& v, bool by_address) {
    zval* z = Named(v);
    if (by_address) return reinterpret_cast<intptr_t>(z);
    return v.kind == V::kObj ? tarvek_zval_object_key(z) : Z_RESVAL_P(z);
  }

  void RunCall(const Op& op) {
    tarvek_func func;
    tarvek_func_ctor_ptr(&func);
    func.call_type = 2;
    if (!op.on.empty()) {
      func.object = Named(O(op.on));
      func.class_object = reinterpret_cast<intptr_t>(func.object);
      func.call_type = 0;
    }
    tarvek_prof_exec_func routine =
        op.routine == kSqlsrvPrepare ? SqlsrvPrepareStandIn : tarvek_prof_exec_table[op.routine];
    ASSERT_NE(routine, nullptr) << "slot " << op.routine << " left empty";
    zval* args = Make(A(op.args));
    const int count = static_cast<int>(op.args.size());
    routine(&func, args, count, 1);
    zval_ptr_dtor(&args);  // the wrapper drops the array before the end call
    // An object result is the named value itself, as the variable it is assigned to.
    zval* result = op.result.kind == V::kObj ? Named(op.result) : Make(op.result);
    func.result = result;
    routine(&func, nullptr, count, 0);
    tarvek_func_dtor_ptr(&func);
    if (op.result.kind != V::kObj) zval_ptr_dtor(&result);
  }

  static void SetText(char*& field, const std::string& text) {
    if (field != nullptr) efree(field);
    field = text.empty() ? nullptr : estrdup(text.c_str());
  }

  std::map<std::string, zval*> named_;
  tarvek_prof_exec_func saved_table_[TARVEK_EXEC_COUNT];
};

// The bound lists, newest first: "type:v1,v2" with the limited value texts.
std::string Statements() {
  std::string out;
  for (const tarvek_llist_node* node = TARVEK_REQ(db_step).stmt_list; node != nullptr;
       node = node->next) {
    const auto* param = static_cast<const tarvek_stmt_param*>(node->data);
    smart_str text = {nullptr, 0, 0};
    tarvek_smart_str_limit_zval_array(&text, Z_ARRVAL_P(param->args), 100, 100);
    if (!out.empty()) out += ' ';
    out += std::to_string(param->db_type) + ":" +
           std::string(text.c != nullptr ? text.c : "", text.len);
    smart_str_free(&text);
  }
  return out;
}

void DbBind::RunCase(const Case& c) {
  SCOPED_TRACE(c.what);
  named_.clear();
  ASSERT_EQ(engine::RequestStartup(engine::RequestData{}), SUCCESS);
  static const char kParam[] = "tarvek.profile_sql_param_enabled";
  ASSERT_EQ(zend_alter_ini_entry(kParam, sizeof(kParam), c.param ? "1" : "0", 1, PHP_INI_USER,
                                 PHP_INI_STAGE_RUNTIME),
            SUCCESS);
  tarvek_sql_step& step = TARVEK_REQ(sql_step);
  for (const Op& op : c.ops) {
    switch (op.what) {
      case 'c':
        RunCall(op);
        break;
      case 'p':
        SetText(step.sql, op.sql);
        SetText(step.db_connection, op.dbc);
        break;
      case 'r':
        tarvek_db_con_add(KeyOf(op.result, op.by_address), op.sql.c_str(),
                          static_cast<int32_t>(op.n));
        break;
      case 's': {
        zval* variable = Named(Var(op.var));
        zval_dtor(variable);
        ZVAL_LONG(variable, op.n);
        break;
      }
      case 'q':
        tarvek_prof_sql_step(KeyOf(op.result, op.by_address), static_cast<int32_t>(op.n));
        break;
      case 'e':
        zend_update_property_long(StatementClass(), Named(op.result), "errno", 5, op.n);
        zend_update_property_string(StatementClass(), Named(op.result), "error", 5, op.sql.c_str());
        break;
    }
  }
  EXPECT_EQ(Statements(), c.statements);
  // Parameters never outlive the packet that carried them.
  EXPECT_EQ(step.param_flag, 0);
  EXPECT_EQ(step.param_str, nullptr);
  for (auto& [name, z] : named_) zval_ptr_dtor(&z);
  named_.clear();

  engine::RequestShutdown();
  for (const host::Record& r : host_->TakeOutput()) {
    if (r.out.kind == engine::OutputKind::kLeak) {
      EXPECT_EQ(r.out.leaked_blocks, 0u) << r.out.leaked_bytes << " bytes left at request end";
    }
    EXPECT_NE(r.out.kind, engine::OutputKind::kError) << r.out.text;
  }
  std::vector<std::string> packets = {};
  for (const Packet& p : Received()) {
    if (!c.absent.empty()) {
      EXPECT_EQ(std::string(p.body.begin(), p.body.end()).find(c.absent), std::string::npos)
          << "packet type " << int{p.type};
    }
    if (p.type == 4) {
      auto sql = Decode<pack::udp::UdpTxSqlPack>(p);
      ASSERT_NE(sql, nullptr);
      packets.push_back("4 " + sql->Dbc + "|" + sql->Sql +
                        (sql->ErrorType.empty() ? "" : " !" + sql->ErrorType));
    } else if (p.type == 14) {
      auto sql = Decode<pack::udp::UdpTxSqlParamPack>(p);
      ASSERT_NE(sql, nullptr);
      packets.push_back("14 " + sql->Dbc + "|" + sql->Sql + " <- " + sql->Param +
                        (sql->ErrorType.empty() ? "" : " !" + sql->ErrorType));
    } else {
      EXPECT_TRUE(p.type == 1 || p.type == 255 || p.type == 254) << int{p.type};
    }
  }
  EXPECT_EQ(packets, c.packets);
}

TEST_F(DbBind, BindsExecutesAndCloses) {
  const Case cases[] = {
      {.what = "PDO: bindValue 2 then 1 is sent sorted; an execute array replaces the list",
       .ops = {Prepared("SELECT ?, ?", "mysql:host=db1"),
               Method(TARVEK_EXEC_pdo_stmt_bindvalue, "st", {L(2), S("b")}),
               Method(TARVEK_EXEC_pdo_stmt_bindvalue, "st", {L(1), S("a")}),
               Method(TARVEK_EXEC_pdo_stmt_exec, "st"),
               Method(TARVEK_EXEC_pdo_stmt_exec, "st", {A({S("x"), S("y")})}),
               Method(TARVEK_EXEC_pdo_stmt_exec, "st")},
       .packets = {"14 mysql:host=db1|SELECT ?, ? <- \"a\",\"b\"",
                   "14 mysql:host=db1|SELECT ?, ? <- \"x\",\"y\"",
                   "14 mysql:host=db1|SELECT ?, ? <- \"x\",\"y\""},
       .statements = "30:\"x\",\"y\""},
      {.what = "PDO: named keys, bindParam by reference, a first argument that is no array",
       .ops = {Prepared("SELECT :id"),
               Method(TARVEK_EXEC_pdo_stmt_bindparam, "st", {S(":name"), Var("v")}),
               Method(TARVEK_EXEC_pdo_stmt_bindvalue, "st", {S(":id"), L(7)}),
               {.what = 's', .n = 9, .var = "v"},
               Method(TARVEK_EXEC_pdo_stmt_exec, "st", {S("not an array")}),
               Method(TARVEK_EXEC_pdo_stmt_exec, "st"),
               Method(TARVEK_EXEC_pdo_stmt_exec, "other"),
               Method(TARVEK_EXEC_pdo_stmt_exec, "st", {A({K(":x", S("q"))})})},
       .packets = {"4 |SELECT :id", "14 |SELECT :id <- :id => 7,:name => 9", "4 |SELECT :id",
                   "14 |SELECT :id <- :x => \"q\""},
       .statements = "30::x => \"q\""},
      {.what = "mysqli_stmt_bind_param by reference: the values at execute time, closed after",
       .ops = {Prepared("INSERT INTO t VALUES (?, ?, ?)", "db1"),
               Call(TARVEK_EXEC_mysqli_stmt_bind_param,
                    {O("st"), S("iis"), Var("a"), Var("b"), Var("c")}),
               {.what = 's', .n = 1, .var = "a"},
               {.what = 's', .n = 2, .var = "b"},
               Call(TARVEK_EXEC_mysqli_exec, {O("st")}),
               {.what = 's', .n = 5, .var = "a"},
               Call(TARVEK_EXEC_mysqli_exec, {O("st")}),
               Call(TARVEK_EXEC_mysqli_stmt_close, {O("st")}),
               Call(TARVEK_EXEC_mysqli_exec, {O("st")})},
       .packets = {"14 db1|INSERT INTO t VALUES (?, ?, ?) <- 1,2,0",
                   "14 db1|INSERT INTO t VALUES (?, ?, ?) <- 5,2,0",
                   "4 db1|INSERT INTO t VALUES (?, ?, ?)"}},
      {.what = "mysqli_stmt_bind_param keys its list by the statement object only",
       .ops = {Prepared("SELECT ?"),
               Call(TARVEK_EXEC_mysqli_stmt_bind_param, {R("r"), S("i"), L(1)}),
               Call(TARVEK_EXEC_mysqli_exec, {R("r")}), Call(TARVEK_EXEC_mysqli_exec, {})},
       .packets = {"4 |SELECT ?", "4 |SELECT ?"}},
      {.what = "mysqli_stmt methods: an execute with values attaches nothing; close drops the list",
       .ops = {Prepared("SELECT ?, ?"),
               Method(TARVEK_EXEC_mysqli_obj_stmt_bind_param, "st", {S("is"), L(3), S("z")}),
               Method(TARVEK_EXEC_mysqli_obj_stmt_exec, "st", {A({L(8), L(9)})}),
               Method(TARVEK_EXEC_mysqli_obj_stmt_exec, "st"),
               Method(TARVEK_EXEC_mysqli_obj_stmt_close, "st"),
               Method(TARVEK_EXEC_mysqli_obj_stmt_exec, "st")},
       .packets = {"4 |SELECT ?, ?", "14 |SELECT ?, ? <- 3,\"z\"", "4 |SELECT ?, ?"}},
      {.what = "oci8: bound by name, sent sorted by key; freeing the statement drops the list",
       .ops = {Prepared("SELECT * FROM t WHERE a = :a AND b = :b", "orcl"),
               Call(TARVEK_EXEC_oracle_bind_name, {R("s"), S(":b"), L(2)}),
               Call(TARVEK_EXEC_oracle_bind_array_name, {R("s"), S(":a"), A({L(1), L(2)})}),
               Call(TARVEK_EXEC_oracle_bind_name, {R("s2"), S(":c"), L(3)}),
               Call(TARVEK_EXEC_oracle_exec, {R("s")}),
               Call(TARVEK_EXEC_oracle_free_statement, {R("s")}),
               Call(TARVEK_EXEC_oracle_exec, {R("s")})},
       .packets = {"14 orcl|SELECT * FROM t WHERE a = :a AND b = :b <- :a => ARRAY,:b => 2",
                   "4 orcl|SELECT * FROM t WHERE a = :a AND b = :b"},
       .statements = "50::c => 3"},
      {.what = "mssql: bound values in bind order; a later step without parameters is 4",
       .ops = {Prepared("sp_get", "mssql-host"),
               Call(TARVEK_EXEC_mssql_bind, {R("p"), S("@z"), L(1)}),
               Call(TARVEK_EXEC_mssql_bind, {R("p"), S("@a"), L(2)}),
               Call(TARVEK_EXEC_mssql_exec, {R("p")}), Call(TARVEK_EXEC_mssql_exec, {R("other")})},
       .packets = {"14 mssql-host|sp_get <- @z => 1,@a => 2", "4 mssql-host|sp_get"},
       .statements = "60:@z => 1,@a => 2"},
      {.what = "cubrid: execute with SQL keeps the connection text; close_prepare drops the list",
       .ops = {Prepared("SELECT old", "CUBRID:h:33000:demodb:::"),
               Call(TARVEK_EXEC_cubrid_bind, {R("req"), L(1), S("v")}),
               Call(TARVEK_EXEC_cubrid_exec, {R("req")}),
               Call(TARVEK_EXEC_cubrid_exec, {R("conn"), S("SELECT 1")}),
               Call(TARVEK_EXEC_cubrid_close_prepare, {R("req")}),
               Call(TARVEK_EXEC_cubrid_exec, {R("req")})},
       .packets = {"14 CUBRID:h:33000:demodb:::|SELECT old <- \"v\"",
                   "4 CUBRID:h:33000:demodb:::|SELECT 1", "4 CUBRID:h:33000:demodb:::|SELECT 1"}},
      {.what = "sqlsrv: the prepare's parameter array moves to the statement it returns",
       .ops = {{.what = 'r', .result = R("con"), .sql = "srv,db", .n = TARVEK_DB_SQLSRV},
               Call(kSqlsrvPrepare, {R("con"), S("UPDATE t SET a = ?"), A({L(4), S("q")})},
                    R("stmt")),
               Call(TARVEK_EXEC_sqlsrv_exec, {R("stmt")}),
               Call(TARVEK_EXEC_sqlsrv_exec, {R("con")})},
       .packets = {"14 srv,db|UPDATE t SET a = ? <- 4,\"q\"", "4 srv,db|UPDATE t SET a = ?"},
       .statements = "70:4,\"q\""},
      {.what = "sqlsrv: a failed prepare leaves the array under the connection",
       .ops = {Call(kSqlsrvPrepare, {R("con"), S("x"), A({L(4)})}, kFalse)},
       .statements = "70:4"},
      {.what = "mysqli_stmt_init gives its prepare the connection text; the method form too",
       .ops = {{.what = 'r', .result = O("link"), .sql = "db1", .n = TARVEK_DB_MYSQLI_FN},
               {.what = 'r',
                .result = O("obj"),
                .sql = "db2",
                .n = TARVEK_DB_MYSQLI,
                .by_address = true},
               Call(TARVEK_EXEC_mysqli_stmt_init, {O("link")}, O("st")),
               Method(TARVEK_EXEC_mysqli_obj_stmt_init, "obj", {}, O("st2")),
               Call(TARVEK_EXEC_mysqli_stmt_init, {O("unknown")}, O("st3")),
               Prepared("SELECT 1"),
               // What the prepare of each statement does with its connection text.
               {.what = 'q', .result = O("st"), .n = TARVEK_DB_MYSQLI_FN},
               Call(TARVEK_EXEC_mysqli_exec, {O("st")}),
               {.what = 'q', .result = O("st2"), .n = TARVEK_DB_MYSQLI, .by_address = true},
               Method(TARVEK_EXEC_mysqli_obj_stmt_exec, "st2"),
               {.what = 'q', .result = O("st3"), .n = TARVEK_DB_MYSQLI_FN},
               Call(TARVEK_EXEC_mysqli_exec, {O("st3")})},
       .packets = {"4 db1|SELECT 1", "4 db2|SELECT 1", "4 |SELECT 1"}},
      {.what = "a failed execute carries its error; the statement is the object asked",
       .ops = {Prepared("SELEC"),
               {.what = 'e', .result = O("st"), .sql = "syntax", .n = 1064},
               Call(TARVEK_EXEC_mysqli_exec, {O("st")}, kFalse),
               Method(TARVEK_EXEC_pdo_stmt_exec, "st", {}, L(0))},
       .packets = {"4 |SELEC !MySQLi_SqlReturnFalse(1064)", "4 |SELEC"}},
      {.what = "with the parameter setting off binds store nothing and executes attach nothing",
       .param = false,
       .ops = {Prepared("SELECT ?"),
               Method(TARVEK_EXEC_pdo_stmt_bindvalue, "st", {L(1), S("s3cret")}),
               Method(TARVEK_EXEC_pdo_stmt_exec, "st", {A({S("s3cret")})}),
               Call(TARVEK_EXEC_mysqli_stmt_bind_param, {O("m"), S("s"), S("s3cret")}),
               Call(TARVEK_EXEC_mysqli_exec, {O("m")}),
               Call(TARVEK_EXEC_oracle_bind_name, {R("o"), S(":a"), S("s3cret")}),
               Call(TARVEK_EXEC_oracle_exec, {R("o")}),
               Call(kSqlsrvPrepare, {R("c"), S("SELECT ?"), A({S("s3cret")})}, R("s")),
               Call(TARVEK_EXEC_sqlsrv_exec, {R("s")})},
       .packets = {"4 |SELECT ?", "4 |SELECT ?", "4 |SELECT ?", "4 |SELECT ?"},
       .absent = "s3cret"},
      {.what =
           "with the setting off the procedural execute still names its statement for the check",
       .param = false,
       .ops = {Prepared("SELEC"),
               {.what = 'e', .result = O("st"), .sql = "syntax", .n = 1064},
               Call(TARVEK_EXEC_mysqli_exec, {O("st")}, kFalse),
               Call(TARVEK_EXEC_cubrid_exec, {R("c"), S("SELECT 2")})},
       .packets = {"4 |SELEC !MySQLi_SqlReturnFalse(1064)", "4 |SELECT 2"}},
      {.what = "calls without arguments: executes still send, binds and closes do nothing",
       .ops = {Prepared("SELECT 9"), Call(TARVEK_EXEC_cubrid_bind, {R("r"), L(1), L(5)}),
               Call(TARVEK_EXEC_cubrid_bind, {}), Call(TARVEK_EXEC_cubrid_close_prepare, {}),
               Call(TARVEK_EXEC_oracle_free_statement, {}), Call(TARVEK_EXEC_mysqli_stmt_close, {}),
               Call(TARVEK_EXEC_cubrid_exec, {}), Call(TARVEK_EXEC_mssql_exec, {}),
               Call(TARVEK_EXEC_mysqli_stmt_init, {})},
       .packets = {"4 |SELECT 9", "4 |SELECT 9"},
       .statements = "90:5"},
  };
  for (const Case& c : cases) RunCase(c);
}

}  // namespace
}  // namespace tarvek::testing
