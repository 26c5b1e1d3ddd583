// Feeds arbitrary bytes to the key-reply decoder at every level: the first byte picks the level
// (low three bits) and whether the rest is the plain reply, enciphered here with the master cipher
// as a collector holding the access key would (bit 3), or the payload as it came. Nothing may
// crash, and no reply is taken that leaves an AES level under a known key (an empty or all-zero
// fitted session key) or that is not whole blocks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "agent/secure/key_reply.h"
#include "agent/util/crypto/cypher.h"

namespace {

using tarvek::Bytes;
using tarvek::ByteView;
using tarvek::agent::crypto::Cypher;

constexpr int32_t kLevels[] = {0, 128, 192, 256, 100, -8, 8, 129};

void NoLog(std::string_view, std::string_view) {}

const std::shared_ptr<const Cypher>& Master(size_t i) {
  static const std::vector<std::shared_ptr<const Cypher>> masters = [] {
    Bytes secret(32);
    for (size_t b = 0; b < secret.size(); ++b) secret[b] = static_cast<uint8_t>(b);
    std::vector<std::shared_ptr<const Cypher>> made;
    for (int32_t level : kLevels) {
      made.push_back(tarvek::agent::crypto::NewCypherLevel(secret, 0, level, NoLog));
    }
    return made;
  }();
  return masters[i];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t pick = data[0] & 7;
  const bool seal = (data[0] & 8) != 0;
  const int32_t level = kLevels[pick];
  const Cypher& master = *Master(pick);
  Bytes payload(data + 1, data + size);
  if (seal && level > 0) payload = master.Encrypt(payload);

  auto reply = tarvek::agent::secure::DecodeKeyReply(payload, level, &master, NoLog);
  if (!reply.ok()) return 0;
  const auto& keys = reply.value().keys;
  if (!keys.Cypher) std::abort();
  if (keys.Cypher->HasCipher()) {
    if (!master.HasCipher() || payload.size() % 16 != 0) std::abort();
    const Bytes fitted = keys.Cypher->padding(keys.SECURE_KEY);
    if (std::all_of(fitted.begin(), fitted.end(), [](uint8_t b) { return b == 0; })) std::abort();
    if (keys.Cypher->Encrypt(ByteView(data, std::min<size_t>(size, 16))).size() != 16) std::abort();
  }
  return 0;
}
