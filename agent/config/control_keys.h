// What the collector's control requests may change of the configuration, and what they may see.
//
// Denied keys: a control request never sets them, neither through a "config" map (the entry is
// dropped) nor through a whole configuration text (the file keeps its own lines for them). They
// are the keys whose values the agent runs as commands or uses as the location of a file it
// writes, reads, ships or loads, the collector address and the secrets, the addresses and ports
// it listens on, the peers it reaches, the shared-memory identity, and the environment names that
// place the agent's home, configuration and pid file. A key matches as written and with the
// application prefix ("tarvek." or "velkarune.", as FileKey forms file keys) in front; every
// "watchlog.<id>.file" is denied.
//
// Allowed keys: keys whose names look like a location, an address or a command (ending in
// "_path", "_file", "_host", "_port", "_address" or "_url", or holding "command") but which a
// request may set, each with the reason. A guard test keeps every such key of the key table in
// one list or the other.
//
// Masking: values shown to the collector are replaced by kMask ("" stays ""). CONFIGURE_GET
// masks the secret keys ("accesskey", "license", "paramkey_default", prefixed or not); GET_ENV
// masks the variables whose names are secret (the secret keys, TARVEK_ACCESSKEY, TARVEK_LICENSE,
// and any name holding KEY, SECRET, PASSWORD, PASSWD, TOKEN, CREDENTIAL or PRIVATE in any case)
// and, in every other value, the password of a URL's user part ("s://user:pw@host" becomes
// "s://user:********@host"). Since the secret keys are denied, a masked text sent back never
// overwrites the real values.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarvek::agent::config {

inline constexpr std::string_view kMask = "********";

// Whether a control request may not set `key`.
bool IsControlDeniedKey(std::string_view key);

// A key a control request may set although its name looks like a location, address or command.
struct AllowedControlKey {
  std::string_view key;
  std::string_view reason;
};
const std::vector<AllowedControlKey>& AllowedControlKeys();

// Whether `key` looks like a location, an address or a command (the guard's pattern).
bool LooksLikeLocationKey(std::string_view key);

// Whether `key` is one of the secret keys, prefixed or not.
bool IsSecretKey(std::string_view key);

// kMask for a non-empty value, "" for an empty one.
std::string MaskedValue(std::string_view value);

// `value` with the password of every URL user part masked.
std::string MaskUrlPasswords(std::string_view value);

// Whether GET_ENV masks the whole value of the variable `name`.
bool IsSecretEnvName(std::string_view name);

// The value of an environment or PHP-information entry as GET_ENV shows it.
std::string MaskEnvValue(std::string_view name, std::string_view value);

// A properties text with every entry of a secret key written as <indent><key>=<kMask> (an empty
// value stays empty); other lines as they were, line ends as "\n".
std::string MaskSecretLines(std::string_view text);

// The keys that the values of denied keys in the properties text `current` refer to ("${name}"),
// directly or through other keys: setting one of them would change a denied key's value, so a
// control request may not set them either.
std::set<std::string> ReferencedByDeniedKeys(std::string_view current);

// The text that replaces the configuration file when `sent` is sent as a whole: `sent` without the
// entries of denied keys and of the keys they refer to in `current`, then those entries of
// `current` as they stand there, in their order. Line ends become "\n"; a sent text whose last
// line would carry on into the next line is ended by an empty line first.
std::string KeepDeniedLines(std::string_view current, std::string_view sent);

// Replaces the configuration file at `path` (the file a symbolic link names) by `sent` with the
// file's own lines of denied keys kept (KeepDeniedLines), through a temporary file moved into
// place; the file it replaces stays beside it as <file>.old, with its mode. A missing file is
// created. The error text, or nothing; on failure, or when the present file cannot be read, the
// file is left as it was. The caller holds the store lock (ConfigStore::ReplaceConfText).
std::optional<std::string> ReplaceConfigText(const std::string& path, std::string_view sent);

}  // namespace tarvek::agent::config
