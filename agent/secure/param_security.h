// ParamSecurity: the parameter key that hides user data (SQL bound parameters, secure message
// values) before it leaves the agent, and its CRC-32 (KeyHash) that travels in the transaction
// record to tell which key was used.
//
// Hiding a value: for each byte b in order, checksum ^= b, output b ^ key[j], j = (j + 1) mod the
// key length; j starts at 0 for every value. An empty value gives an empty result and leaves the
// checksum alone. Unhiding is the same XOR, folding the plain bytes into the checksum.
//
// Key files in the agent home:
// - "security.conf": a properties file whose "paramkey" entry (trimmed) is the key; a file
//   without the entry means the default key. Re-read whenever its modification time (whole
//   seconds) differs from the one last loaded. Created owner-only (0600) as the single line
//   "paramkey = <escaped key>\n" when it is missing, and never overwritten.
// - "paramkey.txt": the operator's key as plain text (first 512 bytes, trimmed; fewer than 4 bytes
//   read give the default key); read only to create a missing "security.conf".
// A key that is blank after trimming is never used: the default key takes its place.
//
// The default key is a setting (paramkey_default, "PLUMBO"); a blank setting falls back to that
// same built-in value, so there is always a non-empty key.
//
// The key and its hash are one immutable unit replaced as a whole; hiding takes the unit once per
// value. Reload runs on one task at a time (it holds the reload lock).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/base/bytes.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"

namespace tarvek::agent::config {
class ConfigStore;
}  // namespace tarvek::agent::config

namespace tarvek::agent::secure {

inline constexpr std::string_view kBuiltInParamKey = "PLUMBO";

struct ParamKey {
  Bytes key;
  int32_t key_hash = 0;  // CRC-32 of key
};

class ParamSecurity {
 public:
  using LogFn = std::function<void(std::string_view code, std::string_view text)>;

  // `log` (required) receives the coded lines.
  ParamSecurity(std::string_view default_key, LogFn log);

  // Brings the key up to date with the key files in `home`; failures are logged and leave the
  // key in force.
  void Reload(const std::string& home, std::string_view default_key) EXCLUDES(reload_mu_);
  // Reload with the agent home and the configured default key of `store`.
  void Reload(config::ConfigStore& store);

  std::shared_ptr<const ParamKey> Current() const EXCLUDES(key_mu_);
  int32_t KeyHash() const { return Current()->key_hash; }

  // Hides `value` with the key in force, folding its bytes into `crc`.
  Bytes Encrypt(ByteView value, uint8_t& crc) const;
  Bytes Encrypt(std::string_view value, uint8_t& crc) const { return Encrypt(AsBytes(value), crc); }
  // Unhides `hidden` with `key`, folding the plain bytes into `crc`. An empty key changes nothing.
  static Bytes Decrypt(ByteView hidden, uint8_t& crc, ByteView key);

 private:
  void ReloadLocked(const std::string& home, const std::string& default_key) REQUIRES(reload_mu_);
  void SetKey(std::string_view key, const std::string& default_key) EXCLUDES(key_mu_);
  void Log(std::string_view code, std::string_view text) const;

  const LogFn log_;
  mutable Mutex key_mu_;
  std::shared_ptr<const ParamKey> key_ GUARDED_BY(key_mu_);
  Mutex reload_mu_ ACQUIRED_BEFORE(key_mu_);
  int64_t last_mtime_ GUARDED_BY(reload_mu_) = -1;
};

}  // namespace tarvek::agent::secure
