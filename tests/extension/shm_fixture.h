// A real shared record for the extension's tests: the agent's own routines (SysvShmAccess,
// ExchangeRecord) create the System V segment and semaphore under a private random key, play the
// agent's cycles (switch words in, counts out), and the fixture removes both objects afterwards.
//
// A small test module adds two PHP functions that a script calls inside a request:
//   tarvek_test_shm_control(start, stat)  counts a state change as the step routines will, then
//                                         keeps a snapshot of the record (TestCalls().snapshots)
//   tarvek_test_shm_hook()                runs the test's in-request hook (TestCalls().hook), e.g.
//   an agent
//                                         cycle in the middle of a request
#ifndef TARVEK_TESTS_EXTENSION_SHM_FIXTURE_H_
#define TARVEK_TESTS_EXTENSION_SHM_FIXTURE_H_

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "agent/counter/shm_record.h"
#include "agent/counter/shm_sysv.h"
#include "engine/runtime.h"
#include "module_fixture.h"
#include "php.h"
#include "tarvek_shm.h"

namespace tarvek::testing {

using AgentRecord = agent::counter::ShmRecord;

// A key under which neither a segment nor a semaphore set exists, away from the default 6600.
inline int FreeShmKey() {
  std::random_device seed;
  std::uniform_int_distribution<int> pick(0x10000000, 0x6fffffff);
  for (;;) {
    const int key = pick(seed);
    if (shmget(key, 0, 0) < 0 && errno == ENOENT && semget(key, 0, 0) < 0 && errno == ENOENT) {
      return key;
    }
  }
}

// Removes the segment and the semaphore set of `key`, whoever made them.
inline void RemoveShmObjects(int key) {
  const int shm = shmget(key, 0, 0);
  if (shm >= 0) shmctl(shm, IPC_RMID, nullptr);
  const int sem = semget(key, 0, 0);
  if (sem >= 0) semctl(sem, 0, IPC_RMID);
}

// The in-request side: what the test functions record and run.
struct ShmTestCalls {
  bool keep_snapshots = true;  // off while several threads call
  std::vector<AgentRecord> snapshots;
  std::function<void()> hook;
};
inline ShmTestCalls& TestCalls() {
  static ShmTestCalls calls;
  return calls;
}

inline AgentRecord CopyRecord(const void* bytes) {
  AgentRecord r;
  std::memcpy(&r, bytes, sizeof r);
  return r;
}

inline void zif_tarvek_test_shm_control(INTERNAL_FUNCTION_PARAMETERS) {
  long start = 0;
  long stat = 0;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), "ll", &start, &stat) == FAILURE) return;
  tarvek_shm_control(static_cast<int>(start), static_cast<int>(stat));
  if (TestCalls().keep_snapshots && TARVEK_REQ(shm_data) != nullptr) {
    TestCalls().snapshots.push_back(CopyRecord(TARVEK_REQ(shm_data)));
  }
  RETURN_NULL();
}

inline void zif_tarvek_test_shm_hook(INTERNAL_FUNCTION_PARAMETERS) {
  if (TestCalls().hook) TestCalls().hook();
  RETURN_NULL();
}

// Registered once per process; a registered module stays known to every later Host.
inline void RegisterShmTestFunctions() {
  static const zend_function_entry functions[] = {
      {"tarvek_test_shm_control", zif_tarvek_test_shm_control, nullptr, 0, 0},
      {"tarvek_test_shm_hook", zif_tarvek_test_shm_hook, nullptr, 0, 0},
      PHP_FE_END};
  static zend_module_entry module = {STANDARD_MODULE_HEADER,
                                     "tarvek_shm_test",
                                     functions,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     "1",
                                     STANDARD_MODULE_PROPERTIES};
  static const std::string registered = engine::RegisterModule(&module);
  ASSERT_EQ(registered, "");
}

// The agent's side of one record: made on construction (as the agent makes it), its cycles run
// through ExchangeRecord.
class AgentShm {
 public:
  // `group`: the agent's `shm_group` (empty: its own group).
  explicit AgentShm(int key, const std::string& group = "")
      : access_([](std::string_view, std::string_view) {}), key_(key) {
    access_.SetPermissions("0660", group);
    std::string reason;
    ok_ = access_.Open(key_, reason);
    EXPECT_TRUE(ok_) << reason;
  }
  bool ok() const { return ok_; }
  int shm_id() const { return access_.shm_id(); }
  int sem_id() const { return access_.sem_id(); }

  // One agent cycle writing `fields`: returns the record as read before the write (the counts of
  // the requests since the previous cycle).
  AgentRecord Cycle(const agent::counter::ShmAgentFields& fields, bool reset = false) {
    AgentRecord read{};
    std::string reason;
    EXPECT_TRUE(agent::counter::ExchangeRecord(access_, &read, fields, reset, reason)) << reason;
    return read;
  }
  // A cycle that may miss the lock (a busy holder on a loaded machine): false, nothing read.
  bool TryCycle(const agent::counter::ShmAgentFields& fields, AgentRecord* read) {
    std::string reason;
    return agent::counter::ExchangeRecord(access_, read, fields, false, reason);
  }
  // A cycle that writes the switch words and object id given.
  AgentRecord Words(uint64_t config, uint64_t config1, int32_t oid = 0) {
    agent::counter::ShmAgentFields f;
    f.config = config;
    f.config1 = config1;
    f.oid = oid;
    return Cycle(f);
  }
  // The record as it is now, without a cycle.
  AgentRecord Peek() { return CopyRecord(access_.Bytes()); }
  // Processes attached to the segment.
  int Attached() const {
    shmid_ds ds{};
    if (shmctl(access_.shm_id(), IPC_STAT, &ds) != 0) return -1;
    return static_cast<int>(ds.shm_nattch);
  }

 private:
  agent::counter::SysvShmAccess access_;
  int key_;
  bool ok_ = false;
};

// A module test with its own record: `key_` is private, `agent_` (made by MakeAgent) plays the
// agent, and both objects are removed after the test.
class ShmFixture : public ModuleFixture {
 protected:
  void SetUp() override {
    RegisterShmTestFunctions();
    key_ = FreeShmKey();
    TestCalls() = ShmTestCalls{};
  }

  void TearDown() override {
    ModuleFixture::TearDown();
    agent_.reset();
    RemoveShmObjects(key_);
    TestCalls() = ShmTestCalls{};
  }

  void MakeAgent(const std::string& group = "") {
    agent_ = std::make_unique<AgentShm>(key_, group);
  }

  // Starts the module with the client on under the private key, plus `ini`.
  void StartWithRecord(std::map<std::string, std::string> ini = {}) {
    ini.emplace("tarvek.shm_enabled", "1");
    ini.emplace("tarvek.shm_key", std::to_string(key_));
    Start(ini);
  }

  int key_ = 0;
  std::unique_ptr<AgentShm> agent_;
};

}  // namespace tarvek::testing

#endif  // TARVEK_TESTS_EXTENSION_SHM_FIXTURE_H_
