// The executor: user functions and methods in frames of their own, one call protocol shared with
// native functions, the hooks that wrap both, trait aliases, and the backtrace that extensions
// read while calls nest across user and native code.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime.h"
#include "engine_test_module.h"
#include "php.h"

namespace tarvek::engine {
namespace {

using testing::ModuleScope;

// Probe::trace(limit, skip) gives the backtrace; Probe::back(name) calls the user function name
// through call_user_function_ex and returns its result.
PHP_FUNCTION(exectest_trace) {
  (void)this_ptr;
  (void)return_value_ptr;
  (void)return_value_used;
  // Both arguments are optional. A limit of 0 means no limit, and a skip of 0 keeps the entry for
  // trace() itself.
  long limit = 0;
  long skip = 0;
  if (zend_parse_parameters(ht, "|ll", &limit, &skip) == FAILURE) return;
  // The engine takes skip before limit, the reverse of the script's order. The options value 0
  // leaves the arguments in the entries, which ArgsOf depends on.
  zend_fetch_debug_backtrace(return_value, static_cast<int>(skip), 0, static_cast<int>(limit));
}

PHP_FUNCTION(exectest_back) {
  (void)this_ptr;
  (void)return_value_ptr;
  (void)return_value_used;
  zval* name;
  if (zend_parse_parameters(ht, "z", &name) == FAILURE) return;
  zval* result = nullptr;
  // The callee's result arrives as a zval that this function owns. If the call fails or gives
  // nothing, return_value is left as the engine prepared it.
  if (call_user_function_ex(EG(function_table), nullptr, name, &result, 0, nullptr, 0, nullptr) ==
          SUCCESS &&
      result != nullptr) {
    *return_value = *result;  // take over what the result holds
    // The plain assignment shares the string or array buffer with `result`. Duplicating it here
    // lets the release on the next line free the original without leaving return_value dangling.
    zval_copy_ctor(return_value);
    zval_ptr_dtor(&result);
  }
}

// Probe::self(): this_ptr as a long, to compare addresses.
PHP_FUNCTION(exectest_self) {
  (void)ht;
  (void)return_value_ptr;
  (void)return_value_used;
  // The address goes out as a plain number and adds no reference, so it means something only while
  // the caller still holds the object.
  RETURN_LONG(reinterpret_cast<long>(this_ptr));
}

// trace and back are static, so CallStatic can reach them without an object. self is not, because
// it reports the object it was called on.
const zend_function_entry kProbeMethods[] = {
    ZEND_FENTRY(trace, ZEND_FN(exectest_trace), nullptr, ZEND_ACC_PUBLIC | ZEND_ACC_STATIC)
        ZEND_FENTRY(back, ZEND_FN(exectest_back), nullptr, ZEND_ACC_PUBLIC | ZEND_ACC_STATIC)
            ZEND_FENTRY(self, ZEND_FN(exectest_self), nullptr, ZEND_ACC_PUBLIC) PHP_FE_END};

// What a body saw of its frames.
struct Seen {
  // These are borrowed pointers with no reference added. After the call they serve to compare
  // addresses; reading through one needs the value to be held elsewhere.
  zend_function* function = nullptr;
  zval* this_ptr = nullptr;
  std::vector<zval*> args;
  zval* returned = nullptr;
};
// Each thread has its own copy, since ExecuteConcurrent runs Recording on two threads at once.
// Nothing resets it between tests, so a test must run a Recording body before it reads this.
thread_local Seen seen;

// The new value's single reference passes to the caller. Keeping its address lets a test tell a
// moved result from an equal copy.
zval* Recording(const UserCall& call) {
  seen.function = call.function;
  seen.this_ptr = call.this_ptr;
  seen.args = call.args;
  seen.returned = MakeString("made inside");
  return seen.returned;
}

// The classes are process-wide: made once for every test of the file.
struct Classes {
  zend_class_entry* probe;
  zend_class_entry* worker;
};
// A function-local static is initialized once even if threads race to it, so the classes are
// registered a single time. Callers reach it before they start a request or a thread, which keeps
// the classes out of request memory.
const Classes& TestClasses() {
  static const Classes classes = [] {
    zend_class_entry ce;
    INIT_CLASS_ENTRY(ce, "ExecProbe", kProbeMethods);
    Classes c{};
    // The returned entry is the one to keep, because `ce` is a local that merely describes the
    // class and is gone when the lambda returns.
    c.probe = zend_register_internal_class(&ce);
    UserClassSpec worker;
    worker.name = "ExecWorker";
    worker.methods.push_back({"run", {"x"}, Recording, "b.php", 2, false, false});
    worker.methods.push_back({"make", {}, Recording, "b.php", 10, true, false});
    // run() calls Probe::trace() from its line 3.
    worker.methods.push_back({"traced",
                              {},
                              [](const UserCall&) {
                                // Moves the method off its first line, 2, so the backtrace shows
                                // b.php:3 and proves that the line of the call is reported.
                                SetCurrentLine(3);
                                // The backtrace array becomes the method's own result, and whoever
                                // called traced() releases it.
                                return CallStatic("ExecProbe", "trace", {});
                              },
                              "b.php",
                              2,
                              false,
                              false});
    // The alias comes first, then the method it stands for. Calls to either name run the body
    // declared below, and both functions carry the name "hello".
    worker.trait_aliases = {{"sayHello", "hello"}};
    worker.methods.push_back({"hello", {}, Recording, "t.php", 1, false, false});
    c.worker = RegisterUserClass(worker);
    return c;
  }();
  return classes;
}

class ExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Done before RequestStartup, because the classes live longer than any request.
    TestClasses();
    RequestData data;
    // Frames of top-level code report this name as their file, hence "main.php" in the
    // expectations below.
    data.script_file = "main.php";
    RequestStartup(data);
  }
  void TearDown() override {
    // The hooks outlive a test, so they are put back here or the next test would run through this
    // one's. A null internal hook means native functions are called directly.
    zend_execute_ex = execute_ex;
    zend_execute_internal = nullptr;
    RequestShutdown();
    auto leaks = testing::RecordsOf(OutputKind::kLeak);
    ASSERT_EQ(leaks.size(), 1u);
    EXPECT_EQ(leaks[0].leaked_blocks, 0u) << "calls must release what they made";
  }

  // The caller owns the one reference. object_init_ex runs no constructor, so no user code runs
  // here.
  zval* NewWorker() {
    zval* object;
    MAKE_STD_ZVAL(object);
    object_init_ex(object, TestClasses().worker);
    return object;
  }

  ModuleScope scope_;
};

int execute_hook_calls = 0;
// The hook must pass the frame on to execute_ex, which runs the body; without that the function
// would be counted but never executed.
void CountingExecute(zend_execute_data* execute_data) {
  execute_hook_calls++;
  execute_ex(execute_data);
}
int internal_hook_calls = 0;
// As with CountingExecute, execute_internal does the real call and the hook hands its arguments on
// unchanged.
void CountingInternal(zend_execute_data* execute_data, struct _zend_fcall_info* fci, int used) {
  internal_hook_calls++;
  execute_internal(execute_data, fci, used);
}

TEST_F(ExecuteTest, UserFunctionRunsInItsOwnFrameAndItsResultIsMovedNotCopied) {
  ASSERT_TRUE(DeclareUserFunction({"f", {"a", "b"}, Recording, "a.php", 4}));
  // The second declaration is refused because it differs from the first in case alone.
  EXPECT_FALSE(DeclareUserFunction({"F", {}, Recording, "", 1})) << "names are case-insensitive";
  zend_execute_ex = CountingExecute;
  execute_hook_calls = 0;
  // No function is running, so this sets the script's own line. It still holds for the call to g
  // below, which is why call_line is 12 there.
  SetCurrentLine(12);
  zval* a = MakeLong(1);
  zval* b = MakeString("two");
  void** top_before = zend_vm_stack_top();
  zval* result = CallFunction("F", {a, b});

  EXPECT_EQ(execute_hook_calls, 1) << "user code runs through the hook";
  ASSERT_NE(result, nullptr);
  // Equal addresses rule out a copy, and the count of 1 checked next shows that the engine kept no
  // reference of its own.
  EXPECT_EQ(result, seen.returned) << "the caller gets the very value the function returned";
  EXPECT_EQ(Z_REFCOUNT_P(result), 1);
  EXPECT_EQ(zend_vm_stack_top(), top_before) << "arguments and count popped";
  EXPECT_EQ(EG(current_execute_data), nullptr);
  ASSERT_EQ(seen.args.size(), 2u);
  EXPECT_EQ(seen.args[0], a) << "arguments are the caller's values, not copies";
  EXPECT_EQ(seen.args[1], b);
  EXPECT_EQ(seen.this_ptr, nullptr);
  zval_ptr_dtor(&result);

  // The frames, read while the body runs: its own and its caller's.
  struct Frames {
    // The body copies what it finds into plain values, because both frames are gone by the time
    // the checks run.
    bool own_is_function = false, linked = false, call_op = false, args_on_stack = false;
    uint call_line = 0;
    std::string call_file, own_file;
    uint own_line = 0;
  } frames;
  ASSERT_TRUE(DeclareUserFunction(
      {"g",
       {"x"},
       [&frames](const UserCall& call) -> zval* {
         // While a user body runs, the current frame is its own and the previous one belongs to
         // the code that called it.
         zend_execute_data* own = EG(current_execute_data);
         zend_execute_data* caller = own->prev_execute_data;
         // The function's frame points at the op array inside the function itself, not at a copy,
         // and names that function as the one it is in.
         frames.own_is_function = own->op_array == &call.function->op_array &&
                                  own->function_state.function == call.function;
         // The caller is the script's frame, the outermost one, so nothing comes before it. Its
         // function_state names the function being called.
         frames.linked = caller != nullptr && caller->prev_execute_data == nullptr &&
                         caller->function_state.function == call.function;
         // extended_value carries the number of arguments, here 1 for g(a).
         frames.call_op =
             caller->opline->opcode == ZEND_DO_FCALL && caller->opline->extended_value == 1;
         // `arguments` points at the count, which lies on top of the stack with the arguments
         // below it. For one argument, count[-1] is that argument and count + 1 is the top.
         void** count = caller->function_state.arguments;
         frames.args_on_stack = count + 1 == zend_vm_stack_top() &&
                                reinterpret_cast<zend_uintptr_t>(*count) == 1 &&
                                count[-1] == call.args[0];
         frames.call_file = caller->op_array->filename;
         frames.call_line = caller->opline->lineno;
         frames.own_file = own->op_array->filename;
         frames.own_line = own->opline->lineno;
         // A body may return nullptr. The caller then still gets a zval, of type null, which it
         // has to release.
         return nullptr;
       },
       "g.php",
       30}));
  // The first call did not use up the test's reference to `a`, so the same value can be passed
  // again.
  result = CallFunction("g", {a});
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(Z_TYPE_P(result), IS_NULL) << "no result: null";
  zval_ptr_dtor(&result);
  EXPECT_TRUE(frames.own_is_function);
  EXPECT_TRUE(frames.linked);
  EXPECT_TRUE(frames.call_op);
  EXPECT_TRUE(frames.args_on_stack);
  EXPECT_EQ(frames.call_file, "main.php");
  EXPECT_EQ(frames.call_line, 12u);
  EXPECT_EQ(frames.own_file, "g.php");
  EXPECT_EQ(frames.own_line, 30u) << "a function starts at its first line";
  zval_ptr_dtor(&a);
  zval_ptr_dtor(&b);
}

// A hook around the executor: the calling frame as the code saw it while it ran, and the frame
// current once the code has run (with the function it calls), read while the call lasts.
zend_execute_data* caller_during = nullptr;
// A plain address, compared after the call but not read through, since the frame may no longer
// exist by then.
zend_execute_data* frame_after = nullptr;
zend_function* function_after = nullptr;
// Reading happens after the body has finished but before the call returns, while the calling frame
// is still in place. The function is fetched right here because the frame cannot be relied on
// later.
void FrameRecordingExecute(zend_execute_data* execute_data) {
  execute_ex(execute_data);
  frame_after = EG(current_execute_data);
  function_after = frame_after != nullptr ? frame_after->function_state.function : nullptr;
}

TEST_F(ExecuteTest, LeavingUserCodeMakesTheCallingFrameCurrentAgain) {
  UserFunctionSpec spec;
  spec.name = "h";
  spec.body = [](const UserCall&) -> zval* {
    // Taken inside the body, where the previous frame is the one that must become current again.
    caller_during = EG(current_execute_data)->prev_execute_data;
    return nullptr;
  };
  ASSERT_TRUE(DeclareUserFunction(spec));
  zend_execute_ex = FrameRecordingExecute;
  zval* result = CallFunction("h", {});
  zval_ptr_dtor(&result);
  ASSERT_NE(caller_during, nullptr);
  EXPECT_EQ(frame_after, caller_during);
  ASSERT_NE(function_after, nullptr);
  // h stays declared until the request ends, so its function can still be read although the frame
  // is gone.
  EXPECT_STREQ(function_after->common.function_name, "h") << "the frame that called h";
  EXPECT_EQ(EG(current_execute_data), nullptr);
}

TEST_F(ExecuteTest, NativeCallsFromUserCodeShareTheProtocolAndGoThroughTheInternalHook) {
  // enginetest_frame, called from inside a user function, sees a call frame of the function's
  // file and the argument stack as a call from the script shows it.
  // The call is made from the function's own frame, which is its own again afterwards.
  zval* inner = nullptr;
  bool own_frame_restored = false;
  ASSERT_TRUE(DeclareUserFunction({"caller",
                                   {},
                                   [&inner, &own_frame_restored](const UserCall& call) -> zval* {
                                     SetCurrentLine(8);
                                     zend_execute_data* own = EG(current_execute_data);
                                     zval* arg = MakeString("x");
                                     inner = CallFunction("enginetest_frame", {arg});
                                     // During the nested call this frame shows a call instruction
                                     // and the callee. Afterwards it must again show its own
                                     // function and a different opcode, with the line still 8;
                                     // otherwise later code in the body would look as if it were
                                     // still calling.
                                     own_frame_restored =
                                         EG(current_execute_data) == own &&
                                         own->function_state.function == call.function &&
                                         own->opline->opcode != ZEND_DO_FCALL &&
                                         own->opline->lineno == 8;
                                     zval_ptr_dtor(&arg);
                                     // One reference moves out as the function's result and the
                                     // other keeps `inner` for the comparison. The count goes from
                                     // 1 to 2, and the two releases at the end of the test bring
                                     // it to 0.
                                     Z_ADDREF_P(inner);
                                     return inner;
                                   },
                                   "c.php",
                                   7}));
  zend_execute_internal = CountingInternal;
  internal_hook_calls = 0;
  zval* result = CallFunction("caller", {});
  // The native function goes through this hook and the user function does not, so two nested calls
  // count as one.
  EXPECT_EQ(internal_hook_calls, 1);
  ASSERT_EQ(result, inner) << "moved through both calls";
  zval** file;
  ASSERT_EQ(
      zend_hash_find(Z_ARRVAL_P(result), "file", sizeof("file"), reinterpret_cast<void**>(&file)),
      SUCCESS);
  EXPECT_STREQ(Z_STRVAL_PP(file), "c.php");
  EXPECT_TRUE(own_frame_restored);
  for (const char* key : {"result_slot", "count_on_top"}) {
    zval** flag;
    // The key length counts the terminating zero, as in the other lookups.
    ASSERT_EQ(zend_hash_find(Z_ARRVAL_P(result), key, static_cast<uint>(strlen(key) + 1),
                             reinterpret_cast<void**>(&flag)),
              SUCCESS);
    EXPECT_TRUE(Z_BVAL_PP(flag)) << key;
  }
  zval_ptr_dtor(&result);
  zval_ptr_dtor(&inner);
}

TEST_F(ExecuteTest, MethodAndStaticCallsHandThisAsTheVariableItself) {
  zval* object = NewWorker();
  zval* arg = MakeLong(5);
  struct Case {
    const char* what;
    bool on_object;
    const char* name;
    // Compared by address: the method must see the caller's variable itself, not another zval for
    // the same object. A static call must see null.
    zval* this_expected;
    bool is_static;
  };
  // "RUN" and "execworker" differ in case from the declared names, so the rows also check that
  // methods and classes are found regardless of case.
  for (const Case& c : std::vector<Case>{{"method", true, "RUN", object, false},
                                         {"static", false, "make", nullptr, true}}) {
    SCOPED_TRACE(c.what);
    // make() declares no parameters but is handed one argument, and a surplus argument does not
    // stop the call.
    zval* result =
        c.on_object ? CallMethod(object, c.name, {arg}) : CallStatic("execworker", c.name, {arg});
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result, seen.returned);
    EXPECT_EQ(seen.this_ptr, c.this_expected);
    zval_ptr_dtor(&result);
    EXPECT_EQ(seen.function->common.scope, TestClasses().worker);
    EXPECT_EQ((seen.function->common.fn_flags & ZEND_ACC_STATIC) != 0, c.is_static);
  }
  // A native method sees the same zval as this_ptr.
  zval* probe;
  MAKE_STD_ZVAL(probe);
  object_init_ex(probe, TestClasses().probe);
  zval* self = CallMethod(probe, "self", {});
  EXPECT_EQ(Z_LVAL_P(self), reinterpret_cast<long>(probe));
  // An unknown method or class gives a null pointer instead of a zval, so there is nothing to
  // release.
  EXPECT_EQ(CallMethod(object, "missing", {}), nullptr);
  EXPECT_EQ(CallStatic("NoSuchClass", "run", {}), nullptr);
  zval_ptr_dtor(&self);
  zval_ptr_dtor(&probe);
  zval_ptr_dtor(&arg);
  zval_ptr_dtor(&object);
}

TEST_F(ExecuteTest, ClosuresAreFlaggedAndNamedAsClosures) {
  // "closure#1" is the name to call it by, while the function itself is named "{closure}". The
  // empty file name makes it take the request's script.
  ASSERT_TRUE(DeclareUserFunction({"closure#1", {}, Recording, "", 3, false, true}));
  zval* result = CallFunction("closure#1", {});
  ASSERT_NE(result, nullptr);
  zend_function* function = seen.function;  // still in the table until request end
  EXPECT_STREQ(function->common.function_name, "{closure}");
  EXPECT_TRUE(function->common.fn_flags & ZEND_ACC_CLOSURE);
  EXPECT_STREQ(function->op_array.filename, "main.php") << "declared in the request's script";
  zval_ptr_dtor(&result);
}

TEST_F(ExecuteTest, TraitAliasesResolveToTheNameTheClassUses) {
  zend_class_entry* ce = TestClasses().worker;
  zval* object = NewWorker();
  struct Case {
    const char* called;
    const char* resolved;
  };
  // The alias is called in lower case but must come back as "sayHello", the spelling of its
  // declaration.
  for (const Case& c : {Case{"sayhello", "sayHello"}, Case{"hello", "hello"}, Case{"run", "run"}}) {
    zval* result = CallMethod(object, c.called, {});
    ASSERT_NE(result, nullptr) << c.called;
    zend_function* function = seen.function;
    // The std::string makes this compare characters; two const char* would be compared by address.
    EXPECT_STREQ(function->common.function_name, c.called == std::string("run") ? "run" : "hello");
    // The resolver is given just the class and the function, and both functions are named "hello".
    // The alias and the method must therefore be two distinct functions for their results to
    // differ.
    EXPECT_STREQ(zend_resolve_method_name(ce, function), c.resolved) << c.called;
    zval_ptr_dtor(&result);
  }
  zval_ptr_dtor(&object);
}

TEST_F(ExecuteTest, ClassNameIsACopyAndParametersCopyIntoAnArray) {
  zval* object = NewWorker();
  const char* name = nullptr;
  zend_uint length = 0;
  ASSERT_EQ(zend_get_object_classname(object, &name, &length), SUCCESS);
  EXPECT_STREQ(name, "ExecWorker");
  EXPECT_EQ(length, 10u);
  EXPECT_NE(name, TestClasses().worker->name) << "a copy of the caller's own";
  // The caller owns the copied name and returns it with efree, the counterpart of the engine's
  // request allocator. The failing call below hands out no name to free.
  efree(const_cast<char*>(name));
  zval* not_object = MakeLong(3);
  EXPECT_EQ(zend_get_object_classname(not_object, &name, &length), FAILURE);

  // Inside a user function with two arguments: two copy, three fail.
  std::vector<int> outcomes;
  std::vector<long> counts;
  ASSERT_TRUE(DeclareUserFunction({"params",
                                   {"a", "b"},
                                   [&](const UserCall& call) -> zval* {
                                     // The function received two arguments. Asking for 2 fills the
                                     // array, while asking for 3 fails and leaves it empty, giving
                                     // the counts 2 and 0.
                                     for (int n : {2, 3}) {
                                       zval* array;
                                       MAKE_STD_ZVAL(array);
                                       array_init(array);
                                       outcomes.push_back(zend_copy_parameters_array(n, array));
                                       counts.push_back(zend_hash_num_elements(Z_ARRVAL_P(array)));
                                       if (n == 2) {
                                         zval** first;
                                         zend_hash_index_find(Z_ARRVAL_P(array), 0,
                                                              reinterpret_cast<void**>(&first));
                                         // The array holds the argument zval itself, and releasing
                                         // the array below gives back just the array's hold on it.
                                         EXPECT_EQ(*first, call.args[0]);
                                       }
                                       zval_ptr_dtor(&array);
                                     }
                                     return nullptr;
                                   },
                                   "",
                                   1}));
  zval* result = CallFunction("params", {object, not_object});
  EXPECT_EQ(outcomes, (std::vector<int>{SUCCESS, FAILURE}));
  EXPECT_EQ(counts, (std::vector<long>{2, 0}));
  zval_ptr_dtor(&result);
  zval_ptr_dtor(&not_object);
  zval_ptr_dtor(&object);
}

// One backtrace entry as text: "function class type file:line" (file and line when present).
std::string Entry(zval* entry) {
  std::string text;
  // The order of the keys fixes the order of the text, as in "trace ExecProbe :: g.php:9".
  for (const char* key : {"function", "class", "type", "file", "line"}) {
    zval** value;
    if (zend_hash_find(Z_ARRVAL_P(entry), key, static_cast<uint>(strlen(key) + 1),
                       reinterpret_cast<void**>(&value)) != SUCCESS) {
      // A missing key is normal: a function called back from native code has no file or line, so
      // its entry is just its name.
      continue;
    }
    zval copy = **value;
    // convert_to_string changes a value in place, and "line" is a number. The copy needs a buffer
    // of its own, or zval_dtor would free the string that the entry still holds.
    zval_copy_ctor(&copy);
    convert_to_string(&copy);
    // The first part has no separator, the line follows a colon, and the others follow a space.
    text += (text.empty()                 ? ""
             : std::string(key) == "line" ? ":"
                                          : " ") +
            std::string(Z_STRVAL(copy), Z_STRLEN(copy));
    zval_dtor(&copy);
  }
  return text;
}

std::vector<std::string> Entries(zval* trace) {
  std::vector<std::string> out;
  // A missing trace or a non-array gives an empty list, so the comparison fails with a readable
  // message instead of a crash.
  if (trace == nullptr || Z_TYPE_P(trace) != IS_ARRAY) return out;
  // The walk uses its own position, so the array's internal pointer stays where it was.
  HashPosition pos;
  zval** entry;
  for (zend_hash_internal_pointer_reset_ex(Z_ARRVAL_P(trace), &pos);
       zend_hash_get_current_data_ex(Z_ARRVAL_P(trace), reinterpret_cast<void**>(&entry), &pos) ==
       SUCCESS;
       zend_hash_move_forward_ex(Z_ARRVAL_P(trace), &pos)) {
    out.push_back(Entry(*entry));
  }
  return out;
}

TEST_F(ExecuteTest, BacktraceFollowsUserAndNativeFramesInnermostFirst) {
  // main.php:5 calls f (a.php); f at line 7 calls ExecProbe::back("g"), a native function that
  // calls g (g.php) back; g at line 9 calls ExecProbe::trace(limit, skip).
  long limit = 0;
  // g's body refers to both variables and reads them anew on each call, so one declaration serves
  // all the rows below.
  long skip = 0;
  std::vector<std::string> got;
  ASSERT_TRUE(DeclareUserFunction({"g",
                                   {},
                                   [&](const UserCall&) -> zval* {
                                     SetCurrentLine(9);
                                     zval* l = MakeLong(limit);
                                     zval* s = MakeLong(skip);
                                     zval* trace = CallStatic("ExecProbe", "trace", {l, s});
                                     // The entries are turned into strings before the trace is
                                     // released, since nothing in it may be read afterwards.
                                     got = Entries(trace);
                                     zval_ptr_dtor(&trace);
                                     zval_ptr_dtor(&l);
                                     zval_ptr_dtor(&s);
                                     return nullptr;
                                   },
                                   "g.php",
                                   8}));
  ASSERT_TRUE(DeclareUserFunction({"f",
                                   {},
                                   [](const UserCall&) -> zval* {
                                     SetCurrentLine(7);
                                     zval* name = MakeString("g");
                                     // The native function's result is returned as f's own, so its
                                     // reference passes on to the test.
                                     zval* r = CallStatic("ExecProbe", "back", {name});
                                     zval_ptr_dtor(&name);
                                     return r;
                                   },
                                   "a.php",
                                   6}));
  struct Case {
    long limit, skip;
    std::vector<std::string> expected;
  };
  // The innermost call comes first, and each file and line say where the call was made, not where
  // the function is declared. g is called by native code, which has no line, so its name stands
  // alone.
  const std::vector<std::string> all = {"trace ExecProbe :: g.php:9", "g",
                                        "back ExecProbe :: a.php:7", "f main.php:5"};
  // Skip is applied before limit: a limit of 1 with a skip of 1 drops the entry for trace and then
  // keeps "g". A limit of 2 alone keeps the first two entries.
  for (const Case& c : {Case{0, 0, all}, Case{2, 0, {all[0], all[1]}},
                        Case{0, 1, {all[1], all[2], all[3]}}, Case{1, 1, {all[1]}}}) {
    limit = c.limit;
    skip = c.skip;
    SetCurrentLine(5);
    zval* result = CallFunction("f", {});
    ASSERT_NE(result, nullptr);
    zval_ptr_dtor(&result);
    EXPECT_EQ(got, c.expected) << "limit " << c.limit << " skip " << c.skip;
  }

  // A method: its class and "->", the file and line of the method that called.
  zval* object = NewWorker();
  SetCurrentLine(20);
  // traced() returns the backtrace it took, so this result is the trace itself and is released
  // below.
  zval* trace = CallMethod(object, "traced", {});
  EXPECT_EQ(Entries(trace), (std::vector<std::string>{"trace ExecProbe :: b.php:3",
                                                      "traced ExecWorker -> main.php:20"}));
  zval_ptr_dtor(&trace);
  zval_ptr_dtor(&object);
}

// What the compile hooks saw: the hook, the name, the type (compile_file) or source
// (compile_string), and the including frame's instruction at that time.
struct Compile {
  std::string hook, name;
  // Set for files alone and left at 0 for eval, just as `source` is set for eval alone and left
  // empty for files.
  int type = 0;
  std::string source;
  int opcode = 0;
  // The kind of include, such as ZEND_INCLUDE_ONCE, as the instruction's extended_value carries
  // it. Unlike `type`, it keeps the difference between the once and the plain kinds.
  ulong kind = 0;
  uint line = 0;
};
thread_local std::vector<Compile> compiles;
// The sum of the milliseconds handed to the compile clock, so a test can check the time a compile
// takes without waiting for it.
thread_local int64_t compile_clock_ms = 0;

// The compile hooks run before the included code has a frame, so the current frame is still the
// includer's. From here on this function hides the struct of the same name, which would have to be
// written `struct Seen`.
Compile Seen(const char* hook, const char* name) {
  zend_execute_data* ex = EG(current_execute_data);
  return Compile{
      hook, name, 0, "", ex->opline->opcode, ex->opline->extended_value, ex->opline->lineno};
}
// The record is made before the compile, while the include instruction is current, and
// compile_file then does the work.
zend_op_array* RecordingCompileFile(zend_file_handle* handle, int type) {
  compiles.push_back(Seen("file", handle->filename));
  compiles.back().type = type;
  return compile_file(handle, type);
}
zend_op_array* RecordingCompileString(zval* source, char* filename) {
  compiles.push_back(Seen("string", filename));
  compiles.back().source = Z_STRVAL_P(source);
  return compile_string(source, filename);
}

class IncludeTest : public ExecuteTest {
 protected:
  void SetUp() override {
    // The base class opens the request first; its TearDown likewise runs last, once the compile
    // hooks and the clock are back to normal.
    ExecuteTest::SetUp();
    compiles.clear();
    compile_clock_ms = 0;
    zend_compile_file = RecordingCompileFile;
    zend_compile_string = RecordingCompileString;
    // The clock adds up the time it is given instead of letting it pass.
    SetCompileClock([](int64_t ms) { compile_clock_ms += ms; });
  }
  void TearDown() override {
    zend_compile_file = compile_file;
    zend_compile_string = compile_string;
    // The clock and the hooks outlive a test, so they are reset here as the execute hooks are in
    // the base class.
    SetCompileClock(nullptr);
    ExecuteTest::TearDown();
  }
};

// The "args" of a backtrace entry as texts, or {"none"} without them.
std::vector<std::string> ArgsOf(zval* trace, ulong index) {
  zval **entry, **args;
  // The second lookup reads through `entry`, which is set only if the first one succeeded, so
  // their order matters.
  if (zend_hash_index_find(Z_ARRVAL_P(trace), index, reinterpret_cast<void**>(&entry)) != SUCCESS ||
      zend_hash_find(Z_ARRVAL_PP(entry), "args", sizeof("args"), reinterpret_cast<void**>(&args)) !=
          SUCCESS) {
    return {"none"};
  }
  std::vector<std::string> out;
  zval** arg;
  HashPosition pos;
  for (zend_hash_internal_pointer_reset_ex(Z_ARRVAL_PP(args), &pos);
       zend_hash_get_current_data_ex(Z_ARRVAL_PP(args), reinterpret_cast<void**>(&arg), &pos) ==
       SUCCESS;
       zend_hash_move_forward_ex(Z_ARRVAL_PP(args), &pos)) {
    // The values are read as strings without conversion, so this suits entries whose arguments are
    // all strings, such as an include's path.
    out.emplace_back(Z_STRVAL_PP(arg), Z_STRLEN_PP(arg));
  }
  return out;
}

TEST_F(IncludeTest, EachKindCompilesThroughItsHookRunsInAFrameOfItsOwnAndShowsInTheBacktrace) {
  // f (f.php) includes at its line 7; the included code calls ExecProbe::trace() at its line 4
  // and returns 42.
  struct Case {
    int kind;
    const char* target;
    const char* function;  // as the backtrace names it
    const char* hook;
    int type;          // compile_file's type
    const char* file;  // the included code's file
    std::vector<std::string> args;
  };
  // compile_file is told just include or require: a once kind arrives as its plain kind. Eval goes
  // through compile_string, and its file name is built from the includer's file and line,
  // "f.php(7) : eval()'d code".
  const Case cases[] = {
      {ZEND_INCLUDE, "i.php", "include", "file", ZEND_INCLUDE, "i.php", {"i.php"}},
      {ZEND_INCLUDE_ONCE, "io.php", "include_once", "file", ZEND_INCLUDE, "io.php", {"io.php"}},
      {ZEND_REQUIRE, "r.php", "require", "file", ZEND_REQUIRE, "r.php", {"r.php"}},
      {ZEND_REQUIRE_ONCE, "ro.php", "require_once", "file", ZEND_REQUIRE, "ro.php", {"ro.php"}},
      {ZEND_EVAL, "return 42;", "eval", "string", 0, "f.php(7) : eval()'d code", {"none"}},
  };
  // Points at the row being tested. f is declared once and reads the row through this pointer on
  // each call.
  const Case* running = nullptr;
  std::vector<std::string> trace_entries, include_args;
  bool nameless = false;
  int code_type = 0;
  int64_t compile_ms = 0;
  zval* returned = nullptr;
  ASSERT_TRUE(DeclareUserFunction({"f",
                                   {},
                                   [&](const UserCall&) -> zval* {
                                     SetCurrentLine(7);
                                     IncludeSpec spec;
                                     spec.kind = running->kind;
                                     spec.target = running->target;
                                     // Each row takes a different time, 1 to 5 ms, and the clock
                                     // is zeroed before each, so a time carried over from an
                                     // earlier row would show.
                                     spec.compile_ms = ++compile_ms;
                                     // The body refers to locals of the test and runs before
                                     // IncludeOrEval returns, so they are still alive.
                                     spec.body = [&](const UserCall& call) -> zval* {
                                       nameless =
                                           call.function->common.function_name == nullptr &&
                                           EG(current_execute_data)->function_state.function ==
                                               call.function;
                                       code_type = call.function->type;
                                       SetCurrentLine(4);
                                       zval* trace = CallStatic("ExecProbe", "trace", {});
                                       trace_entries = Entries(trace);
                                       // Entry 0 is the call to trace(), so entry 1 is the include
                                       // itself.
                                       include_args = ArgsOf(trace, 1);
                                       zval_ptr_dtor(&trace);
                                       returned = MakeLong(42);
                                       return returned;
                                     };
                                     // Handing on the included code's result as f's own lets the
                                     // test compare its address after both calls.
                                     return IncludeOrEval(spec);
                                   },
                                   "f.php",
                                   6}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    running = &c;
    compiles.clear();
    compile_clock_ms = 0;
    SetCurrentLine(3);
    zval* result = CallFunction("f", {});
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result, returned) << "the included code's result is moved to the includer";
    zval_ptr_dtor(&result);
    EXPECT_EQ(trace_entries,
              (std::vector<std::string>{std::string("trace ExecProbe :: ") + c.file + ":4",
                                        std::string(c.function) + " f.php:7", "f main.php:3"}));
    EXPECT_EQ(include_args, c.args);
    EXPECT_TRUE(nameless) << "the code runs as its op array, which has no function name";
    EXPECT_EQ(code_type, c.kind == ZEND_EVAL ? ZEND_EVAL_CODE : ZEND_USER_FUNCTION);
    // This stops the test if nothing was compiled, before compiles[0] is read.
    ASSERT_EQ(compiles.size(), 1u);
    const Compile& seen_compile = compiles[0];
    EXPECT_EQ(seen_compile.hook, c.hook);
    // For eval the hook's name is the made-up file name, and the code text arrives as the source
    // instead.
    EXPECT_EQ(seen_compile.name, c.kind == ZEND_EVAL ? c.file : c.target);
    EXPECT_EQ(seen_compile.type, c.type);
    EXPECT_EQ(seen_compile.source, c.kind == ZEND_EVAL ? c.target : "");
    EXPECT_EQ(seen_compile.opcode, ZEND_INCLUDE_OR_EVAL) << "the includer's instruction";
    EXPECT_EQ(seen_compile.kind, static_cast<ulong>(c.kind));
    EXPECT_EQ(seen_compile.line, 7u);
    EXPECT_EQ(compile_clock_ms, compile_ms) << "the compile takes its time on the clock";
    EXPECT_EQ(EG(current_execute_data), nullptr);
  }
}

TEST_F(IncludeTest, OnceKindsRunAFileOncePerRequestAndDefaultResultsFollowTheKind) {
  int runs = 0;
  // Gives the type and the text of the result. True reads as "1", while false and null read as an
  // empty string, hence the trailing space in "boolean " and "null ".
  auto include = [&](int kind, const char* target) {
    IncludeSpec spec;
    spec.kind = kind;
    spec.target = target;
    spec.body = [&](const UserCall&) -> zval* {
      runs++;
      return nullptr;
    };
    zval* result = IncludeOrEval(spec);
    zval copy = *result;
    zval_copy_ctor(&copy);
    convert_to_string(&copy);
    std::string text = std::string(zend_zval_type_name(result)) + " " + Z_STRVAL(copy);
    zval_dtor(&copy);
    zval_ptr_dtor(&result);
    return text;
  };
  struct Case {
    int kind;
    const char* target;
    int runs_after;
    const char* result;
  };
  // The once kinds share one list of files: a.php is skipped after a plain include, and b.php
  // after a require_once. Code that ran gives integer 1, a skipped file gives true, and eval gives
  // null. Eval has no file, so the same text runs twice.
  const Case cases[] = {
      {ZEND_INCLUDE, "a.php", 1, "integer 1"},
      {ZEND_INCLUDE, "a.php", 2, "integer 1"},       // a plain include runs every time
      {ZEND_INCLUDE_ONCE, "a.php", 2, "boolean 1"},  // included already
      {ZEND_REQUIRE_ONCE, "b.php", 3, "integer 1"},
      {ZEND_REQUIRE_ONCE, "b.php", 3, "boolean 1"},
      {ZEND_INCLUDE_ONCE, "b.php", 3, "boolean 1"},
      {ZEND_REQUIRE_ONCE, "main.php", 3, "boolean 1"},  // the request's own script
      {ZEND_EVAL, "1;", 4, "null "},
      {ZEND_EVAL, "1;", 5, "null "},
  };
  size_t compiled_before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + " " + c.target);
    int runs_before = runs;
    EXPECT_EQ(include(c.kind, c.target), c.result);
    EXPECT_EQ(runs, c.runs_after);
    // The compile list is never cleared in this loop, so each row compares its growth with that of
    // `runs`: 1 for code that ran, 0 for a skipped file.
    EXPECT_EQ(compiles.size() - compiled_before, static_cast<size_t>(runs - runs_before))
        << "a skipped file is not compiled";
    compiled_before = compiles.size();
  }
  // A compile hook that gives no op array: the include gives false and runs nothing.
  zend_compile_file = [](zend_file_handle*, int) -> zend_op_array* { return nullptr; };
  // The empty text after "boolean" is false, which differs from the "boolean 1" of a file included
  // already.
  EXPECT_EQ(include(ZEND_INCLUDE, "missing.php"), "boolean ");
  EXPECT_EQ(runs, 5);
}

// Two threads run user functions of the same name with their own bodies and call user and native
// methods of the shared classes, while one rewrites a native method's handler with the same value.
TEST(ExecuteConcurrent, TwoThreadsRunUserFunctionsAndMethods) {
  ModuleScope scope;
  // Fetched before the threads start, so both share classes that are already registered.
  const Classes& classes = TestClasses();
  void* data;
  // The lookup gives the address of the function inside the class's table, so writing through it
  // changes the very slot the other thread calls.
  ASSERT_EQ(zend_hash_find(&classes.probe->function_table, "self", sizeof("self"), &data), SUCCESS);
  auto* self = static_cast<zend_function*>(data);
  // Both threads add to it, so it is atomic; gtest checks are left to the main thread after the
  // joins.
  std::atomic<int> failures{0};
  auto run = [&](long id) {
    // Each thread attaches once before its first request and detaches after its last.
    ThreadAttach();
    for (int i = 0; i < 200; i++) {
      RequestStartup({});
      // The id is captured by value, so each thread's body returns its own number. The name is
      // free again in the next round because the function lasts no longer than its request.
      DeclareUserFunction({"mine", {}, [id](const UserCall&) { return MakeLong(id); }, "", 1});
      zval* mine = CallFunction("mine", {});
      zval* object;
      MAKE_STD_ZVAL(object);
      object_init_ex(object, classes.worker);
      zval* ran = CallMethod(object, "run", {mine});
      zval* probe;
      MAKE_STD_ZVAL(probe);
      object_init_ex(probe, classes.probe);
      // A wrapper install writes the slot with the value it holds while the other thread calls.
      __atomic_store_n(&self->internal_function.handler,
                       __atomic_load_n(&self->internal_function.handler, __ATOMIC_ACQUIRE),
                       __ATOMIC_RELEASE);
      zval* me = CallMethod(probe, "self", {});
      // `seen` belongs to this thread, so a mismatch here means that a call ran with the other
      // thread's function, object or result.
      if (Z_LVAL_P(mine) != id || ran != seen.returned || seen.this_ptr != object ||
          Z_LVAL_P(me) != reinterpret_cast<long>(probe)) {
        failures++;
      }
      // All five values take request memory and must be released before RequestShutdown counts
      // what is left.
      for (zval* z : {mine, object, ran, probe, me}) zval_ptr_dtor(&z);
      RequestShutdown();
    }
    ThreadDetach();
  };
  std::thread a(run, 1);
  std::thread b(run, 2);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  for (const OutputRecord& leak : testing::RecordsOf(OutputKind::kLeak)) {
    EXPECT_EQ(leak.leaked_blocks, 0u);
  }
}

}  // namespace
}  // namespace tarvek::engine
