// Cypher: the two payload transforms of the collector link.
//
// - Encrypt / Decrypt: AES in ECB mode (every 16-byte block on its own, no IV, no chaining) with a
//   key of `block` bytes, where block = cypher_level / 8 at creation (16, 24 or 32 give AES-128,
//   -192 or -256). Encrypt zero-pads its input to the next multiple of 16; Decrypt never strips
//   the padding (readers stop at the end of their own structure).
// - Hide: every byte XORed with byte (i mod 4) of the hide key written big-endian.
//
// The key is fitted to `block` bytes before use: cut to its first `block` bytes, or extended with
// zeros. Level 0 turns ciphering off: no AES key is made. At any other level where no AES cipher
// can be keyed (a key length AES does not take, a negative level) creation logs the failure.
// Without an AES cipher Encrypt / Decrypt pass data through unchanged; Hide works whenever block
// is not 0. Failures go to the log the creator hands in.
//
// A Cypher never changes after creation and may be used by any number of tasks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/base/bytes.h"
#include "common/base/result.h"

namespace tarvek::agent::crypto {

class Cypher {
 public:
  // Receives the coded failure lines (required; the creator's log).
  using LogFn = std::function<void(std::string_view code, std::string_view text)>;

  // Prefer NewCypherLevel.
  Cypher(ByteView key, int32_t hide_key, int32_t cypher_level, LogFn log);
  // Wipes the key.
  ~Cypher();
  Cypher(const Cypher&) = delete;
  Cypher& operator=(const Cypher&) = delete;

  // The input enciphered (zero-padded to a multiple of 16), or the input unchanged without an AES
  // cipher. A failure of the cipher is logged and gives empty bytes.
  Bytes Encrypt(ByteView data) const;
  // The input deciphered block by block, padding kept, or the input unchanged without an AES
  // cipher. An input whose length is not a multiple of 16 is logged: the whole blocks come back
  // deciphered and the trailing partial block as zeros.
  Bytes Decrypt(ByteView data) const;
  // The same for input that must be whole: an input whose length is not a multiple of 16, or a
  // failure of the cipher, is an error (nothing is logged). The input unchanged without an AES
  // cipher.
  Result<Bytes> DecryptWhole(ByteView data) const;
  // XORs `data` in place with the hide key (nothing when block is 0) and returns it.
  Bytes& Hide(Bytes& data) const;
  void HideInPlace(uint8_t* data, size_t size) const;

  // `key` fitted to block bytes (empty for a block of 0 or less).
  Bytes padding(ByteView key) const;

  int32_t block() const { return block_; }
  // Whether an AES cipher was keyed.
  bool HasCipher() const { return has_cipher_; }
  const uint8_t* xor_key() const { return xor_key_; }

 private:
  // Runs AES-ECB over whole blocks of `in` into `out` (same length, a multiple of 16).
  Result<void> Run(bool encrypt, const uint8_t* in, uint8_t* out, size_t size) const;

  const LogFn log_;
  int32_t block_ = 0;
  bool has_cipher_ = false;
  Bytes key_;  // the fitted AES key, kept only while has_cipher_
  uint8_t xor_key_[4] = {0, 0, 0, 0};
};

// A cipher at the given level, logging its failures to `log`.
std::shared_ptr<const Cypher> NewCypherLevel(ByteView key, int32_t hide_key, int32_t cypher_level,
                                             Cypher::LogFn log);

}  // namespace tarvek::agent::crypto
