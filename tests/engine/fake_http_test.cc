// The curl fake: what each function answers and how long it takes, the error side channel of
// curl_exec, the one-off answers (another status code, a non-array info, an error function
// answering another type), the header array recorded as received, and the script's "answer".
#include "fake_http.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "fake_host_fixture.h"
#include "fake_module.h"
#include "host_error.h"
#include "php.h"
#include "runner.h"
#include "script.h"

namespace tarvek::host {
namespace {

// clock_ms(): the thread's fake clock, milliseconds since its start.
void ClockMs(INTERNAL_FUNCTION_PARAMETERS) { RETVAL_LONG(static_cast<long>(FakeClockElapsedMs())); }

// rtype($v): the resource type of a resource, else the value's type name.
void ResourceTypeName(INTERNAL_FUNCTION_PARAMETERS) {
  zval* value = nullptr;
  // The format "z" takes exactly one argument of any type. On a wrong argument count the function
  // leaves early, and the script gets null.
  if (zend_parse_parameters(ht, "z", &value) == FAILURE) return;
  // A resource value holds its number in the list of live resources, and the list gives the type
  // name for that number. A number with no entry gives a null name, which the last line turns into
  // "?".
  const char* name = Z_TYPE_P(value) == IS_RESOURCE
                         ? zend_rsrc_list_get_rsrc_type(static_cast<int>(Z_LVAL_P(value)))
                         : zend_zval_type_name(value);
  // The 1 makes the engine copy the string. The return value frees its own text later, and `name`
  // points at memory it does not own.
  RETVAL_STRING(name != nullptr ? name : "?", 1);
}

// The engine reads this table entry by entry until the empty one, so PHP_FE_END has to stay last.
const zend_function_entry kClockFunctions[] = {
    {"clock_ms", ClockMs, nullptr, 0, 0}, {"rtype", ResourceTypeName, nullptr, 0, 0}, PHP_FE_END};

// The host is given a pointer to this entry, so it lives at namespace scope and outlasts each
// test's host.
zend_module_entry clock_module = ProbeModule("httpclock", kClockFunctions);

class HttpFakesTest : public FakeHostTest {
 protected:
  // The reset follows the start of the host, so the records a test takes begin with its own first
  // call. Records belong to the thread, and tests in one binary share that thread.
  void SetUp() override {
    StartHost(HttpFakes(), &clock_module, "curl.json");
    ResetFakeCalls();
  }
  // This override replaces the fixture's own, so it has to call it explicitly. Without that call
  // the host would not be shut down before the fakes go away.
  void TearDown() override {
    ResetFakeCalls();
    FakeHostTest::TearDown();
  }
};

// One request goes through the whole life of an easy and a multi handle. The two `rtype` calls
// come last because they store their answers under "ch" and "mh", replacing the handles that the
// earlier operations still need as arguments.
TEST_F(HttpFakesTest, EveryFunctionAnswersItsShapeAndTakesItsTime) {
  Json vars = Vars(R"(
      {"call": "clock_ms", "as": "t0"},
      {"call": "curl_init", "args": ["http://svc/x"], "as": "ch"},
      {"call": "curl_setopt", "args": [{"var": "ch"}, 10002, "http://svc/y"], "as": "set"},
      {"call": "curl_setopt_array", "args": [{"var": "ch"}, {"10002": "http://svc/z"}], "as": "arr"},
      {"call": "curl_exec", "args": [{"var": "ch"}], "as": "body"},
      {"call": "clock_ms", "as": "t1"},
      {"call": "curl_errno", "args": [{"var": "ch"}], "as": "errno"},
      {"call": "curl_error", "args": [{"var": "ch"}], "as": "error"},
      {"call": "curl_getinfo", "args": [{"var": "ch"}], "as": "info"},
      {"call": "curl_multi_init", "as": "mh"},
      {"call": "curl_multi_add_handle", "args": [{"var": "mh"}, {"var": "ch"}], "as": "added"},
      {"call": "curl_multi_exec", "args": [{"var": "mh"}, 0], "as": "running"},
      {"call": "curl_multi_select", "args": [{"var": "mh"}], "as": "selected"},
      {"call": "clock_ms", "as": "t2"},
      {"call": "curl_multi_remove_handle", "args": [{"var": "mh"}, {"var": "ch"}], "as": "removed"},
      {"call": "curl_multi_close", "args": [{"var": "mh"}], "as": "mclosed"},
      {"call": "curl_close", "args": [{"var": "ch"}], "as": "closed"},
      {"call": "rtype", "args": [{"var": "ch"}], "as": "ch"},
      {"call": "rtype", "args": [{"var": "mh"}], "as": "mh"})");
  // The type is asked after `curl_close` and is still "curl", not "?": closing a fake handle
  // leaves its resource in the list.
  EXPECT_EQ(vars["ch"], "curl");
  EXPECT_EQ(vars["mh"], "curl_multi");
  EXPECT_EQ(vars["set"], true);
  EXPECT_EQ(vars["arr"], true);
  EXPECT_EQ(vars["body"], kCurlBody);
  // These are sums over all calls between two clock readings. From t0 to t1 the init, both setopt
  // calls and the exec take 20 ms together; from t1 to t2 the calls from `curl_errno` to
  // `curl_multi_select` take 15 ms.
  EXPECT_EQ(vars["t1"].get<long>() - vars["t0"].get<long>(), 20);
  EXPECT_EQ(vars["t2"].get<long>() - vars["t1"].get<long>(), 15);
  EXPECT_EQ(vars["errno"], 0);
  EXPECT_EQ(vars["error"], "");
  EXPECT_EQ(vars["info"], CurlInfo(200));
  EXPECT_EQ(vars["added"], 0);
  EXPECT_EQ(vars["running"], 0);
  EXPECT_EQ(vars["selected"], 1);
  EXPECT_EQ(vars["removed"], 0);
  EXPECT_EQ(vars["mclosed"], nullptr);
  EXPECT_EQ(vars["closed"], nullptr);
}

TEST_F(HttpFakesTest, ArmedFailuresAndAnswers) {
  // `ops` holds the members of a JSON array without its brackets. `expected` is the complete set
  // of kept variables, so a row must also list "ch" when it keeps the handle.
  struct Case {
    const char* what;
    std::string ops;
    Json expected;
  };
  // The trailing comma here and the leading comma of `ask` let a row's own operations be placed
  // between them and still form one valid list.
  const std::string init = R"({"call": "curl_init", "as": "ch"}, )";
  const std::string ask =
      R"(, {"call": "curl_errno", "args": [{"var": "ch"}], "as": "errno"},
         {"call": "curl_error", "args": [{"var": "ch"}], "as": "error"})";
  // An armed error lives on until the next `curl_exec`. Code 28 with "timed out" is what
  // `curl_errno` and `curl_error` answer after the failed call, while in the row with code 7 a
  // second, normal exec sets them back to 0 and "". An "answer" replaces the whole return value
  // for one call: {"http_code": 404} comes back as just that one entry, and the following call
  // gives the full default info.
  const Case cases[] = {
      {"curl_init fails",
       R"({"fail_next": "curl_init"}, {"call": "curl_init", "as": "ch"})",
       {{"ch", false}}},
      {"curl_init gives a resource of type curl",
       R"({"call": "curl_init", "as": "ch"}, {"call": "rtype", "args": [{"var": "ch"}], "as": "t"})",
       {{"ch", "resource"}, {"t", "curl"}}},
      {"a failed curl_exec with an error: errno and error answer it",
       init + R"({"fail_next": "curl_exec", "error": {"code": 28, "message": "timed out"}},
                 {"call": "curl_exec", "args": [{"var": "ch"}], "as": "body"})" +
           ask,
       {{"ch", "resource"}, {"body", false}, {"errno", 28}, {"error", "timed out"}}},
      {"a failed curl_exec without one: errno 0",
       init + R"({"fail_next": "curl_exec"},
                 {"call": "curl_exec", "args": [{"var": "ch"}], "as": "body"})" +
           ask,
       {{"ch", "resource"}, {"body", false}, {"errno", 0}, {"error", ""}}},
      {"the next curl_exec runs normally and forgets the error",
       init + R"({"fail_next": "curl_exec", "error": {"code": 7, "message": "refused"}},
                 {"call": "curl_exec", "args": [{"var": "ch"}]},
                 {"call": "curl_exec", "args": [{"var": "ch"}], "as": "body"})" +
           ask,
       {{"ch", "resource"}, {"body", kCurlBody}, {"errno", 0}, {"error", ""}}},
      {"another status code, then the default again",
       init + R"({"fail_next": "curl_getinfo", "answer": {"http_code": 404}},
                 {"call": "curl_getinfo", "args": [{"var": "ch"}], "as": "a"},
                 {"call": "curl_getinfo", "args": [{"var": "ch"}], "as": "b"})",
       {{"ch", "resource"}, {"a", {{"http_code", 404}}}, {"b", CurlInfo(200)}}},
      {"an info that is no array, an errno that is no integer",
       init + R"({"fail_next": "curl_getinfo", "answer": "odd"},
                 {"fail_next": "curl_errno", "answer": "x"},
                 {"call": "curl_getinfo", "args": [{"var": "ch"}], "as": "a"},
                 {"call": "curl_errno", "args": [{"var": "ch"}], "as": "errno"})",
       {{"ch", "resource"}, {"a", "odd"}, {"errno", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row is a request of its own on the same host. Comparing the whole object also catches a
    // variable that should not have been kept.
    EXPECT_EQ(Vars(c.ops), c.expected);
  }

  // This arms the status code from C++ before the request begins, and it holds until
  // `curl_getinfo` is called. Unlike the 404 row above, the answer is the full info array with
  // only the code chosen.
  SetNextCurlHttpCode(503);
  EXPECT_EQ(Vars(init + R"({"call": "curl_getinfo", "args": [{"var": "ch"}], "as": "info"})"),
            (Json{{"ch", "resource"}, {"info", CurlInfo(503)}}));
}

TEST_F(HttpFakesTest, RecordsTheHeaderArrayAsReceivedAndAnswersAsNotFailed) {
  ResetFakeCalls();
  // Operation 4 arms an empty array as an answer, and operation 6 arms a plain failure. The two
  // look alike in the script but are recorded differently.
  Vars(R"({"call": "curl_init", "as": "ch"},
          {"call": "curl_setopt", "args": [{"var": "ch"}, 10023, ["a: 1", "b: 2"]]},
          {"call": "curl_setopt_array", "args": [{"var": "ch"}, {"10023": ["c: 3"]}]},
          {"fail_next": "curl_getinfo", "answer": []},
          {"call": "curl_getinfo", "args": [{"var": "ch"}]},
          {"fail_next": "curl_exec"},
          {"call": "curl_exec", "args": [{"var": "ch"}]})");
  std::vector<FakeCall> calls = TakeFakeCalls();
  // Seven operations give five records, because `fail_next` is not a call: init, setopt,
  // setopt_array, getinfo, exec. The assertion stops the test before a short list is indexed.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[1].name, "curl_setopt");
  // A handle is recorded as the string "resource", and the header list keeps its order and text.
  // In the array form below, the option number is an object key and therefore the string "10023".
  EXPECT_EQ(calls[1].args, (Json::array({"resource", 10023, {"a: 1", "b: 2"}})));
  EXPECT_EQ(calls[2].args, (Json::array({"resource", {{"10023", {"c: 3"}}}})));
  // A call with an armed answer counts as successful, even when the answer is an empty array. Only
  // the plain `fail_next` sets the flag.
  EXPECT_FALSE(calls[3].failed);
  EXPECT_TRUE(calls[4].failed);
}

// The refusal happens while the script is parsed, so the test needs neither a host nor the fakes.
TEST(HttpFakesScript, AnswerGoesWithNoFailureKind) {
  for (const char* other :
       {R"("exception": "E")", R"("fatal": "f")", R"("properties": {"a": 1})"}) {
    SCOPED_TRACE(other);
    // For the second entry the text becomes {"ops": [{"fail_next": "curl_getinfo", "answer": 1,
    // "fatal": "f"}]}, where the answer and the failure kind share one operation.
    const std::string text =
        std::string(R"({"ops": [{"fail_next": "curl_getinfo", "answer": 1, )") + other + "}]}";
    EXPECT_THROW(ParseScript(text, "bad.json"), HostError);
  }
}

}  // namespace
}  // namespace tarvek::host
