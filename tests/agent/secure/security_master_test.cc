#include "agent/secure/security_master.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/config/observer.h"
#include "common/base/env.h"
#include "common/base/fault.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/util/dateutil/clock.h"
#include "tests/agent/config/config_test_env.h"

namespace tarvek::agent::secure {
namespace {

using config::config_test::ScopedEnv;
using config::config_test::TempDir;
using config::config_test::WriteText;
using ::testing::HasSubstr;
using ::testing::Not;

Bytes Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Project code 12345 and secret key 00112233 8099aabbccddeeff 01234567 (see license_test.cc for
// how the key was made).
constexpr char kAccessKey[] = "x4c1p200128hj-z7upil8gpi4481-81985526906748928";
const char* const kSecretHex = "001122338099aabbccddeeff01234567";

// The key reply: Int 0x12345678, Blob(00 01 .. 0f), Int 0x0a0b0c0d, Int 203.0.113.7, zero-padded
// to 32 bytes (written out by a short Python script), then enciphered with the secret key above:
//   openssl enc -aes-128-ecb -K 001122338099aabbccddeeff01234567 -nopad -in reply.bin | xxd -p
const char* const kReplyPlainHex =
    "1234567810000102030405060708090a0b0c0d0e0f0a0b0c0dcb007107000000";
const char* const kReplyCipherHex =
    "177ad6c9844a6f1bc0c4ef468f80f2706e493d9ff9d9fbe4cbc1556cfb439bba";

struct Line {
  std::string code;
  std::string text;
};

class SecurityMasterTest : public ::testing::Test {
 protected:
  SecurityMasterTest() {
    for (const char* name : {"tarvek.ip", "tarvek.port", "tarvek.hostname", "tarvek.type",
                             "tarvek.process", "tarvek.docker", "tarvek.ips", "tarvek.name",
                             "tarvek.oid", "tarvek.oname", "tarvek.linux_uuid"}) {
      env_.Unset(name);
    }
    SecurityMaster::Options options;
    options.config = [this] { return Conf(); };
    options.clock = &clock_;
    options.session = &session_;
    options.oid_param = &param_;
    options.print = [this](std::string_view code, std::string_view text) { Log(code, text); };
    options.info = options.print;
    options.product_uuid = [] { return std::string("4c4c4544-0042\n"); };
    options.set_pcode = [this](int64_t pcode) { pcodes_.push_back(pcode); };
    options.set_oid = [this](int64_t oid) { oids_.push_back(oid); };
    options.set_values = [this](const std::map<std::string, std::string>& values) {
      written_.push_back(values);
    };
    master_ = std::make_unique<SecurityMaster>(std::move(options));
  }

  void Log(std::string_view code, std::string_view text) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    lines_.push_back({std::string(code), std::string(text)});
  }
  // The record the master reads (Update without arguments).
  std::shared_ptr<const config::Config> Conf() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return conf_;
  }
  void SetAccessKey(const std::string& key) EXCLUDES(mu_) {
    auto next = std::make_shared<config::Config>();
    next->AccessKey = key;
    next->CypherLevel = 128;
    MutexLock lock(mu_);
    conf_ = std::move(next);
  }

  std::vector<Line> Lines() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return lines_;
  }
  void ClearLines() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    lines_.clear();
  }

  ScopedEnv env_;
  dateutil::ManualClock clock_{1'000'000};
  SecuritySession session_;
  oidutil::OidParam param_;
  Mutex mu_;
  std::vector<Line> lines_ GUARDED_BY(mu_);
  std::shared_ptr<const config::Config> conf_ GUARDED_BY(mu_) =
      std::make_shared<const config::Config>();
  std::vector<int64_t> pcodes_;
  std::vector<int64_t> oids_;
  std::vector<std::map<std::string, std::string>> written_;
  std::unique_ptr<SecurityMaster> master_;
};

TEST_F(SecurityMasterTest, UpdateParsesAccessKeyAndReadsProductUuid) {
  master_->Update(kAccessKey, 128);
  auto state = master_->Get();
  EXPECT_EQ(state->PCODE, 12345);
  EXPECT_EQ(state->SECURE_KEY, Hex(kSecretHex));
  ASSERT_NE(state->Cypher, nullptr);
  EXPECT_EQ(state->Cypher->block(), 16);
  EXPECT_EQ(state->MeterIP, "4c4c4544-0042\n");  // as the command printed it
  EXPECT_EQ(GetEnv("tarvek.linux_uuid"), "4c4c4544-0042\n");
  EXPECT_EQ(pcodes_, (std::vector<int64_t>{12345}));

  // The same key again is not parsed again.
  master_->Update(kAccessKey, 128);
  EXPECT_EQ(master_->Get()->Cypher, state->Cypher);
  EXPECT_EQ(pcodes_.size(), 1u);
  EXPECT_TRUE(Lines().empty());
}

// Its owner registers the master as the observer "SecurityMaster": the registration updates it
// from its configuration at once, and every observer pass updates it again.
TEST_F(SecurityMasterTest, ObservedMasterFollowsTheConfigurationAtEveryPass) {
  config::ObserverRegistry observers;
  config::config_test::RecordingLog log;
  SetAccessKey(kAccessKey);
  ObserveSecurityMaster(*master_, observers);
  EXPECT_EQ(master_->Get()->PCODE, 12345);
  EXPECT_EQ(observers.size(), 1u);

  SetAccessKey("");
  observers.RunAll(log);
  EXPECT_EQ(master_->Get()->PCODE, 0);
  EXPECT_EQ(master_->Get()->Cypher, nullptr);
  SetAccessKey(kAccessKey);
  observers.RunAll(log);
  EXPECT_EQ(master_->Get()->PCODE, 12345);
  EXPECT_TRUE(log.Lines().empty());
}

// The master cipher follows the level in force: the same key updated at another level is not
// parsed again, but its cipher is made at the new level; MasterCypher gives the cipher at the
// level a connection uses. A level that is no cipher level is logged and 128 taken.
TEST_F(SecurityMasterTest, MasterCipherFollowsTheLevelInForce) {
  const Bytes plain = Hex("00112233445566778899aabbccddeeff");
  const Bytes at128 =
      crypto::NewCypherLevel(Hex(kSecretHex), 0, 128, [](auto, auto) {})->Encrypt(plain);
  master_->Update(kAccessKey, 0);
  EXPECT_EQ(master_->Get()->Cypher->level(), 0);
  EXPECT_EQ(master_->Get()->Cypher->Encrypt(plain), plain);

  master_->Update(kAccessKey, 128);
  EXPECT_EQ(master_->Get()->Cypher->level(), 128);
  EXPECT_EQ(master_->Get()->Cypher->Encrypt(plain), at128);
  EXPECT_EQ(pcodes_.size(), 1u);  // parsed once

  EXPECT_EQ(master_->MasterCypher(256)->level(), 256);
  EXPECT_EQ(master_->Get()->Cypher->level(), 256);
  EXPECT_EQ(master_->MasterCypher(0)->Encrypt(plain), plain);
  EXPECT_TRUE(Lines().empty());

  // The key reply at 128 is read with the master cipher at 128, whatever level it was left at.
  master_->UpdateNetCypherKey(Hex(kReplyCipherHex), 128);
  EXPECT_EQ(session_.Get()->TRANSFER_KEY, 0x12345678);
  EXPECT_EQ(session_.Get()->Cypher->level(), 128);

  for (int32_t level : {64, 100, 129, -1, 1024}) {
    SCOPED_TRACE(level);
    master_->Update(kAccessKey, 0);
    ClearLines();
    master_->Update(kAccessKey, level);
    EXPECT_EQ(master_->Get()->Cypher->level(), 128);
    master_->Update(kAccessKey, 0);
    EXPECT_EQ(master_->MasterCypher(level)->Encrypt(plain), at128);
    session_.Replace({});
    master_->UpdateNetCypherKey(Hex(kReplyCipherHex), level);
    EXPECT_EQ(session_.Get()->Cypher->level(), 128);
    const std::vector<Line> lines = Lines();
    ASSERT_EQ(lines.size(), 3u);  // the update, MasterCypher and the key reply
    for (const Line& l : lines) {
      EXPECT_EQ(l.code, "KX811");
      EXPECT_THAT(l.text, HasSubstr("cypher_level " + std::to_string(level) +
                                    " is not a cipher level (0, 128, 192, 256), using 128"));
    }
  }
  master_->Update("", 128);
  EXPECT_EQ(master_->MasterCypher(128), nullptr);
}

TEST_F(SecurityMasterTest, MissingOrMalformedKeyLeavesNoMasterCipherAndIsNotLogged) {
  master_->Update(kAccessKey, 128);
  for (const std::string& key : {std::string("x4c1p200128hj"), std::string("  ")}) {
    SCOPED_TRACE(key);
    ClearLines();
    master_->Update(key, 128);
    auto state = master_->Get();
    EXPECT_EQ(state->Cypher, nullptr);
    EXPECT_EQ(state->PCODE, 0);
    EXPECT_TRUE(state->SECURE_KEY.empty());
    EXPECT_EQ(pcodes_.back(), 0);
    ASSERT_EQ(Lines().size(), 1u);
    EXPECT_EQ(Lines()[0].code, "KX173-00");
    if (key != "  ") {
      EXPECT_THAT(Lines()[0].text, Not(HasSubstr(key)));
    }
  }
  // Waiting for the identity gives up instead of hanging.
  EXPECT_FALSE(master_->WaitForInitFor(2.5));
  EXPECT_EQ(clock_.SystemNow(), 1'002'500);
  master_->Update(kAccessKey, 128);
  EXPECT_TRUE(master_->WaitForInitFor(2.5));
}

TEST(SecurityProductUuidTest, ReadsTheFileAsPrinted) {
  TempDir dir;
  WriteText(dir.File("product_uuid"), "12345678-abcd\n");
  EXPECT_EQ(GetLinuxProductUUID(dir.File("product_uuid")), "12345678-abcd\n");
  EXPECT_EQ(GetLinuxProductUUID(dir.File("missing")), "");
}

TEST_F(SecurityMasterTest, KeyReplyGivesSessionKeysAndPublicAddress) {
  master_->Update(kAccessKey, 128);
  master_->UpdateNetCypherKey(Hex(kReplyCipherHex), 128);
  auto keys = session_.Get();
  EXPECT_EQ(keys->TRANSFER_KEY, 0x12345678);
  EXPECT_EQ(keys->SECURE_KEY, Hex("000102030405060708090a0b0c0d0e0f"));
  EXPECT_EQ(keys->HIDE_KEY, 0x0a0b0c0d);
  EXPECT_EQ(master_->Get()->PUBLIC_IP, static_cast<int32_t>(0xcb007107));  // 203.0.113.7
  ASSERT_NE(keys->Cypher, nullptr);
  // The session key is the FIPS-197 AES-128 key: its example vector holds.
  EXPECT_EQ(keys->Cypher->Encrypt(Hex("00112233445566778899aabbccddeeff")),
            Hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
  Bytes data = {1, 2, 3, 4, 5};
  EXPECT_EQ(keys->Cypher->Hide(data), (Bytes{0x0b, 0x09, 0x0f, 0x09, 0x0f}));

  // At level 0 the same payload travels plain, and no cipher is keyed (nothing is logged).
  session_.Replace({});
  master_->UpdateNetCypherKey(Hex(kReplyPlainHex), 0);
  EXPECT_EQ(session_.Get()->TRANSFER_KEY, 0x12345678);
  EXPECT_EQ(session_.Get()->Cypher->HasCipher(), false);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(SecurityMasterTest, ShortKeyReplyFailsAndKeepsTheKeys) {
  master_->Update(kAccessKey, 128);
  master_->UpdateNetCypherKey(Hex(kReplyPlainHex), 0);
  const auto before = session_.Get();
  const Bytes plain = Hex(kReplyPlainHex);
  for (size_t cut : {0u, 2u, 10u, 21u, 27u}) {
    SCOPED_TRACE(cut);
    EXPECT_THROW(master_->UpdateNetCypherKey(Bytes(plain.begin(), plain.begin() + cut), 0), Fault);
    EXPECT_EQ(session_.Get(), before);
  }
  // Without a master cipher a ciphered reply cannot be read.
  master_->Update("", 128);
  EXPECT_THROW(master_->UpdateNetCypherKey(Hex(kReplyCipherHex), 128), Fault);
}

// A reply that is not whole blocks (once read as zeros: transfer key 0 and an empty session key)
// or that hands out an empty or all-zero session key would put the link under a key anyone knows:
// it is refused and the keys stay.
TEST_F(SecurityMasterTest, KeyReplyUnderAKnownKeyIsRefused) {
  const Bytes plain = Hex(kReplyPlainHex);
  for (int32_t level : {128, 192, 256}) {
    SCOPED_TRACE(level);
    master_->Update("", level);
    master_->Update(kAccessKey, level);
    const auto& master = *master_->Get()->Cypher;
    master_->UpdateNetCypherKey(master.Encrypt(plain), level);
    const auto before = session_.Get();
    Bytes empty_key = {0x12, 0x34, 0x56, 0x78, 0x00, 0x0a, 0x0b, 0x0c, 0x0d, 0, 0, 0, 1};
    Bytes zero_key = plain;
    std::fill(zero_key.begin() + 5, zero_key.begin() + 21, 0);
    for (const Bytes& reply :
         {Bytes(13, 0), Bytes(15, 0x5a), master.Encrypt(empty_key), master.Encrypt(zero_key)}) {
      try {
        master_->UpdateNetCypherKey(reply, level);
        ADD_FAILURE() << "taken: " << reply.size() << " bytes";
      } catch (const Fault& e) {
        EXPECT_THAT(e.what(), HasSubstr("key reply refused: ")) << e.what();
      }
      EXPECT_EQ(session_.Get(), before);
    }
  }
}

TEST_F(SecurityMasterTest, ConfiguredNameIsTakenWithItsBlanks) {
  NameSettings settings;
  settings.oname = " my agent ";
  settings.pattern = "{type}";
  settings.app_name = "PHP";
  settings.hostname = "web1";
  master_->DecideAgentOnameOid("10.1.2.3", settings);
  auto state = master_->Get();
  EXPECT_EQ(state->ONAME, " my agent ");
  EXPECT_EQ(state->OID, -1418742543);  // zlib.crc32(b" my agent ") as signed 32 bits
  EXPECT_EQ(state->IP, 0x0a010203);
  EXPECT_EQ(state->last_oid, 0);
  EXPECT_EQ(oids_, (std::vector<int64_t>{-1418742543}));
  EXPECT_TRUE(written_.empty());
  EXPECT_EQ(GetEnv("tarvek.oname"), " my agent ");
  EXPECT_EQ(GetEnv("tarvek.oid"), "-1418742543");
  EXPECT_EQ(GetEnv("tarvek.hostname"), "web1");
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].code, "OID: ");
  EXPECT_THAT(Lines()[0].text, HasSubstr("-1418742543 ONAME:  my agent  IP: 10.1.2.3 PID: "));
}

TEST_F(SecurityMasterTest, BlankNameFallsBackToThePattern) {
  NameSettings settings;
  settings.oname = "   ";
  settings.pattern = "{type}-{ip2}-{ip3}-{unknown}";
  settings.app_name = "PHP";
  master_->DecideAgentOnameOid("10.1.2.3", settings);
  auto state = master_->Get();
  EXPECT_EQ(state->ONAME, "PHP-2-3-{unknown}");
  EXPECT_EQ(state->OID, 785235686);  // zlib.crc32(b"PHP-2-3-{unknown}")
  EXPECT_EQ(state->last_oid, 785235686);
  EXPECT_EQ(GetEnv("tarvek.name"), settings.pattern);
  EXPECT_EQ(GetEnv("tarvek.port"), "");
  EXPECT_EQ(GetEnv("tarvek.oname"), "PHP-2-3-{unknown}");
  ASSERT_EQ(written_.size(), 1u);
  EXPECT_EQ(written_[0], (std::map<std::string, std::string>{{"OID", "785235686"}}));
  EXPECT_EQ(param_.Get("docker"), "x1vp006f");  // no container

  // A local address that is not dotted IPv4 gives address 0 and still a name.
  settings.pattern = "{ip0}-{type}";
  master_->DecideAgentOnameOid("fe80::1", settings);
  EXPECT_EQ(master_->Get()->IP, 0);
  EXPECT_EQ(master_->Get()->ONAME, "fe80::1-PHP");
}

// Readers take snapshots while the reload and the keeper write: a snapshot's project code always
// matches its own secret key and cipher.
TEST_F(SecurityMasterTest, ConcurrentReadersSeeWholeSnapshots) {
  master_->Update(kAccessKey, 128);
  const Bytes secret = Hex(kSecretHex);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto state = master_->Get();
        const bool parsed =
            state->PCODE == 12345 && state->SECURE_KEY == secret && state->Cypher != nullptr;
        const bool cleared =
            state->PCODE == 0 && state->SECURE_KEY.empty() && state->Cypher == nullptr;
        if (!parsed && !cleared) bad.fetch_add(1);
        auto keys = session_.Get();
        if (keys->Cypher != nullptr && keys->Cypher->xor_key()[0] != (keys->HIDE_KEY >> 24)) {
          bad.fetch_add(1);
        }
      }
    });
  }
  const Bytes plain = Hex(kReplyPlainHex);
  for (int i = 0; i < 300; ++i) {
    master_->Update(i % 2 == 0 ? "" : kAccessKey, 128);
    master_->UpdateNetCypherKey(plain, 0);
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace tarvek::agent::secure
