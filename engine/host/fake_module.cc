#include "fake_module.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

#include "common/base/mutex.h"
#include "common/base/no_destructor.h"
#include "engine/runtime.h"
#include "fake_clock.h"
#include "host_error.h"
#include "zval_json.h"

namespace tarvek::host {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Shown(const FakeFunction& f) {
  return f.class_name.empty() ? f.name : f.class_name + "::" + f.name;
}

// The rows of every live table by lower-cased shown name, and the process-wide classes and
// resource types the tables made (never removed, like every class of the engine).
struct Registry {
  Mutex mu;
  std::map<std::string, FakeFunction> rows GUARDED_BY(mu);
  std::map<std::string, zend_class_entry*> classes GUARDED_BY(mu);
  std::map<std::string, int> resource_types GUARDED_BY(mu);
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
thread_local std::deque<ArmedFailure> tl_failures;

char* PersistentName(const std::string& text) {
  char* copy = strdup(text.c_str());
  if (copy == nullptr) std::abort();
  return copy;
}

void FakeHandler(INTERNAL_FUNCTION_PARAMETERS);

// Adds the method to a class that exists already (declared by an earlier table).
void AddMethod(zend_class_entry* ce, const std::string& name) {
  std::string key = Lower(name);
  if (zend_hash_exists(&ce->function_table, key.c_str(), static_cast<uint>(key.size() + 1))) {
    return;
  }
  zend_function function{};
  zend_internal_function& f = function.internal_function;
  f.type = ZEND_INTERNAL_FUNCTION;
  f.function_name = PersistentName(name);
  f.scope = ce;
  f.handler = FakeHandler;
  zend_hash_add(&ce->function_table, key.c_str(), static_cast<uint>(key.size() + 1), &function,
                sizeof(function), nullptr);
}

// Registers the class with its methods, or adds the methods it lacks. Caller holds the lock.
void DeclareClass(Registry& r, const std::string& class_name,
                  const std::vector<std::string>& methods) REQUIRES(r.mu) {
  std::string key = Lower(class_name);
  auto it = r.classes.find(key);
  if (it != r.classes.end()) {
    for (const std::string& m : methods) AddMethod(it->second, m);
    return;
  }
  // The class keeps pointing at its method rows: they live as long as the process.
  auto* entries = static_cast<zend_function_entry*>(
      std::calloc(methods.size() + 1, sizeof(zend_function_entry)));
  if (entries == nullptr) std::abort();
  for (size_t i = 0; i < methods.size(); i++) {
    entries[i].fname = PersistentName(methods[i]);
    entries[i].handler = FakeHandler;
  }
  zend_class_entry tmp{};
  tmp.name = class_name.c_str();  // the engine keeps its own copy
  tmp.name_length = static_cast<zend_uint>(class_name.size());
  tmp.builtin_functions = entries;
  r.classes[key] = zend_register_internal_class(&tmp);
}

int ResourceType(const std::string& name) {
  Registry& r = Fakes();
  MutexLock lock(r.mu);
  auto it = r.resource_types.find(name);
  if (it != r.resource_types.end()) return it->second;
  int type = zend_register_list_destructors_ex(nullptr, nullptr, name.c_str(), 0);
  r.resource_types[name] = type;
  return type;
}

void FakeHandler(INTERNAL_FUNCTION_PARAMETERS) {
  zend_execute_data* ex = EG(current_execute_data);
  zend_function* function = ex == nullptr ? nullptr : ex->function_state.function;
  if (function == nullptr) {
    RETVAL_NULL();
    return;
  }
  std::string name = function->common.function_name;
  zend_class_entry* scope = function->common.scope;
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
    row = it->second;
  }

  FakeCall call;
  call.name = Shown(row);
  if (ht > 0) {
    std::vector<zval**> args(static_cast<size_t>(ht));
    if (zend_get_parameters_array_ex(ht, args.data()) == SUCCESS) {
      for (zval** arg : args) call.args.push_back(ZvalToJson(*arg, 0));
    }
  }
  zend_class_entry* this_ce = this_ptr == nullptr ? nullptr : zend_get_class_entry(this_ptr);
  if (this_ce != nullptr) {
    call.this_class = this_ce->name;
    call.this_handle = Z_OBJ_HANDLE_P(this_ptr);
  }

  AdvanceFakeClock(row.duration_ms);

  std::string key = Lower(call.name);
  for (auto it = tl_failures.begin(); it != tl_failures.end(); ++it) {
    if (it->key != key) continue;
    FakeFailure failure = std::move(it->failure);
    tl_failures.erase(it);
    call.failed = true;
    tl_calls.push_back(std::move(call));
    if (!failure.fatal.empty()) {
      zend_error(E_ERROR, "%s", failure.fatal.c_str());
    }
    if (this_ce != nullptr) {
      for (const auto& [property, value] : failure.properties) {
        zval* z = JsonToZval(value, 0);
        zend_update_property(this_ce, this_ptr, property.c_str(), static_cast<int>(property.size()),
                             z);
        zval_ptr_dtor(&z);
      }
    }
    RETVAL_FALSE;
    if (!failure.throw_class.empty()) {
      zend_class_entry* ce = zend_fetch_class(failure.throw_class.c_str(),
                                              static_cast<uint>(failure.throw_class.size()), 0);
      if (ce == nullptr) {
        zend_error(E_WARNING, "%s(): no class %s", name.c_str(), failure.throw_class.c_str());
        return;
      }
      zend_throw_exception(ce, failure.message.c_str(), failure.code);
    }
    return;
  }
  tl_calls.push_back(std::move(call));

  switch (row.returns) {
    case FakeReturn::kResource:
      zend_register_resource(return_value, &resource_marker, ResourceType(row.type));
      return;
    case FakeReturn::kObject: {
      zend_class_entry* ce =
          zend_fetch_class(row.type.c_str(), static_cast<uint>(row.type.size()), 0);
      if (ce == nullptr || object_init_ex(return_value, ce) != SUCCESS) {
        zend_error(E_WARNING, "%s(): no class %s", name.c_str(), row.type.c_str());
        RETVAL_NULL();
      }
      return;
    }
    case FakeReturn::kBool:
      RETVAL_BOOL(row.value.is_boolean() && row.value.get<bool>());
      return;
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

struct FakeModules::State {
  std::vector<zend_module_entry*> modules;
  std::vector<std::string> keys;  // rows this table added
  std::vector<std::unique_ptr<zend_function_entry[]>> functions;
  std::vector<std::unique_ptr<std::string>> names;
  std::vector<std::unique_ptr<zend_module_entry>> entries;
};

FakeModules::FakeModules(std::vector<FakeModuleSpec> specs) : state_(std::make_unique<State>()) {
  try {
    Register(specs);
  } catch (...) {
    Release();
    throw;
  }
}

void FakeModules::Register(const std::vector<FakeModuleSpec>& specs) {
  Registry& r = Fakes();
  for (const FakeModuleSpec& spec : specs) {
    if (!spec.load) continue;
    std::vector<const FakeFunction*> globals;
    std::map<std::string, std::vector<std::string>> methods;  // class -> method names
    {
      MutexLock lock(r.mu);
      for (const FakeFunction& f : spec.functions) {
        if (f.name.empty()) throw HostError("fake module " + spec.name + ": a row without a name");
        if ((f.returns == FakeReturn::kResource || f.returns == FakeReturn::kObject) &&
            f.type.empty()) {
          throw HostError("fake " + Shown(f) + ": a resource or object return without a type");
        }
        std::string key = Lower(Shown(f));
        if (!r.rows.emplace(key, f).second) {
          throw HostError("fake " + Shown(f) + " is declared twice");
        }
        state_->keys.push_back(key);
        if (f.class_name.empty()) {
          globals.push_back(&f);
        } else {
          methods[f.class_name].push_back(f.name);
        }
      }
      for (const auto& [class_name, names] : methods) DeclareClass(r, class_name, names);
    }
    auto rows = std::make_unique<zend_function_entry[]>(globals.size() + 1);
    for (size_t i = 0; i < globals.size(); i++) {
      state_->names.push_back(std::make_unique<std::string>(globals[i]->name));
      rows[i] = zend_function_entry{};
      rows[i].fname = state_->names.back()->c_str();
      rows[i].handler = FakeHandler;
    }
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
    if (!error.empty()) throw HostError("fake module " + spec.name + ": " + error);
    state_->modules.push_back(entry.get());
    state_->functions.push_back(std::move(rows));
    state_->entries.push_back(std::move(entry));
  }
}

FakeModules::~FakeModules() { Release(); }

void FakeModules::Release() {
  for (zend_module_entry* module : state_->modules) engine::UnregisterModule(module);
  Registry& r = Fakes();
  MutexLock lock(r.mu);
  for (const std::string& key : state_->keys) r.rows.erase(key);
  state_->modules.clear();
  state_->keys.clear();
}

const std::vector<zend_module_entry*>& FakeModules::modules() const { return state_->modules; }

void FailNextFakeCall(const std::string& name, FakeFailure failure) {
  tl_failures.push_back({Lower(name), std::move(failure)});
}

void FailNextFakeCall(const std::string& name,
                      std::vector<std::pair<std::string, Json>> properties) {
  FakeFailure failure;
  failure.properties = std::move(properties);
  FailNextFakeCall(name, std::move(failure));
}

std::vector<FakeCall> TakeFakeCalls() {
  std::vector<FakeCall> out;
  out.swap(tl_calls);
  return out;
}

void ResetFakeCalls() {
  tl_calls.clear();
  tl_failures.clear();
}

}  // namespace tarvek::host
