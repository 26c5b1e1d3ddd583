// The vocabulary of the key table's rows (key_table.h) and ApplyRow, which applies one row.
// Used only where the rows are expanded (apply.cc) and by the rule functions (apply_rules.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "agent/config/apply.h"
#include "agent/config/config.h"
#include "agent/config/key_reader.h"
#include "common/base/strconv.h"

namespace tarvek::agent::config::rows {

// Log codes of the refusals (ApplyPass::Refuse).
inline constexpr std::string_view kRefusedNumber = "KX218";          // not a number, out of range
inline constexpr std::string_view kRefusedThreadCount = "KX218-01";  // above kMaxThreadCount
inline constexpr std::string_view kRefusedCipherLevel = "KX218-02";  // not a cipher level
inline constexpr std::string_view kRefusedBoolean = "KX218-03";      // not a boolean text

inline std::string NumberText(int64_t v) { return FormatInt(v); }
inline std::string NumberText(int32_t v) { return FormatInt(v); }
inline std::string NumberText(float v) { return FormatFloat(v, 'g', -1, 32); }

// The range of an integer type, as a refusal names it.
template <typename T>
std::string RangeOf() {
  return NumberText(static_cast<int64_t>(std::numeric_limits<T>::min())) + " to " +
         NumberText(static_cast<int64_t>(std::numeric_limits<T>::max()));
}

// Refuses a number the reader could not take; the read value is then the default.
template <typename T>
void RefuseUnread(ApplyPass& pass, const std::string& key, const NumberValue<T>& read,
                  const std::string& range) {
  if (!read.refused()) return;
  const std::string why = read.status == ParseStatus::kSyntax ? std::string("is not a number")
                                                              : "is out of range (" + range + ")";
  pass.Refuse(kRefusedNumber, key, read.text, why, NumberText(read.value));
}

// Readers: Read(pass, key, default) gives the value of a row's key; a reader that also takes the
// field's current value (FloatText) keeps it on a refused text.
// A boolean: one of the texts of KeyReader::GetBoolean; any other text ("yes", "on") is refused and
// the default taken.
struct BoolReader {
  using Default = bool;
  bool Read(ApplyPass& pass, const std::string& key, bool def) const {
    const NumberValue<bool> read = pass.reader().ReadBoolean(key, def);
    if (read.refused()) {
      pass.Refuse(kRefusedBoolean, key, read.text, "is not a boolean (true or false)",
                  read.value ? "true" : "false");
    }
    return read.value;
  }
};
struct IntReader {
  using Default = int32_t;
  int32_t Read(ApplyPass& pass, const std::string& key, int32_t def) const {
    const NumberValue<int32_t> read = pass.reader().ReadInt(key, def);
    RefuseUnread(pass, key, read, RangeOf<int32_t>());
    return read.value;
  }
};
struct LongReader {
  using Default = int64_t;
  int64_t Read(ApplyPass& pass, const std::string& key, int64_t def) const {
    const NumberValue<int64_t> read = pass.reader().ReadLong(key, def);
    RefuseUnread(pass, key, read, RangeOf<int64_t>());
    return read.value;
  }
};
struct FloatReader {
  using Default = float;
  float Read(ApplyPass& pass, const std::string& key, float def) const {
    const NumberValue<float> read = pass.reader().ReadFloat(key, def);
    RefuseUnread(pass, key, read, "32-bit float");
    return read.value;
  }
};
// A number of threads: an Int at most kMaxThreadCount; a larger value is refused and the ceiling
// taken.
struct ThreadCountReader {
  using Default = int32_t;
  int32_t Read(ApplyPass& pass, const std::string& key, int32_t def) const {
    const int32_t n = IntReader{}.Read(pass, key, def);
    if (n <= kMaxThreadCount) return n;
    pass.Refuse(kRefusedThreadCount, key, pass.reader().GetValue(key),
                "is above the ceiling of " + NumberText(kMaxThreadCount) + " threads",
                NumberText(kMaxThreadCount));
    return kMaxThreadCount;
  }
};
// The cipher level of the collector link: an Int among kCipherLevels; any other value is refused
// and the default taken, so that a mistyped level never leaves the link unenciphered.
struct CipherLevelReader {
  using Default = int32_t;
  int32_t Read(ApplyPass& pass, const std::string& key, int32_t def) const {
    const int32_t level = IntReader{}.Read(pass, key, def);
    for (int32_t allowed : kCipherLevels) {
      if (level == allowed) return level;
    }
    pass.Refuse(kRefusedCipherLevel, key, pass.reader().GetValue(key),
                "is not a cipher level (0, 128, 192, 256)", NumberText(def));
    return def;
  }
};
struct TextReader {
  using Default = std::string;
  std::string Read(ApplyPass& pass, const std::string& key, const std::string& def) const {
    std::string value = pass.reader().GetValue(key);
    return value.empty() ? def : value;
  }
};
struct ListReader {
  using Default = std::string;  // unused: an empty value gives an empty list
  std::string_view delimiters;
  TextList Read(ApplyPass& pass, const std::string& key, const std::string&) const {
    return pass.reader().GetStringArray(key, delimiters);
  }
};
struct ListDefReader {
  using Default = std::string;
  std::string_view delimiters;
  TextList Read(ApplyPass& pass, const std::string& key, const std::string& def) const {
    return pass.reader().GetStringArrayDef(key, delimiters, def);
  }
};
struct IntSetReader {
  using Default = std::string;
  std::string_view delimiters;
  IntSetRef Read(ApplyPass& pass, const std::string& key, const std::string& def) const {
    return pass.reader().GetIntSet(key, def, delimiters);
  }
};
struct HashCodeSetReader {
  using Default = std::string;
  std::string_view delimiters;
  IntSetRef Read(ApplyPass& pass, const std::string& key, const std::string& def) const {
    return pass.reader().GetStringHashCodeSet(key, def, delimiters);
  }
};
struct HashSetReader {
  using Default = std::string;
  IntSetRef Read(ApplyPass& pass, const std::string& key, const std::string& def) const {
    return pass.reader().ToHashSet(key, def);
  }
};
struct StringSetReader {
  using Default = std::string;
  StringSetRef Read(ApplyPass& pass, const std::string& key, const std::string& def) const {
    return pass.reader().ToStringSet(key, def);
  }
};
// A 32-bit float from the text (or the default text when empty); the field keeps its current
// (previous) value when the text does not parse or is out of range.
struct FloatTextReader {
  using Default = std::string;
  float Read(ApplyPass& pass, const std::string& key, const std::string& def, float current) const {
    const std::string value = pass.reader().GetValue(key);
    const Parsed<double> parsed = ParseFloat(value.empty() ? def : value, 32);
    if (parsed.ok()) return static_cast<float>(parsed.value);
    RefuseUnread(pass, key, NumberValue<float>{current, value.empty() ? def : value, parsed.status},
                 "32-bit float");
    return current;
  }
};
// No key: the row's rule computes the field.
struct DerivedReader {};

inline constexpr BoolReader Bool{};
inline constexpr IntReader Int{};
inline constexpr LongReader Long{};
inline constexpr FloatReader Float{};
inline constexpr ThreadCountReader ThreadCount{};
inline constexpr CipherLevelReader CipherLevel{};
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
struct IsDuration : std::false_type {};
template <typename R, typename P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

// Stores a read value into a field: integers convert (ApplyRow has refused a value outside the
// field), a number becomes a duration of the field's unit.
template <typename Field, typename Value>
void Assign(Field& field, Value&& value) {
  using V = std::remove_cvref_t<Value>;
  if constexpr (std::is_integral_v<Field> && std::is_integral_v<V>) {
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
    const std::string name = key.Resolve(pass.next());
    const D fallback = ResolveDefault<D>(def, pass);
    auto value = [&] {
      if constexpr (requires { reader.Read(pass, name, fallback, field); }) {
        return reader.Read(pass, name, fallback, field);
      } else {
        return reader.Read(pass, name, fallback);
      }
    }();
    // A number outside an integer field narrower than its reader is refused, not wrapped.
    using V = decltype(value);
    if constexpr (std::is_integral_v<Field> && !std::is_same_v<Field, bool> &&
                  std::is_integral_v<V> && !std::is_same_v<V, bool>) {
      if (!std::in_range<Field>(value)) {
        pass.Refuse(kRefusedNumber, name, pass.reader().GetValue(name),
                    "is out of range (" + RangeOf<Field>() + ")", NumberText(fallback));
        value = fallback;
      }
    }
    Assign(field, std::move(value));
  }
  if (rule.after != nullptr) rule.after(pass);
}

}  // namespace tarvek::agent::config::rows
