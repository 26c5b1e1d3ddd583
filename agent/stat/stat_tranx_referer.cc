/*
 * Compiles the referer and service table once, so includers only link to it.
 */
#include "agent/stat/stat_tranx_referer.h"

namespace tarvek::agent::stat {

template class KeyCountTable<StatTranxRefererShape>;

}  // namespace tarvek::agent::stat
