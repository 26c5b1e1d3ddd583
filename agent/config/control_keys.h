// What the collector's control requests may change of the configuration, and what they may see.
//
// Host-only keys: a control request never sets them, neither through a "config" map (the entry is
// dropped) nor through a whole configuration text (the file keeps its own lines for them). They
// are the keys of the key table whose Control column says HostOnly (key_table.h: listeners,
// locations, peers, users, groups, modes, commands, the open-source tool, the self-diagnostics,
// the secrets), and beyond the table the environment names that place the agent's home,
// configuration and pid file, every "watchlog.<id>.file", and every key whose value CONFIGURE_GET
// masks (a request cannot set what it cannot read). A key matches as written and with the
// application prefix ("tarvek." or "velkarune.", as FileKey forms file keys) in front or taken
// off. The keys that the values of host-only keys refer to ("${name}", directly or through other
// keys) are host-only for that file as well: setting one would change a host-only value.
//
// References: a value a control request sends may not bring a reference into the file. A value
// holding "${" is refused (not written, named in the reply's "refused" map and logged) unless it
// is exactly the value, as written, that the file already holds for that key: the operator's own
// references stay, and a text or map read with CONFIGURE_GET and sent back unchanged changes
// nothing.
//
// Masking: values shown to the collector are replaced by kMask ("" stays ""). CONFIGURE_GET
// shows every value as written (a reference stays "${name}", never its expansion) and masks the
// secret keys ("accesskey", "license", "paramkey_default", prefixed or not) and every key outside
// the key table whose name looks secret (IsSecretEnvName: such keys hold what references read in
// place of an environment variable). GET_ENV masks the variables whose names are secret (the
// secret keys, TARVEK_ACCESSKEY, TARVEK_LICENSE, and any name holding KEY, SECRET, PASSWORD,
// PASSWD, TOKEN, CREDENTIAL or PRIVATE in any case) and, in every other value, the password of a
// URL's user part ("s://user:pw@host" becomes "s://user:********@host"). Since masked keys are
// host-only, a masked text sent back never overwrites the real values.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarvek::agent::config {

inline constexpr std::string_view kMask = "********";

// One keyed row of the key table: its key (a computed key once for each text it takes) and its
// Control column.
struct TableKey {
  std::string key;
  bool host_only = false;
};
const std::vector<TableKey>& TableKeys();

// Whether `key`, as written or with an application prefix put on or taken off, is a key of the
// key table.
bool IsTableKey(std::string_view key);

// Whether a control request may not set `key` (whatever the file holds).
bool IsHostOnlyKey(std::string_view key);

// Whether `key` looks like a location, an address, a listener, a command or a diagnostics
// switch (the pattern of the table's guard test).
bool LooksLikeLocationKey(std::string_view key);

// Whether `key` is one of the secret keys, prefixed or not.
bool IsSecretKey(std::string_view key);

// Whether CONFIGURE_GET masks the value of the file key `key`.
bool IsMaskedConfigKey(std::string_view key);

// kMask for a non-empty value, "" for an empty one.
std::string MaskedValue(std::string_view value);

// `value` with the password of every URL user part masked.
std::string MaskUrlPasswords(std::string_view value);

// Whether GET_ENV masks the whole value of the variable `name`.
bool IsSecretEnvName(std::string_view name);

// The value of an environment or PHP-information entry as GET_ENV shows it.
std::string MaskEnvValue(std::string_view name, std::string_view value);

// A properties text with every entry of a masked key (IsMaskedConfigKey) written as
// <indent><key>=<kMask> (an empty value stays empty); other lines as they were, line ends as "\n".
std::string MaskSecretLines(std::string_view text);

// Whether `value` holds a reference ("${").
bool HoldsReference(std::string_view value);

// What a control request may set over the configuration text `current` (the file as it is).
class ControlGate {
 public:
  explicit ControlGate(std::string_view current);

  // Whether the request may not set `key`: a host-only key, or one that the values of host-only
  // keys in `current` refer to, directly or through other keys.
  bool HostOnly(std::string_view key) const;
  // Whether `value` for the file key `key` brings in a reference: it holds "${" and is not the
  // value `current` holds for the key, as written.
  bool NewReference(const std::string& key, std::string_view value) const;
  // The names the values of host-only keys refer to.
  const std::set<std::string>& referenced() const { return referenced_; }

 private:
  std::map<std::string, std::string> raw_;  // key -> value as written (escapes decoded)
  std::set<std::string> referenced_;
};

// The text that replaces the configuration file when `sent` is sent as a whole, and the keys whose
// sent values were refused for bringing in a reference.
struct SentText {
  std::string text;
  std::vector<std::string> refused;  // in the order of their first entry in `sent`
};

// `sent` without the entries of the keys the request may not set (ControlGate::HostOnly) and of
// the keys any of whose sent values brings in a reference, then the entries of those keys in
// `current` as they stand there, in their order. Line ends become "\n"; a sent text whose last
// line would carry on into the next line is ended by an empty line first.
SentText KeepHostLines(std::string_view current, std::string_view sent);

// The outcome of ReplaceConfigText: the error text, or nothing; and the keys refused for
// bringing in a reference (empty when nothing was written).
struct TextReplacement {
  std::optional<std::string> error;
  std::vector<std::string> refused;
};

// Replaces the configuration file at `path` (the file a symbolic link names) by `sent` as
// KeepHostLines makes it, through a temporary file moved into place; the file it replaces stays
// beside it as <file>.old, with its mode. A missing file is created. On failure, or when the
// present file cannot be read, the file is left as it was. The caller holds the store lock
// (ConfigStore::ReplaceConfText).
TextReplacement ReplaceConfigText(const std::string& path, std::string_view sent);

}  // namespace tarvek::agent::config
