/*
 * Turns FakeModuleSpec tables into engine modules, classes and methods that all run one handler,
 * FakeHandler. FakeModules copies the rows into a process-wide registry under a lock, and the
 * handler finds its row there by the name of the running function. Recorded calls, armed failures,
 * driver errors and shared links are kept per thread. A test arms failures before the script runs
 * and takes the calls afterwards. Release undoes the rows, methods and modules of one table, while
 * classes and resource types stay for later tables.
 */
#include "fake_module.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>

#include "common/base/mutex.h"
#include "common/base/no_destructor.h"
#include "engine/runtime.h"
#include "fake_clock.h"
#include "host_error.h"
#include "zval_json.h"

namespace tarvek::host {
namespace {

// Changes ASCII letters only, whatever the locale. Rows, methods and armed failures all use keys
// made here, so their spellings match.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Gives "mysql_query" for a function and "mysqli::query" for a method. This is the name in
// recorded calls and, in lower case, the key of rows and failures.
std::string Shown(const FakeFunction& f) {
  return f.class_name.empty() ? f.name : f.class_name + "::" + f.name;
}

// The rows of every live table by lower-cased shown name, and the process-wide classes and
// resource types the tables made (never removed, like every class of the engine).
struct Registry {
  Mutex mu;
  // Holds copies of the rows, so the specs given to FakeModules need not outlive its constructor.
  std::map<std::string, FakeFunction> rows GUARDED_BY(mu);
  std::map<std::string, zend_class_entry*> classes GUARDED_BY(mu);
  std::map<std::string, int> resource_types GUARDED_BY(mu);
  // A deque, because adding at its end leaves the existing strings in place, and engine functions
  // point at their text.
  std::deque<std::string> method_names GUARDED_BY(mu);  // names of methods added to a class later
};

Registry& Fakes() {
  static NoDestructor<Registry> registry;
  return *registry;
}

// What a fake resource points at: the resource carries no state of its own.
char resource_marker;

struct ArmedFailure {
  std::string key;
  FakeFailure failure;
};

thread_local std::vector<FakeCall> tl_calls;
// Kept in the order of arming. An entry waits until a call of its name takes it or ResetFakeCalls
// drops it.
thread_local std::deque<ArmedFailure> tl_failures;

// The copy is not freed: a class's method entries point at it as long as the process runs.
char* PersistentName(const std::string& text) {
  char* copy = strdup(text.c_str());
  if (copy == nullptr) std::abort();
  return copy;
}

void FakeHandler(INTERNAL_FUNCTION_PARAMETERS);

// A method a table put into a class: the table takes it out again when it is released.
struct AddedMethod {
  zend_class_entry* ce;
  // The lower-cased method name, as the class's function table has it.
  std::string key;
};

// Adds the method to a class that exists already (declared by an earlier table), unless it has
// it. Caller holds the lock.
void AddMethod(Registry& r, zend_class_entry* ce, const std::string& name,
               std::vector<AddedMethod>* added) REQUIRES(r.mu) {
  std::string key = Lower(name);
  // The engine's hash keys count the closing zero byte, so "query" has length 6. Without the + 1
  // the lookup would miss.
  if (zend_hash_exists(&ce->function_table, key.c_str(), static_cast<uint>(key.size() + 1))) {
    // Nothing is added to the list here, so Release leaves the method to the table that put it in.
    return;
  }
  r.method_names.push_back(name);
  added->push_back({ce, key});
  zend_function function{};
  zend_internal_function& f = function.internal_function;
  f.type = ZEND_INTERNAL_FUNCTION;
  f.function_name = r.method_names.back().c_str();
  f.scope = ce;
  f.handler = FakeHandler;
  // The table stores a copy of the structure, so the local may go out of scope. Only the name it
  // points at has to live on.
  zend_hash_add(&ce->function_table, key.c_str(), static_cast<uint>(key.size() + 1), &function,
                sizeof(function), nullptr);
}

// Registers the class with its methods, or adds the methods it lacks. Caller holds the lock.
zend_class_entry* DeclareClass(Registry& r, const std::string& class_name,
                               const std::vector<std::string>& methods,
                               std::vector<AddedMethod>* added) REQUIRES(r.mu) {
  std::string key = Lower(class_name);
  auto it = r.classes.find(key);
  if (it != r.classes.end()) {
    // The engine has this class from an earlier table, so it is extended, not registered a second
    // time.
    for (const std::string& m : methods) AddMethod(r, it->second, m, added);
    return it->second;
  }
  // The class keeps pointing at its method rows: they live as long as the process.
  auto* entries = static_cast<zend_function_entry*>(
      std::calloc(methods.size() + 1, sizeof(zend_function_entry)));
  if (entries == nullptr) std::abort();
  // One more entry than there are methods was allocated, and it stays zeroed to end the list:
  // three methods take four entries. A class without methods has only the end entry.
  for (size_t i = 0; i < methods.size(); i++) {
    entries[i].fname = PersistentName(methods[i]);
    entries[i].handler = FakeHandler;
  }
  zend_class_entry tmp{};
  tmp.name = class_name.c_str();  // the engine keeps its own copy
  tmp.name_length = static_cast<zend_uint>(class_name.size());
  tmp.builtin_functions = entries;
  zend_class_entry* ce = zend_register_internal_class(&tmp);
  r.classes[key] = ce;
  // Recorded so that Release can take the methods out. A later table that declares the class then
  // comes through AddMethod.
  for (const std::string& m : methods) added->push_back({ce, Lower(m)});
  return ce;
}

// Declares the default properties the class lacks (a class declared by an earlier table keeps
// the values it has).
void DeclareProperties(zend_class_entry* ce, const FakeClass& fake) {
  for (const auto& [name, value] : fake.properties) {
    if (zend_hash_exists(&ce->default_properties, name.c_str(),
                         static_cast<uint>(name.size() + 1))) {
      continue;
    }
    int length = static_cast<int>(name.size());
    if (value.is_null()) {
      zend_declare_property_null(ce, name.c_str(), length, ZEND_ACC_PUBLIC);
    } else if (value.is_number_integer()) {
      zend_declare_property_long(ce, name.c_str(), length, value.get<long>(), ZEND_ACC_PUBLIC);
    } else if (value.is_string()) {
      zend_declare_property_string(ce, name.c_str(), length, value.get<std::string>().c_str(),
                                   ZEND_ACC_PUBLIC);
    } else {
      // A boolean, a fraction, an array or an object ends here. The exception leaves the
      // constructor of FakeModules, which first undoes what was registered.
      throw HostError("fake class " + fake.name + ": property " + name +
                      " is not null, an integer or a string");
    }
  }
}

int ResourceType(const std::string& name) {
  Registry& r = Fakes();
  // Takes the registry lock itself, so it must not be called with the lock held. FakeHandler gives
  // the lock back before it gets here.
  MutexLock lock(r.mu);
  auto it = r.resource_types.find(name);
  if (it != r.resource_types.end()) return it->second;
  // No destructors are given, since the resources own nothing that would have to be freed. The map
  // keeps a second table from registering the same name again.
  int type = zend_register_list_destructors_ex(nullptr, nullptr, name.c_str(), 0);
  r.resource_types[name] = type;
  return type;
}

// The calling thread's error channels and links of its running request (by request serial).
struct DriverState {
  uint64_t request = 0;
  std::map<std::string, FakeError> errors;  // channel -> last error (absent: none)
  std::map<std::string, long> links;        // type and arguments -> resource number
};

thread_local DriverState tl_drivers;

DriverState& Drivers() {
  uint64_t request = engine::CurrentRequestSerial();
  // State of an earlier request is dropped on the first use in a new one, because resource numbers
  // and last errors mean nothing outside their request.
  if (tl_drivers.request != request) {
    tl_drivers = DriverState{};
    tl_drivers.request = request;
  }
  return tl_drivers;
}

void StringValue(zval* z, const std::string& text) {
  // The last argument makes the engine copy the text, and the explicit length keeps zero bytes
  // inside it.
  ZVAL_STRINGL(z, text.data(), static_cast<int>(text.size()), 1);
}

// Fills `z` (empty) with the error, or with "no error", in the form.
void ErrorValue(zval* z, const FakeError* error, FakeErrorForm form) {
  switch (form) {
    case FakeErrorForm::kCode:
      ZVAL_LONG(z, error == nullptr ? 0 : error->code);
      return;
    case FakeErrorForm::kMessage:
      StringValue(z, error == nullptr ? "" : error->message);
      return;
    case FakeErrorForm::kMessageOrNull:
      if (error == nullptr) {
        ZVAL_NULL(z);
      } else {
        StringValue(z, error->message);
      }
      return;
    case FakeErrorForm::kState:
      StringValue(z, error == nullptr ? "" : error->state);
      return;
    case FakeErrorForm::kStateInfo:
      array_init(z);
      if (error == nullptr) {
        add_next_index_string(z, "00000", 1);
        add_next_index_null(z);
        add_next_index_null(z);
      } else {
        // The other forms give the state as it is. Only this one replaces an empty state with
        // "HY000".
        std::string state = error->state.empty() ? "HY000" : error->state;
        add_next_index_stringl(z, state.data(), static_cast<uint>(state.size()), 1);
        add_next_index_long(z, error->code);
        add_next_index_stringl(z, error->message.data(), static_cast<uint>(error->message.size()),
                               1);
      }
      return;
    case FakeErrorForm::kErrorArray:
      if (error == nullptr) {
        ZVAL_BOOL(z, 0);
        return;
      }
      array_init(z);
      add_assoc_long(z, "code", error->code);
      // The cast only satisfies the parameter type: with the last argument 1 the engine copies the
      // text.
      add_assoc_stringl(z, "message", const_cast<char*>(error->message.data()),
                        static_cast<uint>(error->message.size()), 1);
      add_assoc_long(z, "offset", 0);
      add_assoc_string(z, "sqltext", const_cast<char*>(""), 1);
      return;
  }
}

// The call of a channel's row: the channel's last error becomes `error` (none without one) and
// the row's error properties of `object` (when there is one) hold it.
void SetChannelError(const FakeFunction& row, const std::optional<FakeError>& error, zval* object) {
  DriverState& drivers = Drivers();
  if (error.has_value()) {
    drivers.errors[row.channel] = *error;
  } else {
    // A call that ran normally, or failed without an error, forgets the earlier one.
    drivers.errors.erase(row.channel);
  }
  zend_class_entry* ce = object == nullptr ? nullptr : zend_get_class_entry(object);
  // The channel is already up to date here. Without an object there are just no properties to
  // write.
  if (ce == nullptr) return;
  for (const FakeErrorProperty& property : row.error_properties) {
    zval* z;
    MAKE_STD_ZVAL(z);
    // Written on success as well, which resets errno to 0 and error to "" after an earlier
    // failure.
    ErrorValue(z, error.has_value() ? &*error : nullptr, property.form);
    zend_update_property(ce, object, property.name.c_str(), static_cast<int>(property.name.size()),
                         z);
    // The property holds its own reference, so the one made above is given back.
    zval_ptr_dtor(&z);
  }
}

// A new resource of the row's type, or, for a row with `same_link`, the one an earlier call of the
// request got for the same type and arguments (mysql_connect, or oci_connect and its old name
// ocilogon) while that resource still exists.
void ReturnResource(const FakeFunction& row, const Json& args, zval* return_value) {
  int type = ResourceType(row.type);
  if (!row.same_link) {
    zend_register_resource(return_value, &resource_marker, type);
    return;
  }
  DriverState& drivers = Drivers();
  // mysql_connect("db", "u") gives the key "mysql link", a line break and ["db","u"]. The
  // function's name is not part of it, which lets two names share a link, and the type keeps
  // persistent links apart.
  std::string key = row.type + "\n" + args.dump();
  auto it = drivers.links.find(key);
  int found_type = -1;
  // A stored number is not enough, as the script may have closed the resource. It counts only if
  // the engine still lists it with the fake marker and the same type.
  if (it != drivers.links.end() &&
      zend_list_find(static_cast<int>(it->second), &found_type) == &resource_marker &&
      found_type == type) {
    RETVAL_RESOURCE(it->second);
    return;
  }
  zend_register_resource(return_value, &resource_marker, type);
  // Also replaces an entry whose resource is gone.
  drivers.links[key] = Z_LVAL_P(return_value);
}

// The armed failure of the call, when there is one (taken off the thread's list).
std::optional<FakeFailure> TakeFailure(const std::string& key) {
  for (auto it = tl_failures.begin(); it != tl_failures.end(); ++it) {
    // The first entry of that name wins and others stay: two failures armed for mysql_query hit
    // its next two calls, in the order of arming.
    if (it->key != key) continue;
    // Moved out before the erase, which destroys the entry.
    FakeFailure failure = std::move(it->failure);
    tl_failures.erase(it);
    return failure;
  }
  return std::nullopt;
}

// Runs for each fake function and method. It finds the row, records the call, moves the clock and
// takes an armed failure, then answers from the channel, the failure or the row, in that order.
// The error state is updated before any answer is given, so that a failing call leaves its error
// behind for the error functions.
void FakeHandler(INTERNAL_FUNCTION_PARAMETERS) {
  zend_execute_data* ex = EG(current_execute_data);
  zend_function* function = ex == nullptr ? nullptr : ex->function_state.function;
  if (function == nullptr) {
    RETVAL_NULL();
    return;
  }
  std::string name = function->common.function_name;
  zend_class_entry* scope = function->common.scope;
  // The scope is the class that declares the method, not the object's class, so a script class
  // that extends mysqli still finds "mysqli::query".
  if (scope != nullptr) name = std::string(scope->name) + "::" + name;
  FakeFunction row;
  {
    Registry& r = Fakes();
    MutexLock lock(r.mu);
    auto it = r.rows.find(Lower(name));
    if (it == r.rows.end()) {
      zend_error(E_WARNING, "%s(): fake without a row", name.c_str());
      RETVAL_NULL();
      return;
    }
    // Copied so that the lock is free for the rest of the call: ResourceType takes it again, and
    // the engine may run other code meanwhile.
    row = it->second;
  }

  FakeCall call;
  call.name = Shown(row);
  std::vector<zval**> args(static_cast<size_t>(ht > 0 ? ht : 0));
  if (ht > 0 && zend_get_parameters_array_ex(ht, args.data()) == SUCCESS) {
    // Converted at once, so the record does not depend on values the script may change or free
    // later.
    for (zval** arg : args) call.args.push_back(ZvalToJson(*arg, 0));
  } else {
    // Emptied so that the look at args[0] further down cannot read a pointer that was not filled
    // in.
    args.clear();
  }
  zend_class_entry* this_ce = this_ptr == nullptr ? nullptr : zend_get_class_entry(this_ptr);
  if (this_ce != nullptr) {
    // The object's own class, which may be a subclass of the one in the recorded name.
    call.this_class = this_ce->name;
    call.this_handle = Z_OBJ_HANDLE_P(this_ptr);
  }
  // A copy, because `call` is moved into the list below while ReturnResource still needs the
  // arguments for its key.
  Json call_args = call.args;

  AdvanceFakeClock(row.duration_ms);

  std::optional<FakeFailure> failure = TakeFailure(Lower(call.name));
  const bool answered = failure.has_value() && failure->answer.has_value();
  // A failure that carries an answer only replaces the result, so the call does not count as
  // failed.
  call.failed = failure.has_value() && !answered;
  // Recorded before the fatal error below, which normally does not return here. The call would
  // otherwise be missing from the list.
  tl_calls.push_back(std::move(call));
  if (failure.has_value() && !failure->fatal.empty()) {
    zend_error(E_ERROR, "%s", failure->fatal.c_str());
  }

  // With a failure armed for the error function itself, the code goes on to the failure's answer
  // or false instead.
  if (row.answers_error && !failure.has_value()) {
    auto it = Drivers().errors.find(row.channel);
    ErrorValue(return_value, it == Drivers().errors.end() ? nullptr : &it->second, row.error_form);
    return;
  }
  // Error functions are left out, so reading an error does not clear it and a second read gives
  // the same.
  if (!row.channel.empty() && !row.answers_error) {
    zval* object = this_ce != nullptr ? this_ptr : nullptr;
    // For the function forms the object is the first argument, such as the link of
    // mysqli_query($link, $sql).
    if (object == nullptr && !args.empty() && Z_TYPE_PP(args[0]) == IS_OBJECT) object = *args[0];
    SetChannelError(row, failure.has_value() ? failure->error : std::nullopt, object);
  }

  if (answered) {
    zval* z = JsonToZval(*failure->answer, 0);
    *return_value = *z;  // the result takes over the value's contents
    // Frees only the outer zval, as its contents now belong to return_value. INIT_PZVAL then
    // resets the reference count that was copied along.
    efree(z);
    INIT_PZVAL(return_value);
    return;
  }
  if (failure.has_value()) {
    // Properties of a failure apply to methods only, and are set before the exception so that a
    // catch block can read them.
    if (this_ce != nullptr) {
      for (const auto& [property, value] : failure->properties) {
        zval* z = JsonToZval(value, 0);
        zend_update_property(this_ce, this_ptr, property.c_str(), static_cast<int>(property.size()),
                             z);
        zval_ptr_dtor(&z);
      }
    }
    // Set before a possible exception, so the result is also defined when the class is not found.
    RETVAL_FALSE;
    if (!failure->throw_class.empty()) {
      zend_class_entry* ce = zend_fetch_class(failure->throw_class.c_str(),
                                              static_cast<uint>(failure->throw_class.size()), 0);
      if (ce == nullptr) {
        zend_error(E_WARNING, "%s(): no class %s", name.c_str(), failure->throw_class.c_str());
        return;
      }
      zend_throw_exception(ce, failure->message.c_str(), failure->code);
    }
    return;
  }

  switch (row.returns) {
    case FakeReturn::kResource:
      ReturnResource(row, call_args, return_value);
      return;
    case FakeReturn::kObject: {
      zend_class_entry* ce =
          zend_fetch_class(row.type.c_str(), static_cast<uint>(row.type.size()), 0);
      // Creates the object with its default properties and runs no constructor, so no second fake
      // call is recorded.
      if (ce == nullptr || object_init_ex(return_value, ce) != SUCCESS) {
        zend_error(E_WARNING, "%s(): no class %s", name.c_str(), row.type.c_str());
        RETVAL_NULL();
      }
      return;
    }
    case FakeReturn::kBool:
      // A value that is not a boolean gives false.
      RETVAL_BOOL(row.value.is_boolean() && row.value.get<bool>());
      return;
    case FakeReturn::kLong:
    case FakeReturn::kString:
    case FakeReturn::kArray: {
      zval* z = JsonToZval(row.value, 0);
      *return_value = *z;  // the result takes over the value's contents
      efree(z);
      INIT_PZVAL(return_value);
      return;
    }
    case FakeReturn::kNull:
      RETVAL_NULL();
      return;
  }
}

}  // namespace

// Holds what the engine points at for as long as the modules are registered, together with the
// lists Release needs to undo only this table's work.
struct FakeModules::State {
  std::vector<zend_module_entry*> modules;
  std::vector<std::string> keys;     // rows this table added
  std::vector<AddedMethod> methods;  // methods this table put into classes
  std::vector<std::unique_ptr<zend_function_entry[]>> functions;
  // Each string has its own heap block. If the strings lay directly in the vector, its growth
  // could move short texts and leave the engine with stale name pointers.
  std::vector<std::unique_ptr<std::string>> names;
  std::vector<std::unique_ptr<zend_module_entry>> entries;
};

FakeModules::FakeModules(std::vector<FakeModuleSpec> specs) : state_(std::make_unique<State>()) {
  try {
    Register(specs);
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the part already registered is
    // undone here.
    Release();
    throw;
  }
}

void FakeModules::Register(const std::vector<FakeModuleSpec>& specs) {
  Registry& r = Fakes();
  for (const FakeModuleSpec& spec : specs) {
    // A spec that is not loaded is skipped whole, and its rows are not even checked.
    if (!spec.load) continue;
    std::vector<const FakeFunction*> globals;
    std::map<std::string, std::vector<std::string>> methods;  // class -> method names
    {
      // An exception thrown in this block gives the lock back on its way out, which Release relies
      // on, as it takes the same lock.
      MutexLock lock(r.mu);
      for (const FakeFunction& f : spec.functions) {
        if (f.name.empty()) throw HostError("fake module " + spec.name + ": a row without a name");
        if ((f.returns == FakeReturn::kResource || f.returns == FakeReturn::kObject) &&
            f.type.empty()) {
          throw HostError("fake " + Shown(f) + ": a resource or object return without a type");
        }
        if (f.answers_error && f.channel.empty()) {
          throw HostError("fake " + Shown(f) + ": an error function without a channel");
        }
        if (f.same_link && f.returns != FakeReturn::kResource) {
          throw HostError("fake " + Shown(f) + ": the same link of a call that gives no resource");
        }
        std::string key = Lower(Shown(f));
        // emplace keeps the existing row. Names that differ only in case collide, and so do rows
        // of another table that is still alive.
        if (!r.rows.emplace(key, f).second) {
          throw HostError("fake " + Shown(f) + " is declared twice");
        }
        // Recorded only after the insertion worked, so Release cannot erase a row that belongs to
        // another table.
        state_->keys.push_back(key);
        if (f.class_name.empty()) {
          // Points into the caller's spec, which stays alive and unchanged until Register returns.
          globals.push_back(&f);
        } else {
          methods[f.class_name].push_back(f.name);
        }
      }
      for (const auto& [class_name, names] : methods) {
        DeclareClass(r, class_name, names, &state_->methods);
      }
      for (const FakeClass& fake : spec.classes) {
        if (fake.name.empty())
          throw HostError("fake module " + spec.name + ": a class without a name");
        // The class may have just been declared through its methods. The empty list then only
        // fetches it for its properties.
        DeclareProperties(DeclareClass(r, fake.name, {}, &state_->methods), fake);
      }
    }
    auto rows = std::make_unique<zend_function_entry[]>(globals.size() + 1);
    for (size_t i = 0; i < globals.size(); i++) {
      state_->names.push_back(std::make_unique<std::string>(globals[i]->name));
      rows[i] = zend_function_entry{};
      rows[i].fname = state_->names.back()->c_str();
      rows[i].handler = FakeHandler;
    }
    // The engine stops reading the functions at this empty entry. A module with methods only, such
    // as pdo, has nothing else.
    rows[globals.size()] = zend_function_entry{};
    state_->names.push_back(std::make_unique<std::string>(spec.name));
    auto entry = std::make_unique<zend_module_entry>();
    *entry = zend_module_entry{};
    entry->size = sizeof(zend_module_entry);
    entry->zend_api = ZEND_MODULE_API_NO;
    entry->zend_debug = ZEND_DEBUG;
    entry->zts = USING_ZTS;
    entry->name = state_->names.back()->c_str();
    entry->functions = rows.get();
    entry->version = "fake";
    entry->build_id = ZEND_MODULE_BUILD_ID;
    std::string error = engine::RegisterModule(entry.get());
    // The module is not in the list yet, so Release will not unregister one that was refused.
    if (!error.empty()) throw HostError("fake module " + spec.name + ": " + error);
    state_->modules.push_back(entry.get());
    state_->functions.push_back(std::move(rows));
    // Moving the owners does not move the objects, so the pointers given to the engine stay good.
    state_->entries.push_back(std::move(entry));
  }
}

FakeModules::~FakeModules() { Release(); }

void FakeModules::Release() {
  // Modules go first, while their rows still exist, so no function is left callable without a row.
  for (zend_module_entry* module : state_->modules) engine::UnregisterModule(module);
  Registry& r = Fakes();
  MutexLock lock(r.mu);
  for (const std::string& key : state_->keys) r.rows.erase(key);
  // The classes stay (the engine never removes one) without this table's methods, so a class of
  // a module left out by a later table has none of them.
  for (const AddedMethod& m : state_->methods) {
    zend_hash_del(&m.ce->function_table, m.key.c_str(), static_cast<uint>(m.key.size() + 1));
  }
  // With the lists empty a second call has nothing to undo. The names and entries stay until the
  // state is destroyed.
  state_->modules.clear();
  state_->keys.clear();
  state_->methods.clear();
}

const std::vector<zend_module_entry*>& FakeModules::modules() const { return state_->modules; }

void FailNextFakeCall(const std::string& name, FakeFailure failure) {
  // The name is not checked against the rows: a misspelled one simply stays in the list. Methods
  // are armed as "PDO::__construct", in any case.
  tl_failures.push_back({Lower(name), std::move(failure)});
}

void FailNextFakeCall(const std::string& name,
                      std::vector<std::pair<std::string, Json>> properties) {
  FakeFailure failure;
  // Nothing else is set, so the call returns false, writes these properties to its object and
  // clears the channel's last error.
  failure.properties = std::move(properties);
  FailNextFakeCall(name, std::move(failure));
}

std::vector<FakeCall> TakeFakeCalls() {
  std::vector<FakeCall> out;
  // Leaves the thread's list empty, so each call is handed out once, in the order the calls were
  // made.
  out.swap(tl_calls);
  return out;
}

void ResetFakeCalls() {
  tl_calls.clear();
  tl_failures.clear();
  // Drops the shared links too, so the next connect makes a new resource even within the same
  // request.
  tl_drivers = DriverState{};
}

}  // namespace tarvek::host
