// ParamKV: a text such as a database connection string, split into tokens and key/value pairs.
//
// The text is cut at every separator into tokens, kept in order and unchanged. A token that holds
// the pipe (found without regard to case) is a pair: the key before the first pipe, the value
// after it, both trimmed of white space with their case kept; a non-empty key puts key -> value
// into the map (a later token with the same key replaces the value). The text is written back
// token by token: a pair as key, pipe, the key's current value; any other token unchanged. Only
// the map values change after construction. Nothing here throws.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvek::paramtext {

class ParamKV {
 public:
  // The key and value of `token` around the first `pipe`; two empty texts when it has none.
  static std::pair<std::string, std::string> ToPair(std::string_view token, std::string_view pipe);

  // The tokens joined by the separator (none after the last).
  std::string ToString() const;
  // When the map holds `key` (exact match), its value becomes `value` for good; then ToString.
  std::string ToStringStr(std::string_view key, std::string_view value);
  // Like ToStringStr, but every key equal to `key` without regard to case takes `value`, so that
  // "Password=..." is caught by "password".
  std::string ToStringStrIgnoreCase(std::string_view key, std::string_view value);
  // Every key of `values` that the map holds takes its value for good (others are ignored); then
  // ToString.
  std::string ToStringMap(const std::map<std::string, std::string>& values);

  bool ExistsKey(std::string_view key) const;
  // The key's value, or the empty text.
  std::string GetValue(std::string_view key) const;
  std::vector<std::string> GetKeys() const;
  const std::string& GetOriginal() const { return origin_; }

 private:
  friend ParamKV NewParamKVSeparate(std::string_view text, std::string_view separator,
                                    std::string_view pipe);
  ParamKV() = default;

  std::string separate_;
  std::string kv_pipe_;
  std::vector<std::string> token_list_;
  std::vector<std::string> token_keys_;  // the key of each token, empty for a token without one
  std::map<std::string, std::string, std::less<>> kv_map_;
  std::string origin_;
};

// Splits `text` at every `separator` (an empty separator leaves it whole) and reads the pairs.
ParamKV NewParamKVSeparate(std::string_view text, std::string_view separator,
                           std::string_view pipe);

}  // namespace tarvek::paramtext
