/*
 * Checks a log writer that rotates its file by size and prunes old backups, and the formatting of
 * a debug line. The writer tests share a fixture that gives each test its own temporary directory
 * and deletes it afterwards. They write through the writer, then judge it by the sorted file names
 * and the contents left on disk.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/util/panicutil/rotating_writer.h"
#include "common/util/panicutil/self_info.h"

namespace tarvek::panicutil {
namespace {

class PanicUtilTest : public ::testing::Test {
 protected:
  PanicUtilTest() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string rather than a
    // literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "panicutil-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  ~PanicUtilTest() override { std::filesystem::remove_all(dir_); }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified. Sorting puts "debug-..." before "debug.log", since '-' sorts
    // below '.', and puts the timestamped backups oldest first.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
};

TEST_F(PanicUtilTest, WriterRotatesAndKeepsNewestBackups) {
  std::ofstream(dir_ + "/other.txt") << "kept\n";
  RotatingWriter writer(dir_ + "/debug.log", 100, 2, 37);
  for (int i = 0; i < 10; ++i) {
    // A write is 5 + 1 + 34 + 1 = 41 bytes: two make 82, and a third would reach 123, past the
    // limit of 100. Ten writes therefore fill five files, of which the current one and two backups
    // remain.
    ASSERT_TRUE(writer.Write("line " + std::to_string(i) + std::string(34, '.') + "\n"));
  }
  const std::vector<std::string> names = Names();
  ASSERT_EQ(names.size(), 4u) << testing::PrintToString(names);
  EXPECT_THAT(names[0],
              testing::MatchesRegex(
                  "debug-[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}\\.[0-9]{3}\\.log"));
  EXPECT_EQ(names[2], "debug.log");
  EXPECT_EQ(names[3], "other.txt");
  // Two 40-byte lines fit in 100 bytes: the current file holds the last two, the newest backup
  // the two before.
  EXPECT_THAT(Read("debug.log"), testing::StartsWith("line 8"));
  EXPECT_THAT(Read(names[1]), testing::StartsWith("line 6"));
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/debug.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PanicUtilTest, WriterRemovesBackupsPastAge) {
  std::ofstream(dir_ + "/debug-2001-01-01T00-00-00.000.log") << "stale\n";
  RotatingWriter writer(dir_ + "/debug.log", 10, 5, 37);
  // These 11 bytes exceed the limit of 10 on their own, yet the write succeeds; the next write is
  // what moves them to a backup.
  ASSERT_TRUE(writer.Write("first line\n"));
  ASSERT_TRUE(writer.Write("second line\n"));  // rotates, then prunes
  const std::vector<std::string> names = Names();
  // Two backups are well under the allowed five, so the stale one can only have gone because of
  // its age.
  ASSERT_EQ(names.size(), 2u) << testing::PrintToString(names);
  EXPECT_NE(names[0], "debug-2001-01-01T00-00-00.000.log");
  EXPECT_EQ(Read(names[0]), "first line\n");
  EXPECT_EQ(Read("debug.log"), "second line\n");
}

TEST_F(PanicUtilTest, WriterAppendsToExistingFile) {
  std::ofstream(dir_ + "/debug.log") << "before\n";
  {
    // The inner block destroys the writer before the file is read back.
    RotatingWriter writer(dir_ + "/debug.log", 1000, 2, 37);
    ASSERT_TRUE(writer.Write("after\n"));
  }
  EXPECT_EQ(Read("debug.log"), "before\nafter\n");
}

TEST(PanicUtilLineTest, DebugLineForm) {
  const FmtArg values[] = {FmtArg("disk"), FmtArg(42), FmtArg(true)};
  EXPECT_THAT(DebugLine(values),
              testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                    "\\[DEBUG\\]  \\[disk 42 true\\]\n"));
  EXPECT_THAT(DebugLine({}), testing::EndsWith(" [DEBUG]  []\n"));
  // The lines above were built while this flag was false, so DebugLine formats its values whatever
  // the flag says.
  EXPECT_FALSE(is_debug.load());
}

}  // namespace
}  // namespace tarvek::panicutil
