#include "agent/stat/stat_tranx.h"

#include <memory>

#include "agent/stat/timing_sender.h"
#include "common/base/format.h"

namespace tarvek::agent::stat {

std::shared_ptr<service::TransactionRec> StatTranxTraits::NewRec(Key hash) {
  auto rec = std::make_shared<Rec>();
  rec->Hash = hash;
  return rec;
}

std::unique_ptr<pack::StatTransactionPack1> StatTranxTraits::NewPack(const StatSeams& seams) {
  auto p = pack::NewStatTransactionPack1();
  p->Version = service::kTransactionRecVersion;
  p->Spec = seams.config()->MtraceSpecHash;
  return p;
}

void StatTranxTraits::AfterSend(const StatSeams& seams, int64_t services) {
  // One pack holds at most kMaxStatRecords records: the services after them, in table order,
  // are not sent. Said once per period, with their number.
  if (services > pack::kMaxStatRecords) {
    seams.print(kDroppedServicesCode,
                Sprintf("StatTranx.Send dropped %d services beyond %d",
                        services - pack::kMaxStatRecords, pack::kMaxStatRecords));
  }
}

}  // namespace tarvek::agent::stat
