// Classes, the per-request object store and the per-request resource list.
//
// Classes and resource types are process-wide: registered once (at module start), kept for the
// life of the process and read by every thread. Objects and resources belong to the calling
// thread's request: handles and numbers start at 1 in each request, and request end releases
// them (objects with their properties; resources through their type's destructor). Values of
// either kind are plain numbers in a zval: copying or destroying such a value does not touch
// the object or the resource.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "common/base/mutex.h"
#include "common/base/no_destructor.h"
#include "engine_internal.h"
#include "php.h"

namespace tarvek::engine {
namespace {

using internal::Current;
using internal::Fatal;
using internal::ThreadState;

// Registers classes, default property values and resource types under one mutex, and keeps the
// calling thread's objects and resources in lists indexed by number minus one. Registering a class
// raises a generation counter; SyncClasses compares it with the thread's own copy and refreshes
// that thread's class table, which zend_fetch_class then searches. Creating an object copies the
// defaults of its class and parents into a new hash table, which property reads and updates reach
// through FindObject. A resource type must be registered before a resource of it is inserted,
// since an unknown type stops the process.
struct ResourceType {
  rsrc_dtor_func_t dtor;
  std::string name;
};

struct ClassRegistry {
  Mutex mu;
  std::vector<zend_class_entry*> classes GUARDED_BY(mu);
  // A deque, so that a type's name never moves once registered.
  std::deque<ResourceType> resource_types GUARDED_BY(mu);
  // Raised under mu when a class is added, but read without the lock, so a thread that is up to
  // date pays for one atomic load. Registering a resource type does not change it, because threads
  // keep no copy of those.
  std::atomic<uint64_t> generation{1};
};

ClassRegistry& Registry() {
  // Built on the first call and not destroyed at process exit, so threads still running at that
  // point can go on using it.
  static NoDestructor<ClassRegistry> registry;
  return *registry;
}

// Default property values are the engine's own (malloc) and never shared with a request.
void FreePersistentZval(void* element) {
  // The table's data is a zval pointer, so element is the address of a zval*, one level above the
  // zval itself.
  zval* z = *static_cast<zval**>(element);
  if (Z_TYPE_P(z) == IS_STRING) std::free(Z_STRVAL_P(z));
  std::free(z);
}

// calloc leaves the type at zero, which is IS_NULL, and INIT_PZVAL sets only the reference count
// and flag. zend_declare_property_null relies on this and passes the zval on unchanged.
zval* NewPersistentZval() {
  auto* z = static_cast<zval*>(std::calloc(1, sizeof(zval)));
  if (z == nullptr) Fatal("out of memory");
  INIT_PZVAL(z);
  return z;
}

// Takes ownership of value even on failure: for a null class, a null name or a negative length it
// is freed here, so callers must not touch it afterwards. No lock covers the defaults table, so
// declarations must be finished before other threads create objects of the class.
int DeclareProperty(zend_class_entry* ce, const char* name, int name_length, zval* value) {
  if (ce == nullptr || name == nullptr || name_length < 0) {
    FreePersistentZval(&value);
    return FAILURE;
  }
  // The stored key length counts the closing NUL: "foo" with name_length 3 is stored with length
  // 4. The read and update functions count the same way, or they would miss the entry.
  std::string key(name, static_cast<size_t>(name_length));
  return zend_hash_update(&ce->default_properties, key.c_str(), static_cast<uint>(key.size() + 1),
                          &value, sizeof(zval*), nullptr);
}

// Yields null for a non-object, for handle 0 or one past the end, and for a slot whose properties
// are already released. A handle kept beyond its request may match an unrelated object, because
// numbering starts again.
ThreadState::ObjectSlot* FindObject(const zval* object) {
  if (object == nullptr || Z_TYPE_P(object) != IS_OBJECT) return nullptr;
  ThreadState* t = Current();
  zend_object_handle handle = Z_OBJ_HANDLE_P(object);
  if (handle == 0 || handle > t->objects.size()) return nullptr;
  ThreadState::ObjectSlot* slot = &t->objects[handle - 1];
  return slot->properties == nullptr ? nullptr : slot;
}

zval* UninitializedZval() {
  zend_executor_globals* eg = &Current()->eg;
  // The thread has one such zval, reset on each call so that a change made through an earlier
  // result does not show up in the next one.
  INIT_ZVAL(eg->uninitialized_zval);
  eg->uninitialized_zval_ptr = &eg->uninitialized_zval;
  return eg->uninitialized_zval_ptr;
}

zend_rsrc_list_entry* FindResource(int id) {
  ThreadState* t = Current();
  if (id <= 0 || static_cast<size_t>(id) > t->rsrc_list.size()) return nullptr;
  zend_rsrc_list_entry* entry = &t->rsrc_list[static_cast<size_t>(id) - 1];
  // Type numbers start at 1, which leaves 0 free to mark an entry that has been released.
  return entry->type == 0 ? nullptr : entry;
}

}  // namespace

namespace internal {

void SyncClasses(ThreadState* t) {
  ClassRegistry& r = Registry();
  // Read before the list is copied. If a class is added in between, the thread stores the older
  // number and merely syncs once more next time; reading it after the copy could record a class as
  // seen that was not.
  uint64_t generation = r.generation.load(std::memory_order_acquire);
  if (t->classes_generation == generation) return;
  MutexLock lock(r.mu);
  for (zend_class_entry* ce : r.classes) {
    std::string key = LowerAscii(std::string_view(ce->name, ce->name_length));
    // An update, so of two classes whose names differ only in case the one registered later wins.
    zend_hash_update(&t->class_table, key.c_str(), static_cast<uint>(key.size() + 1), &ce,
                     sizeof(ce), nullptr);
  }
  t->classes_generation = generation;
}

void ReleaseObjectsAndResources(ThreadState* t) {
  for (ThreadState::ObjectSlot& slot : t->objects) {
    if (slot.properties == nullptr) continue;
    zend_hash_destroy(slot.properties);
    FREE_HASHTABLE(slot.properties);
    slot.properties = nullptr;
  }
  t->objects.clear();
  // A destructor may itself look at the list; entries are released one by one in order.
  for (size_t i = 0; i < t->rsrc_list.size(); i++) {
    // Worked on as a copy, since a destructor that inserts a resource can make the list reallocate
    // and leave a reference dangling.
    zend_rsrc_list_entry entry = t->rsrc_list[i];
    if (entry.type == 0) continue;
    rsrc_dtor_func_t dtor = nullptr;
    {
      // The lock covers only the lookup of the destructor. Were it held during the call, a
      // destructor using zend_list_insert or zend_rsrc_list_get_rsrc_type would lock the same
      // mutex again.
      ClassRegistry& r = Registry();
      MutexLock lock(r.mu);
      dtor = r.resource_types[static_cast<size_t>(entry.type) - 1].dtor;
    }
    if (dtor != nullptr) dtor(&entry);
    // Cleared only after the destructor returns, so the destructor can still find its own entry,
    // while those of later entries see it as gone.
    t->rsrc_list[i].type = 0;
  }
  t->rsrc_list.clear();
}

}  // namespace internal
}  // namespace tarvek::engine

using tarvek::engine::internal::Current;
using tarvek::engine::internal::ThreadState;

extern "C" {

zend_class_entry* zend_register_internal_class_ex(zend_class_entry* class_entry,
                                                  zend_class_entry* parent_ce,
                                                  const char* parent_name) {
  (void)parent_name;
  // The caller's entry serves only as a template: the name is duplicated, but the function array
  // and its strings are used in place and must outlive the class.
  auto* ce = static_cast<zend_class_entry*>(std::calloc(1, sizeof(zend_class_entry)));
  if (ce == nullptr) tarvek::engine::internal::Fatal("out of memory");
  ce->type = ZEND_INTERNAL_CLASS;
  ce->name = strdup(class_entry->name);
  ce->name_length = class_entry->name_length;
  ce->parent = parent_ce;
  ce->builtin_functions = class_entry->builtin_functions;
  zend_hash_init(&ce->function_table, 8, nullptr, nullptr, 1);
  zend_hash_init(&ce->default_properties, 8, nullptr, tarvek::engine::FreePersistentZval, 1);
  for (const zend_function_entry* fe = ce->builtin_functions; fe != nullptr && fe->fname != nullptr;
       fe++) {
    zend_function function{};
    zend_internal_function& f = function.internal_function;
    f.type = ZEND_INTERNAL_FUNCTION;
    f.function_name = fe->fname;
    f.scope = ce;
    f.num_args = fe->num_args;
    if (fe->arg_info != nullptr) {
      // Row 0 of the argument information describes the function itself and carries the required
      // count in class_name_len; the real arguments begin at row 1.
      f.required_num_args = fe->arg_info[0].class_name_len;
      f.arg_info = const_cast<zend_arg_info*>(fe->arg_info + 1);
    }
    f.handler = fe->handler;
    std::string key = tarvek::engine::internal::LowerAscii(fe->fname);
    zend_hash_update(&ce->function_table, key.c_str(), static_cast<uint>(key.size() + 1), &function,
                     sizeof(function), nullptr);
  }
  tarvek::engine::ClassRegistry& r = tarvek::engine::Registry();
  {
    // Published only once the function table is filled, so no other thread can fetch a class that
    // lacks some of its methods.
    tarvek::MutexLock lock(r.mu);
    r.classes.push_back(ce);
    r.generation.fetch_add(1, std::memory_order_acq_rel);
  }
  // Lets an attached caller fetch the class at once. Other threads pick it up at their next sync.
  if (ThreadState* t = tarvek::engine::internal::CurrentOrNull(); t != nullptr) {
    tarvek::engine::internal::SyncClasses(t);
  }
  return ce;
}

zend_class_entry* zend_register_internal_class(zend_class_entry* class_entry) {
  return zend_register_internal_class_ex(class_entry, nullptr, nullptr);
}

int zend_declare_property_null(zend_class_entry* ce, const char* name, int name_length,
                               int access_type) {
  (void)access_type;
  return tarvek::engine::DeclareProperty(ce, name, name_length,
                                         tarvek::engine::NewPersistentZval());
}

int zend_declare_property_long(zend_class_entry* ce, const char* name, int name_length, long value,
                               int access_type) {
  (void)access_type;
  zval* z = tarvek::engine::NewPersistentZval();
  ZVAL_LONG(z, value);
  return tarvek::engine::DeclareProperty(ce, name, name_length, z);
}

int zend_declare_property_string(zend_class_entry* ce, const char* name, int name_length,
                                 const char* value, int access_type) {
  (void)access_type;
  zval* z = tarvek::engine::NewPersistentZval();
  // Allocated with strdup because FreePersistentZval releases it with free; a null value becomes
  // an empty string.
  Z_STRVAL_P(z) = strdup(value == nullptr ? "" : value);
  Z_STRLEN_P(z) = static_cast<int>(std::strlen(Z_STRVAL_P(z)));
  Z_TYPE_P(z) = IS_STRING;
  return tarvek::engine::DeclareProperty(ce, name, name_length, z);
}

zend_class_entry* zend_fetch_class(const char* class_name, uint class_name_len, int fetch_type) {
  (void)fetch_type;
  ThreadState* t = Current();
  // Syncing first makes a class found even when another thread registered it after this thread's
  // last sync.
  tarvek::engine::internal::SyncClasses(t);
  std::string key =
      tarvek::engine::internal::LowerAscii(std::string_view(class_name, class_name_len));
  void* data;
  if (zend_hash_find(&t->class_table, key.c_str(), static_cast<uint>(key.size() + 1), &data) ==
      FAILURE) {
    return nullptr;
  }
  return *static_cast<zend_class_entry**>(data);
}

int object_init_ex(zval* arg, zend_class_entry* class_type) {
  if (arg == nullptr || class_type == nullptr) return FAILURE;
  ThreadState* t = Current();
  HashTable* properties;
  ALLOC_HASHTABLE(properties);
  // The table owns one reference to each property, which ZVAL_PTR_DTOR drops when an entry is
  // replaced or the table is destroyed.
  zend_hash_init(properties, 8, nullptr, ZVAL_PTR_DTOR, 0);
  // Walks from the class up to its ancestors and keeps the first value met. If the child declares
  // a=1 and the parent a=2 and b=3, the object gets a=1 and b=3.
  for (zend_class_entry* ce = class_type; ce != nullptr; ce = ce->parent) {
    for (Bucket* p = ce->default_properties.pListHead; p != nullptr; p = p->pListNext) {
      if (zend_hash_exists(properties, p->arKey, p->nKeyLength)) continue;  // the child's own
      zval* copy;
      ALLOC_ZVAL(copy);
      *copy = **static_cast<zval**>(p->pData);
      // The plain struct copy still points at the default's malloc string. zval_copy_ctor
      // duplicates it, so releasing the property cannot free the class's own default; INIT_PZVAL
      // then starts the copy at one reference.
      zval_copy_ctor(copy);
      INIT_PZVAL(copy);
      zend_hash_update(properties, p->arKey, p->nKeyLength, &copy, sizeof(zval*), nullptr);
    }
  }
  t->objects.push_back(ThreadState::ObjectSlot{class_type, properties});
  Z_TYPE_P(arg) = IS_OBJECT;
  // Taken after the push, so the first object gets handle 1 and sits at index 0. Whatever arg held
  // before is overwritten, not released.
  Z_OBJ_HANDLE_P(arg) = static_cast<zend_object_handle>(t->objects.size());
  Z_OBJ_HT_P(arg) = nullptr;
  return SUCCESS;
}

zend_class_entry* zend_get_class_entry(const zval* zobject) {
  ThreadState::ObjectSlot* slot = tarvek::engine::FindObject(zobject);
  return slot == nullptr ? nullptr : slot->ce;
}

HashTable* zend_std_get_properties(zval* object) {
  ThreadState::ObjectSlot* slot = tarvek::engine::FindObject(object);
  return slot == nullptr ? nullptr : slot->properties;
}

// The result is borrowed: either the zval stored in the object or the thread's shared null one, so
// the caller must not release it. A negative name_length is treated as an empty name.
zval* zend_read_property(zend_class_entry* scope, zval* object, const char* name, int name_length,
                         zend_bool silent) {
  (void)scope;
  ThreadState::ObjectSlot* slot = tarvek::engine::FindObject(object);
  if (slot == nullptr) {
    if (!silent) zend_error(E_NOTICE, "Trying to get property of non-object");
    return tarvek::engine::UninitializedZval();
  }
  std::string key(name, static_cast<size_t>(name_length < 0 ? 0 : name_length));
  void* data;
  if (zend_hash_find(slot->properties, key.c_str(), static_cast<uint>(key.size() + 1), &data) ==
      SUCCESS) {
    return *static_cast<zval**>(data);
  }
  if (!silent) zend_error(E_NOTICE, "Undefined property: %s::$%s", slot->ce->name, key.c_str());
  return tarvek::engine::UninitializedZval();
}

void zend_update_property(zend_class_entry* scope, zval* object, const char* name, int name_length,
                          zval* value) {
  (void)scope;
  ThreadState::ObjectSlot* slot = tarvek::engine::FindObject(object);
  if (slot == nullptr || value == nullptr) return;
  std::string key(name, static_cast<size_t>(name_length < 0 ? 0 : name_length));
  // The table takes its own reference and the caller keeps its one; the zval is shared, not
  // copied. Adding first also matters when value is already the stored zval: its count goes 1 to 2
  // and back to 1 on replacement, instead of reaching 0.
  Z_ADDREF_P(value);
  zend_hash_update(slot->properties, key.c_str(), static_cast<uint>(key.size() + 1), &value,
                   sizeof(zval*), nullptr);
}

void zend_update_property_null(zend_class_entry* scope, zval* object, const char* name,
                               int name_length) {
  zval* z;
  ALLOC_INIT_ZVAL(z);
  zend_update_property(scope, object, name, name_length, z);
  // Drops the creator's reference. After a successful update the count goes from 2 to 1 and the
  // object is sole owner; if object was not valid, it goes from 1 to 0 and the zval is freed. The
  // long and string variants work the same way.
  zval_ptr_dtor(&z);
}

void zend_update_property_long(zend_class_entry* scope, zval* object, const char* name,
                               int name_length, long value) {
  zval* z;
  MAKE_STD_ZVAL(z);
  ZVAL_LONG(z, value);
  zend_update_property(scope, object, name, name_length, z);
  zval_ptr_dtor(&z);
}

void zend_update_property_string(zend_class_entry* scope, zval* object, const char* name,
                                 int name_length, const char* value) {
  zval* z;
  MAKE_STD_ZVAL(z);
  ZVAL_STRING(z, value == nullptr ? "" : value, 1);
  zend_update_property(scope, object, name, name_length, z);
  zval_ptr_dtor(&z);
}

int zend_register_list_destructors_ex(rsrc_dtor_func_t ld, rsrc_dtor_func_t pld,
                                      const char* type_name, int module_number) {
  (void)pld;
  (void)module_number;
  tarvek::engine::ClassRegistry& r = tarvek::engine::Registry();
  tarvek::MutexLock lock(r.mu);
  r.resource_types.push_back({ld, type_name == nullptr ? "" : type_name});
  // The size after the push is the type number, so the first is 1. It is read under the lock, as
  // another thread could otherwise add a type in between.
  return static_cast<int>(r.resource_types.size());
}

int zend_list_insert(void* ptr, int type) {
  {
    tarvek::engine::ClassRegistry& r = tarvek::engine::Registry();
    tarvek::MutexLock lock(r.mu);
    if (type <= 0 || static_cast<size_t>(type) > r.resource_types.size()) {
      tarvek::engine::internal::Fatal("zend_list_insert: unknown resource type %d", type);
    }
  }
  // The list belongs to this thread, so the lock is already released here.
  ThreadState* t = Current();
  t->rsrc_list.push_back(zend_rsrc_list_entry{ptr, type, 1});
  return static_cast<int>(t->rsrc_list.size());
}

// A resource may hold a null pointer, so a null result alone does not mean it is missing; a type
// of -1 does.
void* zend_list_find(int id, int* type) {
  zend_rsrc_list_entry* entry = tarvek::engine::FindResource(id);
  if (entry == nullptr) {
    if (type != nullptr) *type = -1;
    return nullptr;
  }
  if (type != nullptr) *type = entry->type;
  return entry->ptr;
}

const char* zend_rsrc_list_get_rsrc_type(int resource) {
  zend_rsrc_list_entry* entry = tarvek::engine::FindResource(resource);
  if (entry == nullptr) return nullptr;
  tarvek::engine::ClassRegistry& r = tarvek::engine::Registry();
  tarvek::MutexLock lock(r.mu);
  // Types are never removed, so the name stays valid after the lock.
  return r.resource_types[static_cast<size_t>(entry->type) - 1].name.c_str();
}

int zend_register_resource(zval* rsrc_result, void* rsrc_pointer, int rsrc_type) {
  int id = zend_list_insert(rsrc_pointer, rsrc_type);
  if (rsrc_result != nullptr) ZVAL_RESOURCE(rsrc_result, id);
  return id;
}

}  // extern "C"
