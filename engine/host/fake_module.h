// Fake native modules: functions and classes (with native methods) that stand in for the
// families the extension watches (databases, remote calls, files, sockets, sessions), declared
// in one table.
//
// Each row names a global function (class empty) or a method of a class, what the call returns
// and how long it takes: the call advances the calling thread's fake clock by `duration_ms`
// (fake_clock.h) before it returns. Returns:
//   kResource  a new resource of the type named `type` (registered once per process, on first use)
//   kObject    a new object of the class named `type` (a class of the table or one registered
//              already)
//   kBool / kLong / kString / kArray / kNull   `value` as a request value (a boolean, an
//              integer, a string, a JSON array or object), or null
// Every call is recorded on the calling thread: the name as called ("fn" or "Class::method"),
// the arguments as JSON (zval_json.h) and the object the method ran on. A failure armed for a
// name on a thread makes the next call of that name on that thread return false and set the
// given properties (errno, error, ...) on its object, or also throw an exception, or raise a
// fatal error (FakeFailure); the calls after it run normally again.
// Failures and records belong to the thread, so requests on other threads never see them.
//
// Error channels (the drivers' last error, fake_databases.h): rows that name a `channel` share
// that channel's last error, kept per thread and per request (a new request starts without one).
// A row that answers the error (`answers_error`, an error function such as mysql_errno) returns
// the channel's last error in its `error_form` instead of its return kind. Any other row of a
// channel sets the channel's last error when it is called: to the `error` of the failure armed
// for the call, and to none when the call runs normally or its failure carries no error (as a
// driver forgets its last error at each call); it also sets its `error_properties` to that error
// on the object the call ran on, else on its first argument when that is an object (mysqli's
// errno and error). A row with `same_link` (a connect) hands out the resource of its type that a
// `same_link` row gave earlier in the same request for the same arguments, as PHP does for
// mysql_connect.
//
// Each module of the table becomes its own zend_module_entry; a module with `load` false is left
// out: neither its functions nor its classes' methods exist. Classes and resource types are
// process-wide and stay registered (the engine never removes them): a table that is released
// takes the methods it put into a class out again, and a class declared again by a later table
// gains the methods it lacks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "php.h"
#include "script.h"

namespace tarvek::host {

enum class FakeReturn { kResource, kObject, kBool, kLong, kString, kArray, kNull };

// A driver's last error: its code, its text and its state code (an SQLSTATE such as "HY000").
struct FakeError {
  long code = 0;
  std::string message;
  std::string state;
};

// How an error function answers its channel's last error, or how a property holds it.
enum class FakeErrorForm {
  kCode,           // the code (an integer); 0 without an error
  kMessage,        // the text; "" without an error
  kMessageOrNull,  // the text; null without an error
  kState,          // the state code; "" without an error (and for an error without one)
  kStateInfo,      // [state, code, text], the state "HY000" when the error has none;
                   // ["00000", null, null] without an error
  kErrorArray,     // {"code": code, "message": text, "offset": 0, "sqltext": ""}; false without
};

struct FakeErrorProperty {
  std::string name;
  FakeErrorForm form = FakeErrorForm::kCode;
};

struct FakeFunction {
  std::string name;        // the function or method name, as declared
  std::string class_name;  // empty for a global function
  FakeReturn returns = FakeReturn::kNull;
  std::string type;  // the resource type or class of kResource / kObject
  Json value;        // the value of kBool / kLong / kString / kArray
  int64_t duration_ms = 0;
  std::string channel = {};    // the error channel of the row ("" : none)
  bool answers_error = false;  // an error function of the channel: answers in `error_form`
  FakeErrorForm error_form = FakeErrorForm::kCode;
  std::vector<FakeErrorProperty> error_properties = {};  // set on the call's object (see above)
  bool same_link = false;  // kResource: the same resource for the same arguments in a request
};

// A class the module declares even when it has no method rows (a result class), and the default
// properties of its objects (null, integer or string values).
struct FakeClass {
  std::string name;
  std::vector<std::pair<std::string, Json>> properties;
};

struct FakeModuleSpec {
  std::string name;  // the module's name (unique among registered modules)
  std::vector<FakeFunction> functions;
  bool load = true;  // false: the module is left out
  std::vector<FakeClass> classes = {};
};

// One recorded call.
struct FakeCall {
  std::string name;  // "fn" or "Class::method", as declared
  Json args = Json::array();
  std::string this_class;    // the object's class, empty for a call without an object
  uint32_t this_handle = 0;  // the object's handle in its request, 0 without an object
  bool failed = false;       // an armed failure made this call return false
};

// Registers the loaded modules of `specs` (with their classes) for the life of the object. Make
// it before the threads that call the fakes attach, and destroy it after they have all detached
// (a Host and its HostThreads gone): the engine refuses to unregister a module while threads are
// attached. Throws HostError when a row or a module is refused.
class FakeModules {
 public:
  explicit FakeModules(std::vector<FakeModuleSpec> specs);
  ~FakeModules();
  FakeModules(const FakeModules&) = delete;
  FakeModules& operator=(const FakeModules&) = delete;

  // The registered (loaded) module entries.
  const std::vector<zend_module_entry*>& modules() const;

 private:
  struct State;
  void Register(const std::vector<FakeModuleSpec>& specs);
  void Release();  // unregisters the modules and forgets the rows this table added
  std::unique_ptr<State> state_;
};

// How an armed call fails. It is recorded (failed = true) and takes its duration, then:
// - by default it sets `properties` on its object (errno, error, ...) and returns false; a row
//   of an error channel first makes `error` the channel's last error (none without it) and sets
//   its error properties;
// - with `throw_class` it does the same and also throws a new exception of that class (message,
//   code) through zend_throw_exception, so the throw hook sees it; the call still returns false;
// - with `fatal` it raises zend_error(E_ERROR, fatal) inside its handler and never returns: the
//   request unwinds to its end;
// - with `answer` the call does not fail: it returns that value (converted as JsonToZval does)
//   in place of its row's return, after setting a channel's last error to `error` as above (an
//   error function answers `answer` instead of the error). It is recorded with failed = false.
//   This sets one answer on a thread: another status code of a remote call, or a driver
//   answering a value of an unexpected type.
struct FakeFailure {
  std::vector<std::pair<std::string, Json>> properties;
  std::string throw_class;
  std::string message;
  long code = 0;
  std::string fatal;
  std::optional<FakeError> error;
  std::optional<Json> answer;
};

// Arms a failure of the next call of `name` ("fn" or "Class::method", any case) on the calling
// thread. Failures armed twice apply to two calls, in order.
void FailNextFakeCall(const std::string& name, FakeFailure failure);
// The same with properties only: the call returns false and sets them on its object.
void FailNextFakeCall(const std::string& name,
                      std::vector<std::pair<std::string, Json>> properties = {});
// The calls the calling thread made since the last take, oldest first; forgets them.
std::vector<FakeCall> TakeFakeCalls();
// Forgets the calling thread's records and armed failures.
void ResetFakeCalls();

}  // namespace tarvek::host
