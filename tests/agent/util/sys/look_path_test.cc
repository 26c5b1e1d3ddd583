/*
 * Checks the executable search over `PATH` in a temporary directory whose entries each hold a
 * different kind of `tool`. An empty string is the result for no match.
 */
#include "agent/util/sys/look_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/agent/config/config_test_env.h"

namespace tarvek::agent::sys {
namespace {

using config::config_test::ScopedEnv;
using config::config_test::TempDir;
using config::config_test::WriteText;

TEST(LookPath, FindsExecutableFilesOnAbsoluteEntries) {
  TempDir dir;
  ScopedEnv env;
  for (const char* sub : {"plain", "exec", "dir"}) std::filesystem::create_directory(dir.File(sub));
  WriteText(dir.File("plain/tool"), "x");  // not executable
  WriteText(dir.File("exec/tool"), "#!/bin/sh\n");
  ::chmod(dir.File("exec/tool").c_str(), 0755);
  std::filesystem::create_directory(dir.File("dir/tool"));  // a directory, not a file

  // Empty entries, a relative one, a non-executable file and a directory come first and are passed
  // over. The trailing slash of `exec/` must not double in the result.
  env.Set("PATH", "::relative:" + dir.File("plain") + ":" + dir.File("dir") + ":" +
                      dir.File("exec") + "/:" + dir.File("exec"));
  EXPECT_EQ(LookPath("tool"), dir.File("exec/tool"));
  env.Set("PATH", dir.File("plain"));
  EXPECT_EQ(LookPath("tool"), "");
  env.Unset("PATH");
  EXPECT_EQ(LookPath("tool"), "");
}

}  // namespace
}  // namespace tarvek::agent::sys
