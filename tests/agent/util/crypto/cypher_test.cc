#include "agent/util/crypto/cypher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvek::agent::crypto {
namespace {

Bytes Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Bytes Seq(size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i);
  return out;
}

// Ciphers whose coded lines are kept as "[code] text".
class CipherTest : public ::testing::Test {
 protected:
  std::shared_ptr<const Cypher> Make(ByteView key, int32_t hide_key, int32_t level) {
    return NewCypherLevel(key, hide_key, level,
                          [this](std::string_view code, std::string_view text) {
                            lines_.push_back("[" + std::string(code) + "] " + std::string(text));
                          });
  }
  std::vector<std::string> lines_;
};

// The FIPS-197 appendix C example vectors (key 00 01 02 ..., plaintext 00 11 22 ... ff), checked
// with: printf 00112233445566778899aabbccddeeff | xxd -r -p |
//       openssl enc -aes-<bits>-ecb -K <key hex> -nopad | xxd -p
TEST_F(CipherTest, EnciphersTheStandardVectorAtEveryKeyLength) {
  struct Case {
    int32_t level;
    std::string cipher_hex;
  };
  const Case cases[] = {{128, "69c4e0d86a7b0430d8cdb78070b4c55a"},
                        {192, "dda97ca4864cdfe06eaf70a0ec0d7191"},
                        {256, "8ea2b7ca516745bfeafc49904b496089"}};
  const Bytes plain = Hex("00112233445566778899aabbccddeeff");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    auto cypher = Make(Seq(c.level / 8), 0, c.level);
    ASSERT_TRUE(cypher->HasCipher());
    EXPECT_EQ(cypher->Encrypt(plain), Hex(c.cipher_hex));
    EXPECT_EQ(cypher->Decrypt(Hex(c.cipher_hex)), plain);
  }
}

// 20 bytes "0123456789abcdefghij" zero-padded to 32, under key 00 01 .. 0f, made with
// openssl enc -aes-128-ecb -K 000102030405060708090a0b0c0d0e0f -nopad.
TEST_F(CipherTest, PadsToWholeBlocksAndKeepsThePaddingOnDecrypt) {
  auto cypher = Make(Seq(16), 0, 128);
  const std::string text = "0123456789abcdefghij";
  const Bytes plain(text.begin(), text.end());
  const Bytes sealed = cypher->Encrypt(plain);
  EXPECT_EQ(sealed, Hex("281567ab2f4cf0d73d3198225b8b83931de78c1ff222936a6e1ca4ec4990d61a"));
  Bytes padded = plain;
  padded.resize(32, 0);
  EXPECT_EQ(cypher->Decrypt(sealed), padded);

  EXPECT_EQ(cypher->Encrypt(Seq(16)).size(), 16u);
  EXPECT_TRUE(cypher->Encrypt(Bytes{}).empty());
  EXPECT_TRUE(cypher->Decrypt(Bytes{}).empty());
}

TEST_F(CipherTest, DecryptOfPartialBlockKeepsWholeBlocksAndZeroesTheRest) {
  auto cypher = Make(Seq(16), 0, 128);
  Bytes input = Hex("69c4e0d86a7b0430d8cdb78070b4c55a");
  input.insert(input.end(), {1, 2, 3, 4});
  Bytes expected = Hex("00112233445566778899aabbccddeeff");
  expected.insert(expected.end(), {0, 0, 0, 0});
  EXPECT_EQ(cypher->Decrypt(input), expected);
  EXPECT_EQ(lines_, (std::vector<std::string>{"[KX813] input not full blocks: length 20"}));
}

// Input that must be whole blocks: a partial block is an error, not zeros, and is not logged.
TEST_F(CipherTest, DecryptWholeRefusesPartialBlocks) {
  auto cypher = Make(Seq(16), 0, 128);
  const Bytes sealed = Hex("69c4e0d86a7b0430d8cdb78070b4c55a");
  Result<Bytes> whole = cypher->DecryptWhole(sealed);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(whole.value(), Hex("00112233445566778899aabbccddeeff"));
  EXPECT_TRUE(cypher->DecryptWhole(Bytes{}).ok());
  for (size_t size : {13u, 15u, 17u}) {
    Bytes input = sealed;
    input.resize(size, 1);
    Result<Bytes> part = cypher->DecryptWhole(input);
    EXPECT_FALSE(part.ok()) << size;
    EXPECT_EQ(part.error(), "input not full blocks: length " + std::to_string(size));
  }
  EXPECT_TRUE(lines_.empty());
  // Without an AES cipher the input comes back as it is.
  EXPECT_EQ(Make(Seq(16), 0, 0)->DecryptWhole(Seq(13)).value(), Seq(13));
}

TEST_F(CipherTest, FitsTheKeyToTheLevel) {
  const Bytes ten = Seq(10);
  Bytes ten_fitted = ten;
  ten_fitted.resize(16, 0);
  EXPECT_EQ(Make(ten, 0, 128)->padding(ten), ten_fitted);

  // A 40-byte key at 256 is its first 32 bytes: the standard vector still holds.
  auto cypher = Make(Seq(40), 0, 256);
  EXPECT_EQ(cypher->padding(Seq(40)), Seq(32));
  EXPECT_EQ(cypher->Encrypt(Hex("00112233445566778899aabbccddeeff")),
            Hex("8ea2b7ca516745bfeafc49904b496089"));
}

// Hide key 0x0a0b0c0d on 01 02 03 04 05: byte i XOR key byte (i mod 4), by hand. A level whose
// key length AES does not take logs "KX811"; level 0, ciphering off, makes no key and logs
// nothing.
TEST_F(CipherTest, HidesAndPassesThroughAtEveryLevel) {
  struct Case {
    int32_t level;
    bool aes;
    bool hides;
    bool logs;
  };
  const Case cases[] = {
      {0, false, false, false},  {64, false, true, true},  {127, false, true, true},
      {-128, false, true, true}, {-1, false, false, true}, {128, true, true, false},
      {129, true, true, false},  {192, true, true, false}, {256, true, true, false}};
  const Bytes data = {1, 2, 3, 4, 5};
  const Bytes hidden = {0x0b, 0x09, 0x0f, 0x09, 0x0f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    lines_.clear();
    auto cypher = Make(Seq(32), 0x0a0b0c0d, c.level);
    EXPECT_EQ(cypher->HasCipher(), c.aes);
    std::vector<std::string> logged;
    if (c.logs) {
      logged.push_back("[KX811] ERROR invalid AES key size " + std::to_string(c.level / 8) +
                       " (cypher_level " + std::to_string(c.level) + ")");
    }
    EXPECT_EQ(lines_, logged);
    if (!c.aes) {
      EXPECT_EQ(cypher->Encrypt(data), data);
      EXPECT_EQ(cypher->Decrypt(data), data);
    }
    Bytes buf = data;
    EXPECT_EQ(cypher->Hide(buf), c.hides ? hidden : data);
    cypher->Hide(buf);
    EXPECT_EQ(buf, data);  // twice restores
  }
}

TEST_F(CipherTest, HideKeyZeroChangesNothing) {
  auto master = Make(Seq(16), 0, 128);
  Bytes buf = {9, 8, 7};
  EXPECT_EQ(master->Hide(buf), (Bytes{9, 8, 7}));
}

}  // namespace
}  // namespace tarvek::agent::crypto
