#include "common/lang/pack/pack.h"

#include <utility>

#include "common/base/fault.h"

namespace tarvek::pack {

std::string GetPackTypeString(int16_t code) {
  switch (code) {
    case PACK_PARAM:
      return "ParamPack";
    case PACK_COUNTER_1:
      return "CounterPack1";
    case PACK_PROFILE:
      return "ProfilePack";
    case PACK_ACTIVESTACK_1:
      return "ActiveStackPack";
    case PACK_TEXT:
      return "TextPack";
    case PACK_ERROR_SNAP_1:
      return "ErrorSnapPack1";
    case PACK_STAT_SERVICE:
      return "StatServicePack";
    case PACK_STAT_GENERAL:
      return "StatGeneralPack";
    case PACK_STAT_SQL:
      return "StatSqlPack";
    case PACK_STAT_HTTPC:
      return "StatHttpcPack";
    case PACK_STAT_ERROR:
      return "StatErrorPack";
    case PACK_REALTIME_USER:
      return "RealtimeUserPack";
    case PACK_STAT_REMOTE_IP:
      return "StatRemoteIpPack";
    case PACK_STAT_USER_AGENT:
      return "StatUserAgentPack";
    case PACK_EVENT:
      return "EventPack";
    case PACK_HITMAP_1:
      return "HitMapPack1";
    case PACK_EXTENSION:
      return "ExtensionPack";
    case PACK_TAG_COUNT:
      return "TagCountPack";
    case PACK_OPEN_MX:
      return "OpenMxPack";
    case PACK_OPEN_MX_HELP:
      return "OpenMxHelpPack";
    case PACK_COMPOSITE:
      return "CompositePack";
    case PACK_ADDIN_COUNT:
      return "AddinCountPack";
    case PACK_LOGSINK:
      return "LogSinkPack";
    case PACK_ZIP:
      return "ZipPack";
    case PACK_LOGSINK_ZIP:
      return "LogsinkZipPack";  // lower-case s: matched as written against configured lists
    default:
      return "Unknown";
  }
}

namespace {

// DescribePack calls on this thread, outermost included: zip packs describe the packs of their
// records, which may be zip packs again.
thread_local int describe_depth = 0;

class DescribeDepthGuard {
 public:
  DescribeDepthGuard() {
    if (describe_depth >= kMaxPackNesting) throw Fault("pack nesting too deep");
    ++describe_depth;
  }
  ~DescribeDepthGuard() { --describe_depth; }
  DescribeDepthGuard(const DescribeDepthGuard&) = delete;
  DescribeDepthGuard& operator=(const DescribeDepthGuard&) = delete;
};

}  // namespace

nlohmann::ordered_json DescribePack(const Pack& pack) {
  DescribeDepthGuard guard;
  const int16_t code = pack.GetPackType();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["type"] = code;
  out["name"] = GetPackTypeString(code);
  nlohmann::ordered_json fields = pack.ToJson();
  for (auto& [key, value] : fields.items()) out[key] = std::move(value);
  return out;
}

}  // namespace tarvek::pack
