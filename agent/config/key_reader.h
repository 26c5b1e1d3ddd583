// KeyReader: the readers of one configuration key over one key table.
//
// A key's text comes from, in order of precedence:
// - with use_env_first on: the environment value, when not empty;
// - the file: the key (for application type 4 with "tarvek." in front, for type 21 with
//   "velkarune." in front, unless it already begins so), its expanded value trimmed of white
//   space, even when that leaves it empty;
// - the environment value trimmed of white space (empty when none).
// The environment value is the variable named exactly like the key (without the application
// prefix), taken untrimmed; when that is unset or empty and the key has an alias variable
// (EnvKeys), the alias variable's value trimmed of white space.
//
// Typed readers give their default for an empty text and for a text that does not parse or is out
// of range; the Read forms of the boolean and number readers also say which text they refused.
// Lists and sets are new on every call and owned by the caller. A reader keeps no state besides its
// inputs; it is cheap to copy and safe to use from one thread at a time (the table it holds is
// never changed).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/config/config_log.h"
#include "agent/config/properties.h"
#include "common/base/strconv.h"
#include "common/util/hmap/int_set.h"
#include "common/util/hmap/string_set.h"

namespace tarvek::agent::config {

// A number (or a boolean) read from a key: the value taken, the key's text, and whether the text
// was refused (kSyntax: not a number or not a boolean text, kRange: out of the reader's range); a
// refused or empty text gives the default.
template <typename T>
struct NumberValue {
  T value{};
  std::string text;
  ParseStatus status = ParseStatus::kOk;
  bool refused() const { return status != ParseStatus::kOk; }
};

// The 13 keys that may also come from an alias variable, with that variable.
const std::map<std::string, std::string>& EnvKeys();

// The key as the file holds it for `app_type` (the application prefix rule above).
std::string FileKey(std::string_view key, int32_t app_type);

class KeyReader {
 public:
  // `table` may be null (no file). `log` receives the lines of the set readers.
  KeyReader(std::shared_ptr<const Properties> table, bool use_env_first, int32_t app_type,
            ConfigLog& log);

  void set_use_env_first(bool on) { use_env_first_ = on; }
  bool use_env_first() const { return use_env_first_; }
  int32_t app_type() const { return app_type_; }
  const std::shared_ptr<const Properties>& table() const { return table_; }

  std::string GetValue(const std::string& key) const;
  // "1", "t", "T", "TRUE", "true", "True" / "0", "f", "F", "FALSE", "false", "False".
  bool GetBoolean(const std::string& key, bool def) const;
  // As GetBoolean, with the text and the outcome of its parse.
  NumberValue<bool> ReadBoolean(const std::string& key, bool def) const;
  int32_t GetInt(const std::string& key, int32_t def) const;
  int64_t GetLong(const std::string& key, int64_t def) const;
  float GetFloat(const std::string& key, float def) const;
  // As GetInt, GetLong and GetFloat, with the text and the outcome of its parse.
  NumberValue<int32_t> ReadInt(const std::string& key, int32_t def) const;
  NumberValue<int64_t> ReadLong(const std::string& key, int64_t def) const;
  NumberValue<float> ReadFloat(const std::string& key, float def) const;
  // The value cut at every character of `delimiters` (empty pieces dropped), each piece trimmed
  // (a piece of blanks stays as an empty text); an empty value gives an empty list.
  std::vector<std::string> GetStringArray(const std::string& key,
                                          std::string_view delimiters) const;
  // As GetStringArray, on `def` when the value is empty.
  std::vector<std::string> GetStringArrayDef(const std::string& key, std::string_view delimiters,
                                             std::string_view def) const;
  // The pieces (of the value, or of `def` when it is empty) that parse as 32-bit decimals.
  std::shared_ptr<hmap::IntSet> GetIntSet(const std::string& key, std::string_view def,
                                          std::string_view delimiters) const;
  // The non-empty pieces as their 31-hash (h = h * 31 + byte, wrapping in 32 bits).
  std::shared_ptr<hmap::IntSet> GetStringHashCodeSet(const std::string& key, std::string_view def,
                                                     std::string_view delimiters) const;
  // The value (or `def`) split at ",": the CRC-32 of each non-empty trimmed piece.
  std::shared_ptr<hmap::IntSet> ToHashSet(const std::string& key, std::string_view def) const;
  // The value (or `def`) split at ",": each non-empty trimmed piece.
  std::shared_ptr<hmap::StringSet> ToStringSet(const std::string& key, std::string_view def) const;
  // Every file key that begins with the application prefix and `prefix`, under its full name,
  // with its expanded value untrimmed. The environment is not consulted.
  std::map<std::string, std::string> FilterPrefix(std::string_view prefix) const;

 private:
  std::string ReadValue(const std::string& key) const;

  std::shared_ptr<const Properties> table_;
  bool use_env_first_;
  int32_t app_type_;
  ConfigLog* log_;
};

// The text before the last `separator`; empty for an empty text, and when the separator does not
// occur or occurs only at the start.
std::string CutOut(std::string_view text, std::string_view separator);

}  // namespace tarvek::agent::config
