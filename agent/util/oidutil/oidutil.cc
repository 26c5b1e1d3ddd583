/*
 * Holds the values of the object-name pattern in a locked table and expands patterns from it. The
 * setters store plain or hashed values; MakeOname reads them back through Get, so the lock is
 * taken per key and never held during the expansion.
 */
#include "agent/util/oidutil/oidutil.h"

#include <unistd.h>

#include <memory>
#include <vector>

#include "common/base/env.h"
#include "common/util/hash/hash.h"
#include "common/util/hexa32/hexa32.h"
#include "common/util/paramtext/param_text.h"
#include "common/util/stringutil/stringutil.h"

namespace tarvek::agent::oidutil {
namespace {

// CRC-32 of the trimmed text, or of `none` when the text is empty, in base-32 text.
std::string HashedOrNone(std::string_view text, std::string_view none) {
  // Emptiness is tested before trimming: `none` stands in for a zero-length text only.
  const std::string source = text.empty() ? std::string(none) : stringutil::TrimEmpty(text);
  return hexa32::ToString32(hash::HashStr(source));
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) {
    text.replace(pos, from.size(), to);
    // Going on behind the inserted value keeps a value that contains `from` itself from being
    // replaced without end.
    pos += to.size();
  }
}

}  // namespace

void OidParam::Set(const std::string& key, const std::string& value) {
  MutexLock lock(mu_);
  values_[key] = value;
}

std::string OidParam::Get(const std::string& key) const {
  MutexLock lock(mu_);
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

std::map<std::string, std::string> OidParam::Snapshot() const {
  MutexLock lock(mu_);
  return values_;
}

void OidParam::SetIp(std::string_view ip) {
  const std::vector<std::string> parts = stringutil::Split(ip, ".");
  for (size_t i = 0; i < parts.size(); ++i) Set("ip" + std::to_string(i), parts[i]);
}

void OidParam::SetDocker(std::string_view docker_id) {
  Set("docker", HashedOrNone(docker_id, "none"));
}

void OidParam::SetIps(std::string_view ips) { Set("ips", HashedOrNone(ips, "noneIP")); }

std::string OidParam::MakeOname(std::string_view pattern) const {
  const paramtext::ParamText template_text = paramtext::NewParamTextBrace(pattern, "{", "}");
  std::string name(pattern);
  for (const std::string& key : template_text.GetKeys()) {
    std::string value;
    if (key == "pid") {
      // A bare "env." names no variable and falls through to the table.
      value = std::to_string(::getpid());
    } else if (key.size() > 4 && key.starts_with("env.")) {
      value = GetEnv(key.substr(4));
    } else {
      value = Get(key);
    }
    // Keys come from the pattern, but replacements act on `name`, so an inserted value that
    // contains a later key in braces is expanded too.
    if (!value.empty()) ReplaceAll(name, "{" + key + "}", value);
  }
  return name;
}

}  // namespace tarvek::agent::oidutil
