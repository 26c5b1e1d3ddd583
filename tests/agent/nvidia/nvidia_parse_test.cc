/*
 * Checks the path from an nvidia-smi XML report to the packs built for its GPUs. The conversion
 * tests pin how single texts become numbers; the report tests decode XML into records of strings
 * and process ids; the pack test runs a two-GPU report through both stages and a serialization
 * round trip. The tests share no state, but several take their input from files in the testdata
 * directory, so a change to those files moves the expected values here too.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "agent/nvidia/conversions.h"
#include "agent/nvidia/gpu_packs.h"
#include "agent/nvidia/nvidia_smi.h"
#include "common/lang/pack/pack_factory.h"
#include "common/lang/value/value.h"
#include "tests/agent/osinfo/probe_fixture.h"

namespace tarvek::agent::nvidia {
namespace {

// A file that cannot be opened yields an empty string, not an error. ParseNvidiaSmi refuses an
// empty document, so a missing report shows up as a failed has_value assertion.
std::string Fixture(const std::string& name) {
  std::ifstream in(probe_test::SourceDir("nvidia") / "testdata" / name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The newline ending the last line adds no entry, but a blank line in between stays as an empty
// string.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Keys come back in the pack's own enumeration order, so comparing the result with a list checks
// order as well as presence.
std::vector<std::string> DataKeys(const pack::TagCountPack& p) {
  std::vector<std::string> keys;
  for (auto e = p.Data->Keys(); e->HasMoreElements();) keys.push_back(e->NextString());
  return keys;
}

// The text must be exactly a whole number and a unit parted by whitespace, otherwise the result is
// 0. Letter case matters: KB is 1024 but kB is 1000, while MB, GB and TB are decimal and mB, gB
// and tB binary. So "16160 MiB" is 16160 * 1048576 = 16944988160. An unknown unit counts as 1, and
// overflow stops at the int64 limits.
TEST(NvidiaConversions, ParseBytes) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"16160 MiB", 16944988160},
      {"12 KB", 12288},
      {"12 kB", 12000},
      {"5 XB", 5},
      {"N/A", 0},
      {"16160", 0},
      {"", 0},
      {"1 2 MB", 0},
      {"  7 \t MB ", 7000000},
      {"3 GB", 3000000000},
      {"2 TB", 2000000000000},
      {"3 mB", 3145728},
      {"3 gB", 3221225472},
      {"3 tB", 3298534883328},
      {"2 KiB", 2048},
      {"2 GiB", 2147483648},
      {"2 TiB", 2199023255552},
      {"-4 KB", -4096},
      {"x MiB", 0},
      {"1.5 MiB", 0},
      {"99999999999999999999 B", kMax},
      {"-99999999999999999999 B", kMin},
      {"9223372036854775807 KB", kMax},  // the product saturates
      {"-9223372036854775807 KB", kMin},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseBytes(c.text), c.want) << '"' << c.text << '"';
}

TEST(NvidiaConversions, NumberForms) {
  EXPECT_FLOAT_EQ(ParsePercent("35 %"), 35);
  EXPECT_FLOAT_EQ(ParsePercent(" 7.5%% "), 7.5f);
  // The unit is dropped without conversion: 113 F stays 113 and is not turned into 45 C.
  EXPECT_FLOAT_EQ(ParseTemperature("45 C"), 45);
  EXPECT_FLOAT_EQ(ParseTemperature("113 F"), 113);
  EXPECT_FLOAT_EQ(ParsePower("250.00 W"), 250);
  // Texts that do not fit a parser's form give 0, so a reading of N/A cannot be told from a true
  // zero afterwards.
  for (const char* word : {"N/A", "", "Not Active", "250 KB/s"}) {
    EXPECT_EQ(ParsePercent(word), 0) << word;
    EXPECT_EQ(ParseTemperature(word), 0) << word;
    EXPECT_EQ(ParsePower(word), 0) << word;
    EXPECT_EQ(ParseInteger(word), 0) << word;
  }
  EXPECT_EQ(ParseInteger(" 12 "), 12);
  EXPECT_EQ(ParseInteger("-3"), -3);
  // 4294967297 is 2^32 + 1, which leaves 1; 2147483648 is 2^31, which leaves just the sign bit.
  EXPECT_EQ(ParseInteger("4294967297"), 1);  // low 32 bits
  EXPECT_EQ(ParseInteger("2147483648"), std::numeric_limits<int32_t>::min());
  // Too large for 64 bits gives 0 here, whereas ParseBytes saturates.
  EXPECT_EQ(ParseInteger("99999999999999999999"), 0);
}

TEST(NvidiaReport, DecodesRecords) {
  const std::optional<NvidiaSmi> report = ParseNvidiaSmi(Fixture("two_gpus.xml"));
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->Timestamp, "Mon Mar  4 10:00:00 2024");
  EXPECT_EQ(report->DriverVersion, "535.104.05");
  EXPECT_EQ(report->AttachedGpus, "2");
  ASSERT_EQ(report->GPUS.size(), 2u);
  const GPU& gpu = report->GPUS[0];
  EXPECT_EQ(gpu.ID, "00000000:3B:00.0");
  EXPECT_EQ(gpu.CurrentLinkGen, "3");
  EXPECT_EQ(gpu.SupportedGraphicsClock,
            (std::vector<std::string>{"1590 MHz", "1575 MHz", "645 MHz"}));
  // Repeated elements are collected in document order; the pack later numbers them by that
  // position.
  EXPECT_EQ(gpu.Value, (std::vector<std::string>{"5001 MHz", "405 MHz"}));
  ASSERT_EQ(gpu.Processes.size(), 2u);
  EXPECT_EQ(gpu.Processes[0].Pid, 4242);
  // XML text cannot hold a bare ampersand, so this also covers unescaping.
  EXPECT_EQ(gpu.Processes[0].ProcessName, "python3 & co");
  EXPECT_EQ(gpu.Processes[1].ProcessType, "G");
  EXPECT_EQ(gpu.Processes[1].UsedMemory, "20 MiB");
  EXPECT_EQ(gpu.L1Cache, "");  // missing element
  EXPECT_EQ(report->GPUS[1].ID, "00000000:86:00.0");
  EXPECT_TRUE(report->GPUS[1].Processes.empty());
}

TEST(NvidiaReport, DocumentForms) {
  // Any root name; an empty pid reads as 0; other elements are ignored.
  std::optional<NvidiaSmi> report = ParseNvidiaSmi(
      "<log><timestamp>t</timestamp><extra/><gpu id=\"a\"><processes><process_info><pid> </pid>"
      "</process_info></processes></gpu></log>");
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->GPUS.size(), 1u);
  ASSERT_EQ(report->GPUS[0].Processes.size(), 1u);
  EXPECT_EQ(report->GPUS[0].Processes[0].Pid, 0);

  // One unusable pid, not a number or as large as 2^32, rejects the whole report and not just its
  // process.
  const char* bad[] = {
      "",
      "<log><gpu>",
      "<log><gpu><processes><process_info><pid>abc</pid></process_info></processes></gpu></log>",
      "<log><gpu><processes><process_info><pid>4294967296</pid></process_info></processes>"
      "</gpu></log>",
  };
  for (const char* doc : bad) EXPECT_FALSE(ParseNvidiaSmi(doc).has_value()) << doc;

  // A report without GPUs is still valid: it parses and produces no packs, unlike the unreadable
  // documents above.
  report = ParseNvidiaSmi("<nvidia_smi_log><timestamp>t</timestamp></nvidia_smi_log>");
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(MakeGpuPacks(*report, 1, 2, 3).empty());
}

TEST(NvidiaPacks, TwoGpusTwoProcesses) {
  const std::optional<NvidiaSmi> report = ParseNvidiaSmi(Fixture("two_gpus.xml"));
  ASSERT_TRUE(report.has_value());
  const auto packs = MakeGpuPacks(*report, 123456789, -42, 1700000000000);
  ASSERT_EQ(packs.size(), 2u);

  const std::vector<std::string> want_keys = Lines(Fixture("two_gpus_fields.txt"));
  // Asserted, since the second GPU's expected keys are derived from this list.
  ASSERT_EQ(DataKeys(*packs[0]), want_keys);
  // The second GPU has no processes and no clock lists: the same order without those entries.
  std::vector<std::string> second_keys;
  for (const std::string& key : want_keys) {
    // A trailing digit marks a numbered list entry such as Pid0 or SupportedGraphicsClock2.
    // L1Cache has its digit inside and is kept, so a fixed field whose name ended in a digit would
    // break this filter.
    if (key.back() < '0' || key.back() > '9') second_keys.push_back(key);
  }
  EXPECT_EQ(DataKeys(*packs[1]), second_keys);

  for (const auto& p : packs) {
    EXPECT_EQ(p->Category, "server_nvidiasmi");
    EXPECT_EQ(p->GetPCODE(), 123456789);
    EXPECT_EQ(p->header.Oid, -42);
    EXPECT_EQ(p->GetTime(), 1700000000000);
    // The timestamp text travels as a data field, while the driver version and GPU count are tags.
    EXPECT_EQ(p->Data->GetString("Timestamp"), "Mon Mar  4 10:00:00 2024");
    std::vector<std::string> tags;
    for (auto e = p->Tags->Keys(); e->HasMoreElements();) tags.push_back(e->NextString());
    EXPECT_EQ(tags, (std::vector<std::string>{"DriverVersion", "AttachedGpus"}));
    EXPECT_EQ(p->GetTag("DriverVersion"), "535.104.05");
    EXPECT_EQ(p->GetTag("AttachedGpus"), "2");
  }

  const pack::TagCountPack& p = *packs[0];
  // A null text selects the numeric comparison. An unavailable numeric field is sent as 0, but
  // text fields keep their wording, as FanSpeed does with N/A, and a missing element such as
  // L1Cache is sent as empty text.
  struct Field {
    const char* name;
    uint8_t type;
    double number;  // for numeric values
    const char* text;
  } fields[] = {
      {"ID", value::kTypeText, 0, "00000000:3B:00.0"},
      {"TotalFbMemoryUsageGpu", value::kTypeDecimal, 16944988160, nullptr},
      {"UsedFbMemoryUsageGpu", value::kTypeDecimal, 12288, nullptr},
      {"FreeFbMemoryUsageGpu", value::kTypeDecimal, 12000, nullptr},
      {"Used", value::kTypeDecimal, 5, nullptr},
      {"Free", value::kTypeDecimal, 0, nullptr},
      {"PowerManagement", value::kTypeDecimal, 0, nullptr},
      {"GpuUtil", value::kTypeFloat, 35, nullptr},
      {"MemoryUtil", value::kTypeFloat, 0, nullptr},
      {"TxUtil", value::kTypeFloat, 0, nullptr},
      {"RxUtil", value::kTypeFloat, 12, nullptr},
      {"GpuTemp", value::kTypeFloat, 45, nullptr},
      {"PowerDraw", value::kTypeFloat, 250, nullptr},
      {"ClocksThrottleReasonSwPowerCap", value::kTypeFloat, 0, nullptr},
      {"RetiredCount", value::kTypeDecimal, 1, nullptr},
      {"Pid0", value::kTypeDecimal, 4242, nullptr},
      {"Pid1", value::kTypeDecimal, 4343, nullptr},
      {"GpuInstanceId1", value::kTypeText, 0, "1"},
      {"ProcessName0", value::kTypeText, 0, "python3 & co"},
      {"UsedMemory0", value::kTypeText, 0, "1024 MiB"},
      {"SupportedGraphicsClock2", value::kTypeText, 0, "645 MHz"},
      {"Value1", value::kTypeText, 0, "405 MHz"},
      {"FanSpeed", value::kTypeText, 0, "N/A"},
      {"L1Cache", value::kTypeText, 0, ""},
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    const value::ValuePtr v = p.Get(f.name);
    ASSERT_NE(v, nullptr);
    // The type is checked on its own because GetFloat below reads decimal and float values alike.
    EXPECT_EQ(v->GetValueType(), f.type);
    if (f.text != nullptr) {
      EXPECT_EQ(p.Data->GetString(f.name), f.text);
    } else {
      EXPECT_DOUBLE_EQ(p.GetFloat(f.name), f.number);
    }
  }

  // The pack survives the wire.
  const pack::PackPtr back = pack::ToPack(pack::ToBytesPack(p));
  ASSERT_NE(back, nullptr);
  // Equality is judged on the JSON text, so a field that ToJson leaves out would not be compared.
  EXPECT_EQ(back->ToJson(), p.ToJson());
}

}  // namespace
}  // namespace tarvek::agent::nvidia
