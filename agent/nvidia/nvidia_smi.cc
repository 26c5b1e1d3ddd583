/*
 * Reads the XML of a GPU report into an NvidiaSmi record. ParseNvidiaSmi takes the report-wide
 * texts from the root, then expands TARVEK_GPU_FIELDS for each "gpu" child, where First, Texts and
 * ReadProcesses look up paths through All and Collect. A missing element gives an empty text or
 * list, while malformed XML or a bad pid rejects the whole report.
 */
#include "agent/nvidia/nvidia_smi.h"

#include <pugixml.hpp>

#include "common/base/strconv.h"
#include "common/base/unicode.h"

namespace tarvek::agent::nvidia {

namespace {

// The character data directly inside the element, unchanged.
std::string Text(const pugi::xml_node& node) {
  // Text of nested elements is left out: <a>1<b>2</b>3</a> gives "13".
  std::string text;
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
    }
  }
  return text;
}

// Appends every element on `path` ("a>b>c") below `node`, in document order.
void Collect(const pugi::xml_node& node, std::string_view path,
             std::vector<pugi::xml_node>& found) {
  const size_t sep = path.find('>');
  // pugixml takes a null-terminated name, which a view into the path is not, hence the copy.
  // Without a ">" `sep` is npos and the whole path is the name.
  const std::string name(path.substr(0, sep));
  for (const pugi::xml_node& child : node.children(name.c_str())) {
    if (sep == std::string_view::npos) {
      found.push_back(child);
    } else {
      // The search branches at every level: for "a>b", the b elements of each a are collected, not
      // just those of the first.
      Collect(child, path.substr(sep + 1), found);
    }
  }
}

std::vector<pugi::xml_node> All(const pugi::xml_node& node, std::string_view path) {
  std::vector<pugi::xml_node> found;
  Collect(node, path, found);
  return found;
}

// The text of the first element on the path; "@name" is an attribute of `node` itself.
std::string First(const pugi::xml_node& node, std::string_view path) {
  if (path.starts_with("@")) return node.attribute(std::string(path.substr(1)).c_str()).value();
  const std::vector<pugi::xml_node> found = All(node, path);
  // An absent element and an empty one look the same to the caller.
  return found.empty() ? std::string() : Text(found.front());
}

std::vector<std::string> Texts(const pugi::xml_node& node, std::string_view path) {
  std::vector<std::string> texts;
  // An empty element still adds an empty text, so later items keep their index.
  for (const pugi::xml_node& item : All(node, path)) texts.push_back(Text(item));
  return texts;
}

// False when a pid is not a 32-bit integer.
bool ReadProcesses(const pugi::xml_node& gpu, std::string_view path,
                   std::vector<ProcessInfo>& processes) {
  for (const pugi::xml_node& item : All(gpu, path)) {
    ProcessInfo p;
    p.GpuInstanceId = First(item, "gpu_instance_id");
    p.ComputeInstanceId = First(item, "compute_instance_id");
    const std::string pid(TrimSpace(First(item, "pid")));
    // An absent or blank pid is no failure: the process is kept and Pid stays as ProcessInfo
    // initialises it.
    if (!pid.empty()) {
      // The 32-bit limit makes the cast below lossless; a pid of 2147483648 fails instead of
      // wrapping. Processes read before the failure remain in `processes`, and ParseNvidiaSmi then
      // drops the report.
      const Parsed<int64_t> parsed = ParseInt(pid, 10, 32);
      if (!parsed.ok()) return false;
      p.Pid = static_cast<int32_t>(parsed.value);
    }
    p.ProcessType = First(item, "type");
    p.ProcessName = First(item, "process_name");
    p.UsedMemory = First(item, "used_memory");
    processes.push_back(std::move(p));
  }
  return true;
}

}  // namespace

std::optional<NvidiaSmi> ParseNvidiaSmi(std::string_view xml) {
  pugi::xml_document doc;
  const pugi::xml_parse_result result = doc.load_buffer(xml.data(), xml.size());
  if (!result) return std::nullopt;
  const pugi::xml_node root = doc.document_element();
  if (!root) return std::nullopt;

  NvidiaSmi report;
  report.Timestamp = First(root, "timestamp");
  report.DriverVersion = First(root, "driver_version");
  report.AttachedGpus = First(root, "attached_gpus");
  for (const pugi::xml_node& node : root.children("gpu")) {
    GPU gpu;
    bool ok = true;
#define TARVEK_GPU_TEXT(name, path, conversion) gpu.name = First(node, path);
#define TARVEK_GPU_LIST(name, path) gpu.name = Texts(node, path);
// `&& ok` keeps an earlier failure, so a later process list that reads well cannot hide it.
#define TARVEK_GPU_PROCESSES(name, path) ok = ReadProcesses(node, path, gpu.name) && ok;
    TARVEK_GPU_FIELDS(TARVEK_GPU_TEXT, TARVEK_GPU_LIST, TARVEK_GPU_PROCESSES)
#undef TARVEK_GPU_TEXT
#undef TARVEK_GPU_LIST
#undef TARVEK_GPU_PROCESSES
    if (!ok) return std::nullopt;
    report.GPUS.push_back(std::move(gpu));
  }
  return report;
}

}  // namespace tarvek::agent::nvidia
