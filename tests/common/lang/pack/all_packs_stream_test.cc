// Every pack type the factory knows, written back to back into one stream and read back, and
// read back from inside zip packs.
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "common/lang/pack/pack_factory.h"
#include "tests/common/lang/pack/all_packs_fixture.h"

namespace tarvek::pack {
namespace {

TEST(AllPacksStreamTest, FixtureHoldsEveryRegisteredType) {
  std::set<int16_t> registered;
  for (int code = INT16_MIN; code <= INT16_MAX; ++code) {
    if (CreatePack(static_cast<int16_t>(code)) != nullptr) registered.insert(code);
  }
  std::set<int16_t> in_fixture;
  for (const PackPtr& p : testing::OnePackOfEachType()) {
    EXPECT_TRUE(in_fixture.insert(p->GetPackType()).second) << p->GetPackType();
  }
  EXPECT_EQ(in_fixture, registered);
  // The packs the agent writes and never reads itself are among them.
  for (int16_t code : {PACK_PROFILE_STEP_SPLIT, PACK_STAT_TRANSACTION_1, PACK_STAT_GENERAL_1M}) {
    EXPECT_TRUE(registered.contains(code)) << code;
  }
}

TEST(AllPacksStreamTest, ReadBackOneByOne) {
  const std::vector<PackPtr> packs = testing::OnePackOfEachType();
  io::DataOutputX out;
  for (const PackPtr& p : packs) WritePack(out, *p);
  const Bytes stream = out.ToByteArray();

  // Packs are compared by their wire bytes: a pack read back holds present (possibly empty)
  // byte strings where a built one may hold absent ones, which their JSON forms tell apart.
  io::DataInputX in(stream);
  for (const PackPtr& p : packs) {
    PackPtr back = ReadPack(in);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->GetPackType(), p->GetPackType());
    EXPECT_EQ(ToBytesPack(*back), ToBytesPack(*p)) << PackKindName(p->GetPackType());
  }
  EXPECT_EQ(in.Available(), 0);
}

// The zip pack of `packs` as it arrives: built by the batchers' rule, stamped with `header`,
// written, read back within the budget of a pack from a peer and its records checked within it.
std::unique_ptr<ZipPack> ZipRoundTrip(const std::vector<PackPtr>& packs, const AbstractPack& header,
                                      int64_t min_size) {
  auto zip = BuildZipPack(packs, 1700000000000, min_size);
  zip->header.Pcode = header.Pcode;
  zip->header.Oid = header.Oid;
  zip->header.Okind = header.Okind;
  zip->header.Onode = header.Onode;
  const Bytes bytes = ToBytesPack(*zip);
  io::DecodeBudget budget(ReceivedPackLimits(bytes.size()));
  PackPtr back = ToPackWithin(bytes, budget);
  CheckRecordsWithin(*back, budget);
  return PackAs<ZipPack>(std::move(back));
}

std::vector<PackPtr> CopiesOf(std::span<const PackPtr> packs) {
  std::vector<PackPtr> out;
  for (const PackPtr& p : packs) out.push_back(testing::CopyOf(*p));
  return out;
}

void ExpectSamePacks(std::span<const PackPtr> got, std::span<const PackPtr> want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(ToBytesPack(*got[i]), ToBytesPack(*want[i])) << PackKindName(want[i]->GetPackType());
  }
}

// Every pack kind, alone in a zip pack, plain and compressed, all of them in one zip pack and in a
// zip pack inside a zip pack, reads back through the factory to the bytes it was written from,
// and describes without a fault.
TEST(AllPacksStreamTest, EveryTypeReadsBackFromAZip) {
  const std::vector<PackPtr> packs = testing::OnePackOfEachType();
  const int64_t faults = DecodeFaults();
  for (const int64_t min_size : {INT64_MAX, int64_t{0}}) {
    SCOPED_TRACE(min_size == 0 ? "compressed" : "plain");
    for (const PackPtr& p : packs) {
      SCOPED_TRACE(PackKindName(p->GetPackType()));
      const auto zip = ZipRoundTrip(CopiesOf(std::span(&p, 1)),
                                    dynamic_cast<const PackBase&>(*p).header, min_size);
      ASSERT_NE(zip, nullptr);
      const auto records = zip->GetRecords();
      ASSERT_TRUE(records.has_value());
      ExpectSamePacks(*records, std::span(&p, 1));
      const nlohmann::ordered_json j = DescribePack(*zip);
      EXPECT_EQ(j["records"][0]["name"], PackKindName(p->GetPackType()));
      EXPECT_FALSE(j.contains("recordsError")) << j.dump();
    }

    // Records take the zip's header: the compact one that every pack but the first (the
    // parameter pack with a kind) carries.
    const AbstractPack compact{.Pcode = 1234, .Oid = 7};
    const auto all = ZipRoundTrip(packs, compact, min_size);
    ASSERT_NE(all, nullptr);
    const auto records = all->GetRecords();
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), packs.size());
    ExpectSamePacks(std::span(*records).subspan(1), std::span(packs).subspan(1));

    std::vector<PackPtr> nested;
    nested.push_back(BuildZipPack(packs, 1, min_size));
    const auto outer = ZipRoundTrip(nested, compact, min_size);
    ASSERT_NE(outer, nullptr);
    const auto outer_records = outer->GetRecords();
    ASSERT_TRUE(outer_records.has_value());
    const auto* inner = dynamic_cast<const ZipPack*>(outer_records->at(0).get());
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->GetRecords()->size(), packs.size());
    EXPECT_FALSE(DescribePack(*outer)["records"][0].contains("recordsError"));
  }
  EXPECT_EQ(DecodeFaults(), faults);
}

// packdump's fixture is the fixture's stream; a mismatch writes the file it should be (each pack
// on lines of 64 hex digits) to the build tree, for a change of the fixture to be taken over.
TEST(AllPacksStreamTest, PackdumpFixtureIsTheFixture) {
  std::string want;
  for (const PackPtr& p : testing::PackdumpFixture()) {
    std::string digits;
    for (uint8_t b : ToBytesPack(*p)) {
      digits += "0123456789abcdef"[b >> 4];
      digits += "0123456789abcdef"[b & 15];
    }
    for (size_t at = 0; at < digits.size(); at += 64) want += digits.substr(at, 64) + "\n";
  }

  std::ifstream in(std::string(TARVEK_SOURCE_DIR) + "/tools/packdump/testdata/all_types.hex");
  ASSERT_TRUE(in) << "all_types.hex not found";
  const std::string have(std::istreambuf_iterator<char>(in), {});
  if (have != want) {
    const std::string path = std::string(TARVEK_BUILD_DIR) + "/all_types.hex";
    std::ofstream(path) << want;
    FAIL() << "tools/packdump/testdata/all_types.hex differs from the fixture; see " << path;
  }
}

}  // namespace
}  // namespace tarvek::pack
