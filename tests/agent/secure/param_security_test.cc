/*
 * These tests pin how a parameter key is chosen and how bytes are hidden with it. Encrypt and
 * Decrypt XOR each value with the repeating key and fold its plain bytes into a check byte that
 * the caller carries from value to value. Reload takes the key from security.conf in the given
 * directory, creating that file from paramkey.txt or the default when it is missing. The file
 * tests work in a temporary directory, set modification times by hand to decide when a reload
 * parses again, and collect log lines for comparison.
 */
#include "agent/secure/param_security.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/util/hash/hash.h"
#include "tests/agent/config/config_test_env.h"

namespace tarvek::agent::secure {
namespace {

using config::config_test::ReadText;
using config::config_test::TempDir;
using config::config_test::WriteText;

// A log for tests that expect no line.
ParamSecurity::LogFn NoLog() {
  return [](std::string_view code, std::string_view text) {
    ADD_FAILURE() << "unexpected line " << code << text;
  };
}

std::string KeyText(const ParamSecurity& security) {
  const auto unit = security.Current();
  return std::string(AsText(unit->key));
}

TEST(ParamSecurityTest, HidesWithTheKeyRestartingForEveryValue) {
  ParamSecurity security("PLUMBO", NoLog());
  EXPECT_EQ(security.KeyHash(), -2131587943);  // zlib.crc32(b"PLUMBO") as signed 32 bits

  // Expected bytes: Python, bytes(b ^ key[i % 6] for i, b in enumerate(b"hello world!")).
  uint8_t crc = 0;
  // The key index wraps at 6: 'h' ^ 'P' is 0x68 ^ 0x50 = 0x38, and the seventh byte meets 'P'
  // again, 'w' ^ 'P' = 0x27.
  const Bytes hidden = security.Encrypt(std::string_view("hello world!"), crc);
  EXPECT_EQ(hidden,
            (Bytes{0x38, 0x29, 0x39, 0x21, 0x2d, 0x6f, 0x27, 0x23, 0x27, 0x21, 0x26, 0x6e}));
  const Bytes second = security.Encrypt(std::string_view("abc"), crc);
  EXPECT_EQ(second, (Bytes{'a' ^ 'P', 'b' ^ 'L', 'c' ^ 'U'}));
  // The first value folds to 0x01 and "abc" to 0x60, which gives 0x61.
  EXPECT_EQ(crc, 0x61);  // XOR of every plain byte of both values

  const Bytes empty = security.Encrypt(std::string_view(""), crc);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(crc, 0x61);

  // Decrypt folds the bytes it recovers, so the two checks agree only after both values are read
  // back from a start of 0.
  uint8_t back_crc = 0;
  const Bytes key = {'P', 'L', 'U', 'M', 'B', 'O'};
  EXPECT_EQ(AsText(ParamSecurity::Decrypt(hidden, back_crc, key)), "hello world!");
  EXPECT_EQ(AsText(ParamSecurity::Decrypt(second, back_crc, key)), "abc");
  EXPECT_EQ(back_crc, crc);
}

TEST(ParamSecurityTest, BlankDefaultKeyFallsBackToTheBuiltInOne) {
  ParamSecurity security("  ", NoLog());
  EXPECT_EQ(KeyText(security), "PLUMBO");
  uint8_t crc = 0;
  EXPECT_EQ(ParamSecurity::Decrypt(Bytes{1, 2}, crc, Bytes{}), (Bytes{1, 2}));
}

class ParamSecurityFilesTest : public ::testing::Test {
 protected:
  ParamSecurity MakeSecurity() {
    return ParamSecurity("PLUMBO", [this](std::string_view code, std::string_view text) {
      // Code and text are joined without a separator, so expected lines read like "KX1001load".
      codes_.push_back(std::string(code) + std::string(text));
    });
  }
  // Times are counted from now, so growing offsets (5, 10, 15) give a new time at each step,
  // however fast the test runs.
  void SetMtime(const std::string& path, int64_t seconds) {
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(seconds));
  }

  TempDir dir_;
  std::vector<std::string> codes_;
};

TEST_F(ParamSecurityFilesTest, CreatesKeyFileOwnerOnlyAndReusesIt) {
  ParamSecurity security = MakeSecurity();
  security.Reload(dir_.path(), "PLUMBO");
  const std::string conf = dir_.File("security.conf");
  EXPECT_EQ(ReadText(conf), "paramkey = PLUMBO\n");
  struct stat st {};
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(KeyText(security), "PLUMBO");

  // Same modification time: not parsed again, even with new content.
  const auto time = std::filesystem::last_write_time(conf);
  // The new text is as long as the old one, and writing it moves the time, which is therefore put
  // back below.
  WriteText(conf, "paramkey = OTHER1\n");
  std::filesystem::last_write_time(conf, time);
  security.Reload(dir_.path(), "PLUMBO");
  EXPECT_EQ(KeyText(security), "PLUMBO");

  // A new time is parsed again; an instance made later reuses the file as it is.
  SetMtime(conf, 5);
  security.Reload(dir_.path(), "PLUMBO");
  EXPECT_EQ(KeyText(security), "OTHER1");
  EXPECT_EQ(security.KeyHash(), hash::HashStr("OTHER1"));
  ParamSecurity later = MakeSecurity();
  // A new instance has seen no modification time yet, so it loads the existing file instead of
  // writing the default over it.
  later.Reload(dir_.path(), "PLUMBO");
  EXPECT_EQ(KeyText(later), "OTHER1");
  EXPECT_EQ(ReadText(conf), "paramkey = OTHER1\n");

  // Touched without a change: parsed again, same key. Without an entry: the default key.
  SetMtime(conf, 10);
  security.Reload(dir_.path(), "PLUMBO");
  EXPECT_EQ(KeyText(security), "OTHER1");
  WriteText(conf, "# nothing\n");
  SetMtime(conf, 15);
  // The key in force is OTHER1 here, so PLUMBO shows that a missing entry brings back the default
  // rather than keeping the last key.
  security.Reload(dir_.path(), "PLUMBO");
  EXPECT_EQ(KeyText(security), "PLUMBO");
  EXPECT_TRUE(codes_.empty());
}

TEST_F(ParamSecurityFilesTest, OperatorKeyFileMakesTheKeyFile) {
  struct Case {
    std::string text;
    std::string key;
    std::string line;
  };
  // The length test counts raw bytes: "  x   " has 6 and passes, though only one is left after
  // trimming.
  const std::vector<Case> cases = {
      {"abc", "PLUMBO", "paramkey = PLUMBO\n"},  // fewer than 4 bytes
      {"abcd", "abcd", "paramkey = abcd\n"},
      {"s3cret\n", "s3cret", "paramkey = s3cret\n"},  // line end trimmed
      {"  x   ", "x", "paramkey = x\n"},              // trimmed after the length test
      {"      ", "PLUMBO", "paramkey = PLUMBO\n"},    // blank after trimming
      {"ab\\cd", "ab\\cd", "paramkey = ab\\\\cd\n"},  // escaped in the file, read back
      {"", "PLUMBO", "paramkey = PLUMBO\n"},          // read error (end of file)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A security.conf left by the case before would be loaded as it stands, and paramkey.txt would
    // not decide the key.
    std::filesystem::remove(dir_.File("security.conf"));
    WriteText(dir_.File("paramkey.txt"), c.text);
    codes_.clear();
    ParamSecurity security = MakeSecurity();
    security.Reload(dir_.path(), "PLUMBO");
    EXPECT_EQ(KeyText(security), c.key);
    EXPECT_EQ(ReadText(dir_.File("security.conf")), c.line);
    // Only the empty file is logged; a short or blank key falls back to the default silently.
    EXPECT_EQ(codes_, c.text.empty() ? std::vector<std::string>{"KX1003 Read File ErrorEOF"}
                                     : std::vector<std::string>{});
  }
}

TEST_F(ParamSecurityFilesTest, UnreadableKeyFileKeepsTheKeyInForce) {
  ParamSecurity security = MakeSecurity();
  WriteText(dir_.File("security.conf"), "paramkey = ${unclosed\n");
  security.Reload(dir_.path(), "PLUMBO");
  EXPECT_EQ(KeyText(security), "PLUMBO");
  ASSERT_EQ(codes_.size(), 1u);
  // Only the start of the line is compared, as the rest carries the error's own text.
  EXPECT_EQ(codes_[0].rfind("KX1001load security.conf error ", 0), 0u) << codes_[0];
}

}  // namespace
}  // namespace tarvek::agent::secure
