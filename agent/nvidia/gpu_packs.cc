/*
 * Flattens a parsed GPU report into one pack per GPU. MakeGpuPacks writes the report-wide values
 * into every pack, then expands TARVEK_GPU_FIELDS so that each field goes through PutField,
 * PutList or PutProcesses. Texts stay raw in the report and become numbers only here, by the
 * field's conversion.
 */
#include "agent/nvidia/gpu_packs.h"

#include <string>

#include "agent/nvidia/conversions.h"

namespace tarvek::agent::nvidia {

namespace {

// The return type of the parser selects the Put overload, so changing it can change the value type
// stored in the pack. An unreadable text still puts its field, as 0.
void PutField(pack::TagCountPack& p, const char* name, const std::string& text,
              Conversion conversion) {
  switch (conversion) {
    case Conversion::kText:
      p.Put(name, text);
      break;
    case Conversion::kBytes:
      p.Put(name, ParseBytes(text));
      break;
    case Conversion::kPercent:
      p.Put(name, ParsePercent(text));
      break;
    case Conversion::kTemperature:
      p.Put(name, ParseTemperature(text));
      break;
    case Conversion::kPower:
      p.Put(name, ParsePower(text));
      break;
    case Conversion::kInteger:
      p.Put(name, ParseInteger(text));
      break;
  }
}

void PutList(pack::TagCountPack& p, const char* name, const std::vector<std::string>& items) {
  // Two items under "X" become "X0" and "X1"; an empty list puts no key at all.
  for (size_t i = 0; i < items.size(); ++i) p.Put(name + std::to_string(i), items[i]);
}

void PutProcesses(pack::TagCountPack& p, const std::vector<ProcessInfo>& processes) {
  for (size_t i = 0; i < processes.size(); ++i) {
    // One index joins the values of a process across its keys. It restarts at 0 for each GPU,
    // whose processes go into a pack of their own.
    const std::string index = std::to_string(i);
    const ProcessInfo& proc = processes[i];
    p.Put("GpuInstanceId" + index, proc.GpuInstanceId);
    p.Put("ComputeInstanceId" + index, proc.ComputeInstanceId);
    p.Put("Pid" + index, proc.Pid);
    p.Put("ProcessType" + index, proc.ProcessType);
    p.Put("ProcessName" + index, proc.ProcessName);
    p.Put("UsedMemory" + index, proc.UsedMemory);
  }
}

}  // namespace

std::vector<std::unique_ptr<pack::TagCountPack>> MakeGpuPacks(const NvidiaSmi& report,
                                                              int64_t pcode, int32_t oid,
                                                              int64_t now) {
  std::vector<std::unique_ptr<pack::TagCountPack>> packs;
  for (const GPU& gpu : report.GPUS) {
    std::unique_ptr<pack::TagCountPack> p = pack::NewTagCountPack();
    p->SetPCODE(pcode);
    p->SetOID(oid);
    p->SetTime(now);
    p->Category = kGpuCategory;
    p->Put("Timestamp", report.Timestamp);
    p->PutTag("DriverVersion", report.DriverVersion);
    p->PutTag("AttachedGpus", report.AttachedGpus);
// `#name` makes the record member's own name the pack key, so renaming a member renames the
// published field. `path` matters only to the XML reader, which expands the same list.
#define TARVEK_GPU_TEXT(name, path, conversion) \
  PutField(*p, #name, gpu.name, Conversion::conversion);
#define TARVEK_GPU_LIST(name, path) PutList(*p, #name, gpu.name);
#define TARVEK_GPU_PROCESSES(name, path) PutProcesses(*p, gpu.name);
    TARVEK_GPU_FIELDS(TARVEK_GPU_TEXT, TARVEK_GPU_LIST, TARVEK_GPU_PROCESSES)
#undef TARVEK_GPU_TEXT
#undef TARVEK_GPU_LIST
#undef TARVEK_GPU_PROCESSES
    packs.push_back(std::move(p));
  }
  return packs;
}

}  // namespace tarvek::agent::nvidia
