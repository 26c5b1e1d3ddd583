/*
 * Runs the trace step operations against a fixture environment, with the configuration under test
 * set through a callback. Most tests walk a table of cases and build a new fixture for each row,
 * so a setting or an offered text from one row cannot reach the next. Results are checked by
 * recomputing the expected hash, error id or XOR in the test and by reading what the fixture
 * collected: texts offered by kind and packs sent.
 */
#include "agent/trace/step_ops.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/lang/pack/error_snap_pack1.h"
#include "common/lang/step/message_step.h"
#include "common/util/hash/hash.h"
#include "common/util/hmap/int_set.h"
#include "common/util/stringutil/stringutil.h"
#include "tests/agent/trace/trace_env_fixture.h"

namespace tarvek::agent::trace {
namespace {

using testing::TraceEnvFixture;

// A name set as the configuration makes it: the low 32 bits of each name's HashCode.
config::IntSetRef Names(std::initializer_list<std::string_view> names) {
  auto set = hmap::NewIntSet();
  for (std::string_view n : names) set->Put(static_cast<int32_t>(stringutil::HashCode(n)));
  return set;
}

stat::ErrorThrowable Error(std::string class_name, std::string message = "boom") {
  stat::ErrorThrowable e;
  e.ErrorClassName = std::move(class_name);
  e.ErrorMessage = std::move(message);
  return e;
}

// Each line ends in a newline, the last one too, so Lines(3) must give 3 hashes and not a fourth
// for the empty rest.
std::string Lines(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "frame" + std::to_string(i) + "\n";
  return text;
}

TEST(StepOpsTest, StackToArrayCutsAtTheDepthAndReadsForwardOnlyForTypes4_10And21) {
  struct Case {
    int16_t app_type;
    std::string stack;
    int32_t depth;
    size_t want_size;
    std::string first, last;  // the lines hashed first and last
  };
  // The cut comes before the reversal. For type 3 with 60 lines and depth 50, frame0 to frame49
  // are kept and then turned round, so frame49 is first; reversing first would put frame59 there.
  const std::vector<Case> cases = {
      {3, Lines(60), 50, 50, "frame49", "frame0"},  // the first 50 lines, reversed
      {4, Lines(60), 50, 50, "frame0", "frame49"},
      {10, Lines(3), 50, 3, "frame0", "frame2"},
      {21, Lines(3), 2, 2, "frame0", "frame1"},
      {8, Lines(3), 50, 3, "frame2", "frame0"},
      {3, "a\n\n\nb", 50, 2, "b", "a"},  // empty lines are skipped
      {3, "", 50, 1, "", ""},            // an empty text is one empty line
      {3, Lines(3), 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    TraceEnvFixture f([&](config::Config& conf) {
      conf.AppType = c.app_type;
      conf.TraceErrorCallstackDepth = c.depth;
    });
    const std::vector<int32_t> got = StackToArray(f.env, c.stack);
    ASSERT_EQ(got.size(), c.want_size) << c.app_type << " " << c.stack;
    // With depth 0 the array is empty, and front() or back() on an empty vector is undefined.
    if (c.want_size > 0) {
      EXPECT_EQ(got.front(), hash::HashStr(c.first)) << c.app_type;
      EXPECT_EQ(got.back(), hash::HashStr(c.last)) << c.app_type;
    }
    // Lines beyond the depth must not be offered either: the 60-line rows expect 50 texts, not 60.
    const auto offered = f.TextsOfKind(7);
    ASSERT_EQ(offered.size(), c.want_size) << "every line used is offered once";
    for (const auto& t : offered) EXPECT_EQ(t.hash, hash::HashStr(t.text));
  }
}

TEST(StepOpsTest, BusinessAndIgnoredErrorsMatchTheClassNameAsItStands) {
  TraceEnvFixture f([](config::Config& c) {
    c.BizExceptions = Names({"BizError", "app.Refused"});
    c.IgnoreExceptions = Names({"NotFound"});
  });
  struct Case {
    std::string name;
    bool biz, ignore;
  };
  for (const Case& c : std::vector<Case>{{"BizError", true, false},
                                         {"app.Refused", true, false},
                                         {"NotFound", false, true},
                                         {" NotFound", false, false},  // not trimmed
                                         {"notfound", false, false},
                                         {"", false, false}}) {
    EXPECT_EQ(IsBizException(f.env, Error(c.name)), c.biz) << c.name;
    EXPECT_EQ(IsIgnoreException(f.env, Error(c.name)), c.ignore) << c.name;
  }
  // With the default configuration even an empty class name matches neither set.
  TraceEnvFixture empty;
  EXPECT_FALSE(IsBizException(empty.env, Error("")));
  EXPECT_FALSE(IsIgnoreException(empty.env, Error("")));
}

TEST(StepOpsTest, ProfileErrorStepFilesTheErrorWithItsLevelUnlessIgnored) {
  struct Case {
    std::string name;
    bool snap_enabled;
    uint8_t want_level;  // 0: ignored, nothing filed
  };
  for (const Case& c : std::vector<Case>{{"Plain", true, 20},
                                         {"BizError", true, 10},
                                         {"Plain", false, 20},
                                         {"NotFound", true, 0}}) {
    TraceEnvFixture f([&](config::Config& conf) {
      conf.BizExceptions = Names({"BizError"});
      conf.IgnoreExceptions = Names({"NotFound"});
      conf.ErrorSnapEnabled = c.snap_enabled;
    });
    TraceContextPtr ctx = f.pool->Take();
    ctx->ServiceHash = 1234;
    // Records a step ahead of the error, so the profile already has content when the snap takes
    // it.
    AddMessage(f.env, *ctx, 1, 2, "before", "", "", 0, false);
    // The blanks around the message are deliberate: the id expected below is built from the hash
    // of the trimmed text.
    stat::ErrorThrowable e = Error(c.name, " went wrong ");
    e.ErrorStack = {7, 8};
    ProfileErrorStep(f.env, e, *ctx);

    std::vector<std::shared_ptr<pack::ErrorSnapPack1>> snaps;
    // Packs of other types may have been sent as well, so the cast picks out the error snaps.
    for (const auto& p : f.Sent()) {
      if (auto s = std::dynamic_pointer_cast<pack::ErrorSnapPack1>(p)) snaps.push_back(s);
    }
    EXPECT_EQ(ctx->ErrorLevel, c.want_level) << c.name;
    if (c.want_level == 0) {
      // An ignored error must leave the context as it was, not merely hold back the pack.
      EXPECT_EQ(ctx->Error, 0);
      EXPECT_EQ(ctx->Thr.ErrorClassName, "");
      EXPECT_TRUE(snaps.empty());
      continue;
    }
    // The class hash fills the high 32 bits and the message hash the low 32. The cast to uint32_t
    // matters for a negative message hash: sign-extended, it would set all the high bits and wipe
    // out the class part.
    const int64_t want_id =
        (int64_t{hash::HashStr(c.name)} << 32) | static_cast<uint32_t>(hash::HashStr("went wrong"));
    EXPECT_EQ(ctx->Error, want_id) << c.name;
    EXPECT_EQ(ctx->Thr.ErrorClassName, c.name);
    EXPECT_EQ(ctx->Thr.ErrorStack, e.ErrorStack);
    // The switch governs only the pack; level, id and Thr are set on the context either way.
    ASSERT_EQ(snaps.size(), c.snap_enabled ? 1u : 0u) << c.name;
    if (c.snap_enabled) {
      EXPECT_TRUE(snaps[0]->Profile.has_value() && !snaps[0]->Profile->empty());
    }
  }
}

TEST(StepOpsTest, ToParamBytesHidesWithTheKeyAndFoldsThePlainBytesIntoTheCheckByte) {
  TraceEnvFixture f;
  const Bytes key = f.param_security.Current()->key;
  uint8_t crc = 0x5a;
  EXPECT_TRUE(ToParamBytes(f.env, "", crc).empty());
  EXPECT_EQ(crc, 0x5a) << "an empty text leaves the check byte alone";

  // One check byte runs through both calls. XOR does not depend on where the texts are split, so
  // folding their concatenation gives the expected value.
  crc = 0;
  const Bytes p1 = ToParamBytes(f.env, "7,'abc'", crc);
  const Bytes p2 = ToParamBytes(f.env, "secret", crc);
  uint8_t want = 0;
  for (char ch : std::string("7,'abc'secret")) want ^= static_cast<uint8_t>(ch);
  EXPECT_EQ(crc, want);
  ASSERT_EQ(p1.size(), 7u);
  EXPECT_EQ(p1[0], static_cast<uint8_t>('7' ^ key[0]));
  // Decrypt gets a check byte of its own, and only the second text, so it cannot rely on the first
  // one's length.
  uint8_t back = 0;
  EXPECT_EQ(AsText(secure::ParamSecurity::Decrypt(p2, back, key)), "secret")
      << "every text starts at key byte 0";
}

}  // namespace
}  // namespace tarvek::agent::trace
