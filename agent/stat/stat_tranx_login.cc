#include "agent/stat/stat_tranx_login.h"

namespace tarvek::agent::stat {

template class KeyCountTable<StatTranxLoginShape>;

StatTranxLogin& GetInstanceStatTranxLogin() { return ProcessStatMember<StatTranxLogin>(); }

}  // namespace tarvek::agent::stat
