/*
 * Builds the file, socket and session tables as plain data: a helper per module fills its rows
 * through Row, and SystemFakes checks and filters the three specs. Registration with the engine
 * happens only when a FakeModules is made from the result. SystemFakeNames spells the names out
 * separately from the specs, so a new module must be added in both places.
 */
#include "fake_system.h"

#include <utility>

#include "host_error.h"

namespace tarvek::host {
namespace {

FakeFunction Row(const char* name, FakeReturn returns, Json value, int64_t ms) {
  // `value` is the resource type's name for kResource, where it must be a JSON string, and the
  // answer otherwise: fopen gets type "stream" and a null `value`.
  FakeFunction f;
  f.name = name;
  f.returns = returns;
  if (returns == FakeReturn::kResource) {
    f.type = value.get<std::string>();
  } else {
    f.value = std::move(value);
  }
  f.duration_ms = ms;
  return f;
}

FakeModuleSpec File() {
  return {
      "file",
      {Row("fopen", FakeReturn::kResource, "stream", 2), Row("fclose", FakeReturn::kBool, true, 0),
       Row("file", FakeReturn::kArray, Json::array({"line 1\n", "line 2\n"}), 2),
       Row("file_get_contents", FakeReturn::kString, "contents", 5),
       Row("file_put_contents", FakeReturn::kLong, 8, 3)}};
}

FakeModuleSpec Socket() {
  return {"socket",
          {Row("fsockopen", FakeReturn::kResource, "stream", 10),
           Row("pfsockopen", FakeReturn::kResource, "stream", 10),
           Row("socket_create", FakeReturn::kResource, "Socket", 0),
           Row("socket_connect", FakeReturn::kBool, true, 10)}};
}

FakeModuleSpec Session() {
  return {"session",
          {Row("session_start", FakeReturn::kBool, true, 3),
           Row("session_write_close", FakeReturn::kBool, true, 1)}};
}

}  // namespace

std::vector<FakeModuleSpec> SystemFakes(const std::set<std::string>& left_out) {
  std::vector<FakeModuleSpec> all = {File(), Socket(), Session()};
  // Names left after erasing the known ones are errors: {"file", "disk"} leaves "disk".
  std::set<std::string> unknown = left_out;
  for (const FakeModuleSpec& spec : all) unknown.erase(spec.name);
  if (!unknown.empty()) throw HostError("no system fake named " + *unknown.begin());
  std::vector<FakeModuleSpec> out;
  for (FakeModuleSpec& spec : all) {
    if (!left_out.contains(spec.name)) out.push_back(std::move(spec));
  }
  return out;
}

std::vector<std::string> SystemFakeNames() { return {"file", "socket", "session"}; }

}  // namespace tarvek::host
