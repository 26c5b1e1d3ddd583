/*
 * Checks how configuration switches are packed into two 64-bit words and how the agent's fields
 * are exchanged with the shared record. The word tests compare against a type 4 configuration, one
 * switch at a time. The exchange tests run ExchangeRecord over an in-memory segment filled with
 * 0xAB, so a byte that was kept, written or zeroed can be told apart afterwards.
 */
#include "agent/counter/shm_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/agent/counter/shm_fake_access.h"
#include "tests/testing/config_record.h"

namespace tarvek::agent::counter {
namespace {

using testing::FakeShmAccess;

// The caller's change runs last, so it can override the type 4 values, as the active_stack_enabled
// row does. Without a change the plain defaults are returned.
std::shared_ptr<const config::Config> Type4(
    const std::function<void(config::Config&)>& change = nullptr) {
  // The defaults of application type 4 (active_stack_enabled off by type).
  auto conf = agent::testing::ConfigWith([&](config::Config& c) {
    c.AppType = 4;
    c.ActiveStackEnabled = false;
    if (change) change(c);
  });
  return conf;
}

TEST(ShmRecordTest, DefaultSwitchWordsOfType4) {
  const auto conf = Type4();
  EXPECT_EQ(SwitchWord1(*conf), 0x107CF7FFFFFEC09FULL);
  EXPECT_EQ(SwitchWord2(*conf), 0x0000000000F83E03ULL);
}

TEST(ShmRecordTest, SwitchBitsFollowTheirKeys) {
  struct Case {
    const char* what;
    std::function<void(config::Config&)> change;
    int word;
    uint64_t bit;
    bool set;
  };
  // Each row names the word (1 or 2), the bit counted from the lowest, and the value expected
  // after the change. For the first row the low byte of word 1 goes from 0x9F to 0x1F, which
  // clears bit 7.
  const Case cases[] = {
      {"profile_method_enabled off", [](config::Config& c) { c.ProfileMethodEnabled = false; }, 1,
       7, false},
      {"enabled off", [](config::Config& c) { c.Enabled = false; }, 1, 1, false},
      {"mtrace_auto_inject_enabled off",
       [](config::Config& c) { c.MtraceAutoInjectEnabled = false; }, 1, 60, false},
      {"profile_redis_error_ignore_empty on",
       [](config::Config& c) { c.ProfileRedisErrorIgnoreEmpty = true; }, 1, 43, true},
      {"profile_sql_param_enabled on", [](config::Config& c) { c.ProfileSqlParamEnabled = true; },
       2, 14, true},
      {"active_stack_enabled on", [](config::Config& c) { c.ActiveStackEnabled = true; }, 2, 18,
       true},
      {"ext.active_stack_internal_enabled off",
       [](config::Config& c) { c.ExtActiveStackInternalEnabled = false; }, 2, 23, false},
  };
  const auto base = Type4();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto conf = Type4(c.change);
    const uint64_t before = c.word == 1 ? SwitchWord1(*base) : SwitchWord2(*base);
    const uint64_t after = c.word == 1 ? SwitchWord1(*conf) : SwitchWord2(*conf);
    // The exclusive or demands that this bit flips and that no other bit in the word moves.
    EXPECT_EQ(after, before ^ (uint64_t{1} << c.bit));
    EXPECT_EQ((after >> c.bit) & 1, c.set ? 1U : 0U);
    // Bit 0 marks the word as valid and must stay set even when a switch is turned off.
    EXPECT_EQ(after & 1, 1U);
  }
}

TEST(ShmRecordTest, AllKeysOffLeavesOnlyTheValidBit) {
  config::Config conf;  // every field false
  EXPECT_EQ(SwitchWord1(conf), 1U);
  EXPECT_EQ(SwitchWord2(conf), 1U);
}

// The nonzero values all differ, so two swapped fields would show. The negative oid checks the
// signed field, and the zero config2 stands out against the 0xAB filling.
ShmAgentFields Fields() {
  ShmAgentFields f;
  f.current_time = 0x0102030405060708ULL;
  f.config = 0x107CF7FFFFFEC09FULL;
  f.config1 = 0xF83E03ULL;
  f.config2 = 0;
  f.last_time = 0x1111222233334444ULL;
  f.oid = -5;
  return f;
}

// A record with every byte set: 0xAB.
void Fill(FakeShmAccess& shm) { std::memset(shm.bytes.data(), 0xAB, shm.bytes.size()); }

TEST(ShmRecordTest, WriteKeepsCountsAndCurrentCountAndZeroesRequestCounters) {
  FakeShmAccess shm;
  Fill(shm);
  ShmRecord read{};
  std::string reason;
  ASSERT_TRUE(ExchangeRecord(shm, &read, Fields(), /*reset=*/false, reason)) << reason;
  EXPECT_EQ(shm.downs, 1);
  EXPECT_EQ(shm.ups, 1);
  EXPECT_EQ(read.tps_count, 0xABABABABU);  // read before zeroing, in the same hold

  // These 40 bytes are the five 64-bit activity counts. PHP processes maintain them, so an
  // ordinary write must leave them alone.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(shm.bytes[i], 0xAB) << "byte " << i;
  for (int i = 48; i < 56; ++i) EXPECT_EQ(shm.bytes[i], 0xAB) << "byte " << i;  // current_count
  for (int i = 68; i < 72; ++i) EXPECT_EQ(shm.bytes[i], 0xAB) << "byte " << i;  // gap
  // The request counters fill the rest of the record, 40 bytes from offset 96, and start again
  // from zero after each exchange.
  for (int i = 96; i < 136; ++i) EXPECT_EQ(shm.bytes[i], 0) << "byte " << i;
  const ShmRecord r = shm.Record();
  EXPECT_EQ(r.current_time, 0x0102030405060708ULL);
  EXPECT_EQ(r.last_time, 0x1111222233334444ULL);
  EXPECT_EQ(r.oid, -5);
  EXPECT_EQ(r.config, 0x107CF7FFFFFEC09FULL);
  EXPECT_EQ(r.config1, 0xF83E03ULL);
  EXPECT_EQ(r.config2, 0U);
}

TEST(ShmRecordTest, ResetZeroesEverythingButTheAgentFields) {
  FakeShmAccess shm;
  Fill(shm);
  std::string reason;
  // A null read pointer is accepted when the old contents are not wanted.
  ASSERT_TRUE(ExchangeRecord(shm, nullptr, Fields(), /*reset=*/true, reason));
  ShmRecord expected;
  // Clearing the whole object makes the gap at bytes 68 to 71 zero too, which the bytewise
  // comparison below needs. It also supplies the expected zero for config2.
  std::memset(&expected, 0, sizeof expected);
  expected.current_time = 0x0102030405060708ULL;
  expected.last_time = 0x1111222233334444ULL;
  expected.oid = -5;
  expected.config = 0x107CF7FFFFFEC09FULL;
  expected.config1 = 0xF83E03ULL;
  EXPECT_EQ(std::memcmp(shm.bytes.data(), &expected, kShmRecordSize), 0);
}

// When Down fails, the exchange must return false with the reason, leave the segment and the
// caller's record as they were, and not call Up, since the semaphore was never taken. Reset is
// requested here to show that it does not bypass this.
TEST(ShmRecordTest, SemaphoreNotTakenTouchesNothing) {
  FakeShmAccess shm;
  Fill(shm);
  shm.down_ok = false;
  ShmRecord read{};
  std::string reason;
  EXPECT_FALSE(ExchangeRecord(shm, &read, Fields(), /*reset=*/true, reason));
  EXPECT_EQ(reason, "semaphore not taken within 100 ms");
  for (unsigned char b : shm.bytes) ASSERT_EQ(b, 0xAB);
  EXPECT_EQ(read.tps_count, 0U);
  EXPECT_EQ(shm.ups, 0);
}

}  // namespace
}  // namespace tarvek::agent::counter
