#include "agent/util/crypto/cypher.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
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

// In place, whole blocks give the bytes Encrypt gives for them, at every level; level 0 leaves
// them as they are.
TEST_F(CipherTest, EnciphersInPlaceAsEncrypt) {
  for (int32_t level : {0, 128, 192, 256}) {
    SCOPED_TRACE(level);
    auto cypher = Make(Seq(32), 0x01020304, level);
    for (size_t size : {0, 16, 48}) {
      Bytes data = Seq(size);
      ASSERT_TRUE(cypher->EncryptInPlace(data.data(), data.size()));
      EXPECT_EQ(data, cypher->Encrypt(Seq(size)));
    }
  }
  EXPECT_TRUE(lines_.empty());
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
  // At level 0 the input comes back as it is.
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

// Hide key 0x0a0b0c0d on 01 02 03 04 05: byte i XOR key byte (i mod 4), by hand. Level 0 turns
// ciphering off and logs nothing; a level that is no cipher level is refused ("KX811") and the
// cipher works at 128: it enciphers as a 128 cipher does, never passing data through.
TEST_F(CipherTest, HidesAndEnciphersAtEveryLevelOtherThanZero) {
  struct Case {
    int32_t level;
    int32_t in_force;
  };
  const Case cases[] = {{0, 0},      {128, 128}, {192, 192},       {256, 256},      {64, 128},
                        {127, 128},  {129, 128}, {100, 128},       {-128, 128},     {-1, 128},
                        {1024, 128}, {8, 128},   {INT32_MIN, 128}, {INT32_MAX, 128}};
  const Bytes data = {1, 2, 3, 4, 5};
  const Bytes hidden = {0x0b, 0x09, 0x0f, 0x09, 0x0f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    lines_.clear();
    auto cypher = Make(Seq(32), 0x0a0b0c0d, c.level);
    EXPECT_EQ(cypher->level(), c.in_force);
    EXPECT_EQ(cypher->block(), c.in_force / 8);
    std::vector<std::string> logged;
    if (c.level != c.in_force) {
      logged.push_back("[KX811] ERROR cypher_level " + std::to_string(c.level) +
                       " is not a cipher level (0, 128, 192, 256), using 128");
    }
    EXPECT_EQ(lines_, logged);
    Bytes buf = data;
    if (c.in_force == 0) {
      EXPECT_FALSE(cypher->HasCipher());
      EXPECT_EQ(cypher->Encrypt(data), data);
      EXPECT_EQ(cypher->Decrypt(data), data);
      EXPECT_EQ(cypher->Hide(buf), data);
    } else {
      EXPECT_TRUE(cypher->HasCipher());
      const auto same = NewCypherLevel(Seq(32), 0, c.in_force, [](auto, auto) {});
      EXPECT_EQ(cypher->Encrypt(data), same->Encrypt(data));
      EXPECT_EQ(cypher->Encrypt(data).size(), 16u);
      EXPECT_EQ(cypher->Hide(buf), hidden);
    }
    cypher->Hide(buf);
    EXPECT_EQ(buf, data);  // twice restores
  }
}

TEST_F(CipherTest, HideKeyZeroChangesNothing) {
  auto master = Make(Seq(16), 0, 128);
  Bytes buf = {9, 8, 7};
  EXPECT_EQ(master->Hide(buf), (Bytes{9, 8, 7}));
}

// The keyed contexts a cipher keeps between calls serve one call at a time: threads ciphering at
// once with one cipher, in both directions and with payloads of different lengths, each get what
// a cipher used by one thread alone gives.
TEST_F(CipherTest, CallsFromManyThreadsAtOnceConcurrent) {
  const auto shared = Make(Seq(16), 0, 128);
  const auto alone = Make(Seq(16), 0, 128);
  std::vector<Bytes> plain;
  std::vector<Bytes> expected;
  for (size_t n : {16u, 48u, 4096u, 100u}) {
    plain.push_back(Seq(n));
    expected.push_back(alone->Encrypt(plain.back()));
  }
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const size_t k = (t + static_cast<size_t>(i)) % plain.size();
        const Bytes sealed = shared->Encrypt(plain[k]);
        Bytes opened = shared->Decrypt(sealed);
        opened.resize(plain[k].size());
        if (sealed != expected[k] || opened != plain[k]) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(wrong.size(), 0));
  EXPECT_TRUE(lines_.empty());
}

}  // namespace
}  // namespace tarvek::agent::crypto
