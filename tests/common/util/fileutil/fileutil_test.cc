/*
 * Exercises bounded reading, file replacement with a backup, guarded opening and directory
 * creation against a real file system. The fixture gives each test its own temporary directory and
 * removes it afterwards, so tests share no files. Replacement is checked by contents, by
 * permissions and by a listing of the directory, which exposes leftover temporary files. Failing
 * rename functions are passed in to stop a replacement at a chosen step. An operation that returns
 * an optional error has succeeded when the result is empty.
 */
#include "common/util/fileutil/fileutil.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarvek::fileutil {
namespace {

using ::testing::StartsWith;

class FileUtilTest : public ::testing::Test {
 protected:
  FileUtilTest() {
    // mkdtemp overwrites the X characters in place, so the pattern has to be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "fileutil-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  ~FileUtilTest() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string Write(const std::string& name, const std::string& contents) const {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned.
    std::ofstream(Path(name), std::ios::binary) << contents;
    return Path(name);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Names in the directory, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order; sorting makes the result comparable with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

TEST_F(FileUtilTest, ReadFileStopsAtMaximum) {
  std::string contents(10000, '\0');
  // Multiplying by 7 runs through all 256 byte values, zero included, before repeating, so text
  // handling or shifted data would show in the comparison.
  for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i * 7);
  const std::string path = Write("data", contents);
  // The limits lie below, at and above the file size, and on both sides of 4096. A limit of zero
  // or less is no error and reads nothing.
  const struct {
    int64_t maximum;
    size_t want;
  } cases[] = {{5000, 5000},   {4096, 4096}, {4097, 4097}, {10000, 10000},
               {20000, 10000}, {1, 1},       {0, 0},       {-1, 0}};
  for (const auto& c : cases) {
    const ReadFileResult r = ReadFile(path, c.maximum);
    EXPECT_FALSE(r.error) << c.maximum;
    EXPECT_EQ(r.count, static_cast<int64_t>(c.want)) << c.maximum;
    EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.end()), contents.substr(0, c.want)) << c.maximum;
  }
}

TEST_F(FileUtilTest, ReadFileOfEmptyAndMissingFiles) {
  const ReadFileResult empty = ReadFile(Write("empty", ""), 100);
  EXPECT_FALSE(empty.error);
  EXPECT_EQ(empty.count, 0);
  EXPECT_TRUE(empty.bytes.empty());

  const ReadFileResult missing = ReadFile(Path("missing"), 100);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->message, "open " + Path("missing") + ": no such file or directory");
  // Comparing with std::errc checks the cause by meaning, apart from the wording of the message.
  EXPECT_EQ(missing.error->cause, std::errc::no_such_file_or_directory);
  EXPECT_EQ(missing.count, 0);
}

TEST_F(FileUtilTest, ReplaceCreatesNewFileWithoutBackup) {
  const std::string path = Path("conf");
  EXPECT_FALSE(ReplaceFileWithOldBackup(path, "a=1\n"));
  EXPECT_EQ(Read(path), "a=1\n");
  // No conf.old appears, since there was nothing to back up, and no temporary file remains.
  EXPECT_EQ(Names(), std::vector<std::string>{"conf"});
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileUtilTest, ReplaceKeepsPreviousContentsAsBackup) {
  const std::string path = Write("conf", "old\n");
  // An earlier backup is replaced: after the call conf.old holds "old", and "older" is gone.
  Write("conf.old", "older\n");
  ::chmod(path.c_str(), 0644);
  EXPECT_FALSE(ReplaceFileWithOldBackup(path, "new\n"));
  EXPECT_EQ(Read(path), "new\n");
  EXPECT_EQ(Read(path + ".old"), "old\n");
  EXPECT_EQ(Names(), (std::vector<std::string>{"conf", "conf.old"}));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the new file's permissions, not the old file's
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  // The length test must come first: with a shorter text the subtraction would wrap and substr
  // would throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Rename steps that fail, with EIO, only for the move of the temporary file into place, or only
// for the move of the old file to its backup name.
int FailFinalRename(const char* from, const char* to) {
  // Other moves, such as one to or from the backup name, still reach the real rename.
  if (!EndsWith(from, ".tmp")) return ::rename(from, to);
  errno = EIO;
  return -1;
}
// Matches on the destination, so the move of the temporary file into place would still work if it
// were attempted.
int FailBackupRename(const char* from, const char* to) {
  if (!EndsWith(to, ".old")) return ::rename(from, to);
  errno = EIO;
  return -1;
}

TEST_F(FileUtilTest, FailedFinalRenameKeepsOldFileInPlace) {
  const std::string path = Write("conf", "old\n");
  const std::optional<Error> error = ReplaceFileWithOldBackup(path, "new\n", FailFinalRename);
  ASSERT_TRUE(error);
  // The middle of the temporary name varies, so only the text before and after it is compared.
  EXPECT_THAT(error->message,
              StartsWith("Failed to rename temporary file: rename " + dir_ + "/temp-"));
  EXPECT_THAT(error->message, testing::EndsWith(".tmp " + path + ": input/output error"));
  EXPECT_EQ(error->cause, std::errc::io_error);
  // The listing below has no conf.old either: a replacement that fails at its last step must leave
  // the directory as it was before the call.
  EXPECT_EQ(Read(path), "old\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"conf"});  // no temporary file left behind
}

TEST_F(FileUtilTest, FailedFinalRenameOfNewFileLeavesNothing) {
  const std::optional<Error> error =
      ReplaceFileWithOldBackup(Path("conf"), "new\n", FailFinalRename);
  ASSERT_TRUE(error);
  // Without an earlier file there is nothing to restore, and the temporary file must be gone too.
  EXPECT_TRUE(Names().empty());
}

TEST_F(FileUtilTest, FailedBackupLeavesFileUntouched) {
  const std::string path = Write("conf", "old\n");
  const std::optional<Error> error = ReplaceFileWithOldBackup(path, "new\n", FailBackupRename);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "Failed to back up existing files: rename " + path + " " + path +
                                ".old: input/output error");
  // The backup move comes before the new contents go into place, so its failure leaves the old
  // contents under the original name.
  EXPECT_EQ(Read(path), "old\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"conf"});
}

TEST_F(FileUtilTest, FailedCreateOfTemporaryFile) {
  const std::optional<Error> error = ReplaceFileWithOldBackup(Path("no-dir/conf"), "x");
  ASSERT_TRUE(error);
  // The temporary file is created beside the target, which keeps the later rename within one
  // directory; a missing directory therefore fails at this first step.
  EXPECT_THAT(error->message,
              StartsWith("Failed to create temporary file: open " + dir_ + "/no-dir/temp-"));
  EXPECT_EQ(error->cause, std::errc::no_such_file_or_directory);
}

TEST_F(FileUtilTest, OpenRegularFileByKindOfPath) {
  Write("regular", "data");
  Write("target", "keep");
  ::chmod(Path("target").c_str(), 0600);
  ::symlink(Path("target").c_str(), Path("link").c_str());
  ::symlink(Path("absent").c_str(), Path("dangling").c_str());
  ::mkdir(Path("dir").c_str(), 0700);
  ::mkfifo(Path("fifo").c_str(), 0600);
  // A row has one of three outcomes: refused names the kind, error holds the full text of an open
  // failure, and both empty means a usable descriptor. O_CREAT on an existing link or directory
  // must not turn a refusal into a creation.
  struct Case {
    std::string name;
    int flags;
    std::string refused;  // the refused kind; empty: opened, or the error below
    std::string error;    // the whole error text when not refused
  } cases[] = {
      {"regular", O_RDONLY, "", ""},
      {"regular", O_RDWR | O_CREAT, "", ""},
      {"link", O_RDONLY, "a symbolic link", ""},
      {"link", O_WRONLY | O_CREAT | O_APPEND, "a symbolic link", ""},
      {"dangling", O_WRONLY | O_CREAT, "a symbolic link", ""},
      {"dir", O_RDONLY, "a directory", ""},
      {"dir", O_RDWR | O_CREAT, "a directory", ""},
      {"fifo", O_RDONLY, "a FIFO", ""},  // never waits for a writer
      {"fifo", O_WRONLY, "a FIFO", ""},  // nor for a reader
      {"missing", O_RDONLY, "", "open " + Path("missing") + ": no such file or directory"},
      {"no-dir/file", O_RDWR | O_CREAT, "",
       "open " + Path("no-dir/file") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.flags));
    const OpenFileResult r = OpenRegularFile(Path(c.name), c.flags);
    EXPECT_EQ(r.refused, c.refused);
    if (!c.refused.empty()) {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->message,
                "refused " + Path(c.name) + ": " + c.refused + ", not a regular file");
      EXPECT_EQ(r.error->cause, std::errc::operation_not_permitted);
      EXPECT_LT(r.fd.get(), 0);
    } else if (!c.error.empty()) {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->message, c.error);
      EXPECT_EQ(r.error->cause, std::errc::no_such_file_or_directory);
    } else {
      EXPECT_FALSE(r.error);
      ASSERT_GE(r.fd.get(), 0);
      const int status = ::fcntl(r.fd.get(), F_GETFL);
      // A caller gets an ordinary blocking descriptor, even though opening a FIFO must not block.
      EXPECT_EQ(status & O_NONBLOCK, 0);
      // Close-on-exec keeps the descriptor from passing to programs the process starts.
      EXPECT_NE(::fcntl(r.fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    }
  }
  // Nothing behind a refused name was created or changed.
  EXPECT_EQ(Read(Path("target")), "keep");
  struct stat st;
  ASSERT_EQ(::stat(Path("target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // lstat must fail here: opening the dangling link with O_CREAT would have created this file had
  // the link been followed.
  EXPECT_NE(::lstat(Path("absent").c_str(), &st), 0);
}

TEST_F(FileUtilTest, OpenRegularFileCreatesWithTheModeLessTheMask) {
  // The mask belongs to the whole process, so it is set back before the first assertion that can
  // leave the test. 0666 without the bits of 022 is 0644.
  const mode_t mask = ::umask(022);
  const OpenFileResult r = OpenRegularFile(Path("new"), O_WRONLY | O_CREAT, 0666);
  ::umask(mask);
  ASSERT_FALSE(r.error);
  EXPECT_TRUE(WriteAll(r.fd.get(), "x"));
  struct stat st;
  ASSERT_EQ(::stat(Path("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Read(Path("new")), "x");
}

TEST_F(FileUtilTest, MakeDirectoriesSetsTheModeOfWhatItCreatesOnly) {
  ::mkdir(Path("old").c_str(), 0711);
  ::symlink(Path("old").c_str(), Path("via-link").c_str());
  // With a mask of 0 the modes below can come only from the argument.
  const mode_t mask = ::umask(0);
  EXPECT_FALSE(MakeDirectories(Path("old/a/b"), 0750));
  EXPECT_FALSE(MakeDirectories(Path("via-link/a/c"), 0750));  // existing links are followed
  EXPECT_FALSE(MakeDirectories(Path("old/a/b"), 0700));       // all there: nothing changes
  ::umask(077);
  // A mask of 077 alone would reduce 0755 to 0700. The check below expects 0755, so the requested
  // mode must hold whatever the mask is.
  EXPECT_FALSE(MakeDirectories(Path("wide"), 0755));
  ::umask(mask);
  const auto mode_of = [&](const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::stat(Path(name).c_str(), &st), 0) << name;
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode_of("old"), 0711u);
  EXPECT_EQ(mode_of("old/a"), 0750u);
  EXPECT_EQ(mode_of("old/a/b"), 0750u);
  // Created through via-link, the directory ends up under old.
  EXPECT_EQ(mode_of("old/a/c"), 0750u);
  EXPECT_EQ(mode_of("wide"), 0755u);

  Write("plain", "x");
  const std::optional<Error> error = MakeDirectories(Path("plain/sub"), 0750);
  ASSERT_TRUE(error);
  // The error names the component that blocked the path, not the full path asked for.
  EXPECT_EQ(error->message, "mkdir " + Path("plain") + ": not a directory");
}

}  // namespace
}  // namespace tarvek::fileutil
