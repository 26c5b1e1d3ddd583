// The pack registry: one row per type code that has a name or that the factory makes. A row is
// written with the class it stands for, Row::Of<T>(), and takes code, name and maker from T
// (T::kType, T::kName). CreatePack makes the codes with a maker; GetPackTypeString (pack.h) names
// the codes with a row. A code without a row is unknown to both.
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
  return std::make_shared<T>();
}

struct PackRow {
  int16_t code;
  std::string_view name;
  PackMaker make;  // nullptr: named only, the factory does not make this code

  template <typename T>
  static constexpr PackRow Of() {
    return {T::kType, T::kName, &MakePack<T>};
  }
  // A code that has a name and no class.
  static constexpr PackRow NameOnly(int16_t code, std::string_view name) {
    return {code, name, nullptr};
  }
};

// The row of `code`; nullptr when there is none.
const PackRow* FindPackRow(int16_t code);

}  // namespace tarvek::pack
