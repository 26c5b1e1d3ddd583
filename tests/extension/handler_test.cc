// Function wrappers over a family of fakes (mysqli functions, the mysqli, mysqli_stmt, PDO and
// PDOStatement classes; no Redis): what the switches let a wrapped call do, install and restore of
// function and method entries (in place between requests while the replacement setting is on,
// restored by a request that starts with it off and by module shutdown), what the step routine
// sees (recording routines stand in for the real ones in `tarvek_prof_exec_table`), and two
// threads sharing the method entries.
#include <gtest/gtest.h>

#include <array>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/runtime.h"
#include "fake_module.h"
#include "php.h"
#include "php_ini.h"
#include "php_tarvek.h"
#include "tarvek_dispatch.h"
#include "tarvek_handler.h"
#include "tests/extension/module_fixture.h"
#include "zval_json.h"

namespace tarvek::testing {
namespace {

using host::FakeReturn;
using host::Json;

// ---- Recording routines -----------------------------------------------------------------------

// One call of a step routine, as the routine saw it.
struct Step {
  int routine = -1;
  int start = -1;
  const tarvek_func* func = nullptr;  // the descriptor's address
  std::string full_name;
  int call_type = -1;
  zval* object = nullptr;
  int64_t class_object = 0;
  int arg_count = -1;
  bool with_args = false;
  Json args;  // the argument array (start call)
  zval* result = nullptr;
  Json result_json;  // the result (end call)
};

thread_local std::vector<Step> tl_steps;

template <int Id>
int Record(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  Step s;
  s.routine = Id;
  s.start = start;
  s.func = func;
  s.full_name = func->full_name != nullptr ? func->full_name : "";
  s.call_type = func->call_type;
  s.object = func->object;
  s.class_object = func->class_object;
  s.arg_count = arg_count;
  s.with_args = arg_top != nullptr;
  if (arg_top != nullptr) s.args = host::ZvalToJson(arg_top, 0);
  s.result = func->result;
  if (func->result != nullptr) s.result_json = host::ZvalToJson(func->result, 0);
  tl_steps.push_back(std::move(s));
  return 0;
}

template <size_t... I>
std::array<tarvek_prof_exec_func, TARVEK_EXEC_COUNT> Recorders(std::index_sequence<I...>) {
  return {&Record<static_cast<int>(I)>...};
}

std::vector<Step> TakeSteps() {
  std::vector<Step> out;
  out.swap(tl_steps);
  return out;
}

// ---- The family of fakes and a small test module ---------------------------------------------

host::FakeFunction Row(std::string name, std::string class_name, FakeReturn returns,
                       std::string type = "", Json value = nullptr) {
  return {std::move(name), std::move(class_name), returns, std::move(type), std::move(value), 0};
}

std::vector<host::FakeModuleSpec> Family() {
  return {
      {"handler_mysqli",
       {
           Row("mysqli_init", "", FakeReturn::kObject, "mysqli"),
           Row("mysqli_query", "", FakeReturn::kArray, "", Json{{"id", 7}}),
           Row("mysqli_real_query", "", FakeReturn::kBool, "", true),
           Row("mysqli_prepare", "", FakeReturn::kObject, "mysqli_stmt"),
           Row("mysqli_stmt_execute", "", FakeReturn::kBool, "", true),
           Row("mysqli_close", "", FakeReturn::kBool, "", true),
           Row("query", "mysqli", FakeReturn::kString, "", "rows"),
           Row("prepare", "mysqli", FakeReturn::kObject, "mysqli_stmt"),
           Row("close", "mysqli", FakeReturn::kBool, "", true),
           Row("execute", "mysqli_stmt", FakeReturn::kBool, "", true),
           Row("bind_param", "mysqli_stmt", FakeReturn::kBool, "", true),
       }},
      {"handler_pdo",
       {
           Row("pdo_open", "", FakeReturn::kObject, "PDO"),
           Row("query", "PDO", FakeReturn::kObject, "PDOStatement"),
           Row("exec", "PDO", FakeReturn::kBool, "", true),
           Row("prepare", "PDO", FakeReturn::kObject, "PDOStatement"),
           Row("execute", "PDOStatement", FakeReturn::kBool, "", true),
           Row("bindValue", "PDOStatement", FakeReturn::kBool, "", true),
       }},
  };
}

// Stands for curl_exec: calls the script's function handler_callback back and returns "outer".
void CallsBackNative(INTERNAL_FUNCTION_PARAMETERS) {
  zval name;
  ZVAL_STRINGL(&name, "handler_callback", 16, 1);
  zval* result = nullptr;
  call_user_function_ex(EG(function_table), nullptr, &name, &result, 0, nullptr, 0, nullptr);
  zval_dtor(&name);
  if (result != nullptr) zval_ptr_dtor(&result);
  RETVAL_STRING("outer", 1);
}

// Hands its call to the mysqli_query wrapper with two more arguments counted than it was given.
void ShortCallNative(INTERNAL_FUNCTION_PARAMETERS) {
  tarvek_prof_handler_mysqli_query(ht + 2, return_value, return_value_ptr, this_ptr,
                                   return_value_used);
}

// What a fatal error does to the native handler: it leaves by an exception of the engine.
struct Unwind {};
void UnwindingNative(INTERNAL_FUNCTION_PARAMETERS) { throw Unwind{}; }

// Calls the fopen wrapper over a native handler that unwinds, and catches what comes out.
void UnwindCallNative(INTERNAL_FUNCTION_PARAMETERS) {
  tarvek_handler_func saved = tarvek_prof_handler_fopen_original;
  tarvek_prof_handler_fopen_original = UnwindingNative;
  try {
    tarvek_prof_handler_fopen(INTERNAL_FUNCTION_PARAM_PASSTHRU);
    RETVAL_STRING("returned", 1);
  } catch (const Unwind&) {
    RETVAL_STRING("unwound", 1);
  }
  tarvek_prof_handler_fopen_original = saved;
}

const zend_function_entry kLateFunctions[] = {
    {"pg_query", CallsBackNative, nullptr, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

const zend_function_entry kTestFunctions[] = {
    {"curl_exec", CallsBackNative, nullptr, 0, 0},
    {"handler_short_call", ShortCallNative, nullptr, 0, 0},
    {"handler_unwind_call", UnwindCallNative, nullptr, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

// ---- Entries as the engine holds them ----------------------------------------------------------

zend_function* Entry(const char* class_key, const char* key) {
  HashTable* table = EG(function_table);
  if (class_key != nullptr) {
    zend_class_entry* ce = zend_fetch_class(class_key, static_cast<uint>(strlen(class_key)), 0);
    if (ce == nullptr) return nullptr;
    table = &ce->function_table;
  }
  void* data = nullptr;
  if (zend_hash_find(table, key, static_cast<uint>(strlen(key) + 1), &data) != SUCCESS) {
    return nullptr;
  }
  return static_cast<zend_function*>(data);
}

tarvek_handler_func Handler(const char* class_key, const char* key) {
  zend_function* f = Entry(class_key, key);
  return f == nullptr ? nullptr : __atomic_load_n(&f->internal_function.handler, __ATOMIC_ACQUIRE);
}

void SetHandler(const char* class_key, const char* key, tarvek_handler_func handler) {
  __atomic_store_n(&Entry(class_key, key)->internal_function.handler, handler, __ATOMIC_RELEASE);
}

// The entries of the families the fakes stand in for (Redis is left out: no entry exists).
std::vector<tarvek_handler_entry> FamilyEntries() {
  std::vector<tarvek_handler_entry> all;
  for (const auto& e : tarvek_prof_handler_mysqli_entries) all.push_back(e);
  for (const auto& e : tarvek_prof_handler_pdo_entries) all.push_back(e);
  for (const auto& e : tarvek_prof_handler_phpredis_entries) all.push_back(e);
  return all;
}

// Every family entry's handler on the calling thread; none for a missing entry.
std::vector<tarvek_handler_func> Snapshot() {
  std::vector<tarvek_handler_func> handlers;
  for (const auto& e : FamilyEntries()) handlers.push_back(Handler(e.class_key, e.key));
  return handlers;
}

// For every entry: its wrapper where it exists, none where it does not.
std::vector<tarvek_handler_func> Wrapped() {
  std::vector<tarvek_handler_func> handlers;
  for (const auto& e : FamilyEntries()) {
    handlers.push_back(Entry(e.class_key, e.key) != nullptr ? e.wrapper : nullptr);
  }
  return handlers;
}

// ---- One request on the calling thread, with the calls made as a script makes them -----------

constexpr char kReplaceSetting[] = "tarvek.ext.hook_overwrite_internal_function_enabled";

// A request whose replacement setting reads `on` from its start (as a per-directory setting does;
// request end puts the configured value back).
engine::RequestData StartingWith(bool on) {
  engine::RequestData data;
  if (!on) {
    data.populate = [] {
      EXPECT_EQ(zend_alter_ini_entry(kReplaceSetting, sizeof(kReplaceSetting), "0", 1, PHP_INI_USER,
                                     PHP_INI_STAGE_RUNTIME),
                SUCCESS);
    };
  }
  return data;
}

class InRequest {
 public:
  explicit InRequest(bool setting_on = true) {
    engine::RequestStartup(StartingWith(setting_on));
    host::ResetFakeCalls();
    tl_steps.clear();
  }
  ~InRequest() {
    for (zval*& z : kept_) zval_ptr_dtor(&z);
    engine::RequestShutdown();
  }
  InRequest(const InRequest&) = delete;
  InRequest& operator=(const InRequest&) = delete;

  // The arguments are released after the call; the result is kept until request end.
  zval* Call(std::string_view name, std::vector<zval*> args = {}) {
    zval* result = engine::CallFunction(name, args);
    for (zval*& arg : args) zval_ptr_dtor(&arg);
    return Keep(result);
  }
  zval* Method(zval* object, std::string_view name, std::vector<zval*> args = {}) {
    zval* result = engine::CallMethod(object, name, args);
    for (zval*& arg : args) zval_ptr_dtor(&arg);
    return Keep(result);
  }
  zval* Keep(zval* z) {
    if (z != nullptr) kept_.push_back(z);
    return z;
  }

 private:
  std::vector<zval*> kept_;
};

std::vector<int> Routines(const std::vector<Step>& steps) {
  std::vector<int> out;
  for (const Step& s : steps) out.push_back(s.routine);
  return out;
}

class HandlerTest : public ModuleFixture {
 protected:
  void SetUp() override {
    // Fakes and the test module before any thread attaches; gone after every thread detached.
    fakes_ = std::make_unique<host::FakeModules>(Family());
    ASSERT_EQ(engine::RegisterModule(&test_module_), "");
    for (int i = 0; i < TARVEK_EXEC_COUNT; ++i) saved_routines_[i] = tarvek_prof_exec_table[i];
  }

  void TearDown() override {
    if (host_ != nullptr) ExpectNoLeaks();
    ModuleFixture::TearDown();
    EXPECT_EQ(engine::UnregisterModule(&test_module_), "");
    if (late_registered_) {
      EXPECT_EQ(engine::UnregisterModule(&late_module_), "");
    }
    fakes_.reset();
    for (int i = 0; i < TARVEK_EXEC_COUNT; ++i) tarvek_prof_exec_table[i] = saved_routines_[i];
  }

  // Starts the module, then puts the recording routines in every slot (module start fills the
  // slots of the families that have routines).
  void Start(const std::map<std::string, std::string>& ini = {}) {
    ModuleFixture::Start(ini);
    auto recorders = Recorders(std::make_index_sequence<TARVEK_EXEC_COUNT>());
    for (int i = 0; i < TARVEK_EXEC_COUNT; ++i) tarvek_prof_exec_table[i] = recorders[i];
  }

  // A module started with `ini` (replacing a started one).
  void Restart(const std::map<std::string, std::string>& ini = {}) {
    if (host_ != nullptr) {
      ExpectNoLeaks();
      host_->Shutdown();
      host_.reset();
    }
    Start(ini);
  }

  // Every request so far gave back all its request memory.
  void ExpectNoLeaks() {
    for (const host::Record& r : host_->TakeOutput()) {
      if (r.out.kind == engine::OutputKind::kLeak) {
        EXPECT_EQ(r.out.leaked_blocks, 0u) << "thread " << r.out.thread;
      }
    }
  }

  std::unique_ptr<host::FakeModules> fakes_;
  zend_module_entry test_module_ = TestModuleEntry("handler_test", kTestFunctions);
  // Registered by a test while the module runs: its functions join the thread's table at once.
  zend_module_entry late_module_ = TestModuleEntry("handler_late", kLateFunctions);
  bool late_registered_ = false;
  tarvek_prof_exec_func saved_routines_[TARVEK_EXEC_COUNT] = {};
};

// ---- Switches and the life of the entries ------------------------------------------------------

TEST_F(HandlerTest, SwitchesDecideWhatAWrappedCallDoes) {
  struct Case {
    std::map<std::string, std::string> ini;
    bool wrapped;  // the entries hold the wrappers during the request
    size_t steps;  // routine calls for the two profiled calls
  } cases[] = {
      {{{"tarvek.ext.hook_overwrite_internal_function_enabled", "0"}}, false, 0},
      {{{"tarvek.enabled", "0"}}, true, 0},
      {{{"tarvek.ext.trace_enabled", "0"}}, true, 0},
      {{{"tarvek.ext.profile_enabled", "0"}}, true, 0},
      {{}, true, 4},
  };
  std::vector<tarvek_handler_func> natives;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini.empty() ? "all on" : c.ini.begin()->first);
    Restart(c.ini);
    if (natives.empty()) natives = Snapshot();
    EXPECT_EQ(Snapshot(), natives) << "module shutdown put every handler back";
    {
      InRequest request;
      EXPECT_EQ(Snapshot(), c.wrapped ? Wrapped() : natives);
      zval* db = request.Call("mysqli_init");
      zval* rows = request.Call("mysqli_query", {engine::MakeString("SELECT 1")});
      zval* text = request.Method(db, "query", {engine::MakeString("SELECT 2")});
      // The native ran once each, with its arguments, and its result reached the caller.
      std::vector<host::FakeCall> calls = host::TakeFakeCalls();
      ASSERT_EQ(calls.size(), 3u);
      EXPECT_EQ(calls[1].args, Json{"SELECT 1"});
      EXPECT_EQ(calls[2].name, "mysqli::query");
      EXPECT_EQ(host::ZvalToJson(rows, 0), (Json{{"id", 7}}));
      EXPECT_EQ(host::ZvalToJson(text, 0), "rows");
      EXPECT_EQ(TakeSteps().size(), c.steps);
    }
    EXPECT_EQ(Snapshot(), c.wrapped ? Wrapped() : natives) << "request end changes no entry";
  }
}

TEST_F(HandlerTest, AProfiledCallGivesTheRoutineItsArgumentsThenTheResult) {
  Start();
  InRequest request;
  zval* sql = request.Keep(engine::MakeString("SELECT 1"));
  Z_ADDREF_P(sql);  // the call's own reference, released after it
  zval* result = request.Call("mysqli_query", {engine::MakeLong(3), sql});
  EXPECT_EQ(Z_REFCOUNT_P(sql), 1) << "the argument array is released after the native call";

  std::vector<Step> steps = TakeSteps();
  ASSERT_EQ(steps.size(), 2u);
  const Step& start = steps[0];
  const Step& end = steps[1];
  EXPECT_EQ(start.routine, TARVEK_EXEC_mysqli_query);
  EXPECT_EQ(start.start, 1);
  EXPECT_EQ(start.full_name, "mysqli_query");
  EXPECT_EQ(start.call_type, 2);
  EXPECT_EQ(start.arg_count, 2);
  EXPECT_TRUE(start.with_args);
  EXPECT_EQ(start.args, (Json{3, "SELECT 1"}));
  EXPECT_EQ(start.result, nullptr);

  EXPECT_EQ(end.routine, TARVEK_EXEC_mysqli_query);
  EXPECT_EQ(end.start, 0);
  EXPECT_EQ(end.func, start.func) << "one descriptor for both calls";
  EXPECT_EQ(end.full_name, "mysqli_query");
  EXPECT_FALSE(end.with_args);
  EXPECT_EQ(end.arg_count, 2);
  EXPECT_EQ(end.result, result) << "the result is the call's own return value";
  EXPECT_EQ(end.result_json, (Json{{"id", 7}}));
}

TEST_F(HandlerTest, EachCallReachesTheRoutineOfItsEntry) {
  Start();
  InRequest request;
  zval* db = request.Call("mysqli_init");
  zval* stmt = request.Call("mysqli_prepare", {engine::MakeString("SELECT ?")});
  zval* pdo = request.Call("pdo_open");
  zval* pdo_stmt = request.Method(pdo, "prepare", {engine::MakeString("SELECT ?")});
  TakeSteps();
  struct Case {
    zval* object;  // none: a global function
    std::string name;
    int routine;
    std::string full_name;
  } cases[] = {
      {nullptr, "mysqli_real_query", TARVEK_EXEC_mysqli_query, "mysqli_real_query"},
      {nullptr, "mysqli_stmt_execute", TARVEK_EXEC_mysqli_exec, "mysqli_stmt_execute"},
      {nullptr, "mysqli_close", TARVEK_EXEC_mysqli_close, "mysqli_close"},
      {db, "prepare", TARVEK_EXEC_mysqli_obj_prepare, "mysqli::prepare"},
      {stmt, "execute", TARVEK_EXEC_mysqli_obj_stmt_exec, "mysqli_stmt::execute"},
      {stmt, "bind_param", TARVEK_EXEC_mysqli_obj_stmt_bind_param, "mysqli_stmt::bind_param"},
      {pdo, "exec", TARVEK_EXEC_pdo_query, "PDO::exec"},
      {pdo, "query", TARVEK_EXEC_pdo_query, "PDO::query"},
      {pdo_stmt, "bindValue", TARVEK_EXEC_pdo_stmt_bindvalue, "PDOStatement::bindValue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.full_name);
    if (c.object == nullptr) {
      request.Call(c.name);
    } else {
      request.Method(c.object, c.name);
    }
    std::vector<Step> steps = TakeSteps();
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(Routines(steps), (std::vector<int>{c.routine, c.routine}));
    EXPECT_EQ(steps[0].full_name, c.full_name);
  }
}

TEST_F(HandlerTest, AWrappedMethodGetsThisAndTheDescriptorSeesTheSameObject) {
  Start();
  InRequest request;
  zval* first = request.Call("mysqli_init");
  zval* second = request.Call("mysqli_init");
  host::TakeFakeCalls();
  TakeSteps();
  request.Method(second, "query", {engine::MakeString("SELECT 1")});

  std::vector<host::FakeCall> calls = host::TakeFakeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].this_class, "mysqli");
  EXPECT_EQ(calls[0].this_handle, Z_OBJ_HANDLE_P(second));
  EXPECT_NE(calls[0].this_handle, Z_OBJ_HANDLE_P(first));
  std::vector<Step> steps = TakeSteps();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].routine, TARVEK_EXEC_mysqli_obj_query);
  EXPECT_EQ(steps[0].call_type, 0);
  EXPECT_EQ(steps[0].object, second);
  EXPECT_EQ(steps[0].class_object, static_cast<int64_t>(reinterpret_cast<intptr_t>(second)));
}

TEST_F(HandlerTest, ACallbackIntoPhpNestsBothRoutinePairs) {
  Start();
  InRequest request;
  engine::UserFunctionSpec callback;
  callback.name = "handler_callback";
  callback.body = [](const engine::UserCall&) -> zval* {
    zval* sql = engine::MakeString("SELECT inner");
    zval* result = engine::CallFunction("mysqli_query", {sql});
    zval_ptr_dtor(&sql);
    return result;
  };
  ASSERT_TRUE(engine::DeclareUserFunction(callback));

  zval* outer = request.Call("curl_exec", {engine::MakeString("h")});
  EXPECT_EQ(host::ZvalToJson(outer, 0), "outer");

  std::vector<Step> steps = TakeSteps();
  ASSERT_EQ(steps.size(), 4u);
  std::vector<std::pair<std::string, int>> order;
  for (const Step& s : steps) order.emplace_back(s.full_name, s.start);
  EXPECT_EQ(order,
            (std::vector<std::pair<std::string, int>>{
                {"curl_exec", 1}, {"mysqli_query", 1}, {"mysqli_query", 0}, {"curl_exec", 0}}));
  EXPECT_EQ(Routines(steps), (std::vector<int>{TARVEK_EXEC_curl_exec, TARVEK_EXEC_mysqli_query,
                                               TARVEK_EXEC_mysqli_query, TARVEK_EXEC_curl_exec}));
  EXPECT_NE(steps[0].func, steps[1].func) << "each call has its own descriptor";
  EXPECT_EQ(steps[0].args, Json{"h"});
  EXPECT_EQ(steps[1].args, Json{"SELECT inner"});
  EXPECT_EQ(steps[2].result_json, (Json{{"id", 7}}));
  EXPECT_EQ(steps[3].result_json, "outer");
}

// The argument arrays are reused call after call: each routine sees its own call's arguments
// whatever the calls before it had, a call nested in a native handler does not disturb the array
// of the call around it (which still holds its argument), and every argument is let go after its
// call.
TEST_F(HandlerTest, ReusedArgumentArraysHoldEachCallsOwnArguments) {
  Start();
  InRequest request;
  static zval* outer_arg = nullptr;
  static int outer_refs_inside = 0;
  engine::UserFunctionSpec callback;
  callback.name = "handler_callback";
  callback.body = [](const engine::UserCall&) -> zval* {
    zval* sql = engine::MakeString("SELECT inner");
    zval* result = engine::CallFunction("mysqli_query", {sql, sql});
    zval_ptr_dtor(&sql);
    outer_refs_inside = Z_REFCOUNT_P(outer_arg);  // after the nested call let go of its own
    return result;
  };
  ASSERT_TRUE(engine::DeclareUserFunction(callback));
  outer_arg = request.Keep(engine::MakeString("h"));

  request.Call("mysqli_query", {engine::MakeLong(3), engine::MakeString("SELECT 1")});
  request.Call("mysqli_query", {engine::MakeString("SELECT 2")});
  const int refs_before = Z_REFCOUNT_P(outer_arg);
  zval* outer = engine::CallFunction("curl_exec", {outer_arg});
  request.Keep(outer);
  EXPECT_EQ(outer_refs_inside, refs_before + 2) << "the outer call's stack slot and its array";
  EXPECT_EQ(Z_REFCOUNT_P(outer_arg), refs_before) << "and lets go of it after the call";
  request.Call("mysqli_query", {});

  std::vector<Json> args;
  for (const Step& step : TakeSteps()) {
    if (step.start) args.push_back(step.args);
  }
  EXPECT_EQ(args, (std::vector<Json>{Json{3, "SELECT 1"}, Json{"SELECT 2"}, Json{"h"},
                                     Json{"SELECT inner", "SELECT inner"}, Json::array()}));
}

TEST_F(HandlerTest, AnEmptySlotRunsBothRoutineCallsAndLeavesTheDefaultResult) {
  Start();
  InRequest request;
  tarvek_handler_func saved = tarvek_prof_handler_mysqli_query_original;
  ASSERT_NE(saved, nullptr);
  tarvek_prof_handler_mysqli_query_original = nullptr;
  zval* result = request.Call("mysqli_query", {engine::MakeString("SELECT 1")});
  tarvek_prof_handler_mysqli_query_original = saved;

  EXPECT_TRUE(host::TakeFakeCalls().empty()) << "no native handler to run";
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(Z_TYPE_P(result), IS_NULL);
  std::vector<Step> steps = TakeSteps();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[1].result, result);
}

TEST_F(HandlerTest, FewerArgumentsOnTheStackThanCountedGiveTheEmptyArray) {
  Start();
  InRequest request;
  request.Call("handler_short_call", {engine::MakeString("SELECT 1")});
  std::vector<Step> steps = TakeSteps();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].routine, TARVEK_EXEC_mysqli_query);
  EXPECT_EQ(steps[0].arg_count, 3);
  EXPECT_TRUE(steps[0].with_args);
  EXPECT_TRUE(steps[0].args.empty()) << steps[0].args;
  EXPECT_EQ(steps[1].start, 0);
}

TEST_F(HandlerTest, AnErrorLeavingTheNativeHandlerCrossesTheWrapperUntouched) {
  Start();
  {
    InRequest request;
    zval* result = request.Call("handler_unwind_call", {engine::MakeString("/tmp/x")});
    EXPECT_EQ(host::ZvalToJson(result, 0), "unwound");
    std::vector<Step> steps = TakeSteps();
    ASSERT_EQ(steps.size(), 1u) << "no end call after the native handler left";
    EXPECT_EQ(steps[0].routine, TARVEK_EXEC_file);
    EXPECT_EQ(steps[0].args, Json{"/tmp/x"});
  }
  host_->TakeOutput();  // its texts stay in request memory and go with the request
}

// A fatal error of the engine inside the native handler ends the script through the wrapper: the
// routine's end call never comes, and request end reports the request as bailed out. The wrapper
// leaves nothing behind: its argument array, still holding the query, is the thread's own and
// request end destroys it (the descriptor of a function borrows the engine's names and holds no
// text of its own).
TEST_F(HandlerTest, AFatalErrorInsideTheNativeHandlerLeavesNoRequestMemoryBehind) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> ini;
    size_t steps;
    int names;    // leaked blocks holding "mysqli_query"
    int queries;  // leaked blocks holding the query text
  } cases[] = {
      {"not wrapped", {{"tarvek.ext.hook_overwrite_internal_function_enabled", "0"}}, 0, 0, 0},
      {"wrapped", {}, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restart(c.ini);
    bool bailed = false;
    {
      InRequest request;
      host::FakeFailure fatal;
      fatal.fatal = "Allowed memory size exhausted";
      host::FailNextFakeCall("mysqli_query", fatal);
      zval* query = engine::MakeString("SELECT 1");
      try {
        request.Keep(engine::CallFunction("mysqli_query", {query}));
      } catch (const engine::Bailout& bailout) {
        bailed = true;
        EXPECT_EQ(bailout.type, E_ERROR);
      }
      zval_ptr_dtor(&query);
      EXPECT_EQ(EG(current_execute_data), nullptr);
      EXPECT_EQ(TakeSteps().size(), c.steps) << "the start call only";
    }
    ASSERT_TRUE(bailed);
    int records = 0, names = 0, queries = 0;
    size_t blocks = 0;
    for (const host::Record& r : host_->TakeOutput()) {
      if (r.out.kind != engine::OutputKind::kLeak) continue;
      ++records;
      EXPECT_TRUE(r.out.bailed_out);
      blocks = r.out.leaked_blocks;
      EXPECT_EQ(r.out.leaked.size(), blocks) << "every block listed";
      for (const engine::LeakedBlock& block : r.out.leaked) {
        names += block.text == "mysqli_query";
        queries += block.text == "SELECT 1";
      }
    }
    EXPECT_EQ(records, 1);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(queries, c.queries);
    EXPECT_EQ(blocks, 0u) << "neither the engine nor the wrapper leaves anything";
  }
}

TEST_F(HandlerTest, ADoubleInstallKeepsTheNativeHandlerInTheSlot) {
  Start();
  const tarvek_handler_func native = Handler(nullptr, "mysqli_query");
  const tarvek_handler_func native_method = Handler("mysqli", "query");
  {
    InRequest request;
    tarvek_prof_handler_hook_methods_eg();
    EXPECT_EQ(tarvek_prof_handler_mysqli_query_original, native);
    EXPECT_EQ(tarvek_prof_handler_mysqli_obj_query_original, native_method);
    EXPECT_EQ(Snapshot(), Wrapped());
    // A wrapper in its own slot would call itself without end.
    zval* db = request.Call("mysqli_init");
    request.Call("mysqli_query");
    request.Method(db, "query");
    EXPECT_EQ(host::TakeFakeCalls().size(), 3u);
  }
  // The second install did not count the request twice: a request starting with the setting off
  // finds none running and restores the methods at once.
  InRequest off(false);
  EXPECT_EQ(Handler(nullptr, "mysqli_query"), native);
  EXPECT_EQ(Handler("mysqli", "query"), native_method);
}

TEST_F(HandlerTest, ARestoreWithoutASavedHandlerWritesNothing) {
  Start({{"tarvek.ext.hook_overwrite_internal_function_enabled", "0"}});
  std::vector<tarvek_handler_entry> entries = FamilyEntries();
  std::vector<tarvek_handler_func> saved;
  for (const auto& e : entries) {
    saved.push_back(*e.slot);
    *e.slot = nullptr;  // as before any install in the process
  }
  {
    InRequest request;
    const tarvek_handler_func native = Handler(nullptr, "mysqli_query");
    const tarvek_handler_func native_method = Handler("pdo", "query");
    SetHandler(nullptr, "mysqli_query", CallsBackNative);
    SetHandler("pdo", "query", CallsBackNative);
    tarvek_prof_handler_mysqli_restore_methods_eg(TARVEK_HANDLER_ALL);
    tarvek_prof_handler_pdo_restore_methods_eg(TARVEK_HANDLER_ALL);
    tarvek_prof_handler_phpredis_restore_methods_eg(TARVEK_HANDLER_ALL);
    EXPECT_EQ(Handler(nullptr, "mysqli_query"), CallsBackNative);
    EXPECT_EQ(Handler("pdo", "query"), CallsBackNative);
    SetHandler(nullptr, "mysqli_query", native);
    SetHandler("pdo", "query", native_method);
  }
  for (size_t i = 0; i < entries.size(); ++i) *entries[i].slot = saved[i];
}

TEST_F(HandlerTest, MissingFunctionsClassesAndMethodsAreSkipped) {
  // Of the families' 42 entries the fakes have 15; Redis is absent as a class, mysqli_connect as
  // a function, PDO::__construct as a method.
  Start();
  const std::vector<tarvek_handler_func> natives = Snapshot();
  size_t present = 0;
  for (tarvek_handler_func h : natives) present += h != nullptr;
  EXPECT_EQ(present, 15u);
  {
    InRequest request;
    EXPECT_EQ(Snapshot(), Wrapped());
  }
  EXPECT_EQ(Snapshot(), Wrapped());
  {
    InRequest off(false);
    EXPECT_EQ(Snapshot(), natives);
  }
  EXPECT_EQ(tarvek_prof_handler_mysqli_connect_original, nullptr);
  EXPECT_EQ(tarvek_prof_handler_pdo_construct_original, nullptr);
  EXPECT_EQ(tarvek_prof_handler_redis_get_original, nullptr);
}

TEST_F(HandlerTest, TheWrappersStayUntilARequestStartsWithTheSettingOff) {
  Start();
  const std::vector<tarvek_handler_func> natives = Snapshot();
  // Three calls of the family (a function, an object made by one, a method) and their steps.
  auto calls = [](InRequest& request) {
    zval* db = request.Call("mysqli_init");
    request.Call("mysqli_query");
    request.Method(db, "query");
    EXPECT_EQ(host::TakeFakeCalls().size(), 3u) << "every native handler ran once";
    return TakeSteps().size();
  };
  {
    InRequest request;
    ASSERT_EQ(zend_alter_ini_entry(kReplaceSetting, sizeof(kReplaceSetting), "0", 1, PHP_INI_USER,
                                   PHP_INI_STAGE_RUNTIME),
              SUCCESS);
  }
  EXPECT_EQ(Snapshot(), Wrapped()) << "turned off during a request: its end restores nothing";
  {
    // The next install finds its wrappers in place and keeps the saved handlers.
    InRequest request;
    EXPECT_EQ(calls(request), 4u);
  }
  EXPECT_EQ(Snapshot(), Wrapped());
  {
    InRequest off(false);
    EXPECT_EQ(Snapshot(), natives) << "restored at the start of the request";
    EXPECT_EQ(calls(off), 0u);
  }
  {
    InRequest off(false);
    EXPECT_EQ(Snapshot(), natives) << "and out while the setting stays off";
  }
  {
    InRequest request;
    EXPECT_EQ(Snapshot(), Wrapped()) << "in again once it is on";
    EXPECT_EQ(calls(request), 4u);
  }
}

TEST_F(HandlerTest, ModuleShutdownRestoresEveryEntry) {
  Start();
  const std::vector<tarvek_handler_func> natives = Snapshot();
  { InRequest request; }
  ASSERT_EQ(Snapshot(), Wrapped());
  ASSERT_EQ(engine::ModuleShutdown(&tarvek_module_entry), SUCCESS);
  EXPECT_EQ(Snapshot(), natives);
}

TEST_F(HandlerTest, AFunctionThatJoinsTheTableLaterIsWrappedAtTheNextRequest) {
  Start();
  { InRequest request; }
  ASSERT_EQ(Handler(nullptr, "pg_query"), nullptr);
  ASSERT_EQ(engine::RegisterModule(&late_module_), "");
  late_registered_ = true;
  ASSERT_EQ(Handler(nullptr, "pg_query"), CallsBackNative);
  InRequest request;
  EXPECT_EQ(Handler(nullptr, "pg_query"), tarvek_prof_handler_pg_query);
  EXPECT_EQ(Snapshot(), Wrapped()) << "the others stay as they were";
}

// ---- Two threads --------------------------------------------------------------------------------

// A request starting with the setting off on thread B restores B's own functions at once, but the
// methods only when A's request (started with it on) is over: A's method calls keep reaching their
// routine. A request starting with the setting on before then keeps the methods wrapped.
TEST_F(HandlerTest, ConcurrentRequestsShareMethodEntriesButNotFunctionEntries) {
  Start();
  const tarvek_handler_func native = Handler(nullptr, "mysqli_query");
  const tarvek_handler_func native_method = Handler("mysqli", "query");
  const tarvek_handler_func wrapper = tarvek_prof_handler_mysqli_query;
  const tarvek_handler_func method_wrapper = tarvek_prof_handler_mysqli_obj_query;
  struct Case {
    const char* what;
    bool b_turns_on_again;  // B starts a request with the setting on while A still runs
    tarvek_handler_func method_after;
  } cases[] = {
      {"the last request's end restores the methods", false, native_method},
      {"a request starting with the setting on keeps them", true, method_wrapper},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restart();
    std::latch a_started(1), b_checked(1), a_ended(1);
    std::thread a([&] {
      host::HostThread thread(*host_);
      {
        InRequest request;
        EXPECT_EQ(Handler(nullptr, "mysqli_query"), wrapper);
        a_started.count_down();
        b_checked.wait();
        zval* db = request.Call("mysqli_init");
        request.Method(db, "query");
        EXPECT_EQ(TakeSteps().size(), 2u) << "A's method call still reaches its routine";
        EXPECT_EQ(Handler(nullptr, "mysqli_query"), wrapper) << "B's restore left A's table";
      }
      EXPECT_EQ(Handler("mysqli", "query"), c.method_after);
      EXPECT_EQ(Handler(nullptr, "mysqli_query"), wrapper) << "A's own entry stays";
      a_ended.count_down();
    });
    std::thread b([&] {
      host::HostThread thread(*host_);
      a_started.wait();
      {
        InRequest off(false);
        EXPECT_EQ(Handler(nullptr, "mysqli_query"), native);
        EXPECT_EQ(Handler("mysqli", "query"), method_wrapper) << "A is still running";
      }
      if (c.b_turns_on_again) {
        InRequest request;
        EXPECT_EQ(Handler(nullptr, "mysqli_query"), wrapper);
      }
      b_checked.count_down();
      a_ended.wait();
      EXPECT_EQ(Handler("mysqli", "query"), c.method_after);
    });
    a.join();
    b.join();
    ExpectNoLeaks();
  }
}

// Thread A runs every request with the setting on, B alternates on and off: every call of A's
// requests, and of B's requests with the setting on, reaches its routine, whatever B's off
// requests restore meanwhile.
TEST_F(HandlerTest, ConcurrentRequestsEveryCallInsideARequestIsWrapped) {
  Start();
  const std::vector<tarvek_handler_func> natives = Snapshot();
  constexpr int kRequests = 100;
  auto run = [&](bool alternate, int* missed) {
    host::HostThread thread(*host_);
    for (int i = 0; i < kRequests; ++i) {
      const bool on = !alternate || i % 2 == 0;
      InRequest request(on);
      zval* db = request.Call("mysqli_init");
      request.Call("mysqli_query");
      request.Method(db, "query");
      request.Method(db, "close");
      const size_t steps = TakeSteps().size();
      if (on && steps != 6) ++*missed;
      if (!on && steps > 4) ++*missed;  // the functions are B's own: never wrapped then
    }
  };
  int missed[2] = {0, 0};
  std::thread a(run, false, &missed[0]);
  std::thread b(run, true, &missed[1]);
  a.join();
  b.join();
  EXPECT_EQ(missed[0], 0);
  EXPECT_EQ(missed[1], 0);
  {
    InRequest off(false);
    EXPECT_EQ(Snapshot(), natives) << "no request left running: everything restored";
  }
  ExpectNoLeaks();
}

}  // namespace
}  // namespace tarvek::testing
