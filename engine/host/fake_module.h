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
//   kBool / kString / kArray / kNull   `value` as a request value (a boolean, a string, a JSON
//              array or object), or null
// Every call is recorded on the calling thread: the name as called ("fn" or "Class::method"),
// the arguments as JSON (zval_json.h) and the object the method ran on. A failure armed for a
// name on a thread makes the next call of that name on that thread return false and set the
// given properties (errno, error, ...) on its object, or also throw an exception, or raise a
// fatal error (FakeFailure); the calls after it run normally again.
// Failures and records belong to the thread, so requests on other threads never see them.
//
// Each module of the table becomes its own zend_module_entry; a module with `load` false is left
// out: neither its functions nor its classes exist. Classes and resource types are process-wide
// and stay registered (the engine never removes them); a class declared again by a later table
// gains the methods it lacked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "php.h"
#include "script.h"

namespace tarvek::host {

enum class FakeReturn { kResource, kObject, kBool, kString, kArray, kNull };

struct FakeFunction {
  std::string name;        // the function or method name, as declared
  std::string class_name;  // empty for a global function
  FakeReturn returns = FakeReturn::kNull;
  std::string type;  // the resource type or class of kResource / kObject
  Json value;        // the value of kBool / kString / kArray
  int64_t duration_ms = 0;
};

struct FakeModuleSpec {
  std::string name;  // the module's name (unique among registered modules)
  std::vector<FakeFunction> functions;
  bool load = true;  // false: the module is left out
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
// - by default it sets `properties` on its object (errno, error, ...) and returns false;
// - with `throw_class` it does the same and also throws a new exception of that class (message,
//   code) through zend_throw_exception, so the throw hook sees it; the call still returns false;
// - with `fatal` it raises zend_error(E_ERROR, fatal) inside its handler and never returns: the
//   request unwinds to its end.
struct FakeFailure {
  std::vector<std::pair<std::string, Json>> properties;
  std::string throw_class;
  std::string message;
  long code = 0;
  std::string fatal;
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
