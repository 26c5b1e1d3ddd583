#include "agent/counter/shm_sysv.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/counter/task_active_stat_shm.h"
#include "common/lang/pack/tag_count_pack.h"
#include "tests/agent/counter/counter_task_fixture.h"
#include "tests/testing/other_user.h"
#include "tests/testing/source_tree.h"

namespace tarvek::agent::counter {
namespace {

using ::tarvek::testing::AsUser;
using ::tarvek::testing::Spare;
using ::tarvek::testing::SpareUser;

TEST(ShmOwnerRule, RootSelfOrGroupMemberAndNoWriteForOthers) {
  constexpr uid_t kSelf = 1500;
  constexpr gid_t kGroup = 1600;
  const GroupMemberFn member = [](uid_t uid, gid_t gid) { return uid == 1700 && gid == kGroup; };
  struct Case {
    uid_t uid, cuid;
    mode_t mode;
    const char* problem;
  };
  const Case cases[] = {
      {0, 0, 0660, ""},
      {kSelf, kSelf, 0600, ""},
      {1700, 1700, 0660, ""},  // a member of the record's group (a PHP process)
      {0, kSelf, 0664, ""},    // others may read
      {65534, 0, 0660, "owner uid 65534"},
      {0, 65534, 0660, "creator uid 65534"},  // given to root, still changeable by its creator
      {1700, 65534, 0660, "creator uid 65534"},
      {0, 0, 0666, "mode 0666"},
      {0, 0, 0662, "mode 0662"},
      {65534, 65534, 0666, "owner uid 65534"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.uid << "/" << c.cuid << " " << std::oct << c.mode);
    EXPECT_EQ(ShmOwnerProblem({c.uid, c.cuid, c.mode}, kSelf, kGroup, member), c.problem);
  }
  // Without a member test only root and the agent's user are trusted.
  EXPECT_EQ(ShmOwnerProblem({1700, 1700, 0660}, kSelf, kGroup, nullptr), "owner uid 1700");
}

using testing::CounterTaskFixture;

union SemArg {
  int val;
  semid_ds* buf;
  unsigned short* array;
};

// A key of this process and test, removed with its segment and semaphore at teardown.
int64_t PrivateKey() {
  static std::atomic<int> next{1};
  return 0x5A000000LL | ((static_cast<int64_t>(getpid()) & 0xFFFF) << 8) | (next++ & 0xFF);
}

void RemoveAll(key_t key) {
  const int shm = shmget(key, 0, 0);
  if (shm >= 0) shmctl(shm, IPC_RMID, nullptr);
  const int sem = semget(key, 1, 0);
  if (sem >= 0) semctl(sem, 0, IPC_RMID);
}

std::string PeerPath() { return (tarvek::testing::BuildTree() / "tests/tarvek_shm_peer").string(); }

// Runs the peer to its end; its exit status.
int RunPeer(int64_t key, const std::string& args) {
  const std::string cmd = PeerPath() + " " + std::to_string(key) + " " + args;
  return WEXITSTATUS(std::system(cmd.c_str()));
}

void Type4(config::Config& c) {
  c.AppType = 4;
  c.ActiveStackEnabled = false;
}

class ShmSysvTest : public ::testing::Test {
 protected:
  ShmSysvTest() : key_(PrivateKey()), fx_(Type4) { UseKey(); }
  ~ShmSysvTest() override { RemoveAll(ShmKeyOf(key_)); }

  void UseKey(const std::function<void(config::Config&)>& more = nullptr) {
    fx_.conf.Set([&](config::Config& c) {
      Type4(c);
      c.ShmKey = key_;
      c.ShmSendMetricsEnabled = true;
      if (more) more(c);
    });
  }
  std::unique_ptr<TaskActiveStatShm> NewTask() {
    return std::make_unique<TaskActiveStatShm>(
        TaskActiveStatShm::Options{fx_.Seams(), std::make_shared<SysvShmAccess>(fx_.Seams().info)});
  }
  std::vector<unsigned char> Bytes(size_t size) {
    const int shm = shmget(ShmKeyOf(key_), 0, 0);
    void* at = shmat(shm, nullptr, SHM_RDONLY);
    std::vector<unsigned char> out(static_cast<unsigned char*>(at),
                                   static_cast<unsigned char*>(at) + size);
    shmdt(at);
    return out;
  }
  std::vector<std::string> LinesWith(const std::string& code) const {
    std::vector<std::string> out;
    for (const std::string& l : fx_.Lines()) {
      if (l.find(" " + code + " ") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  const int64_t key_;
  CounterTaskFixture fx_;
};

TEST_F(ShmSysvTest, FirstCycleCreatesSegmentAndSemaphore) {
  auto task = NewTask();
  task->ProcessShm();
  const key_t key = ShmKeyOf(key_);
  shmid_ds ds{};
  ASSERT_EQ(shmctl(shmget(key, 0, 0), IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_segsz, 136U);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0660U);
  EXPECT_EQ(ds.shm_perm.gid, getegid());
  EXPECT_EQ(ds.shm_nattch, 1U);  // kept for the next cycle
  const int sem = semget(key, 1, 0);
  ASSERT_GE(sem, 0);
  EXPECT_EQ(semctl(sem, 0, GETVAL), 1);
  semid_ds sds{};
  SemArg arg{};
  arg.buf = &sds;
  ASSERT_EQ(semctl(sem, 0, IPC_STAT, arg), 0);
  EXPECT_EQ(sds.sem_perm.mode & 0777, 0660U);
  EXPECT_TRUE(fx_.Lines().empty()) << fx_.Lines()[0];
}

TEST_F(ShmSysvTest, ModeSettingAndFallbacksLoggedOnce) {
  UseKey([](config::Config& c) { c.ShmMode = "0600"; });
  NewTask()->ProcessShm();
  shmid_ds ds{};
  ASSERT_EQ(shmctl(shmget(ShmKeyOf(key_), 0, 0), IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0600U);
  RemoveAll(ShmKeyOf(key_));

  UseKey([](config::Config& c) { c.ShmMode = "0666"; });  // others never get write access
  NewTask()->ProcessShm();
  ASSERT_EQ(shmctl(shmget(ShmKeyOf(key_), 0, 0), IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0664U);
  ASSERT_EQ(LinesWith("KX392").size(), 1U);
  EXPECT_NE(LinesWith("KX392")[0].find("using 0664"), std::string::npos);
  RemoveAll(ShmKeyOf(key_));

  UseKey([](config::Config& c) {
    c.ShmMode = "0968";
    c.ShmGroup = "no-such-group-for-shm";
  });
  auto task = NewTask();
  task->ProcessShm();
  task->ProcessShm();
  ASSERT_EQ(shmctl(shmget(ShmKeyOf(key_), 0, 0), IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0660U);
  EXPECT_EQ(ds.shm_perm.gid, getegid());
  EXPECT_EQ(LinesWith("KX392").size(), 3U);  // one for the mode, one for the group
}

// One task across a change of shm_mode: the mode read at a cycle is the one a new record gets.
TEST_F(ShmSysvTest, ChangedModeReachesTheNextRecordOfTheSameTask) {
  UseKey([](config::Config& c) { c.ShmMode = "0600"; });
  auto task = NewTask();
  task->ProcessShm();
  shmid_ds ds{};
  ASSERT_EQ(shmctl(shmget(ShmKeyOf(key_), 0, 0), IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0600U);

  UseKey([](config::Config& c) { c.ShmMode = "0640"; });
  RemoveAll(ShmKeyOf(key_));
  task->ProcessShm();
  ASSERT_EQ(shmctl(shmget(ShmKeyOf(key_), 0, 0), IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0640U);
}

TEST_F(ShmSysvTest, PeerRequestsShowInMirrorAndPackOrder) {
  auto task = NewTask();
  task->ProcessShm();
  ASSERT_EQ(RunPeer(key_, "open 0 1"), 0);  // running
  ASSERT_EQ(RunPeer(key_, "open 2 2"), 0);  // SQL
  ASSERT_EQ(RunPeer(key_, "open 1 3"), 0);  // HTTP call
  task->ProcessShm();
  const ShmMirror m = task->Mirror();
  EXPECT_EQ(m.MethodCount, 1);
  EXPECT_EQ(m.SqlCount, 2);
  EXPECT_EQ(m.HttpcCount, 3);
  EXPECT_EQ(m.CurrentCount, 6U);
  EXPECT_EQ(m.ReqCount, 6U);
  pack::CounterPack1 pack;
  task->Process(pack);
  EXPECT_EQ(pack.ActiveStat, (std::vector<int16_t>{1, 2, 3, 0, 0}));
}

TEST_F(ShmSysvTest, IncrementsDuringCyclesCountedExactlyOnce) {
  auto task = NewTask();
  task->ProcessShm();
  const int k = 3000;
  const std::string path = PeerPath();
  const std::string key = std::to_string(key_);
  const std::string count = std::to_string(k);
  std::vector<char*> argv = {const_cast<char*>(path.c_str()), const_cast<char*>(key.c_str()),
                             const_cast<char*>("complete"), const_cast<char*>(count.c_str()),
                             nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  // Cycles run while the peer counts, then one last cycle after it ended.
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) task->ProcessShm();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  task->ProcessShm();
  pack::CounterPack1 pack;
  task->Process(pack);
  ASSERT_EQ(fx_.Sent().size(), 1U);
  const auto& tag = static_cast<const pack::TagCountPack&>(*fx_.Sent()[0]);
  EXPECT_EQ(tag.GetLong("tps_count"), k);
  EXPECT_EQ(tag.GetLong("req_count"), k);
  EXPECT_EQ(tag.GetLong("satisfied_count"), k);
}

TEST_F(ShmSysvTest, HeldSemaphoreTimesOutAndTouchesNothing) {
  auto task = NewTask();
  task->ProcessShm();
  const std::vector<unsigned char> before = Bytes(136);
  const std::string cmd = PeerPath() + " " + std::to_string(key_) + " hold 300";
  FILE* peer = popen(cmd.c_str(), "r");
  ASSERT_NE(peer, nullptr);
  char line[16] = {};
  ASSERT_NE(fgets(line, sizeof line, peer), nullptr);  // "held"
  const auto start = std::chrono::steady_clock::now();
  task->ProcessShm();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  EXPECT_EQ(Bytes(136), before);
  const auto lines = LinesWith("KX392");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("semaphore not taken within 100 ms"), std::string::npos);
  pclose(peer);
}

// A handler for SIGURG that does nothing, in place while this lives: delivered to a thread
// blocked in semtimedop, the signal ends the wait early with EINTR.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sigaction(SIGURG, &sa, &old_);
  }
  ~InterruptingSignal() { sigaction(SIGURG, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

// Signals handled by the waiting thread neither end its wait early nor stretch it: the lock is
// taken when released after a signal, and a lock never released is given up at the limit however
// many signals came.
TEST_F(ShmSysvTest, SignalsDuringTheSemaphoreWaitAreRidden) {
  InterruptingSignal handler;
  const key_t key = ShmKeyOf(key_);
  for (const bool released : {true, false}) {
    SCOPED_TRACE(released ? "released after a signal" : "never released");
    SysvShmAccess shm([](std::string_view, std::string_view) {}, released ? 10000 : 300);
    std::string reason;
    ASSERT_TRUE(shm.Open(key_, reason)) << reason;
    const int sem = semget(key, 1, 0);
    ASSERT_GE(sem, 0);
    sembuf hold{0, -1, 0};
    ASSERT_EQ(semop(sem, &hold, 1), 0);  // the test holds the lock

    std::atomic<bool> done{false};
    bool taken = false;
    std::string why;
    std::thread waiter([&] {
      taken = shm.Down(why);
      done.store(true);
    });
    const auto waiting = [&] { return semctl(sem, 0, GETNCNT) > 0; };
    const auto start = std::chrono::steady_clock::now();
    // Signals every 20 ms while the waiter waits, for 5 s at most.
    int signals = 0;
    while (!done.load() && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
      if (waiting()) {
        pthread_kill(waiter.native_handle(), SIGURG);
        ++signals;
        if (released && signals == 3) {
          // The waiter is back in its wait after the third signal; then the lock is let go.
          for (int i = 0; i < 1000 && !waiting() && !done.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          sembuf release{0, 1, 0};
          ASSERT_EQ(semop(sem, &release, 1), 0);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    waiter.join();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(signals, released ? 3 : 2);
    if (released) {
      EXPECT_TRUE(taken) << why;
      std::string up;
      EXPECT_TRUE(shm.Up(up)) << up;
    } else {
      EXPECT_FALSE(taken);
      EXPECT_EQ(why, "semaphore not taken within 300 ms");
      EXPECT_GE(waited, std::chrono::milliseconds(290));
      // Well before the signals stop: each signal did not start the wait over.
      EXPECT_LT(waited, std::chrono::seconds(4));
      sembuf release{0, 1, 0};
      ASSERT_EQ(semop(sem, &release, 1), 0);
    }
    shm.Detach();
    RemoveAll(key);
  }
}

TEST_F(ShmSysvTest, RemovedSegmentIsMadeAgain) {
  auto task = NewTask();
  task->ProcessShm();
  RemoveAll(ShmKeyOf(key_));
  task->ProcessShm();
  EXPECT_GE(shmget(ShmKeyOf(key_), 0, 0), 0);
  const int sem = semget(ShmKeyOf(key_), 1, 0);
  ASSERT_GE(sem, 0);
  EXPECT_EQ(semctl(sem, 0, GETVAL), 1);
  EXPECT_TRUE(LinesWith("KX392").empty());
}

// The kept attachment follows the key: whatever was removed or replaced between two cycles, the
// next cycle reads the record that the PHP processes now use, and the lock it takes is theirs.
TEST_F(ShmSysvTest, ReplacedObjectsAreFoundAgainByKey) {
  const key_t key = ShmKeyOf(key_);
  const auto make_segment = [key] { ASSERT_GE(shmget(key, 136, IPC_CREAT | 0660), 0); };
  const auto replace_semaphore = [key] {
    ASSERT_EQ(semctl(semget(key, 1, 0), 0, IPC_RMID), 0);
    const int sem = semget(key, 1, IPC_CREAT | 0660);
    SemArg one{};
    one.val = 1;
    ASSERT_EQ(semctl(sem, 0, SETVAL, one), 0);
  };
  const auto remove_segment = [key] { ASSERT_EQ(shmctl(shmget(key, 0, 0), IPC_RMID, nullptr), 0); };
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"semaphore", [&] { replace_semaphore(); }},
      {"segment", [&] { remove_segment(), make_segment(); }},
      {"both", [&] { remove_segment(), make_segment(), replace_semaphore(); }},
  };
  auto task = NewTask();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    task->ProcessShm();
    c.change();
    ASSERT_EQ(RunPeer(key_, "open 0 1"), 0);
    task->ProcessShm();
    EXPECT_EQ(task->Mirror().MethodCount, 1);
    EXPECT_TRUE(LinesWith("KX392").empty()) << LinesWith("KX392")[0];
    shmid_ds ds{};
    ASSERT_EQ(shmctl(shmget(key, 0, 0), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_nattch, 1U);
  }
}

// Another local user made the key's segment and semaphore first (open to everyone, the lock left
// at 0): the agent neither waits on the lock nor reads or writes the record, keeps the record's
// features off, and says so once; once the objects are gone it makes its own.
TEST_F(ShmSysvTest, SquattedObjectsAreRefusedAndLoggedOnce) {
  const std::optional<Spare> spare = SpareUser();
  if (geteuid() != 0 || !spare) GTEST_SKIP() << "needs root and user 65534";
  const key_t key = ShmKeyOf(key_);
  ASSERT_EQ(AsUser(spare->uid, spare->gid,
                   [key] {
                     const int shm = shmget(key, 136, IPC_CREAT | IPC_EXCL | 0666);
                     void* at = shm < 0 ? reinterpret_cast<void*>(-1) : shmat(shm, nullptr, 0);
                     if (at == reinterpret_cast<void*>(-1)) return false;
                     std::memset(at, 0x5A, 136);
                     shmdt(at);
                     return semget(key, 1, IPC_CREAT | IPC_EXCL | 0666) >= 0;  // value 0
                   }),
            0);
  const int sem = semget(key, 1, 0);
  auto task = NewTask();
  for (int i = 0; i < 5; ++i) task->ProcessShm();
  EXPECT_EQ(Bytes(136), std::vector<unsigned char>(136, 0x5A));
  EXPECT_EQ(semctl(sem, 0, GETVAL), 0);
  EXPECT_TRUE(task->Refused());
  pack::CounterPack1 pack;
  task->Process(pack);
  EXPECT_EQ(pack.ActiveStat, std::vector<int16_t>(5, 0));
  EXPECT_TRUE(fx_.Sent().empty());
  const auto lines = LinesWith("KX392");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("segment refused: owner uid 65534"), std::string::npos) << lines[0];

  // Only the semaphore is another user's, though given to root: its creator still counts.
  RemoveAll(key);
  ASSERT_EQ(AsUser(spare->uid, spare->gid,
                   [key] {
                     const int s = semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
                     semid_ds ds{};
                     SemArg arg{};
                     arg.buf = &ds;
                     if (s < 0 || semctl(s, 0, IPC_STAT, arg) != 0) return false;
                     ds.sem_perm.uid = 0;
                     return semctl(s, 0, IPC_SET, arg) == 0;
                   }),
            0);
  task->ProcessShm();
  EXPECT_TRUE(task->Refused());
  ASSERT_EQ(LinesWith("KX392").size(), 2U);
  EXPECT_NE(LinesWith("KX392")[1].find("semaphore refused: creator uid 65534"), std::string::npos);

  RemoveAll(key);
  task->ProcessShm();
  EXPECT_FALSE(task->Refused());
  EXPECT_EQ(semctl(semget(key, 1, 0), 0, GETVAL), 1);
  EXPECT_EQ(LinesWith("KX392").size(), 2U);
}

// A semaphore that a PHP process of the record's group made before the agent's first cycle is the
// record's lock: the agent uses it.
TEST_F(ShmSysvTest, SemaphoreOfARecordGroupMemberIsUsed) {
  const std::optional<Spare> spare = SpareUser();
  if (geteuid() != 0 || !spare) GTEST_SKIP() << "needs root and user 65534";
  UseKey([&](config::Config& c) { c.ShmGroup = spare->group; });
  const key_t key = ShmKeyOf(key_);
  ASSERT_EQ(AsUser(spare->uid, spare->gid,
                   [key] {
                     const int s = semget(key, 1, IPC_CREAT | IPC_EXCL | 0660);
                     SemArg arg{};
                     arg.val = 1;
                     return s >= 0 && semctl(s, 0, SETVAL, arg) == 0;
                   }),
            0);
  auto task = NewTask();
  task->ProcessShm();
  EXPECT_FALSE(task->Refused());
  EXPECT_TRUE(LinesWith("KX392").empty()) << LinesWith("KX392")[0];
  ShmRecord record;
  std::memcpy(&record, Bytes(136).data(), sizeof record);
  EXPECT_EQ(record.config & 1, 1U) << "the agent's switch words are in the record";
}

TEST_F(ShmSysvTest, ForeignSegmentLeftAlone) {
  const int shm = shmget(ShmKeyOf(key_), 4096, IPC_CREAT | 0600);
  ASSERT_GE(shm, 0);
  void* at = shmat(shm, nullptr, 0);
  std::memset(at, 0x5A, 4096);
  shmdt(at);
  NewTask()->ProcessShm();
  const std::vector<unsigned char> after = Bytes(4096);
  EXPECT_EQ(after, std::vector<unsigned char>(4096, 0x5A));
  const auto lines = LinesWith("KX392");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("4096 bytes"), std::string::npos);
}

}  // namespace
}  // namespace tarvek::agent::counter
