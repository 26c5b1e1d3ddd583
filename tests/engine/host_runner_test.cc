// The request runner in-process: a small module with functions and one setting, run through
// scripts; variables, request data, ini_set, the fake clock, failures, leaks and output lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fake_clock.h"
#include "host_error.h"
#include "php.h"
#include "php_info.h"
#include "php_ini.h"
#include "runner.h"
#include "script.h"

namespace {

// Storage behind the two settings. OnUpdateLong writes an entry's parsed value into the matching
// field at registration and at each accepted change, and host_level reads it back through the
// globals id, so the reader gets the copy of the thread it runs on.
ZEND_BEGIN_MODULE_GLOBALS(hosttest)
long level;
// Gives the PHP_INI_SYSTEM entry somewhere to write. The test looks at whether a script's change
// is refused, not at this value.
long system_level;
ZEND_END_MODULE_GLOBALS(hosttest)
ZEND_DECLARE_MODULE_GLOBALS(hosttest)

// The module's own time seam, pointed at the fake clock by the Host.
int (*host_test_clock_gettime)(clockid_t, struct timespec*) = &clock_gettime;

// PHP_INI_ALL lets a script change host.level while it runs; PHP_INI_SYSTEM makes ini_set on
// host.system_level fail. The texts "1" and "2" are defaults, used when nothing was configured
// before startup.
PHP_INI_BEGIN()
STD_PHP_INI_ENTRY("host.level", "1", PHP_INI_ALL, OnUpdateLong, level, zend_hosttest_globals,
                  hosttest_globals)
STD_PHP_INI_ENTRY("host.system_level", "2", PHP_INI_SYSTEM, OnUpdateLong, system_level,
                  zend_hosttest_globals, hosttest_globals)
PHP_INI_END()

PHP_FUNCTION(host_echo) {
  char* text = nullptr;
  // The "s" format stores the length through an int pointer, so this has to stay an int; a wider
  // type would be filled only in part.
  int length = 0;
  // On failure the parser has already raised its warning, and return_value stays null, so the
  // script gets null.
  if (zend_parse_parameters(ZEND_NUM_ARGS(), "s", &text, &length) == FAILURE) return;
  // The last 1 asks for a copy. The text belongs to the argument, which the caller releases, so
  // returning it uncopied would leave two owners of one string.
  RETURN_STRINGL(text, length, 1);
}

// TSRMG finds the calling thread's globals by id, so a change by ini_set on one thread does not
// show on another.
PHP_FUNCTION(host_level) { RETURN_LONG(TSRMG(hosttest_globals_id, zend_hosttest_globals*, level)); }

PHP_FUNCTION(host_log) {
  char* text = nullptr;
  int length = 0;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), "s", &text, &length) == FAILURE) return;
  // The text ends up as a log record of the running request, which the tests read with Logs() and
  // TakeOutput().
  php_log_err(text);
}

// Drops the sole pointer to a block of request memory, so request end has something to report. The
// size is 9 characters plus the terminator, 10 bytes, and the report is expected to show the text
// as well.
PHP_FUNCTION(host_leak) {
  char* lost = estrdup("left here");  // 10 bytes
  (void)lost;
}

PHP_FUNCTION(host_now) {
  struct timespec ts = {};
  // The call goes through the pointer that the time seam redirects. Calling clock_gettime directly
  // would read the real clock and ignore advance_ms.
  host_test_clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole milliseconds; anything below one is cut off. A reading of 2 s and 345,678,901 ns gives
  // 2000 + 345 = 2345.
  RETURN_LONG(static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

// What the request sees of the engine's request data.
PHP_FUNCTION(host_request) {
  array_init(return_value);
  add_assoc_string(return_value, "uri", SG(request_info).request_uri, 1);
  add_assoc_long(return_value, "argc", SG(request_info).argc);
  add_assoc_string(return_value, "argv1", SG(request_info).argv[1], 1);
  // Shows the status a response_code operation set earlier in the same request, 404 in the test.
  add_assoc_long(return_value, "code", SG(sapi_headers).http_response_code);
  zval** host = nullptr;
  // Hash keys of this engine API count their terminating NUL, hence sizeof and not strlen. With
  // the shorter length the lookup would miss.
  if (zend_hash_find(Z_ARRVAL_P(PG(http_globals)[TRACK_VARS_SERVER]), "HTTP_HOST",
                     sizeof("HTTP_HOST"), reinterpret_cast<void**>(&host)) == SUCCESS) {
    // Added only when the variable was found, so a request without the header has no "host" member
    // instead of an empty one.
    add_assoc_stringl(return_value, "host", Z_STRVAL_PP(host), Z_STRLEN_PP(host), 1);
  }
  // PHP turns a request key such as "7" into the integer 7. This lookup sees integer keys only, so
  // it is false if the key was stored as a string.
  add_assoc_bool(return_value, "get_7_integer_key",
                 zend_hash_index_exists(Z_ARRVAL_P(PG(http_globals)[TRACK_VARS_GET]), 7));
  // Counts the merged request variables: two from get and one from post make 3 in the test.
  add_assoc_long(return_value, "request_count",
                 zend_hash_num_elements(Z_ARRVAL_P(PG(http_globals)[TRACK_VARS_REQUEST])));
  zval** file = nullptr;
  zval** size = nullptr;
  // Two steps, first the upload named f, then its size. The && keeps the second lookup from using
  // file when the first one found nothing.
  if (zend_hash_find(Z_ARRVAL_P(PG(http_globals)[TRACK_VARS_FILES]), "f", sizeof("f"),
                     reinterpret_cast<void**>(&file)) == SUCCESS &&
      zend_hash_find(Z_ARRVAL_PP(file), "size", sizeof("size"), reinterpret_cast<void**>(&size)) ==
          SUCCESS) {
    add_assoc_long(return_value, "file_size", Z_LVAL_PP(size));
  }
}

// The calls in progress as "function@file:line" texts, innermost first.
PHP_FUNCTION(host_trace) {
  zval trace;
  // Skipping 0 frames keeps host_trace's own call as the first entry, and a limit of 0 means no
  // limit. Arguments are left out because the texts do not use them.
  zend_fetch_debug_backtrace(&trace, 0, DEBUG_BACKTRACE_IGNORE_ARGS, 0);
  array_init(return_value);
  // An external position walks the array without moving its internal pointer.
  HashPosition pos;
  zval** entry;
  for (zend_hash_internal_pointer_reset_ex(Z_ARRVAL(trace), &pos);
       zend_hash_get_current_data_ex(Z_ARRVAL(trace), reinterpret_cast<void**>(&entry), &pos) ==
       SUCCESS;
       zend_hash_move_forward_ex(Z_ARRVAL(trace), &pos)) {
    zval **function, **file, **line;
    zend_hash_find(Z_ARRVAL_PP(entry), "function", sizeof("function"),
                   reinterpret_cast<void**>(&function));
    zend_hash_find(Z_ARRVAL_PP(entry), "file", sizeof("file"), reinterpret_cast<void**>(&file));
    zend_hash_find(Z_ARRVAL_PP(entry), "line", sizeof("line"), reinterpret_cast<void**>(&line));
    std::string text = std::string(Z_STRVAL_PP(function)) + "@" + Z_STRVAL_PP(file) + ":" +
                       std::to_string(Z_LVAL_PP(line));
    // Copied, because text is destroyed at the end of this iteration while the array lives on.
    add_next_index_string(return_value, const_cast<char*>(text.c_str()), 1);
  }
  // The zval itself is on the stack, so only its contents are released. Without this the whole
  // trace would be counted as leaked at request end.
  zval_dtor(&trace);
}

// The final 1 is the number of required arguments.
ZEND_BEGIN_ARG_INFO_EX(arginfo_text, 0, 0, 1)
ZEND_ARG_INFO(0, text)
ZEND_END_ARG_INFO()
ZEND_BEGIN_ARG_INFO(arginfo_none, 0)
ZEND_END_ARG_INFO()

const zend_function_entry hosttest_functions[] = {
    PHP_FE(host_echo, arginfo_text) PHP_FE(host_level, arginfo_none) PHP_FE(host_log, arginfo_text)
        PHP_FE(host_leak, arginfo_none) PHP_FE(host_now, arginfo_none)
            PHP_FE(host_request, arginfo_none) PHP_FE(host_trace, arginfo_none) PHP_FE_END};

// Returns the registration's own result, so entries that cannot be registered fail the module's
// startup.
PHP_MINIT_FUNCTION(hosttest) { return REGISTER_INI_ENTRIES(); }
// The entries point into this module's storage, so they are taken back when the module shuts down.
PHP_MSHUTDOWN_FUNCTION(hosttest) {
  UNREGISTER_INI_ENTRIES();
  return SUCCESS;
}
// Host::Info() runs this and returns the rows as output records, which become the info_header and
// info lines in the output test.
PHP_MINFO_FUNCTION(hosttest) {
  php_info_print_table_start();
  php_info_print_table_header(2, "Host test", "1.0");
  php_info_print_table_row(2, "support", "enabled");
  php_info_print_table_end();
}

// There are no per-request callbacks. The globals have no constructor or destructor either: their
// values come from the ini entries registered in MINIT. Because the globals are named here, the
// _EX form of the closing properties is needed.
zend_module_entry hosttest_module_entry = {
    STANDARD_MODULE_HEADER,
    "hosttest",
    hosttest_functions,
    PHP_MINIT(hosttest),
    PHP_MSHUTDOWN(hosttest),
    nullptr,
    nullptr,
    PHP_MINFO(hosttest),
    "1.0",
    PHP_MODULE_GLOBALS(hosttest),
    nullptr,
    nullptr,
    nullptr,
    STANDARD_MODULE_PROPERTIES_EX,
};

}  // namespace

namespace tarvek::host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Only the slot for clock_gettime is filled, the one time function this module calls; the other
// two are left null.
TimeSeam TestSeam() { return TimeSeam{nullptr, &host_test_clock_gettime, nullptr}; }

TEST(HostRunner, RunsOperationsWithVariablesRequestDataAndTheFakeClock) {
  Host host(&hosttest_module_entry, TestSeam());
  // Set before Startup, so the entry is registered with 3 instead of its default 1.
  host.SetIni("host.level", "3");
  host.Startup();
  RequestResult result = host.Run(ParseScript(R"({
      "server": {"REQUEST_URI": "/x", "HTTP_HOST": "h.example"},
      "get": {"7": "a", "q": "b"}, "post": {"p": "c"},
      "files": {"f": {"name": "a.txt", "size": 3}},
      "argv": ["a.php", "x"],
      "ops": [{"call": "host_echo", "args": ["hi"], "as": "e"},
              {"call": "host_echo", "args": [{"var": "e"}], "as": "e2"},
              {"call": "host_level", "as": "before"},
              {"ini_set": "host.level", "value": 5, "as": "ok"},
              {"ini_set": "host.system_level", "value": "9", "as": "refused"},
              {"call": "host_level", "as": "after"},
              {"response_code": 404},
              {"call": "host_request", "as": "request"},
              {"advance_ms": 1200, "cpu_ms": 3},
              {"call": "host_now", "as": "now"},
              {"call": "host_log", "args": ["one line"]}]})",
                                              "req.json"));
  EXPECT_TRUE(result.ok()) << result.error;
  // Numbering starts at 1, and the following request on this thread is expected to be 2.
  EXPECT_EQ(result.request, 1);
  EXPECT_EQ(result.vars["e"], "hi");
  // The second call got its argument from the variable kept by the first, which shows that {"var":
  // "e"} passes the value and not the name.
  EXPECT_EQ(result.vars["e2"], "hi");
  EXPECT_EQ(result.vars["before"], 3);
  EXPECT_EQ(result.vars["ok"], true);
  EXPECT_EQ(result.vars["refused"], false);
  EXPECT_EQ(result.vars["after"], 5);
  EXPECT_EQ(result.vars["request"],
            Json::parse(R"({"uri": "/x", "argc": 2, "argv1": "x", "code": 404, "host": "h.example",
                            "get_7_integer_key": true, "request_count": 3, "file_size": 3})"));
  // Only advance_ms moves the monotonic reading; the 3 ms of cpu_ms beside it must not show up
  // here.
  EXPECT_EQ(result.vars["now"], kFakeMonotonicStartSeconds * 1000 + 1200);
  // A refused change is recorded too, in script order, so a caller can tell it from one that was
  // not tried.
  ASSERT_EQ(result.ini_sets.size(), 2u);
  EXPECT_TRUE(result.ini_sets[0].ok);
  EXPECT_FALSE(result.ini_sets[1].ok);
  EXPECT_THAT(result.Logs(), ElementsAre("one line"));
  EXPECT_EQ(result.leaked_blocks, 0u);

  // The clock stays where the thread left it; the setting is back at its configured value.
  RequestResult next = host.Run(ParseScript(R"({"ops": [{"call": "host_now", "as": "now"},
      {"call": "host_level", "as": "level"}]})",
                                            "next.json"));
  EXPECT_EQ(next.request, 2);
  EXPECT_EQ(next.vars["now"], kFakeMonotonicStartSeconds * 1000 + 1200);
  // The request raised the level to 5, but ini_set lasts until request end, so the configured 3 is
  // back.
  EXPECT_EQ(next.vars["level"], 3);
  host.Shutdown();
}

TEST(HostRunner, UserFunctionsRunTheirBodiesWithTheirOwnVariablesLinesAndDuration) {
  Host host(&hosttest_module_entry, TestSeam());
  host.Startup();
  RequestResult result = host.Run(ParseScript(R"({"ops": [
      {"function": "inner", "params": ["t"], "duration_ms": 30, "line": 2,
       "body": [{"call": "host_trace", "as": "trace", "line": 4}, {"return": {"var": "trace"}}]},
      {"function": "outer", "params": ["x"], "duration_ms": 20,
       "body": [{"call": "inner", "args": [{"var": "x"}], "as": "r", "line": 8},
                {"return": {"var": "r"}}, {"call": "host_leak"}]},
      {"function": "broken", "body": [{"call": "missing"}]},
      {"call": "host_echo", "args": ["v"], "as": "x"},
      {"call": "outer", "args": [{"var": "x"}], "as": "trace", "line": 12},
      {"call": "host_now", "as": "now"},
      {"call": "broken", "line": 14}]})",
                                              "main.php"));
  EXPECT_EQ(result.vars["trace"],
            Json::parse(R"(["host_trace@main.php:4", "inner@main.php:8", "outer@main.php:12"])"));
  // inner takes 30 ms and outer 20 ms, and nested durations add up to 50.
  EXPECT_EQ(result.vars["now"], kFakeMonotonicStartSeconds * 1000 + 50) << "both durations";
  EXPECT_FALSE(result.vars.contains("r")) << "a function's variables are its own";
  // The message holds two positions: ops[6] is the call that failed, and ops[2].body[0] is the
  // operation inside broken that caused it.
  EXPECT_EQ(result.error,
            "main.php: ops[6]: main.php: ops[2].body[0]: call to undefined function missing()");
  EXPECT_EQ(result.leaked_blocks, 0u) << "nothing after the return ran";
  host.Shutdown();
}

TEST(HostRunner, FailedOperationEndsTheRequestAndOutputPrintsAsJsonLines) {
  Host host(&hosttest_module_entry, TestSeam());
  host.Startup();
  // Taken before the request runs, which is why the info lines come first in the output checked
  // below.
  std::vector<engine::OutputRecord> info = host.Info();
  RequestResult result = host.Run(ParseScript(R"({"ops": [
      {"call": "host_leak"}, {"call": "host_log", "args": ["before"]},
      {"call": "no_such_function"}, {"call": "host_log", "args": ["after"]}]})",
                                              "fail.json"));
  EXPECT_EQ(result.error, "fail.json: ops[2]: call to undefined function no_such_function()");
  EXPECT_THAT(result.Logs(), ElementsAre("before"));
  // The block allocated before the failing operation is still reported: an operation's failure
  // ends the script but not the request's leak accounting.
  EXPECT_EQ(result.leaked_blocks, 1u);
  EXPECT_EQ(result.leaked_bytes, 10u);
  host.Shutdown();

  std::vector<std::string> lines;
  for (const Record& record : host.TakeOutput()) {
    std::string line = ToJsonLine(record);
    // Some records, such as the start of an info table, have no JSON form and give an empty
    // string.
    if (!line.empty()) lines.push_back(line);
  }
  // The thread number is taken from the result, since the test does not fix its value.
  std::string thread = std::to_string(result.thread);
  EXPECT_THAT(lines, ElementsAre(R"({"info_header":["Host test","1.0"]})",
                                 R"({"info":["support","enabled"]})",
                                 R"({"log":"before","thread":)" + thread + "}",
                                 R"({"leak":{"request":1,"thread":)" + thread +
                                     R"(,"blocks":1,"bytes":10,"bailed_out":false,)"
                                     R"("leaked":[{"size":10,"text":"left here"}]}})"));
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info.front().kind, engine::OutputKind::kInfoStart);
}

TEST(HostRunner, RefusesAnEntryBuiltForAnotherEngine) {
  // Works on a copy, so the entry the other tests share keeps its build id.
  zend_module_entry other = hosttest_module_entry;
  other.build_id = "API20121212,NTS";
  // The constructor itself throws, before Startup, so there is no host left to shut down.
  EXPECT_THROW(Host host(&other), HostError);
}

// A wall step moves the wall clock alone, either way; a time before the start still reads as whole
// seconds and microseconds within them.
TEST(FakeClock, WallStepMovesOnlyTheWallClock) {
  // The clock keeps its position between uses on a thread, so an earlier test may have moved it.
  ResetFakeClock();
  AdvanceFakeClock(1500);
  StepFakeWallClock(-2000);
  timeval tv{};
  FakeGetTimeOfDay(&tv, nullptr);
  // 1500 - 2000 leaves the wall clock 500 ms before its start. That must read as one second less
  // plus 500,000 microseconds; rounding towards zero would give a negative fraction.
  EXPECT_EQ(tv.tv_sec, kFakeWallStartSeconds - 1);
  EXPECT_EQ(tv.tv_usec, 500000);
  timespec ts{};
  FakeClockGetTime(CLOCK_REALTIME, &ts);
  EXPECT_EQ(ts.tv_sec, kFakeWallStartSeconds - 1);
  EXPECT_EQ(ts.tv_nsec, 500000000);
  FakeClockGetTime(CLOCK_MONOTONIC, &ts);
  // The monotonic clock saw only the advance: 1.5 s after its start.
  EXPECT_EQ(ts.tv_sec, kFakeMonotonicStartSeconds + 1);
  EXPECT_EQ(ts.tv_nsec, 500000000);
  ResetFakeClock();
  FakeGetTimeOfDay(&tv, nullptr);
  // The reset also undoes the wall step.
  EXPECT_EQ(tv.tv_sec, kFakeWallStartSeconds);
}

// A moved wall start (tvkhost --wall-now) moves both wall readings and leaves the monotonic clock.
TEST(FakeClock, WallStartMovesTheWallClockOnly) {
  ResetFakeClock();
  SetFakeWallStart(1800000000);
  AdvanceFakeClock(250);
  timeval tv{};
  FakeGetTimeOfDay(&tv, nullptr);
  timespec wall{};
  FakeClockGetTime(CLOCK_REALTIME, &wall);
  timespec mono{};
  FakeClockGetTime(CLOCK_MONOTONIC, &mono);
  // The readings are already in locals, so the usual start is put back before the checks. Later
  // tests compare with kFakeWallStartSeconds and would fail with the moved one.
  SetFakeWallStart(kFakeWallStartSeconds);
  ResetFakeClock();
  EXPECT_EQ(tv.tv_sec, 1800000000);
  EXPECT_EQ(tv.tv_usec, 250000);
  EXPECT_EQ(wall.tv_sec, 1800000000);
  EXPECT_EQ(mono.tv_sec, kFakeMonotonicStartSeconds);
  EXPECT_EQ(mono.tv_nsec, 250000000);
}

TEST(HostRunnerConcurrent, EachThreadHasItsOwnClockAndRequestNumbers) {
  Host host(&hosttest_module_entry, TestSeam());
  host.Startup();
  // Parsed once and run by both threads in all their requests, so running a script must not change
  // it.
  Script script = ParseScript(R"({"ops": [{"advance_ms": 10}, {"call": "host_now", "as": "now"},
      {"call": "host_echo", "args": ["x"], "as": "e"}, {"call": "host_log", "args": ["r"]}]})",
                              "tick.json");
  constexpr int kRequests = 50;
  // Sized before the threads start. Each thread then writes its own element and nothing
  // reallocates, so no lock is needed.
  std::vector<RequestResult> last(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      // Attaches this thread to the host for the whole loop; its clock and request numbers run on
      // across the 50 requests.
      HostThread thread(host);
      for (int i = 0; i < kRequests; ++i) {
        RequestResult result = host.Run(script);
        EXPECT_TRUE(result.ok()) << result.error;
        EXPECT_EQ(result.leaked_blocks, 0u);
        last[t] = std::move(result);
      }
    });
  }
  // Both threads must be done before last is read and the host is shut down.
  for (std::thread& thread : threads) thread.join();
  for (const RequestResult& result : last) {
    EXPECT_EQ(result.request, kRequests);
    // 50 requests of 10 ms give 500 ms. A clock shared by the threads would have moved by up to
    // 1000.
    EXPECT_EQ(result.vars["now"], kFakeMonotonicStartSeconds * 1000 + kRequests * 10);
  }
  EXPECT_NE(last[0].thread, last[1].thread);
  host.Shutdown();
  int logs = 0;
  for (const Record& record : host.TakeOutput()) {
    logs += record.out.kind == engine::OutputKind::kLog ? 1 : 0;
  }
  // One log line per request, 100 in all, so none was lost or doubled while two threads wrote.
  EXPECT_EQ(logs, 2 * kRequests);
}

}  // namespace
}  // namespace tarvek::host
