/*
 * Counts gateway transactions into cells keyed by status and URL, with the key-pair table code
 * compiled here once. Add checks the switch first, then changes the cell under the table's mutex.
 */
#include "agent/stat/stat_tranx_gateway.h"

#include "common/base/arith.h"

namespace tarvek::agent::stat {

template class KeyPairTable<StatTranxGatewayShape>;

void StatTranxGateway::Add(int32_t url, int32_t status, int32_t elapsed, int64_t gateway_ms,
                           int64_t api_ms, int64_t error_id) {
  if (!seams().config()->StatTxGatewayEnabled) return;
  // The status goes first as the key's high half, the reverse of Add's parameter order; AppendRow
  // reads the URL back from the low half.
  UpdateService(status, url, [&](StatTranxGatewayCount& cell) {
    cell.Count = WrapAdd(cell.Count, 1);
    cell.Status = status;
    cell.Time = WrapAdd(cell.Time, static_cast<int64_t>(elapsed));
    cell.GWTime = WrapAdd(cell.GWTime, gateway_ms);
    cell.APITime = WrapAdd(cell.APITime, api_ms);
    if (error_id != 0) cell.Error = WrapAdd(cell.Error, 1);
  });
}

}  // namespace tarvek::agent::stat
