/*
 * Compiles the login and service table once for every includer of the header.
 */
#include "agent/stat/stat_tranx_login.h"

namespace tarvek::agent::stat {

template class KeyCountTable<StatTranxLoginShape>;

}  // namespace tarvek::agent::stat
