// Full-name hash, enable check and dispatch: the hash against known values and its compile-time
// use, the generated name list against the runtime hash, the family switches of the check, and
// the routing of calls to the routine slots (recording fakes stand in for the step routines).
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/runtime.h"
#include "gtest/gtest.h"
#include "php.h"
#include "php_tarvek.h"
#include "tarvek_dispatch.h"
#include "tests/extension/writer_engine.h"

namespace {

// The hash worked out byte by byte with no unrolling, as the reference.
uint64_t ReferenceHash(const std::string& text) {
  uint64_t hash = 5381;
  for (char c : text)
    hash = hash * 33 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)));
  return hash;
}

// Usable where a constant is needed.
static_assert(tarvek_inline_hash_func("file", 4) == 6385224485ULL);
static_assert(tarvek_inline_hash_func("", 0) == 5381);

TEST(DispatchHash, KnownValues) {
  struct Case {
    std::string text;
    uint64_t hash;
  } cases[] = {
      {"file", 6385224485ULL},
      {"fopen", 210712628093ULL},
      {"PDO::query", 8245238518416514450ULL},
      {"", 5381},
      // A byte of 0x80 or above counts as negative.
      {"\xFF", 5381ULL * 33 - 1},
      {"\x80", 5381ULL * 33 - 128},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tarvek_inline_hash_func(c.text.data(), c.text.size()), c.hash) << c.text;
  }
}

TEST(DispatchHash, EveryLengthAroundTheUnrolledBlockMatchesTheReference) {
  const std::string source = "PDOStatement::bindParam\xC3\xA9\x7F\x01";
  for (size_t length = 0; length <= source.size(); ++length) {
    const std::string text = source.substr(0, length);
    EXPECT_EQ(tarvek_inline_hash_func(text.data(), text.size()), ReferenceHash(text)) << length;
  }
  // Case matters: only the engine's spelling is known.
  EXPECT_NE(tarvek_inline_hash_func("mysqli::close", 13),
            tarvek_inline_hash_func("MYSQLI::close", 13));
  EXPECT_NE(tarvek_dispatch_find(tarvek_inline_hash_func("mysqli::close", 13)), nullptr);
  EXPECT_EQ(tarvek_dispatch_find(tarvek_inline_hash_func("MYSQLI::close", 13)), nullptr);
}

// Each generated constant is the runtime hash of its name, and the switch finds that very entry.
TEST(DispatchNames, GeneratedConstantsEqualTheRuntimeHash) {
  std::set<int> routines_reached;
  int dispatched = 0;
  int sql_names = 0;
  for (const tarvek_dispatch_name& known : tarvek_dispatch_names) {
    const std::string name = known.full_name;
    EXPECT_EQ(known.hash, ReferenceHash(name)) << name;
    EXPECT_EQ(known.hash, tarvek_inline_hash_func(name.data(), name.size())) << name;
    const tarvek_dispatch_name* found = tarvek_dispatch_find(ReferenceHash(name));
    ASSERT_NE(found, nullptr) << name;
    EXPECT_STREQ(found->full_name, known.full_name);
    EXPECT_EQ(found->routine, known.routine) << name;
    EXPECT_EQ(found->flag, known.flag) << name;
    if (known.routine != TARVEK_EXEC_none) {
      ++dispatched;
      routines_reached.insert(known.routine);
    }
    if (known.flag == TARVEK_SWITCH_sql) ++sql_names;
  }
  // 121 names reach a routine and 102 database names sit under the SQL switch; every routine slot
  // but the default one is reached by some name.
  EXPECT_EQ(dispatched, 121);
  EXPECT_EQ(sql_names, 102);
  EXPECT_EQ(routines_reached.size(), static_cast<size_t>(TARVEK_EXEC_internal_method));
}

// A thread inside a request with a zeroed globals record of its own (the module is not started),
// all switches on and the routine slots filled with recording fakes.
struct Call {
  int slot;
  tarvek_func* func;
  zval* arg_top;
  int arg_count;
  int start;
};
std::vector<Call> calls;

template <int Slot>
int Record(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  calls.push_back({Slot, func, arg_top, arg_count, start});
  return 7;
}

template <size_t... Slots>
void FillTable(tarvek_prof_exec_func* table, std::index_sequence<Slots...>) {
  ((table[Slots] = &Record<static_cast<int>(Slots)>), ...);
}

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_globals_ = tarvek::writer_testing::WriterEngine::UseWriterGlobals();
    tarvek::engine::ThreadAttach();
    ASSERT_EQ(tarvek::engine::RequestStartup({}), SUCCESS);
    memcpy(saved_table_, tarvek_prof_exec_table, sizeof(saved_table_));
    FillTable(tarvek_prof_exec_table, std::make_index_sequence<TARVEK_EXEC_COUNT>());
    calls.clear();
    TARVEK_G(counter).prof_ifunc_count = 0;
    for (tarvek_bool* flag : AllSwitches()) *flag = 1;
    TARVEK_G(profile_internal_method_enabled) = 0;
  }
  void TearDown() override {
    memcpy(tarvek_prof_exec_table, saved_table_, sizeof(saved_table_));
    calls.clear();
    tarvek::engine::RequestShutdown();
    tarvek::engine::ThreadDetach();
    tarvek::writer_testing::WriterEngine::RestoreGlobals(previous_globals_);
  }

  static std::vector<tarvek_bool*> AllSwitches() {
    return {&TARVEK_G(enabled),
            &TARVEK_G(trace_enabled),
            &TARVEK_G(profile_enabled),
            &TARVEK_G(profile_sql_enabled),
            &TARVEK_G(profile_httpc_enabled),
            &TARVEK_G(profile_socket_enabled),
            &TARVEK_G(profile_file_enabled),
            &TARVEK_G(profile_session_enabled)};
  }

  // A descriptor as the hooks build it: the full name and its hash.
  static tarvek_func Named(const char* full_name) {
    tarvek_func func = {};
    func.full_name = const_cast<char*>(full_name);
    func.hash = tarvek_inline_hash_func(full_name, strlen(full_name));
    return func;
  }

  static int Enable(const char* full_name) {
    tarvek_func func = Named(full_name);
    const int answer = tarvek_profile_enable(&func, 1);
    EXPECT_EQ(tarvek_profile_enable(&func, 0), answer) << full_name;
    return answer;
  }

 private:
  int previous_globals_ = -1;
  tarvek_prof_exec_func saved_table_[TARVEK_EXEC_COUNT] = {};
};

// Each family switch turned off alone leaves every other family to its own switch.
TEST_F(Dispatch, EnableCheckFollowsEachFamilySwitch) {
  struct Family {
    tarvek_bool* flag;
    std::vector<const char*> names;
  } families[] = {
      {&TARVEK_G(profile_sql_enabled),
       {"mysqli_query", "PDO::query", "PDOStatement::bindParam", "mysqli_stmt::bind_param",
        "Redis::rawcommand", "oci_parse", "cubrid_connect", "mysqli::stmt_init"}},
      {&TARVEK_G(profile_httpc_enabled), {"curl_exec", "curl_multi_remove_handle"}},
      {&TARVEK_G(profile_socket_enabled), {"fsockopen", "socket_connect"}},
      {&TARVEK_G(profile_file_enabled), {"file", "fopen", "fclose"}},
      {&TARVEK_G(profile_session_enabled), {"session_start", "session_write_close"}},
  };
  for (const Family& off : families) {
    *off.flag = 0;
    for (const Family& family : families) {
      for (const char* name : family.names) {
        EXPECT_EQ(Enable(name), &family == &off ? 0 : 1) << name;
      }
    }
    *off.flag = 1;
  }
}

TEST_F(Dispatch, EnableCheckGivesZeroOutsideTheList) {
  // Installed elsewhere but never profiled functions here, under any switch.
  for (const char* name : {"cubrid_execute", "cubrid_prepare", "Redis::auth", "mysqli::connect",
                           "MYSQLI::close", "strlen", ""}) {
    EXPECT_EQ(Enable(name), 0) << name;
  }
  // Any master switch off turns every name off.
  for (tarvek_bool* master :
       {&TARVEK_G(enabled), &TARVEK_G(trace_enabled), &TARVEK_G(profile_enabled)}) {
    *master = 0;
    EXPECT_EQ(Enable("mysqli_query"), 0);
    EXPECT_EQ(Enable("curl_exec"), 0);
    *master = 1;
  }
  // A hash that matches with no name or no descriptor.
  tarvek_func nameless = Named("mysqli_query");
  nameless.full_name = nullptr;
  EXPECT_EQ(tarvek_profile_enable(&nameless, 1), 0);
  EXPECT_EQ(tarvek_profile_enable(nullptr, 1), 0);
}

// Every name reaches its slot with the four arguments unchanged, whatever the switches say.
TEST_F(Dispatch, EveryNameReachesItsRoutineWithItsArguments) {
  for (tarvek_bool* flag : AllSwitches()) *flag = 0;
  zval args = {};
  for (const tarvek_dispatch_name& known : tarvek_dispatch_names) {
    if (known.routine == TARVEK_EXEC_none) continue;
    tarvek_func func = Named(known.full_name);
    calls.clear();
    EXPECT_EQ(tarvek_prof_internal(&func, &args, 3, 1), 1);
    EXPECT_EQ(tarvek_prof_internal(&func, nullptr, 0, 0), 1);
    ASSERT_EQ(calls.size(), 2u) << known.full_name;
    EXPECT_EQ(calls[0].slot, known.routine);
    EXPECT_EQ(calls[0].func, &func);
    EXPECT_EQ(calls[0].arg_top, &args);
    EXPECT_EQ(calls[0].arg_count, 3);
    EXPECT_EQ(calls[0].start, 1);
    EXPECT_EQ(calls[1].slot, known.routine);
    EXPECT_EQ(calls[1].arg_top, nullptr);
    EXPECT_EQ(calls[1].arg_count, 0);
    EXPECT_EQ(calls[1].start, 0);
  }
  // cubrid_execute is never a profiled function, yet dispatches when asked; names sharing a
  // routine share its slot.
  struct Case {
    const char* name;
    int slot;
  } cases[] = {
      {"cubrid_execute", TARVEK_EXEC_cubrid_exec},
      {"PDO::exec", TARVEK_EXEC_pdo_query},
      {"PDO::query", TARVEK_EXEC_pdo_query},
      {"mysqli_stmt::prepare", TARVEK_EXEC_mysqli_obj_prepare},
      {"ocilogoff", TARVEK_EXEC_oracle_close},
      {"file_put_contents", TARVEK_EXEC_file},
      {"pfsockopen", TARVEK_EXEC_fsockopen},
  };
  for (const Case& c : cases) {
    tarvek_func func = Named(c.name);
    calls.clear();
    tarvek_prof_internal(&func, &args, 1, 1);
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].slot, c.slot) << c.name;
  }
}

// Names without a routine of their own: counted on start; the default routine runs only under
// its switch.
TEST_F(Dispatch, NamesWithoutARoutineAreCountedAndGoTheDefaultWay) {
  zval args = {};
  for (const char* name :
       {"strlen", "curl_multi_remove_handle", "Redis::auth", "mysqli::connect"}) {
    tarvek_func func = Named(name);
    TARVEK_G(counter).prof_ifunc_count = 0;
    calls.clear();
    TARVEK_G(profile_internal_method_enabled) = 0;
    EXPECT_EQ(tarvek_prof_internal(&func, &args, 2, 1), 1);
    EXPECT_EQ(tarvek_prof_internal(&func, nullptr, 0, 0), 1);
    EXPECT_TRUE(calls.empty()) << name;
    EXPECT_EQ(TARVEK_G(counter).prof_ifunc_count, 1) << name;

    TARVEK_G(profile_internal_method_enabled) = 1;
    tarvek_prof_internal(&func, &args, 2, 1);
    tarvek_prof_internal(&func, nullptr, 0, 0);
    ASSERT_EQ(calls.size(), 2u) << name;
    EXPECT_EQ(calls[0].slot, TARVEK_EXEC_internal_method);
    EXPECT_EQ(calls[0].arg_top, &args);
    EXPECT_EQ(calls[0].arg_count, 2);
    EXPECT_EQ(calls[1].start, 0);
    EXPECT_EQ(TARVEK_G(counter).prof_ifunc_count, 2) << name;
  }
}

TEST_F(Dispatch, MissingNameOrRoutine) {
  // No descriptor or no full name: 0, not counted, nothing runs.
  tarvek_func nameless = Named("mysqli_query");
  nameless.full_name = nullptr;
  EXPECT_EQ(tarvek_prof_internal(&nameless, nullptr, 0, 1), 0);
  EXPECT_EQ(tarvek_prof_internal(nullptr, nullptr, 0, 1), 0);
  EXPECT_EQ(TARVEK_G(counter).prof_ifunc_count, 0);
  EXPECT_TRUE(calls.empty());

  // An empty slot (its family not there yet) passes the call on; it still counts.
  tarvek_prof_exec_table[TARVEK_EXEC_mysqli_query] = nullptr;
  tarvek_prof_exec_table[TARVEK_EXEC_internal_method] = nullptr;
  TARVEK_G(profile_internal_method_enabled) = 1;
  for (const char* name : {"mysqli_query", "strlen"}) {
    tarvek_func func = Named(name);
    EXPECT_EQ(tarvek_prof_internal(&func, nullptr, 0, 1), 1) << name;
  }
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(TARVEK_G(counter).prof_ifunc_count, 2);
}

}  // namespace
