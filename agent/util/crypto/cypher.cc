/*
 * Enciphers and deciphers payloads with AES-ECB through OpenSSL and masks bytes with a four-byte
 * XOR key. The constructor settles the level first, since the block size, the fitted key and the
 * cipher choice follow from it. The AES calls all go through Run, which borrows a keyed context
 * from a pool guarded by a mutex, feeds it whole blocks and returns it on success. Callers differ
 * in how they report failure: some log and return a fallback, while DecryptWhole hands the error
 * back.
 */
#include "agent/util/crypto/cypher.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>

#include "common/base/check.h"
#include "common/base/fault.h"
#include "common/base/format.h"

namespace tarvek::agent::crypto {
namespace {

constexpr size_t kAesBlock = 16;
// The largest piece handed to the library at once: a multiple of 16 that fits its int lengths.
constexpr size_t kMaxPiece = (static_cast<size_t>(INT_MAX) / kAesBlock) * kAesBlock;

// The key size is in bytes. Other sizes give null, which the constructor's CHECK turns into a stop
// at creation.
const EVP_CIPHER* CipherFor(size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_ecb();
    case 24:
      return EVP_aes_192_ecb();
    case 32:
      return EVP_aes_256_ecb();
    default:
      return nullptr;
  }
}

std::string LibraryError() {
  // Takes the oldest queued error, then empties the queue so that leftovers are not reported for a
  // later failure.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "cipher failure";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

// Defined here because the header only forward-declares the context type.
void Cypher::CtxDeleter::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

int32_t CypherLevelInForce(int32_t level, const Cypher::LogFn& log) {
  if (IsCypherLevel(level)) return level;
  log("KX811", Sprintf("ERROR cypher_level %d is not a cipher level (0, 128, 192, 256), using %d",
                       level, kDefaultCypherLevel));
  return kDefaultCypherLevel;
}

Cypher::Cypher(ByteView key, int32_t hide_key, int32_t cypher_level, LogFn log)
    : log_(std::move(log)) {
  CHECK(log_) << "a Cypher needs its log";
  // An unknown level never turns ciphering off: only level 0 does.
  level_ = CypherLevelInForce(cypher_level, log_);
  block_ = level_ / 8;
  if (level_ != 0) {
    // padding reads block_, so block_ must be set first. At level 256 a 20-byte key gets 12 zero
    // bytes to reach 32.
    key_ = padding(key);
    CHECK(CipherFor(key_.size()) != nullptr) << "no AES cipher for level " << level_;
    has_cipher_ = true;
  }
  const uint32_t h = static_cast<uint32_t>(hide_key);
  xor_key_[0] = static_cast<uint8_t>(h >> 24);
  xor_key_[1] = static_cast<uint8_t>(h >> 16);
  xor_key_[2] = static_cast<uint8_t>(h >> 8);
  xor_key_[3] = static_cast<uint8_t>(h);
}

Cypher::~Cypher() {
  // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
  // away.
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
}

Bytes Cypher::padding(ByteView key) const {
  if (block_ <= 0) return {};
  Bytes fitted(static_cast<size_t>(block_), 0);
  std::copy_n(key.begin(), std::min(key.size(), fitted.size()), fitted.begin());
  return fitted;
}

Cypher::CtxPtr Cypher::TakeContext(bool encrypt) const {
  {
    MutexLock lock(contexts_mu_);
    std::vector<CtxPtr>& idle = idle_[encrypt ? 1 : 0];
    if (!idle.empty()) {
      CtxPtr ctx = std::move(idle.back());
      idle.pop_back();
      return ctx;
    }
  }
  // Made outside the lock, so that one call's key setup does not hold up others that only need an
  // idle context.
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), CipherFor(key_.size()), nullptr, key_.data(), nullptr,
                        encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return nullptr;
  }
  return ctx;
}

void Cypher::GiveBack(bool encrypt, CtxPtr ctx) const {
  MutexLock lock(contexts_mu_);
  // The slot is the only record of a context's direction, so encrypt must be the value it was
  // taken with.
  idle_[encrypt ? 1 : 0].push_back(std::move(ctx));
}

Result<void> Cypher::Run(bool encrypt, const uint8_t* in, uint8_t* out, size_t size) const {
  // A context serves one call at a time; in ECB mode without padding it holds nothing between
  // whole-block updates, so the next call can go on with it.
  CtxPtr ctx = TakeContext(encrypt);
  if (!ctx) return Result<void>::Failure(LibraryError());
  for (size_t done = 0; done < size;) {
    // With a 32-bit int a piece is at most 2147483632 bytes, so 3221225472 bytes run as that piece
    // and one of 1073741840. Cutting at block borders does not alter the result, since ECB blocks
    // are independent.
    const size_t piece = std::min(size - done, kMaxPiece);
    int written = 0;
    if (EVP_CipherUpdate(ctx.get(), out + done, &written, in + done, static_cast<int>(piece)) !=
            1 ||
        static_cast<size_t>(written) != piece) {
      return Result<void>::Failure(LibraryError());  // the context goes with the failure
    }
    done += piece;
  }
  GiveBack(encrypt, std::move(ctx));
  return {};
}

Bytes Cypher::Encrypt(ByteView data) const {
  if (block_ == 0 || !has_cipher_) return Bytes(data.begin(), data.end());
  try {
    // Rounds up to whole blocks: 20 bytes become 32, while 32 and 0 stay as they are.
    const size_t size = (data.size() + kAesBlock - 1) / kAesBlock * kAesBlock;
    Bytes out(size, 0);
    Result<void> run;
    if (size == data.size()) {
      run = Run(true, data.data(), out.data(), size);
    } else {
      // Enciphered in place over the zero-padded copy.
      std::copy(data.begin(), data.end(), out.begin());
      run = Run(true, out.data(), out.data(), size);
    }
    // Thrown so that a cipher failure and a failed allocation end in the same log line and empty
    // result.
    if (!run.ok()) throw Fault(run.error());
    return out;
  } catch (const std::exception& e) {
    log_("KX812", std::string("Encrypt") + e.what());
    return {};
  }
}

bool Cypher::EncryptInPlace(uint8_t* data, size_t size) const {
  if (block_ == 0 || !has_cipher_ || size == 0) return true;
  // A partial block is a caller's mistake and trips the CHECK, unlike a cipher failure, which is
  // logged and returned as false.
  CHECK(size % kAesBlock == 0) << "EncryptInPlace of " << size << " bytes, not whole blocks";
  if (Result<void> run = Run(true, data, data, size); !run.ok()) {
    log_("KX812", "Encrypt" + run.error());
    return false;
  }
  return true;
}

Bytes Cypher::Decrypt(ByteView data) const {
  if (block_ == 0 || !has_cipher_) return Bytes(data.begin(), data.end());
  Bytes out(data.size(), 0);
  // For 20 bytes whole is 16: the first block is deciphered, bytes 16 to 19 keep the zeros out was
  // filled with, and the length is logged after that.
  const size_t whole = data.size() / kAesBlock * kAesBlock;
  try {
    if (whole > 0) {
      Result<void> run = Run(false, data.data(), out.data(), whole);
      if (!run.ok()) throw Fault(run.error());
    }
    if (whole != data.size()) {
      throw Fault(Sprintf("input not full blocks: length %d", static_cast<int64_t>(data.size())));
    }
  } catch (const std::exception& e) {
    log_("KX813", e.what());
  }
  return out;
}

Result<Bytes> Cypher::DecryptWhole(ByteView data) const {
  if (block_ == 0 || !has_cipher_) return Bytes(data.begin(), data.end());
  // Checked before any deciphering, so a caller gets the complete output or an error, not a part.
  if (data.size() % kAesBlock != 0) {
    return Result<Bytes>::Failure(
        Sprintf("input not full blocks: length %d", static_cast<int64_t>(data.size())));
  }
  Bytes out(data.size(), 0);
  if (!data.empty()) {
    Result<void> run = Run(false, data.data(), out.data(), data.size());
    if (!run.ok()) return Result<Bytes>::Failure(run.error());
  }
  return out;
}

void Cypher::HideInPlace(uint8_t* data, size_t size) const {
  if (block_ == 0) return;
  // The key position restarts at 0 on each call, so a buffer masked in parts matches one masked
  // whole only when the cuts fall on multiples of 4. A second pass over the same range restores
  // the data.
  for (size_t i = 0; i < size; ++i) data[i] ^= xor_key_[i & 3];
}

Bytes& Cypher::Hide(Bytes& data) const {
  HideInPlace(data.data(), data.size());
  return data;
}

std::shared_ptr<const Cypher> NewCypherLevel(ByteView key, int32_t hide_key, int32_t cypher_level,
                                             Cypher::LogFn log) {
  // The object is shared as const; its methods still reuse contexts because the pool and its mutex
  // are mutable.
  return std::make_shared<const Cypher>(key, hide_key, cypher_level, std::move(log));
}

}  // namespace tarvek::agent::crypto
