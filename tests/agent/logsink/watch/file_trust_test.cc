/*
 * Checks that a log file is opened only if nobody able to decide what its name leads to would
 * thereby expose something he cannot read himself. The large table builds a small directory tree
 * per case with chosen owners and modes, opens the name as a given agent identity and expects
 * either a descriptor or a reason for refusal. The other tests cover the wording of refusals, path
 * walking and system errors. Giving files away needs root, so the first two tests skip themselves
 * without it.
 */
#include "agent/logsink/watch/file_trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tarvek::agent::logsink::watch {
namespace {

// Another user, his group, and a group he is not in.
constexpr uid_t kOther = 65534;
constexpr gid_t kGroup = 65534;
constexpr gid_t kStranger = 65533;
constexpr uid_t kAgent = 4242;  // the agent's user where it does not run as root

// Passed to OpenWatchedFile as the answer to who is in which group, so the results do not depend
// on the accounts of the machine running the test.
bool OtherInGroup(uid_t uid, gid_t gid) { return uid == kOther && gid == kGroup; }

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};
// Only root can change names in such a directory, so it adds nobody who has to be able to read the
// file.
constexpr Owner kRootDir{0, 0, 0755};

class FileTrustTest : public ::testing::Test {
 protected:
  // mkdtemp writes the final name into the buffer it is given, hence the modifiable string. It
  // creates the directory with mode 0700; without the change to 0755 the other user could not
  // search base_, and cases that expect an opened file would be refused.
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "trust-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
  }
  void TearDown() override {
    // With an error code the removal reports failure without throwing out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }

  // Sets owner, group and mode (the mode after the owner: chown clears the set-id bits).
  static void Give(const std::string& path, const Owner& o) {
    ASSERT_EQ(::chown(path.c_str(), o.uid, o.gid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), o.mode), 0) << path;
  }
  // A failed ASSERT leaves only the helper it is in; the calling test records the failure and goes
  // on.
  static void MakeDir(const std::string& path, const Owner& o) {
    ASSERT_TRUE(std::filesystem::create_directory(path)) << path;
    Give(path, o);
  }
  static void MakeFile(const std::string& path, const Owner& o) {
    // The unnamed stream is closed at the end of this statement, so the text is in the file before
    // owner and mode change.
    std::ofstream(path) << "secret line\n";
    Give(path, o);
  }

  std::string base_;
};

// Those who count are the owners of directories and links on the way, the group of a
// group-writable directory, and everybody for a world-writable one; root and the agent itself are
// exempt. In his own directory, user 65534 passes for root's 0640 file of group 65534 through the
// group bits. With group 65533 he falls to the last digit, 0, and the file is refused.
TEST_F(FileTrustTest, OpensOnlyWhatEveryOtherWriterCouldReadHimself) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  // kName puts the file itself under the watched name, kLink a symbolic link to it, and kHardLink
  // a second name of the same file.
  enum class Via { kName, kLink, kHardLink };
  struct Case {
    const char* name;
    Owner dir;   // base/a/w, holding the watched name app.log
    Owner file;  // the file the name leads to
    Via via = Via::kName;
    // For links: the target ("a/w/..." in the watched directory, "t/..." in a root-owned
    // directory open to all, "p/..." in a root-only one), and the link's owner.
    const char* target = "";
    uid_t link_uid = 0;
    bool opened = false;
    Owner ancestor = kRootDir;  // base/a
    // The fields are filled by position, so a case that sets self must also spell out ancestor,
    // even when it is kRootDir.
    AgentIdentity self = {0, 0};
  };
  // In a sticky directory only the owner of the file, the owner of the directory or root can
  // replace an entry, so a root file there counts as root's own choice. That no longer holds once
  // the file has a second name, since someone else may have added it; hence the refusal of the
  // hard link with the same owner and modes.
  const std::vector<Case> cases = {
      // Directories nobody else can write.
      {"an application's 0640 log in a root-owned directory",
       kRootDir,
       {kOther, kGroup, 0640},
       Via::kName,
       "",
       0,
       true},
      {"root's 0600 file in a root-owned directory",
       kRootDir,
       {0, 0, 0600},
       Via::kName,
       "",
       0,
       true},
      // A directory the other user owns.
      {"his own 0640 log", {kOther, kGroup, 0755}, {kOther, kGroup, 0640}, Via::kName, "", 0, true},
      {"root's 0600 file under a name of his",
       {kOther, kGroup, 0755},
       {0, 0, 0600},
       Via::kName,
       "",
       0,
       false},
      {"root's 0644 file", {kOther, kGroup, 0755}, {0, 0, 0644}, Via::kName, "", 0, true},
      {"root's 0640 file of his group",
       {kOther, kGroup, 0755},
       {0, kGroup, 0640},
       Via::kName,
       "",
       0,
       true},
      {"root's 0640 file of a group he is not in",
       {kOther, kGroup, 0755},
       {0, kStranger, 0640},
       Via::kName,
       "",
       0,
       false},
      {"his directory without its write bit (he may chmod it)",
       {kOther, kGroup, 0555},
       {0, 0, 0600},
       Via::kName,
       "",
       0,
       false},
      {"a root-owned directory inside his",
       kRootDir,
       {0, 0, 0600},
       Via::kName,
       "",
       0,
       false,
       {kOther, kGroup, 0755}},
      // A directory his group may write.
      {"group-writable, the file readable by the group",
       {0, kGroup, 0775},
       {0, kGroup, 0640},
       Via::kName,
       "",
       0,
       true},
      {"group-writable, the file of root's group",
       {0, kGroup, 0775},
       {0, 0, 0640},
       Via::kName,
       "",
       0,
       false},
      {"group-writable, the file readable by everybody",
       {0, kGroup, 0775},
       {0, 0, 0644},
       Via::kName,
       "",
       0,
       true},
      // Directories everybody may write.
      {"world-writable, a 0640 file",
       {0, 0, 0777},
       {kOther, kGroup, 0640},
       Via::kName,
       "",
       0,
       false},
      {"world-writable, a 0644 file", {0, 0, 0777}, {0, 0, 0644}, Via::kName, "", 0, true},
      {"sticky, root's 0600 file (only root may replace it)",
       {0, 0, 01777},
       {0, 0, 0600},
       Via::kName,
       "",
       0,
       true},
      {"sticky, his own 0600 file", {0, 0, 01777}, {kOther, kGroup, 0600}, Via::kName, "", 0, true},
      {"sticky, a second name of root's 0600 file",
       {0, 0, 01777},
       {0, 0, 0600},
       Via::kHardLink,
       "t/target.log",
       0,
       false},
      // Symbolic links.
      {"his `current` link to his own 0640 log",
       {kOther, kGroup, 0755},
       {kOther, kGroup, 0640},
       Via::kLink,
       "a/w/dated.log",
       kOther,
       true},
      {"root's link in his directory to root's 0600 file",
       {kOther, kGroup, 0755},
       {0, 0, 0600},
       Via::kLink,
       "t/target.log",
       0,
       false},
      {"his link in a root-owned directory to root's 0600 file",
       kRootDir,
       {0, 0, 0600},
       Via::kLink,
       "t/target.log",
       kOther,
       false},
      {"root's link in a root-owned directory to root's 0600 file",
       kRootDir,
       {0, 0, 0600},
       Via::kLink,
       "t/target.log",
       0,
       true},
      {"a link in his directory to a 0644 file in a root-only directory",
       {kOther, kGroup, 0755},
       {0, 0, 0644},
       Via::kLink,
       "p/target.log",
       0,
       false},
      // The agent not running as root: its own user and group are trusted, nobody else's.
      {"the agent's 0600 file in its own directory",
       {kAgent, kAgent, 0755},
       {kAgent, kAgent, 0600},
       Via::kName,
       "",
       0,
       true,
       kRootDir,
       {kAgent, kAgent}},
      {"the agent's 0600 file in a directory its group may write",
       {0, kAgent, 0775},
       {kAgent, kAgent, 0600},
       Via::kName,
       "",
       0,
       true,
       kRootDir,
       {kAgent, kAgent}},
      {"the agent's 0600 file in his directory",
       {kOther, kGroup, 0755},
       {kAgent, kAgent, 0600},
       Via::kName,
       "",
       0,
       false,
       kRootDir,
       {kAgent, kAgent}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A numbered tree per case keeps names and owners of one case out of the next.
    const std::string root = base_ + "/" + std::to_string(n++);
    MakeDir(root, kRootDir);
    MakeDir(root + "/t", kRootDir);
    // Nobody but root can search p, so even a 0644 file inside is out of the other user's reach.
    MakeDir(root + "/p", {0, 0, 0700});
    MakeDir(root + "/a", c.ancestor);
    MakeDir(root + "/a/w", c.dir);
    const std::string name = root + "/a/w/app.log";
    // With kName the target is the watched name itself; otherwise the file is made elsewhere and
    // the watched name is added afterwards, as a hard link needs an existing file.
    const std::string target = c.via == Via::kName ? name : root + "/" + c.target;
    MakeFile(target, c.file);
    if (c.via == Via::kLink) {
      // A relative link: within the directory, or through "..".
      const std::string t = c.target;
      // The link text is resolved from a/w, where the link lies. "a/w/dated.log" loses its first 4
      // characters and becomes "dated.log"; "t/target.log" becomes "../../t/target.log", which
      // climbs to the root of the tree first.
      const std::string text = t.rfind("a/w/", 0) == 0 ? t.substr(4) : "../../" + t;
      ASSERT_EQ(::symlink(text.c_str(), name.c_str()), 0);
      // lchown changes the link itself; chown would follow it and give away the target.
      ASSERT_EQ(::lchown(name.c_str(), c.link_uid, c.link_uid), 0);
    } else if (c.via == Via::kHardLink) {
      ASSERT_EQ(::link(target.c_str(), name.c_str()), 0);
    }

    const WatchedFile got = OpenWatchedFile(name, c.self, OtherInGroup);
    // A refusal is not a system error: error stays 0, not_regular stays false, and the reason is
    // found in refused alone.
    EXPECT_EQ(got.error, 0);
    EXPECT_FALSE(got.not_regular);
    EXPECT_EQ(got.fd.get() >= 0, c.opened) << got.refused;
    EXPECT_EQ(got.refused.empty(), c.opened);
    if (c.opened) {
      char buf[64] = {};
      // The read takes place while the arguments are evaluated, so buf is filled before the string
      // is made from it.
      EXPECT_EQ(std::string(buf, static_cast<size_t>(::read(got.fd.get(), buf, sizeof buf))),
                "secret line\n");
    }
  }
}

TEST_F(FileTrustTest, RefusalNamesWhoCouldHavePutTheFileThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  const std::string w = base_ + "/w";
  MakeDir(w, {kOther, kGroup, 0755});
  MakeDir(base_ + "/p", {0, 0, 0700});
  // The file's own mode would let anybody read it, so only the 0700 directory above it can cause
  // the refusal, and the message has to name p and not shadow.
  MakeFile(base_ + "/p/shadow", {0, 0, 0644});
  MakeFile(base_ + "/root-only", {0, 0, 0600});
  // The links are created by root here, so the blame on user 65534 comes from his owning w and not
  // from a link of his. One link is absolute and the other climbs with "..", which covers both
  // ways of going on from a link.
  ASSERT_EQ(::symlink((base_ + "/root-only").c_str(), (w + "/app.log").c_str()), 0);
  ASSERT_EQ(::symlink("../p/shadow", (w + "/deep.log").c_str()), 0);
  EXPECT_EQ(OpenWatchedFile(w + "/app.log", {}, OtherInGroup).refused,
            "user 65534 owns " + w + " and cannot read " + base_ + "/root-only");
  EXPECT_EQ(OpenWatchedFile(w + "/deep.log", {}, OtherInGroup).refused,
            "user 65534 owns " + w + " and cannot search " + base_ + "/p");
}

// Everything here belongs to the user running the test, so no root is needed and the default
// identity and group lookup are used.
TEST_F(FileTrustTest, WalksRelativePathsAndReportsWhatIsNotAFile) {
  std::ofstream(base_ + "/app.log") << "line\n";
  ASSERT_EQ(::symlink("loop2", (base_ + "/loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", (base_ + "/loop2").c_str()), 0);
  ASSERT_EQ(::symlink("gone", (base_ + "/dangling").c_str()), 0);
  // A blocking open for reading would wait for a writer that never comes, so the call has to
  // recognize the pipe without waiting.
  ASSERT_EQ(::mkfifo((base_ + "/pipe").c_str(), 0600), 0);

  struct Case {
    std::string path;
    int error;
    bool not_regular;
  };
  // The path is walked part by part and not shortened as text: x does not exist, so x/../app.log
  // gives ENOENT although dropping "x/.." would lead to a real file. A pipe or a directory is
  // reported through not_regular with error 0.
  const std::vector<Case> cases = {
      {base_ + "/./app.log", 0, false},
      {base_ + "/x/../app.log", ENOENT, false},
      {base_ + "/../" + std::filesystem::path(base_).filename().string() + "/app.log", 0, false},
      {base_ + "/loop1", ELOOP, false},
      {base_ + "/dangling", ENOENT, false},
      {base_ + "/app.log/x", ENOTDIR, false},
      {base_ + "/pipe", 0, true},
      {base_, 0, true},
      {"", ENOENT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const WatchedFile got = OpenWatchedFile(c.path);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.not_regular, c.not_regular);
    EXPECT_EQ(got.fd.get() >= 0, c.error == 0 && !c.not_regular);
  }

  // A relative name starts at the working directory.
  const std::filesystem::path cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is put back right after the call and
  // before the check.
  std::filesystem::current_path(base_);
  const WatchedFile relative = OpenWatchedFile("app.log");
  std::filesystem::current_path(cwd);
  EXPECT_GE(relative.fd.get(), 0);
}

}  // namespace
}  // namespace tarvek::agent::logsink::watch
