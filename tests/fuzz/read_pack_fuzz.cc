// Reads packs from untrusted bytes, one after another as a batch stream holds them. Faults are
// expected; crashes, leaks, deep recursion and huge allocations are not. Every pack that reads is
// also decoded for display (zip records included) and written again: the bytes written must read
// back to a pack that writes the same bytes.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "common/base/bytes.h"
#include "common/base/fault.h"
#include "common/io/data_input_x.h"
#include "common/lang/pack/pack.h"
#include "common/lang/pack/pack_factory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvek;
  io::DataInputX in(ByteView(data, size));
  while (in.Available() > 0) {
    pack::PackPtr p;
    try {
      p = pack::ReadPack(in);
    } catch (const Fault&) {
      return 0;
    }
    if (p == nullptr) __builtin_trap();
    try {
      (void)pack::DescribePack(*p).dump(-1, ' ', false,
                                        nlohmann::ordered_json::error_handler_t::replace);
    } catch (const Fault&) {
    }
    const Bytes once = pack::ToBytesPack(*p);
    const Bytes twice = pack::ToBytesPack(*pack::ToPack(once));
    if (pack::ToBytesPack(*pack::ToPack(twice)) != twice) __builtin_trap();
  }
  return 0;
}
