// The engine hooks as scripts reach them: errors and exceptions as error steps, slow compiles as
// messages, the hooks' chaining to what they replaced and their putting it back, active-stack
// sampling on the fake clock in both of its modes, and the native-call road through the dispatch
// to the database routines, alone and beside the wrappers.
#include <stdarg.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/counter/shm_record.h"
#include "common/lang/pack/udp/tx_db_packs.h"
#include "common/lang/pack/udp/tx_start_end_packs.h"
#include "common/lang/pack/udp/tx_step_packs.h"
#include "engine/runtime.h"
#include "fake_clock.h"
#include "fake_databases.h"
#include "fake_http.h"
#include "fake_module.h"
#include "fake_system.h"
#include "handler_slots.h"
#include "hooks_fixture.h"
#include "shm_fixture.h"
#include "tarvek_handler.h"
#include "tarvek_hooks.h"

namespace tarvek::testing {
namespace {

using Lines = std::vector<std::string>;

// ---- A neighbour of the hooks: another extension's error callback and exception hook ---------

struct Neighbour {
  std::vector<std::string> errors;  // each message as the neighbour formatted it
  int exceptions = 0;
  // Holds the callback that was in place when the neighbour was installed. NeighbourErrorCb passes
  // each error on to it, so it has to be set before the first error is raised.
  void (*engine_cb)(int, const char*, const uint, const char*, va_list) = nullptr;
};
// One shared instance, because the engine calls its hooks through plain function pointers that
// carry no context, so the callbacks can reach their state only through a global.
Neighbour& TheNeighbour() {
  static Neighbour neighbour;
  return neighbour;
}

// Records the formatted message and then forwards the same error to the callback it replaced. The
// extension's own callback, installed later by Start, sits in front of this one, so a message that
// arrives garbled here means the argument list was used up on the way.
void NeighbourErrorCb(int type, const char* file, const uint line, const char* format,
                      va_list args) {
  // vsnprintf consumes the list it is given. Formatting from a copy leaves args at its first
  // argument for the callback called below, which formats the message again.
  va_list copy;
  va_copy(copy, args);
  // vsnprintf cuts a longer message to 255 bytes plus the terminator. The messages in these tests
  // are far shorter, so they can be compared whole.
  char text[256];
  vsnprintf(text, sizeof(text), format, copy);
  va_end(copy);
  TheNeighbour().errors.push_back(text);
  TheNeighbour().engine_cb(type, file, line, format, args);
}

// Counts the throw and does not chain further. It ignores the exception object.
void NeighbourExceptionHook(zval*) { TheNeighbour().exceptions++; }

// Puts the neighbour's callback and hook in place before the module starts, and the engine's back
// afterwards.
class WithNeighbour {
 public:
  // The order matters: the old callback is saved before the new one goes in. Saved afterwards,
  // engine_cb would be NeighbourErrorCb itself and the first error would recurse without end.
  WithNeighbour() {
    // Clears what an earlier test or an earlier turn of a loop recorded, so the counts belong to
    // this instance alone.
    TheNeighbour() = Neighbour{};
    TheNeighbour().engine_cb = zend_error_cb;
    zend_error_cb = NeighbourErrorCb;
    zend_throw_exception_hook = NeighbourExceptionHook;
  }
  // The tests shut the module down before this runs. In the other order, the module's shutdown
  // would put NeighbourErrorCb back after it had been removed here, and it would stay installed
  // for later tests.
  ~WithNeighbour() {
    zend_error_cb = TheNeighbour().engine_cb;
    zend_throw_exception_hook = nullptr;
  }
};

class EngineHooks : public HooksFixture {};

TEST_F(EngineHooks, ErrorsAndExceptions) {
  // Declared ahead of Start, so the neighbour's pointers are the ones the module finds, saves and
  // chains to.
  WithNeighbour neighbour;
  Start();
  struct Case {
    const char* what;
    std::string ops;
    Lines steps;
  };
  const std::vector<Case> cases = {
      {"E_USER_ERROR",
       R"({"trigger_error": "boom", "level": "E_USER_ERROR", "line": 3})",
       {"10 E_USER_ERROR | boom at [/a.php:3]"}},
      {"E_USER_WARNING sends nothing",
       R"({"trigger_error": "boom", "level": "E_USER_WARNING", "line": 3})",
       {}},
      {"a kind outside the table",
       R"({"call": "hooks_error", "args": [3, "a", 5], "line": 4})",
       {"10 UNKNOWN_ERROR | x a 5 at [/a.php:4]"}},
      {"an exception, caught",
       R"({"function": "f", "params": [], "body": [
             {"throw": "RuntimeException", "message": "boom", "line": 7}]},
          {"try": [{"call": "f"}], "catch": "Exception", "as": "e", "handler": []})",
       {"10 RuntimeException | boom at [/a.php:7]"}},
  };
  // Each case is a request of its own in the one started module, while the neighbour's record runs
  // on across all of them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Steps(c.ops), c.steps);
  }
  // Every error reached the neighbour's callback with its own message, the arguments unconsumed.
  EXPECT_EQ(TheNeighbour().errors, (std::vector<std::string>{"boom", "boom", "x a 5"}));
  // The hook fires at the throw, so an exception that the script goes on to catch is counted as
  // well. It adds nothing to the error list, which has three entries for four cases.
  EXPECT_EQ(TheNeighbour().exceptions, 1);

  // Module shutdown puts back exactly what module start found.
  host_->Shutdown();
  host_.reset();
  // Checked while the neighbour is still in scope, since its destructor overwrites both pointers
  // and would hide what the shutdown left there.
  EXPECT_EQ(zend_error_cb, &NeighbourErrorCb);
  EXPECT_EQ(zend_throw_exception_hook, &NeighbourExceptionHook);
}

TEST_F(EngineHooks, NothingOutsideATracedRequest) {
  const Lines none;
  // Two engine errors and one caught exception, which is what the neighbour's counts of 2 and 1
  // below come from. The E_USER_ERROR stands last because it ends the request, and ops behind it
  // would not run.
  const std::string ops = R"({"call": "hooks_error", "args": [3, "a", 5]},
      {"function": "f", "params": [], "body": [{"throw": "RuntimeException", "message": "m"}]},
      {"try": [{"call": "f"}], "catch": "Exception", "as": "e", "handler": []},
      {"trigger_error": "boom", "level": "E_USER_ERROR"})";
  struct Case {
    const char* what;
    std::map<std::string, std::string> ini;
  };
  // Three separate reasons for a request not to be traced. The script asks for /skip in each of
  // them, but only the last configuration ignores that URI.
  for (const Case& c : std::vector<Case>{
           {"trace off", {{"tarvek.ext.trace_enabled", "0"}}},
           {"extension off", {{"tarvek.enabled", "0"}}},
           {"ignored URI", {{"tarvek.ext.ignore_uris", "/skip"}}},
       }) {
    SCOPED_TRACE(c.what);
    // Made anew for each configuration, so the counts start from zero and each module start finds
    // the neighbour's hooks in place.
    WithNeighbour neighbour;
    Start(c.ini);
    // Drops whatever was sent up to here, so the empty list expected below speaks of the request
    // alone.
    sink_.Drain();
    host::Script script = host::ParseScript(
        R"({"server": {"REQUEST_URI": "/skip"}, "ops": [)" + ops + "]}", "/a.php");
    host::RequestResult result = host_->Run(script);
    // The bailout shows that the final error took its normal course through the engine. The leak
    // check after it covers the path on which the request's cleanup is cut short.
    EXPECT_TRUE(result.bailed_out);
    EXPECT_EQ(result.leaked_blocks, 0u);
    EXPECT_EQ(Types(Received()), std::vector<uint8_t>{});
    // The neighbours still hear of everything.
    EXPECT_EQ(TheNeighbour().errors.size(), 2u);
    EXPECT_EQ(TheNeighbour().exceptions, 1);
    // Called by hand so that the module is shut down while the neighbour still exists and the next
    // turn can start it again. The test framework calls TearDown once more after the last turn, so
    // it has to bear a second call.
    TearDown();
  }
}

// A module started after the extension raises errors at its module start; an error after a
// traced request's end belongs to no request either.
int zm_startup_noisy(int, int) {
  // Raised while a module is starting, so there is no request for a step to belong to. The same
  // kind of error does make a step in the request run further down.
  zend_error(3, "at start %d", 1);
  zend_error(E_CORE_WARNING, "warned %s", "early");
  return SUCCESS;
}

TEST_F(EngineHooks, ErrorsOutsideRequestsChainAndSendNothing) {
  WithNeighbour neighbour;
  Start();
  // The engine is handed the address of this entry, and the same address goes to startup, shutdown
  // and removal. The entry therefore has to live until UnregisterModule at the end of the test.
  zend_module_entry noisy = TestModuleEntry("hooks_noisy", nullptr);
  noisy.module_startup_func = zm_startup_noisy;
  ASSERT_EQ(engine::RegisterModule(&noisy), "");
  // Started by hand after Start, when the extension's error callback is already installed. That
  // way both startup errors pass through it before they reach the neighbour.
  EXPECT_EQ(engine::ModuleStartup(&noisy), SUCCESS);
  EXPECT_EQ(Types(Received()), std::vector<uint8_t>{});

  EXPECT_EQ(Steps(R"({"call": "hooks_error", "args": [3, "in", 1]})"),
            Lines{"10 UNKNOWN_ERROR | x in 1 at [/a.php:1]"});
  // Raised directly from the test, with the request already over. The callback must not attach it
  // to the request that has just ended.
  zend_error(3, "after %s", "the request");
  EXPECT_EQ(Types(Received()), std::vector<uint8_t>{});
  EXPECT_EQ(TheNeighbour().errors, (std::vector<std::string>{"at start 1", "warned early", "x in 1",
                                                             "after the request"}));
  // The late module is shut down before the host, but its entry is removed from the registry only
  // once the host is gone.
  EXPECT_EQ(engine::ModuleShutdown(&noisy), SUCCESS);
  host_->Shutdown();
  host_.reset();
  EXPECT_EQ(engine::UnregisterModule(&noisy), "");
}

TEST_F(EngineHooks, SwitchedOffHooksAreNotInstalled) {
  // Read before Start. The later comparison thus asks whether the module left the pointer alone,
  // whatever it was.
  auto* engine_cb = zend_error_cb;
  Start({{"tarvek.ext.error_enabled", "0"},
         {"tarvek.ext.exception_enabled", "0"},
         {"tarvek.ext.hook_zend_execute_ex_enabled", "0"}});
  EXPECT_EQ(zend_error_cb, engine_cb);
  EXPECT_EQ(zend_throw_exception_hook, nullptr);
  EXPECT_EQ(zend_execute_ex, &execute_ex);
  EXPECT_EQ(zend_execute_internal, nullptr);
  // None of the three switches governs compiling, so this hook is installed all the same, and the
  // shutdown checks at the end of the test have something to put back.
  EXPECT_EQ(zend_compile_file, &tarvek_compile_file);
  // With the hooks in place the E_USER_ERROR would make a step, as it does in ErrorsAndExceptions.
  // The call of 1500 ms gives the missing execute hook a slow function to overlook.
  EXPECT_EQ(Steps(R"({"function": "A", "params": [], "body": [], "duration_ms": 1500},
                     {"call": "A"}, {"trigger_error": "boom", "level": "E_USER_ERROR"})"),
            Lines{});
  host_->Shutdown();
  host_.reset();
  // Both compile pointers are back at the engine's own functions, the one for files and the one
  // for evaluated strings.
  EXPECT_EQ(zend_compile_file, &compile_file);
  EXPECT_EQ(zend_compile_string, &compile_string);
}

TEST_F(EngineHooks, SlowCompiles) {
  Start({{"tarvek.profile_compile_file_enabled", "1"}});
  // 3000 bytes in all: the slash and 2999 letters. The cut at 2048 bytes therefore leaves the
  // slash and 2047 letters.
  const std::string long_path = "/" + std::string(2999, 'p');
  struct Case {
    const char* what;
    std::string ops;
    Lines steps;
  };
  // The limit in force is 200 ms: 150 gives nothing, while 201 and 250 give a step that carries
  // the compile time. The last case turns the switch off from inside the script, which shows that
  // it is read during the request and not just at module start.
  const std::vector<Case> cases = {
      {"150 ms under 200: nothing", R"({"include": "/b.php", "compile_ms": 150})", {}},
      {"250 ms: the file",
       R"({"include": "/b.php", "compile_ms": 250})",
       {"11 Compile file | /b.php 10/-1 250ms"}},
      {"a require the same way",
       R"({"include": "/c.php", "kind": "require", "compile_ms": 201})",
       {"11 Compile file | /c.php 10/-1 201ms"}},
      {"an eval names the evaluated code",
       R"({"eval": "1;", "compile_ms": 250, "line": 5})",
       {"11 Compile String | /a.php(5) : eval()'d code 10/-1 250ms"}},
      {"a long path is cut to 2048 bytes",
       R"({"include": ")" + long_path + R"(", "compile_ms": 300})",
       {"11 Compile file | " + long_path.substr(0, 2048) + " 10/-1 300ms"}},
      {"switched off for the request",
       R"({"ini_set": "tarvek.profile_compile_file_enabled", "value": "0"},
          {"include": "/b.php", "compile_ms": 300})",
       {}},
  };
  // One module serves all the cases, each as its own request, so /b.php is compiled afresh
  // whenever a case includes it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Steps(c.ops), c.steps);
  }
}

// ---- Active-stack sampling ---------------------------------------------------------------------

// Declares `work`, a user function taking `each_ms`.
std::string DeclareWork(int each_ms) {
  // The returned op has no comma before or after it, so it can open a list that Work continues.
  return R"({"function": "work", "params": [], "body": [], "duration_ms": )" +
         std::to_string(each_ms) + "}";
}

// `calls` calls of `work`, each after `between` when it is given.
std::string Work(int calls, const std::string& between = "") {
  std::string ops;
  for (int i = 0; i < calls; ++i) {
    // Every op is written with its comma in front. The result therefore can't stand first in a
    // list and has to follow a declaration of `work`.
    if (!between.empty()) ops += ", " + between;
    ops += R"(, {"call": "work", "line": 9})";
  }
  return ops;
}

// A whole script whose calls take calls times each_ms on the fake clock: 6 calls of 500 ms make 3
// s, and 120 make 60 s.
std::string Calls(int calls, int each_ms, const std::string& between = "") {
  return DeclareWork(each_ms) + Work(calls, between);
}

// The sample times (the packets' times) of the last request, as ms after the request's start.
std::vector<int64_t> SampleOffsets(const std::vector<Packet>& packets) {
  std::vector<int64_t> offsets;
  int64_t start = 0;
  for (const Packet& p : packets) {
    // The start packet has to come before the samples, since each offset is taken against the
    // latest start seen so far.
    if (p.type == 1) start = Decode<pack::udp::UdpTxStartPack>(p)->Time;
    if (p.type == 39) offsets.push_back(Decode<pack::udp::UdpActiveStackPack1>(p)->Time - start);
  }
  return offsets;
}

// Every sample 1000 ms or more after the one before, the first 5000 ms or more after the start.
void ExpectSpacing(const std::vector<int64_t>& offsets) {
  // The next due time is counted from the sample actually taken, not from a fixed grid: after a
  // sample at 6200 the next may come at 7200 at the earliest. An empty list passes, so the callers
  // check the number of samples separately.
  int64_t due = 5000;
  for (int64_t at : offsets) {
    EXPECT_GE(at, due);
    due = at + 1000;
  }
}

class ActiveStack : public HooksFixture {};

TEST_F(ActiveStack, OwnClock) {
  Start({{"tarvek.active_stack_enabled", "1"}, {"tarvek.ext.active_stack_clock_enabled", "1"}});
  // Ends before the 5000 ms at which the first sample may be taken.
  EXPECT_EQ(Steps(Calls(6, 500)), Lines{}) << "a request of 3 s";

  const Lines lines = Steps(Calls(120, 500));  // 60 s
  // The spacing alone would leave room for more than 50 samples between 5 s and 60 s, so the count
  // is checked on its own beside it.
  EXPECT_EQ(lines.size(), 21u);
  for (const std::string& line : lines) EXPECT_EQ(line, "39 work() called at [/a.php:9]\n");
  ExpectSpacing(SampleOffsets(packets_));
}

TEST_F(ActiveStack, NoModeOrNoRecordTakesNoSample) {
  // The agent-time mode is chosen, but this fixture starts the module without the shared record
  // that the mode reads its time from. The request is the same 60 s one that yields 21 samples in
  // OwnClock.
  Start({{"tarvek.active_stack_enabled", "1"},
         {"tarvek.ext.active_stack_clock_enabled", "0"},
         {"tarvek.ext.active_stack_shm_time_enabled", "1"}});
  EXPECT_EQ(Steps(Calls(120, 500)), Lines{});
}

class ActiveStackAgentTime : public ShmFixture {
 protected:
  // The base fixture is set up first, because the agent and the hook build on it. The hook is the
  // test's only source of agent time: unless a script calls it, that time does not move.
  void SetUp() override {
    ShmFixture::SetUp();
    RegisterHooksTestCode();
    MakeAgent();
    // Each call of tarvek_test_shm_hook is an agent cycle writing the wall clock of now.
    TestCalls().hook = [this] {
      agent::counter::ShmAgentFields fields;
      // Wall time in milliseconds: the fake start in seconds times 1000, plus the milliseconds the
      // fake clock has advanced. Leaving out the factor would put the agent's time far behind the
      // extension's.
      fields.current_time =
          static_cast<uint64_t>(host::kFakeWallStartSeconds * 1000 + host::FakeClockElapsedMs());
      agent_->Cycle(fields);
    };
  }

  // Returns the packets themselves, since the callers need their times as well as their number.
  // The script must end normally.
  std::vector<Packet> Request(const std::string& ops) {
    sink_.Drain();
    host::RequestResult result =
        host_->Run(host::ParseScript("{\"ops\": [" + ops + "]}", "/a.php"));
    EXPECT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.leaked_blocks, 0u);
    return Received();
  }

  static size_t Samples(const std::vector<Packet>& packets) {
    size_t n = 0;
    // The comparison yields 0 or 1, so the sum is the number of sample packets.
    for (const Packet& p : packets) n += p.type == 39;
    return n;
  }
};

TEST_F(ActiveStackAgentTime, SamplesWhenTheAgentTimeMoves) {
  StartWithRecord({{"tarvek.active_stack_enabled", "1"},
                   {"tarvek.ext.active_stack_clock_enabled", "0"},
                   {"tarvek.ext.active_stack_shm_time_enabled", "1"}});
  const std::string cycle = R"({"call": "tarvek_test_shm_hook"})";
  // The cycle runs before each call, so the agent's time moves on in steps of 500 ms. That is fine
  // enough for the 1000 ms spacing, and the longer request below gives the same 21 samples as the
  // extension's own clock.
  EXPECT_EQ(Samples(Request(Calls(6, 500, cycle))), 0u) << "a request of 3 s";

  std::vector<Packet> packets = Request(Calls(120, 500, cycle));
  EXPECT_EQ(Samples(packets), 21u);
  ExpectSpacing(SampleOffsets(packets));

  // One agent cycle at 6 s, then the agent's time stands still for 54 s: one sample only.
  packets = Request(DeclareWork(500) + Work(12) + ", " + cycle + Work(108));
  // The 12 calls before the cycle take 6 s, which is past the first due time of 5000 ms, so the
  // single move yields a sample. The 108 calls after it last 54 s, but with the time unchanged no
  // further sample falls due.
  EXPECT_EQ(Samples(packets), 1u);
}

// ---- The native-call road ------------------------------------------------------------------

class Roads : public HooksFixture {
 protected:
  void SetUp() override {
    HooksFixture::SetUp();
    std::vector<host::FakeModuleSpec> specs = host::DatabaseFakes({});
    // The temporary list lives until its loop ends, so the specs can be moved out of it rather
    // than copied.
    for (auto& spec : host::HttpFakes()) specs.push_back(std::move(spec));
    for (auto& spec : host::SystemFakes()) specs.push_back(std::move(spec));
    // The fakes are in place before a test calls Start, and one set serves all the starts within a
    // test.
    fakes_ = std::make_unique<host::FakeModules>(std::move(specs));
  }
  void TearDown() override {
    // The module goes down first, while the functions it hooks still exist; the fakes that supply
    // them follow.
    ModuleFixture::TearDown();
    fakes_.reset();
  }

  // The database packets of one request of the script below, as "type text".
  Lines DatabaseSteps() {
    sink_.Drain();
    host::RequestResult result = host_->Run(host::ParseScript(R"({"ops": [
        {"call": "mysqli_connect", "args": ["db1"], "as": "l"},
        {"call": "mysqli_query", "args": [{"var": "l"}, "SELECT * FROM t WHERE id=5"]},
        {"call": "hooks_slow"}]})",
                                                              "/a.php"));
    EXPECT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.leaked_blocks, 0u);
    Lines lines;
    for (const Packet& p : Received()) {
      // The packets are kept in the order they arrived, and types other than these three are
      // dropped. A call recorded twice would show up as a repeated line.
      if (p.type == 2) lines.push_back("2 " + Decode<pack::udp::UdpTxDbcPack>(p)->Dbc);
      if (p.type == 4) lines.push_back("4 " + Decode<pack::udp::UdpTxSqlPack>(p)->Sql);
      if (p.type == 12) lines.push_back("12 " + Decode<pack::udp::UdpTxMethodPack>(p)->Method);
    }
    return lines;
  }

  std::unique_ptr<host::FakeModules> fakes_;
  HandlerSlotsGuard saved_slots_;
};

TEST_F(Roads, EachRoadGivesEachCallOneStep) {
  const Lines expected = {"2 db1", "4 SELECT * FROM t WHERE id=5", "12 hooks_slow()"};
  struct Case {
    const char* what;
    const char* wrappers;
    const char* hook;
  };
  // The third setting is the critical one: each call then passes the native-call hook and a
  // wrapper, and must still be recorded only once.
  for (const Case& c : std::vector<Case>{
           {"wrappers", "1", "0"}, {"native-call hook", "0", "1"}, {"both", "1", "1"}}) {
    SCOPED_TRACE(c.what);
    Start({{"tarvek.ext.hook_overwrite_internal_function_enabled", c.wrappers},
           {"tarvek.ext.hook_zend_execute_internal_enabled", c.hook},
           {"tarvek.profile_internal_method_enabled", "1"}});
    Lines lines = DatabaseSteps();
    // The default routine is the hook road's alone: on the wrapper road hooks_slow has no step.
    Lines want = expected;
    if (c.hook[0] == '0') want.pop_back();
    EXPECT_EQ(lines, want);
    // The base class's version is called so that the module stops but fakes_ stays for the next
    // turn. This class's own TearDown would destroy the fakes as well.
    ModuleFixture::TearDown();
    EXPECT_EQ(zend_execute_internal, nullptr) << "put back: none";
  }
}

// Every family on both roads: the agent's readers get the same steps, in the same places, from
// the wrappers and from the native-call hook. The internal-method step is the hook road's alone
// and stays off here.
TEST_F(Roads, EveryFamilyGivesTheSameStepsOnBothRoads) {
  // The incoming traceparent makes the request a traced one. The script ends on an E_USER_ERROR
  // because nothing after it would run.
  const std::string script = R"({
    "server": {"HTTP_TRACEPARENT": "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"},
    "ops": [
      {"call": "mysqli_connect", "args": ["db1"], "as": "l"},
      {"call": "curl_init", "args": ["http://u:pw@svc/x"], "as": "h"},
      {"call": "curl_setopt", "args": [{"var": "h"}, 10023, ["Accept: */*"]]},
      {"call": "curl_exec", "args": [{"var": "h"}]},
      {"call": "curl_multi_init", "as": "m"},
      {"call": "curl_multi_exec", "args": [{"var": "m"}, 0]},
      {"advance_ms": 40},
      {"call": "curl_multi_select", "args": [{"var": "m"}]},
      {"call": "curl_multi_close", "args": [{"var": "m"}]},
      {"function": "report", "params": ["l"], "duration_ms": 1200, "body": [
          {"call": "mysqli_query", "args": [{"var": "l"}, "SELECT * FROM t WHERE id=5"]},
          {"call": "file_get_contents", "args": ["/etc/shop.conf"]}]},
      {"call": "report", "args": [{"var": "l"}]},
      {"call": "fopen", "args": ["/tmp/a", "r"], "as": "f"},
      {"call": "fclose", "args": [{"var": "f"}]},
      {"call": "fsockopen", "args": ["cache", 11211]},
      {"call": "socket_create", "args": [2, 1, 6], "as": "s"},
      {"call": "socket_connect", "args": [{"var": "s"}, "10.0.0.9", 80]},
      {"call": "session_start"},
      {"call": "session_write_close"},
      {"try": [{"throw": "RuntimeException", "message": "late", "line": 30}], "catch": "Exception",
       "as": "e", "handler": []},
      {"trigger_error": "done", "level": "E_USER_ERROR", "line": 31}]})";
  // Runs the script in a freshly started module with the given road settings and renders its steps
  // as lines, so that two runs can be compared as plain lists.
  auto run = [&](const char* wrappers, const char* hook) {
    Start({{"tarvek.ext.hook_overwrite_internal_function_enabled", wrappers},
           {"tarvek.ext.hook_zend_execute_internal_enabled", hook},
           {"tarvek.mtrace_enabled", "1"},
           {"tarvek.active_stack_enabled", "1"},
           {"tarvek.ext.active_stack_clock_enabled", "1"},
           {"tarvek.ext.active_stack_start_resp_time", "1000"}});
    sink_.Drain();
    host::RequestResult result = host_->Run(host::ParseScript(script, "/shop.php"));
    // The result is not required to be ok, because the script's last op is a fatal error. Only the
    // leak count is checked.
    EXPECT_EQ(result.leaked_blocks, 0u);
    Lines lines;
    for (const Packet& p : Received()) {
      // Adds a step's index, its parent and its elapsed time, as in " @3/-1 40ms". Two runs are
      // equal only if their steps also nest and last alike.
      auto place = [](const pack::udp::AbstractPack& a) {
        return " @" + std::to_string(a.Index) + "/" + std::to_string(a.Parent) + " " +
               std::to_string(a.Elapsed) + "ms";
      };
      switch (p.type) {
        case 2: {
          auto d = Decode<pack::udp::UdpTxDbcPack>(p);
          lines.push_back("2 " + d->Dbc + place(*d));
          break;
        }
        case 4: {
          auto q = Decode<pack::udp::UdpTxSqlPack>(p);
          lines.push_back("4 " + q->Sql + place(*q));
          break;
        }
        case 7: {
          auto h = Decode<pack::udp::UdpTxHttpcPack>(p);
          lines.push_back("7 " + h->Url + " " + h->ErrorType + place(*h));
          break;
        }
        // Type 1 is the request's start packet. It and the other two are left out, so the
        // comparison covers the remaining packets.
        case 1:
        case 254:
        case 255:
          break;
        default:
          lines.push_back(RenderStep(p));
      }
    }
    ModuleFixture::TearDown();
    return lines;
  };
  const Lines wrappers = run("1", "0");
  const Lines hook = run("0", "1");
  // Compared as whole ordered lists, so a step that is missing, extra, moved or timed differently
  // on one road fails here.
  EXPECT_EQ(hook, wrappers);
  // Every kind of step came out: 2, 4, 7 (the call and the multi run), 10, 11, 12 (the method and
  // the session), 39.
  std::string kinds;
  // The text before the first space is the packet type, so "39 work()" would add "39,".
  for (const std::string& line : wrappers) kinds += line.substr(0, line.find(' ')) + ",";
  for (const char* kind : {"2,", "4,", "7,", "10,", "11,", "12,", "39,"}) {
    EXPECT_NE(kinds.find(kind), std::string::npos) << kind << " in " << kinds;
  }
  // The script opens a URL with a password in it. The hook road's lines were found equal to these,
  // so searching one list covers both.
  for (const std::string& line : wrappers) EXPECT_EQ(line.find("pw@"), std::string::npos) << line;
}

// A global, since the engine's executor pointer can carry no state of its own.
int neighbour_internal_calls = 0;
void NeighbourExecuteInternal(zend_execute_data* execute_data, struct _zend_fcall_info* fci,
                              int used) {
  neighbour_internal_calls++;
  // Passes the call on to the engine's executor. Without this the native function would not run,
  // and the script would get no connection to query.
  execute_internal(execute_data, fci, used);
}

TEST_F(Roads, TheNativeCallHookChainsToTheExecutorItReplaced) {
  // Set before Start, so this is the executor the module finds and has to chain to.
  zend_execute_internal = NeighbourExecuteInternal;
  neighbour_internal_calls = 0;
  Start({{"tarvek.ext.hook_overwrite_internal_function_enabled", "0"},
         {"tarvek.ext.hook_zend_execute_internal_enabled", "1"},
         {"tarvek.profile_internal_method_enabled", "1"}});
  EXPECT_EQ(DatabaseSteps(), (Lines{"2 db1", "4 SELECT * FROM t WHERE id=5", "12 hooks_slow()"}));
  // The script makes three native calls. A lower bound is used because calls made by the extension
  // itself may pass through the same executor.
  EXPECT_GE(neighbour_internal_calls, 3);
  ModuleFixture::TearDown();
  EXPECT_EQ(zend_execute_internal, &NeighbourExecuteInternal);
  // The pointer is global to the process, and EachRoadGivesEachCallOneStep expects to find null in
  // it after its own shutdown.
  zend_execute_internal = nullptr;
}

TEST(WrapperTable, KnowsEveryWrapperAndNothingElse) {
  size_t known = 0;
// Expanded once per family. The family's name is pasted into the name of its entry table, and each
// entry whose wrapper is recognised adds 1 to the count.
#define HOOKS_TEST_COUNT(family)                                             \
  for (const auto& e : tarvek_prof_handler_##family##_entries) {             \
    known += static_cast<size_t>(tarvek_prof_handler_is_wrapper(e.wrapper)); \
  }
  TARVEK_HANDLER_FAMILIES(HOOKS_TEST_COUNT)
#undef HOOKS_TEST_COUNT
  EXPECT_EQ(known, 121u);
  // One wrapper by name, one native function that is no wrapper, and a null pointer, which has to
  // be answered with 0.
  EXPECT_EQ(tarvek_prof_handler_is_wrapper(tarvek_prof_handler_mysqli_stmt_prepare), 1);
  EXPECT_EQ(tarvek_prof_handler_is_wrapper(zif_hooks_slow), 0);
  EXPECT_EQ(tarvek_prof_handler_is_wrapper(nullptr), 0);
}

}  // namespace
}  // namespace tarvek::testing
