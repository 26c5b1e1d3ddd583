/*
 * Hides values by XOR with a repeating key and keeps that key in step with a file in the agent
 * home. Reload works under reload_mu_ and ends in SetKey, which swaps in a finished key-and-hash
 * unit under key_mu_; the locks are taken in that order. Encrypt takes its own reference through
 * Current, so the XOR runs with no lock held. An unchanged key file costs two stat calls and no
 * parsing, because its modification time is compared with last_mtime_.
 */
#include "agent/secure/param_security.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>

#include "agent/config/properties.h"
#include "agent/config/rewrite.h"
#include "agent/config/store.h"
#include "agent/util/logutil/logutil.h"
#include "common/base/check.h"
#include "common/util/hash/hash.h"
#include "common/util/stringutil/stringutil.h"

namespace tarvek::agent::secure {
namespace {

constexpr char kKeyFile[] = "security.conf";
constexpr char kOperatorKeyFile[] = "paramkey.txt";
constexpr size_t kOperatorKeyMax = 512;
constexpr size_t kOperatorKeyMin = 4;

std::string EffectiveDefault(std::string_view configured) {
  std::string key = stringutil::TrimEmpty(configured);
  return key.empty() ? std::string(kBuiltInParamKey) : key;
}

std::shared_ptr<const ParamKey> MakeKey(std::string_view text) {
  auto unit = std::make_shared<ParamKey>();
  unit->key.assign(text.begin(), text.end());
  unit->key_hash = hash::Hash(unit->key);
  return unit;
}

// The checksum covers the plain bytes in both directions: they are the input when hiding
// (fold_input true) and the output when unhiding. With key 0x10, the value 01 02 becomes 11 12 and
// folds to 0x03; unhiding 11 12 gives 01 02 and folds to 0x03 again.
Bytes Xor(ByteView in, uint8_t& crc, ByteView key, bool fold_input) {
  Bytes out(in.size());
  // Without this branch key[j] would read past an empty key. Input and output are equal here, so
  // fold_input makes no difference.
  if (key.empty()) {
    for (size_t i = 0; i < in.size(); ++i) crc ^= (out[i] = in[i]);
    return out;
  }
  size_t j = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    out[i] = static_cast<uint8_t>(in[i] ^ key[j]);
    crc ^= fold_input ? in[i] : out[i];
    if (++j == key.size()) j = 0;
  }
  return out;
}

std::string ErrnoText(int error) { return std::strerror(error); }

}  // namespace

// The key is built in the initialiser list, so Encrypt works before the first Reload.
ParamSecurity::ParamSecurity(std::string_view default_key, LogFn log)
    : log_(std::move(log)), key_(MakeKey(EffectiveDefault(default_key))) {
  CHECK(log_) << "a ParamSecurity needs its log";
}

void ParamSecurity::Log(std::string_view code, std::string_view text) const { log_(code, text); }

std::shared_ptr<const ParamKey> ParamSecurity::Current() const {
  MutexLock lock(key_mu_);
  return key_;
}

// The unit is built before the lock is taken, which then covers just the pointer swap.
void ParamSecurity::SetKey(std::string_view key, const std::string& default_key) {
  std::string trimmed = stringutil::TrimEmpty(key);
  auto unit = MakeKey(trimmed.empty() ? default_key : trimmed);
  MutexLock lock(key_mu_);
  key_ = std::move(unit);
}

Bytes ParamSecurity::Encrypt(ByteView value, uint8_t& crc) const {
  // This reference keeps the key bytes alive if SetKey replaces key_ during the loop.
  const std::shared_ptr<const ParamKey> unit = Current();
  return Xor(value, crc, unit->key, true);
}

Bytes ParamSecurity::Decrypt(ByteView hidden, uint8_t& crc, ByteView key) {
  return Xor(hidden, crc, key, false);
}

void ParamSecurity::Reload(config::ConfigStore& store) {
  std::string home;
  std::string default_key;
  try {
    home = store.GetTarvekHome();
    default_key = store.Get()->ParamKeyDefault;
  } catch (const std::exception& e) {
    Log("KX1000", std::string(" Recover ") + e.what() + ", stack \n");
    return;
  }
  Reload(home, default_key);
}

void ParamSecurity::Reload(const std::string& home, std::string_view default_key) {
  MutexLock lock(reload_mu_);
  try {
    ReloadLocked(home, EffectiveDefault(default_key));
  } catch (const std::exception& e) {
    Log("KX1000", std::string(" Recover ") + e.what() + ", stack \n");
  }
}

void ParamSecurity::ReloadLocked(const std::string& home, const std::string& default_key) {
  const std::string key_file = home + "/" + kKeyFile;
  struct stat st {};
  // Only a missing file leads to creation. After another stat failure the code goes straight to
  // the second stat below.
  if (::stat(key_file.c_str(), &st) != 0 && errno == ENOENT) {
    // The operator's key, when it can be read; else the default key goes into the new file.
    std::optional<std::string> read_key;
    const std::string operator_file = home + "/" + kOperatorKeyFile;
    const int in = ::open(operator_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in >= 0) {
      char buf[kOperatorKeyMax];
      const ssize_t n = ::read(in, buf, sizeof buf);
      // Saved now because close may overwrite errno.
      const int read_error = errno;
      ::close(in);
      if (n <= 0) {
        Log("KX1003", std::string(" Read File Error") + (n == 0 ? "EOF" : ErrnoText(read_error)));
      } else if (static_cast<size_t>(n) < kOperatorKeyMin) {
        // The count is taken before trimming: "ab" with a line end is 3 bytes and gives the
        // default, "abc" with one is 4 and gives "abc".
        read_key = default_key;
      } else {
        read_key = stringutil::TrimEmpty(std::string_view(buf, static_cast<size_t>(n)));
      }
      // Set before the file is written, so the operator's key is in force even when the creation
      // below fails.
      if (read_key) SetKey(*read_key, default_key);
    }
    const std::string written = stringutil::TrimEmpty(read_key.value_or(""));
    const std::string& new_key = written.empty() ? default_key : written;

    // O_EXCL: a file that appeared meanwhile is someone else's and is left alone.
    const int out = ::open(key_file.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
      if (errno != EEXIST) Log("KX1004", std::string(" Create File Error") + ErrnoText(errno));
    } else {
      ::fchmod(out, 0600);
      const std::string line = "paramkey = " + config::EscapeValue(new_key) + "\n";
      size_t done = 0;
      while (done < line.size()) {
        // A write may take only part of the line, so the loop resumes at `done`.
        const ssize_t n = ::write(out, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          Log("KX1005", std::string(" Write File security.conf Error") + ErrnoText(errno));
          break;
        }
        done += static_cast<size_t>(n);
      }
      ::close(out);
    }
  }

  // A file just created passes through here too, so its key is read back from disk.
  if (::stat(key_file.c_str(), &st) != 0) return;
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  if (mtime == last_mtime_) return;
  // Recorded before loading: a file that fails to load is logged once, then left until its
  // modification time changes.
  last_mtime_ = mtime;
  config::Properties table;
  try {
    table = config::Properties::Load(key_file);
  } catch (const std::exception& e) {
    Log("KX1001", std::string("load security.conf error ") + e.what());
    return;
  }
  SetKey(table.Get("paramkey").value_or(""), default_key);
}

}  // namespace tarvek::agent::secure
