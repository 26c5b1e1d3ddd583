#include <gtest/gtest.h>

#include <string>

#include "agent/boot/entry.h"
#include "agent/util/sys/program_path.h"

namespace tarvek::agent::topology {
namespace {

// The program entry keeps the first word of its command line, which the node reports as "pnam".
TEST(TopologyProgramEntry, KeepsTheProgramPath) {
  EXPECT_EQ(boot::AgentMain({"/usr/local/tarvek/bin/agent", "version"}), 0);
  EXPECT_EQ(sys::ProgramPath(), "/usr/local/tarvek/bin/agent");
}

}  // namespace
}  // namespace tarvek::agent::topology
