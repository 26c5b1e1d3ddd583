// The table behind CreatePack: one maker per type code that the factory knows. The table is
// filled in pack_registry.cc, one line per pack type; a code without a line is unknown to the
// factory (ReadPack refuses it).
#pragma once

#include <cstdint>
#include <memory>

#include "common/lang/pack/pack.h"

namespace tarvek::pack {

using PackMaker = PackPtr (*)();

// A new, empty T as the factory hands it out.
template <typename T>
PackPtr MakePack() {
  return std::make_shared<T>();
}

// The maker registered under `code`; nullptr when none is.
PackMaker FindPackMaker(int16_t code);

}  // namespace tarvek::pack
