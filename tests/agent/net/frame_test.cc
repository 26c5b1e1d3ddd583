#include "agent/net/frame.h"

#include <gtest/gtest.h>

#include "agent/util/crypto/cypher.h"
#include "common/base/fault.h"
#include "common/io/data_input_x.h"
#include "common/lang/pack/pack_factory.h"
#include "common/lang/pack/param_pack.h"

namespace tarvek::agent::net {
namespace {

TEST(FrameTest, WritesHeaderBigEndian) {
  Bytes payload = {0xaa, 0xbb};
  Bytes f = MakeFrame(NET_KEY_RESET, 0x0102030405060708, 0x0a0b0c0d, -2, payload);
  Bytes want = {1,    255,  1,    2,    3,    4,    5, 6, 7, 8, 0x0a, 0x0b,
                0x0c, 0x0d, 0xff, 0xff, 0xff, 0xfe, 0, 0, 0, 2, 0xaa, 0xbb};
  EXPECT_EQ(f, want);

  io::DataInputX in{ByteView(f)};
  RawFrame r = ReadRawFrame(in, kMaxFramePayload);
  EXPECT_EQ(r.source, 1);
  EXPECT_EQ(r.code, NET_KEY_RESET);
  EXPECT_EQ(r.pcode, 0x0102030405060708);
  EXPECT_EQ(r.oid, 0x0a0b0c0d);
  EXPECT_EQ(r.key, -2);
  EXPECT_EQ(r.data, payload);
}

TEST(FrameTest, CipherDescriptorAndKeyCode) {
  struct Case {
    uint8_t code;
    int32_t level;
    uint32_t want;
  };
  for (const Case& c :
       {Case{NET_KEY_RESET_LEVEL, 256, 0x01200000u}, Case{NET_KEY_RESET_LEVEL, 192, 0x01180000u},
        Case{NET_KEY_RESET_LEVEL, 0, 0u}, Case{NET_KEY_RESET, 128, 0u},
        Case{NET_AUTO_ONAME, 128, 0x01100000u}, Case{NET_AUTO_ONAME, 256, 0u},
        Case{NET_AUTO_ONAME, 0, 0u}}) {
    EXPECT_EQ(static_cast<uint32_t>(CipherDescriptor(c.code, c.level)), c.want)
        << int(c.code) << "/" << c.level;
  }
  EXPECT_EQ(KeyRequestCode(128), NET_KEY_RESET);
  EXPECT_EQ(KeyRequestCode(256), NET_KEY_RESET_LEVEL);
  EXPECT_EQ(KeyRequestCode(0), NET_KEY_RESET_LEVEL);
}

// The sender's debug line names the branch EncodePayload takes.
TEST(FrameTest, SendLabelNamesTheEncodingBranch) {
  struct Case {
    SecurityFlag flag;
    int32_t level;
    bool cypher;
    std::string_view want;
  };
  for (const Case& c : {Case{SecurityFlag::kCipher, 0, true, "Send NET_NORMAL "},
                        Case{SecurityFlag::kHide, 128, true, "Send NET_SECURE_HIDE "},
                        Case{SecurityFlag::kHide, 128, false, "Send NET_SECURE_HIDE Default "},
                        Case{SecurityFlag::kCipher, 256, true, "Send NET_SECURE_CYPHER "},
                        Case{SecurityFlag::kCipher, 256, false, "Send NET_SECURE_CYPHER Default "},
                        Case{SecurityFlag::kPlain, 128, true, "Send Default "}}) {
    EXPECT_EQ(SendLabel(c.flag, c.level, c.cypher), c.want)
        << int(FrameCode(c.flag)) << "/" << c.level;
  }
}

Bytes FrameWithLength(int32_t len, size_t body) {
  Bytes f = MakeFrame(0, 1, 2, 3, Bytes(body, 0x5a));
  f[18] = static_cast<uint8_t>(static_cast<uint32_t>(len) >> 24);
  f[19] = static_cast<uint8_t>(static_cast<uint32_t>(len) >> 16);
  f[20] = static_cast<uint8_t>(static_cast<uint32_t>(len) >> 8);
  f[21] = static_cast<uint8_t>(len);
  return f;
}

TEST(FrameTest, PayloadLengthLimits) {
  Bytes ok = FrameWithLength(kMaxFramePayload, kMaxFramePayload);
  io::DataInputX in_ok{ByteView(ok)};
  EXPECT_EQ(ReadRawFrame(in_ok, kMaxFramePayload).data.size(), size_t(kMaxFramePayload));

  for (int32_t len : {kMaxFramePayload + 1, -1}) {
    Bytes bad = FrameWithLength(len, 0);
    io::DataInputX in{ByteView(bad)};
    EXPECT_THROW(ReadRawFrame(in, kMaxFramePayload), Fault) << len;
  }
  Bytes key_reply = FrameWithLength(kMaxKeyReplyPayload + 1, kMaxKeyReplyPayload + 1);
  io::DataInputX in{ByteView(key_reply)};
  EXPECT_THROW(ReadRawFrame(in, kMaxKeyReplyPayload), Fault);
}

class FramePayloadTest : public ::testing::Test {
 protected:
  FramePayloadTest() {
    pack_.SetPCODE(77);
    pack_.PutString("k", "v");
    keys_.TRANSFER_KEY = 42;
    keys_.HIDE_KEY = 0x11223344;
    Bytes key(16);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7);
    keys_.Cypher =
        crypto::NewCypherLevel(key, keys_.HIDE_KEY, 128, [](std::string_view, std::string_view) {});
  }
  std::string Decoded(uint8_t code, const Bytes& payload, int32_t level, int32_t key) {
    auto out = DecodePayload(TcpReturn{code, payload, key}, level, keys_);
    if (!out) return "dropped";
    auto p = pack::ToPack(*out);
    return static_cast<const pack::ParamPack&>(*p).GetString("k");
  }
  pack::ParamPack pack_;
  secure::SessionKeys keys_;
};

TEST_F(FramePayloadTest, EveryFlagRoundTrips) {
  Bytes plain = pack::ToBytesPack(pack_);
  for (SecurityFlag flag : {SecurityFlag::kPlain, SecurityFlag::kHide, SecurityFlag::kCipher}) {
    const uint8_t code = FrameCode(flag);
    Bytes payload = EncodePayload(flag, pack_, 128, keys_);
    if (flag == SecurityFlag::kPlain) {
      EXPECT_EQ(payload, plain);
      EXPECT_EQ(Decoded(code, payload, 128, 42), "dropped");  // plain frames refused above 0
    } else {
      EXPECT_NE(payload, plain) << int(code);
      EXPECT_EQ(Decoded(code, payload, 128, 42), "v") << int(code);
      EXPECT_EQ(Decoded(code, payload, 128, 41), "dropped") << "stale transfer key";
    }
    if (flag == SecurityFlag::kCipher) {
      EXPECT_EQ(payload.size() % 16, 0u);
      // A ciphertext cut short of whole blocks is dropped rather than read with a zero-filled tail.
      Bytes cut(payload.begin(), payload.end() - 3);
      EXPECT_EQ(Decoded(code, cut, 128, 42), "dropped");
    }
  }
  // Level 0: the plain stream whatever the flag, and taken as it came.
  EXPECT_EQ(EncodePayload(SecurityFlag::kCipher, pack_, 0, keys_), plain);
  EXPECT_EQ(Decoded(NET_NORMAL, plain, 0, 0), "v");
}

// Above level 0 a hidden or ciphered pack never goes out plain: without a session cipher, or with
// one made at another level (a level-0 one would pass the stream through), encoding fails and a
// received frame is dropped. Plain packs need no cipher.
TEST_F(FramePayloadTest, HiddenAndCipheredNeedASessionCipherOfTheLevel) {
  secure::SessionKeys none;
  none.TRANSFER_KEY = 42;
  secure::SessionKeys at0 = keys_;
  at0.Cypher = crypto::NewCypherLevel(Bytes(16, 1), keys_.HIDE_KEY, 0,
                                      [](std::string_view, std::string_view) {});
  const Bytes ciphered = EncodePayload(SecurityFlag::kCipher, pack_, 128, keys_);
  const Bytes hidden = EncodePayload(SecurityFlag::kHide, pack_, 128, keys_);
  for (const secure::SessionKeys* keys : {&none, &at0}) {
    for (int32_t level : {128, 256}) {
      SCOPED_TRACE(level);
      EXPECT_THROW(EncodePayload(SecurityFlag::kCipher, pack_, level, *keys), Fault);
      EXPECT_THROW(EncodePayload(SecurityFlag::kHide, pack_, level, *keys), Fault);
      EXPECT_EQ(EncodePayload(SecurityFlag::kPlain, pack_, level, *keys), pack::ToBytesPack(pack_));
      EXPECT_FALSE(DecodePayload(TcpReturn{NET_SECURE_CYPHER, ciphered, 42}, level, *keys));
      EXPECT_FALSE(DecodePayload(TcpReturn{NET_SECURE_HIDE, hidden, 42}, level, *keys));
    }
  }
  // The 128 keys at 256: also refused, rather than padded for one level and keyed for another.
  EXPECT_THROW(EncodePayload(SecurityFlag::kCipher, pack_, 256, keys_), Fault);
}

// The payload built in place behind a frame's header room is, byte for byte, the composition it
// replaces: the pack stream, hidden; or padded to level / 8 (ToBytesPackECB), then to 16 and
// enciphered (Encrypt). Pack sizes around the 24-byte blocks of level 192, where the two paddings
// differ, and a buffer whose storage is reused from a longer frame.
TEST_F(FramePayloadTest, AppendedPayloadIsTheComposedOne) {
  Bytes reused(kFrameHeaderSize, 0xee);
  for (int32_t level : {0, 128, 192, 256}) {
    secure::SessionKeys keys = keys_;
    if (level > 0) {
      keys.Cypher = crypto::NewCypherLevel(Bytes(32, 9), keys_.HIDE_KEY, level,
                                           [](std::string_view, std::string_view) {});
    }
    for (size_t text : {0, 1, 5, 8, 9, 17, 40, 300}) {
      pack::ParamPack p;
      p.PutString("k", std::string(text, 'q'));
      const Bytes stream = pack::ToBytesPack(p);
      for (SecurityFlag flag : {SecurityFlag::kPlain, SecurityFlag::kHide, SecurityFlag::kCipher}) {
        SCOPED_TRACE(testing::Message() << level << "/" << text << "/" << int(FrameCode(flag)));
        Bytes want = stream;
        if (level > 0 && flag == SecurityFlag::kHide) keys.Cypher->Hide(want);
        if (level > 0 && flag == SecurityFlag::kCipher) {
          want = keys.Cypher->Encrypt(pack::ToBytesPackECB(p, level / 8));
        }
        EXPECT_EQ(EncodePayload(flag, p, level, keys), want);
        reused.resize(kFrameHeaderSize);
        AppendPayload(reused, flag, p, level, keys);
        ASSERT_EQ(reused.size(), kFrameHeaderSize + want.size());
        EXPECT_EQ(Bytes(reused.begin(), reused.begin() + kFrameHeaderSize),
                  Bytes(kFrameHeaderSize, 0xee));
        EXPECT_EQ(Bytes(reused.begin() + kFrameHeaderSize, reused.end()), want);
      }
    }
  }
  // A refused encoding leaves what the buffer held.
  secure::SessionKeys none;
  reused.resize(kFrameHeaderSize);
  EXPECT_THROW(AppendPayload(reused, SecurityFlag::kCipher, pack_, 128, none), Fault);
  EXPECT_EQ(reused, Bytes(kFrameHeaderSize, 0xee));
}

}  // namespace
}  // namespace tarvek::agent::net
