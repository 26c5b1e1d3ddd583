// The registry rows, one line per pack class. Registration lives here, in one place, rather than
// in static initialisers of each pack's file: the linker drops object files of a static library
// that nothing references, and with them any self-registration.

#include "common/lang/pack/pack_registry.h"

#include <cstddef>
#include <iterator>
#include <string>

#include "common/lang/pack/active_stack_pack.h"
#include "common/lang/pack/composite_pack.h"
#include "common/lang/pack/counter_pack1.h"
#include "common/lang/pack/error_snap_pack1.h"
#include "common/lang/pack/event_pack.h"
#include "common/lang/pack/extension_pack.h"
#include "common/lang/pack/hit_map_pack1.h"
#include "common/lang/pack/log_sink_pack.h"
#include "common/lang/pack/log_sink_zip_pack.h"
#include "common/lang/pack/open/open_mx_pack.h"
#include "common/lang/pack/param_pack.h"
#include "common/lang/pack/profile_pack.h"
#include "common/lang/pack/profile_step_split_pack.h"
#include "common/lang/pack/realtime_user_pack.h"
#include "common/lang/pack/server_info_pack.h"
#include "common/lang/pack/stat_error_pack.h"
#include "common/lang/pack/stat_general_pack.h"
#include "common/lang/pack/stat_httpc_pack.h"
#include "common/lang/pack/stat_remote_ip_pack.h"
#include "common/lang/pack/stat_service_pack.h"
#include "common/lang/pack/stat_sql_pack.h"
#include "common/lang/pack/stat_transaction_pack1.h"
#include "common/lang/pack/stat_user_agent_pack.h"
#include "common/lang/pack/tag_count_pack.h"
#include "common/lang/pack/tag_log_pack.h"
#include "common/lang/pack/text_pack.h"
#include "common/lang/pack/zip_pack.h"
// ---- Headers of further pack types go here. ----

namespace tarvek::pack {
namespace {

// clang-format off
constexpr PackRow kRows[] = {
    PackRow::Of<ParamPack>(),
    PackRow::Of<TextPack>(),
    PackRow::Of<CompositePack>(),
    PackRow::Of<ZipPack>(),
    PackRow::Of<ProfilePack>(),
    PackRow::Of<ProfileStepSplitPack>(),
    PackRow::Of<ActiveStackPack>(),
    PackRow::Of<ErrorSnapPack1>(),
    PackRow::Of<RealtimeUserPack>(),
    PackRow::Of<EventPack>(),
    PackRow::Of<HitMapPack1>(),
    PackRow::Of<ExtensionPack>(),
    PackRow::Of<TagCountPack>(),
    PackRow::Of<TagLogPack>(),
    PackRow::Of<open::OpenMxPack>(),
    PackRow::Of<open::OpenMxHelpPack>(),
    PackRow::Of<LogSinkPack>(),
    PackRow::Of<LogSinkZipPack>(),
    PackRow::Of<ServerInfoPack>(),
    PackRow::Of<CounterPack1>(),
    PackRow::Of<StatServicePack>(),
    PackRow::Of<StatTransactionPack1>(),
    PackRow::Of<StatGeneralPack>(),
    PackRow::OfCode<StatGeneralPack, StatGeneralPack::kOneMinuteType>(kUnnamedPack),
    PackRow::Of<StatSqlPack>(),
    PackRow::Of<StatHttpcPack>(),
    PackRow::Of<StatErrorPack>(),
    PackRow::Of<StatRemoteIpPack>(),
    PackRow::Of<StatUserAgentPack>(),
    PackRow::NameOnly(PACK_ADDIN_COUNT, "AddinCountPack"),
    // ---- Further pack types: add one line here, PackRow::Of<TypeName>(), and include the ----
    // ---- type's header above.                                                             ----
};
// clang-format on

constexpr bool CodesAreDistinct() {
  for (size_t i = 0; i < std::size(kRows); ++i) {
    for (size_t j = i + 1; j < std::size(kRows); ++j) {
      if (kRows[i].code == kRows[j].code) return false;
    }
  }
  return true;
}
static_assert(CodesAreDistinct(), "two registry rows share a type code");

}  // namespace

const PackRow* FindPackRow(int16_t code) {
  for (const PackRow& row : kRows) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

std::string GetPackTypeString(int16_t code) {
  const PackRow* row = FindPackRow(code);
  return std::string(row != nullptr ? row->name : kUnnamedPack);
}

std::string PackKindName(int16_t code) {
  const PackRow* row = FindPackRow(code);
  return std::string(row != nullptr ? row->shown : kUnnamedPack);
}

}  // namespace tarvek::pack
