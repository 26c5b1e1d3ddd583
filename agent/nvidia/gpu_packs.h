// The metric packs of one GPU report: one TagCountPack per GPU, in document order.
//
// Each pack: project code, object id and time as given; Category "server_nvidiasmi"; the data
// field "Timestamp" (the report's timestamp text); the tags "DriverVersion" and "AttachedGpus"
// in this order; then the GPU's fields in record order (TARVEK_GPU_FIELDS) under their names:
// texts as TextValue, percent, temperature and power as FloatValue, integer and bytes as
// DecimalValue. The process list gives, per process i from 0, GpuInstanceId<i>,
// ComputeInstanceId<i>, Pid<i> (a DecimalValue), ProcessType<i>, ProcessName<i> and
// UsedMemory<i>; a text list gives <name><i> per item.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "agent/nvidia/nvidia_smi.h"
#include "common/lang/pack/tag_count_pack.h"

namespace tarvek::agent::nvidia {

inline constexpr const char* kGpuCategory = "server_nvidiasmi";

std::vector<std::unique_ptr<pack::TagCountPack>> MakeGpuPacks(const NvidiaSmi& report,
                                                              int64_t pcode, int32_t oid,
                                                              int64_t now);

}  // namespace tarvek::agent::nvidia
