/*
 * Compiles the host and service table once, matching the header's extern template declaration.
 */
#include "agent/stat/stat_tranx_domain.h"

namespace tarvek::agent::stat {

template class KeyCountTable<StatTranxDomainShape>;

}  // namespace tarvek::agent::stat
