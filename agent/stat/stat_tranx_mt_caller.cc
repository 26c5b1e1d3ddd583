/*
 * Compiles the caller table once, including the spec branches that kWithSpec turns on.
 */
#include "agent/stat/stat_tranx_mt_caller.h"

namespace tarvek::agent::stat {

template class KeyCountTable<StatTranxMtCallerShape>;

}  // namespace tarvek::agent::stat
