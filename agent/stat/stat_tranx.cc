#include "agent/stat/stat_tranx.h"

#include <mutex>
#include <utility>

#include "agent/config/observer.h"
#include "agent/stat/timing_sender.h"
#include "common/base/check.h"
#include "common/base/format.h"
#include "common/base/no_destructor.h"
#include "common/lang/pack/stat_transaction_pack1.h"

namespace tarvek::agent::stat {

StatTranx::StatTranx(StatSeams seams) : seams_(std::move(seams)), table_(NewMap()) {
  CHECK(seams_.config && seams_.send && seams_.print) << "StatTranx without its seams";
  Run();
}

std::shared_ptr<StatTranx::Map> StatTranx::NewMap() { return std::make_shared<Map>(5001, 1.0f); }

std::shared_ptr<service::TransactionRec> StatTranx::GetService(int32_t hash) {
  MutexLock lock(mu_);
  return FindOrAdd(hash);
}

std::shared_ptr<service::TransactionRec> StatTranx::FindOrAdd(int32_t hash) {
  std::shared_ptr<service::TransactionRec> rec = table_->Get(hash);
  if (rec != nullptr) return rec;
  if (max_ > 0 && table_->Size() >= max_) return nullptr;
  rec = std::make_shared<service::TransactionRec>();
  rec->Hash = hash;
  table_->Put(hash, rec);
  return rec;
}

void StatTranx::Send(int64_t time) {
  std::shared_ptr<Map> taken;
  {
    MutexLock lock(mu_);
    if (table_->IsEmpty()) return;
    taken = std::exchange(table_, NewMap());
  }
  auto p = pack::NewStatTransactionPack1();
  p->Version = service::kTransactionRecVersion;
  const int64_t services = taken->Size();
  p->SetRecords(services, *taken->Values());
  p->Spec = seams_.config()->MtraceSpecHash;
  p->SetTime(time);
  seams_.send(std::move(p));
  // One pack holds at most kMaxStatRecords records: the services after them, in table order,
  // are not sent. Said once per period, with their number.
  if (services > pack::kMaxStatRecords) {
    seams_.print(kDroppedServicesCode,
                 Sprintf("StatTranx.Send dropped %d services beyond %d",
                         services - pack::kMaxStatRecords, pack::kMaxStatRecords));
  }
}

void StatTranx::Clear() {
  MutexLock lock(mu_);
  table_->Clear();
}

void StatTranx::Run() {
  const int32_t max = seams_.config()->StatTxMaxCount;
  MutexLock lock(mu_);
  max_ = max;
}

StatTranx& GetInstanceStatTranx() {
  static NoDestructor<StatTranx> table(ProcessStatSeams());
  static std::once_flag observed;
  std::call_once(observed, [] {
    config::AddConfObserver("StatTranx", config::MakeRunnable([] { table->Run(); }));
  });
  return *table;
}

}  // namespace tarvek::agent::stat
