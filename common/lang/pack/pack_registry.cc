// The pack types that CreatePack knows, one line each. Registration lives here, in one place,
// rather than in static initialisers of each pack's file: the linker drops object files of a
// static library that nothing references, and with them any self-registration.

#include "common/lang/pack/pack_registry.h"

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
#include "common/lang/pack/realtime_user_pack.h"
#include "common/lang/pack/server_info_pack.h"
#include "common/lang/pack/stat_error_pack.h"
#include "common/lang/pack/stat_general_pack.h"
#include "common/lang/pack/stat_httpc_pack.h"
#include "common/lang/pack/stat_remote_ip_pack.h"
#include "common/lang/pack/stat_service_pack.h"
#include "common/lang/pack/stat_sql_pack.h"
#include "common/lang/pack/stat_user_agent_pack.h"
#include "common/lang/pack/tag_count_pack.h"
#include "common/lang/pack/tag_log_pack.h"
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
    {PACK_ACTIVESTACK_1, &MakePack<ActiveStackPack>},
    {PACK_ERROR_SNAP_1, &MakePack<ErrorSnapPack1>},
    {PACK_REALTIME_USER, &MakePack<RealtimeUserPack>},
    {PACK_EVENT, &MakePack<EventPack>},
    {PACK_HITMAP_1, &MakePack<HitMapPack1>},
    {PACK_EXTENSION, &MakePack<ExtensionPack>},
    {PACK_TAG_COUNT, &MakePack<TagCountPack>},
    {PACK_TAG_LOG, &MakePack<TagLogPack>},
    {PACK_OPEN_MX, &MakePack<open::OpenMxPack>},
    {PACK_OPEN_MX_HELP, &MakePack<open::OpenMxHelpPack>},
    {PACK_LOGSINK, &MakePack<LogSinkPack>},
    {PACK_LOGSINK_ZIP, &MakePack<LogSinkZipPack>},
    {PACK_SERVER_INFO, &MakePack<ServerInfoPack>},
    {PACK_COUNTER_1, &MakePack<CounterPack1>},
    {PACK_STAT_SERVICE, &MakePack<StatServicePack>},
    {PACK_STAT_GENERAL, &MakePack<StatGeneralPack>},
    {PACK_STAT_SQL, &MakePack<StatSqlPack>},
    {PACK_STAT_HTTPC, &MakePack<StatHttpcPack>},
    {PACK_STAT_ERROR, &MakePack<StatErrorPack>},
    {PACK_STAT_REMOTE_IP, &MakePack<StatRemoteIpPack>},
    {PACK_STAT_USER_AGENT, &MakePack<StatUserAgentPack>},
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
