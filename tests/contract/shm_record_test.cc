#include "contract/shm_record.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace tarvek::contract {
namespace {

// The record as the other deliverable sees it: 136 bytes, each field little-endian at its offset.
// Every field is written alone into a zeroed record; its bytes must appear exactly at the stated
// offset and width, and no other byte may change (a field moved, widened, narrowed or overlapping
// another shows here as well as the signedness the readers rely on).
TEST(ShmRecordTest, EachFieldOwnsItsBytesAtItsOffset) {
  struct Field {
    const char* name;
    size_t offset;
    size_t width;
    std::function<void(ShmRecord&)> set;  // writes all-ones less one: 0xFF..FE
  };
  const Field fields[] = {
      {"active_stat[0]", 0, 8, [](ShmRecord& r) { r.active_stat[0] = -2; }},
      {"active_stat[4]", 32, 8, [](ShmRecord& r) { r.active_stat[4] = -2; }},
      {"current_time", 40, 8, [](ShmRecord& r) { r.current_time = ~uint64_t{1}; }},
      {"current_count", 48, 4, [](ShmRecord& r) { r.current_count = ~uint32_t{1}; }},
      {"last_time", 56, 8, [](ShmRecord& r) { r.last_time = ~uint64_t{1}; }},
      {"oid", 64, 4, [](ShmRecord& r) { r.oid = -2; }},
      {"config", 72, 8, [](ShmRecord& r) { r.config = ~uint64_t{1}; }},
      {"config1", 80, 8, [](ShmRecord& r) { r.config1 = ~uint64_t{1}; }},
      {"config2", 88, 8, [](ShmRecord& r) { r.config2 = ~uint64_t{1}; }},
      {"tps_count", 96, 4, [](ShmRecord& r) { r.tps_count = ~uint32_t{1}; }},
      {"satisfied_count", 100, 4, [](ShmRecord& r) { r.satisfied_count = ~uint32_t{1}; }},
      {"tolerated_count", 104, 4, [](ShmRecord& r) { r.tolerated_count = ~uint32_t{1}; }},
      {"req_count", 108, 4, [](ShmRecord& r) { r.req_count = ~uint32_t{1}; }},
      {"resp_sum", 112, 8, [](ShmRecord& r) { r.resp_sum = ~uint64_t{1}; }},
      {"basetime_count", 120, 4, [](ShmRecord& r) { r.basetime_count = ~uint32_t{1}; }},
      {"ignore_count", 124, 4, [](ShmRecord& r) { r.ignore_count = ~uint32_t{1}; }},
      {"ignore_resp_sum", 128, 8, [](ShmRecord& r) { r.ignore_resp_sum = ~uint64_t{1}; }},
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    ShmRecord record;
    std::memset(&record, 0, sizeof record);
    f.set(record);
    std::array<unsigned char, kShmRecordSize> bytes;
    std::memcpy(bytes.data(), &record, kShmRecordSize);

    std::array<unsigned char, kShmRecordSize> want{};
    want[f.offset] = 0xFE;
    for (size_t i = 1; i < f.width; ++i) want[f.offset + i] = 0xFF;
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.end()),
              std::vector<unsigned char>(want.begin(), want.end()));
  }
}

// The switch words as both sides read them: bit 0 says the agent wrote the word; a switch is its
// bit, counted from the least significant.
TEST(ShmRecordTest, SwitchWordsAreReadOnlyWhenWrittenAndBitsCountFromTheLeastSignificant) {
  EXPECT_FALSE(SwitchWordWritten(0));
  EXPECT_FALSE(SwitchWordWritten(~uint64_t{1}));
  EXPECT_TRUE(SwitchWordWritten(1));

  const uint64_t word =
      WithSwitch(WithSwitch(0, switch1::kWritten), switch1::kMtraceAutoInjectEnabled);
  EXPECT_EQ(word, uint64_t{1} | uint64_t{1} << 60);
  EXPECT_TRUE(SwitchOn(word, switch1::kMtraceAutoInjectEnabled));
  EXPECT_FALSE(SwitchOn(word, switch1::kUdpTraceIgnoreTimeEnabled));
  EXPECT_EQ(WithSwitch(0, switch2::kActiveStackInternalEnabled), uint64_t{1} << 23);
}

}  // namespace
}  // namespace tarvek::contract
