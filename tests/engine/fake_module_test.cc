// Fake native modules: return kinds, durations on the fake clock, failures armed for one call,
// call recording, modules left out, and threads that keep their own records.
#include "fake_module.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/runtime.h"
#include "fake_clock.h"
#include "host_error.h"
#include "php.h"
#include "runner.h"
#include "script.h"
#include "zval_json.h"

namespace tarvek::host {
namespace {

// Checks the fake native modules at two levels: by calling the engine directly, and by running a
// script through a host. The table built here is registered before a thread attaches; calls made
// inside a request then return the row's value, advance the thread's fake clock by the row's
// milliseconds and leave a record. Clock, records and armed failures belong to the thread, so each
// test resets them before it counts. Values have to be released before their request ends, and the
// thread detached before the modules are taken back.
std::vector<FakeModuleSpec> Table() {
  return {
      {"fakedb",
       {
           {"fake_connect", "", FakeReturn::kResource, "fake link", nullptr, 5},
           {"fake_new_db", "", FakeReturn::kObject, "FakeDb", nullptr, 2},
           {"query", "FakeDb", FakeReturn::kObject, "FakeResult", nullptr, 30},
           {"ping", "FakeDb", FakeReturn::kBool, "", true, 1},
           {"fetch", "FakeResult", FakeReturn::kArray, "", Json{{"id", 1}, {"name", "a"}}, 0},
           {"fake_escape", "", FakeReturn::kString, "", "esc", 0},
           {"fake_close", "", FakeReturn::kNull, "", nullptr, 0},
       }},
      {"fakecurl",
       {{"fake_curl_exec", "", FakeReturn::kString, "", "body", 100},
        {"exec", "FakeCurlHandle", FakeReturn::kString, "", "body", 100}},
       /*load=*/false},
  };
}

// Calls a function, or a method of *object, by name as a script does; nullptr when the call
// does not exist. The arguments are released here.
zval* Call(const std::string& name, std::vector<zval*> args = {}, zval* object = nullptr) {
  // The name is copied into a value on the stack, so the destructor call after the engine returns
  // has to free that copy.
  zval function_name;
  ZVAL_STRINGL(&function_name, name.c_str(), static_cast<int>(name.size()), 1);
  std::vector<zval**> params;
  // The loop variable must be a reference: the engine wants the address of each pointer in `args`,
  // and a copy would give the address of a temporary. `args` must not grow after this.
  for (zval*& arg : args) params.push_back(&arg);
  zval* result = nullptr;
  // Without an object the name is looked up among the global functions. With one it is looked up
  // as a method of the object's class, so the same helper serves "fake_connect" and "query".
  int status = call_user_function_ex(EG(function_table), object == nullptr ? nullptr : &object,
                                     &function_name, &result, static_cast<zend_uint>(args.size()),
                                     params.data(), 0, nullptr);
  zval_dtor(&function_name);
  // The arguments are released whether or not the call succeeded. A caller who wants to go on
  // using an argument has to add a reference first; the object is not released here.
  for (zval*& arg : args) zval_ptr_dtor(&arg);
  return status == SUCCESS ? result : nullptr;
}

// Runs the calls of one request on an attached thread.
class InRequest {
 public:
  // The thread has to be attached already. The clock and the records are reset here, so a test can
  // compare absolute times and counts, and any failure has to be armed after this point.
  InRequest() {
    engine::RequestStartup({});
    ResetFakeClock();
    ResetFakeCalls();
  }
  // Kept values live in request memory, so they are released before the request is shut down. In
  // the other order they would be released after their request was gone.
  ~InRequest() {
    for (zval*& z : kept_) zval_ptr_dtor(&z);
    engine::RequestShutdown();
  }
  // Takes over the caller's reference and hands the same pointer back, so a call can be wrapped in
  // place. The pointer stays usable until the request object is destroyed. A null result, from a
  // call that does not exist, passes through without being stored.
  zval* Keep(zval* z) {
    if (z != nullptr) kept_.push_back(z);
    return z;
  }

 private:
  std::vector<zval*> kept_;
};

class FakeModuleTest : public ::testing::Test {
 protected:
  // The modules are registered first and the thread attached second, since tables are made while
  // no thread is attached. TearDown goes the opposite way.
  void SetUp() override {
    fakes_ = std::make_unique<FakeModules>(Table());
    engine::ThreadAttach();
  }
  void TearDown() override {
    engine::ThreadDetach();
    fakes_.reset();
    // The output is read after the detach, when the test's requests are over. Other kinds of
    // record are ignored; a leak record passes only with a count of zero.
    for (const engine::OutputRecord& r : engine::TakeOutput()) {
      if (r.kind == engine::OutputKind::kLeak) {
        EXPECT_EQ(r.leaked_blocks, 0u);
      }
    }
  }

  std::unique_ptr<FakeModules> fakes_;
};

TEST_F(FakeModuleTest, EachReturnKindGivesItsValueAndTakesItsDuration) {
  InRequest request;
  // These two objects serve as receivers below: `query` and `ping` need a FakeDb, and `fetch`
  // needs the FakeResult that a query returns.
  zval* db = request.Keep(Call("fake_new_db"));
  ASSERT_NE(db, nullptr);
  zval* result = request.Keep(Call("query", {engine::MakeString("SELECT 1")}, db));
  ASSERT_NE(result, nullptr);
  // A null `object` means a global function. `class_name` is filled only for rows that return
  // objects. The row "FAKE_Escape" differs in case from its declaration, since function names are
  // found regardless of case.
  struct Case {
    std::string name;
    zval* object;
    int type;
    Json json;  // the value as JSON (resources and objects as their type name)
    std::string class_name;
    int64_t ms;
  } cases[] = {
      {"fake_connect", nullptr, IS_RESOURCE, "resource", "", 5},
      {"fake_new_db", nullptr, IS_OBJECT, "object", "FakeDb", 2},
      {"query", db, IS_OBJECT, "object", "FakeResult", 30},
      {"ping", db, IS_BOOL, true, "", 1},
      {"fetch", result, IS_ARRAY, Json{{"id", 1}, {"name", "a"}}, "", 0},
      {"FAKE_Escape", nullptr, IS_STRING, "esc", "", 0},
      {"fake_close", nullptr, IS_NULL, nullptr, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock already stands at 32 ms from the two setup calls and moves on with each row, so
    // the duration is taken as a difference.
    int64_t before = FakeClockElapsedMs();
    zval* z = request.Keep(Call(c.name, {}, c.object));
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(Z_TYPE_P(z), c.type);
    EXPECT_EQ(ZvalToJson(z, 0), c.json);
    EXPECT_EQ(FakeClockElapsedMs() - before, c.ms);
    // The class can only be asked of an object, and the resource type below only of a resource,
    // hence the two guards.
    if (c.type == IS_OBJECT) {
      EXPECT_STREQ(zend_get_class_entry(z)->name, c.class_name.c_str());
    }
    if (c.type == IS_RESOURCE) {
      EXPECT_STREQ(zend_rsrc_list_get_rsrc_type(static_cast<int>(Z_LVAL_P(z))), "fake link");
    }
  }
}

TEST_F(FakeModuleTest, AnArmedFailureHitsTheNextCallOnlyAndSetsTheObjectsProperties) {
  InRequest request;
  zval* db = request.Keep(Call("fake_new_db"));
  // The failure is addressed as class::method in a different case from the declared FakeDb::query
  // and still matches. The map holds the properties to set on the object when the call fails.
  FailNextFakeCall("fakedb::QUERY", {{"errno", 2006}, {"error", "server has gone away"}});
  FailNextFakeCall("fake_connect");

  zval* failed = request.Keep(Call("query", {engine::MakeString("SELECT 1")}, db));
  ASSERT_NE(failed, nullptr);
  // A failed call answers false, whatever its row declares; this one would otherwise return an
  // object.
  EXPECT_EQ(Z_TYPE_P(failed), IS_BOOL);
  EXPECT_EQ(Z_LVAL_P(failed), 0);
  EXPECT_EQ(FakeClockElapsedMs(), 2 + 30) << "a failed call still takes its time";
  // The 5 is the length of the property name, and the final 1 keeps the read silent if the
  // property is missing.
  EXPECT_EQ(ZvalToJson(zend_read_property(nullptr, db, "errno", 5, 1), 0), 2006);
  EXPECT_EQ(ZvalToJson(zend_read_property(nullptr, db, "error", 5, 1), 0), "server has gone away");

  zval* again = request.Keep(Call("query", {engine::MakeString("SELECT 1")}, db));
  EXPECT_EQ(Z_TYPE_P(again), IS_OBJECT) << "the failure applies once";

  // The global function's failure was armed second and still waits for its call.
  EXPECT_EQ(Z_TYPE_P(request.Keep(Call("fake_connect"))), IS_BOOL);
  // The second call gives a resource again, so this failure is used up after one call too.
  EXPECT_EQ(Z_TYPE_P(request.Keep(Call("fake_connect"))), IS_RESOURCE);

  std::vector<bool> failed_flags;
  // The order is that of the calls: fake_new_db, the failed query, the repeated query, the failed
  // connect, the repeated connect.
  for (const FakeCall& call : TakeFakeCalls()) failed_flags.push_back(call.failed);
  EXPECT_EQ(failed_flags, (std::vector<bool>{false, true, false, true, false}));
}

TEST_F(FakeModuleTest, CallsAreRecordedInOrderWithArgumentsAndObject) {
  InRequest request;
  zval* db = request.Keep(Call("fake_new_db"));
  request.Keep(Call("fake_escape", {engine::MakeString("it's"), engine::MakeLong(3)}));
  // A fresh null value is turned into an array in place, giving the list [7].
  zval* list = request.Keep(engine::MakeNull());
  array_init(list);
  add_next_index_long(list, 7);
  // The helper releases its arguments, and the request releases what it keeps, so the list needs
  // two references. The count goes from 1 to 2 here, back to 1 after the call and to 0 when the
  // request ends.
  Z_ADDREF_P(list);
  request.Keep(Call("query", {engine::MakeString("SELECT ?"), list}, db));
  request.Keep(Call("ping", {}, db));

  std::vector<FakeCall> calls = TakeFakeCalls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].name, "fake_new_db");
  EXPECT_EQ(calls[0].args, Json::array());
  // A global function has no object, which is recorded as handle 0. Real object handles start at
  // 1, so the two cannot be confused.
  EXPECT_EQ(calls[0].this_handle, 0u);
  EXPECT_EQ(calls[1].name, "fake_escape");
  // A brace list of plain values builds a JSON array, here ["it's", 3]. The nested list below
  // becomes ["SELECT ?", [7]].
  EXPECT_EQ(calls[1].args, (Json{"it's", 3}));
  EXPECT_EQ(calls[2].name, "FakeDb::query");
  EXPECT_EQ(calls[2].args, (Json{"SELECT ?", Json{7}}));
  EXPECT_EQ(calls[2].this_class, "FakeDb");
  EXPECT_EQ(calls[2].this_handle, Z_OBJ_HANDLE_P(db));
  EXPECT_EQ(calls[3].name, "FakeDb::ping");
  EXPECT_TRUE(TakeFakeCalls().empty()) << "a take forgets what it handed out";
}

TEST_F(FakeModuleTest, ALeftOutModuleHasNoFunctionsAndNoClasses) {
  // The table has two modules, but the second is declared with load off, so only the first is
  // registered.
  ASSERT_EQ(fakes_->modules().size(), 1u);
  EXPECT_STREQ(fakes_->modules()[0]->name, "fakedb");
  InRequest request;
  engine::TakeOutput();
  EXPECT_EQ(Call("fake_curl_exec"), nullptr);
  EXPECT_EQ(zend_fetch_class("FakeCurlHandle", 14, 0), nullptr);
  // Finding the class of the loaded module shows that the lookup itself works, which gives the
  // null result above its meaning.
  EXPECT_NE(zend_fetch_class("FakeDb", 6, 0), nullptr);
  // A call to a function that does not exist reaches no fake, so it leaves no record and costs
  // none of the 100 ms its row declares.
  EXPECT_TRUE(TakeFakeCalls().empty());
  EXPECT_EQ(FakeClockElapsedMs(), 0);
}

TEST_F(FakeModuleTest, BadRowsAreRefused) {
  // A row of a live table declared again, an object return without its class, a module name
  // taken already, an error function without a channel, a shared link of a call that gives no
  // resource, a class property that is not null, an integer or a string. Each refused table takes
  // back what it registered before the bad row (tables are made while no thread is attached).
  engine::ThreadDetach();
  // This valid row stands before the bad one in each table, so something has been registered by
  // the time the refusal comes and has to be taken back.
  FakeFunction spare{"fake_spare", "", FakeReturn::kNull, "", nullptr, 0};
  FakeFunction errno_row{"fake_errno", "", FakeReturn::kNull, "", nullptr, 0};
  errno_row.answers_error = true;  // without a channel
  FakeFunction link_row{"fake_link", "", FakeReturn::kBool, "", true, 0};
  link_row.same_link = true;  // without a resource
  // The fixture's own table is still registered, which is what the first and third entries collide
  // with: "FAKE_CLOSE" is the same function as "fake_close" despite its case, and "fakedb" is a
  // taken module name.
  std::vector<FakeModuleSpec> bad[] = {
      {{"fakeok", {spare}}, {"fakedb2", {{"FAKE_CLOSE", "", FakeReturn::kNull, "", nullptr, 0}}}},
      {{"fakeok", {spare}}, {"fakebad", {{"fake_bad", "", FakeReturn::kObject, "", nullptr, 0}}}},
      {{"fakeok", {spare}}, {"fakedb", {}}},
      {{"fakeok", {spare}}, {"fakeerr", {errno_row}}},
      {{"fakeok", {spare}}, {"fakelink", {link_row}}},
      {{"fakeok", {spare}}, {"fakeclass", {}, true, {{"FakeProps", {{"list", Json::array({1})}}}}}},
  };
  for (std::vector<FakeModuleSpec>& specs : bad) {
    EXPECT_THROW(FakeModules fakes(std::move(specs)), HostError);
  }
  {
    // Registering "fakeok" once more succeeds only if each refused table has removed it. The block
    // ends the new table before the thread attaches again.
    FakeModules again({{"fakeok", {spare}}});
    EXPECT_EQ(again.modules().size(), 1u);
  }
  // TearDown detaches the thread, so it has to be attached again here.
  engine::ThreadAttach();
}

TEST_F(FakeModuleTest, ConcurrentThreadsSeeTheirOwnResourcesRecordsAndFailures) {
  // The lambda captures nothing and writes through pointers. Each thread gets its own slots, so
  // the two never write to the same object, and the results are read only after both joins.
  auto run = [](int thread, std::vector<FakeCall>* calls, std::vector<long>* resources,
                int64_t* elapsed) {
    engine::ThreadAttach();
    {
      InRequest request;
      // Arming happens inside the request, because its constructor resets the thread's state.
      // Thread 0 arms nothing and must not notice this failure.
      if (thread == 1) FailNextFakeCall("fake_connect");
      for (int i = 0; i < 50; i++) {
        zval* z = request.Keep(Call("fake_connect", {engine::MakeLong(thread)}));
        // A failed call gives no resource and is noted as 0, which no real resource number equals.
        resources->push_back(Z_TYPE_P(z) == IS_RESOURCE ? Z_LVAL_P(z) : 0);
      }
      *calls = TakeFakeCalls();
      *elapsed = FakeClockElapsedMs();
    }
    engine::ThreadDetach();
  };
  std::vector<FakeCall> calls[2];
  std::vector<long> resources[2];
  int64_t elapsed[2] = {0, 0};
  std::thread a(run, 0, &calls[0], &resources[0], &elapsed[0]);
  std::thread b(run, 1, &calls[1], &resources[1], &elapsed[1]);
  a.join();
  b.join();
  for (int thread = 0; thread < 2; thread++) {
    SCOPED_TRACE(thread);
    ASSERT_EQ(calls[thread].size(), 50u);
    // Json{thread} is the one-element array [0] or [1], matching the single argument passed. A
    // record from the other thread would show the wrong number.
    for (const FakeCall& call : calls[thread]) EXPECT_EQ(call.args, Json{thread});
    EXPECT_EQ(calls[thread][0].failed, thread == 1);
    EXPECT_EQ(elapsed[thread], 50 * 5);
    // Resource numbers count from 1 in each thread's request.
    std::vector<long> expected;
    // Thread 0 expects 1 to 50. Thread 1 expects 0 to 49: its first call failed and used up no
    // number, so its second call gets resource 1.
    for (long i = 1; i <= 50; i++) expected.push_back(thread == 1 ? i - 1 : i);
    EXPECT_EQ(resources[thread], expected);
  }
}

// The host needs a module entry of its own; this one brings no functions, so what the script calls
// comes from the fakes.
zend_module_entry script_module_entry = {STANDARD_MODULE_HEADER,
                                         "fakescript",
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         "1",
                                         STANDARD_MODULE_PROPERTIES};

// Scripts run by the request runner call the fakes by name; the failure armed on the thread
// that runs the request applies there, and the records are that thread's.
TEST(FakeModulesInHost, ScriptsCallTheFakesOfTheLoadedModules) {
  // Declared before the host, so the fakes are registered when it starts and destroyed after it.
  FakeModules fakes(Table());
  Host host(&script_module_entry);
  host.Startup();
  ResetFakeClock();
  ResetFakeCalls();
  FailNextFakeCall("fake_escape");
  RequestResult result = host.Run(ParseScript(R"({"ops": [
      {"call": "fake_connect", "args": ["db.example", 3306], "as": "link"},
      {"call": "fake_escape", "args": ["a"], "as": "failed"},
      {"call": "fake_escape", "args": ["b"], "as": "escaped"},
      {"call": "fake_curl_exec", "as": "absent"}]})",
                                              "fakes.json"));
  // The left-out module's function does not exist: that call ends the operations.
  EXPECT_NE(result.error.find("fake_curl_exec"), std::string::npos) << result.error;
  // Variables kept before the failing operation survive, and "absent" never appears.
  EXPECT_EQ(result.vars, (Json{{"link", "resource"}, {"failed", false}, {"escaped", "esc"}}));
  // Only the connect costs time: 5 + 0 + 0. The missing curl function adds nothing.
  EXPECT_EQ(FakeClockElapsedMs(), 5);
  EXPECT_EQ(result.leaked_blocks, 0u);
  std::vector<FakeCall> calls = TakeFakeCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args, (Json{"db.example", 3306}));
  EXPECT_TRUE(calls[1].failed);
  EXPECT_EQ(calls[2].args, Json{"b"});
  host.Shutdown();
}

}  // namespace
}  // namespace tarvek::host
