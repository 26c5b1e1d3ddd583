#include "script.h"

#include <fstream>
#include <initializer_list>
#include <limits>
#include <set>
#include <sstream>

#include "host_error.h"

namespace tarvek::host {
namespace {

// What the parsers of one script share: where they are (for messages) and the variables kept by
// the operations read so far.
struct ParseState {
  std::string where;
  std::set<std::string> vars;
};

[[noreturn]] void Fail(const ParseState& state, const std::string& what) {
  throw HostError(state.where + ": " + what);
}

void CheckMembers(const Json& op, std::initializer_list<const char*> allowed,
                  const ParseState& state) {
  for (const auto& [key, value] : op.items()) {
    bool known = false;
    for (const char* name : allowed) known = known || key == name;
    if (!known) Fail(state, "unknown member \"" + key + "\"");
  }
}

std::string StringMember(const Json& op, const char* name, const ParseState& state) {
  auto it = op.find(name);
  if (it == op.end() || !it->is_string())
    Fail(state, std::string("\"") + name + "\" must be a string");
  return it->get<std::string>();
}

int64_t IntegerMember(const Json& op, const char* name, int64_t fallback, int64_t low, int64_t high,
                      const ParseState& state) {
  auto it = op.find(name);
  if (it == op.end()) return fallback;
  if (!it->is_number_integer()) Fail(state, std::string("\"") + name + "\" must be an integer");
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(high)) {
    Fail(state, std::string("\"") + name + "\" is out of range");
  }
  int64_t value = it->get<int64_t>();
  if (value < low || value > high) Fail(state, std::string("\"") + name + "\" is out of range");
  return value;
}

// The optional "as" member: a non-empty name that later operations may use.
std::string KeepAs(const Json& op, ParseState& state) {
  if (!op.contains("as")) return {};
  std::string name = StringMember(op, "as", state);
  if (name.empty()) Fail(state, "\"as\" must not be empty");
  state.vars.insert(name);
  return name;
}

using Run = std::function<void(RequestContext&)>;

Run ParseCall(const Json& op, ParseState& state) {
  CheckMembers(op, {"call", "args", "as"}, state);
  std::string function = StringMember(op, "call", state);
  if (function.empty()) Fail(state, "\"call\" must name a function");
  std::vector<Argument> args;
  if (op.contains("args")) {
    const Json& list = op["args"];
    if (!list.is_array()) Fail(state, "\"args\" must be an array");
    for (const Json& value : list) {
      Argument arg;
      if (value.is_object() && value.size() == 1 && value.contains("var")) {
        if (!value["var"].is_string())
          Fail(state, "a {\"var\": name} argument needs a string name");
        arg.is_var = true;
        arg.var = value["var"].get<std::string>();
        if (!state.vars.contains(arg.var)) {
          Fail(state, "variable \"" + arg.var + "\" is used before an operation keeps it");
        }
      } else {
        arg.literal = value;
      }
      args.push_back(std::move(arg));
    }
  }
  std::string keep_as = KeepAs(op, state);
  return
      [function, args, keep_as](RequestContext& request) { request.Call(function, args, keep_as); };
}

Run ParseIniSet(const Json& op, ParseState& state) {
  CheckMembers(op, {"ini_set", "value", "as"}, state);
  std::string key = StringMember(op, "ini_set", state);
  if (key.empty()) Fail(state, "\"ini_set\" must name a setting");
  auto it = op.find("value");
  std::string value;
  if (it != op.end() && it->is_string()) {
    value = it->get<std::string>();
  } else if (it != op.end() && it->is_number_integer()) {
    value = it->dump();
  } else {
    Fail(state, "\"value\" must be a string or an integer");
  }
  std::string keep_as = KeepAs(op, state);
  return [key, value, keep_as](RequestContext& request) { request.IniSet(key, value, keep_as); };
}

Run ParseResponseCode(const Json& op, ParseState& state) {
  CheckMembers(op, {"response_code"}, state);
  int64_t code =
      IntegerMember(op, "response_code", 0, 0, std::numeric_limits<int32_t>::max(), state);
  return [code](RequestContext& request) { request.SetResponseCode(static_cast<int>(code)); };
}

Run ParseAdvance(const Json& op, ParseState& state) {
  CheckMembers(op, {"advance_ms", "cpu_ms"}, state);
  constexpr int64_t kMaxMs = int64_t{1} << 40;  // about 35 years: keeps microseconds in range
  int64_t ms = IntegerMember(op, "advance_ms", 0, 0, kMaxMs, state);
  int64_t cpu_ms = IntegerMember(op, "cpu_ms", 0, 0, kMaxMs, state);
  return [ms, cpu_ms](RequestContext& request) { request.AdvanceClock(ms, cpu_ms); };
}

// The operation table: an operation is an object holding exactly one of these keys.
struct OperationKind {
  const char* key;
  Run (*parse)(const Json& op, ParseState& state);
};
constexpr OperationKind kOperations[] = {
    {"call", &ParseCall},
    {"ini_set", &ParseIniSet},
    {"response_code", &ParseResponseCode},
    {"advance_ms", &ParseAdvance},
};

Json ArrayMember(const Json& doc, const char* name, std::string_view origin) {
  auto it = doc.find(name);
  if (it == doc.end()) return Json::object();
  if (!it->is_object()) {
    throw HostError(std::string(origin) + ": \"" + name + "\" must be an object");
  }
  return *it;
}

}  // namespace

Script ParseScriptJson(const Json& doc, std::string_view origin) {
  if (!doc.is_object()) throw HostError(std::string(origin) + ": a script must be a JSON object");
  for (const auto& [key, value] : doc.items()) {
    static const std::set<std::string> kMembers = {"server", "get",  "post", "cookie",
                                                   "files",  "argv", "ops"};
    if (!kMembers.contains(key)) {
      throw HostError(std::string(origin) + ": unknown member \"" + key + "\"");
    }
  }
  Script script;
  script.origin = std::string(origin);
  script.server = ArrayMember(doc, "server", origin);
  script.get = ArrayMember(doc, "get", origin);
  script.post = ArrayMember(doc, "post", origin);
  script.cookie = ArrayMember(doc, "cookie", origin);
  script.files = ArrayMember(doc, "files", origin);
  if (auto it = doc.find("argv"); it != doc.end()) {
    if (!it->is_array()) throw HostError(std::string(origin) + ": \"argv\" must be an array");
    for (const Json& arg : *it) {
      if (!arg.is_string()) {
        throw HostError(std::string(origin) + ": \"argv\" must hold strings only");
      }
      script.argv.push_back(arg.get<std::string>());
    }
  }
  auto ops = doc.find("ops");
  if (ops == doc.end()) return script;
  if (!ops->is_array()) throw HostError(std::string(origin) + ": \"ops\" must be an array");
  ParseState state;
  for (size_t i = 0; i < ops->size(); ++i) {
    const Json& op = (*ops)[i];
    state.where = std::string(origin) + ": ops[" + std::to_string(i) + "]";
    if (!op.is_object()) Fail(state, "an operation must be a JSON object");
    const OperationKind* kind = nullptr;
    for (const OperationKind& candidate : kOperations) {
      if (!op.contains(candidate.key)) continue;
      if (kind != nullptr) {
        Fail(state, std::string("holds both \"") + kind->key + "\" and \"" + candidate.key + "\"");
      }
      kind = &candidate;
    }
    if (kind == nullptr) {
      std::string known;
      for (const OperationKind& candidate : kOperations) {
        known += known.empty() ? "" : ", ";
        known += candidate.key;
      }
      Fail(state, "unknown operation (expected one of " + known + ")");
    }
    script.ops.push_back(Operation{kind->key, state.where, kind->parse(op, state)});
  }
  return script;
}

Script ParseScript(std::string_view text, std::string_view origin) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::parse_error& e) {
    throw HostError(std::string(origin) + ": not valid JSON: " + e.what());
  }
  return ParseScriptJson(doc, origin);
}

Script ReadScriptFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw HostError(path + ": cannot read the script");
  std::ostringstream text;
  text << in.rdbuf();
  return ParseScript(text.str(), path);
}

}  // namespace tarvek::host
