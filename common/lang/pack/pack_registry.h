// The pack registry: one row per type code that has a name or that the factory makes. A row is
// written with the class it stands for, Row::Of<T>(), and takes code, name and maker from T
// (T::kType, T::kName). CreatePack makes the codes with a maker; GetPackTypeString (pack.h) names
// the codes with a row, and PackKindName shows them. A code without a row is unknown to all.
//
// Every pack the agent writes has a row with a maker, so that whatever it sends reads back
// through the factory, at the top level as inside a zip pack.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/lang/pack/pack.h"

namespace tarvek::pack {

using PackMaker = PackPtr (*)();

// A new, empty T as the factory hands it out.
template <typename T>
PackPtr MakePack() {
  return std::make_unique<T>();
}
// A new, empty T that answers `code` (a class that serves two codes).
template <typename T, int16_t code>
PackPtr MakePackOfCode() {
  return std::make_unique<T>(code);
}

// What tools show for a class: its name in the configured lists, or its kTypeName where that
// name is kUnnamedPack.
template <typename T>
constexpr std::string_view ShownName() {
  if constexpr (requires { T::kTypeName; }) {
    return T::kTypeName;
  } else {
    static_assert(T::kName != kUnnamedPack, "a class without a name of its own needs kTypeName");
    return T::kName;
  }
}

struct PackRow {
  int16_t code;
  std::string_view name;   // GetPackTypeString
  std::string_view shown;  // PackKindName
  PackMaker make;          // nullptr: named only, the factory does not make this code

  template <typename T>
  static constexpr PackRow Of() {
    return {T::kType, T::kName, ShownName<T>(), &MakePack<T>};
  }
  // The second code of a class that serves two, made as T(code), with its own configured name.
  template <typename T, int16_t code>
  static constexpr PackRow OfCode(std::string_view name) {
    return {code, name, ShownName<T>(), &MakePackOfCode<T, code>};
  }
  // A code that has a name and no class.
  static constexpr PackRow NameOnly(int16_t code, std::string_view name) {
    return {code, name, name, nullptr};
  }
};

// The row of `code`; nullptr when there is none.
const PackRow* FindPackRow(int16_t code);

}  // namespace tarvek::pack
