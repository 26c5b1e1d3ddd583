#include "agent/stat/stat_sql.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/config/observer.h"
#include "agent/stat/timing_sender.h"
#include "common/base/arith.h"
#include "common/base/check.h"
#include "common/base/no_destructor.h"
#include "common/lang/pack/stat_records_pack.h"
#include "common/lang/pack/stat_sql_pack.h"

namespace tarvek::agent::stat {

StatSql::StatSql(StatSeams seams) : seams_(std::move(seams)), table_(NewMap()) {
  CHECK(seams_.config && seams_.send && seams_.print) << "StatSql without its seams";
  Run();
}

std::shared_ptr<StatSql::Map> StatSql::NewMap() { return std::make_shared<Map>(101, 0.75f); }

service::SqlRec* StatSql::FindOrAdd(int32_t dbc, int32_t sql) {
  service::SqlRec probe;
  const int64_t key = probe.SetDbcSql(dbc, sql).Key();
  std::shared_ptr<service::SqlRec> rec = table_->Get(key);
  if (rec != nullptr) return rec.get();
  if (max_ > 0 && table_->Size() >= max_) return nullptr;
  rec = std::make_shared<service::SqlRec>(probe);
  rec->TimeMin = 2147483647;
  table_->Put(key, rec);
  return rec.get();
}

void StatSql::AddSqlTime(int32_t service, int32_t dbc, int32_t sql, int32_t elapsed, bool error) {
  if (sql == 0) return;
  try {
    MutexLock lock(mu_);
    service::SqlRec* rec = FindOrAdd(dbc, sql);
    if (rec == nullptr) return;
    const int64_t t = elapsed;
    rec->CountTotal = WrapAdd(rec->CountTotal, 1);
    rec->TimeSum = WrapAdd(rec->TimeSum, t);
    rec->TimeStd = WrapAdd(rec->TimeStd, t * t);
    rec->TimeMin = std::min(rec->TimeMin, elapsed);
    rec->TimeMax = std::max(rec->TimeMax, elapsed);
    if (error) rec->CountError = WrapAdd(rec->CountError, 1);
    rec->Service = service;
  } catch (const std::exception& fault) {
    seams_.print("KX531", std::string("StatSql.addSqlTime Error") + fault.what());
  }
}

void StatSql::AddFetch(int32_t dbc, int32_t sql, int32_t rows, int64_t fetch_ms) {
  if (sql == 0) return;
  MutexLock lock(mu_);
  service::SqlRec* rec = FindOrAdd(dbc, sql);
  if (rec == nullptr) return;
  rec->FetchCount = WrapAdd(rec->FetchCount, int64_t{rows});
  rec->FetchTime = WrapAdd(rec->FetchTime, fetch_ms);
}

void StatSql::Send(int64_t time) {
  try {
    std::shared_ptr<Map> taken;
    {
      MutexLock lock(mu_);
      if (table_->IsEmpty()) return;
      taken = std::exchange(table_, NewMap());
    }
    std::vector<std::shared_ptr<service::SqlRec>> records;
    records.reserve(static_cast<size_t>(taken->Size()));
    const auto values = taken->Values();
    while (values->HasMoreElements()) {
      records.push_back(pack::NextStatRecord<service::SqlRec>(*values));
    }
    auto p = pack::NewStatSqlPack();
    p->SetRecordsList(records);
    p->SetTime(time);
    seams_.send(std::move(p));
  } catch (const std::exception& fault) {
    seams_.print("KX532", std::string("StatSql.Send Error") + fault.what());
  }
}

void StatSql::Clear() {
  MutexLock lock(mu_);
  table_->Clear();
}

void StatSql::Run() {
  const int32_t max = seams_.config()->StatSqlMaxCount;
  MutexLock lock(mu_);
  max_ = max;
}

StatSql& GetInstanceStatSql() {
  static NoDestructor<StatSql> table(ProcessStatSeams());
  static std::once_flag observed;
  std::call_once(observed, [] {
    config::AddConfObserver("StatSql", config::MakeRunnable([] { table->Run(); }));
  });
  return *table;
}

}  // namespace tarvek::agent::stat
