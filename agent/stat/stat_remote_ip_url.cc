/*
 * Compiles the table template once, for the header's extern template declaration.
 */
#include "agent/stat/stat_remote_ip_url.h"

namespace tarvek::agent::stat {

template class KeyPairTable<StatRemoteIPURLShape>;

}  // namespace tarvek::agent::stat
