// Settings: the process-wide list of registered entries with their configured values, each
// thread's own copy of the entries (EG(ini_directives)) with its active values, the update
// handlers, the level check of run-time changes and their undoing at request end.
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "common/base/mutex.h"
#include "common/base/no_destructor.h"
#include "engine_internal.h"
#include "php.h"
#include "php_info.h"

namespace tarvek::engine {
namespace {

// Shared by the whole process, while each thread works on its own copies in `ini_directives`.
// `generation` moves under `mu` with each change of `entries`, so a thread can tell from one
// number that its copies are stale.
struct IniRegistry {
  Mutex mu;
  // Keyed by the setting's name without the NUL, unlike `name_length` in the entries, which counts
  // it.
  std::map<std::string, std::string> configuration GUARDED_BY(mu);
  // The registered entries in registration order, `value` being the configured value.
  std::vector<zend_ini_entry> entries GUARDED_BY(mu);
  // Every value text the entries ever pointed at; kept for the life of the process because a
  // thread's copy (and a module's text fields) may still point at one after an unregister.
  std::deque<std::string> texts GUARDED_BY(mu);
  // Starts at 1 while a thread reset by DestroyIniEntries holds 0, so that thread's next sync sees
  // a difference and builds its table.
  std::atomic<uint64_t> generation{1};
};

// Built on first use and not destroyed at process exit, so value texts that threads still point at
// stay valid until the end.
IniRegistry& Registry() {
  static NoDestructor<IniRegistry> registry;
  return *registry;
}

uint Length(const char* s) { return s == nullptr ? 0 : static_cast<uint>(std::strlen(s)); }

// Applies a value through the entry's handler; SUCCESS when there is no handler.
int Apply(zend_ini_entry* e, const char* value, int stage) {
  if (e->on_modify == nullptr) return SUCCESS;
  return e->on_modify(e, const_cast<char*>(value), Length(value), e->mh_arg1, e->mh_arg2,
                      e->mh_arg3, stage);
}

// `name_length` must count the NUL, as sizeof of a literal does, or the key won't match. The
// bucket check covers a thread whose table isn't set up yet; it finds nothing.
zend_ini_entry* FindEntry(internal::ThreadState* t, const char* name, uint name_length) {
  void* data;
  if (t->ini_directives.arBuckets == nullptr ||
      zend_hash_find(&t->ini_directives, name, name_length, &data) == FAILURE) {
    return nullptr;
  }
  return static_cast<zend_ini_entry*>(data);
}

// Reads a setting value as a boolean: "on", "yes", "true" in any case, else as a number.
bool ReadBool(const char* value) {
  if (value == nullptr) return false;
  if (strcasecmp(value, "true") == 0 || strcasecmp(value, "yes") == 0 ||
      strcasecmp(value, "on") == 0) {
    return true;
  }
  // atoi gives 0 for text without leading digits, so "off", "no" and "" read as false, while "2"
  // and "-1" read as true.
  return std::atoi(value) != 0;
}

// The entry table is static, so it holds the address of the resource id, and the id itself is read
// here at call time. ts_resource then gives the calling thread's globals, which is why applying a
// value reaches one thread only.
char* FieldOf(void* mh_arg1, void* mh_arg2) {
  auto* base = static_cast<char*>(ts_resource(*static_cast<ts_rsrc_id*>(mh_arg2)));
  return base + reinterpret_cast<size_t>(mh_arg1);
}

// A displayer gets `type` and picks the value itself. Without one, NULL and "" both show as "no
// value".
void PrintValue(zend_ini_entry* e, int type) {
  const char* value = (type == ZEND_INI_DISPLAY_ORIG && e->modified) ? e->orig_value : e->value;
  if (e->displayer != nullptr) {
    e->displayer(e, type);
  } else if (value != nullptr && value[0] != '\0') {
    PUTS(value);
  } else {
    PUTS("no value");
  }
}

}  // namespace

// Replaces the whole map. Values are looked up during registration only, so entries registered
// already keep the text they have.
void SetConfiguration(std::map<std::string, std::string> values) {
  IniRegistry& r = Registry();
  MutexLock lock(r.mu);
  r.configuration = std::move(values);
}

void SetConfigurationValue(const std::string& name, const std::string& value) {
  IniRegistry& r = Registry();
  MutexLock lock(r.mu);
  r.configuration[name] = value;
}

namespace internal {

// Brings a thread's table in step with the registry. With an unchanged generation it costs one
// atomic load and takes no lock.
void SyncIniEntries(ThreadState* t) {
  IniRegistry& r = Registry();
  uint64_t generation = r.generation.load(std::memory_order_acquire);
  if (t->ini_generation == generation) return;
  std::vector<zend_ini_entry> entries;
  {
    MutexLock lock(r.mu);
    entries = r.entries;
    // Read again under the lock: writers change the generation while holding it, so this number
    // belongs exactly to the entries just copied.
    generation = r.generation.load(std::memory_order_acquire);
  }
  // Both are zero for a table that was never set up or was cleared by DestroyIniEntries.
  if (t->ini_directives.arBuckets == nullptr && t->ini_directives.nTableSize == 0) {
    zend_hash_init(&t->ini_directives, 128, nullptr, nullptr, 1);
  }
  // Entries no longer registered leave the thread's table.
  std::vector<std::string> gone;
  // Names are collected first and deleted afterwards, because deleting during the walk would free
  // the bucket whose `pListNext` is needed next.
  for (Bucket* p = t->ini_directives.pListHead; p != nullptr; p = p->pListNext) {
    bool found = false;
    for (const zend_ini_entry& e : entries) {
      if (e.name_length == p->nKeyLength && std::memcmp(e.name, p->arKey, e.name_length) == 0) {
        found = true;
        break;
      }
    }
    if (!found) gone.emplace_back(p->arKey, p->nKeyLength);
  }
  for (const std::string& name : gone) {
    zend_hash_del(&t->ini_directives, name.data(), static_cast<uint>(name.size()));
  }
  // New entries join with their configured value, applied to this thread's fields.
  for (const zend_ini_entry& e : entries) {
    // An entry the thread already has is left alone, so a value changed at run time survives the
    // sync.
    if (FindEntry(t, e.name, e.name_length) != nullptr) continue;
    zend_ini_entry copy = e;
    void* stored;
    zend_hash_add(&t->ini_directives, e.name, e.name_length, &copy, sizeof(copy), &stored);
    // The handler gets the entry stored in the table, not the local copy, which is gone after this
    // iteration.
    Apply(static_cast<zend_ini_entry*>(stored), e.value, ZEND_INI_STAGE_STARTUP);
  }
  t->ini_generation = generation;
}

void DestroyIniEntries(ThreadState* t) {
  // Must come first: the table of modified entries holds pointers into `ini_directives`, which is
  // destroyed next.
  RestoreModifiedIniEntries(t);
  if (t->ini_directives.nTableSize != 0) zend_hash_destroy(&t->ini_directives);
  // Zeroing the table and the generation puts the thread back in its starting state, so a later
  // SyncIniEntries builds everything anew.
  std::memset(&t->ini_directives, 0, sizeof(HashTable));
  t->ini_generation = 0;
}

void RestoreModifiedIniEntries(ThreadState* t) {
  HashTable* modified = t->eg.modified_ini_directives;
  if (modified == nullptr) return;
  for (Bucket* p = modified->pListHead; p != nullptr; p = p->pListNext) {
    // The table stores pointers to entries, not entries, hence the double indirection.
    zend_ini_entry* e = *static_cast<zend_ini_entry**>(p->pData);
    // The handler runs before the efree, so a field filled by OnUpdateString already points at the
    // configured text when the run-time text goes away.
    Apply(e, e->orig_value, ZEND_INI_STAGE_DEACTIVATE);
    // Only a text made by zend_alter_ini_entry may go to efree; the configured text isn't request
    // memory.
    if (e->value != e->orig_value) efree(const_cast<char*>(e->value));
    e->value = e->orig_value;
    e->value_length = e->orig_value_length;
    e->modifiable = e->orig_modifiable;
    e->modified = 0;
    e->orig_value = nullptr;
    e->orig_value_length = 0;
  }
  zend_hash_destroy(modified);
  std::free(modified);
  t->eg.modified_ini_directives = nullptr;
}

}  // namespace internal
}  // namespace tarvek::engine

using tarvek::engine::internal::Current;

extern "C" {

int zend_register_ini_entries(const zend_ini_entry* ini_entry, int module_number) {
  auto& r = tarvek::engine::Registry();
  auto* t = Current();
  // Synced first, so that this thread's table exists before entries are added to it.
  tarvek::engine::internal::SyncIniEntries(t);
  int status = SUCCESS;
  for (const zend_ini_entry* e = ini_entry; e->name != nullptr; e++) {
    zend_ini_entry entry = *e;
    entry.module_number = module_number;
    entry.orig_value = nullptr;
    entry.orig_value_length = 0;
    entry.modified = 0;
    entry.orig_modifiable = entry.modifiable;
    const char* configured = nullptr;
    {
      tarvek::MutexLock lock(r.mu);
      bool exists = false;
      for (const zend_ini_entry& known : r.entries) {
        if (known.name_length == entry.name_length &&
            std::memcmp(known.name, entry.name, entry.name_length) == 0) {
          exists = true;
        }
      }
      if (exists) {
        status = FAILURE;
        break;
      }
      // The `- 1` drops the NUL: a name of 9 characters has `name_length` 10 and is looked up by
      // its 9 characters.
      auto it = r.configuration.find(std::string(entry.name, entry.name_length - 1));
      if (it != r.configuration.end()) {
        // Adding to the end of a deque leaves its other elements in place, so pointers from
        // earlier c_str() calls stay valid, even for short strings held inside the object.
        r.texts.push_back(it->second);
        configured = r.texts.back().c_str();
      }
    }
    // The configured value when the handler takes it, else the default.
    void* stored;
    // The lock is not held from here until the entry is published, so the module's handler runs
    // without it.
    entry.value = configured != nullptr ? configured : e->value;
    entry.value_length = tarvek::engine::Length(entry.value);
    zend_hash_add(&t->ini_directives, entry.name, entry.name_length, &entry, sizeof(entry),
                  &stored);
    auto* mine = static_cast<zend_ini_entry*>(stored);
    // A refused default isn't retried: there is nothing further to fall back on, and the entry is
    // registered with it all the same.
    if (tarvek::engine::Apply(mine, mine->value, ZEND_INI_STAGE_STARTUP) != SUCCESS &&
        configured != nullptr) {
      mine->value = e->value;
      mine->value_length = tarvek::engine::Length(e->value);
      tarvek::engine::Apply(mine, mine->value, ZEND_INI_STAGE_STARTUP);
    }
    // Publishes the value that was settled on here, so threads syncing later start from the
    // default rather than from a refused configured text.
    entry.value = mine->value;
    entry.value_length = mine->value_length;
    {
      tarvek::MutexLock lock(r.mu);
      r.entries.push_back(entry);
      // Writers hold `mu`, so a relaxed load is enough; the release store pairs with the acquire
      // load in SyncIniEntries. With thread and registry both at 4, the store makes 5 and the
      // thread follows. Had another thread made it 5 already, this store makes 6 and the thread
      // stays at 4.
      uint64_t generation = r.generation.load(std::memory_order_relaxed) + 1;
      r.generation.store(generation, std::memory_order_release);
      // This thread has the entry already: it is in step with the registry, unless another
      // thread registered meanwhile, which its next sync picks up.
      if (t->ini_generation + 1 == generation) t->ini_generation = generation;
    }
  }
  return status;
}

void zend_unregister_ini_entries(int module_number) {
  auto& r = tarvek::engine::Registry();
  auto* t = Current();
  {
    tarvek::MutexLock lock(r.mu);
    std::erase_if(r.entries,
                  [&](const zend_ini_entry& e) { return e.module_number == module_number; });
    r.generation.fetch_add(1, std::memory_order_acq_rel);
  }
  // Takes the entries out of this thread's table at once; other threads drop them at their own
  // next sync.
  tarvek::engine::internal::SyncIniEntries(t);
}

int zend_alter_ini_entry(const char* name, uint name_length, const char* new_value,
                         uint new_value_length, int modify_type, int stage) {
  auto* t = Current();
  zend_ini_entry* e = tarvek::engine::FindEntry(t, name, name_length);
  if (e == nullptr) return FAILURE;
  // Levels are bits: PHP_INI_USER (1) against PERDIR | SYSTEM (6) gives 0 and is refused, against
  // PHP_INI_ALL (7) it gives 1 and passes.
  if ((e->modifiable & modify_type) == 0) return FAILURE;
  // Copied before the handler runs, because OnUpdateString stores this very pointer in the
  // module's field. The entry must then keep the same block, not a second copy.
  char* duplicate = estrndup(new_value, new_value_length);
  if (e->on_modify != nullptr && e->on_modify(e, duplicate, new_value_length, e->mh_arg1,
                                              e->mh_arg2, e->mh_arg3, stage) != SUCCESS) {
    efree(duplicate);
    return FAILURE;
  }
  // Only the first change saves the configured value. With "10" configured, setting "20" and then
  // "30" keeps "10" as `orig_value` and frees "20", so a restore returns to "10".
  if (!e->modified) {
    e->orig_value = e->value;
    e->orig_value_length = e->value_length;
    e->orig_modifiable = e->modifiable;
    e->modified = 1;
    if (t->eg.modified_ini_directives == nullptr) {
      auto* table = static_cast<HashTable*>(std::malloc(sizeof(HashTable)));
      if (table == nullptr) tarvek::engine::internal::Fatal("settings: out of memory");
      zend_hash_init(table, 8, nullptr, nullptr, 1);
      t->eg.modified_ini_directives = table;
    }
    // Passing `&e` stores the pointer itself, which RestoreModifiedIniEntries reads back.
    zend_hash_add(t->eg.modified_ini_directives, name, name_length, &e, sizeof(e), nullptr);
  } else if (e->value != e->orig_value) {
    efree(const_cast<char*>(e->value));  // an earlier change of this request
  }
  e->value = duplicate;
  e->value_length = new_value_length;
  return SUCCESS;
}

// Undoes one setting in the way RestoreModifiedIniEntries undoes them all. An unmodified entry
// counts as success.
int zend_restore_ini_entry(const char* name, uint name_length, int stage) {
  auto* t = Current();
  zend_ini_entry* e = tarvek::engine::FindEntry(t, name, name_length);
  if (e == nullptr) return FAILURE;
  if (!e->modified) return SUCCESS;
  tarvek::engine::Apply(e, e->orig_value, stage);
  if (e->value != e->orig_value) efree(const_cast<char*>(e->value));
  e->value = e->orig_value;
  e->value_length = e->orig_value_length;
  e->modifiable = e->orig_modifiable;
  e->modified = 0;
  e->orig_value = nullptr;
  e->orig_value_length = 0;
  // Without this the request end would undo the entry again, with `orig_value` already NULL.
  zend_hash_del(t->eg.modified_ini_directives, name, name_length);
  return SUCCESS;
}

long zend_ini_long(const char* name, uint name_length, int orig) {
  zend_ini_entry* e = tarvek::engine::FindEntry(Current(), name, name_length);
  if (e == nullptr) return 0;
  const char* value = (orig && e->modified) ? e->orig_value : e->value;
  // Base 0 honours prefixes, so "0x10" reads as 16 and "010" as 8. zend_atol reads in base 10.
  return value == nullptr ? 0 : std::strtol(value, nullptr, 0);
}

char* zend_ini_string(const char* name, uint name_length, int orig) {
  zend_ini_entry* e = tarvek::engine::FindEntry(Current(), name, name_length);
  if (e == nullptr) return nullptr;
  // Returns the entry's own text, not a copy. The pointer to a run-time value is valid only until
  // the setting is changed again or restored.
  return const_cast<char*>((orig && e->modified) ? e->orig_value : e->value);
}

void display_ini_entries(zend_module_entry* module) {
  auto* t = Current();
  std::vector<zend_ini_entry*> mine;
  for (Bucket* p = t->ini_directives.pListHead; p != nullptr; p = p->pListNext) {
    auto* e = static_cast<zend_ini_entry*>(p->pData);
    if (e->module_number == module->module_number) mine.push_back(e);
  }
  // A module without settings gets no table, not even a header.
  if (mine.empty()) return;
  php_info_print_table_start();
  php_info_print_table_header(3, "Directive", "Local Value", "Master Value");
  for (zend_ini_entry* e : mine) {
    std::string local;
    std::string master;
    // Displayers write output instead of returning text, so output is directed into a local string
    // for each cell. The pointer is cleared before the row is printed and the strings go out of
    // scope.
    t->capture = &local;
    tarvek::engine::PrintValue(e, ZEND_INI_DISPLAY_ACTIVE);
    t->capture = &master;
    tarvek::engine::PrintValue(e, ZEND_INI_DISPLAY_ORIG);
    t->capture = nullptr;
    php_info_print_table_row(3, e->name, local.c_str(), master.c_str());
  }
  php_info_print_table_end();
}

long zend_atol(const char* str, int str_len) {
  if (str == nullptr) return 0;
  if (str_len <= 0) str_len = static_cast<int>(std::strlen(str));
  if (str_len == 0) return 0;
  // Unsigned, so that the multiplications wrap instead of being signed overflow, which is
  // undefined.
  unsigned long value = static_cast<unsigned long>(std::strtol(str, nullptr, 10));
  // The cases fall through, one factor of 1024 for each step: "2M" enters at 'M', becomes 2048,
  // then 2097152 at 'K'.
  switch (str[str_len - 1]) {
    case 'g':
    case 'G':
      value *= 1024;
      [[fallthrough]];
    case 'm':
    case 'M':
      value *= 1024;
      [[fallthrough]];
    case 'k':
    case 'K':
      value *= 1024;
      break;
    default:
      break;
  }
  return static_cast<long>(value);
}

ZEND_INI_MH(OnUpdateLong) {
  // A whole long at the field's offset, whatever the field was declared as: the entry carries no
  // width, so a narrower field has the bytes after it overwritten.
  char* field = tarvek::engine::FieldOf(mh_arg1, mh_arg2);
  // An unset (NULL) or empty text gives 0.
  const long value = zend_atol(new_value, static_cast<int>(new_value_length));
  std::memcpy(field, &value, sizeof(value));
  return SUCCESS;
}

ZEND_INI_MH(OnUpdateBool) {
  char* field = tarvek::engine::FieldOf(mh_arg1, mh_arg2);
  zend_bool value = tarvek::engine::ReadBool(new_value) ? 1 : 0;
  std::memcpy(field, &value, 1);
  return SUCCESS;
}

ZEND_INI_MH(OnUpdateString) {
  char* field = tarvek::engine::FieldOf(mh_arg1, mh_arg2);
  // Only the pointer is stored, so the module must not free the text: the entry owns it or borrows
  // it from the registry.
  std::memcpy(field, &new_value, sizeof(char*));
  return SUCCESS;
}

ZEND_INI_DISP(zend_ini_boolean_displayer_cb) {
  const char* value = (type == ZEND_INI_DISPLAY_ORIG && ini_entry->modified) ? ini_entry->orig_value
                                                                             : ini_entry->value;
  PUTS(tarvek::engine::ReadBool(value) ? "On" : "Off");
}

}  // extern "C"
