// A host script: one request's data and the operations it runs, read from JSON.
//
//   {"server": {"REQUEST_URI": "/x", "HTTP_HOST": "h", ...},   the _SERVER array
//    "get": {...}, "post": {...}, "cookie": {...},             _GET, _POST, _COOKIE
//    "files": {"f": {"name": "a.txt", "size": 3, ...}},        _FILES
//    "argv": ["a.php", "x"],                                   the command line (argc = its size)
//    "ops": [ ... ]}
// Every member is optional. The arrays keep the file's key order; values may be strings,
// integers, doubles, booleans, null or nested objects/arrays (nested PHP arrays).
//
// Operations, each an object named by exactly one key of the operation table:
//   {"call": "fn", "args": [1, "s", {"var": "r"}], "as": "r"}
//       calls a PHP function; arguments are literals or {"var": name}, a variable kept by an
//       earlier operation; "as" keeps the result in a variable. A literal object with the single
//       member "var" cannot be passed.
//   {"ini_set": "key", "value": "text", "as": "ok"}
//       changes a setting at the user level; the outcome is recorded, and kept as a boolean when
//       "as" is given. An integer value is passed as its decimal text.
//   {"response_code": 404}           sets the request's HTTP response code (default 200)
//   {"advance_ms": 1200, "cpu_ms": 5}
//       advances the thread's fake clock: wall and monotonic by advance_ms, CPU by cpu_ms (0)
//   {"function": "f", "params": ["a"], "body": [ops], "duration_ms": 5}
//       declares a user function for the rest of the request; its body runs with its own
//       variables (the parameters first), then advances the clock by duration_ms
//   {"return": value}                a function body's result (a literal or {"var": name})
//   {"call_method": "m", "on": "v", "args": [...], "as": "r"}   a method of the object in v
//   {"call_static": "m", "class": "C", "args": [...], "as": "r"}
//   {"new": "C", "args": [...], "as": "o"}
//       makes an object of the class and calls its constructor (__construct) with the arguments
//       when it has one; the object is kept unless the constructor threw. An unknown class is a
//       fatal error.
//   {"include": "b.php", "kind": "require_once", "body": [ops], "compile_ms": 2, "as": "r"}
//       includes a file: kind include (the default), include_once, require or require_once; the
//       compile takes compile_ms on the clock, then the body runs in the including scope (its
//       variables are the includer's; a "return" ends the included code with that result). The
//       _once kinds skip a file included before in the request (result true); "as" keeps the
//       result (1 when the body returns nothing).
//   {"eval": "code text", "body": [ops], "compile_ms": 1, "as": "r"}
//       evaluates code the same way (result null when the body returns nothing)
//   {"throw": "RuntimeException", "message": "m", "code": 3}
//       throws a new exception of the class at the current file and line; the running body stops
//       and the calls unwind to the nearest matching "try". An unknown class is a fatal error.
//   {"try": [ops], "catch": "Exception", "as": "e", "handler": [ops]}
//       runs the ops; an exception of the class (or one derived from it) thrown inside is caught:
//       kept in "as", then the handler runs. Any other exception goes on outwards.
//   {"trigger_error": "text", "level": "E_USER_WARNING"}
//       calls trigger_error; level E_USER_NOTICE (the default), E_USER_WARNING,
//       E_USER_DEPRECATED or E_USER_ERROR (a fatal error: the script ends there)
//   {"fail_next": "PDO::query", "properties": {"errno": 1}, "exception": "PDOException",
//    "message": "m", "code": 2, "error": {"code": 1064, "message": "t", "state": "42000"}} or
//   {"fail_next": "fn", "fatal": "text"}
//       arms a failure of the next call of a fake (fake_module.h) on this thread: false and the
//       properties on its object; with "error" the driver's last error that its error functions
//       answer (fake_databases.h); with "exception" it also throws that exception; with "fatal"
//       the fake raises E_ERROR with the text instead of returning
//   {"fail_next": "curl_getinfo", "answer": {"http_code": 404}, "error": {...}}
//       the next call of the fake returns the value of "answer" instead of failing (with
//       "error" it also sets the driver's last error); see FakeFailure
// An exception that nothing catches ends the script with the fatal error "Uncaught exception
// 'C' with message 'm' in file:line". After a fatal error the request goes on to its end.
// Every operation may carry "line": n, the script's current line while it runs.
// Unknown members, wrong types and variables used before they are kept are errors naming the
// file and the operation. New operations are one entry in the table of script.cc.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tarvek::host {

using Json = nlohmann::ordered_json;
struct FakeFailure;

// A call argument: a literal value or a variable's name.
struct Argument {
  bool is_var = false;
  std::string var;
  Json literal;
};

// What an operation may do to the running request; the runner implements it.
class RequestContext {
 public:
  virtual ~RequestContext() = default;
  // Calls a PHP function; keeps the result under `keep_as` unless it is empty. Throws HostError
  // when the function does not exist.
  virtual void Call(const std::string& function, const std::vector<Argument>& args,
                    const std::string& keep_as) = 0;
  // Changes a setting at the user level; records the outcome and keeps it under `keep_as`.
  virtual bool IniSet(const std::string& key, const std::string& value,
                      const std::string& keep_as) = 0;
  virtual void SetResponseCode(int code) = 0;
  virtual void AdvanceClock(int64_t ms, int64_t cpu_ms) = 0;
  // Declares a user function whose body runs these operations.
  virtual void DeclareFunction(const std::string& name, const std::vector<std::string>& params,
                               const std::vector<struct Operation>& body, int64_t duration_ms) = 0;
  // Ends the running function body with this result.
  virtual void Return(const Argument& value) = 0;
  // A method call on a variable's object, or a static call when `object_var` is empty.
  virtual void CallMethod(const std::string& object_var, const std::string& class_name,
                          const std::string& method, const std::vector<Argument>& args,
                          const std::string& keep_as) = 0;
  // Makes an object of the class, runs its constructor with the arguments when it has one, and
  // keeps the object under `keep_as` unless the constructor threw.
  virtual void New(const std::string& class_name, const std::vector<Argument>& args,
                   const std::string& keep_as) = 0;
  virtual void SetLine(uint32_t line) = 0;
  // include/require (kind ZEND_INCLUDE ... ZEND_REQUIRE_ONCE) of `target`, or eval (ZEND_EVAL)
  // of the code `target`; the body runs in the current scope.
  virtual void Include(int kind, const std::string& target,
                       const std::vector<struct Operation>& body, int64_t compile_ms,
                       const std::string& keep_as) = 0;
  virtual void Throw(const std::string& class_name, const std::string& message, int64_t code) = 0;
  virtual void Try(const std::vector<struct Operation>& body, const std::string& catch_class,
                   const std::string& as, const std::vector<struct Operation>& handler) = 0;
  virtual void TriggerError(const std::string& message, int level) = 0;
  // Arms a failure of the next call of a fake on the request's thread.
  virtual void FailNext(const std::string& name, const FakeFailure& failure) = 0;
};

struct Operation {
  std::string kind;   // the operation's key in the table ("call", "ini_set", ...)
  std::string where;  // "file: ops[i]" for messages
  std::function<void(RequestContext&)> run;
  uint32_t line = 0;  // 0: leaves the current line as it is
};

struct Script {
  std::string origin;
  Json server = Json::object();
  Json get = Json::object();
  Json post = Json::object();
  Json cookie = Json::object();
  Json files = Json::object();
  std::vector<std::string> argv;
  std::vector<Operation> ops;
};

// Parses a script; `origin` names it in messages. Throws HostError.
Script ParseScript(std::string_view text, std::string_view origin);
Script ParseScriptJson(const Json& doc, std::string_view origin);
Script ReadScriptFile(const std::string& path);

}  // namespace tarvek::host
