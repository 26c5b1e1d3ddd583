/*
 * Sorts configuration keys into host-only, secret and ordinary ones, masks secret values for
 * output and merges a sent configuration text into the file on the host. Key lookups share one
 * list, built from the key table on first use and constant afterwards. A replacement starts in
 * ReplaceConfigText, which reads the current file and hands both texts to KeepHostLines. That
 * function asks a ControlGate, built from the current text, which lines must come from the host,
 * and the merged result then replaces the file.
 */
#include "agent/config/control_keys.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <system_error>
#include <unordered_map>

#include "agent/config/apply_rows.h"
#include "agent/config/apply_rules.h"
#include "agent/config/config.h"
#include "agent/config/properties.h"
#include "common/base/no_destructor.h"
#include "common/util/fileutil/fileutil.h"
#include "contract/connection_mask.h"

namespace tarvek::agent::config {
namespace {

constexpr std::string_view kTarvekPrefix = "tarvek.";
constexpr std::string_view kVelkarunePrefix = "velkarune.";

// Host-only keys outside the key table: the home, log directory, configuration and pid file come
// from the environment only (and every "watchlog.<id>.file", see IsHostOnlyUnprefixed).
constexpr std::string_view kHostOnlyOutsideTable[] = {
    "TARVEK_HOME",        "TARVEK_PHP_HOME", "TARVEK_DOTNET_HOME",
    "TARVEK_CONFIG_HOME", "TARVEK_CONFIG",   "TARVEK_PHP_CONFIG_HOME",
    "TARVEK_PHP_CONFIG",  "TARVEK_PID_FILE", "TARVEK_CONTAINER_CONF_PATH",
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
  // One prefix is taken off or put on: "tarvek.license" fails as written and then matches as
  // "license".
  for (std::string_view prefix : {kTarvekPrefix, kVelkarunePrefix}) {
    if (key.starts_with(prefix) && match(key.substr(prefix.size()))) return true;
    if (match(std::string(prefix) + std::string(key))) return true;
  }
  return false;
}

// The application types whose computed keys differ (KeyFor rows resolve per type).
constexpr int16_t kKeyTypes[] = {0, 3, 4, 20, 21};

// Resolves every row once per type in kKeyTypes, since a computed key can differ by type. A type
// that gives a key function a new result must be added there, or its key is unknown to all checks
// below.
std::vector<TableKey> CollectTableKeys() {
  using namespace rows;  // NOLINT: the rows' vocabulary
  std::vector<TableKey> out;
  std::set<std::pair<std::string, bool>> seen;
  Config record;
  const auto add = [&](const KeyName& key, ControlAccess access) {
    for (int16_t type : kKeyTypes) {
      record.AppType = type;
      std::string text = key.Resolve(record);
      const bool host_only = access == ControlAccess::kHostOnly;
      // Rows without a key text are skipped. The pair is what must be unique, so a key with both
      // kinds of access is listed twice and TableAccess merges the two.
      if (text.empty() || !seen.emplace(text, host_only).second) continue;
      out.push_back({std::move(text), host_only});
    }
  };
#define TARVEK_TABLE_KEY_ROW(Field, Type, Reader, Key, Control, Default, Rule) \
  add(KeyName(Key), Control);
#define TARVEK_TABLE_KEY_RECORD(Record, KEYS, EXTRA) KEYS(TARVEK_TABLE_KEY_ROW)
  TARVEK_CONFIG_MAIN_KEYS(TARVEK_TABLE_KEY_ROW)
  TARVEK_CONFIG_SUB_RECORDS(TARVEK_TABLE_KEY_RECORD)
#undef TARVEK_TABLE_KEY_RECORD
#undef TARVEK_TABLE_KEY_ROW
  return out;
}

// Key -> host-only, over TableKeys(); a key in two rows is host-only when either row says so.
const std::unordered_map<std::string, bool>& TableAccess() {
  // Built on the first call and not destroyed, so lookups still work while other statics are torn
  // down at exit.
  static const NoDestructor<std::unordered_map<std::string, bool>> access([] {
    std::unordered_map<std::string, bool> map;
    for (const TableKey& k : TableKeys()) map[k.key] = map[k.key] || k.host_only;
    return map;
  }());
  return *access;
}

bool IsHostOnlyUnprefixed(std::string_view key) {
  const auto& access = TableAccess();
  if (const auto it = access.find(std::string(key)); it != access.end() && it->second) return true;
  if (In(kHostOnlyOutsideTable, key)) return true;
  // The two tests may share a dot, so "watchlog.file" without an id matches too.
  return key.starts_with("watchlog.") && key.ends_with(".file");
}

std::string Upper(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters: toupper is undefined for negative values, which bytes above
  // 127 can be.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

const std::vector<TableKey>& TableKeys() {
  static const NoDestructor<std::vector<TableKey>> keys(CollectTableKeys());
  return *keys;
}

bool IsTableKey(std::string_view key) {
  const auto& access = TableAccess();
  return MatchesWithOrWithoutPrefix(
      key, [&](std::string_view k) { return access.count(std::string(k)) != 0; });
}

// Masked keys count as host-only too, so a text sent back with the mask in place of a secret
// leaves the real value untouched.
bool IsHostOnlyKey(std::string_view key) {
  return MatchesWithOrWithoutPrefix(key, IsHostOnlyUnprefixed) || IsMaskedConfigKey(key);
}

// Judges by spelling alone, case-sensitively and without the key table: "net_udp_host" matches by
// its ending, "NET_UDP_HOST" does not.
bool LooksLikeLocationKey(std::string_view key) {
  for (std::string_view end :
       {"_path", "_file", "_files", ".files", "_dir", "_host", "_hosts", "_port", "_address",
        "_url", "_targets", "_user", "_group", "_mode", "_socket", "_process"}) {
    if (key.ends_with(end)) return true;
  }
  for (std::string_view word : {"command", "listen", "socket_", "pprof", "server_enabled"}) {
    if (key.find(word) != std::string_view::npos) return true;
  }
  return false;
}

bool IsSecretKey(std::string_view key) {
  return MatchesWithOrWithoutPrefix(key, [](std::string_view k) { return In(kSecretKeys, k); });
}

// The word test is for keys outside the table only. A table key that merely contains "key" stays
// readable unless kSecretKeys lists it, while an unlisted "my_token" is masked.
bool IsMaskedConfigKey(std::string_view key) {
  return IsSecretKey(key) || (!IsTableKey(key) && IsSecretEnvName(key));
}

// An empty value stays empty, which shows that the secret is unset; any other gets the same mask,
// whatever its length.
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
  // Words match anywhere in the name, so "db_password" is secret and so is "MONKEY_COUNT".
  for (std::string_view word : kSecretNameWords) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string MaskEnvValue(std::string_view name, std::string_view value) {
  if (IsSecretEnvName(name)) return MaskedValue(value);
  // A name that looks ordinary may still hold a URL with a password in it.
  return MaskUrlPasswords(value);
}

std::string MaskSecretLines(std::string_view text) {
  const std::vector<std::string> lines = SplitPhysicalLines(text);
  std::string out;
  out.reserve(text.size());
  for (const PropertyLine& line : ScanProperties(text)) {
    if (line.kind == PropertyLine::Kind::kEntry && IsMaskedConfigKey(line.key)) {
      // A masked entry is rewritten as one line with "=", even if its value ran over several
      // physical lines. Other lines are copied as they stand.
      out += line.indent + line.key_text + "=" + MaskedValue(line.value) + "\n";
      continue;
    }
    for (size_t i = line.first_line; i <= line.last_line; ++i) out += lines[i] + "\n";
  }
  return out;
}

bool HoldsReference(std::string_view value) { return value.find("${") != std::string_view::npos; }

// Finds the keys that host-only values depend on through "${name}", directly or in a chain. With
// license=${a} and a=${b}, both a and b become host-only, because changing either would change the
// license.
ControlGate::ControlGate(std::string_view current) {
  for (const PropertyLine& line : ScanProperties(current)) {
    // A key written twice keeps its last value.
    if (line.kind == PropertyLine::Kind::kEntry) raw_[line.key] = line.value;
  }
  std::vector<std::string> open;
  for (const auto& [key, value] : raw_) {
    if (IsHostOnlyKey(key)) open.push_back(value);
  }
  while (!open.empty()) {
    const std::string value = std::move(open.back());
    open.pop_back();
    // The search resumes just behind the opening "${", so nested references are found as well:
    // "${a${b}}" yields "a${b" and then "b".
    for (size_t at = value.find("${"); at != std::string::npos; at = value.find("${", at + 2)) {
      const size_t end = value.find('}', at + 2);
      if (end == std::string::npos) break;
      std::string name = value.substr(at + 2, end - at - 2);
      // A name already seen is not followed again, which ends cycles such as a=${b}, b=${a}. A
      // name without an entry stays in the set, so a sent text cannot define it either.
      if (!referenced_.insert(name).second) continue;
      if (const auto it = raw_.find(name); it != raw_.end()) open.push_back(it->second);
    }
  }
}

bool ControlGate::HostOnly(std::string_view key) const {
  return IsHostOnlyKey(key) || referenced_.count(std::string(key)) != 0;
}

bool ControlGate::NewReference(const std::string& key, std::string_view value) const {
  if (!HoldsReference(value)) return false;
  const auto it = raw_.find(key);
  // A reference that the current text already holds for this key, with the same value, is not new,
  // so sending the text back unchanged is not refused.
  return it == raw_.end() || it->second != value;
}

SentText KeepHostLines(std::string_view current, std::string_view sent) {
  const ControlGate gate(current);
  const std::vector<PropertyLine> sent_entries = ScanProperties(sent);
  SentText result;
  std::set<std::string> refused;
  // The refused set must be complete before lines are copied. If a key is sent twice and one value
  // holds a new reference, both lines are dropped and the current ones stay. Host-only lines are
  // dropped without being reported.
  for (const PropertyLine& line : sent_entries) {
    if (line.kind != PropertyLine::Kind::kEntry || gate.HostOnly(line.key)) continue;
    if (gate.NewReference(line.key, line.value) && refused.insert(line.key).second) {
      result.refused.push_back(line.key);
    }
  }
  // Serves both texts: matching lines are left out of the sent one and carried over from the
  // current one.
  const auto kept = [&](const PropertyLine& line) {
    return line.kind == PropertyLine::Kind::kEntry &&
           (gate.HostOnly(line.key) || refused.count(line.key) != 0);
  };
  std::string& out = result.text;
  out.reserve(current.size() + sent.size());
  const std::vector<std::string> sent_lines = SplitPhysicalLines(sent);
  for (const PropertyLine& line : sent_entries) {
    if (kept(line)) continue;
    for (size_t i = line.first_line; i <= line.last_line; ++i) out += sent_lines[i] + "\n";
  }
  // A last line ending in an odd number of backslashes would carry on into the next one.
  const size_t content_end = out.size() > 0 ? out.size() - 1 : 0;
  size_t backslashes = 0;
  while (backslashes < content_end && out[content_end - 1 - backslashes] == '\\') ++backslashes;
  // Three backslashes are an escaped one plus an open continuation, which the added blank line
  // absorbs so that the first host line stays an entry. Two are just an escaped backslash and need
  // nothing.
  if (backslashes % 2 == 1) out += "\n";

  const std::vector<std::string> current_lines = SplitPhysicalLines(current);
  // Only entries are carried over, in their old order; comments and blank lines of the current
  // text give way to those sent.
  for (const PropertyLine& line : ScanProperties(current)) {
    if (!kept(line)) continue;
    for (size_t i = line.first_line; i <= line.last_line; ++i) out += current_lines[i] + "\n";
  }
  return result;
}

TextReplacement ReplaceConfigText(const std::string& path, std::string_view sent) {
  std::error_code error;
  std::string target = path;
  // Resolving a link first makes the replacement land on the real file and leaves the link in
  // place.
  if (std::filesystem::is_symlink(path, error)) {
    const std::filesystem::path resolved = std::filesystem::canonical(path, error);
    if (error) return {"resolve " + path + ": " + error.message(), {}};
    target = resolved.string();
  }
  std::string current;
  try {
    current = ReadPropertiesFile(target);
  } catch (const std::exception& failure) {
    // A missing file counts as empty text, so a first write works. A file that exists but cannot
    // be read, or whose existence cannot be determined, ends the call, since merging with empty
    // text would lose its host-only lines.
    if (std::filesystem::exists(target, error) || error) return {std::string(failure.what()), {}};
  }
  SentText next = KeepHostLines(current, sent);
  if (auto failed = fileutil::ReplaceFileWithOldBackup(target, next.text)) {
    return {failed->message, {}};
  }
  // No error text means the file was written, though some sent keys may have been refused.
  return {std::nullopt, std::move(next.refused)};
}

}  // namespace tarvek::agent::config
