// The GPU report of the report tool, read into records.
//
// A report is one XML document whose root element may have any name. The report record takes
// the root's children "timestamp", "driver_version", "attached_gpus" and every "gpu" element in
// document order. Paths below name nested elements, outer first, separated by ">", relative to a
// gpu element ("@id" is the gpu element's id attribute). A scalar field takes the text of the
// first element on its path (the character data directly inside it, unchanged); a list field
// takes one text per element on its path, in document order; a missing element leaves its field
// empty. Elements not named here are ignored.
//
// TARVEK_GPU_FIELDS(F, L, P) lists the fields of a GPU in record order, which is also the order
// of the metric pack's data fields:
//   F(name, path, conversion)  one text, converted for the pack as nvidia::Conversion says
//   L(name, path)              a list of texts, one data field per item (name + index)
//   P(name, path)              the process list (ProcessInfo per element)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvek::agent::nvidia {

// How a GPU field's text is stored in the metric pack (conversions.h).
enum class Conversion { kText, kBytes, kPercent, kTemperature, kPower, kInteger };

// clang-format off
#define TARVEK_GPU_FIELDS(F, L, P) \
  F(ID, "@id", kText) \
  F(MemClockClocksGpu, "clocks>mem_clock", kText) \
  F(L1Cache, "ecc_errors>volatile>single_bit>l1_cache", kText) \
  F(ProductName, "product_name", kText) \
  F(FreeFbMemoryUsageGpu, "fb_memory_usage>free", kBytes) \
  F(PowerState, "power_readings>power_state", kText) \
  F(Free, "bar1_memory_usage>free", kBytes) \
  F(RetiredCountDoubleBitRetirementRetiredPagesGpu, "retired_pages>double_bit_retirement>retired_count", kText) \
  F(ClocksThrottleReasonUnknown, "clocks_throttle_reasons>clocks_throttle_reason_unknown", kText) \
  F(ClocksThrottleReasonApplicationsClocksSetting, "clocks_throttle_reasons>clocks_throttle_reason_applications_clocks_setting", kText) \
  P(Processes, "processes>process_info") \
  F(MemClockApplicationsClocksGpu, "applications_clocks>mem_clock", kText) \
  F(L2CacheSingleBitAggregateEccErrorsGpu, "ecc_errors>aggregate>single_bit>l2_cache", kText) \
  F(CurrentLinkGen, "pci>pci_gpu_link_info>pcie_gen>current_link_gen", kText) \
  F(TotalSingleBitVolatileEccErrorsGpu, "ecc_errors>volatile>single_bit>total", kText) \
  F(TextureMemoryDoubleBitVolatileEccErrorsGpu, "ecc_errors>volatile>double_bit>texture_memory", kText) \
  F(L1CacheSingleBitAggregateEccErrorsGpu, "ecc_errors>aggregate>single_bit>l1_cache", kText) \
  F(PendingGom, "gpu_operation_mode>pending_gom", kText) \
  F(AutoBoostDefault, "clock_policy>auto_boost_default", kText) \
  F(GraphicsClockApplicationsClocksGpu, "applications_clocks>graphics_clock", kText) \
  F(PciBusID, "pci>pci_bus_id", kText) \
  F(PowerManagement, "power_readings>power_management", kBytes) \
  F(DeviceMemoryDoubleBitAggregateEccErrorsGpu, "ecc_errors>aggregate>double_bit>device_memory", kText) \
  F(BoardID, "board_id", kText) \
  F(DeviceMemoryDoubleBitVolatileEccErrorsGpu, "ecc_errors>volatile>double_bit>device_memory", kText) \
  L(SupportedGraphicsClock, "supported_clocks>supported_mem_clock>supported_graphics_clock") \
  F(PersistenceMode, "persistence_mode", kText) \
  F(MemClock, "max_clocks>mem_clock", kText) \
  F(GraphicsClockClocksGpu, "clocks>graphics_clock", kText) \
  F(Used, "bar1_memory_usage>used", kBytes) \
  F(ImgVersion, "inforom_version>img_version", kText) \
  F(UsedFbMemoryUsageGpu, "fb_memory_usage>used", kBytes) \
  F(TotalDoubleBitAggregateEccErrorsGpu, "ecc_errors>aggregate>double_bit>total", kText) \
  F(MinorNumber, "minor_number", kText) \
  F(ProductBrand, "product_brand", kText) \
  F(GraphicsClockDefaultApplicationsClocksGpu, "default_applications_clocks>graphics_clock", kText) \
  F(TotalFbMemoryUsageGpu, "fb_memory_usage>total", kBytes) \
  F(RegisterFileDoubleBitVolatileEccErrorsGpu, "ecc_errors>volatile>double_bit>register_file", kText) \
  F(MinPowerLimit, "power_readings>min_power_limit", kPower) \
  F(TxUtil, "pci>tx_util", kPercent) \
  F(TextureMemory, "ecc_errors>volatile>single_bit>texture_memory", kText) \
  F(RegisterFileDoubleBitAggregateEccErrorsGpu, "ecc_errors>aggregate>double_bit>register_file", kText) \
  F(PerformanceState, "performance_state", kText) \
  F(CurrentDm, "driver_model>current_dm", kText) \
  F(PciDeviceID, "pci>pci_device_id", kText) \
  F(AccountedProcesses, "accounted_processes", kText) \
  F(PendingRetirement, "retired_pages>pending_retirement", kText) \
  F(TotalDoubleBitVolatileEccErrorsGpu, "ecc_errors>volatile>double_bit>total", kText) \
  F(UUID, "uuid", kText) \
  F(PowerLimit, "power_readings>power_limit", kPower) \
  F(ClocksThrottleReasonHwSlowdown, "clocks_throttle_reasons>clocks_throttle_reason_hw_slowdown", kText) \
  F(BridgeChipFw, "pci>pci_bridge_chip>bridge_chip_fw", kText) \
  F(ReplayCounter, "pci>replay_counter", kText) \
  F(L2CacheDoubleBitAggregateEccErrorsGpu, "ecc_errors>aggregate>double_bit>l2_cache", kText) \
  F(ComputeMode, "compute_mode", kText) \
  F(FanSpeed, "fan_speed", kText) \
  F(Total, "bar1_memory_usage>total", kBytes) \
  F(SmClock, "max_clocks>sm_clock", kText) \
  F(RxUtil, "pci>rx_util", kPercent) \
  F(GraphicsClock, "max_clocks>graphics_clock", kText) \
  F(PwrObject, "inforom_version>pwr_object", kText) \
  F(PciBus, "pci>pci_bus", kText) \
  F(DecoderUtil, "utilization>decoder_util", kPercent) \
  F(PciSubSystemID, "pci>pci_sub_system_id", kText) \
  F(MaxLinkGen, "pci>pci_gpu_link_info>pcie_gen>max_link_gen", kText) \
  F(BridgeChipType, "pci>pci_bridge_chip>bridge_chip_type", kText) \
  F(SmClockClocksGpu, "clocks>sm_clock", kText) \
  F(CurrentEcc, "ecc_mode>current_ecc", kText) \
  F(PowerDraw, "power_readings>power_draw", kPower) \
  F(CurrentLinkWidth, "pci>pci_gpu_link_info>link_widths>current_link_width", kText) \
  F(AutoBoost, "clock_policy>auto_boost", kText) \
  F(GpuUtil, "utilization>gpu_util", kPercent) \
  F(PciDevice, "pci>pci_device", kText) \
  F(RegisterFile, "ecc_errors>volatile>single_bit>register_file", kText) \
  F(L2Cache, "ecc_errors>volatile>single_bit>l2_cache", kText) \
  F(L1CacheDoubleBitAggregateEccErrorsGpu, "ecc_errors>aggregate>double_bit>l1_cache", kText) \
  F(RetiredCount, "retired_pages>multiple_single_bit_retirement>retired_count", kInteger) \
  F(PendingDm, "driver_model>pending_dm", kText) \
  F(AccountingModeBufferSize, "accounting_mode_buffer_size", kText) \
  F(GpuTempSlowThreshold, "temperature>gpu_temp_slow_threshold", kTemperature) \
  F(OemObject, "inforom_version>oem_object", kText) \
  F(TextureMemorySingleBitAggregateEccErrorsGpu, "ecc_errors>aggregate>single_bit>texture_memory", kText) \
  F(RegisterFileSingleBitAggregateEccErrorsGpu, "ecc_errors>aggregate>single_bit>register_file", kText) \
  F(MaxLinkWidth, "pci>pci_gpu_link_info>link_widths>max_link_width", kText) \
  F(TextureMemoryDoubleBitAggregateEccErrorsGpu, "ecc_errors>aggregate>double_bit>texture_memory", kText) \
  F(ClocksThrottleReasonGpuIdle, "clocks_throttle_reasons>clocks_throttle_reason_gpu_idle", kText) \
  F(MultigpuBoard, "multigpu_board", kText) \
  F(GpuTempMaxThreshold, "temperature>gpu_temp_max_threshold", kTemperature) \
  F(MaxPowerLimit, "power_readings>max_power_limit", kPower) \
  F(L2CacheDoubleBitVolatileEccErrorsGpu, "ecc_errors>volatile>double_bit>l2_cache", kText) \
  F(PciDomain, "pci>pci_domain", kText) \
  F(MemClockDefaultApplicationsClocksGpu, "default_applications_clocks>mem_clock", kText) \
  F(VbiosVersion, "vbios_version", kText) \
  F(RetiredPageAddresses, "retired_pages>multiple_single_bit_retirement>retired_page_addresses", kText) \
  F(GpuTemp, "temperature>gpu_temp", kTemperature) \
  F(AccountingMode, "accounting_mode", kText) \
  F(L1CacheDoubleBitVolatileEccErrorsGpu, "ecc_errors>volatile>double_bit>l1_cache", kText) \
  F(DeviceMemorySingleBitAggregateEccErrorsGpu, "ecc_errors>aggregate>single_bit>device_memory", kText) \
  F(DisplayActive, "display_active", kText) \
  F(DefaultPowerLimit, "power_readings>default_power_limit", kPower) \
  F(EncoderUtil, "utilization>encoder_util", kPercent) \
  F(Serial, "serial", kText) \
  F(EnforcedPowerLimit, "power_readings>enforced_power_limit", kPower) \
  F(RetiredPageAddressesDoubleBitRetirementRetiredPagesGpu, "retired_pages>double_bit_retirement>retired_page_addresses", kText) \
  F(EccObject, "inforom_version>ecc_object", kText) \
  L(Value, "supported_clocks>supported_mem_clock>value") \
  F(DisplayMode, "display_mode", kText) \
  F(DeviceMemory, "ecc_errors>volatile>single_bit>device_memory", kText) \
  F(PendingEcc, "ecc_mode>pending_ecc", kText) \
  F(ClocksThrottleReasonSwPowerCap, "clocks_throttle_reasons>clocks_throttle_reason_sw_power_cap", kPower) \
  F(TotalSingleBitAggregateEccErrorsGpu, "ecc_errors>aggregate>single_bit>total", kBytes) \
  F(CurrentGom, "gpu_operation_mode>current_gom", kText) \
  F(MemoryUtil, "utilization>memory_util", kPercent)
// clang-format on

// One process_info element of a GPU's processes element.
struct ProcessInfo {
  std::string GpuInstanceId;      // gpu_instance_id
  std::string ComputeInstanceId;  // compute_instance_id
  int32_t Pid = 0;                // pid; a text that is not a 32-bit integer fails the report
  std::string ProcessType;        // type
  std::string ProcessName;        // process_name
  std::string UsedMemory;         // used_memory
};

struct GPU {
#define TARVEK_GPU_TEXT(name, path, conversion) std::string name;
#define TARVEK_GPU_LIST(name, path) std::vector<std::string> name;
#define TARVEK_GPU_PROCESSES(name, path) std::vector<ProcessInfo> name;
  TARVEK_GPU_FIELDS(TARVEK_GPU_TEXT, TARVEK_GPU_LIST, TARVEK_GPU_PROCESSES)
#undef TARVEK_GPU_TEXT
#undef TARVEK_GPU_LIST
#undef TARVEK_GPU_PROCESSES
};

struct NvidiaSmi {
  std::string Timestamp;      // timestamp
  std::string DriverVersion;  // driver_version
  std::string AttachedGpus;   // attached_gpus
  std::vector<GPU> GPUS;      // every gpu element
};

// Decodes one report. Nothing when the text is not a well-formed XML document with a root
// element, or when a pid is not a 32-bit integer (blanks around it allowed; empty reads as 0).
std::optional<NvidiaSmi> ParseNvidiaSmi(std::string_view xml);

}  // namespace tarvek::agent::nvidia
