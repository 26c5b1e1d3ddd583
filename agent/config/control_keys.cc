#include "agent/config/control_keys.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <system_error>

#include "agent/config/properties.h"
#include "common/util/fileutil/fileutil.h"
#include "contract/connection_mask.h"

namespace tarvek::agent::config {
namespace {

constexpr std::string_view kTarvekPrefix = "tarvek.";
constexpr std::string_view kVelkarunePrefix = "velkarune.";

// The denied keys, grouped by what they steer.
constexpr std::string_view kDeniedKeys[] = {
    // Commands the agent runs and the files that SET_CONFIG writes.
    "oss_log_command_start",
    "oss_log_command_restart",
    "oss_log_command_info",
    "oss_sbom_command_start",
    "oss_sbom_command_restart",
    "oss_log_config",
    "oss_log_config_path",
    "oss_sbom_config",
    "oss_sbom_config_path",
    // The collector and the secrets.
    "tarvek.server.host",
    "tarvek.server.port",
    "velkarune.server.host",
    "velkarune.server.port",
    "accesskey",
    "license",
    "paramkey_default",
    // Addresses and ports the agent listens on; the socket file it removes and binds.
    "net_udp_host",
    "net_udp_port",
    "net_udp_listen_host",
    "net_ipc_host",
    "net_ipc_port",
    "otel_grpc_server_port",
    "otel_grpc_server_listen_host",
    "otel_http_server_port",
    "telegraf_tcp_port",
    "pprof_http_address",
    "pprof_http_remote_allowed",
    "unix_socket",
    // Other peers (and the addresses the relay may connect to).
    "fowarder_allowed_targets",
    "master_agent_host",
    "master_agent_port",
    "cloud_metadata_url",
    // Files read, shipped or loaded (and every "watchlog.<id>.file").
    "logsink.files",
    "logsink_zip_libpath",
    "perfcounter_jason_path",
    "oss_log_process_path",
    "oss_sbom_process_path",
    // Shared memory: another program's segment would be written.
    "shm_key",
    "shm_mode",
    "shm_group",
    // Home, log directory, configuration and pid file come from the environment only.
    "TARVEK_HOME",
    "TARVEK_PHP_HOME",
    "TARVEK_DOTNET_HOME",
    "TARVEK_CONFIG_HOME",
    "TARVEK_CONFIG",
    "TARVEK_PHP_CONFIG_HOME",
    "TARVEK_PHP_CONFIG",
    "TARVEK_PID_FILE",
    "TARVEK_CONTAINER_CONF_PATH",
    "tarvek.home",
};

constexpr std::string_view kSecretKeys[] = {"accesskey", "license", "paramkey_default"};

constexpr std::string_view kSecretEnvNames[] = {"TARVEK_ACCESSKEY", "TARVEK_LICENSE"};

constexpr std::string_view kSecretNameWords[] = {"KEY",   "SECRET",     "PASSWORD", "PASSWD",
                                                 "TOKEN", "CREDENTIAL", "PRIVATE"};

template <size_t N>
bool In(const std::string_view (&list)[N], std::string_view key) {
  return std::find(std::begin(list), std::end(list), key) != std::end(list);
}

// `key`, the key without an application prefix it carries, and the key with either prefix in
// front (the rewrite of the file puts one there: "server.host" is written as
// "tarvek.server.host" for application type 4).
template <typename Match>
bool MatchesWithOrWithoutPrefix(std::string_view key, Match&& match) {
  if (match(key)) return true;
  for (std::string_view prefix : {kTarvekPrefix, kVelkarunePrefix}) {
    if (key.starts_with(prefix) && match(key.substr(prefix.size()))) return true;
    if (match(std::string(prefix) + std::string(key))) return true;
  }
  return false;
}

bool IsDeniedUnprefixed(std::string_view key) {
  if (In(kDeniedKeys, key)) return true;
  return key.starts_with("watchlog.") && key.ends_with(".file");
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool IsControlDeniedKey(std::string_view key) {
  return MatchesWithOrWithoutPrefix(key, IsDeniedUnprefixed);
}

const std::vector<AllowedControlKey>& AllowedControlKeys() {
  // Empty while every key of the key table with such a name is denied; an entry names the key
  // and why the collector may set it.
  static const std::vector<AllowedControlKey> allowed;
  return allowed;
}

bool LooksLikeLocationKey(std::string_view key) {
  for (std::string_view end : {"_path", "_file", "_host", "_port", "_address", "_url"}) {
    if (key.ends_with(end)) return true;
  }
  return key.find("command") != std::string_view::npos;
}

bool IsSecretKey(std::string_view key) {
  return MatchesWithOrWithoutPrefix(key, [](std::string_view k) { return In(kSecretKeys, k); });
}

std::string MaskedValue(std::string_view value) {
  return value.empty() ? std::string() : std::string(kMask);
}

std::string MaskUrlPasswords(std::string_view value) {
  // The shared URL grammar; an empty password stays empty.
  return contract::MaskUrlPasswords(value, kMask, /*mask_empty=*/false);
}

bool IsSecretEnvName(std::string_view name) {
  if (In(kSecretEnvNames, name) || IsSecretKey(name)) return true;
  const std::string upper = Upper(name);
  for (std::string_view word : kSecretNameWords) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string MaskEnvValue(std::string_view name, std::string_view value) {
  if (IsSecretEnvName(name)) return MaskedValue(value);
  return MaskUrlPasswords(value);
}

std::string MaskSecretLines(std::string_view text) {
  const std::vector<std::string> lines = SplitPhysicalLines(text);
  std::string out;
  out.reserve(text.size());
  for (const PropertyLine& line : ScanProperties(text)) {
    if (line.kind == PropertyLine::Kind::kEntry && IsSecretKey(line.key)) {
      out += line.indent + line.key_text + "=" + MaskedValue(line.value) + "\n";
      continue;
    }
    for (size_t i = line.first_line; i <= line.last_line; ++i) out += lines[i] + "\n";
  }
  return out;
}

std::set<std::string> ReferencedByDeniedKeys(std::string_view current) {
  std::map<std::string, std::string> raw;
  for (const PropertyLine& line : ScanProperties(current)) {
    if (line.kind == PropertyLine::Kind::kEntry) raw[line.key] = line.value;
  }
  std::vector<std::string> open;
  for (const auto& [key, value] : raw) {
    if (IsControlDeniedKey(key)) open.push_back(value);
  }
  std::set<std::string> referenced;
  while (!open.empty()) {
    const std::string value = std::move(open.back());
    open.pop_back();
    for (size_t at = value.find("${"); at != std::string::npos; at = value.find("${", at + 2)) {
      const size_t end = value.find('}', at + 2);
      if (end == std::string::npos) break;
      std::string name = value.substr(at + 2, end - at - 2);
      if (!referenced.insert(name).second) continue;
      if (const auto it = raw.find(name); it != raw.end()) open.push_back(it->second);
    }
  }
  return referenced;
}

std::string KeepDeniedLines(std::string_view current, std::string_view sent) {
  const std::set<std::string> referenced = ReferencedByDeniedKeys(current);
  const auto kept = [&](const PropertyLine& line) {
    return line.kind == PropertyLine::Kind::kEntry &&
           (IsControlDeniedKey(line.key) || referenced.count(line.key) != 0);
  };
  std::string out;
  out.reserve(current.size() + sent.size());
  const std::vector<std::string> sent_lines = SplitPhysicalLines(sent);
  for (const PropertyLine& line : ScanProperties(sent)) {
    if (kept(line)) continue;
    for (size_t i = line.first_line; i <= line.last_line; ++i) out += sent_lines[i] + "\n";
  }
  // A last line ending in an odd number of backslashes would carry on into the next one.
  const size_t content_end = out.size() > 0 ? out.size() - 1 : 0;
  size_t backslashes = 0;
  while (backslashes < content_end && out[content_end - 1 - backslashes] == '\\') ++backslashes;
  if (backslashes % 2 == 1) out += "\n";

  const std::vector<std::string> current_lines = SplitPhysicalLines(current);
  for (const PropertyLine& line : ScanProperties(current)) {
    if (!kept(line)) continue;
    for (size_t i = line.first_line; i <= line.last_line; ++i) out += current_lines[i] + "\n";
  }
  return out;
}

std::optional<std::string> ReplaceConfigText(const std::string& path, std::string_view sent) {
  std::error_code error;
  std::string target = path;
  if (std::filesystem::is_symlink(path, error)) {
    const std::filesystem::path resolved = std::filesystem::canonical(path, error);
    if (error) return "resolve " + path + ": " + error.message();
    target = resolved.string();
  }
  std::string current;
  try {
    current = ReadPropertiesFile(target);
  } catch (const std::exception& failure) {
    if (std::filesystem::exists(target, error) || error) return std::string(failure.what());
  }
  if (auto failed = fileutil::ReplaceFileWithOldBackup(target, KeepDeniedLines(current, sent))) {
    return failed->message;
  }
  return std::nullopt;
}

}  // namespace tarvek::agent::config
