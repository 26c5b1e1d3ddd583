// The vocabulary of the key table's rows (key_table.h) and ApplyRow, which applies one row.
// Used only where the rows are expanded (apply.cc) and by the rule functions (apply_rules.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "agent/config/apply.h"
#include "agent/config/config.h"
#include "agent/config/key_reader.h"
#include "common/base/strconv.h"

namespace tarvek::agent::config::rows {

// Readers: Read(reader, key, default) gives the value of a row's key.
struct BoolReader {
  using Default = bool;
  bool Read(const KeyReader& r, const std::string& key, bool def) const {
    return r.GetBoolean(key, def);
  }
};
struct IntReader {
  using Default = int32_t;
  int32_t Read(const KeyReader& r, const std::string& key, int32_t def) const {
    return r.GetInt(key, def);
  }
};
struct LongReader {
  using Default = int64_t;
  int64_t Read(const KeyReader& r, const std::string& key, int64_t def) const {
    return r.GetLong(key, def);
  }
};
struct FloatReader {
  using Default = float;
  float Read(const KeyReader& r, const std::string& key, float def) const {
    return r.GetFloat(key, def);
  }
};
struct TextReader {
  using Default = std::string;
  std::string Read(const KeyReader& r, const std::string& key, const std::string& def) const {
    std::string value = r.GetValue(key);
    return value.empty() ? def : value;
  }
};
struct ListReader {
  using Default = std::string;  // unused: an empty value gives an empty list
  std::string_view delimiters;
  TextList Read(const KeyReader& r, const std::string& key, const std::string&) const {
    return r.GetStringArray(key, delimiters);
  }
};
struct ListDefReader {
  using Default = std::string;
  std::string_view delimiters;
  TextList Read(const KeyReader& r, const std::string& key, const std::string& def) const {
    return r.GetStringArrayDef(key, delimiters, def);
  }
};
struct IntSetReader {
  using Default = std::string;
  std::string_view delimiters;
  IntSetRef Read(const KeyReader& r, const std::string& key, const std::string& def) const {
    return r.GetIntSet(key, def, delimiters);
  }
};
struct HashCodeSetReader {
  using Default = std::string;
  std::string_view delimiters;
  IntSetRef Read(const KeyReader& r, const std::string& key, const std::string& def) const {
    return r.GetStringHashCodeSet(key, def, delimiters);
  }
};
struct HashSetReader {
  using Default = std::string;
  IntSetRef Read(const KeyReader& r, const std::string& key, const std::string& def) const {
    return r.ToHashSet(key, def);
  }
};
struct StringSetReader {
  using Default = std::string;
  StringSetRef Read(const KeyReader& r, const std::string& key, const std::string& def) const {
    return r.ToStringSet(key, def);
  }
};
// A 32-bit float from the text (or the default text when empty); nothing, so that the field
// keeps its previous value, when the text does not parse or is out of range.
struct FloatTextReader {
  using Default = std::string;
  std::optional<float> Read(const KeyReader& r, const std::string& key,
                            const std::string& def) const {
    const std::string value = r.GetValue(key);
    const Parsed<double> parsed = ParseFloat(value.empty() ? def : value, 32);
    if (!parsed.ok()) return std::nullopt;
    return static_cast<float>(parsed.value);
  }
};
// No key: the row's rule computes the field.
struct DerivedReader {};

inline constexpr BoolReader Bool{};
inline constexpr IntReader Int{};
inline constexpr LongReader Long{};
inline constexpr FloatReader Float{};
inline constexpr TextReader Text{};
inline constexpr HashSetReader HashSet{};
inline constexpr StringSetReader StringSetOf{};
inline constexpr FloatTextReader FloatText{};
inline constexpr DerivedReader Derived{};
constexpr ListReader List(std::string_view delimiters) { return {delimiters}; }
constexpr ListDefReader ListDef(std::string_view delimiters) { return {delimiters}; }
constexpr IntSetReader IntSetOf(std::string_view delimiters) { return {delimiters}; }
constexpr HashCodeSetReader HashCodeSet(std::string_view delimiters) { return {delimiters}; }

// A row's key: a fixed text, or computed from the record being built.
struct KeyName {
  KeyName(const char* key) : text(key) {}  // NOLINT: rows write plain literals
  KeyName(std::nullptr_t) {}               // NOLINT: derived rows have no key
  explicit KeyName(std::string (*compute)(const Config&)) : fn(compute) {}
  std::string Resolve(const Config& next) const {
    if (fn != nullptr) return fn(next);
    return text != nullptr ? std::string(text) : std::string();
  }
  const char* text = nullptr;
  std::string (*fn)(const Config&) = nullptr;
};
inline KeyName KeyFor(std::string (*compute)(const Config&)) { return KeyName(compute); }

// A row's default computed from the record being built (ByType) or with the pass's key reader
// (ByPass).
template <typename T>
struct ComputedDefault {
  T (*fn)(const Config&);
};
template <typename T>
ComputedDefault<T> ByType(T (*fn)(const Config&)) {
  return {fn};
}
template <typename T>
struct PassDefault {
  T (*fn)(ApplyPass&);
};
template <typename T>
PassDefault<T> ByPass(T (*fn)(ApplyPass&)) {
  return {fn};
}

template <typename T>
struct IsComputedDefault : std::false_type {};
template <typename T>
struct IsComputedDefault<ComputedDefault<T>> : std::true_type {};
template <typename T>
struct IsPassDefault : std::false_type {};
template <typename T>
struct IsPassDefault<PassDefault<T>> : std::true_type {};

template <typename Want, typename D>
Want ResolveDefault(const D& def, ApplyPass& pass) {
  if constexpr (IsComputedDefault<D>::value) {
    return static_cast<Want>(def.fn(pass.next()));
  } else if constexpr (IsPassDefault<D>::value) {
    return static_cast<Want>(def.fn(pass));
  } else {
    return Want(def);
  }
}

// A row's rule: an optional gate (the field is zero and its key unread unless the gate holds)
// and an optional step after the read.
struct Rule {
  bool (*gate)(const Config&) = nullptr;
  void (*after)(ApplyPass&) = nullptr;
};
inline constexpr Rule None{};
constexpr Rule Gated(bool (*gate)(const Config&)) { return {gate, nullptr}; }
constexpr Rule After(void (*after)(ApplyPass&)) { return {nullptr, after}; }
constexpr Rule operator|(Rule a, Rule b) {
  return {a.gate != nullptr ? a.gate : b.gate, a.after != nullptr ? a.after : b.after};
}

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsDuration : std::false_type {};
template <typename R, typename P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

// Stores a read value into a field: integers convert with wrap-around, a number becomes a duration
// of the field's unit, an empty optional leaves the field as it is.
template <typename Field, typename Value>
void Assign(Field& field, Value&& value) {
  using V = std::remove_cvref_t<Value>;
  if constexpr (IsOptional<V>::value) {
    if (value.has_value()) Assign(field, std::move(*value));
  } else if constexpr (std::is_integral_v<Field> && std::is_integral_v<V>) {
    field = static_cast<Field>(value);
  } else if constexpr (IsDuration<Field>::value && std::is_integral_v<V>) {
    field = Field(value);
  } else {
    field = std::forward<Value>(value);
  }
}

template <typename Field, typename Reader, typename Def>
void ApplyRow(ApplyPass& pass, Field& field, [[maybe_unused]] const Reader& reader,
              [[maybe_unused]] const KeyName& key, [[maybe_unused]] const Def& def,
              const Rule& rule) {
  if (rule.gate != nullptr && !rule.gate(pass.next())) {
    field = Field{};
  } else if constexpr (!std::is_same_v<Reader, DerivedReader>) {
    using D = typename Reader::Default;
    Assign(field,
           reader.Read(pass.reader(), key.Resolve(pass.next()), ResolveDefault<D>(def, pass)));
  }
  if (rule.after != nullptr) rule.after(pass);
}

}  // namespace tarvek::agent::config::rows
