// File, socket and session steps as scripts reach them: host scripts call the fake file, socket
// and session modules in a started module, through the function wrappers installed at request
// start; each case is one request whose message (11) and method (12) packets are read back by
// the agent's readers. The socket state is read from a real shared record under a private key.
// The routines that no wrapper reaches are driven directly. Every request ends with a leak
// report of zero.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/lang/pack/udp/tx_step_packs.h"
#include "engine/runtime.h"
#include "fake_clock.h"
#include "fake_module.h"
#include "fake_system.h"
#include "php.h"
#include "php_tarvek.h"
#include "tarvek_file.h"
#include "tarvek_handler.h"
#include "tarvek_shm.h"
#include "tests/extension/db_routine_fixture.h"
#include "tests/extension/handler_slots.h"
#include "tests/extension/shm_fixture.h"

namespace tarvek::testing {
namespace {

// file_test_state(): the request's step counter, whether a session step is open, its active
// state, and, when attached, the shared record's slots 0 and 4 and its running count:
// "step=N session=- state=S/A slots=R,K running=C".
void StateNative(INTERNAL_FUNCTION_PARAMETERS) {
  // The reference is to the live request, so a script that calls this between other calls sees the
  // values as they stand at that point. Nothing is changed by reading them.
  const tarvek_request& req = TARVEK_G(tarvek_req);
  // The step counter is the index the next file or socket step will carry: after steps #10 and #11
  // it reads 12. A session call is numbered one higher than the counter it finds.
  std::string out = "step=" + std::to_string(req.step_index) +
                    " session=" + (req.session_method_step.name != nullptr ? "open" : "-") +
                    " state=" + std::to_string(req.prev_active_stat) + "/" +
                    std::to_string(req.active_stat);
  // Without an attached record the text ends after the state pair. A test that expects no "
  // slots=" part therefore also checks that the request holds no record.
  if (req.shm_data != nullptr) {
    // Both slots and the running count come from one copy, so they are not picked up by separate
    // reads of memory that other processes can share.
    const AgentRecord r = CopyRecord(req.shm_data);
    out += " slots=" + std::to_string(r.active_stat[0]) + "," + std::to_string(r.active_stat[4]) +
           " running=" + std::to_string(r.current_count);
  }
  // The last argument asks for a copy in request memory. Without it the return value would point
  // into `out`, which is gone when the function returns.
  RETVAL_STRINGL(out.data(), static_cast<int>(out.size()), 1);
}

// The row of nulls ends the table; registration walks the rows until it meets a null name.
const zend_function_entry kTestFunctions[] = {
    {"file_test_state", StateNative, nullptr, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

// A message packet as "11 title | description #index/parent Nms", a method packet as
// "12 name #index/parent Nms".
std::string Render(const Packet& p) {
  // Callers pass types 11 and 12 only, as every type but 11 is decoded as a method packet. A
  // packet that can't be decoded becomes "?", so it shows up as a failed comparison. Empty texts
  // keep their separators: a message with no title or description, index 10, parent -1 and 2 ms
  // gives "11  |  #10/-1 2ms", with two spaces on each side of the bar.
  std::string out = std::to_string(p.type) + " ";
  std::string place;
  if (p.type == 11) {
    auto pack = Decode<pack::udp::UdpTxMessagePack>(p);
    if (pack == nullptr) return "?";
    out += pack->Hash + " | " + pack->Desc;
    // A value is printed only when there is one. No expected text here has a value, so one that
    // turns up unexpectedly fails the comparison; the stack of a method packet works the same way.
    if (!pack->Value.empty()) out += " value=" + pack->Value;
    place = " #" + std::to_string(pack->Index) + "/" + std::to_string(pack->Parent) + " " +
            std::to_string(pack->Elapsed) + "ms";
  } else {
    auto pack = Decode<pack::udp::UdpTxMethodPack>(p);
    if (pack == nullptr) return "?";
    out += pack->Method;
    if (!pack->Stack.empty()) out += " stack=" + pack->Stack;
    place = " #" + std::to_string(pack->Index) + "/" + std::to_string(pack->Parent) + " " +
            std::to_string(pack->Elapsed) + "ms";
  }
  return out + place;
}

using Packets = std::vector<std::string>;

// `ops` holds the members of a JSON list without the brackets, which Script adds. `packets` lists
// the expected texts in the order they are sent.
struct Case {
  const char* what;
  std::string ops;
  Packets packets;
};

// SetUp starts nothing, because the settings and the need for a record differ by test. Each test
// calls Open once, after MakeAgent where it uses a record, and then runs its requests through
// Script or RunCases.
class FileScript : public ShmFixture {
 protected:
  void SetUp() override { ShmFixture::SetUp(); }

  void TearDown() override {
    // Teardown goes in the reverse order of Open: the base fixture first, then the test module,
    // then the fakes. The flag keeps a module that was never registered from being unregistered
    // when Open failed early.
    ShmFixture::TearDown();
    if (registered_) {
      EXPECT_EQ(engine::UnregisterModule(&test_module_), "");
    }
    fakes_.reset();
  }

  // The fakes and the test module, then the extension started with `ini` (with its own shared
  // record when `with_record`).
  void Open(const std::map<std::string, std::string>& ini = {}, bool with_record = false) {
    // The fakes and the test module are registered before the extension starts, so their functions
    // are already in the engine's tables when a request start looks for entries to wrap.
    fakes_ = std::make_unique<host::FakeModules>(host::SystemFakes());
    ASSERT_EQ(engine::RegisterModule(&test_module_), "");
    registered_ = true;
    if (with_record) {
      StartWithRecord(ini);
    } else {
      Start(ini);
    }
  }

  // One request running `ops` (the members of a JSON list); its message and method packets.
  Packets Script(const std::string& ops) {
    // Packets left by the start or by an earlier request are thrown away, so the result holds this
    // request's packets alone.
    sink_.Drain();
    // The result stays in `last_` until the next call, and Var reads the script's variables from
    // it. Any check on a variable must come before another Script call.
    last_ = Run("{\"ops\": [" + ops + "]}");
    EXPECT_FALSE(last_.bailed_out) << last_.fatal_error;
    // An engine message fails the test but doesn't stop it, so the packets are still compared.
    // This also catches a wrapper that lets a call through but raises a warning on bad arguments.
    for (const engine::OutputRecord& r : last_.output) {
      if (r.kind == engine::OutputKind::kError) ADD_FAILURE() << "engine message: " << r.text;
    }
    Packets out;
    for (const Packet& p : SplitAll(sink_.Drain())) {
      if (p.type == 11 || p.type == 12) out.push_back(Render(p));
    }
    return out;
  }

  // Every case is a request of its own in the same started module, which is why the expected
  // indexes begin at #10 again in each case.
  void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(Script(c.ops), c.packets);
    }
  }

  std::string Var(const std::string& name) const {
    auto it = last_.vars.find(name);
    return it != last_.vars.end() && it->is_string() ? it->get<std::string>() : "<none>";
  }

  std::unique_ptr<host::FakeModules> fakes_;
  zend_module_entry test_module_ = TestModuleEntry("file_test", kTestFunctions);
  bool registered_ = false;
  // Made with the fixture, before Open, it saves the slots as they were before this test's
  // wrappers were installed. As a member it is destroyed after TearDown has run, and puts them
  // back then.
  HandlerSlotsGuard saved_slots_;
  host::RequestResult last_;
};

TEST_F(FileScript, FileCallsBecomeMessageSteps) {
  Open();
  RunCases({
      {"fopen of a path with a mode, timed over the call",
       R"({"call": "fopen", "args": ["/var/data/a.txt", "rb"]})",
       {"11 fopen() | /var/data/a.txt, rb #10/-1 2ms"}},
      {"fopen with only a path: the step still goes, without texts",
       R"({"call": "fopen", "args": ["/var/data/a.txt"]})",
       {"11  |  #10/-1 2ms"}},
      {"file, file_put_contents: the path",
       R"({"call": "file", "args": ["/etc/hosts"]},
          {"call": "file_put_contents", "args": ["/tmp/out", "12345678"]})",
       {"11 file() | /etc/hosts #10/-1 2ms", "11 file_put_contents() | /tmp/out #11/-1 3ms"}},
      {"file_get_contents of a URL",
       R"({"call": "file_get_contents", "args": ["http://svc/x?q=1"]})",
       {"11 file_get_contents() | http://svc/x?q=1 #10/-1 5ms"}},
      {"a URL's user and password never leave; an @ after the host stays",
       R"({"call": "file_get_contents", "args": ["http://u:p@svc/x?to=a@b"]},
          {"call": "fopen", "args": ["ftp://admin:s3cr@t@files:21/in#top@x", "w"]},
          {"call": "file", "args": ["https://token@svc"]})",
       {"11 file_get_contents() | http://svc/x?to=a@b #10/-1 5ms",
        "11 fopen() | ftp://files:21/in#top@x, w #11/-1 2ms",
        "11 file() | https://svc #12/-1 2ms"}},
      {"no scheme: an @ in a plain path belongs to the path",
       R"({"call": "file", "args": ["/home/u:p@h/x"]})",
       {"11 file() | /home/u:p@h/x #10/-1 2ms"}},
      {"a failing fopen is still a step",
       R"({"fail_next": "fopen"}, {"call": "fopen", "args": ["/missing", "r"], "as": "f"})",
       {"11 fopen() | /missing, r #10/-1 2ms"}},
      {"fclose sends nothing",
       R"({"call": "fopen", "args": ["/a", "r"], "as": "f"},
          {"call": "fclose", "args": [{"var": "f"}]})",
       {"11 fopen() | /a, r #10/-1 2ms"}},
  });
}

// The text is host, colon, port, with the port taken from the second argument of fsockopen but the
// third of socket_connect. The port is printed as a full signed number: -65536 would read 0 if it
// were cut to 16 bits.
TEST_F(FileScript, SocketOpensNameHostAndPort) {
  Open();
  RunCases({
      {"fsockopen without a port: port 0",
       R"({"call": "fsockopen", "args": ["mail.local"]})",
       {"11 FSock Open | mail.local:0 #10/-1 10ms"}},
      {"fsockopen and pfsockopen with a port",
       R"({"call": "fsockopen", "args": ["mail.local", 25, null, null, 3]},
          {"call": "pfsockopen", "args": ["ssl://mail.local", 465]})",
       {"11 FSock Open | mail.local:25 #10/-1 10ms",
        "11 FSock Open | ssl://mail.local:465 #11/-1 10ms"}},
      {"socket_connect: the address and port 80",
       R"({"call": "socket_create", "args": [2, 1, 6], "as": "s"},
          {"call": "socket_connect", "args": [{"var": "s"}, "10.0.0.7", 80]})",
       {"11 Socket Connect | 10.0.0.7:80 #10/-1 10ms"}},
      {"socket_connect without a port",
       R"({"call": "socket_connect", "args": [1, "10.0.0.7"]})",
       {"11 Socket Connect | 10.0.0.7:0 #10/-1 10ms"}},
      {"a failing socket_connect is still a step",
       R"({"fail_next": "socket_connect"}, {"call": "socket_connect", "args": [1, "h", 9]})",
       {"11 Socket Connect | h:9 #10/-1 10ms"}},
      {"negative ports keep their sign",
       R"({"call": "fsockopen", "args": ["h", -1]},
          {"call": "socket_connect", "args": [1, "h", -65536]})",
       {"11 FSock Open | h:-1 #10/-1 10ms", "11 Socket Connect | h:-65536 #11/-1 10ms"}},
  });
}

// Arguments of the wrong type leave the step without texts, or the port at 0; the call itself
// runs as ever.
TEST_F(FileScript, BadArgumentsGiveStepsWithoutTexts) {
  // A bad path, mode or host costs the step both its texts, so fopen("/a", 1) loses the good path
  // too. A bad port costs only itself: neither "80" nor 80.5 is converted, and the host is still
  // sent with port 0.
  Open();
  RunCases({
      {"non-string paths",
       R"({"call": "fopen", "args": [5, "r"]}, {"call": "file_get_contents", "args": [["/a"]]},
          {"call": "file", "args": [null]}, {"call": "file_put_contents", "args": [true, "x"]})",
       {"11  |  #10/-1 2ms", "11  |  #11/-1 5ms", "11  |  #12/-1 2ms", "11  |  #13/-1 3ms"}},
      {"a mode that is no string",
       R"({"call": "fopen", "args": ["/a", 1]})",
       {"11  |  #10/-1 2ms"}},
      {"non-integer ports are 0",
       R"({"call": "fsockopen", "args": ["h", "80"]},
          {"call": "socket_connect", "args": [1, "h", 80.5]},
          {"call": "socket_connect", "args": [1, "h", null]})",
       {"11 FSock Open | h:0 #10/-1 10ms", "11 Socket Connect | h:0 #11/-1 10ms",
        "11 Socket Connect | h:0 #12/-1 10ms"}},
      {"hosts that are no string",
       R"({"call": "fsockopen", "args": [127001, 80]},
          {"call": "socket_connect", "args": [1, ["h"], 80]})",
       {"11  |  #10/-1 10ms", "11  |  #11/-1 10ms"}},
      {"no arguments at all",
       R"({"call": "fopen"}, {"call": "fsockopen"}, {"call": "socket_connect"})",
       {"11  |  #10/-1 2ms", "11  |  #11/-1 10ms", "11  |  #12/-1 10ms"}},
  });
}

TEST_F(FileScript, SessionCallsAreMethodStepsWithTheNextIndex) {
  Open();
  // Two file calls take #10 and #11 and leave the counter at 12. The session step is #13 and
  // leaves 14, fopen takes #14 and leaves 15, and the closing session step is #16. Indexes 12 and
  // 15 are therefore never sent.
  EXPECT_EQ(Script(R"({"call": "file", "args": ["/a"]}, {"call": "file", "args": ["/b"]},
                      {"call": "file_test_state", "as": "before"},
                      {"call": "session_start"},
                      {"call": "file_test_state", "as": "after"},
                      {"call": "fopen", "args": ["/c", "r"]},
                      {"call": "session_write_close"})"),
            (Packets{"11 file() | /a #10/-1 2ms", "11 file() | /b #11/-1 2ms",
                     "12 session_start #13/-1 3ms", "11 fopen() | /c, r #14/-1 2ms",
                     "12 session_write_close #16/-1 1ms"}));
  // The counter at 12 gives the step 13; writing the step moves the counter on again.
  EXPECT_EQ(Var("before"), "step=12 session=- state=0/0");
  // The session step is no longer open once the call has returned, and a session call doesn't
  // touch the active state.
  EXPECT_EQ(Var("after"), "step=14 session=- state=0/0");
}

TEST_F(FileScript, SocketCallsEnterTheSocketStateOfTheSharedRecord) {
  MakeAgent();
  Open({}, /*with_record=*/true);
  EXPECT_EQ(Script(R"({"call": "file_test_state", "as": "start"},
                      {"call": "fsockopen", "args": ["h", 80]},
                      {"call": "file_test_state", "as": "open"},
                      {"call": "socket_connect", "args": [1, "h", 81]},
                      {"call": "file_test_state", "as": "again"},
                      {"call": "file", "args": ["/a"]},
                      {"call": "file_test_state", "as": "file"})"),
            (Packets{"11 FSock Open | h:80 #10/-1 10ms", "11 Socket Connect | h:81 #11/-1 10ms",
                     "11 file() | /a #12/-1 2ms"}));
  // At request start the request is counted in slot 0 and as one running request.
  EXPECT_EQ(Var("start"), "step=10 session=- state=0/0 slots=1,0 running=1");
  // Entering the socket state moves the request's count from slot 0 to slot 4. The running count
  // stays at 1, as the request changes its slot and not its existence.
  EXPECT_EQ(Var("open"), "step=11 session=- state=4/1 slots=0,1 running=1");
  // Already in the socket state: the second connect changes nothing; a file step none either.
  EXPECT_EQ(Var("again"), "step=12 session=- state=4/1 slots=0,1 running=1");
  EXPECT_EQ(Var("file"), "step=13 session=- state=4/1 slots=0,1 running=1");
  // This looks at the record from the agent's side after the request is over, when the script's
  // own state function can no longer be called.
  const AgentRecord after = agent_->Peek();
  EXPECT_EQ(after.active_stat[4], 0) << "the request's end leaves its slot";
  EXPECT_EQ(after.current_count, 0u);
}

TEST_F(FileScript, WithTheClientOffSocketCallsMoveNoState) {
  MakeAgent();
  // A record is set up here as well, so it is the setting, and not a missing record, that keeps
  // the state still. The message packets don't depend on it.
  Open({{"tarvek.shm_enabled", "0"}}, /*with_record=*/true);
  EXPECT_EQ(Script(R"({"call": "fsockopen", "args": ["h", 80]},
                      {"call": "socket_connect", "args": [1, "h", 81]},
                      {"call": "file_test_state", "as": "state"})"),
            (Packets{"11 FSock Open | h:80 #10/-1 10ms", "11 Socket Connect | h:81 #11/-1 10ms"}));
  EXPECT_EQ(Var("state"), "step=12 session=- state=0/0");
  const AgentRecord after = agent_->Peek();
  // Not even slot 0 was touched, and the request count is 0: with the client off the request is
  // never entered in the record, so its end has nothing to take out.
  for (int slot = 0; slot < 5; ++slot) EXPECT_EQ(after.active_stat[slot], 0) << slot;
  EXPECT_EQ(after.req_count, 0u);
}

// ---- Routines no wrapper reaches -------------------------------------------------------------

class FileRoutines : public DbRoutineFixture {
 protected:
  // The message packets of the last request.
  Packets Messages() {
    Packets out;
    // Each raw datagram may hold several packets, so it is split before the types are filtered,
    // and the order of sending is kept.
    for (const std::string& d : raw_) {
      for (const Packet& p : SplitDatagram(std::vector<uint8_t>(d.begin(), d.end()))) {
        if (p.type == 11 || p.type == 12) out.push_back(Render(p));
      }
    }
    return out;
  }
};

TEST_F(FileRoutines, IdleRoutinesDoNothingAndTheOthersSendTheirMessage) {
  BeginRequest();
  // Each idle routine answers 1 to both the start and the end call. They also use up no index: the
  // first message after the loop is still #10.
  for (Routine idle :
       {tarvek_prof_exec_usleep, tarvek_prof_exec_time_nanosleep, tarvek_prof_exec_time_sleep,
        tarvek_prof_exec_set_time_limit, tarvek_prof_exec_socket_create,
        tarvek_prof_exec_socket_create_listen, tarvek_prof_exec_socket_create_pair,
        tarvek_prof_exec_socket_bind, tarvek_prof_exec_socket_close}) {
    Call call("usleep");
    Args args;
    args.Long(5);
    EXPECT_EQ(call.Start(idle, args), 1);
    EXPECT_EQ(call.End(idle, nullptr), 1);
  }
  {
    // With no arguments given, the function name serves as both title and description. The clock
    // moves 4 ms between start and end, which the packet reports; the write has no such gap and
    // reports 0 ms.
    Call read("fread");
    Args args;
    read.Start(tarvek_prof_exec_file_read, args);
    host::AdvanceFakeClock(4);
    read.End(tarvek_prof_exec_file_read, nullptr);
    Call write("fwrite");
    write.Run(tarvek_prof_exec_file_write, args, nullptr);
  }
  // Only an integer argument is shown: 3 gives SLEEP(3), while the string "3" isn't converted and
  // gives SLEEP(0). The clock moves 7 ms in between, yet the expected packets say 0 ms, so this
  // step doesn't report the time slept.
  for (bool integer : {true, false}) {
    Call sleep("sleep");
    Args args;
    if (integer) {
      args.Long(3);
    } else {
      args.Str("3");
    }
    sleep.Start(tarvek_prof_exec_sleep, args);
    host::AdvanceFakeClock(7);
    sleep.End(tarvek_prof_exec_sleep, nullptr);
  }
  EndRequest();
  EXPECT_EQ(Messages(),
            (Packets{"11 fread() | fread() #10/-1 4ms", "11 fwrite() | fwrite() #11/-1 0ms",
                     "11 Sleep | SLEEP(3) #12/-1 0ms", "11 Sleep | SLEEP(0) #13/-1 0ms"}));
}

}  // namespace
}  // namespace tarvek::testing
