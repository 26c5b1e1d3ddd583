// The HTTP-client routines as scripts reach them: host scripts run against the curl fake in a
// started module, through the function wrappers installed at request start. Each case is one
// request; its message and HTTP-call packets are read back by the agent's readers, and the curl
// fake's records show the header lists each handle received. A traced request brings an incoming
// traceparent (the sampling rate is 0, so a request without one takes part in no trace). Every
// request ends with a leak report of zero and no engine message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "common/lang/pack/udp/tx_step_packs.h"
#include "engine/runtime.h"
#include "fake_http.h"
#include "fake_module.h"
#include "php.h"
#include "php_tarvek.h"
#include "tarvek_call.h"
#include "tarvek_handler.h"
#include "tarvek_httpc.h"
#include "tarvek_util.h"
#include "tests/extension/handler_slots.h"
#include "tests/extension/module_fixture.h"
#include "tests/extension/util_request_scope.h"
#include "zval_json.h"

namespace tarvek::testing {
namespace {

using host::Json;

// The trace id inside kIncoming. The two must be changed together, as the tests expect outgoing
// lines to carry on this id.
constexpr char kTraceId[] = "0af7651916cd43dd8448eb211c80319c";
// A traceparent value: version 00, the trace id of 32 hex digits, the caller's id of 16, and the
// flags, where 01 means sampled.
constexpr char kIncoming[] = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

// ---- The test module -----------------------------------------------------------------------

void CopyInto(zval* target, const zval* source) {
  // The first two lines copy only the value and its type, so a string or an array is shared for a
  // moment. zval_copy_ctor then gives the target its own copy; without it both values would free
  // the same storage. The target's reference count is left as it was.
  target->value = source->value;
  Z_TYPE_P(target) = Z_TYPE_P(source);
  zval_copy_ctor(target);
}

// httpc_value(value): a new value, a copy of value (a variable of the script's own).
void ValueNative(INTERNAL_FUNCTION_PARAMETERS) {
  zval** args[1];
  // The count is checked first, so the one-element array is filled only when exactly one argument
  // was passed. Any other call returns false.
  if (ht != 1 || zend_get_parameters_array_ex(1, args) != SUCCESS) RETURN_FALSE;
  CopyInto(return_value, *args[0]);
}

// httpc_odd_headers(): ["Accept: x", ["nested"], an object].
void OddHeadersNative(INTERNAL_FUNCTION_PARAMETERS) {
  // The static initialiser registers the class at the first call only, and later calls reuse the
  // entry. Registration copies tmp, so it may be a local.
  static zend_class_entry* ce = [] {
    zend_class_entry tmp;
    INIT_CLASS_ENTRY(tmp, "HttpcTestThing", nullptr);
    return zend_register_internal_class(&tmp);
  }();
  array_init(return_value);
  // The final 1 asks for a copy of the string. The array frees its strings when it is destroyed,
  // which a literal would not survive.
  add_next_index_string(return_value, "Accept: x", 1);
  zval* nested;
  MAKE_STD_ZVAL(nested);
  array_init(nested);
  add_next_index_string(nested, "nested", 1);
  // The array takes over the one reference that MAKE_STD_ZVAL gave, so nothing is released here.
  // The object below is handed over in the same way.
  add_next_index_zval(return_value, nested);
  zval* object;
  MAKE_STD_ZVAL(object);
  object_init_ex(object, ce);
  add_next_index_zval(return_value, object);
}

// httpc_hook_setopt($ch, $option, $value): the curl_setopt routine's start call as the
// native-call hook makes it (the arguments read from the frame's stack with
// tarvek_debug_backtrace_get_args); returns a copy of the third argument as the native function
// would then receive it.
void HookRoadSetoptNative(INTERNAL_FUNCTION_PARAMETERS) {
  // Builds an argument array from this function's own frame. It belongs to the caller and is
  // released after the routine has run.
  zval* args = tarvek_debug_backtrace_get_args(EG(current_execute_data)->function_state.arguments);
  tarvek_func func;
  // The record is constructed before the routine fills it and destructed once the arguments have
  // been released.
  tarvek_func_ctor_ptr(&func);
  tarvek_prof_exec_curl_setopt(&func, args, ht, 1);
  zval_ptr_dtor(&args);
  tarvek_func_dtor_ptr(&func);
  // The stack is read only after the routine has run. If the routine has put a new header list in
  // the third slot, this is what picks it up; read earlier, the slot would still give the script's
  // own list.
  zval** slots[3];
  if (ht != 3 || zend_get_parameters_array_ex(3, slots) != SUCCESS) RETURN_FALSE;
  CopyInto(return_value, *slots[2]);
}

// The engine walks the table up to the entry with the null name, so new functions go in before it.
const zend_function_entry kTestFunctions[] = {
    {"httpc_value", ValueNative, nullptr, 0, 0},
    {"httpc_hook_setopt", HookRoadSetoptNative, nullptr, 0, 0},
    {"httpc_odd_headers", OddHeadersNative, nullptr, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

// ---- Reading back ----------------------------------------------------------------------------

// The trace lines of a recorded header list by their header: "TP", "MST", "SP", "PO"; any other
// line as it is.
std::string Line(const Json& line) {
  // An array or another non-string inside a header list is shown as JSON, so the odd entries of
  // BadInput remain visible in the expected text.
  if (!line.is_string()) return line.dump();
  const std::string text = line.get<std::string>();
  // Lines that the scripts write themselves end in ": app" and are kept whole. "x-tvek-mst: app"
  // is thus not mistaken for an injected MST line. The size test comes first because size() - 5
  // would wrap around for a shorter text.
  if (text.size() >= 5 && text.compare(text.size() - 5, 5, ": app") == 0) return text;
  struct Prefix {
    const char* prefix;
    const char* token;
  };
  // The values differ from request to request, so a line is reduced to a token chosen by its
  // prefix. Only TraceLinesAndTheStepIdTheyCarry and the reuse test look at the values, by way of
  // Traceparents.
  for (const Prefix& p : {Prefix{"traceparent: 00-", "TP"}, Prefix{"x-tvek-mst: ", "MST"},
                          Prefix{"x-tvek-sp1: ", "SP"}, Prefix{"x-tvek-po: ", "PO"}}) {
    if (text.rfind(p.prefix, 0) == 0) return p.token;
  }
  return text;
}

std::string Lines(const Json& list) {
  // A value that is no list comes out as plain JSON: the string Accept: x appears with its quotes,
  // which tells it from a list of one line.
  if (!list.is_array() && !list.is_object()) return list.dump();
  std::string out = "[";
  for (const auto& [key, value] : list.items()) {
    // The text starts as "[", so a length above 1 means an entry has already been written.
    if (out.size() > 1) out += ", ";
    // Keys made of digits are not shown, so a list renders the same whether it was recorded as an
    // array or as an object. Other keys are kept, as in "k=x-tvek-mst: app". The unsigned char
    // parameter keeps isdigit within its valid range.
    if (list.is_object() &&
        !std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isdigit(c); })) {
      out += key + "=";
    }
    out += Line(value);
  }
  return out + "]";
}

// The header lists the fake received, in order: "setopt [..]" / "array [..]".
std::vector<std::string> HeaderLists(const std::vector<host::FakeCall>& calls) {
  std::vector<std::string> out;
  for (const host::FakeCall& c : calls) {
    // 10023 is the option that carries the header list. The argument count is checked before the
    // indexing, so a call made without arguments is passed over.
    if (c.name == "curl_setopt" && c.args.size() == 3 && c.args[1] == 10023) {
      out.push_back("setopt " + Lines(c.args[2]));
    } else if (c.name == "curl_setopt_array" && c.args.size() == 2 && c.args[1].is_object() &&
               c.args[1].contains("10023")) {
      // The options of curl_setopt_array are recorded as an object, so the option number is a
      // string key here.
      out.push_back("array " + Lines(c.args[1]["10023"]));
    }
  }
  return out;
}

// The traceparent lines the fake received, whole, in order.
std::vector<std::string> Traceparents(const std::vector<host::FakeCall>& calls) {
  std::vector<std::string> out;
  for (const host::FakeCall& c : calls) {
    const Json* list = nullptr;
    // Only lists given to curl_setopt are read; those inside curl_setopt_array are not. The
    // expected counts in the tests depend on this.
    if (c.name == "curl_setopt" && c.args.size() == 3 && c.args[1] == 10023) list = &c.args[2];
    if (list == nullptr || !list->is_array()) continue;
    for (const Json& line : *list) {
      if (line.is_string() && line.get<std::string>().rfind("traceparent: ", 0) == 0) {
        // "traceparent: " is 13 characters long, so the value alone is kept.
        out.push_back(line.get<std::string>().substr(13));
      }
    }
  }
  return out;
}

// step_ids and elapsed have one entry for each packet of type 7 and share their index. packets
// also holds those of type 11, so its positions differ from theirs.
struct Sent {
  std::vector<std::string> packets;  // "11 title desc", "7 url" [" ! type | message"]
  std::vector<int64_t> step_ids;     // of the packets 7, in order
  std::vector<int32_t> elapsed;      // of the packets 7, in order
  std::vector<std::string> raw;      // the datagrams, whole
};

Sent Read(const std::vector<UdpSink::Datagram>& datagrams) {
  Sent sent;
  for (const auto& datagram : datagrams) {
    // Stored before it is split, so a search of raw also covers packets that the loop below does
    // not decode.
    sent.raw.emplace_back(datagram.begin(), datagram.end());
    for (const Packet& p : SplitDatagram(datagram)) {
      if (p.type == 11) {
        auto pack = Decode<pack::udp::UdpTxMessagePack>(p);
        if (pack != nullptr) sent.packets.push_back("11 " + pack->Hash + " " + pack->Desc);
      } else if (p.type == 7) {
        auto pack = Decode<pack::udp::UdpTxHttpcPack>(p);
        // Skipped before anything is stored, which keeps step_ids and elapsed the same length.
        if (pack == nullptr) continue;
        std::string text = "7 " + pack->Url;
        if (!pack->ErrorType.empty() || !pack->ErrorMessage.empty()) {
          text += " ! " + pack->ErrorType + " | " + pack->ErrorMessage;
        }
        sent.packets.push_back(text);
        sent.step_ids.push_back(pack->StepId);
        sent.elapsed.push_back(pack->Elapsed);
      }
    }
  }
  return sent;
}

// The two roads into the routines: the function wrappers, or the native-call hook with the
// wrappers off.
struct Road {
  // Used as the suffix of the test's name, where the framework allows only letters, digits and
  // underscores.
  const char* name;
  // This and hook are the setting values "0" and "1", handed unchanged to the module's
  // configuration.
  const char* wrappers;
  const char* hook;
};

class HttpcScript : public ModuleFixture, public ::testing::WithParamInterface<Road> {
 protected:
  // The fakes and the test module are in place before Start, so their functions exist when the
  // extension starts.
  void SetUp() override {
    fakes_ = std::make_unique<host::FakeModules>(host::HttpFakes());
    ASSERT_EQ(engine::RegisterModule(&test_module_), "");
    // Set only once registration has succeeded. A failed ASSERT leaves SetUp early but TearDown
    // still runs, and it must not remove a module that was never added.
    registered_ = true;
    Start({{"tarvek.mtrace_enabled", "1"},
           {"tarvek.mtrace_rate", "0"},
           {"tarvek.ext.hook_overwrite_internal_function_enabled", GetParam().wrappers},
           {"tarvek.ext.hook_zend_execute_internal_enabled", GetParam().hook}});
    // Clears the record after the start, so a test begins with no calls on it.
    host::ResetFakeCalls();
  }

  // Undoes SetUp in reverse: the extension stops first, then the test module is removed, and the
  // fakes go last.
  void TearDown() override {
    host::ResetFakeCalls();
    ModuleFixture::TearDown();
    if (registered_) {
      EXPECT_EQ(engine::UnregisterModule(&test_module_), "");
    }
    fakes_.reset();
  }

  // One request running `ops`; traced requests bring the incoming traceparent.
  Sent Script(const std::string& ops, bool traced = true) {
    // Packets and recorded calls are both cleared, so a case in a loop does not see those of the
    // case before.
    sink_.Drain();
    host::ResetFakeCalls();
    // The object is left open here, so the traceparent can be appended. The closing brace is added
    // where the script is put together.
    std::string server = R"({"REQUEST_URI": "/page")";
    if (traced) server += std::string(R"(, "HTTP_TRACEPARENT": ")") + kIncoming + "\"";
    // Kept in last_ so that a test can look at the script's variables once the request has ended.
    last_ = Run(R"({"server": )" + server + R"(}, "ops": [)" + ops + "]}");
    EXPECT_FALSE(last_.bailed_out) << last_.fatal_error;
    // An engine message, even a warning, fails the test. ADD_FAILURE does not return, so the
    // packets are still read and compared.
    for (const engine::OutputRecord& r : last_.output) {
      if (r.kind == engine::OutputKind::kError) ADD_FAILURE() << "engine message: " << r.text;
    }
    calls_ = host::TakeFakeCalls();
    // Drained only after the request has ended, so packets sent at its end are included.
    return Read(sink_.Drain());
  }

  std::unique_ptr<host::FakeModules> fakes_;
  // Registered and removed by its address, so it is a member and lives as long as the fixture.
  zend_module_entry test_module_ = TestModuleEntry("httpc_test", kTestFunctions);
  bool registered_ = false;
  HandlerSlotsGuard saved_slots_;
  host::RequestResult last_;
  std::vector<host::FakeCall> calls_;
};

// Script pieces.
std::string Init(const std::string& url, const std::string& as) {
  // The URL is pasted into the JSON as it is, so it must contain no quote or backslash.
  return R"({"call": "curl_init", "args": [")" + url + R"("], "as": ")" + as + R"("})";
}
std::string Exec(const std::string& handle) {
  return R"({"call": "curl_exec", "args": [{"var": ")" + handle + R"("}]})";
}
std::string SetHeaders(const std::string& handle, const std::string& list) {
  // The list goes in unquoted and has to be JSON itself: an array, an object, or a reference such
  // as {"var": "h"}.
  return R"({"call": "curl_setopt", "args": [{"var": ")" + handle + R"("}, 10023, )" + list + "]}";
}

// The tokens in the order in which the lines are appended. They are the ones Line produces, so the
// two change together.
constexpr char kTraceLines[] = "TP, MST, SP, PO";

TEST_P(HttpcScript, Table) {
  struct Case {
    const char* what;
    std::string ops;
    std::vector<std::string> packets;
    std::vector<std::string> headers;  // the header lists received, in order
    // Defaults to a traced request. Just one case turns it off, to see the lists left as the
    // script wrote them.
    bool traced = true;
  };
  // Ends in a comma, so another op has to follow. This is why the case in which curl_init fails
  // closes with an advance of 0 ms.
  const std::string a = Init("http://svc/a", "a") + ", ";
  const std::string exec_a = Exec("a");
  // What a successful curl_init in a traced request leaves on the new handle: a list of trace
  // lines alone, set through curl_setopt. Cases with two handles therefore expect it twice.
  const std::string init_lines = std::string("setopt [") + kTraceLines + "]";
  // Two rules are easy to miss. A handle opened without a URL reports an empty one, not the URL of
  // the handle before it. And the search for x-tvek- is case-sensitive and passes over string
  // keys, so both X-TVEK-MST and a line under "k" still get the trace lines, while a plain
  // x-tvek-mst line stops them.
  const Case cases[] = {
      {"init A, init B, exec A reports A",
       a + Init("http://svc/b", "b") + ", " + exec_a,
       {"11 CURL_INIT http://svc/a", "11 CURL_INIT http://svc/b", "7 http://svc/a"},
       {init_lines, init_lines}},
      {"init without a URL: no message, the request's URL unchanged, the handle without one",
       a + R"({"call": "curl_init", "as": "c"}, )" + exec_a + ", " + Exec("c"),
       {"11 CURL_INIT http://svc/a", "7 http://svc/a", "7 "},
       {init_lines, init_lines}},
      {"setopt 10002 with a string: a message and the handle's URL",
       R"({"call": "curl_init", "as": "c"},
          {"call": "curl_setopt", "args": [{"var": "c"}, 10002, "http://svc/s"]}, )" +
           Exec("c"),
       {"11 CURL_SET_OPT http://svc/s", "7 http://svc/s"},
       {init_lines}},
      {"setopt 10002 with a non-string empties the URL",
       a + R"({"call": "curl_setopt", "args": [{"var": "a"}, 10002, 5]}, )" + exec_a,
       {"11 CURL_INIT http://svc/a", "7 "},
       {init_lines}},
      {"setopt_array: a string under 10002 is the URL, anything else keeps it",
       a + R"({"call": "curl_setopt_array", "args": [{"var": "a"}, {"10002": 5}]}, )" + exec_a +
           R"(, {"call": "curl_setopt_array", "args": [{"var": "a"}, {"10002": "http://svc/t"}]}, )" +
           exec_a,
       {"11 CURL_INIT http://svc/a", "7 http://svc/a", "11 CURL_SETOPT_ARRAY http://svc/t",
        "7 http://svc/t"},
       {init_lines}},
      {"header arrays: lines added unless an integer-keyed line holds x-tvek-",
       a + SetHeaders("a", R"(["Accept: x"])") + ", " +
           SetHeaders("a", R"(["Accept: x", "x-tvek-mst: app"])") + ", " +
           SetHeaders("a", R"(["X-TVEK-MST: app"])") + ", " +
           SetHeaders("a", R"({"k": "x-tvek-mst: app"})") + ", " +
           R"({"call": "curl_setopt_array", "args": [{"var": "a"}, {"10023": ["Accept: y"]}]},
              {"call": "curl_setopt_array", "args": [{"var": "a"}, {"10023": ["x-tvek-po: app"]}]})",
       {"11 CURL_INIT http://svc/a"},
       {init_lines, std::string("setopt [Accept: x, ") + kTraceLines + "]",
        "setopt [Accept: x, x-tvek-mst: app]",
        std::string("setopt [X-TVEK-MST: app, ") + kTraceLines + "]",
        std::string("setopt [k=x-tvek-mst: app, ") + kTraceLines + "]",
        std::string("array [Accept: y, ") + kTraceLines + "]", "array [x-tvek-po: app]"}},
      {"auto-inject off: neither the new handle nor an application list",
       R"({"ini_set": "tarvek.mtrace_auto_inject_enabled", "value": "0"}, )" + a +
           SetHeaders("a", R"(["Accept: x"])"),
       {"11 CURL_INIT http://svc/a"},
       {"setopt [Accept: x]"}},
      {"no trace id: no header list on the handle, nothing added to one",
       a + SetHeaders("a", R"(["Accept: x"])"),
       {"11 CURL_INIT http://svc/a"},
       {"setopt [Accept: x]"},
       false},
      {"init false: no injection",
       R"({"fail_next": "curl_init"}, )" + a + R"({"advance_ms": 0})",
       {"11 CURL_INIT http://svc/a"},
       {}},
      {"errno 28 and its text",
       a + R"({"fail_next": "curl_exec", "error": {"code": 28, "message": "T"}}, )" + exec_a,
       {"11 CURL_INIT http://svc/a", "7 http://svc/a ! HttpConnectionReturnFalse(28) | 28:T"},
       {init_lines}},
      {"errno 0 with the empty-answer switch on",
       a + R"({"fail_next": "curl_exec"}, )" + exec_a,
       {"11 CURL_INIT http://svc/a",
        "7 http://svc/a ! HttpConnectionReturnFalse | HttpConnectionReturnFalse"},
       {init_lines}},
      {"errno 0 with it off",
       R"({"ini_set": "tarvek.profile_curl_error_ignore_empty", "value": "0"}, )" + a +
           R"({"fail_next": "curl_exec"}, )" + exec_a,
       {"11 CURL_INIT http://svc/a", "7 http://svc/a"},
       {init_lines}},
      {"error info off: a false result gets the fixed text",
       R"({"ini_set": "tarvek.profile_curl_error_info_enabled", "value": "0"}, )" + a +
           R"({"fail_next": "curl_exec", "error": {"code": 28, "message": "T"}}, )" + exec_a,
       {"11 CURL_INIT http://svc/a",
        "7 http://svc/a ! HttpConnectionReturnFalse | HttpConnectionReturnFalse"},
       {init_lines}},
      {"http_code 404: the info array as the message",
       a + R"({"fail_next": "curl_getinfo", "answer": {"http_code": 404, "content_type": "t"}}, )" +
           exec_a,
       {"11 CURL_INIT http://svc/a",
        "7 http://svc/a ! HttpConnectionServerError(404) | http_code => 404,content_type => \"t\""},
       {init_lines}},
      {"http_code 399: no error",
       a + R"({"fail_next": "curl_getinfo", "answer": {"http_code": 399}}, )" + exec_a,
       {"11 CURL_INIT http://svc/a", "7 http://svc/a"},
       {init_lines}},
      {"http_code 404 with error info off: no error",
       R"({"ini_set": "tarvek.profile_curl_error_info_enabled", "value": "0"}, )" + a +
           R"({"fail_next": "curl_getinfo", "answer": {"http_code": 404}}, )" + exec_a,
       {"11 CURL_INIT http://svc/a", "7 http://svc/a"},
       {init_lines}},
      {"the error of one exec does not stay for the next",
       a + R"({"fail_next": "curl_exec", "error": {"code": 7, "message": "refused"}}, )" + exec_a +
           ", " + exec_a,
       {"11 CURL_INIT http://svc/a", "7 http://svc/a ! HttpConnectionReturnFalse(7) | 7:refused",
        "7 http://svc/a"},
       {init_lines}},
      {"a multi run opens clear of an earlier exec's error; the run is one step",
       a + R"({"fail_next": "curl_exec", "error": {"code": 28, "message": "T"}}, )" + exec_a +
           R"(, {"call": "curl_multi_init", "as": "m"},
              {"call": "curl_multi_exec", "args": [{"var": "m"}, 0]},
              {"call": "curl_multi_select", "args": [{"var": "m"}]},
              {"call": "curl_multi_close", "args": [{"var": "m"}]})",
       {"11 CURL_INIT http://svc/a", "7 http://svc/a ! HttpConnectionReturnFalse(28) | 28:T",
        "7 CURL_MULTI"},
       {init_lines}},
      {"close without a run: nothing",
       R"({"call": "curl_multi_init", "as": "m"}, {"call": "curl_multi_close", "args": [{"var": "m"}]})",
       {},
       {}},
  };
  // The cases share one module. Settings changed with ini_set in one case are expected to be gone
  // in the next, as the later cases count on the defaults.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sent sent = Script(c.ops, c.traced);
    EXPECT_EQ(sent.packets, c.packets);
    EXPECT_EQ(HeaderLists(calls_), c.headers);
  }
}

TEST_P(HttpcScript, MultiRunSpansItsCalls) {
  // The first close ends a run of three calls, and the second finds no run open and sends nothing.
  // The select then opens another run, which the last close ends.
  Sent sent = Script(R"({"call": "curl_multi_init", "as": "m"},
      {"call": "curl_multi_exec", "args": [{"var": "m"}, 0]}, {"advance_ms": 100},
      {"call": "curl_multi_exec", "args": [{"var": "m"}, 0]},
      {"call": "curl_multi_exec", "args": [{"var": "m"}, 0]}, {"advance_ms": 1000},
      {"call": "curl_multi_close", "args": [{"var": "m"}]},
      {"call": "curl_multi_close", "args": [{"var": "m"}]},
      {"call": "curl_multi_select", "args": [{"var": "m"}]},
      {"call": "curl_multi_close", "args": [{"var": "m"}]})");
  // Two packets for three closes. The 1000 ms between the last curl_multi_exec and its close are
  // in neither time, so a run lasts until its last call and not until the close.
  EXPECT_EQ(sent.packets, (std::vector<std::string>{"7 CURL_MULTI", "7 CURL_MULTI"}));
  // 5 ms per curl_multi_exec and 100 ms between the first two; the second run is one select.
  EXPECT_EQ(sent.elapsed, (std::vector<int32_t>{115, 10}));
}

TEST_P(HttpcScript, TraceLinesAndTheStepIdTheyCarry) {
  Sent sent = Script(Init("http://svc/a", "a") + ", " + Exec("a"));
  // The injected curl_setopt ran through its own wrapper call; curl_init's result is the
  // script's handle all the same.
  EXPECT_EQ(last_.vars["a"], "resource");
  // Stops the test if it fails, because the lines below index into the recorded values.
  ASSERT_EQ(HeaderLists(calls_),
            (std::vector<std::string>{std::string("setopt [") + kTraceLines + "]"}));
  const std::vector<std::string> parents = Traceparents(calls_);
  ASSERT_EQ(parents.size(), 1u);
  // The parts of a traceparent with their dashes: 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 characters.
  ASSERT_EQ(parents[0].size(), 55u);
  // The trace id starts behind "00-", at offset 3. It is the incoming one, so the call continues
  // the caller's trace.
  EXPECT_EQ(parents[0].substr(3, 32), kTraceId);
  ASSERT_EQ(sent.step_ids.size(), 1u);
  // The id of 16 hex digits starts at 3 + 32 + 1 = 36. It fills 64 bits and is parsed unsigned, so
  // the signed step id is cast to match even when its top bit is set.
  EXPECT_EQ(std::stoull(parents[0].substr(36, 16), nullptr, 16),
            static_cast<uint64_t>(sent.step_ids[0]));
}

TEST_P(HttpcScript, ReusedHeaderListsGetFreshLinesAndStayAsWritten) {
  // The same two variables are given to both handles. Lines added to the script's own arrays would
  // still be there for handle b, as stale lines carrying the step id of a.
  Sent sent = Script(
      R"({"call": "httpc_value", "args": [["Accept: x"]], "as": "h"},
         {"call": "httpc_value", "args": [{"10023": ["Accept: y"]}], "as": "opts"}, )" +
      Init("http://svc/a", "a") + ", " + SetHeaders("a", R"({"var": "h"})") + ", " +
      R"({"call": "curl_setopt_array", "args": [{"var": "a"}, {"var": "opts"}]}, )" + Exec("a") +
      ", " + Init("http://svc/b", "b") + ", " + SetHeaders("b", R"({"var": "h"})") + ", " +
      R"({"call": "curl_setopt_array", "args": [{"var": "b"}, {"var": "opts"}]}, )" + Exec("b"));
  const std::string with_x = std::string("setopt [Accept: x, ") + kTraceLines + "]";
  const std::string with_y = std::string("array [Accept: y, ") + kTraceLines + "]";
  const std::string init_lines = std::string("setopt [") + kTraceLines + "]";
  EXPECT_EQ(HeaderLists(calls_),
            (std::vector<std::string>{init_lines, with_x, with_y, init_lines, with_x, with_y}));
  // The script's variables hold only what it wrote, although the native functions received longer
  // lists.
  EXPECT_EQ(last_.vars["h"], Json::array({"Accept: x"}));
  EXPECT_EQ(last_.vars["opts"], (Json{{"10023", {"Accept: y"}}}));
  // Each handle's lists carry the step id drawn by its own curl_init, as its packet 7 does.
  const std::vector<std::string> parents = Traceparents(calls_);
  // Two for each handle, one from curl_init and one from the curl_setopt after it. The
  // curl_setopt_array lists are not among them, as Traceparents does not read those.
  ASSERT_EQ(parents.size(), 4u);
  EXPECT_EQ(parents[0], parents[1]);
  EXPECT_EQ(parents[2], parents[3]);
  // A list left over from the first handle would repeat its id here.
  EXPECT_NE(parents[1], parents[3]);
  ASSERT_EQ(sent.step_ids.size(), 2u);
  // parents[3] belongs to the second handle, whose curl_exec sent the second packet of type 7.
  EXPECT_EQ(std::stoull(parents[3].substr(36, 16), nullptr, 16),
            static_cast<uint64_t>(sent.step_ids[1]));
}

TEST_P(HttpcScript, HookRoadArgumentsAreSeparatedToo) {
  // The variable h goes through the routine twice. Had the first call changed it, r2 would differ
  // from r1. The third call passes a literal, which no variable of the script holds.
  Script(R"({"call": "httpc_value", "args": [["Accept: x"]], "as": "h"}, )" +
         Init("http://svc/a", "a") + R"(,
         {"call": "httpc_hook_setopt", "args": [{"var": "a"}, 10023, {"var": "h"}], "as": "r1"},
         {"call": "httpc_hook_setopt", "args": [{"var": "a"}, 10023, {"var": "h"}], "as": "r2"},
         {"call": "httpc_hook_setopt", "args": [{"var": "a"}, 10023, ["Accept: y"]], "as": "r3"})");
  // r1 and r2 show that the lines did reach the native function's argument, and this shows that
  // they did not reach the variable.
  EXPECT_EQ(last_.vars["h"], Json::array({"Accept: x"}));
  EXPECT_EQ(Lines(last_.vars["r1"]), std::string("[Accept: x, ") + kTraceLines + "]");
  EXPECT_EQ(Lines(last_.vars["r2"]), std::string("[Accept: x, ") + kTraceLines + "]");
  EXPECT_EQ(Lines(last_.vars["r3"]), std::string("[Accept: y, ") + kTraceLines + "]");
}

TEST_P(HttpcScript, NoUserInformationInAnyDatagram) {
  // The user information comes in by five ways: each of the three calls that set a URL, the url
  // field of the curl_getinfo answer, and the text of a curl error. The two armed answers make the
  // first exec report a server error and the second a failed connection.
  Sent sent = Script(
      R"({"call": "curl_init", "args": ["http://user:pw@svc/a"], "as": "a"},
         {"call": "curl_setopt", "args": [{"var": "a"}, 10002, "https://user:pw@svc/b?q=1"]},
         {"call": "curl_setopt_array", "args": [{"var": "a"}, {"10002": "ftp://user:pw@svc/c"}]},
         {"fail_next": "curl_getinfo",
          "answer": {"http_code": 500, "url": "ftp://user:pw@svc/c"}},
         {"call": "curl_exec", "args": [{"var": "a"}]},
         {"fail_next": "curl_exec",
          "error": {"code": 6, "message": "Could not resolve http://user:pw@svc/c"}},
         {"call": "curl_exec", "args": [{"var": "a"}]})");
  EXPECT_EQ(
      sent.packets,
      (std::vector<std::string>{
          "11 CURL_INIT http://svc/a", "11 CURL_SET_OPT https://svc/b?q=1",
          "11 CURL_SETOPT_ARRAY ftp://svc/c",
          "7 ftp://svc/c ! HttpConnectionServerError(500) | http_code => 500,url => "
          "\"ftp://svc/c\"",
          "7 ftp://svc/c ! HttpConnectionReturnFalse(6) | 6:Could not resolve http://svc/c"}));
  // Searches the datagrams whole, so a leak in a packet of any other type would be found too.
  for (const std::string& d : sent.raw) EXPECT_EQ(d.find("pw@"), std::string::npos);
}

TEST_P(HttpcScript, BadInput) {
  struct Case {
    const char* what;
    std::string ops;
    std::vector<std::string> packets;
    std::vector<std::string> headers;
  };
  const std::string a = Init("http://svc/a", "a") + ", ";
  const std::string init_lines = std::string("setopt [") + kTraceLines + "]";
  // Values of the wrong type are not converted. The option "10002" or 10002.0 sets no URL, an
  // http_code of "404" or 404.0 is no error, and an error number given as a string counts as 0.
  // Without a handle, a header list passes through without trace lines, and curl_exec reports the
  // request's last URL. An array inside a header list is not searched for x-tvek-, so the trace
  // lines are still added.
  const Case cases[] = {
      {"curl_init with a number, null or an array: no URL",
       R"({"call": "curl_init", "args": [5], "as": "c"}, {"call": "curl_init", "args": [null]},
          {"call": "curl_init", "args": [["http://svc/x"]]}, )" +
           Exec("c"),
       {"7 "},
       {init_lines, init_lines, init_lines}},
      {"options that are no integer, setopt_array without an array, no handle",
       a + R"({"call": "curl_setopt", "args": [{"var": "a"}, "10002", "http://svc/x"]},
              {"call": "curl_setopt", "args": [{"var": "a"}, 10002.0, "http://svc/x"]},
              {"call": "curl_setopt_array", "args": [{"var": "a"}, "10002"]},
              {"call": "curl_setopt", "args": ["a", 10023, ["Accept: x"]]},
              {"call": "curl_setopt", "args": [{"var": "a"}, 10023, "Accept: x"]},
              {"call": "curl_setopt"}, {"call": "curl_exec"}, )" +
           Exec("a"),
       {"11 CURL_INIT http://svc/a", "7 http://svc/a", "7 http://svc/a"},
       {init_lines, "setopt [Accept: x]", "setopt \"Accept: x\""}},
      {"header arrays holding arrays or objects",
       a + R"({"call": "httpc_odd_headers", "as": "h"}, )" + SetHeaders("a", R"({"var": "h"})") +
           R"(, {"call": "curl_setopt_array", "args": [{"var": "a"}, {"10023": [["x-tvek-mst"]]}]})",
       {"11 CURL_INIT http://svc/a"},
       {init_lines, std::string("setopt [Accept: x, [\"nested\"], object, ") + kTraceLines + "]",
        std::string("array [[\"x-tvek-mst\"], ") + kTraceLines + "]"}},
      {"curl_getinfo answering no array, or a code that is no integer",
       a + R"({"fail_next": "curl_getinfo", "answer": "odd"}, )" + Exec("a") +
           R"(, {"fail_next": "curl_getinfo", "answer": {"http_code": "404"}}, )" + Exec("a") +
           R"(, {"fail_next": "curl_getinfo", "answer": {"http_code": 404.0}}, )" + Exec("a"),
       {"11 CURL_INIT http://svc/a", "7 http://svc/a", "7 http://svc/a", "7 http://svc/a"},
       {init_lines}},
      {"curl_errno answering no integer counts as no error",
       a + R"({"fail_next": "curl_exec"}, {"fail_next": "curl_errno", "answer": "28"}, )" +
           Exec("a"),
       {"11 CURL_INIT http://svc/a",
        "7 http://svc/a ! HttpConnectionReturnFalse | HttpConnectionReturnFalse"},
       {init_lines}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All of these requests are traced, so a list without trace lines was left alone because of
    // its input.
    Sent sent = Script(c.ops);
    EXPECT_EQ(sent.packets, c.packets);
    EXPECT_EQ(HeaderLists(calls_), c.headers);
  }
}

TEST_P(HttpcScript, HandleUrlsAreBounded) {
  // With room for two handles, the oldest handle's URL gives way; its exec falls back to the
  // request's last URL.
  Sent sent =
      Script(R"({"ini_set": "tarvek.profile_db_connection_map_size", "value": "2"}, )" +
             Init("http://svc/a", "a") + ", " + Init("http://svc/b", "b") + ", " +
             Init("http://svc/c", "c") + ", " + Exec("a") + ", " + Exec("b") + ", " + Exec("c"));
  EXPECT_EQ(sent.packets,
            (std::vector<std::string>{"11 CURL_INIT http://svc/a", "11 CURL_INIT http://svc/b",
                                      "11 CURL_INIT http://svc/c", "7 http://svc/c",
                                      "7 http://svc/b", "7 http://svc/c"}));
}

// ---- User information ------------------------------------------------------------------------

using UrlStripTest = RequestScopeTest;

// Runs each HttpcScript test twice, once per road and never with both on. Both roads must meet the
// same expectations.
INSTANTIATE_TEST_SUITE_P(BothRoads, HttpcScript,
                         ::testing::Values(Road{"Wrappers", "1", "0"},
                                           Road{"NativeCallHook", "0", "1"}),
                         [](const ::testing::TestParamInfo<Road>& road) {
                           return std::string(road.param.name);
                         });

// Uses a request scope because the function returns memory from the engine's allocator.
TEST_F(UrlStripTest, DropsTheUserInformationOfEveryUrl) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Text is changed only behind "://", so user:pw@svc/x stays. The last "@" of the authority ends
  // the user information: a:b@c@svc:8443 leaves svc:8443, while an "@" in the query or fragment is
  // kept. Where a slash comes first, the part between colon and slash decides: 8080 can be a port,
  // so a later "@" belongs to the path, but "pa" cannot, so there the slash is part of the
  // password.
  const Case cases[] = {
      {"http://user:pw@svc/x", "http://svc/x"},
      {"http://user@svc", "http://svc"},
      {"https://a:b@c@svc:8443/p?q=u@v#f@g", "https://svc:8443/p?q=u@v#f@g"},
      {"http://svc/p@q", "http://svc/p@q"},
      {"svc/x", "svc/x"},
      {"user:pw@svc/x", "user:pw@svc/x"},
      {"://u:p@svc", "://svc"},
      {"https://carol:pa/ss@pay.example.com/v3/charge", "https://pay.example.com/v3/charge"},
      {"http://svc:8080/a@b", "http://svc:8080/a@b"},
      {"fetch \"http://u:p@svc/x\" then ftp://v:w@other/y",
       "fetch \"http://svc/x\" then ftp://other/y"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // Each call returns a new string that the caller frees with efree, even when nothing was
    // removed or the input is empty.
    char* out = tarvek_url_strip_userinfo(c.in);
    EXPECT_STREQ(out, c.out) << c.in;
    efree(out);
  }
  // Null gives null, so there is nothing to free here.
  EXPECT_EQ(tarvek_url_strip_userinfo(nullptr), nullptr);
}

}  // namespace
}  // namespace tarvek::testing
