#include "agent/stat/stat_tranx_referer.h"

namespace tarvek::agent::stat {

template class KeyCountTable<StatTranxRefererShape>;

StatTranxReferer& GetInstanceStatTranxReferer() { return ProcessStatMember<StatTranxReferer>(); }

}  // namespace tarvek::agent::stat
