#include "common/lang/pack/pack.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "common/base/fault.h"

namespace tarvek::pack {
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

thread_local int64_t decode_faults = 0;

}  // namespace

void PutDecodeFault(nlohmann::ordered_json& out, const char* key, const std::exception& fault) {
  out[key] = fault.what();
  ++decode_faults;
}

int64_t DecodeFaults() { return decode_faults; }

nlohmann::ordered_json DescribePack(const Pack& pack) {
  DescribeDepthGuard guard;
  const int16_t code = pack.GetPackType();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["type"] = code;
  out["name"] = PackKindName(code);
  nlohmann::ordered_json fields = pack.ToJson();
  for (auto& [key, value] : fields.items()) out[key] = std::move(value);
  return out;
}

}  // namespace tarvek::pack
