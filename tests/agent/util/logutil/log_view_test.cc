/*
 * Drives a log viewer over real files in a temporary tree: reading a chunk of one log by name and
 * position, and listing the logs with their sizes. A test plants its files, takes a viewer from
 * the fixture, then compares what the viewer returns with the lines it hands to two captured
 * writers. The log directory sits one level below the temporary root, so files planted in the root
 * show whether a name can reach outside. The viewer's writers append to the fixture's vectors, so
 * a viewer must not outlive its test.
 */
#include "agent/util/logutil/log_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/base/format.h"

namespace tarvek::agent::logutil {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class LogViewTest : public ::testing::Test {
 protected:
  LogViewTest() {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string
    // and not a literal.
    std::string pattern = (fs::temp_directory_path() / "logview-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    dir_ = root_ + "/logs";
    fs::create_directories(dir_);
  }
  ~LogViewTest() override {
    // The error_code overload reports a failed removal without throwing, which matters because an
    // exception leaving a destructor ends the process.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The profiler log's path lies outside log_dir, so it reaches the viewer as an option of its
  // own. Both writers capture the fixture by pointer.
  LogViewer Viewer() {
    LogViewer::Options options;
    options.log_dir = dir_;
    options.dotnet_profiler_log = root_ + "/ProgramData/Tarvek/dotnet-profiler.log";
    options.line_writer = [this](std::string_view text) { lines_.emplace_back(text); };
    options.stderr_writer = [this](std::string_view text) { stderr_.emplace_back(text); };
    return LogViewer(std::move(options));
  }
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // next line runs. An existing file is truncated.
  void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // Keeps the map's own enumeration order, so a listing test checks the order as well as the
  // names.
  std::vector<std::string> Keys(const value::MapValue& map) {
    std::vector<std::string> keys;
    for (auto e = map.Keys(); e->HasMoreElements();) keys.push_back(e->NextString());
    return keys;
  }

  std::string root_, dir_;
  std::vector<std::string> lines_, stderr_;
};

TEST_F(LogViewTest, ReadChunks) {
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += static_cast<char>('0' + i % 10);
  Write(dir_ + "/tarvek-boot-20240101.log", hundred);
  Write(dir_ + "/tarvek-boot-20240102.log", "0123456789");
  const LogViewer viewer = Viewer();

  // position is where the wanted text ends, and -1 stands for the end of the file. With position
  // 50 and length 20 the text is bytes 30 to 49, Before is its start, 30, and Next is 50 + 20 =
  // 70. Next is -1 once that sum passes the file size.
  struct Case {
    const char* file;
    int64_t position, length;
    bool some;
    int64_t before, next;
    std::string text;
  };
  // The clamped row moves its end too: position 10 less 20 is below zero, so the chunk starts at
  // 0, still holds 20 bytes, and Next is 20 + 20 = 40.
  const Case cases[] = {
      {"tarvek-boot-20240101.log", 50, 20, true, 30, 70, hundred.substr(30, 20)},
      {"tarvek-boot-20240101.log", 90, 20, true, 70, -1, hundred.substr(70, 20)},  // 110 > 100
      {"tarvek-boot-20240101.log", -1, 20, true, 80, -1, hundred.substr(80)},
      {"tarvek-boot-20240101.log", 100, 20, true, 80, -1, hundred.substr(80)},
      {"tarvek-boot-20240101.log", 10, 20, true, 0, 40, hundred.substr(0, 20)},     // start clamped
      {"tarvek-boot-20240101.log", 80, 20, true, 60, 100, hundred.substr(60, 20)},  // 100 == size
      {"tarvek-boot-20240101.log", 200, 20, false, 0, 0, ""},
      {"tarvek-boot-20240101.log", 50, 0, false, 0, 0, ""},
      {"tarvek-boot-20240102.log", -1, 8000, true, 0, -1, "0123456789"},
      {"tarvek-boot-20240102.log", 5, INT64_MAX, true, 0, -1, "0123456789"},  // Next not wrapped
      {"tarvek-boot-missing.log", -1, 20, false, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Sprintf("%s at %d length %d", c.file, c.position, c.length));
    const std::optional<LogData> got = viewer.Read(c.file, c.position, c.length);
    ASSERT_EQ(got.has_value(), c.some);
    // Where nothing is expected, the before, next and text columns are only fillers and are not
    // compared.
    if (!got) continue;
    EXPECT_EQ(got->Before, c.before);
    EXPECT_EQ(got->Next, c.next);
    EXPECT_EQ(got->Text, c.text);
  }
  // A position past the end, a zero length and a missing file gave nothing without a line, so the
  // line counted below comes from the negative length alone.
  EXPECT_THAT(lines_, IsEmpty());

  // A negative length is a fault inside the read: logged, nothing given.
  EXPECT_FALSE(viewer.Read("tarvek-boot-20240101.log", 50, -20));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0], HasSubstr("KX10009  Read Recover "));

  // Under an allowed name, a directory, a FIFO or a link to a file outside is refused with a line.
  fs::create_directories(dir_ + "/tarvek-boot-dir");
  ::mkfifo((dir_ + "/tarvek-boot-fifo").c_str(), 0600);
  Write(root_ + "/secret", "outside");
  fs::create_symlink(root_ + "/secret", dir_ + "/tarvek-boot-link.log");
  // The FIFO has no writer, so a plain blocking open for reading would hang here. The refusal must
  // name the kind of object found.
  for (const auto& [name, kind] :
       {std::pair{"tarvek-boot-dir", "a directory"}, std::pair{"tarvek-boot-fifo", "a FIFO"},
        std::pair{"tarvek-boot-link.log", "a symbolic link"}}) {
    SCOPED_TRACE(name);
    lines_.clear();
    EXPECT_FALSE(viewer.Read(name, -1, 10));
    EXPECT_THAT(lines_, ElementsAre("KX1000901  Read Error  refused " + dir_ + "/" + name + ": " +
                                    kind + ", not a regular file"));
  }
}

// Files are planted both inside and outside the log directory, so a name that got through would
// return text and fail the case instead of merely finding nothing.
TEST_F(LogViewTest, ReadOnlyAllowedNamesInsideTheLogDirectory) {
  Write(root_ + "/tarvek-boot-secret.log", "outside");
  Write(root_ + "/other.txt", "outside");
  Write(dir_ + "/tarvek-boot.log", "undated");
  Write(dir_ + "/tarvek-hook.log", "hook");
  Write(dir_ + "/tarvek-hook-20240101.log", "hook dated");
  Write(dir_ + "/notes.txt", "not a log");
  fs::create_directories(root_ + "/ProgramData/Tarvek");
  Write(root_ + "/ProgramData/Tarvek/dotnet-profiler.log", "dotnet");
  const LogViewer viewer = Viewer();

  struct Case {
    const char* name;
    const char* text;  // null: nothing
  };
  // Several refused names start with an allowed prefix and then climb: from logs,
  // "tarvek-boot/../../tarvek-boot-secret.log" reduces to the file planted in the root. notes.txt
  // does exist in the log directory and is refused for its name alone.
  const Case cases[] = {
      {"tarvek-boot.log", "undated"},  // readable by name though never listed
      {"tarvek-hook.log", "hook"},
      {"tarvek-hook-20240101.log", "hook dated"},
      {"dotnet-profiler.log", "dotnet"},
      {"notes.txt", nullptr},
      {"", nullptr},
      {"tarvek-boot/../../tarvek-boot-secret.log", nullptr},
      {"tarvek-boot-x/../../other.txt", nullptr},
      {"tarvek-hook-..", nullptr},
      {"tarvek-boot..\\other.txt", nullptr},
      {"/etc/passwd", nullptr},
      {"../tarvek-boot-secret.log", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<LogData> got = viewer.Read(c.name, -1, 100);
    ASSERT_EQ(got.has_value(), c.text != nullptr);
    if (got) {
      EXPECT_EQ(got->Text, c.text);
    }
  }
  // A NUL byte cannot cut the name short.
  EXPECT_FALSE(viewer.Read(std::string_view("tarvek-hook.log\0/x", 18), -1, 100));
}

TEST_F(LogViewTest, ListingNamesOrderLimitAndProfilerLog) {
  // "tarvek-boot-" is 12 characters and a date is 8, so the first dot of a dated name stands at
  // index 20. The 7-digit and 9-digit names put it at 19 and 21 and are left out. tarvek-hook.log
  // is listed without a date.
  for (const char* name : {"tarvek-boot-20240102.log", "tarvek-boot-20240101.log",
                           "tarvek-boot.log",             // undated: not listed
                           "tarvek-boot-20240101.log.1",  // first "." still at 20: listed
                           "tarvek-boot-2024010.log", "tarvek-boot-202401011.log",
                           "tarvek-hook-20240101.log", "tarvek-hook-2024.log", "tarvek-hook.log",
                           "velkarune-boot-20240101.log", "tarvek-boot-20240101", "notes.txt"}) {
    Write(dir_ + "/" + name, name);
  }
  fs::create_directories(dir_ + "/tarvek-boot-20240103.log");  // a directory
  const LogViewer viewer = Viewer();

  auto files = viewer.GetLogFiles();
  EXPECT_THAT(Keys(*files), ElementsAre("tarvek-boot-20240101.log", "tarvek-boot-20240101.log.1",
                                        "tarvek-boot-20240102.log", "tarvek-hook-20240101.log",
                                        "tarvek-hook.log"));
  // Each file holds its own name as text, so its size is the length of the name: 20 + 4 = 24.
  EXPECT_EQ(files->GetLong("tarvek-boot-20240101.log"), 24);
  EXPECT_EQ(files->Get("tarvek-hook.log")->GetValueType(), 20);  // decimal values

  // 150 dated files: the first 100 in name order, then the .NET profiler log.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  std::vector<std::string> want;
  for (int day = 0; day < 150; ++day) {
    // Four padded digits after 2024 keep the dot at index 20 and make name order equal to number
    // order, so the first hundred run from 20241000 to 20241099.
    const std::string name = Sprintf("tarvek-boot-2024%04d.log", 1000 + day);
    Write(dir_ + "/" + name, "x");
    if (day < 100) want.push_back(name);
  }
  fs::create_directories(root_ + "/ProgramData/Tarvek");
  Write(root_ + "/ProgramData/Tarvek/dotnet-profiler.log", "dotnet");
  // The profiler log comes on top of the limit of 100, giving 101 entries.
  want.push_back("dotnet-profiler.log");
  files = viewer.GetLogFiles();
  EXPECT_THAT(Keys(*files), ElementsAreArray(want));
  EXPECT_EQ(files->GetLong("dotnet-profiler.log"), 6);
  EXPECT_THAT(stderr_, IsEmpty());
}

TEST_F(LogViewTest, MissingDirectoryListsNothingAndIsCreatedByRead) {
  fs::remove_all(dir_);
  const LogViewer viewer = Viewer();
  EXPECT_TRUE(viewer.GetLogFiles()->IsEmpty());
  // The mask is process-wide, so it is put back before the checks. At zero it hides nothing: under
  // a mask of 027, a directory created with 0777 would also show 0750.
  const mode_t mask = ::umask(0);
  EXPECT_FALSE(viewer.Read("tarvek-boot-20240101.log", -1, 10));
  ::umask(mask);
  EXPECT_TRUE(fs::is_directory(dir_));
  EXPECT_EQ(fs::status(dir_).permissions(), fs::perms(0750));
}

}  // namespace
}  // namespace tarvek::agent::logutil
