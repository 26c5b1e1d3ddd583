// Fatal errors, exceptions and trigger_error through the request runner: a fatal error inside a
// native fake unwinds through a module's function to request end; exceptions thrown by fakes and
// scripts reach the throw hook and the script's catch, or end the request when nothing catches
// them; trigger_error's levels.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/runtime.h"
#include "fake_module.h"
#include "php.h"
#include "runner.h"
#include "script.h"

namespace {

// What the module's request end saw.
thread_local int rshutdown_calls = 0;
// Written by the module's request end on the thread that runs the request, and read there by the
// test. It has to be per thread because the concurrent test runs two requests at once.
thread_local bool rshutdown_saw_no_frames = false;

// unwind_wrap(name): as a wrapper of the extension does, keeps a text in request memory while it
// calls the native function `name`, and frees it afterwards.
PHP_FUNCTION(unwind_wrap) {
  char* name = nullptr;
  int length = 0;
  // Without a name there is nothing to call; the function leaves before it has allocated anything.
  if (zend_parse_parameters(ZEND_NUM_ARGS(), "s", &name, &length) == FAILURE) return;
  std::string text = std::string("descriptor of ") + name;
  // Lives in request memory on purpose: if the call below does not come back, this is the block
  // the leak report must show.
  char* descriptor = estrndup(text.c_str(), static_cast<zend_uint>(text.size()));
  zval function_name;
  INIT_ZVAL(function_name);
  // The 0 means the name is not copied. This zval only borrows the argument's string, so it must
  // not be destroyed here.
  ZVAL_STRINGL(&function_name, name, length, 0);
  // Starts as null so that a call which produced no value can be told apart afterwards.
  zval* result = nullptr;
  call_user_function_ex(EG(function_table), nullptr, &function_name, &result, 0, nullptr, 0,
                        nullptr);
  // Reached when the native function returns. A fatal error inside it unwinds past this line, and
  // the descriptor stays behind as the one leaked block.
  efree(descriptor);
  if (result != nullptr) {
    *return_value = *result;
    // The assignment above copied only the struct, so both zvals point at the same string. This
    // duplicates the contents; without it, releasing result would free the string the script is
    // about to receive.
    zval_copy_ctor(return_value);
    // The struct copy also brought over result's reference count and flag, which must start afresh
    // for the return value.
    INIT_PZVAL(return_value);
    zval_ptr_dtor(&result);
  }
}

// Switched on by one test for a single request, to make the module's own request end fail.
thread_local bool fatal_in_rshutdown = false;

PHP_RSHUTDOWN_FUNCTION(unwindtest) {
  // Counted before the possible fatal error, so a call that bails out still shows in the count.
  rshutdown_calls++;
  if (fatal_in_rshutdown) zend_error(E_CORE_ERROR, "request end failed");
  // Looks for three leftovers of the script: a frame still in progress, arguments above the bottom
  // of the argument stack, and a pending exception. Not reached when the error above is raised, so
  // the flag then keeps its earlier value.
  rshutdown_saw_no_frames = EG(current_execute_data) == nullptr &&
                            zend_vm_stack_top() == EG(argument_stack)->elements &&
                            EG(exception) == nullptr;
  return SUCCESS;
}

ZEND_BEGIN_ARG_INFO(arginfo_unwind_none, 0)
ZEND_END_ARG_INFO()

const zend_function_entry unwindtest_functions[] = {PHP_FE(unwind_wrap, arginfo_unwind_none)
                                                        PHP_FE_END};

// Registers one function and a request-end callback; there are no settings, globals or info table.
zend_module_entry unwindtest_module_entry = {
    STANDARD_MODULE_HEADER,
    "unwindtest",
    unwindtest_functions,
    nullptr,
    nullptr,
    nullptr,
    PHP_RSHUTDOWN(unwindtest),
    nullptr,
    "1.0",
    STANDARD_MODULE_PROPERTIES,
};

// Every error as the callback got it: "level text @file:line".
thread_local std::vector<std::string> errors;
// The callback that was active before the test's own. SetUp stores it before threads are started,
// and they then only read it.
void (*saved_error_cb)(int, const char*, const uint, const char*, va_list) = nullptr;
void RecordingErrorCb(int type, const char* file, const uint line, const char* format,
                      va_list args) {
  // Formatting uses up an argument list, and the saved callback still needs the original, so the
  // text is made from a copy.
  va_list copy;
  va_copy(copy, args);
  // Longer messages are cut off in the record alone; the saved callback gets the full format and
  // arguments.
  char text[512];
  vsnprintf(text, sizeof(text), format, copy);
  va_end(copy);
  // Errors raised while no script code is running come without a file and are written as "-:0".
  errors.push_back(std::to_string(type) + " " + text + " @" + (file == nullptr ? "-" : file) + ":" +
                   std::to_string(line));
  // Comes last because the saved callback may not return for a fatal error; the record has to be
  // in place by then.
  saved_error_cb(type, file, line, format, args);
}

// Every throw as the hook saw it: "Class message @file:line", read as an extension reads it.
thread_local std::vector<std::string> throws;
void RecordingThrowHook(zval* ex) {
  // The three properties are protected members of the base exception class. Reading them with that
  // class as scope works for its subclasses as well.
  zend_class_entry* base = zend_exception_get_default();
  // Property names are passed with their length without the terminator, unlike the hash lookups.
  // The final 1 keeps the read quiet if the property is missing.
  zval* message = zend_read_property(base, ex, "message", 7, 1);
  zval* file = zend_read_property(base, ex, "file", 4, 1);
  zval* line = zend_read_property(base, ex, "line", 4, 1);
  // The suffix appears if the hook runs while the exception is not yet the engine's pending one.
  // The expected texts have no suffix, so they check that order too.
  throws.push_back(std::string(Z_OBJCE_P(ex)->name) + " " + Z_STRVAL_P(message) + " @" +
                   Z_STRVAL_P(file) + ":" + std::to_string(Z_LVAL_P(line)) +
                   (EG(exception) == ex ? "" : " (not pending)"));
}

}  // namespace

namespace tarvek::host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A function returning "rows", a function returning an UnwindDb object, and that class's query
// method returning true. UnwindDb is not an exception class, which one of the throw cases relies
// on.
std::vector<FakeModuleSpec> Fakes() {
  return {{"unwindfakes",
           {{"unwind_query", "", FakeReturn::kString, "", "rows", 4},
            {"unwind_connect", "", FakeReturn::kObject, "UnwindDb", nullptr, 1},
            {"query", "UnwindDb", FakeReturn::kBool, "", true, 2}}}};
}

// Gives each test its own fakes and host, with the error callback and the throw hook replaced by
// recorders. Both are engine-wide pointers, so they have to be put back after the test.
class HostUnwindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Created before the host and destroyed after it, so the fakes exist for the host's whole
    // lifetime.
    fakes_ = std::make_unique<FakeModules>(Fakes());
    host_ = std::make_unique<Host>(&unwindtest_module_entry);
    host_->Startup();
    ResetFakeCalls();
    // Taken after Startup, so that whatever callback is active once the host is up is the one that
    // gets the forwarded errors.
    saved_error_cb = zend_error_cb;
    zend_error_cb = RecordingErrorCb;
    zend_throw_exception_hook = RecordingThrowHook;
    // These lists are per thread and outlive a test, so entries from the one before must go.
    errors.clear();
    throws.clear();
    rshutdown_calls = 0;
  }
  void TearDown() override {
    // Put back before shutdown. If the recorder stayed installed, a later SetUp could save it as
    // the callback to forward to, and it would call itself without end.
    zend_error_cb = saved_error_cb;
    zend_throw_exception_hook = nullptr;
    host_->Shutdown();
    host_.reset();
    fakes_.reset();
  }
  RequestResult Run(const std::string& ops) {
    // Callers pass just the list of operations. The script name doubles as the file name in errors
    // and traces, hence "main.php" in the expected texts.
    return host_->Run(ParseScript(R"({"ops": )" + ops + "}", "main.php"));
  }

  std::unique_ptr<FakeModules> fakes_;
  std::unique_ptr<Host> host_;
};

TEST_F(HostUnwindTest, AFatalErrorInsideANativeFakeUnwindsToRequestEnd) {
  // f (at line 9) calls the module's wrapper at its line 5, which calls the fake that fails.
  RequestResult result = Run(R"([
      {"fail_next": "unwind_query", "fatal": "Allowed memory size exhausted"},
      {"function": "f", "body": [{"call": "unwind_wrap", "args": ["unwind_query"], "line": 5},
                                {"trigger_error": "rest of f"}]},
      {"call": "f", "line": 9},
      {"trigger_error": "rest of the script"}])");
  EXPECT_TRUE(result.ok()) << "a fatal error is the script's outcome, not the host's: "
                           << result.error;
  // ok() and bailed_out are separate: the host did its work, and the script ended by a fatal
  // error.
  EXPECT_TRUE(result.bailed_out);
  EXPECT_EQ(result.fatal_error, "Allowed memory size exhausted");
  EXPECT_THAT(errors, ElementsAre("1 Allowed memory size exhausted @main.php:5"))
      << "once, at the user code that called the wrapper; nothing after it ran";
  std::vector<FakeCall> calls = TakeFakeCalls();
  ASSERT_EQ(calls.size(), 1u);
  // The fake recorded the call although it never returned a value.
  EXPECT_TRUE(calls[0].failed);

  EXPECT_EQ(rshutdown_calls, 1) << "request end still runs every module's RSHUTDOWN";
  EXPECT_TRUE(rshutdown_saw_no_frames) << "frames and argument stack are unwound by then";
  // Exactly the wrapper's text is left: the engine and the runner released their own.
  EXPECT_EQ(result.leaked_blocks, 1u);
  // "descriptor of " has 14 characters and "unwind_query" 12; with the terminator that is 27
  // bytes. sizeof on the literal counts the same way.
  EXPECT_EQ(result.leaked, (std::vector<engine::LeakedBlock>{{sizeof("descriptor of unwind_query"),
                                                              "descriptor of unwind_query"}}));
  std::vector<std::string> lines;
  for (const Record& record : host_->TakeOutput()) {
    // Other records, such as the logged error, are left out; just the leak report is compared.
    if (record.out.kind == engine::OutputKind::kLeak) lines.push_back(ToJsonLine(record));
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"("blocks":1,"bytes":27,"bailed_out":true,)"
                                  R"("leaked":[{"size":27,"text":"descriptor of unwind_query"}])"));

  // The thread's next request runs normally.
  RequestResult next = Run(R"([{"call": "unwind_wrap", "args": ["unwind_query"], "as": "r"}])");
  EXPECT_TRUE(next.ok()) << next.error;
  EXPECT_FALSE(next.bailed_out);
  // The prepared failure was used up by the first request, so the same call now returns its normal
  // value, and the wrapper gets to free its text.
  EXPECT_EQ(next.vars["r"], "rows");
  EXPECT_EQ(next.leaked_blocks, 0u);
  EXPECT_EQ(rshutdown_calls, 2);
}

TEST_F(HostUnwindTest, ExceptionsReachTheThrowHookAndTheNearestMatchingCatch) {
  struct Case {
    const char* what;
    const char* ops;
    // Expected texts from the throw hook, one per throw, in order. The list is empty when the
    // class itself was refused, because then no exception object is thrown.
    std::vector<std::string> throws;
    Json vars;  // expected members of the kept variables
    // Empty when the script catches the exception; otherwise the text of the fatal error that ends
    // the request.
    const char* fatal;
    const char* at = "";  // where the fatal error is reported
  };
  // Every script that throws has trigger_error operations or kept results where control must not
  // pass. The first six cases differ in where the exception starts and how far it travels; the
  // last two name a class that cannot be thrown, so the error comes with no position, "-:0".
  const Case cases[] = {
      {"a fake's exception caught by the script",
       R"([{"call": "unwind_connect", "as": "db", "line": 2},
           {"try": [{"fail_next": "UnwindDb::query", "properties": {"errno": 2006},
                     "exception": "PDOException", "message": "server has gone away",
                     "code": 2006},
                    {"call_method": "query", "on": "db", "as": "r", "line": 4},
                    {"trigger_error": "after the throw"}],
            "catch": "Exception", "as": "e",
            "handler": [{"call_method": "getMessage", "on": "e", "as": "message"},
                        {"call_method": "getCode", "on": "e", "as": "code"},
                        {"call_method": "getLine", "on": "e", "as": "line"}]},
           {"call": "unwind_query", "as": "later"}])",
       {"PDOException server has gone away @main.php:4"},
       {{"message", "server has gone away"}, {"code", 2006}, {"line", 4}, {"later", "rows"}},
       ""},
      {"a script's throw crossing two user functions",
       R"([{"function": "g", "body": [{"throw": "RuntimeException", "message": "deep",
                                       "line": 12},
                                      {"trigger_error": "rest of g"}]},
           {"function": "f", "body": [{"call": "g", "as": "x", "line": 20},
                                      {"trigger_error": "rest of f"}]},
           {"try": [{"call": "f", "as": "y", "line": 30}], "catch": "RuntimeException",
            "as": "e", "handler": [{"call_method": "getFile", "on": "e", "as": "file"},
                                   {"call_method": "getLine", "on": "e", "as": "line"}]}])",
       {"RuntimeException deep @main.php:12"},
       {{"file", "main.php"}, {"line", 12}},
       ""},
      {"an inner catch of another class lets it through to the outer one",
       R"([{"try": [{"try": [{"throw": "PDOException", "message": "inner", "line": 3}],
                     "catch": "InvalidClass", "as": "no"}],
            "catch": "RuntimeException", "as": "e",
            "handler": [{"call_method": "getMessage", "on": "e", "as": "message"}]}])",
       {"PDOException inner @main.php:3"},
       {{"message", "inner"}},
       ""},
      {"a throw from a catch handler goes outwards",
       R"([{"try": [{"try": [{"throw": "Exception", "message": "first", "line": 3}],
                     "catch": "Exception", "as": "a",
                     "handler": [{"throw": "RuntimeException", "message": "second", "line": 5}]}],
            "catch": "Exception", "as": "b",
            "handler": [{"call_method": "getMessage", "on": "b", "as": "message"}]}])",
       {"Exception first @main.php:3", "RuntimeException second @main.php:5"},
       {{"message", "second"}},
       ""},
      {"nothing catches it: E_ERROR and the script ends",
       R"([{"try": [{"throw": "RuntimeException", "message": "m", "code": 3, "line": 3}],
            "catch": "PDOException", "as": "e"},
           {"trigger_error": "after the throw"}])",
       {"RuntimeException m @main.php:3"},
       Json::object(),
       "Uncaught exception 'RuntimeException' with message 'm' in main.php:3",
       "main.php:3"},
      {"a fake's exception outside any try",
       R"([{"fail_next": "unwind_query", "exception": "PDOException", "message": "bad SQL"},
           {"call": "unwind_query", "as": "r", "line": 6},
           {"trigger_error": "after the throw"}])",
       {"PDOException bad SQL @main.php:6"},
       Json::object(),
       "Uncaught exception 'PDOException' with message 'bad SQL' in main.php:6",
       "main.php:6"},
      {"a class that is not an exception",
       R"([{"throw": "UnwindDb", "message": "m", "line": 8}, {"trigger_error": "after"}])",
       {},
       Json::object(),
       "Exceptions must be derived from the Exception base class",
       "-:0"},
      {"an unknown class",
       R"([{"throw": "Nope", "line": 8}, {"trigger_error": "after"}])",
       {},
       Json::object(),
       "Class 'Nope' not found",
       "-:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both lists collect across requests, so they are emptied for each case.
    errors.clear();
    throws.clear();
    RequestResult result = Run(c.ops);
    EXPECT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(throws, c.throws);
    for (const auto& [name, value] : c.vars.items()) EXPECT_EQ(result.vars[name], value) << name;
    // r, x and y are the names under which the throwing calls would have kept their results; other
    // names in the cases belong to calls that succeed.
    EXPECT_FALSE(result.vars.contains("r") || result.vars.contains("x") ||
                 result.vars.contains("y"))
        << "a call that threw keeps no result";
    EXPECT_EQ(result.bailed_out, c.fatal[0] != '\0');
    EXPECT_EQ(result.fatal_error, c.fatal);
    std::vector<std::string> expected_errors;
    // 1 is E_ERROR. At most this one error is expected, so a trigger_error that ran after a throw
    // would show up as an extra entry.
    if (c.fatal[0] != '\0') expected_errors.push_back(std::string("1 ") + c.fatal + " @" + c.at);
    EXPECT_EQ(errors, expected_errors) << "nothing after a throw ran";
    EXPECT_EQ(result.leaked_blocks, 0u);
    // The exception must be caught or reported before the modules' request end, with frames and
    // arguments gone.
    EXPECT_TRUE(rshutdown_saw_no_frames);
  }
}

TEST_F(HostUnwindTest, TriggerErrorReportsEachUserLevelAndEndsTheScriptOnlyForAnError) {
  struct Case {
    const char* level;
    int value;
    bool fatal;
  };
  // E_USER_ERROR is the one user level that ends the script.
  const Case cases[] = {{"E_USER_NOTICE", E_USER_NOTICE, false},
                        {"E_USER_WARNING", E_USER_WARNING, false},
                        {"E_USER_DEPRECATED", E_USER_DEPRECATED, false},
                        {"E_USER_ERROR", E_USER_ERROR, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    errors.clear();
    RequestResult result = Run(std::string(R"([{"trigger_error": "boom", "level": ")") + c.level +
                               R"(", "line": 3}, {"trigger_error": "after", "line": 4}])");
    EXPECT_TRUE(result.ok()) << result.error;
    std::vector<std::string> expected = {std::to_string(c.value) + " boom @main.php:3"};
    // The second trigger_error gives no level and so reports a notice. After E_USER_ERROR it must
    // not run, which leaves a single entry.
    if (!c.fatal) expected.push_back(std::to_string(E_USER_NOTICE) + " after @main.php:4");
    EXPECT_EQ(errors, expected);
    EXPECT_EQ(result.bailed_out, c.fatal);
  }
  // trigger_error is a function of the engine: another level is refused with a warning.
  errors.clear();
  // Here trigger_error is called as a plain function, past the parser's check of level names. 2 is
  // E_WARNING, not a user level, so the function returns false; without a level it reports a
  // notice and returns true.
  RequestResult result = Run(R"([{"call": "trigger_error", "args": ["x", 2], "as": "ok"},
                                 {"call": "trigger_error", "args": ["y"], "as": "notice"}])");
  EXPECT_EQ(result.vars["ok"], false);
  EXPECT_EQ(result.vars["notice"], true);
  EXPECT_THAT(errors, ElementsAre("2 Invalid error type given @main.php:1",
                                  std::to_string(E_USER_NOTICE) + " y @main.php:1"));
}

// A module whose request end raises a fatal error: the request still ends (the other modules'
// RSHUTDOWN, the leak report, marked) and the next one runs.
TEST_F(HostUnwindTest, AFatalErrorInARequestEndCallbackStillEndsTheRequest) {
  fatal_in_rshutdown = true;
  RequestResult result = Run(R"([{"call": "unwind_query", "as": "r"}])");
  // Cleared at once, before the checks, so that the next request on this thread ends normally.
  fatal_in_rshutdown = false;
  EXPECT_TRUE(result.ok()) << result.error;
  // The script was already finished when request end failed, so its kept variables are still
  // returned.
  EXPECT_EQ(result.vars["r"], "rows");
  // 16 is E_CORE_ERROR. No script code is running by then, so there is no file or line to name.
  EXPECT_THAT(errors, ElementsAre("16 request end failed @-:0"));
  EXPECT_EQ(rshutdown_calls, 1);
  ASSERT_FALSE(result.output.empty());
  // The leak report must still come last, after the failed callback, and carry the mark.
  EXPECT_EQ(result.output.back().kind, engine::OutputKind::kLeak);
  EXPECT_TRUE(result.output.back().bailed_out);
  RequestResult next = Run(R"([{"call": "unwind_query", "as": "r"}])");
  EXPECT_TRUE(next.ok());
  // The mark belongs to one request and does not carry over.
  EXPECT_FALSE(next.output.back().bailed_out);
  EXPECT_EQ(rshutdown_calls, 2);
}

// Two threads alternate a request that bails out with one that catches an exception and
// includes a file once: each thread's unwinding, pending exception and included files are its
// own, and every request after a bailout runs normally.
TEST_F(HostUnwindTest, ConcurrentThreadsBailOutCatchAndIncludeOnTheirOwn) {
  // Leaves lib.php included and the wrapper's text unfreed when it bails out; the next request on
  // the thread must notice neither.
  Script fatal = ParseScript(R"({"ops": [
      {"include": "lib.php", "kind": "require_once", "compile_ms": 3},
      {"fail_next": "unwind_query", "fatal": "out of memory"},
      {"call": "unwind_wrap", "args": ["unwind_query"], "line": 7},
      {"trigger_error": "after"}]})",
                             "main.php");
  // The first include_once runs the body and sets "lib"; the second finds the file already
  // included and returns true. If included files were shared between threads or survived a
  // request, the first would skip its body too and "lib" would be missing.
  Script caught = ParseScript(R"({"ops": [
      {"include": "lib.php", "kind": "include_once", "body": [{"call": "unwind_query", "as": "lib"}]},
      {"include": "lib.php", "kind": "include_once", "as": "again"},
      {"try": [{"fail_next": "unwind_query", "exception": "PDOException", "message": "gone"},
               {"call": "unwind_query", "as": "r"}],
       "catch": "PDOException", "as": "e",
       "handler": [{"call_method": "getMessage", "on": "e", "as": "message"}]}]})",
                              "main.php");
  constexpr int kRequests = 30;
  // One counter per thread, created before the threads start, so they never write to the same
  // element.
  std::vector<int> failures(2, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      HostThread thread(*host_);
      for (int i = 0; i < kRequests; ++i) {
        // Thread 0 bails out on even rounds and thread 1 on odd ones, 15 times each out of 30.
        // Each thread thus switches between the two scripts on every round.
        bool bails = (i + t) % 2 == 0;
        RequestResult result = host_->Run(bails ? fatal : caught);
        bool good = result.ok() && result.bailed_out == bails;
        if (bails) {
          // Exactly the wrapper's text may be left over. A second block would mean that another
          // thread's or an earlier request's memory was counted here.
          good = good && result.fatal_error == "out of memory" && result.leaked.size() == 1 &&
                 result.leaked[0].text == "descriptor of unwind_query";
        } else {
          // "r" must be missing because the call that would have kept it threw; its exception was
          // caught on the same thread.
          good = good && result.vars["lib"] == "rows" && result.vars["again"] == true &&
                 result.vars["message"] == "gone" && !result.vars.contains("r") &&
                 result.leaked_blocks == 0;
        }
        // Counts failed rounds per thread; both counters must be 0 after the join.
        failures[static_cast<size_t>(t)] += good ? 0 : 1;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, (std::vector<int>{0, 0}));
}

}  // namespace
}  // namespace tarvek::host
