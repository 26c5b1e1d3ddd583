// Thread-safe resource management: resource ids and each engine thread's storage for them,
// and the accessors of the thread's executor, server and core globals.
//
// Storage for an id is made on the calling thread only: at attach for every id allocated
// before, at ts_allocate_id for the allocating thread, and on first use for a thread that was
// attached before the id existed. So no thread ever writes another thread's storage.
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/base/mutex.h"
#include "common/base/no_destructor.h"
#include "engine_internal.h"
#include "php.h"

namespace tarvek::engine::internal {
namespace {

// What is needed to build and tear down one id's storage on any thread. The entry for id n sits at
// index n - 1 of the registry, so ids start at 1. Entries are marked retired rather than erased,
// which keeps later ids at their index.
struct ResourceType {
  size_t size;
  ts_allocate_ctor ctor;
  ts_allocate_dtor dtor;
  bool retired;
};

struct ResourceRegistry {
  Mutex mu;
  std::vector<ResourceType> types GUARDED_BY(mu);
};

// Built on first call, so modules may register ids during static initialisation, and never
// destroyed, so threads still ending at process exit can look up their destructors.
ResourceRegistry& Registry() {
  static NoDestructor<ResourceRegistry> registry;
  return *registry;
}

thread_local ThreadState* current_thread = nullptr;
thread_local std::unique_ptr<ThreadState> owned_thread;

// Returns a copy, so callers can run constructors and destructors after the lock is gone, and a
// push_back that moves the vector cannot invalidate what they hold.
ResourceType TypeOf(ts_rsrc_id id) {
  ResourceRegistry& r = Registry();
  MutexLock lock(r.mu);
  if (id < 1 || static_cast<size_t>(id) > r.types.size()) {
    Fatal("ts_resource: unknown resource id %d", id);
  }
  return r.types[static_cast<size_t>(id) - 1];
}

void* Create(ThreadState* t, ts_rsrc_id id) {
  ResourceType type = TypeOf(id);
  if (type.retired) Fatal("ts_resource: resource id %d was freed", id);
  size_t index = static_cast<size_t>(id) - 1;
  if (t->resources.size() <= index) t->resources.resize(index + 1, nullptr);
  // Zero-filled, so a type without a constructor starts from zeros. A size of 0 asks for one byte,
  // because calloc(1, 0) may return null and would look like exhausted memory.
  void* storage = std::calloc(1, type.size == 0 ? 1 : type.size);
  if (storage == nullptr) Fatal("ts_resource: out of memory");
  // Stored before the constructor runs, so a constructor that calls ts_resource for its own id
  // gets this block instead of entering Create again.
  t->resources[index] = storage;
  if (type.ctor != nullptr) type.ctor(storage);
  return storage;
}

}  // namespace

ThreadState* CurrentOrNull() { return current_thread; }

ThreadState* Current() {
  if (current_thread == nullptr) Fatal("engine called from a thread that is not attached");
  return current_thread;
}

// Takes ownership for the calling thread; a state it already owned is destroyed by the assignment.
ThreadState* AdoptCurrent(std::unique_ptr<ThreadState> state) {
  owned_thread = std::move(state);
  current_thread = owned_thread.get();
  return current_thread;
}

// Hands ownership back to the caller. From here on Current() is fatal on this thread until another
// AdoptCurrent.
std::unique_ptr<ThreadState> ReleaseCurrent() {
  current_thread = nullptr;
  return std::move(owned_thread);
}

void CreateAllResources(ThreadState* t) {
  size_t count;
  {
    ResourceRegistry& r = Registry();
    // Held only for the count, because TypeOf and Create take the same lock below. Ids added after
    // this point are made on first use.
    MutexLock lock(r.mu);
    count = r.types.size();
  }
  for (size_t i = 0; i < count; i++) {
    auto id = static_cast<ts_rsrc_id>(i + 1);
    if (!TypeOf(id).retired) Create(t, id);
  }
}

void DestroyAllResources(ThreadState* t) {
  // Runs from the highest id down, so a resource is destroyed before those registered earlier,
  // which it may rely on.
  for (size_t i = t->resources.size(); i-- > 0;) {
    void* storage = t->resources[i];
    if (storage == nullptr) continue;
    // Retired ids are still looked up here, since storage made before ts_free_id needs its
    // destructor.
    ResourceType type = TypeOf(static_cast<ts_rsrc_id>(i + 1));
    // The slot is still filled during the destructor, so it can reach its own storage through
    // ts_resource.
    if (type.dtor != nullptr) type.dtor(storage);
    std::free(storage);
    t->resources[i] = nullptr;
  }
  t->resources.clear();
}

}  // namespace tarvek::engine::internal

using tarvek::engine::internal::Current;

extern "C" {

ts_rsrc_id ts_allocate_id(ts_rsrc_id* rsrc_id, size_t size, ts_allocate_ctor ctor,
                          ts_allocate_dtor dtor) {
  ts_rsrc_id id;
  {
    auto& r = tarvek::engine::internal::Registry();
    tarvek::MutexLock lock(r.mu);
    r.types.push_back({size, ctor, dtor, false});
    id = static_cast<ts_rsrc_id>(r.types.size());
  }
  *rsrc_id = id;
  // The id has been written to *rsrc_id and the lock released by now: the constructor may read the
  // id, and Create locks the registry itself. Without an attached thread, only the registration
  // happens.
  if (auto* t = tarvek::engine::internal::CurrentOrNull(); t != nullptr) {
    tarvek::engine::internal::Create(t, id);
  }
  return id;
}

// Blocks new storage for the id but frees none: threads that have it keep using it until
// DestroyAllResources. An unknown id is ignored.
void ts_free_id(ts_rsrc_id id) {
  auto& r = tarvek::engine::internal::Registry();
  tarvek::MutexLock lock(r.mu);
  if (id < 1 || static_cast<size_t>(id) > r.types.size()) return;
  r.types[static_cast<size_t>(id) - 1].retired = true;
}

void* ts_resource(ts_rsrc_id id) {
  auto* t = Current();
  size_t index = static_cast<size_t>(id) - 1;
  // The common path takes no lock, as the vector belongs to this thread. For id 0 the index wraps
  // round, hence the test of id first; Create then reports the bad id.
  if (id >= 1 && index < t->resources.size() && t->resources[index] != nullptr) {
    return t->resources[index];
  }
  return tarvek::engine::internal::Create(t, id);
}

zend_executor_globals* tvk_executor_globals(void) { return &Current()->eg; }
sapi_globals_struct* tvk_sapi_globals(void) { return &Current()->sg; }
php_core_globals* tvk_core_globals(void) { return &Current()->pg; }

}  // extern "C"
