#include "agent/util/sys/sys_env.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace tarvek::agent::sys {
namespace {

// The parts that read system figures each get an env over one HostSources: a sample one of them
// saves is the previous sample of the others, and an env keeps its sources alive.
TEST(HostSourcesTest, EnvsOverOneSourceShareItsSamplesAndKeepItAlive) {
  auto sources = std::make_shared<const HostSources>();
  const std::shared_ptr<const SysEnv> counters = ProcessSysEnv(sources, nullptr);
  const std::shared_ptr<const SysEnv> tags = ProcessSysEnv(sources, [] { return int16_t{4}; });
  EXPECT_EQ(&counters->Host(), &tags->Host());
  EXPECT_EQ(tags->AppType(), 4);
  EXPECT_EQ(counters->Probes().Path("/proc/stat"), "/proc/stat");

  counters->Probes().Cache().Save<int>("sample", 7);
  ASSERT_NE(tags->Probes().Cache().Load<int>("sample"), nullptr);
  EXPECT_EQ(*tags->Probes().Cache().Load<int>("sample"), 7);

  const std::shared_ptr<const SysEnv> other =
      ProcessSysEnv(std::make_shared<const HostSources>(), nullptr);
  EXPECT_EQ(other->Probes().Cache().Load<int>("sample"), nullptr) << "a source set of its own";

  sources.reset();
  ASSERT_NE(counters->Probes().Cache().Load<int>("sample"), nullptr);
  EXPECT_EQ(*counters->Probes().Cache().Load<int>("sample"), 7);
}

}  // namespace
}  // namespace tarvek::agent::sys
