/*
 * Turns the JSON text of a script into a Script whose operations are closures, to be run later
 * against a RequestContext. A file's text goes through ParseScript and ParseScriptJson to
 * ParseOps, which picks a parser from kOperations by the key an operation holds. That parser
 * checks the members, copies what it needs and returns the closure; bodies of operations come back
 * through ParseOps. A ParseState travels along with the current position and the variable names
 * kept so far, so members must be parsed in the order in which names become usable. Mistakes in
 * the script's structure throw HostError while parsing, before any operation has run.
 */
#include "script.h"

#include <fstream>
#include <initializer_list>
#include <limits>
#include <set>
#include <sstream>

#include "fake_module.h"
#include "host_error.h"
#include "php.h"

namespace tarvek::host {
namespace {

// What the parsers of one script share: where they are (for messages) and the variables kept by
// the operations read so far.
struct ParseState {
  // ParseOps rewrites this for each element, for example "a.json: ops[2]", and Fail puts it before
  // the message.
  std::string where;
  // Names only, without values, and names are only ever added. A name counts as kept once its
  // operation has been parsed, whether or not that operation completes at run time.
  std::set<std::string> vars;
};

// Never returns, so callers use a value right after its check without an else branch.
[[noreturn]] void Fail(const ParseState& state, const std::string& what) {
  throw HostError(state.where + ": " + what);
}

// Rejects a misspelled key instead of ignoring it. Operation parsers need not list "line", because
// ParseOps erases that member before calling them.
void CheckMembers(const Json& op, std::initializer_list<const char*> allowed,
                  const ParseState& state) {
  for (const auto& [key, value] : op.items()) {
    bool known = false;
    for (const char* name : allowed) known = known || key == name;
    if (!known) Fail(state, "unknown member \"" + key + "\"");
  }
}

// A missing member and one of the wrong type give the same message. An empty string passes, so
// callers that need a name test for that themselves.
std::string StringMember(const Json& op, const char* name, const ParseState& state) {
  auto it = op.find(name);
  if (it == op.end() || !it->is_string())
    Fail(state, std::string("\"") + name + "\" must be a string");
  return it->get<std::string>();
}

// The fallback is returned as it is, without a range check. A number written as 1.0 is a
// floating-point value and is refused. `high` must not be negative, because it is also compared as
// unsigned.
int64_t IntegerMember(const Json& op, const char* name, int64_t fallback, int64_t low, int64_t high,
                      const ParseState& state) {
  auto it = op.find(name);
  if (it == op.end()) return fallback;
  if (!it->is_number_integer()) Fail(state, std::string("\"") + name + "\" must be an integer");
  // Compares as unsigned before the conversion to int64_t, which would wrap large values.
  // 18446744073709551615 would become -1 and pass the check below wherever negative values are
  // allowed, as for the "code" of a throw.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(high)) {
    Fail(state, std::string("\"") + name + "\" is out of range");
  }
  int64_t value = it->get<int64_t>();
  if (value < low || value > high) Fail(state, std::string("\"") + name + "\" is out of range");
  return value;
}

// The optional "as" member: a non-empty name that later operations may use.
std::string KeepAs(const Json& op, ParseState& state) {
  // The empty name means "keep nothing" to RequestContext, which is why an "as" that is present
  // must not be empty.
  if (!op.contains("as")) return {};
  std::string name = StringMember(op, "as", state);
  if (name.empty()) Fail(state, "\"as\" must not be empty");
  // Callers parse the arguments before they get here, so {"call": "f", "args": [{"var": "r"}],
  // "as": "r"} is accepted only if an earlier operation already kept r.
  state.vars.insert(name);
  return name;
}

using Run = std::function<void(RequestContext&)>;

// Only an object whose single member is "var" refers to a variable; {"var": "r", "x": 1} is passed
// on as a literal. The name is checked against the operations read so far, in reading order.
Argument ParseArgument(const Json& value, const ParseState& state) {
  Argument arg;
  if (value.is_object() && value.size() == 1 && value.contains("var")) {
    if (!value["var"].is_string()) Fail(state, "a {\"var\": name} argument needs a string name");
    arg.is_var = true;
    arg.var = value["var"].get<std::string>();
    if (!state.vars.contains(arg.var)) {
      Fail(state, "variable \"" + arg.var + "\" is used before an operation keeps it");
    }
  } else {
    arg.literal = value;
  }
  return arg;
}

// A missing "args" gives an empty list. The contains test must come first, since operator[] on a
// const Json requires the key to exist.
std::vector<Argument> ParseArgs(const Json& op, const ParseState& state) {
  std::vector<Argument> args;
  if (op.contains("args")) {
    const Json& list = op["args"];
    if (!list.is_array()) Fail(state, "\"args\" must be an array");
    for (const Json& value : list) args.push_back(ParseArgument(value, state));
  }
  return args;
}

Run ParseCall(const Json& op, ParseState& state) {
  CheckMembers(op, {"call", "args", "as"}, state);
  std::string function = StringMember(op, "call", state);
  if (function.empty()) Fail(state, "\"call\" must name a function");
  std::vector<Argument> args = ParseArgs(op, state);
  std::string keep_as = KeepAs(op, state);
  // Captures copies, because `op` is a local of ParseOps and is gone by the time the closure runs.
  // The other parsers do the same.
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
    // For an integer, dump gives the plain decimal text, so 30 becomes "30". Strings take the
    // branch above because dump would add quotes and escapes. Booleans, doubles and null are
    // refused, as is a missing "value".
    value = it->dump();
  } else {
    Fail(state, "\"value\" must be a string or an integer");
  }
  std::string keep_as = KeepAs(op, state);
  return [key, value, keep_as](RequestContext& request) { request.IniSet(key, value, keep_as); };
}

Run ParseResponseCode(const Json& op, ParseState& state) {
  CheckMembers(op, {"response_code"}, state);
  // The key is present whenever this parser is chosen, so the fallback does not come into play.
  // The upper limit makes the cast to int below lossless.
  int64_t code =
      IntegerMember(op, "response_code", 0, 0, std::numeric_limits<int32_t>::max(), state);
  return [code](RequestContext& request) { request.SetResponseCode(static_cast<int>(code)); };
}

Run ParseAdvance(const Json& op, ParseState& state) {
  CheckMembers(op, {"advance_ms", "cpu_ms"}, state);
  constexpr int64_t kMaxMs = int64_t{1} << 40;  // about 35 years: keeps microseconds in range
  // The limit holds for each member of one operation, not for the sum over a script. Negative
  // values are refused, so an operation cannot ask for a step backwards.
  int64_t ms = IntegerMember(op, "advance_ms", 0, 0, kMaxMs, state);
  int64_t cpu_ms = IntegerMember(op, "cpu_ms", 0, 0, kMaxMs, state);
  return [ms, cpu_ms](RequestContext& request) { request.AdvanceClock(ms, cpu_ms); };
}

Run ParseCallMethod(const Json& op, ParseState& state) {
  CheckMembers(op, {"call_method", "on", "args", "as"}, state);
  std::string method = StringMember(op, "call_method", state);
  std::string on = StringMember(op, "on", state);
  // "on" is a bare variable name rather than a {"var": name} object, so it does not pass through
  // ParseArgument and needs the same check here.
  if (!state.vars.contains(on)) {
    Fail(state, "variable \"" + on + "\" is used before an operation keeps it");
  }
  std::vector<Argument> args = ParseArgs(op, state);
  std::string keep_as = KeepAs(op, state);
  return [method, on, args, keep_as](RequestContext& request) {
    // The class name stays empty for a call on an object; RequestContext tells the two forms apart
    // by whether the object variable is empty.
    request.CallMethod(on, "", method, args, keep_as);
  };
}

Run ParseNew(const Json& op, ParseState& state) {
  CheckMembers(op, {"new", "args", "as"}, state);
  std::string class_name = StringMember(op, "new", state);
  if (class_name.empty()) Fail(state, "\"new\" must name a class");
  std::vector<Argument> args = ParseArgs(op, state);
  // Registers the name even though a constructor that throws leaves it unset at run time; the
  // parser only follows the order of operations.
  std::string keep_as = KeepAs(op, state);
  return [class_name, args, keep_as](RequestContext& request) {
    request.New(class_name, args, keep_as);
  };
}

Run ParseCallStatic(const Json& op, ParseState& state) {
  CheckMembers(op, {"call_static", "class", "args", "as"}, state);
  std::string method = StringMember(op, "call_static", state);
  std::string class_name = StringMember(op, "class", state);
  std::vector<Argument> args = ParseArgs(op, state);
  std::string keep_as = KeepAs(op, state);
  return [method, class_name, args, keep_as](RequestContext& request) {
    // The empty object variable selects the static call.
    request.CallMethod("", class_name, method, args, keep_as);
  };
}

Run ParseReturn(const Json& op, ParseState& state) {
  CheckMembers(op, {"return"}, state);
  // ParseOps chose this parser because "return" exists, so the lookup is valid. A null value is an
  // ordinary literal result.
  Argument value = ParseArgument(op["return"], state);
  return [value](RequestContext& request) { request.Return(value); };
}

// Declared ahead because bodies recurse: ParseOps reads the operation table, the table points at
// the parsers, and some of those call ParseOps.
std::vector<Operation> ParseOps(const Json& ops, const std::string& prefix, ParseState& state);

Run ParseFunction(const Json& op, ParseState& state) {
  CheckMembers(op, {"function", "params", "body", "duration_ms"}, state);
  std::string name = StringMember(op, "function", state);
  if (name.empty()) Fail(state, "\"function\" must name a function");
  // A fresh state gives the body its own scope. It sees the parameters but no variable of the
  // declaring code, and names it keeps do not become usable outside.
  ParseState inner;
  std::vector<std::string> params;
  if (op.contains("params")) {
    if (!op["params"].is_array()) Fail(state, "\"params\" must be an array");
    for (const Json& p : op["params"]) {
      if (!p.is_string()) Fail(state, "\"params\" must hold strings only");
      params.push_back(p.get<std::string>());
      inner.vars.insert(params.back());
    }
  }
  int64_t duration = IntegerMember(op, "duration_ms", 0, 0, int64_t{1} << 40, state);
  std::vector<Operation> body;
  // Positions nest, so the first operation of this body is reported as "a.json: ops[1].body[0]".
  // ParseOps writes them into `inner`, which leaves the outer position untouched.
  if (op.contains("body")) body = ParseOps(op["body"], state.where + ".body", inner);
  return [name, params, body, duration](RequestContext& request) {
    request.DeclareFunction(name, params, body, duration);
  };
}

// A body of operations in the same scope as the operation holding it (include, eval, try).
std::vector<Operation> ParseNestedOps(const Json& op, const char* member, ParseState& state) {
  // A missing member is an empty body. Passing the caller's own state on is what makes the scope
  // shared: names kept inside stay usable after the body, and the body can use earlier ones.
  if (!op.contains(member)) return {};
  // ParseOps overwrites the position for each element it reads. Without restoring it, a later
  // mistake in the enclosing operation would be reported at the last inner one.
  std::string where = state.where;
  std::vector<Operation> ops = ParseOps(op[member], where + "." + member, state);
  state.where = where;
  return ops;
}

Run ParseInclude(const Json& op, ParseState& state) {
  CheckMembers(op, {"include", "kind", "body", "compile_ms", "as"}, state);
  std::string file = StringMember(op, "include", state);
  if (file.empty()) Fail(state, "\"include\" must name a file");
  static const std::pair<const char*, int> kKinds[] = {{"include", ZEND_INCLUDE},
                                                       {"include_once", ZEND_INCLUDE_ONCE},
                                                       {"require", ZEND_REQUIRE},
                                                       {"require_once", ZEND_REQUIRE_ONCE}};
  int kind = ZEND_INCLUDE;
  if (op.contains("kind")) {
    std::string name = StringMember(op, "kind", state);
    // Zero marks "no match", which works because none of the ZEND_ constants in the table is zero.
    // The loop keeps the value of the matching entry: "require" leaves 0 for the first two
    // entries, then ZEND_REQUIRE to the end.
    kind = 0;
    for (const auto& [known, value] : kKinds) kind = name == known ? value : kind;
    if (kind == 0) Fail(state, "\"kind\" must be include, include_once, require or require_once");
  }
  int64_t compile_ms = IntegerMember(op, "compile_ms", 0, 0, int64_t{1} << 40, state);
  std::vector<Operation> body = ParseNestedOps(op, "body", state);
  // Comes after the body, so the body cannot refer to the result of its own include.
  std::string keep_as = KeepAs(op, state);
  return [kind, file, body, compile_ms, keep_as](RequestContext& request) {
    request.Include(kind, file, body, compile_ms, keep_as);
  };
}

// The code text is only handed on, not interpreted here; its effects are described by "body". An
// empty text is accepted, unlike the file name of an include.
Run ParseEval(const Json& op, ParseState& state) {
  CheckMembers(op, {"eval", "body", "compile_ms", "as"}, state);
  std::string code = StringMember(op, "eval", state);
  int64_t compile_ms = IntegerMember(op, "compile_ms", 0, 0, int64_t{1} << 40, state);
  std::vector<Operation> body = ParseNestedOps(op, "body", state);
  std::string keep_as = KeepAs(op, state);
  return [code, body, compile_ms, keep_as](RequestContext& request) {
    request.Include(ZEND_EVAL, code, body, compile_ms, keep_as);
  };
}

Run ParseThrow(const Json& op, ParseState& state) {
  CheckMembers(op, {"throw", "message", "code"}, state);
  std::string class_name = StringMember(op, "throw", state);
  if (class_name.empty()) Fail(state, "\"throw\" must name a class");
  std::string message = op.contains("message") ? StringMember(op, "message", state) : "";
  // The whole int64_t range is allowed, negative codes included, so only integers too large for
  // the type are refused.
  int64_t code = IntegerMember(op, "code", 0, std::numeric_limits<int64_t>::min(),
                               std::numeric_limits<int64_t>::max(), state);
  return [class_name, message, code](RequestContext& request) {
    request.Throw(class_name, message, code);
  };
}

// The order of parsing sets what each body may use. The "try" operations are read before the
// exception's name is registered and cannot use it; the handler is read afterwards and can. The
// handler may also use names kept in the "try" body, even though an exception can stop that body
// before it reaches them.
Run ParseTry(const Json& op, ParseState& state) {
  CheckMembers(op, {"try", "catch", "as", "handler"}, state);
  std::string catch_class = StringMember(op, "catch", state);
  if (catch_class.empty()) Fail(state, "\"catch\" must name a class");
  std::vector<Operation> body = ParseNestedOps(op, "try", state);
  // "as" is required here, so this does not go through KeepAs, which accepts its absence.
  std::string as = StringMember(op, "as", state);
  if (as.empty()) Fail(state, "\"as\" must not be empty");
  state.vars.insert(as);
  std::vector<Operation> handler = ParseNestedOps(op, "handler", state);
  return [body, catch_class, as, handler](RequestContext& request) {
    request.Try(body, catch_class, as, handler);
  };
}

Run ParseTriggerError(const Json& op, ParseState& state) {
  CheckMembers(op, {"trigger_error", "level"}, state);
  std::string message = StringMember(op, "trigger_error", state);
  static const std::pair<const char*, int> kLevels[] = {{"E_USER_ERROR", E_USER_ERROR},
                                                        {"E_USER_WARNING", E_USER_WARNING},
                                                        {"E_USER_NOTICE", E_USER_NOTICE},
                                                        {"E_USER_DEPRECATED", E_USER_DEPRECATED}};
  int level = E_USER_NOTICE;
  if (op.contains("level")) {
    std::string name = StringMember(op, "level", state);
    // Zero marks an unknown name, as in ParseInclude; the E_USER_ constants are all nonzero.
    level = 0;
    for (const auto& [known, value] : kLevels) level = name == known ? value : level;
    if (level == 0) {
      Fail(state,
           "\"level\" must be E_USER_ERROR, E_USER_WARNING, E_USER_NOTICE or "
           "E_USER_DEPRECATED");
    }
  }
  return [message, level](RequestContext& request) { request.TriggerError(message, level); };
}

// Fills one FakeFailure and refuses combinations that contradict each other. The later checks look
// at fields filled earlier, so the members have to be read in this order.
Run ParseFailNext(const Json& op, ParseState& state) {
  CheckMembers(
      op, {"fail_next", "properties", "exception", "message", "code", "fatal", "error", "answer"},
      state);
  std::string name = StringMember(op, "fail_next", state);
  if (name.empty()) Fail(state, "\"fail_next\" must name a fake function or method");
  FakeFailure failure;
  if (op.contains("properties")) {
    if (!op["properties"].is_object()) Fail(state, "\"properties\" must be an object");
    for (const auto& [key, value] : op["properties"].items()) {
      failure.properties.emplace_back(key, value);
    }
  }
  if (op.contains("exception")) {
    failure.throw_class = StringMember(op, "exception", state);
    // Refusing an empty class lets the checks below read a non-empty throw_class as "an exception
    // was asked for". The same holds for the text of "fatal".
    if (failure.throw_class.empty()) Fail(state, "\"exception\" must name a class");
  }
  if (op.contains("message")) failure.message = StringMember(op, "message", state);
  failure.code = IntegerMember(op, "code", 0, std::numeric_limits<long>::min(),
                               std::numeric_limits<long>::max(), state);
  if (op.contains("fatal")) {
    failure.fatal = StringMember(op, "fatal", state);
    if (failure.fatal.empty()) Fail(state, "\"fatal\" must hold the error's text");
    if (!failure.throw_class.empty()) Fail(state, "holds both \"exception\" and \"fatal\"");
  }
  if (op.contains("error")) {
    const Json& error = op["error"];
    if (!error.is_object()) Fail(state, "\"error\" must be an object");
    // Works on a copy so that the longer position applies to this nested object only, giving
    // messages such as "a.json: ops[0]: error: ...".
    ParseState inner = state;
    inner.where = state.where + ": error";
    CheckMembers(error, {"code", "message", "state"}, inner);
    FakeError last;
    last.code = IntegerMember(error, "code", 0, std::numeric_limits<long>::min(),
                              std::numeric_limits<long>::max(), inner);
    if (error.contains("message")) last.message = StringMember(error, "message", inner);
    if (error.contains("state")) last.state = StringMember(error, "state", inner);
    failure.error = std::move(last);
  }
  // Tested by presence, so an answer of null counts as given. An empty "properties" object leaves
  // nothing to conflict and is allowed beside it.
  if (op.contains("answer")) {
    if (!failure.throw_class.empty() || !failure.fatal.empty() || !failure.properties.empty()) {
      Fail(state, "\"answer\" goes with neither \"exception\", \"fatal\" nor \"properties\"");
    }
    failure.answer = op["answer"];
  }
  // Also refuses the two members next to "fatal" or "answer", since neither can be combined with
  // an exception. The "code" and "message" inside "error" are separate and not affected.
  if (failure.throw_class.empty() && (op.contains("message") || op.contains("code"))) {
    Fail(state, "\"message\" and \"code\" belong to an \"exception\"");
  }
  return [name, failure](RequestContext& request) { request.FailNext(name, failure); };
}

// The operation table: an operation is an object holding exactly one of these keys.
struct OperationKind {
  // Serves both to recognise the operation and as the `kind` of the resulting Operation.
  const char* key;
  // Receives the operation without its "line" and may add variable names to the state.
  Run (*parse)(const Json& op, ParseState& state);
};
// A key in this table must not also be a member name of another operation: ParseOps would find two
// keys in that operation and refuse it. The order affects messages only.
constexpr OperationKind kOperations[] = {
    {"call", &ParseCall},
    {"ini_set", &ParseIniSet},
    {"response_code", &ParseResponseCode},
    {"advance_ms", &ParseAdvance},
    {"function", &ParseFunction},
    {"return", &ParseReturn},
    {"call_method", &ParseCallMethod},
    {"call_static", &ParseCallStatic},
    {"new", &ParseNew},
    {"include", &ParseInclude},
    {"eval", &ParseEval},
    {"throw", &ParseThrow},
    {"try", &ParseTry},
    {"trigger_error", &ParseTriggerError},
    {"fail_next", &ParseFailNext},
};

// A missing member becomes an empty object, while null or a JSON list is refused. Messages use the
// origin alone, as no operation is being read yet.
Json ArrayMember(const Json& doc, const char* name, std::string_view origin) {
  auto it = doc.find(name);
  if (it == doc.end()) return Json::object();
  if (!it->is_object()) {
    throw HostError(std::string(origin) + ": \"" + name + "\" must be an object");
  }
  return *it;
}

// Parses a list in order, so each operation sees the names kept by those before it. On return the
// state still holds the position of the last element, which callers sharing the state must
// restore.
std::vector<Operation> ParseOps(const Json& ops, const std::string& prefix, ParseState& state) {
  if (!ops.is_array()) Fail(state, "\"" + prefix + "\" must be an array");
  std::vector<Operation> out;
  for (size_t i = 0; i < ops.size(); ++i) {
    // A copy, because "line" is erased below and the caller's document is const.
    Json op = ops[i];
    state.where = prefix + "[" + std::to_string(i) + "]";
    if (!op.is_object()) Fail(state, "an operation must be a JSON object");
    // Zero stands for a missing line and leaves the current one unchanged. The limit makes the
    // cast lossless.
    uint32_t line = static_cast<uint32_t>(
        IntegerMember(op, "line", 0, 0, std::numeric_limits<int32_t>::max(), state));
    op.erase("line");
    const OperationKind* kind = nullptr;
    // Goes through the whole table instead of stopping at the first match, so that {"call": "f",
    // "eval": "x"} is refused with both keys named.
    for (const OperationKind& candidate : kOperations) {
      if (!op.contains(candidate.key)) continue;
      if (kind != nullptr) {
        Fail(state, std::string("holds both \"") + kind->key + "\" and \"" + candidate.key + "\"");
      }
      kind = &candidate;
    }
    // An empty object ends up here too, as does one holding nothing but "line".
    if (kind == nullptr) {
      std::string known;
      for (const OperationKind& candidate : kOperations) {
        known += known.empty() ? "" : ", ";
        known += candidate.key;
      }
      Fail(state, "unknown operation (expected one of " + known + ")");
    }
    // Taken before the parser runs, because the parser gets the state by reference and may move
    // its position.
    std::string where = state.where;
    Run run = kind->parse(op, state);
    out.push_back(Operation{kind->key, where, std::move(run), line});
  }
  return out;
}

}  // namespace

// Looks for unknown members first, so a misspelled "ops" is an error rather than a script that
// does nothing. A script without "ops" is valid and has no operations.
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
  // Checked here although ParseOps checks as well: the new state has no position yet, and this
  // message names the origin instead.
  if (!ops->is_array()) throw HostError(std::string(origin) + ": \"ops\" must be an array");
  // The top level starts without variables; the request arrays read above do not count as kept
  // names.
  ParseState state;
  script.ops = ParseOps(*ops, std::string(origin) + ": ops", state);
  return script;
}

Script ParseScript(std::string_view text, std::string_view origin) {
  Json doc;
  try {
    // Empty text is a syntax error too, and reaches the caller as HostError with the parser's
    // description of the position.
    doc = Json::parse(text);
  } catch (const Json::parse_error& e) {
    throw HostError(std::string(origin) + ": not valid JSON: " + e.what());
  }
  return ParseScriptJson(doc, origin);
}

Script ReadScriptFile(const std::string& path) {
  // Binary mode keeps line endings unchanged, so positions in JSON errors match the bytes of the
  // file.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw HostError(path + ": cannot read the script");
  std::ostringstream text;
  // An empty file leaves the text empty, and ParseScript then reports it as invalid JSON. The path
  // doubles as the origin in all messages.
  text << in.rdbuf();
  return ParseScript(text.str(), path);
}

}  // namespace tarvek::host
