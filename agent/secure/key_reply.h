// The payload of the collector's key reply (frame code 253 or 255), the keys of a new connection:
//
//   transfer key i32 | session key Blob | hide key i32 | public address i32
//
// enciphered whole with the master cipher (AES-ECB, zero-padded to whole blocks) when
// cypher_level > 0; bytes after the public address (that padding) are ignored.
//
// A reply is refused, before anything of it is used, when
// - at a level above 0, no master cipher is given or it was made at another level;
// - its ciphertext is not whole blocks (it was never enciphered with a master cipher);
// - a field does not fit in what is left (a number cut short, a session-key length past the end);
// - at a level above 0, the session key is empty or all zero once fitted to the level's length
//   (cut or zero-filled, as the session cipher fits it): a key anyone knows.
// At level 0 the session key enciphers nothing, so any session key, an empty one too, is taken.
// A level that is not a cipher level is refused (logged to `log`, "KX811") and 128 taken.
//
// The protocol has no integrity check of its own: bytes that are not a reply may still decode to
// some key. Only a holder of the access key can encipher a reply to a key it knows, so such a key
// is unknown to whoever sent the bytes as well.
#pragma once

#include <cstdint>

#include "agent/secure/security_session.h"
#include "agent/util/crypto/cypher.h"
#include "common/base/bytes.h"
#include "common/base/result.h"

namespace tarvek::agent::secure {

struct KeyReply {
  SessionKeys keys;  // with the session cipher made at the level
  int32_t public_ip = 0;
};

// Decodes a key reply at `cypher_level`; `master` is the access key's cipher at that level
// (required when cypher_level > 0). The error text of a refused reply says why. `log` takes the
// ciphers' failure lines.
Result<KeyReply> DecodeKeyReply(ByteView payload, int32_t cypher_level,
                                const crypto::Cypher* master, crypto::Cypher::LogFn log);

}  // namespace tarvek::agent::secure
