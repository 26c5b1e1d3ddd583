#include "agent/counter/shm_sysv.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/counter/task_active_stat_shm.h"
#include "common/lang/pack/tag_count_pack.h"
#include "tests/agent/counter/counter_task_fixture.h"
#include "tests/testing/source_tree.h"

namespace tarvek::agent::counter {
namespace {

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
  task->processShm();
  const key_t key = ShmKeyOf(key_);
  shmid_ds ds{};
  ASSERT_EQ(shmctl(shmget(key, 0, 0), IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_segsz, 136U);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0660U);
  EXPECT_EQ(ds.shm_perm.gid, getegid());
  EXPECT_EQ(ds.shm_nattch, 0U);  // detached after the cycle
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
  NewTask()->processShm();
  shmid_ds ds{};
  ASSERT_EQ(shmctl(shmget(ShmKeyOf(key_), 0, 0), IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0600U);
  RemoveAll(ShmKeyOf(key_));

  UseKey([](config::Config& c) {
    c.ShmMode = "0968";
    c.ShmGroup = "no-such-group-for-shm";
  });
  auto task = NewTask();
  task->processShm();
  task->processShm();
  ASSERT_EQ(shmctl(shmget(ShmKeyOf(key_), 0, 0), IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0660U);
  EXPECT_EQ(ds.shm_perm.gid, getegid());
  EXPECT_EQ(LinesWith("KX392").size(), 2U);  // one for the mode, one for the group
}

TEST_F(ShmSysvTest, PeerRequestsShowInMirrorAndPackOrder) {
  auto task = NewTask();
  task->processShm();
  ASSERT_EQ(RunPeer(key_, "open 0 1"), 0);  // running
  ASSERT_EQ(RunPeer(key_, "open 2 2"), 0);  // SQL
  ASSERT_EQ(RunPeer(key_, "open 1 3"), 0);  // HTTP call
  task->processShm();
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
  task->processShm();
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
  while (waitpid(pid, &status, WNOHANG) == 0) task->processShm();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  task->processShm();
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
  task->processShm();
  const std::vector<unsigned char> before = Bytes(136);
  const std::string cmd = PeerPath() + " " + std::to_string(key_) + " hold 300";
  FILE* peer = popen(cmd.c_str(), "r");
  ASSERT_NE(peer, nullptr);
  char line[16] = {};
  ASSERT_NE(fgets(line, sizeof line, peer), nullptr);  // "held"
  const auto start = std::chrono::steady_clock::now();
  task->processShm();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  EXPECT_EQ(Bytes(136), before);
  const auto lines = LinesWith("KX392");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("semaphore not taken within 100 ms"), std::string::npos);
  pclose(peer);
}

TEST_F(ShmSysvTest, RemovedSegmentIsMadeAgain) {
  auto task = NewTask();
  task->processShm();
  RemoveAll(ShmKeyOf(key_));
  task->processShm();
  EXPECT_GE(shmget(ShmKeyOf(key_), 0, 0), 0);
  const int sem = semget(ShmKeyOf(key_), 1, 0);
  ASSERT_GE(sem, 0);
  EXPECT_EQ(semctl(sem, 0, GETVAL), 1);
  EXPECT_TRUE(LinesWith("KX392").empty());
}

TEST_F(ShmSysvTest, ForeignSegmentLeftAlone) {
  const int shm = shmget(ShmKeyOf(key_), 4096, IPC_CREAT | 0600);
  ASSERT_GE(shm, 0);
  void* at = shmat(shm, nullptr, 0);
  std::memset(at, 0x5A, 4096);
  shmdt(at);
  NewTask()->processShm();
  const std::vector<unsigned char> after = Bytes(4096);
  EXPECT_EQ(after, std::vector<unsigned char>(4096, 0x5A));
  const auto lines = LinesWith("KX392");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("4096 bytes"), std::string::npos);
}

}  // namespace
}  // namespace tarvek::agent::counter
