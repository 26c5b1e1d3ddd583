// The pack types that CreatePack knows, one line each. Registration lives here, in one place,
// rather than in static initialisers of each pack's file: the linker drops object files of a
// static library that nothing references, and with them any self-registration.

#include "common/lang/pack/pack_registry.h"

#include "common/lang/pack/composite_pack.h"
#include "common/lang/pack/param_pack.h"
#include "common/lang/pack/profile_pack.h"
#include "common/lang/pack/text_pack.h"
#include "common/lang/pack/zip_pack.h"
// ---- Headers of further pack types go here. ----

namespace tarvek::pack {
namespace {

struct Registration {
  int16_t code;
  PackMaker make;
};

// One line per pack type.
// clang-format off
constexpr Registration kRegistry[] = {
    {PACK_PARAM, &MakePack<ParamPack>},
    {PACK_TEXT, &MakePack<TextPack>},
    {PACK_COMPOSITE, &MakePack<CompositePack>},
    {PACK_ZIP, &MakePack<ZipPack>},
    {PACK_PROFILE, &MakePack<ProfilePack>},
    // ---- Further pack types: add one line here, {PACK_<CODE>, &MakePack<TypeName>}, ----
    // ---- and include the type's header above. Codes the agent only writes stay out. ----
};
// clang-format on

}  // namespace

PackMaker FindPackMaker(int16_t code) {
  for (const Registration& r : kRegistry) {
    if (r.code == code) return r.make;
  }
  return nullptr;
}

}  // namespace tarvek::pack
