#include "agent/secure/key_reply.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "common/base/format.h"
#include "common/io/data_input_x.h"

namespace tarvek::agent::secure {
namespace {

// Fixed-width reads must find all their bytes: the byte reader would pad a partial number with
// zeros.
bool Has(const io::DataInputX& in, int32_t n) { return in.Available() >= n; }

}  // namespace

Result<KeyReply> DecodeKeyReply(ByteView payload, int32_t cypher_level,
                                const crypto::Cypher* master, crypto::Cypher::LogFn log) {
  using Out = Result<KeyReply>;
  const int32_t level = crypto::CypherLevelInForce(cypher_level, log);
  Bytes data;
  if (level > 0) {
    if (master == nullptr) return Out::Failure("no master cipher: the access key is not parsed");
    if (master->level() != level) {
      return Out::Failure(
          Sprintf("master cipher made at level %d, not %d", master->level(), level));
    }
    Result<Bytes> plain = master->DecryptWhole(payload);
    if (!plain.ok()) return Out::Failure(plain.error());
    data = std::move(plain).value();
  } else {
    data.assign(payload.begin(), payload.end());
  }

  KeyReply reply;
  SessionKeys& keys = reply.keys;
  try {
    io::DataInputX in{ByteView(data)};
    if (!Has(in, 4)) return Out::Failure("transfer key cut short");
    keys.TRANSFER_KEY = in.ReadInt();
    // The reader checks a length against what is left before it takes anything; a length field
    // itself cut short leaves the reader past the end, which the next check refuses.
    keys.SECURE_KEY = in.ReadBlob();
    if (!Has(in, 4)) return Out::Failure("hide key cut short");
    keys.HIDE_KEY = in.ReadInt();
    if (!Has(in, 4)) return Out::Failure("public address cut short");
    reply.public_ip = in.ReadInt();
  } catch (const std::exception& e) {
    return Out::Failure(std::string("session key past the end: ") + e.what());
  }

  keys.Cypher = crypto::NewCypherLevel(keys.SECURE_KEY, keys.HIDE_KEY, level, std::move(log));
  if (keys.Cypher->HasCipher()) {
    if (keys.SECURE_KEY.empty()) return Out::Failure("empty session key");
    const Bytes fitted = keys.Cypher->padding(keys.SECURE_KEY);
    if (std::all_of(fitted.begin(), fitted.end(), [](uint8_t b) { return b == 0; })) {
      return Out::Failure(
          Sprintf("all-zero session key (%d bytes)", static_cast<int64_t>(keys.SECURE_KEY.size())));
    }
  }
  return reply;
}

}  // namespace tarvek::agent::secure
