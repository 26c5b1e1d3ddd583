/*
 * Runs real child processes through the shell call and the pipeline call, and checks output, error
 * text and cleanup. Shell failures carry the output inside the error text, while pipeline failures
 * keep standard error in the partial result. Many tests end with ExpectNoChildLeft, which looks at
 * the whole process. The PHP tests point an environment variable at a small script in a TempDir,
 * so the parsers read fixed text.
 */
#include "common/util/cmdutil/cmdutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/env.h"

namespace tarvek::cmdutil {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Every child of a run must have been reaped by the time the run returns.
void ExpectNoChildLeft() {
  // Cleared first, so that an ECHILD left by an earlier call cannot satisfy the check below.
  errno = 0;
  // With WNOHANG, a child still running gives 0 and an unreaped one gives its pid; only a process
  // without children gets -1 and ECHILD. No other thread may be running commands at this point.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Owns a fresh directory and deletes it with all its contents at the end of the scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X's in place, so it needs a writable buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / "cmdutil-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& contents) const {
    const std::string file = path_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the contents are on disk before
    // the path is returned. An earlier file of the same name is truncated.
    std::ofstream(file, std::ios::binary) << contents;
    return file;
  }

 private:
  std::string path_;
};

TEST(CmdUtilTest, ShellReturnsBothStreamsInOrder) {
  const Result<std::string> r = ExecuteShellCommand("echo a; echo b >&2; echo c");
  EXPECT_TRUE(r.ok()) << r.error();
  // The b comes from standard error yet must sit between a and c; reading two separate pipes could
  // not guarantee that order.
  EXPECT_EQ(r.value(), "a\nb\nc\n");
  ExpectNoChildLeft();
}

TEST(CmdUtilTest, ShellFailureCarriesCauseAndOutput) {
  const Result<std::string> exited = ExecuteShellCommand("echo partial; exit 3");
  EXPECT_EQ(exited.partial(), "");
  EXPECT_EQ(exited.error(), "command failed: exit status 3\nOutput: partial\n");

  // $$ is the shell's own pid, so the shell ends by a signal and has no exit status to report.
  const Result<std::string> killed = ExecuteShellCommand("kill -9 $$");
  EXPECT_EQ(killed.error(), "command failed: signal: killed\nOutput: ");
  ExpectNoChildLeft();
}

TEST(CmdUtilTest, ShellReadsLargeOutputOnBothStreamsWithoutBlocking) {
  // Far more than a pipe holds, on both streams: the reader must drain while the shell writes.
  const Result<std::string> r =
      ExecuteShellCommand("head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; echo end");
  ASSERT_TRUE(r.ok()) << r.error();
  // 2 * 300000 bytes plus the 4 of "end\n".
  EXPECT_EQ(r.value().size(), 600004u);
  EXPECT_THAT(r.value(), testing::EndsWith("end\n"));
}

TEST(CmdUtilTest, ShellLineIsNotSeenByAnOuterShell) {
  // The line reaches "sh -c" as one argument: quotes and expansions are the inner shell's.
  const Result<std::string> r = ExecuteShellCommand("x='a b'; printf '[%s]' \"$x\" \"$0\"");
  // printf repeats its format for the second argument. No operand follows the -c string, so $0 is
  // the name the shell was started under.
  EXPECT_EQ(r.value(), "[a b][sh]");
}

TEST(CmdUtilTest, ShellSeesEnvironmentSetThroughFacade) {
  ASSERT_TRUE(SetEnv("TARVEK_CMDUTIL_PROBE", "visible"));
  EXPECT_EQ(ExecuteShellCommand("printf %s \"$TARVEK_CMDUTIL_PROBE\"").value(), "visible");
  UnsetEnv("TARVEK_CMDUTIL_PROBE");
}

TEST(CmdUtilTest, PipelineConnectsCommands) {
  // No shell is involved: printf itself expands the \n sequences, sort orders the three lines and
  // head keeps the first two.
  const Result<PipelineOutput> r = Pipeline({
      {"printf", {"c\\nb\\na\\n"}},
      {"sort", {}},
      {"head", {"-n", "2"}},
  });
  EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(Text(r.value().output), "a\nb\n");
  EXPECT_TRUE(r.value().errors.empty());
  ExpectNoChildLeft();
}

TEST(CmdUtilTest, PipelineCollectsStandardErrorOfEveryCommand) {
  const Result<PipelineOutput> r = Pipeline({
      {"sh", {"-c", "echo e1 >&2; echo data"}},
      {"sh", {"-c", "cat; echo e2 >&2"}},
  });
  EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(Text(r.value().output), "data\n");
  // Substring checks leave open how the error texts of the two commands are joined.
  EXPECT_THAT(Text(r.value().errors), HasSubstr("e1\n"));
  EXPECT_THAT(Text(r.value().errors), HasSubstr("e2\n"));
}

TEST(CmdUtilTest, PipelineReportsFailingMiddleCommand) {
  // The middle command drains its input before failing, so printf meets no closed pipe and exit 4
  // is the only failure. The last command just sees the end of input.
  const Result<PipelineOutput> r = Pipeline({
      {"printf", {"x\\n"}},
      {"sh", {"-c", "cat >/dev/null; echo broken >&2; exit 4"}},
      {"cat", {}},
  });
  EXPECT_EQ(r.error(), "exit status 4");
  EXPECT_EQ(Text(r.partial().errors), "broken\n");
  EXPECT_TRUE(r.partial().output.empty());
  ExpectNoChildLeft();
}

TEST(CmdUtilTest, PipelineKillsCommandsLeftAfterFirstFailure) {
  // The first command fails at once; the last one would run for a minute unless killed.
  const auto start = std::chrono::steady_clock::now();
  const Result<PipelineOutput> r = Pipeline({
      {"sh", {"-c", "exit 2"}},
      {"sleep", {"60"}},
  });
  // The first failure is reported, not the signal that ended sleep.
  EXPECT_EQ(r.error(), "exit status 2");
  // Half of the sleep time: out of reach if the run waited for sleep, yet generous for a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ExpectNoChildLeft();
}

TEST(CmdUtilTest, PipelineStartFailure) {
  // The first command exists and may already be running when the second cannot be found, so the
  // child check below matters here.
  const Result<PipelineOutput> r = Pipeline({{"echo", {"a"}}, {"tarvek-no-such-program", {}}});
  EXPECT_EQ(r.error(), "exec: \"tarvek-no-such-program\": executable file not found in $PATH");
  ExpectNoChildLeft();

  // A name with a slash is not searched for in PATH, so the error comes from starting the program
  // and reads differently.
  const Result<PipelineOutput> by_path = Pipeline({{"/nonexistent/prog", {}}});
  EXPECT_EQ(by_path.error(), "fork/exec /nonexistent/prog: no such file or directory");
}

TEST(CmdUtilTest, PipelineOfNothing) {
  const Result<PipelineOutput> r = Pipeline({});
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.value().output.empty());
  EXPECT_TRUE(r.value().errors.empty());
}

TEST(CmdUtilTest, ConcurrentRunsKeepTheirOwnOutput) {
  std::vector<std::thread> threads;
  // Each thread touches only its own element, so no lock is needed; the counts are read after all
  // joins.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &mismatches] {
      for (int i = 0; i < 10; ++i) {
        // Distinct for each thread and round, for example 304 for t = 3 and i = 4, so output that
        // strays between runs shows up as a mismatch.
        const std::string want = std::to_string(t * 100 + i);
        if (ExecuteShellCommand("echo " + want).value() != want + "\n") ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

TEST(CmdUtilTest, DockerIdFromControlGroupFile) {
  TempDir dir;
  // The id is whatever follows the last slash of a line, with nothing stripped: docker-abc.scope
  // keeps its prefix and suffix, and "0::/" leaves an empty text.
  const struct {
    const char* contents;
    const char* want;
  } cases[] = {
      {"12:cpuset:/docker/abc\n11:memory:/docker/abc\n", "abc"},
      {"12:cpuset:/docker/abc", "abc"},  // no final line feed
      {"0::/\n", ""},
      {"0::/system.slice/docker-abc.scope\n", "docker-abc.scope"},
      {"no-slash-at-all\n", "no-slash-at-all"},  // a line without the separator comes whole
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetDockerFullId(dir.Write("cgroup", c.contents)), c.want) << c.contents;
  }
  EXPECT_EQ(GetDockerFullId(dir.path() + "/missing"), "");
  ExpectNoChildLeft();
}

// A stand-in PHP program: answers -i and -m from files beside it and notes each run.
class CmdUtilPhpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps unset apart from empty, so that TearDown can restore either state exactly.
    saved_ = LookupEnv("TARVEK_PHP_BIN");
    // The run is noted before the fail check, so failing runs count too. The line on standard
    // error must not reach the parsed settings. With $1 as -i, the script prints out-i.txt.
    script_ = dir_.Write("php",
                         "#!/bin/sh\n"
                         "d=$(dirname \"$0\")\n"
                         "echo run >> \"$d/runs\"\n"
                         "echo 'noise on standard error' >&2\n"
                         "[ -f \"$d/fail\" ] && exit 1\n"
                         "cat \"$d/out$1.txt\"\n");
    ::chmod(script_.c_str(), 0700);
    dir_.Write("out-i.txt", kInfo);
    dir_.Write("out-m.txt", kModules);
    SetEnv("TARVEK_PHP_BIN", script_);
  }
  void TearDown() override {
    if (saved_) {
      SetEnv("TARVEK_PHP_BIN", *saved_);
    } else {
      UnsetEnv("TARVEK_PHP_BIN");
    }
  }
  // True once the script has been started at least once in this test.
  bool Ran() const { return std::filesystem::exists(dir_.path() + "/runs"); }

  // Lines end in CRLF, as the parsers must cope with that. InfoSettings expects just the entries
  // between the first two blank lines, so neither PHP Version nor the module settings appear
  // there.
  static constexpr const char* kInfo =
      "phpinfo()\r\n"
      "PHP Version => 8.1.2\r\n"
      "\r\n"
      "System => Linux host\r\n"
      "memory_limit => 64M\r\n"
      "memory_limit => 128M => 128M\r\n"
      "no separator here\r\n"
      "\r\n"
      "Configuration\r\n"
      "\r\n"
      "Core\r\n"
      "\r\n"
      "PHP Version => 8.1.2\r\n"
      "\r\n"
      "json\r\n"
      "\r\n"
      "json support => enabled\r\n"
      "json version => 1.7\r\n"
      "\r\n"
      "Zend OPcache\r\n"
      "\r\n"
      "Opcode Caching => Up and Running\r\n"
      "\r\n"
      "Additional Modules\r\n"
      "\r\n"
      "Module Name\r\n";
  // The bracketed headings and blank lines must not turn into modules.
  static constexpr const char* kModules =
      "[PHP Modules]\r\n"
      "Core\r\n"
      "json\r\n"
      "\r\n"
      "[Zend Modules]\r\n"
      "Zend OPcache\r\n"
      "\r\n";

  TempDir dir_;
  std::string script_;
  std::optional<std::string> saved_;
};

TEST_F(CmdUtilPhpTest, InfoSettings) {
  const std::map<std::string, std::string> want = {
      {"System", "Linux host"},
      {"memory_limit", "128M => 128M"},  // split at the first "=>"; the later line wins
  };
  EXPECT_EQ(GetPHPInfo(), want);
}

TEST_F(CmdUtilPhpTest, ModuleSettings) {
  // Each module's section runs from a blank line and its name to a blank line and the next name.
  // The first module directly follows the "Configuration" heading, without a blank line of its
  // own, so its section is not found.
  const std::map<std::string, std::string> want = {
      {"Core", ""},
      {"json", "json support => enabled, json version => 1.7"},
      {"Zend OPcache", "Opcode Caching => Up and Running"},
  };
  EXPECT_EQ(GetPHPModuleInfo(), want);
}

TEST_F(CmdUtilPhpTest, FailingProgramGivesEmptyMaps) {
  dir_.Write("fail", "");
  EXPECT_TRUE(GetPHPInfo().empty());
  EXPECT_TRUE(GetPHPModuleInfo().empty());
  // Shows that the maps are empty because the program failed, not because it was never started.
  EXPECT_TRUE(Ran());
}

TEST_F(CmdUtilPhpTest, UnsetOrBlankVariableRunsNothing) {
  UnsetEnv("TARVEK_PHP_BIN");
  EXPECT_TRUE(GetPHPInfo().empty());
  EXPECT_TRUE(GetPHPModuleInfo().empty());
  SetEnv("TARVEK_PHP_BIN", " \t ");
  EXPECT_TRUE(GetPHPInfo().empty());
  EXPECT_TRUE(GetPHPModuleInfo().empty());
  // The runs file would exist if one of the four calls above had started the script.
  EXPECT_FALSE(Ran());
}

}  // namespace
}  // namespace tarvek::cmdutil
