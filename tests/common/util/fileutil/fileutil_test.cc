#include "common/util/fileutil/fileutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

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
    std::string pattern = (std::filesystem::temp_directory_path() / "fileutil-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  ~FileUtilTest() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string Write(const std::string& name, const std::string& contents) const {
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
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

TEST_F(FileUtilTest, ReadFileStopsAtMaximum) {
  std::string contents(10000, '\0');
  for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i * 7);
  const std::string path = Write("data", contents);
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
  EXPECT_EQ(missing.error->cause, std::errc::no_such_file_or_directory);
  EXPECT_EQ(missing.count, 0);
}

TEST_F(FileUtilTest, ReplaceCreatesNewFileWithoutBackup) {
  const std::string path = Path("conf");
  EXPECT_FALSE(ReplaceFileWithOldBackup(path, "a=1\n"));
  EXPECT_EQ(Read(path), "a=1\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"conf"});
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileUtilTest, ReplaceKeepsPreviousContentsAsBackup) {
  const std::string path = Write("conf", "old\n");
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
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Rename steps that fail, with EIO, only for the move of the temporary file into place, or only
// for the move of the old file to its backup name.
int FailFinalRename(const char* from, const char* to) {
  if (!EndsWith(from, ".tmp")) return ::rename(from, to);
  errno = EIO;
  return -1;
}
int FailBackupRename(const char* from, const char* to) {
  if (!EndsWith(to, ".old")) return ::rename(from, to);
  errno = EIO;
  return -1;
}

TEST_F(FileUtilTest, FailedFinalRenameKeepsOldFileInPlace) {
  const std::string path = Write("conf", "old\n");
  const std::optional<Error> error = ReplaceFileWithOldBackup(path, "new\n", FailFinalRename);
  ASSERT_TRUE(error);
  EXPECT_THAT(error->message,
              StartsWith("Failed to rename temporary file: rename " + dir_ + "/temp-"));
  EXPECT_THAT(error->message, testing::EndsWith(".tmp " + path + ": input/output error"));
  EXPECT_EQ(error->cause, std::errc::io_error);
  EXPECT_EQ(Read(path), "old\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"conf"});  // no temporary file left behind
}

TEST_F(FileUtilTest, FailedFinalRenameOfNewFileLeavesNothing) {
  const std::optional<Error> error =
      ReplaceFileWithOldBackup(Path("conf"), "new\n", FailFinalRename);
  ASSERT_TRUE(error);
  EXPECT_TRUE(Names().empty());
}

TEST_F(FileUtilTest, FailedBackupLeavesFileUntouched) {
  const std::string path = Write("conf", "old\n");
  const std::optional<Error> error = ReplaceFileWithOldBackup(path, "new\n", FailBackupRename);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "Failed to back up existing files: rename " + path + " " + path +
                                ".old: input/output error");
  EXPECT_EQ(Read(path), "old\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"conf"});
}

TEST_F(FileUtilTest, FailedCreateOfTemporaryFile) {
  const std::optional<Error> error = ReplaceFileWithOldBackup(Path("no-dir/conf"), "x");
  ASSERT_TRUE(error);
  EXPECT_THAT(error->message,
              StartsWith("Failed to create temporary file: open " + dir_ + "/no-dir/temp-"));
  EXPECT_EQ(error->cause, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace tarvek::fileutil
