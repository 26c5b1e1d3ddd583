// Native calls: the frame and argument stack a function sees, parameter parsing with its
// warnings, results, the module checks, the request's server data and the captured log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/runtime.h"
#include "engine_test_module.h"
#include "php.h"

namespace tarvek::engine {
namespace {

using testing::enginetest_module_entry;
using testing::ModuleScope;

// Each test runs inside one request that SetUp opens and TearDown closes. As a member, scope_ is
// built before SetUp and destroyed after TearDown, so the module scope outlasts the request.
class CallTest : public ::testing::Test {
 protected:
  void SetUp() override { RequestStartup({}); }
  // The leak report is read after the request ends and must be the one report in the output. A
  // test that ends a request itself has to discard that report with TakeOutput first, or the count
  // here is 2.
  void TearDown() override {
    RequestShutdown();
    auto leaks = testing::RecordsOf(OutputKind::kLeak);
    ASSERT_EQ(leaks.size(), 1u);
    EXPECT_EQ(leaks[0].leaked_blocks, 0u) << "calls must release what they made";
  }

  // Calls the function with the arguments, releasing them; returns the result's text form and
  // the warnings emitted.
  std::string Call(const char* name, std::vector<zval*> args, std::vector<std::string>* warnings) {
    // Drops records left from before, so the warnings gathered below belong to this call alone.
    TakeOutput();
    zval* result = CallFunction(name, args);
    // The arguments are released even when no function was found, and before the result is read,
    // so the result may not lean on their memory.
    for (zval* arg : args) zval_ptr_dtor(&arg);
    std::string text;
    // An unknown name returns here without reading the output, so `warnings` stays as the caller
    // passed it.
    if (result == nullptr) return "(no function)";
    switch (Z_TYPE_P(result)) {
      case IS_NULL:
        text = "null";
        break;
      case IS_LONG:
        text = "long:" + std::to_string(Z_LVAL_P(result));
        break;
      case IS_BOOL:
        text = Z_LVAL_P(result) ? "true" : "false";
        break;
      case IS_STRING:
        // The stored length is used, so a string with a zero byte inside would keep its full text.
        text = "string:" + std::string(Z_STRVAL_P(result), Z_STRLEN_P(result));
        break;
      default:
        text = zend_zval_type_name(result);
    }
    zval_ptr_dtor(&result);
    for (const OutputRecord& r : TakeOutput()) {
      if (r.kind == OutputKind::kError && r.level == E_WARNING) warnings->push_back(r.text);
    }
    return text;
  }

  ModuleScope scope_;
};

// The caller owns the one reference to the new, empty array.
zval* Array() {
  zval* z;
  MAKE_STD_ZVAL(z);
  array_init(z);
  return z;
}

TEST_F(CallTest, ParsesStringAndOptionalBoolOrWarnsAndFails) {
  struct Case {
    const char* function;
    std::vector<zval*> args;
    std::string result;
    std::string warning;
  };
  // All arguments are made when the table is built, inside the request, and Call releases them row
  // by row. The results show how the flag is read: omitted, true or "yes" echoes the string, while
  // false, 0 or "" gives its length, so null with 0 gives 0. An empty `warning` means that none
  // may come.
  std::vector<Case> cases = {
      {"enginetest_echo", {MakeString("abc")}, "string:abc", ""},
      {"enginetest_echo", {MakeString("abc"), MakeBool(false)}, "long:3", ""},
      {"enginetest_echo", {MakeLong(-42)}, "string:-42", ""},
      {"enginetest_echo", {MakeNull(), MakeLong(0)}, "long:0", ""},
      {"enginetest_echo", {MakeString("abc"), MakeString("")}, "long:3", ""},
      {"ENGINETEST_ECHO", {MakeString("x"), MakeString("yes")}, "string:x", ""},
      {"enginetest_echo", {}, "null", "enginetest_echo() expects at least 1 parameter, 0 given"},
      {"enginetest_echo",
       {MakeString("a"), MakeBool(true), MakeString("b")},
       "null",
       "enginetest_echo() expects at most 2 parameters, 3 given"},
      {"enginetest_echo",
       {Array()},
       "null",
       "enginetest_echo() expects parameter 1 to be string, array given"},
      {"enginetest_echo",
       {MakeString("a"), Array()},
       "null",
       "enginetest_echo() expects parameter 2 to be boolean, array given"},
      {"enginetest_one", {MakeString("abcd")}, "long:4", ""},
      {"enginetest_one", {}, "null", "enginetest_one() expects exactly 1 parameter, 0 given"},
      {"enginetest_one",
       {MakeString("a"), MakeString("b")},
       "null",
       "enginetest_one() expects exactly 1 parameter, 2 given"},
      {"no_such_function", {}, "(no function)", ""},
  };
  for (Case& c : cases) {
    std::vector<std::string> warnings;
    std::string label = std::string(c.function) + "/" + std::to_string(c.args.size());
    EXPECT_EQ(Call(c.function, c.args, &warnings), c.result) << label;
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << label << ": " << (warnings.empty() ? "" : warnings[0]);
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << label;
    }
  }
}

// The count goes from 1 to 2 here, and Call's release takes it back to 1. Parsing the long as a
// string must therefore work on another value: a conversion in place would leave this one a
// string.
TEST_F(CallTest, AConvertedArgumentDoesNotChangeTheCallersValue) {
  zval* number = MakeLong(7);
  Z_ADDREF_P(number);  // the caller keeps it
  std::vector<std::string> warnings;
  EXPECT_EQ(Call("enginetest_echo", {number}, &warnings), "string:7");
  EXPECT_EQ(Z_TYPE_P(number), IS_LONG);
  EXPECT_EQ(Z_REFCOUNT_P(number), 1);
  zval_ptr_dtor(&number);
}

TEST_F(CallTest, TheFunctionSeesItsFrameAndTheArgumentStack) {
  zval* first = MakeString("one");
  zval* second = MakeLong(2);
  EXPECT_EQ(EG(current_execute_data), nullptr);
  // The call pushes its arguments and their count, so an equal top afterwards shows that all of it
  // was popped.
  void** top_before = zend_vm_stack_top();
  zval* result = CallFunction("enginetest_frame", {first, second});
  EXPECT_EQ(EG(current_execute_data), nullptr);
  EXPECT_EQ(zend_vm_stack_top(), top_before);
  ASSERT_EQ(Z_TYPE_P(result), IS_ARRAY);
  HashTable* ht = Z_ARRVAL_P(result);
  // Hash key lengths include the terminating zero, so "count" is looked up with length 6.
  auto get = [&](const char* key) {
    zval** v = nullptr;
    EXPECT_EQ(zend_hash_find(ht, key, strlen(key) + 1, reinterpret_cast<void**>(&v)), SUCCESS)
        << key;
    return *v;
  };
  EXPECT_EQ(Z_LVAL_P(get("count")), 2);
  EXPECT_EQ(Z_LVAL_P(get("ht")), 2);
  EXPECT_STREQ(Z_STRVAL_P(get("function")), "enginetest_frame");
  EXPECT_EQ(Z_LVAL_P(get("opcode")), ZEND_DO_FCALL);
  EXPECT_EQ(Z_LVAL_P(get("extended_value")), 2);
  EXPECT_TRUE(Z_LVAL_P(get("result_slot")));
  EXPECT_TRUE(Z_LVAL_P(get("count_on_top")));
  // SetUp starts the request without a script name, and "-" stands in its place.
  EXPECT_STREQ(Z_STRVAL_P(get("file")), "-");
  zval** arg;
  ASSERT_EQ(zend_hash_index_find(ht, 0, reinterpret_cast<void**>(&arg)), SUCCESS);
  EXPECT_EQ(*arg, first);
  ASSERT_EQ(zend_hash_index_find(ht, 1, reinterpret_cast<void**>(&arg)), SUCCESS);
  EXPECT_EQ(*arg, second);
  // The array holds the arguments; the call itself gave its references back.
  EXPECT_EQ(Z_REFCOUNT_P(first), 2);
  // Releasing the array drops its references to the arguments, which takes `first` from 2 back to
  // 1.
  zval_ptr_dtor(&result);
  EXPECT_EQ(Z_REFCOUNT_P(first), 1);
  zval_ptr_dtor(&first);
  zval_ptr_dtor(&second);
}

TEST_F(CallTest, ServerDataAndRequestArraysComeFromTheHost) {
  // SetUp's request carries no data, so it is ended and a new one started. TakeOutput then removes
  // its leak report, because TearDown accepts exactly one.
  RequestShutdown();
  TakeOutput();
  RequestData data;
  data.argv = {"script.php", "--flag"};
  data.request_method = "POST";
  data.request_uri = "/index.php";
  data.http_response_code = 200;
  // The array takes request memory and no request is open at this point, so it is built in a
  // callback that runs during RequestStartup.
  data.populate = [] {
    zval* server;
    MAKE_STD_ZVAL(server);
    array_init(server);
    // The last argument, 1, asks for a copy of the string, since the array later frees what it
    // holds and must not free a literal.
    add_assoc_string(server, "HTTP_HOST", const_cast<char*>("example.test"), 1);
    PG(http_globals)[TRACK_VARS_SERVER] = server;
  };
  RequestStartup(data);
  EXPECT_EQ(SG(request_info).argc, 2);
  EXPECT_STREQ(SG(request_info).argv[1], "--flag");
  EXPECT_STREQ(SG(request_info).request_method, "POST");
  EXPECT_STREQ(SG(request_info).request_uri, "/index.php");
  // Fields the host leaves unset read as null pointers, not as empty strings.
  EXPECT_EQ(SG(request_info).query_string, nullptr);
  EXPECT_EQ(SG(sapi_headers).http_response_code, 200);
  EXPECT_EQ(PG(http_globals)[TRACK_VARS_GET], nullptr);
  zval** host;
  ASSERT_EQ(zend_hash_find(Z_ARRVAL_P(PG(http_globals)[TRACK_VARS_SERVER]), "HTTP_HOST",
                           sizeof("HTTP_HOST"), reinterpret_cast<void**>(&host)),
            SUCCESS);
  EXPECT_STREQ(Z_STRVAL_PP(host), "example.test");
  EXPECT_EQ(testing::Globals()->requests, 2);  // the module's RINIT ran for both requests
  // TearDown ends this request: the arrays are released, so no leak is reported.
}

TEST_F(CallTest, LogLinesAreCapturedOnePerLineInOrder) {
  TakeOutput();
  // Two newlines give two records: the first splits the text and the last adds no empty line. With
  // "third", two calls make three records.
  char message[] = "KX214  iid=1\nsecond line\n";
  php_log_err(message);
  php_log_err("third");
  std::vector<std::string> lines;
  for (const OutputRecord& r : TakeOutput()) {
    ASSERT_EQ(r.kind, OutputKind::kLog);
    EXPECT_EQ(r.thread, CurrentThreadNumber());
    lines.push_back(r.text);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"KX214  iid=1", "second line", "third"}));
}

TEST_F(CallTest, TheHookSeesRecordsAsTheyComeAndMayKeepTheListEmpty) {
  TakeOutput();
  std::vector<std::string> seen;
  // With false the records go to the hook but not to the list, which is why TakeOutput later finds
  // "three" alone.
  SetOutputHook([&seen](const OutputRecord& r) { seen.push_back(r.text); }, false);
  php_log_err("one");
  zend_error(E_NOTICE, "two %d", 2);
  // The hook must go before the test ends: it refers to the local `seen`, and TearDown needs the
  // leak report to be kept in the list.
  SetOutputHook(nullptr);
  php_log_err("three");
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two 2"}));
  std::vector<OutputRecord> kept = TakeOutput();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].text, "three");
}

TEST(ModuleCheckTest, RefusesEntriesBuiltForAnotherEngine) {
  struct Case {
    void (*mutate)(zend_module_entry*);
    std::string error;
  } cases[] = {
      {[](zend_module_entry*) {}, ""},
      {[](zend_module_entry* m) { m->zend_api = 20100525; },
       "module enginetest was built with API 20100525, this engine has API 20121212"},
      {[](zend_module_entry* m) { m->zts = 0; },
       "module enginetest was built without thread safety (zts 0), this engine is thread-safe "
       "(zts 1)"},
      {[](zend_module_entry* m) { m->build_id = "API20121212,NTS"; },
       "module enginetest has build id \"API20121212,NTS\", this engine has \"API20121212,TS\""},
  };
  for (const Case& c : cases) {
    // Each row changes at most one field of a fresh copy, so the error names that field's check
    // and the shared entry stays as it was.
    zend_module_entry copy = enginetest_module_entry;
    c.mutate(&copy);
    EXPECT_EQ(ValidateModule(&copy), c.error);
    if (!c.error.empty()) {
      // The valid entry is not passed to RegisterModule, so the test leaves nothing registered.
      EXPECT_EQ(RegisterModule(&copy), c.error);
    }
  }
  EXPECT_EQ(ValidateModule(nullptr), "no module entry");
}

}  // namespace
}  // namespace tarvek::engine
