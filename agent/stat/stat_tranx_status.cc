/*
 * Counts transactions per status and service; the row's status comes from the key, so the cell
 * holds only counts and time.
 */
#include "agent/stat/stat_tranx_status.h"

namespace tarvek::agent::stat {

template class KeyPairTable<StatTranxStatusShape>;

void StatTranxStatus::Add(int32_t status, int32_t service_hash, int32_t elapsed, int64_t error_id) {
  UpdateService(status, service_hash,
                [&](service::TimeCount& cell) { cell.Add(elapsed, error_id != 0); });
}

}  // namespace tarvek::agent::stat
