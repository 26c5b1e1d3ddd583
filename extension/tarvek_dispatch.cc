/*
 * Turns the hash of a call's full name into its list entry, then either answers whether the
 * entry's family switch is on or runs the step routine in the entry's slot. The two questions are
 * separate: the routing does not read the switches again.
 */
#include "tarvek_dispatch.h"

tarvek_prof_exec_func tarvek_prof_exec_table[TARVEK_EXEC_COUNT] = {};

namespace {

bool SwitchOn(tarvek_switch_id flag) {
  switch (flag) {
    case TARVEK_SWITCH_sql:
      return TARVEK_G(profile_sql_enabled);
    case TARVEK_SWITCH_httpc:
      return TARVEK_G(profile_httpc_enabled);
    case TARVEK_SWITCH_socket:
      return TARVEK_G(profile_socket_enabled);
    case TARVEK_SWITCH_file:
      return TARVEK_G(profile_file_enabled);
    case TARVEK_SWITCH_session:
      return TARVEK_G(profile_session_enabled);
    case TARVEK_SWITCH_none:
      break;
  }
  return false;
}

// The slot must lie between 0 and TARVEK_EXEC_COUNT - 1; TARVEK_EXEC_none is -1 and would index
// before the table, so the caller sorts it out first.
void CallSlot(int slot, tarvek_func* func, zval* arg_top, int arg_count, int start) {
  tarvek_prof_exec_func routine = tarvek_prof_exec_table[slot];
  if (routine != nullptr) routine(func, arg_top, arg_count, start);
}

}  // namespace

// A switch over the generated constants: the compiler decides it by comparisons, with no string
// work on the call path.
const tarvek_dispatch_name* tarvek_dispatch_find(uint64_t hash) {
// Each entry is static, so the returned pointer stays valid after the call. The "- 1" keeps the
// literal's closing null byte out of the hash.
#define TARVEK_DISPATCH_CASE(name, routine, flag)                                     \
  case tarvek_inline_hash_func(name, sizeof(name) - 1): {                             \
    static constexpr tarvek_dispatch_name entry = {                                   \
        name, tarvek_inline_hash_func(name, sizeof(name) - 1), TARVEK_EXEC_##routine, \
        TARVEK_SWITCH_##flag};                                                        \
    return &entry;                                                                    \
  }
  switch (hash) { TARVEK_DISPATCH_NAMES(TARVEK_DISPATCH_CASE) }
#undef TARVEK_DISPATCH_CASE
  return nullptr;
}

int tarvek_profile_enable(const tarvek_func* func, int /*start*/) {
  if (func == nullptr || func->full_name == nullptr) return 0;
  if (!TARVEK_G(enabled) || !TARVEK_G(trace_enabled) || !TARVEK_G(profile_enabled)) return 0;
  const tarvek_dispatch_name* known = tarvek_dispatch_find(func->hash);
  // A name listed with switch none gives 0 here even if it has a routine: cubrid_prepare does, yet
  // tarvek_prof_internal still routes it.
  return known != nullptr && SwitchOn(known->flag) ? 1 : 0;
}

int tarvek_prof_internal(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (func == nullptr || func->full_name == nullptr) return 0;
  if (start == 1) TARVEK_G(counter).prof_ifunc_count++;
  const tarvek_dispatch_name* known = tarvek_dispatch_find(func->hash);
  // curl_multi_remove_handle is listed with routine none, so it takes the second branch like an
  // unlisted name.
  if (known != nullptr && known->routine != TARVEK_EXEC_none) {
    CallSlot(known->routine, func, arg_top, arg_count, start);
  } else if (TARVEK_G(profile_internal_method_enabled)) {
    CallSlot(TARVEK_EXEC_internal_method, func, arg_top, arg_count, start);
  }
  return 1;
}
