// Method, internal-method and user steps as scripts make them: user functions timed by the
// executor hook, native calls reaching the dispatch's default routine on the hook road, and the
// user steps that tarvek_begin_user_step / tarvek_end_user_step open and close. Every case is one
// request whose step packets are read back by the agent's readers.
#include <clocale>
#include <string>
#include <vector>

#include "hooks_fixture.h"
#include "tarvek_method.h"
#include "tests/extension/util_request_scope.h"

namespace tarvek::testing {
namespace {

using Lines = std::vector<std::string>;

// One request and the step texts it must produce. RunCases hands ops to Steps and compares the
// result with steps in order and in number, so an extra step fails a case just as a missing one
// does. An empty steps list asserts that no step was sent.
struct Case {
  const char* what;
  // The operations as a run of JSON objects separated by commas, without enclosing brackets.
  std::string ops;
  // Each text holds the packet type, the message, the step's index and its parent's (-1 for none),
  // and the elapsed time. The order is that of sending, not of index: a timed function takes its
  // index on entry but is sent when it ends, so "A 10" comes after the steps 11 and 12 opened
  // inside it.
  Lines steps;
};

class MethodSteps : public HooksFixture {
 protected:
  // Needs a started module, which all cases of a table share. The tables count indexes from 10 in
  // each case, so nothing may carry over from one request to the next.
  void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(Steps(c.ops), c.steps);
    }
  }
};

// Pins the threshold from both sides: 999 ms is dropped, 1000 ms is sent. A dropped call still
// uses up its index, so A takes 10 and C reports 11. Elapsed time includes nested calls: A's own
// 300 ms and B's 1200 ms make 1500. B passes the threshold too, yet gets no step because A is
// already being timed.
TEST_F(MethodSteps, UserFunctions) {
  Start();
  RunCases({
      {"A (1500 ms) calls B (1200 ms): one step for A, B is not timed",
       R"({"function": "B", "params": [], "body": [], "duration_ms": 1200},
          {"function": "A", "params": [], "body": [{"call": "B"}], "duration_ms": 300},
          {"call": "A"})",
       {"12 A 10/-1 1500ms"}},
      {"999 ms is not sent, and the next step takes the index after it",
       R"({"function": "A", "params": [], "body": [], "duration_ms": 999},
          {"function": "C", "params": [], "body": [], "duration_ms": 1000},
          {"call": "A"}, {"call": "C"})",
       {"12 C 11/-1 1000ms"}},
      {"a recursive function is timed to the end of its first nested call",
       R"({"call": "hooks_declare_recursive"}, {"call": "rec"})",
       {"12 rec 10/-1 1100ms"}},
      {"steps written while A runs name A as their parent; after A ends, none",
       R"({"function": "A", "params": [], "body": [
             {"call": "tarvek_begin_user_step", "args": ["in", false]},
             {"call": "tarvek_end_user_step"}], "duration_ms": 1000},
          {"call": "A"},
          {"call": "tarvek_begin_user_step", "args": ["out", false]},
          {"call": "tarvek_end_user_step"})",
       {"11 Start USER STEP | in 11/10 0ms", "11 End USER STEP | in 12/10 0ms", "12 A 10/-1 1000ms",
        "11 Start USER STEP | out 13/-1 0ms", "11 End USER STEP | out 14/-1 0ms"}},
      {"a static method and a method on an object go by Class::name",
       R"({"call_static": "bar", "class": "Foo"}, {"new": "Foo", "as": "o"},
          {"call_method": "baz", "on": "o"})",
       {"12 Foo::bar 10/-1 1500ms", "12 Foo::baz 11/-1 1500ms"}},
      {"a closure makes no step", R"({"call": "hooks_declare_closure"}, {"call": "cl"})", {}},
      {"included code makes no step",
       R"({"include": "b.php", "body": [{"advance_ms": 2000}]})",
       {}},
      {"the threshold can be raised for the request",
       R"({"ini_set": "tarvek.profile_method_time", "value": "2000"},
          {"function": "A", "params": [], "body": [], "duration_ms": 1500}, {"call": "A"})",
       {}},
  });
}

TEST_F(MethodSteps, StackSwitch) {
  for (const char* on : {"0", "1"}) {
    SCOPED_TRACE(on);
    Start({{"tarvek.profile_method_stack_enabled", on}});
    Steps(R"({"function": "A", "params": [], "body": [], "duration_ms": 1000},
             {"call": "A", "line": 4})");
    // Fixes the packet order before packets_[1] is read: the method step lies between the
    // request's start packet (1) and its end packet (255).
    ASSERT_EQ(Types(packets_), (std::vector<uint8_t>{1, 12, 255}));
    auto method = Decode<pack::udp::UdpTxMethodPack>(packets_[1]);
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(method->Method, "A");
    EXPECT_EQ(method->Stack, on[0] == '1' ? "A() called at [/a.php:4]\n" : "");
    // Brought down by hand so that the next pass starts a module with its own setting.
    TearDown();
  }
}

// The four switches fall into two groups: two silence every step, while the two profile switches
// stop only the timing of functions and leave user steps alone.
TEST_F(MethodSteps, NothingWithoutATrace) {
  for (const char* key : {"tarvek.ext.trace_enabled", "tarvek.enabled",
                          "tarvek.ext.profile_enabled", "tarvek.profile_method_enabled"}) {
    SCOPED_TRACE(key);
    Start({{key, "0"}});
    // The std::string makes this a comparison of text; two plain char pointers would be compared
    // by address.
    const bool user_steps_only = key == std::string("tarvek.ext.profile_enabled") ||
                                 key == std::string("tarvek.profile_method_enabled");
    // The first user step has index 10 although A ran before it: with timing off, A takes no
    // index, unlike a timed call that is dropped for being too short. Only the end message carries
    // the stack.
    const Lines user_steps = {"11 Start USER STEP | n 10/-1 0ms",
                              "11 End USER STEP | n\ntarvek_end_user_step() called at [/a.php:1]\n "
                              "11/-1 0ms"};
    EXPECT_EQ(Steps(R"({"function": "A", "params": [], "body": [], "duration_ms": 1500},
                       {"call": "A"},
                       {"call": "tarvek_begin_user_step", "args": ["n", true]},
                       {"call": "tarvek_end_user_step"})"),
              user_steps_only ? user_steps : Lines{});
    TearDown();
  }
}

// The internal-method step: on the hook road the dispatch's default routine takes every native
// call that has no routine of its own.
class InternalMethodSteps : public MethodSteps {
 protected:
  // Puts native calls on the hook road by turning the execute hook on and the overwriting of
  // functions off. `params` is the ini text "1" or "0" that decides whether argument values appear
  // in the method name.
  void StartHookRoad(const char* params) {
    Start({{"tarvek.ext.hook_zend_execute_internal_enabled", "1"},
           {"tarvek.ext.hook_overwrite_internal_function_enabled", "0"},
           {"tarvek.profile_internal_method_enabled", "1"},
           {"tarvek.profile_internal_method_param_enabled", params}});
  }

  // The method name of the only internal-method step of `ops`.
  std::string StepName(const std::string& ops) {
    Lines lines = Steps(ops);
    EXPECT_EQ(lines.size(), 1u);
    // Leaves before packets_[1] is touched when there is no such packet. The check above is an
    // EXPECT because gtest's ASSERT macros need a function returning void.
    if (lines.size() != 1 || packets_.size() < 2) return "<none>";
    auto method = Decode<pack::udp::UdpTxMethodPack>(packets_[1]);
    EXPECT_EQ(method->Stack, "");
    return method->Method;
  }
};

TEST_F(InternalMethodSteps, ArgumentTexts) {
  StartHookRoad("1");
  const std::string s100(100, 's');
  const std::string s64(64, 's');
  struct NameCase {
    const char* what;
    std::string args;
    std::string name;
  };
  // Strings are cut to 64 bytes, arrays show only as "Array", null shows as "Unknown type", and
  // arguments after the tenth are left out.
  const std::vector<NameCase> cases = {
      {"every kind of value", R"(1, 2.5, true, [1, 2], ")" + s100 + R"(", null, false, -7)",
       "hooks_slow(1,2.50,true,Array," + s64 + ",Unknown type,false,-7)"},
      {"twelve arguments: the first ten", "1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12",
       "hooks_slow(1,2,3,4,5,6,7,8,9,10)"},
      {"no arguments", "", "hooks_slow()"},
      {"doubles round to two decimals", "0.005, -1.999, 1e20",
       "hooks_slow(0.01,-2.00,100000000000000000000.00)"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(StepName(R"({"call": "hooks_slow", "args": [)" + c.args + "]}"), c.name);
  }

  // A 300-byte name with ten 64-byte arguments passes 918 bytes: the text is cut there.
  std::string args;
  std::string expected = LongNativeName() + "(";
  for (int i = 0; i < 10; ++i) {
    // A different letter for each argument, a to j, makes a swapped or misplaced one visible in
    // the result.
    const std::string arg(64, static_cast<char>('a' + i));
    args += (i > 0 ? ", \"" : "\"") + arg + "\"";
    expected += (i > 0 ? "," : "") + arg;
  }
  // The full text would be 300 + 1 + 640 + 9 commas + 1 = 951 bytes. The tenth argument starts
  // after 886, so 32 of its letters survive and the closing parenthesis is lost.
  expected = (expected + ")").substr(0, 918);
  const std::string name =
      StepName(R"({"call": ")" + LongNativeName() + R"(", "args": [)" + args + "]}");
  EXPECT_EQ(name.size(), 918u);
  EXPECT_EQ(name, expected);
}

// hooks_slow lasts exactly 1000 ms, so it is sent at the default threshold and dropped once the
// limit is 1001.
TEST_F(InternalMethodSteps, TimingAndNesting) {
  StartHookRoad("0");
  RunCases({
      {"the argument switch off: the full name and ()",
       R"({"call": "hooks_slow", "args": [1, "x"]})",
       {"12 hooks_slow() 10/-1 1000ms"}},
      {"a call nested in a timed call is not timed",
       R"({"call": "hooks_nested"})",
       {"12 hooks_nested() 10/-1 1500ms"}},
      {"under the threshold: nothing",
       R"({"ini_set": "tarvek.profile_internal_method_time", "value": "1001"},
          {"call": "hooks_slow"})",
       {}},
  });
}

TEST_F(InternalMethodSteps, OffOnTheWrapperRoad) {
  // The wrappers' road reaches only the wrapped functions: nothing takes the default routine.
  Start({{"tarvek.profile_internal_method_enabled", "1"}});
  EXPECT_EQ(Steps(R"({"call": "hooks_slow"})"), Lines{});
}

// Start and end are separate packets with an index each; only the end carries the measured time.
// In the stack case f takes index 10 but lasts 0 ms and is not sent, which is why its user steps
// are 11 and 12 with parent 10.
TEST_F(MethodSteps, UserSteps) {
  Start();
  RunCases({
      {"named, no stack: start with elapsed 0, end with the time between",
       R"({"call": "tarvek_begin_user_step", "args": ["N", false]}, {"advance_ms": 300},
          {"call": "tarvek_end_user_step"})",
       {"11 Start USER STEP | N 10/-1 0ms", "11 End USER STEP | N 11/-1 300ms"}},
      {"without a name both messages say Unknown",
       R"({"call": "tarvek_begin_user_step", "args": ["", false]},
          {"call": "tarvek_end_user_step"})",
       {"11 Start USER STEP | Unknown 10/-1 0ms", "11 End USER STEP | Unknown 11/-1 0ms"}},
      {"with the stack (the default): the name, a line feed and the stack",
       R"({"function": "f", "params": [], "body": [
             {"call": "tarvek_begin_user_step", "args": ["N"]},
             {"call": "tarvek_end_user_step", "line": 6}], "duration_ms": 0},
          {"call": "f", "line": 2})",
       {"11 Start USER STEP | N 11/10 0ms",
        "11 End USER STEP | N\ntarvek_end_user_step() called at [/a.php:6]\n"
        "f() called at [/a.php:2]\n 12/10 0ms"}},
      {"an end without an open step sends nothing", R"({"call": "tarvek_end_user_step"})", {}},
      {"a step left open sends its start only",
       R"({"call": "tarvek_begin_user_step", "args": ["N", false]})",
       {"11 Start USER STEP | N 10/-1 0ms"}},
  });
}

class MethodArgText : public RequestScopeTest {};

TEST_F(MethodArgText, DoublesIgnoreTheLocale) {
  const char* old = setlocale(LC_NUMERIC, nullptr);
  // Copied because a later setlocale call may overwrite the string that `old` points to.
  const std::string saved = old != nullptr ? old : "C";
  // Either locale writes a decimal comma, so formatting that followed the locale would give
  // "2,50". If both calls fail, the locale stays as it was.
  const bool comma = setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr ||
                     setlocale(LC_NUMERIC, "fr_FR.UTF-8") != nullptr;
  zval value;
  INIT_ZVAL(value);
  ZVAL_DOUBLE(&value, 2.5);
  smart_str text = {};
  tarvek_method_arg_text(&text, &value);
  smart_str_0(&text);
  const std::string got(text.c, text.len);
  smart_str_free(&text);
  // Restored before the check, as the locale belongs to the whole process and would reach later
  // tests.
  setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_EQ(got, "2.50");
  // The check has already run by now; the skip only reports that it proved nothing about a decimal
  // comma.
  if (!comma) GTEST_SKIP() << "no locale with a decimal comma on this machine";
}

}  // namespace
}  // namespace tarvek::testing
