/*
 * Runs container ID discovery against files planted in a temporary directory, so a source can be
 * valid, malformed or absent at will. The first tests call one loader at a time and compare Get()
 * with an ID and its hash. Later ones run the whole chain of conf file, cgroup and mountinfo, then
 * the retry turn and its background task on a manual clock. The tests outside the fixture cover
 * the conf directory lookup and the writing of container.conf, both steered by environment
 * variables.
 */
#include "agent/kube/container.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "common/base/fault.h"
#include "common/util/dateutil/clock.h"
#include "common/util/hash/hash.h"
#include "tests/agent/config/config_test_env.h"

namespace tarvek::agent::kube {
namespace {

using config::config_test::ReadText;
using config::config_test::ScopedEnv;
using config::config_test::TempDir;
using config::config_test::WriteText;

// A client over files of a temporary directory: "container.conf", "cgroup" and "mountinfo".
class ContainerFixture : public ::testing::Test {
 protected:
  // The clock is passed by address and the paths lie in dir_, so a client built from these options
  // must not outlive the fixture. Tests that need the retries to end replace the shutdown callback
  // before they build the client.
  ContainerClient::Options Options() {
    ContainerClient::Options o;
    o.conf_dir = dir_.path();
    o.cgroup_path = dir_.File("cgroup");
    o.mountinfo_path = dir_.File("mountinfo");
    o.clock = &clock_;
    o.shutdown = [] { return false; };
    return o;
  }
  void Conf(const std::string& text) { WriteText(dir_.File("container.conf"), text); }

  // No ID goes with key 0, not with the hash of an empty string, so key 0 can stand for "no
  // container known".
  static ContainerInfo Expect(const std::string& id) {
    return {id, id.empty() ? 0 : hash::HashStr(id)};
  }

  TempDir dir_;
  // The start value 1000 is the base for the elapsed time checked in the retry task test.
  dateutil::ManualClock clock_{1000};
};

void ExpectInfo(const ContainerInfo& got, const ContainerInfo& want) {
  EXPECT_EQ(got.id, want.id);
  EXPECT_EQ(got.key, want.key);
}

// In the mixed case the commented line, the blank one, the bare name, the foreign key and the
// three-letter ID are passed over in turn; first1234 is then taken and second1234 does not replace
// it.
TEST_F(ContainerFixture, ContainerFileLines) {
  // One byte over 64 KiB: 65537 characters end the reading, so the valid line behind them is lost.
  // The last case has exactly 65536, which only costs that one line.
  const std::string long_line(64 * 1024 + 1, 'a');
  struct Case {
    const char* name;
    std::string text;
    std::string id;
  } cases[] = {
      {"blanks around the equals sign", "  container_id = 3f4e5d6c7b8a  \n", "3f4e5d6c7b8a"},
      {"capital ID ignored", "containerID=3f4e5d6c7b8a\n", ""},
      {"id with a dash ignored", "containerId=3f4e-5d6c7b8a\n", ""},
      {"five characters too short", "containerid=abcde\n", ""},
      {"comments, blanks and lines without = skipped; first accepted wins",
       "# containerId=commented1\n\ncontainerId\nother=abcdefgh\ncontainerid=abc\n"
       "containerId=first1234\ncontainer_id=second1234\n",
       "first1234"},
      {"last line without a line feed", "container_id=lastline99", "lastline99"},
      {"value split at the first =", "container_id=abc=def12\n", "abc=def12"},
      {"a too long line stops the reading", long_line + "\ncontainer_id=afterlong1\n", ""},
      {"a long line within the limit is skipped",
       std::string(64 * 1024, 'b') + "\ncontainer_id=afterlong2\n", "afterlong2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conf(c.text);
    ContainerClient client(Options());
    client.LoadContainerConf();
    ExpectInfo(client.Get(), Expect(c.id));
  }
}

// One client lives through all three loads, because what counts is the effect of a later load on
// an ID already held.
TEST_F(ContainerFixture, ContainerFileClearsOnlyWhenPresent) {
  ContainerClient client(Options());
  Conf("container_id=abcdef123\n");
  client.LoadContainerConf();
  ExpectInfo(client.Get(), Expect("abcdef123"));

  // A missing file leaves the values as they are.
  std::filesystem::remove(dir_.File("container.conf"));
  client.LoadContainerConf();
  ExpectInfo(client.Get(), Expect("abcdef123"));

  // A file without an accepted line clears them.
  Conf("# nothing\n");
  client.LoadContainerConf();
  ExpectInfo(client.Get(), Expect(""));
}

// Anything but a regular file under the name is taken as no file: a link is never followed.
TEST_F(ContainerFixture, ContainerFileOtherThanARegularFileIsTakenAsAbsent) {
  // A valid ID different from abcdef123, so a loader that followed the link would show it in
  // either client.
  WriteText(dir_.File("target"), "container_id=fromtarget1\n");
  const std::string conf = dir_.File("container.conf");
  // Each entry needs the conf name to be free when it runs. They return void because the ASSERT in
  // the last one requires it.
  const std::function<void()> plants[] = {
      [&] { std::filesystem::create_symlink(dir_.File("target"), conf); },
      [&] { std::filesystem::create_directory(conf); },
      [&] { ASSERT_EQ(::mkfifo(conf.c_str(), 0600), 0); },  // and no wait for a writer
  };
  for (const auto& plant : plants) {
    // This client holds an ID before the object is planted and has to keep it; the fresh one below
    // has none and must not gain one.
    ContainerClient client(Options());
    Conf("container_id=abcdef123\n");
    client.LoadContainerConf();
    std::filesystem::remove(conf);
    plant();
    client.LoadContainerConf();
    ExpectInfo(client.Get(), Expect("abcdef123"));  // as with a missing file: kept
    ContainerClient fresh(Options());
    fresh.LoadContainerConf();
    ExpectInfo(fresh.Get(), Expect(""));
    // Frees the name for the next round. With the link still there, a plain open for writing in
    // Conf would go through it into the target.
    std::filesystem::remove(conf);
  }
}

TEST_F(ContainerFixture, CGroupLines) {
  struct Case {
    const char* text;
    const char* id;
  } cases[] = {
      {"0::/system.slice/docker-3f4e5d6c7b8a9f.scope\n", "3f4e5d6c7b8a9f"},
      {"12:memory:/docker/3f4e5d6c7b8a9f\n", "3f4e5d6c7b8a9f"},
      {"0::/\n12:memory:/docker/abcdef0123\n", "abcdef0123"},
      {"0::/kubepods/pod1/cri-containerd-0123456789ab.scope.scope\n", "0123456789ab"},
      {"no-slash-abcdefgh:xyz1234\n", "xyz1234"},
      {"0::/\n\n", ""},
      {"0::/init.scope\n", ""},  // "init" is too short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteText(dir_.File("cgroup"), c.text);
    ContainerClient client(Options());
    client.LoadFromCGroup();
    ExpectInfo(client.Get(), Expect(c.id));
  }
}

// The ID is the path part right after /kubelet/pods/. A pod UID with dashes is turned down, while
// 32 hex digits without them pass, also on a later line. When the marker occurs twice in a line
// the first one counts, so abcdefgh wins over the longer zzzzzzzzz.
TEST_F(ContainerFixture, MountinfoLines) {
  const std::string pod32 = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string text;
    std::string id;
  } cases[] = {
      {"1 2 0:1 / /etc/hosts rw - ext4 /var/lib/kubelet/pods/"
       "6d1c2b3a-0f4e-11ee-9a1b-0242ac120002/etc-hosts rw\n",
       ""},
      {"1 2 0:1 / /x rw - ext4 /dev/sda1 rw\n1 2 0:1 / /etc/hosts rw - ext4 "
       "/var/lib/kubelet/pods/" +
           pod32 + "/volumes rw\n",
       pod32},
      {"a /kubelet/pods/abcdefgh/kubelet/pods/zzzzzzzzz/b\n", "abcdefgh"},
      {"a /kubelet/pods/abc/x\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteText(dir_.File("mountinfo"), c.text);
    ContainerClient client(Options());
    client.LoadFromMountinfo();
    ExpectInfo(client.Get(), Expect(c.id));
  }
}

// The blocks depend on their order: they share one directory, and each spoils or deletes the
// source that won before, so the next in the chain has to take over.
TEST_F(ContainerFixture, FirstDiscoveryOrder) {
  WriteText(dir_.File("cgroup"), "0::/docker/cgroupid123\n");
  WriteText(dir_.File("mountinfo"), "x /kubelet/pods/mountid123/volumes\n");
  {
    Conf("container_id=fileid1234\n");
    ContainerClient client(Options());
    client.LoadContainerId();
    ExpectInfo(client.Get(), Expect("fileid1234"));
  }
  {
    Conf("container_id=bad-id-here\n");  // present without an accepted line: cgroup next
    ContainerClient client(Options());
    client.LoadContainerId();
    ExpectInfo(client.Get(), Expect("cgroupid123"));
  }
  {
    // The rejected container.conf of the block before is still in place, so mountinfo is reached
    // past one unusable source and one missing source.
    std::filesystem::remove(dir_.File("cgroup"));
    ContainerClient client(Options());
    client.LoadContainerId();
    ExpectInfo(client.Get(), Expect("mountid123"));
  }
  {
    std::filesystem::remove(dir_.File("mountinfo"));
    ContainerClient client(Options());
    client.LoadContainerId();
    ExpectInfo(client.Get(), Expect(""));
  }
}

// The result of RetryTurn only says whether to go on. It stays true when nothing was found and
// also when a key is already known; the shutdown callback is what turns it false.
TEST_F(ContainerFixture, RetryTurnRereadsOnlyTheFileWhileNoKey) {
  bool shutdown = false;
  ContainerClient::Options o = Options();
  o.shutdown = [&] { return shutdown; };
  ContainerClient client(o);
  client.LoadContainerId();
  ExpectInfo(client.Get(), Expect(""));

  WriteText(dir_.File("cgroup"), "0::/docker/cgroupid123\n");
  EXPECT_TRUE(client.RetryTurn());
  ExpectInfo(client.Get(), Expect(""));  // the cgroup is not looked at again

  Conf("container_id=latefile123\n");
  EXPECT_TRUE(client.RetryTurn());
  ExpectInfo(client.Get(), Expect("latefile123"));

  Conf("container_id=changed1234\n");  // once a key is known it is kept
  EXPECT_TRUE(client.RetryTurn());
  ExpectInfo(client.Get(), Expect("latefile123"));

  shutdown = true;
  EXPECT_FALSE(client.RetryTurn());
}

// The shutdown callback steps the task along. The first call finds no conf file, the second writes
// it before letting the task go on, so the read that follows finds it, and the third tells the
// task to leave.
TEST_F(ContainerFixture, ConcurrentRetryTaskPicksUpLateFileAndLeavesOnShutdown) {
  std::atomic<int> turns{0};
  // Set on the task's thread without a lock and read only after Stop(), so the test relies on
  // Stop() having waited for the task.
  std::string thread_name;
  ContainerClient::Options o = Options();
  o.shutdown = [&] {
    // Linux thread names have at most 15 characters and a terminating zero.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread_name = name;
    const int turn = ++turns;
    if (turn == 2) Conf("container_id=writtenlater\n");
    // Stays true after the third call, so a surplus call would show as a count above 3 and not
    // keep the task alive.
    return turn >= 3;
  };
  ContainerClient client(o);
  client.Start();
  client.Start();  // a second start does nothing
  // The task pauses on the manual clock, so its three turns pass at once.
  for (int i = 0; i < 2000 && turns.load() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  client.Stop();
  // A second task from the repeated Start() would make calls of its own on the same counter and
  // push it past 3.
  EXPECT_EQ(turns.load(), 3);
  EXPECT_EQ(thread_name, "kubeclient");
  ExpectInfo(client.Get(), Expect("writtenlater"));
  // Two pauses of 3000 separate three turns, so the clock must have reached at least 7000.
  EXPECT_GE(clock_.SystemNow(), 1000 + 2 * 3000);
}

// An empty TARVEK_CONTAINER_CONF_PATH counts as unset and lets TARVEK_HOME decide; with neither,
// the working directory is used.
TEST(ContainerConf, DirectoryFromEnvironment) {
  ScopedEnv env;
  env.Set("TARVEK_CONTAINER_CONF_PATH", "/conf/path");
  env.Set("TARVEK_HOME", "/home/tarvek");
  EXPECT_EQ(ContainerConfDir(), "/conf/path");
  env.Set("TARVEK_CONTAINER_CONF_PATH", "");
  EXPECT_EQ(ContainerConfDir(), "/home/tarvek");
  env.Unset("TARVEK_HOME");
  EXPECT_EQ(ContainerConfDir(), ".");
}

// Neither a nor b exists beforehand, so the first call has to create both levels. The second call
// writes a shorter ID: if the old text were not cut off, its tail would follow abc.
TEST(ContainerConf, CreateWritesFileAndDirectories) {
  TempDir dir;
  ScopedEnv env;
  const std::string target = dir.path() + "/a/b";
  env.Set("TARVEK_CONTAINER_CONF_PATH", target);
  // With a usual mask such as 022, a requested 0777 would also end up as 0755. Mask 0 removes
  // nothing, so the checks see the modes the code itself settles on. The mask belongs to the whole
  // process and is put back right after the calls.
  const mode_t mask = ::umask(0);  // the modes do not depend on the mask
  CreateContainerConf("3f4e5d6c7b8a");
  CreateContainerConf("abc");  // replaces the file (a shorter text); not checked here
  ::umask(mask);

  EXPECT_EQ(ReadText(target + "/container.conf"), "container_id=abc\n");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((dir.path() + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((target + "/container.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The loader ignores a three-letter id.
  dateutil::ManualClock clock;
  ContainerClient::Options o;
  o.conf_dir = target;
  // Nothing has this name, so neither fallback can supply an ID and the key depends on
  // container.conf alone.
  o.cgroup_path = dir.File("none");
  o.mountinfo_path = dir.File("none");
  o.clock = &clock;
  o.shutdown = [] { return false; };
  ContainerClient client(o);
  client.LoadContainerId();
  EXPECT_EQ(client.Get().key, 0);
}

// The whole fault text is compared, so wording and paths are part of what callers can rely on.
// ADD_FAILURE records a call that returns normally and lets the remaining checks run.
TEST(ContainerConf, CreateFailures) {
  TempDir dir;
  ScopedEnv env;
  WriteText(dir.File("plain"), "x");
  // A regular file cannot be a parent directory. The message gives the directory wanted and then
  // the part where mkdir stopped, which is plain and not sub.
  const std::string under_file = dir.path() + "/plain/sub";
  env.Set("TARVEK_CONTAINER_CONF_PATH", under_file);
  try {
    CreateContainerConf("abcdef");
    ADD_FAILURE() << "no fault";
  } catch (const Fault& fault) {
    EXPECT_EQ(std::string(fault.what()), "failed to create directory " + under_file + ": mkdir " +
                                             dir.path() + "/plain: not a directory");
  }

  // Anything but a regular file under the name is refused; a link's target stays as it was.
  std::filesystem::create_directories(dir.path() + "/d/container.conf");
  std::filesystem::create_directories(dir.path() + "/l");
  // Text and mode both differ from what CreateContainerConf leaves behind, a container_id line and
  // 0644, so a write or a chmod through the link would show in the final checks.
  WriteText(dir.File("target"), "precious\n");
  ::chmod(dir.File("target").c_str(), 0600);
  std::filesystem::create_symlink(dir.File("target"), dir.path() + "/l/container.conf");
  for (const auto& [sub, kind] :
       {std::pair{"/d", "a directory"}, std::pair{"/l", "a symbolic link"}}) {
    env.Set("TARVEK_CONTAINER_CONF_PATH", dir.path() + sub);
    try {
      CreateContainerConf("abcdef");
      ADD_FAILURE() << "no fault";
    } catch (const Fault& fault) {
      EXPECT_EQ(std::string(fault.what()), "failed to write container.conf: refused " + dir.path() +
                                               sub + "/container.conf: " + kind +
                                               ", not a regular file");
    }
  }
  EXPECT_EQ(ReadText(dir.File("target")), "precious\n");
  struct stat st;
  ASSERT_EQ(::stat(dir.File("target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace tarvek::agent::kube
