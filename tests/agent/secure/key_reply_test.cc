#include "agent/secure/key_reply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/io/data_output_x.h"

namespace tarvek::agent::secure {
namespace {

Bytes Seq(size_t n, uint8_t first = 0) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The plain reply: transfer key, session key, hide key, public address.
Bytes Plain(const Bytes& session_key) {
  io::DataOutputX out;
  out.WriteInt(0x12345678).WriteBlob(session_key).WriteInt(0x0a0b0c0d).WriteInt(0x7f000001);
  return out.ToByteArray();
}

void NoLog(std::string_view, std::string_view) {}

// A key reply as a collector sends it at one level: `plain` enciphered with the master cipher
// (secret 00..1f) at levels above 0.
struct Level {
  int32_t level;
  std::shared_ptr<const crypto::Cypher> master = crypto::NewCypherLevel(Seq(32), 0, level, NoLog);
  Bytes Seal(const Bytes& plain) const { return level > 0 ? master->Encrypt(plain) : plain; }
  Result<KeyReply> Decode(const Bytes& payload) const {
    return DecodeKeyReply(payload, level, master.get(), NoLog);
  }
};

struct Case {
  const char* name;
  std::function<Bytes(const Level&)> payload;
  const char* error;  // "" when the reply is taken
};

// At the AES levels a reply is refused when it cannot have been enciphered with the master
// cipher, runs past its end, or hands out a session key anyone knows; a non-zero key of any
// length is fitted, as a collector may rely on.
TEST(KeyReplyTest, RefusesBrokenRepliesAndKnownKeysAtTheAesLevels) {
  const std::vector<Case> cases = {
      {"level's key", [](const Level& l) { return l.Seal(Plain(Seq(l.level / 8, 1))); }, ""},
      {"shorter key", [](const Level& l) { return l.Seal(Plain(Seq(5, 1))); }, ""},
      {"longer key", [](const Level& l) { return l.Seal(Plain(Seq(40, 1))); }, ""},
      {"one non-zero byte",
       [](const Level& l) {
         return l.Seal(Plain(Bytes{0, 0, 9}));
       },
       ""},
      {"13 zero bytes", [](const Level&) { return Bytes(13, 0); }, "not full blocks: length 13"},
      {"14 bytes", [](const Level&) { return Seq(14, 7); }, "not full blocks: length 14"},
      {"15 bytes", [](const Level&) { return Seq(15, 7); }, "not full blocks: length 15"},
      {"a block and 13 bytes",
       [](const Level& l) {
         Bytes sealed = l.Seal(Plain(Seq(l.level / 8, 1)));
         sealed.resize(29);
         return sealed;
       },
       "not full blocks: length 29"},
      {"empty", [](const Level&) { return Bytes{}; }, "transfer key cut short"},
      {"key length past the end",
       [](const Level& l) {
         return l.Seal(Cat({0, 0, 0, 1, 200}, Seq(16, 1)));
       },
       "session key past the end"},
      {"16-bit key length past the end",
       [](const Level& l) {
         return l.Seal(Bytes{0, 0, 0, 1, 255, 0x40, 0});
       },
       "session key past the end"},
      {"32-bit key length past the end",
       [](const Level& l) {
         return l.Seal(Bytes{0, 0, 0, 1, 254, 0x7f, 0xff, 0xff, 0xff});
       },
       "session key past the end"},
      {"negative key length",
       [](const Level& l) {
         return l.Seal(Bytes{0, 0, 0, 1, 254, 0xff, 0xff, 0xff, 0xff});
       },
       "session key past the end"},
      {"empty key", [](const Level& l) { return l.Seal(Plain({})); }, "empty session key"},
      {"zero key", [](const Level& l) { return l.Seal(Plain(Bytes(l.level / 8, 0))); },
       "all-zero session key"},
      {"shorter zero key", [](const Level& l) { return l.Seal(Plain(Bytes(5, 0))); },
       "all-zero session key (5 bytes)"},
      {"longer zero key", [](const Level& l) { return l.Seal(Plain(Bytes(40, 0))); },
       "all-zero session key (40 bytes)"},
      // The bytes past the level's length are cut off: what is left is all zero.
      {"zero where it counts",
       [](const Level& l) {
         Bytes key(40, 0);
         key[l.level / 8] = 1;
         return l.Seal(Plain(key));
       },
       "all-zero session key (40 bytes)"},
  };
  for (int32_t level : {128, 192, 256}) {
    const Level l{level};
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(level) + ": " + c.name);
      const Result<KeyReply> r = l.Decode(c.payload(l));
      if (*c.error == '\0') {
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r.value().keys.TRANSFER_KEY, 0x12345678);
        EXPECT_EQ(r.value().keys.HIDE_KEY, 0x0a0b0c0d);
        EXPECT_EQ(r.value().public_ip, 0x7f000001);
        ASSERT_TRUE(r.value().keys.Cypher && r.value().keys.Cypher->HasCipher());
      } else {
        EXPECT_FALSE(r.ok());
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
      }
    }
  }
}

// The fitted key is the session cipher's: a collector that enciphers with the key cut or
// zero-filled to the level's length is understood.
TEST(KeyReplyTest, ShorterAndLongerKeysAreFittedToTheLevel) {
  for (int32_t level : {128, 192, 256}) {
    SCOPED_TRACE(level);
    const Level l{level};
    for (size_t size : {5u, 40u}) {
      Bytes fitted = Seq(size, 1);
      fitted.resize(static_cast<size_t>(level / 8), 0);
      const auto collector = crypto::NewCypherLevel(fitted, 0, level, NoLog);
      const Result<KeyReply> r = l.Decode(l.Seal(Plain(Seq(size, 1))));
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.value().keys.Cypher->Encrypt(Seq(16)), collector->Encrypt(Seq(16)));
    }
  }
}

// At level 0 the session key enciphers nothing: any key is taken, and only a reply whose fields
// do not fit is refused.
TEST(KeyReplyTest, AtLevelZeroOnlyFieldsThatDoNotFitAreRefused) {
  const std::vector<Case> cases = {
      {"empty key", [](const Level&) { return Plain({}); }, ""},
      {"zero key", [](const Level&) { return Plain(Bytes(16, 0)); }, ""},
      {"13 zero bytes", [](const Level&) { return Bytes(13, 0); }, ""},
      {"empty", [](const Level&) { return Bytes{}; }, "transfer key cut short"},
      {"cut in the transfer key",
       [](const Level&) {
         return Bytes{0, 0};
       },
       "transfer key cut short"},
      {"cut in the key",
       [](const Level&) {
         const Bytes p = Plain(Seq(16));
         return Bytes(p.begin(), p.begin() + 10);
       },
       "session key past the end"},
      {"cut in the hide key",
       [](const Level&) {
         const Bytes p = Plain(Seq(16));
         return Bytes(p.begin(), p.begin() + 23);
       },
       "hide key cut short"},
      {"cut in the address",
       [](const Level&) {
         const Bytes p = Plain(Seq(16));
         return Bytes(p.begin(), p.end() - 1);
       },
       "public address cut short"},
      {"16-bit key length cut short", [](const Level&) { return Bytes{0, 0, 0, 1, 255, 0}; },
       "cut short"},
      {"key length past the end",
       [](const Level&) {
         return Cat({0, 0, 0, 1, 200}, Seq(16));
       },
       "session key past the end"},
  };
  {
    const Level l{0};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const Result<KeyReply> r = l.Decode(c.payload(l));
      if (*c.error == '\0') {
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_FALSE(r.value().keys.Cypher->HasCipher());
      } else {
        EXPECT_FALSE(r.ok());
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
      }
    }
  }
}

// A ciphered level needs the master cipher made at that level: one made at level 0 would read a
// plain reply, one at another AES level garbage.
TEST(KeyReplyTest, ACipheredLevelNeedsTheMasterCipherOfThatLevel) {
  const Result<KeyReply> none = DecodeKeyReply(Bytes(32, 1), 128, nullptr, NoLog);
  EXPECT_FALSE(none.ok());
  EXPECT_NE(none.error().find("no master cipher"), std::string::npos) << none.error();
  const Level zero{0};
  const Level l256{256};
  for (const Level* other : {&zero, &l256}) {
    const Bytes reply = other->Seal(Plain(Seq(16, 1)));
    const Result<KeyReply> r = DecodeKeyReply(reply, 128, other->master.get(), NoLog);
    EXPECT_FALSE(r.ok()) << other->level;
    EXPECT_NE(
        r.error().find("master cipher made at level " + std::to_string(other->level) + ", not 128"),
        std::string::npos)
        << r.error();
  }
}

// A level that is no cipher level is refused (logged) and the reply read at 128, with session
// keys of 128: never taken as a level without ciphering.
TEST(KeyReplyTest, ALevelThatIsNoCipherLevelIsReadAt128) {
  const Level l128{128};
  const Bytes reply = l128.Seal(Plain(Seq(16, 1)));
  for (int32_t level : {64, 100, 127, 129, -128, -1, 1024}) {
    SCOPED_TRACE(level);
    std::vector<std::string> lines;
    const Result<KeyReply> r =
        DecodeKeyReply(reply, level, l128.master.get(),
                       [&](std::string_view code, auto) { lines.push_back(std::string(code)); });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().keys.TRANSFER_KEY, 0x12345678);
    EXPECT_EQ(r.value().keys.Cypher->level(), 128);
    EXPECT_EQ(lines, std::vector<std::string>{"KX811"});
    // Nor does such a level let a plain reply through.
    EXPECT_FALSE(DecodeKeyReply(Plain(Seq(16, 1)), level, l128.master.get(), NoLog).ok());
  }
}

}  // namespace
}  // namespace tarvek::agent::secure
