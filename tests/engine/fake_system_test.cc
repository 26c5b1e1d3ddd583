// The file, socket and session fakes: what each call gives, the time each takes on the fake
// clock, an armed failure answering false, and modules left out.
#include "fake_system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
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

using ::testing::HasSubstr;

// kind($v): "type resource" for a resource, else the value's type name.
void Kind(INTERNAL_FUNCTION_PARAMETERS) {
  zval* value = nullptr;
  // Exactly one argument of any type is accepted. Otherwise the function returns early, and the
  // script gets null.
  if (zend_parse_parameters(ht, "z", &value) == FAILURE) return;
  std::string text;
  if (Z_TYPE_P(value) == IS_RESOURCE) {
    // The resource's number is looked up in the engine's list. The name is null when no entry has
    // that number, and the text becomes "? resource".
    const char* type = zend_rsrc_list_get_rsrc_type(static_cast<int>(Z_LVAL_P(value)));
    text = std::string(type == nullptr ? "?" : type) + " resource";
  } else {
    text = zend_zval_type_name(value);
  }
  // The final 1 asks for a copy, which is needed because `text` is destroyed when the function
  // returns.
  RETVAL_STRINGL(text.data(), static_cast<int>(text.size()), 1);
}

// elapsed(): the thread's fake-clock advances so far, ms.
void Elapsed(INTERNAL_FUNCTION_PARAMETERS) { RETVAL_LONG(FakeClockElapsedMs()); }

// The empty last entry marks the end of the table for the engine.
const zend_function_entry kProbeFunctions[] = {
    {"kind", Kind, nullptr, 0, 0}, {"elapsed", Elapsed, nullptr, 0, 0}, PHP_FE_END};

zend_module_entry probe_module = ProbeModule("sysprobe", kProbeFunctions);

class SystemFakesTest : public FakeHostTest {
 protected:
  // Each test calls this itself instead of using SetUp, because the set of modules to leave out
  // differs between tests. It has to come before the first request.
  void Start(const std::set<std::string>& left_out = {}) {
    StartHost(SystemFakes(left_out), &probe_module, "system.json");
  }
};

// One call, its result kept as "r", its kind as "k" and the clock's advance over it as "ms".
std::string Timed(const std::string& call) {
  // The given call must store its result as "r", since `kind` reads that variable. `kind` runs
  // inside the measured span but does not touch the clock, so t1 - t0 is the time of the call
  // alone.
  return R"({"call": "elapsed", "as": "t0"}, )" + call +
         R"(, {"call": "kind", "args": [{"var": "r"}], "as": "k"},
              {"call": "elapsed", "as": "t1"})";
}

TEST_F(SystemFakesTest, EachCallGivesItsValueAndTakesItsTime) {
  Start();
  struct Case {
    std::string call;
    Json result;  // null: a resource, shown by its kind
    std::string kind;
    int ms;
  };
  // The fakes do not insist on real handles: `fclose` and `socket_connect` are given a plain 1.
  // `file_put_contents` answers the length of its data, 8 for "12345678".
  const Case cases[] = {
      {R"({"call": "fopen", "args": ["/tmp/a", "r"], "as": "r"})", nullptr, "stream resource", 2},
      {R"({"call": "fclose", "args": [1], "as": "r"})", true, "boolean", 0},
      {R"({"call": "file", "args": ["/tmp/a"], "as": "r"})", Json::array({"line 1\n", "line 2\n"}),
       "array", 2},
      {R"({"call": "file_get_contents", "args": ["http://h/x"], "as": "r"})", "contents", "string",
       5},
      {R"({"call": "file_put_contents", "args": ["/tmp/a", "12345678"], "as": "r"})", 8, "integer",
       3},
      {R"({"call": "fsockopen", "args": ["h", 80], "as": "r"})", nullptr, "stream resource", 10},
      {R"({"call": "pfsockopen", "args": ["h", 80], "as": "r"})", nullptr, "stream resource", 10},
      {R"({"call": "socket_create", "args": [2, 1, 6], "as": "r"})", nullptr, "Socket resource", 0},
      {R"({"call": "socket_connect", "args": [1, "h", 80], "as": "r"})", true, "boolean", 10},
      {R"({"call": "session_start", "as": "r"})", true, "boolean", 3},
      {R"({"call": "session_write_close", "as": "r"})", true, "boolean", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // Each row runs as its own request on one host, so no row depends on a handle from an earlier
    // one.
    Json vars = Vars(Timed(c.call));
    EXPECT_EQ(vars["k"], c.kind);
    // For a resource the kept value says nothing about its type, so only the kind is compared, as
    // in "stream resource".
    if (!c.result.is_null()) {
      EXPECT_EQ(vars["r"], c.result);
    }
    EXPECT_EQ(vars["t1"].get<int>() - vars["t0"].get<int>(), c.ms);
  }
}

TEST_F(SystemFakesTest, AnArmedFailureAnswersFalseOnceAfterItsTime) {
  Start();
  for (const char* name : {"fopen", "fsockopen", "pfsockopen", "socket_connect", "session_start",
                           "file_get_contents"}) {
    SCOPED_TRACE(name);
    // The text stops right after "as": so that it can be completed twice, once with "a" for the
    // failing call and once with "b" for the one after it.
    const std::string call = std::string(R"({"call": ")") + name + R"(", "args": ["h", 1], "as":)";
    Json vars = Vars(std::string(R"({"fail_next": ")") + name + R"("}, )" + call + R"( "a"}, )" +
                     call + R"( "b"})");
    EXPECT_EQ(vars["a"], false);
    // The normal answers differ in type (resource, true or a string), so the check only rules out
    // false.
    EXPECT_NE(vars["b"], false) << "the next call runs normally again";
  }
  // Starting the clock at 0 makes the full 10 ms visible as an absolute time. A failed connect
  // costs as much as a successful one.
  ResetFakeClock();
  Vars(R"({"fail_next": "socket_connect"}, {"call": "socket_connect", "args": [1, "h", 80]})");
  EXPECT_EQ(FakeClockElapsedMs(), 10);
}

TEST_F(SystemFakesTest, ModulesLeftOutTakeTheirFunctionsWithThem) {
  // `fsockopen` goes away together with `socket_connect`, as both belong to the "socket" module.
  Start({"socket"});
  for (const char* call : {"fsockopen", "socket_connect"}) {
    SCOPED_TRACE(call);
    // `Run` is used because `Vars` expects a request without an error. The check for leaked memory
    // still applies to the broken request.
    RequestResult result = Run(std::string(R"({"call": ")") + call + R"(", "args": ["x"]})");
    EXPECT_THAT(result.error, HasSubstr(std::string("call to undefined function ") + call));
  }
  EXPECT_EQ(Vars(R"({"call": "session_start", "as": "s"})")["s"], true);

  // A name that is no known module is refused and not ignored, so a misspelt entry cannot silently
  // leave everything loaded.
  EXPECT_THROW(SystemFakes({"pipe"}), HostError);
  std::vector<std::string> names;
  // Building the specs registers nothing, so the list can be inspected directly. The remaining
  // modules keep the order that `SystemFakeNames` gives.
  for (const FakeModuleSpec& spec : SystemFakes({"file"})) names.push_back(spec.name);
  EXPECT_EQ(names, (std::vector<std::string>{"socket", "session"}));
  EXPECT_EQ(SystemFakeNames(), (std::vector<std::string>{"file", "socket", "session"}));
}

}  // namespace
}  // namespace tarvek::host
