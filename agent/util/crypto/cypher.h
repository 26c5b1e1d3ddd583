// Cypher: the two payload transforms of the collector link.
//
// - Encrypt / Decrypt: AES in ECB mode (every 16-byte block on its own, no IV, no chaining) with a
//   key of `block` bytes, where block = cypher_level / 8 at creation (16, 24 or 32 give AES-128,
//   -192 or -256). Encrypt zero-pads its input to the next multiple of 16; Decrypt never strips
//   the padding (readers stop at the end of their own structure).
// - Hide: every byte XORed with byte (i mod 4) of the hide key written big-endian.
//
// The key is fitted to `block` bytes before use: cut to its first `block` bytes, or extended with
// zeros. Level 0 turns ciphering off: no AES key is made, Encrypt / Decrypt pass data through
// unchanged and Hide changes nothing. The levels are 0, 128, 192 and 256; any other level is
// refused at creation ("KX811", logged) and the default 128 taken, so that a cipher at a level
// other than 0 always enciphers. Failures go to the log the creator hands in.
//
// A Cypher never changes after creation and may be used by any number of tasks at once. It keeps
// the keyed AES contexts its calls have used for the next calls (a context serves one call at a
// time), so that the key schedule is made once per context rather than once per payload; the
// contexts go, cleansed, with the Cypher.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/bytes.h"
#include "common/base/mutex.h"
#include "common/base/result.h"

struct evp_cipher_ctx_st;

namespace tarvek::agent::crypto {

// The cipher levels: 0 (no cipher) and the AES key lengths in bits.
inline constexpr int32_t kCypherLevels[] = {0, 128, 192, 256};
inline constexpr int32_t kDefaultCypherLevel = 128;

constexpr bool IsCypherLevel(int32_t level) {
  for (int32_t known : kCypherLevels) {
    if (level == known) return true;
  }
  return false;
}

class Cypher {
 public:
  // Receives the coded failure lines (required; the creator's log).
  using LogFn = std::function<void(std::string_view code, std::string_view text)>;

  // Prefer NewCypherLevel. A `cypher_level` that is not a cipher level is logged and 128 taken.
  Cypher(ByteView key, int32_t hide_key, int32_t cypher_level, LogFn log);
  // Wipes the key.
  ~Cypher();
  Cypher(const Cypher&) = delete;
  Cypher& operator=(const Cypher&) = delete;

  // The input enciphered (zero-padded to a multiple of 16), or the input unchanged at level 0. A
  // failure of the cipher is logged and gives empty bytes.
  Bytes Encrypt(ByteView data) const;
  // Enciphers `size` bytes at `data` in place, `size` a multiple of 16 (nothing at level 0): the
  // bytes Encrypt gives for input already padded. A failure of the cipher is logged as Encrypt's
  // and gives false, the bytes then undefined.
  bool EncryptInPlace(uint8_t* data, size_t size) const;
  // The input deciphered block by block, padding kept, or the input unchanged at level 0. An input
  // whose length is not a multiple of 16 is logged: the whole blocks come back deciphered and the
  // trailing partial block as zeros.
  Bytes Decrypt(ByteView data) const;
  // The same for input that must be whole: an input whose length is not a multiple of 16, or a
  // failure of the cipher, is an error (nothing is logged). The input unchanged at level 0.
  Result<Bytes> DecryptWhole(ByteView data) const;
  // XORs `data` in place with the hide key (nothing when block is 0) and returns it.
  Bytes& Hide(Bytes& data) const;
  void HideInPlace(uint8_t* data, size_t size) const;

  // `key` fitted to block bytes (empty for a block of 0 or less).
  Bytes padding(ByteView key) const;

  // The level the cipher works at (the one asked for, or 128 for one refused).
  int32_t level() const { return level_; }
  int32_t block() const { return block_; }
  // Whether an AES cipher was keyed: at every level but 0.
  bool HasCipher() const { return has_cipher_; }
  const uint8_t* xor_key() const { return xor_key_; }

 private:
  struct CtxDeleter {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  using CtxPtr = std::unique_ptr<evp_cipher_ctx_st, CtxDeleter>;

  // Runs AES-ECB over whole blocks of `in` into `out` (same length, a multiple of 16).
  Result<void> Run(bool encrypt, const uint8_t* in, uint8_t* out, size_t size) const;
  // A context keyed for `encrypt`, from the idle ones or made now; null when the library fails.
  CtxPtr TakeContext(bool encrypt) const EXCLUDES(contexts_mu_);
  void GiveBack(bool encrypt, CtxPtr ctx) const EXCLUDES(contexts_mu_);

  const LogFn log_;
  int32_t level_ = 0;
  int32_t block_ = 0;
  bool has_cipher_ = false;
  Bytes key_;  // the fitted AES key, kept only while has_cipher_
  uint8_t xor_key_[4] = {0, 0, 0, 0};
  // Keyed contexts between calls, by direction: as many as calls ran at once, at most.
  mutable Mutex contexts_mu_;
  mutable std::vector<CtxPtr> idle_[2] GUARDED_BY(contexts_mu_);
};

// `level` when it is a cipher level; otherwise the refusal is logged to `log` ("KX811") and
// kDefaultCypherLevel returned.
int32_t CypherLevelInForce(int32_t level, const Cypher::LogFn& log);

// A cipher at the given level, logging its failures to `log`.
std::shared_ptr<const Cypher> NewCypherLevel(ByteView key, int32_t hide_key, int32_t cypher_level,
                                             Cypher::LogFn log);

}  // namespace tarvek::agent::crypto
