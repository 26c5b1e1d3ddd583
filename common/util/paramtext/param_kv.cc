/*
 * Keeps a delimited text as an ordered token list plus a key map, so that values can change while
 * the token order stays. NewParamKVSeparate fills token_list_ and token_keys_ in step, and
 * ToString uses the shared index to pair them. The setters change map values only and end in
 * ToString, so changes add up across calls.
 */
#include "common/util/paramtext/param_kv.h"

#include "common/base/unicode.h"
#include "common/util/stringutil/stringutil.h"

namespace tarvek::paramtext {

std::pair<std::string, std::string> ParamKV::ToPair(std::string_view token, std::string_view pipe) {
  return stringutil::ToPair(token, pipe);
}

ParamKV NewParamKVSeparate(std::string_view text, std::string_view separator,
                           std::string_view pipe) {
  ParamKV kv;
  kv.separate_ = std::string(separator);
  kv.kv_pipe_ = std::string(pipe);
  kv.origin_ = std::string(text);
  kv.token_list_ = stringutil::Split(text, separator);
  kv.token_keys_.reserve(kv.token_list_.size());
  for (const std::string& token : kv.token_list_) {
    auto [key, value] = ParamKV::ToPair(token, pipe);
    // The key is copied here because the key list takes it by move next. "a=1;a=2" is written back
    // as "a=2;a=2", since both tokens read one entry.
    if (!key.empty()) kv.kv_map_.insert_or_assign(key, std::move(value));
    kv.token_keys_.push_back(std::move(key));
  }
  return kv;
}

std::string ParamKV::ToString() const {
  std::string out;
  for (size_t i = 0; i < token_list_.size(); ++i) {
    if (i > 0) out.append(separate_);
    const std::string& key = token_keys_[i];
    if (key.empty()) {
      out.append(token_list_[i]);
    } else {
      // find cannot miss: each non-empty key entered the map at construction and no method erases
      // entries.
      out.append(key).append(kv_pipe_).append(kv_map_.find(key)->second);
    }
  }
  return out;
}

std::string ParamKV::ToStringStr(std::string_view key, std::string_view value) {
  if (const auto it = kv_map_.find(key); it != kv_map_.end()) it->second = std::string(value);
  return ToString();
}

std::string ParamKV::ToStringStrIgnoreCase(std::string_view key, std::string_view value) {
  const std::string folded = ToLower(key);
  for (auto& [k, v] : kv_map_) {
    // The loop goes on after a match because "Pwd" and "PWD" are separate entries.
    if (ToLower(k) == folded) v = std::string(value);
  }
  return ToString();
}

std::string ParamKV::ToStringMap(const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    if (const auto it = kv_map_.find(key); it != kv_map_.end()) it->second = value;
  }
  return ToString();
}

bool ParamKV::ExistsKey(std::string_view key) const { return kv_map_.contains(key); }

std::string ParamKV::GetValue(std::string_view key) const {
  const auto it = kv_map_.find(key);
  return it == kv_map_.end() ? std::string() : it->second;
}

// Keys come in the map's sorted order without repeats, not in text order.
std::vector<std::string> ParamKV::GetKeys() const {
  std::vector<std::string> keys;
  keys.reserve(kv_map_.size());
  for (const auto& entry : kv_map_) keys.push_back(entry.first);
  return keys;
}

}  // namespace tarvek::paramtext
