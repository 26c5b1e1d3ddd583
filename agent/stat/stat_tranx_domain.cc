#include "agent/stat/stat_tranx_domain.h"

namespace tarvek::agent::stat {

template class KeyCountTable<StatTranxDomainShape>;

StatTranxDomain& GetInstanceStatTranxDomain() { return ProcessStatMember<StatTranxDomain>(); }

}  // namespace tarvek::agent::stat
