// The values of the object-name pattern and the pattern's expansion.
//
// An OidParam is a text-to-text table behind its own lock: "ip0".."ipN" (the dot-separated parts
// of the local address), "port", "hostname", "type", "process", "docker", "ips". The agent's
// configuration owner keeps the one its security master fills.
//
// MakeOname finds the keys written in braces, in order of appearance, and for each: "pid" is the
// decimal process id; a key longer than four characters beginning "env." is the environment
// variable named by the rest; any other key is its table value (empty when absent). A non-empty
// value replaces every "{key}" in the text; an empty value leaves "{key}" as it is.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"

namespace tarvek::agent::oidutil {

class OidParam {
 public:
  void Set(const std::string& key, const std::string& value) EXCLUDES(mu_);
  // The value, or the empty text when absent.
  std::string Get(const std::string& key) const EXCLUDES(mu_);
  std::map<std::string, std::string> Snapshot() const EXCLUDES(mu_);

  // Every dot-separated piece of `ip` under "ip<index>".
  void SetIp(std::string_view ip);
  // "docker" = ToString32(CRC-32 of the trimmed id), or of "none" for an empty id.
  void SetDocker(std::string_view docker_id);
  // "ips" = ToString32(CRC-32 of the trimmed list), or of "noneIP" for an empty list.
  void SetIps(std::string_view ips);
  std::string MakeOname(std::string_view pattern) const;

 private:
  mutable Mutex mu_;
  std::map<std::string, std::string> values_ GUARDED_BY(mu_);
};

}  // namespace tarvek::agent::oidutil
