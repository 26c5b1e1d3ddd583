#include "agent/stat/stat_httpc.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include "agent/config/observer.h"
#include "agent/stat/timing_sender.h"
#include "common/base/arith.h"
#include "common/base/check.h"
#include "common/base/format.h"
#include "common/base/no_destructor.h"
#include "common/lang/pack/stat_httpc_pack.h"

namespace tarvek::agent::stat {

bool HTTPC::Equals(const hmap::LinkedKey& other) const {
  if (&other == this) return true;
  const auto* o = dynamic_cast<const HTTPC*>(&other);
  return o != nullptr && o->url == url && o->host == host && o->port == port;
}

uint64_t HTTPC::Hash() const {
  const uint64_t h = static_cast<uint64_t>(int64_t{host}) * 961 +
                     static_cast<uint64_t>(int64_t{port}) * 31 +
                     static_cast<uint64_t>(int64_t{url}) + 29791;
  return h;
}

std::string HTTPC::ToString() const { return Sprintf("[%d, %d, %d]", url, host, port); }

StatHttpc::StatHttpc(StatSeams seams) : seams_(std::move(seams)), table_(NewMap()) {
  CHECK(seams_.config && seams_.send && seams_.print) << "StatHttpc without its seams";
  Run();
}

std::shared_ptr<StatHttpc::Map> StatHttpc::NewMap() { return std::make_shared<Map>(101, 0.75f); }

void StatHttpc::AddHttpcTime(int32_t service, int32_t url, int32_t host, int32_t port,
                             int32_t elapsed, bool error) {
  if (url == 0) return;
  try {
    const hmap::LinkedKeyPtr key = std::make_shared<const HTTPC>(url, host, port);
    MutexLock lock(mu_);
    std::shared_ptr<service::HttpcRec> rec = table_->Get(key);
    if (rec == nullptr) {
      if (max_ > 0 && table_->Size() >= max_) return;
      rec = std::make_shared<service::HttpcRec>();
      rec->SetUrlHostPort(url, host, port);
      rec->TimeMin = 2147483647;
      table_->Put(key, rec);
    }
    const int64_t t = elapsed;
    rec->CountTotal = WrapAdd(rec->CountTotal, 1);
    rec->TimeSum = WrapAdd(rec->TimeSum, t);
    rec->TimeStd = WrapAdd(rec->TimeStd, t * t);
    rec->TimeMin = std::min(rec->TimeMin, elapsed);
    rec->TimeMax = std::max(rec->TimeMax, elapsed);
    if (error) rec->CountError = WrapAdd(rec->CountError, 1);
    rec->Service = service;
  } catch (const std::exception& fault) {
    seams_.print("KX521", std::string("StatHttpc.AddHttpcTime Error") + fault.what());
  }
}

void StatHttpc::Send(int64_t time) {
  try {
    std::shared_ptr<Map> taken;
    {
      MutexLock lock(mu_);
      if (table_->IsEmpty()) return;
      taken = std::exchange(table_, NewMap());
    }
    auto p = pack::NewStatHttpcPack();
    p->SetRecords(taken->Size(), *taken->Values());
    p->SetTime(time);
    seams_.send(std::move(p));
  } catch (const std::exception& fault) {
    seams_.print("KX522", std::string("StatHttpc.Send Error") + fault.what());
  }
}

void StatHttpc::Clear() {
  MutexLock lock(mu_);
  table_->Clear();
}

void StatHttpc::Run() {
  const int32_t max = seams_.config()->StatHttpcMaxCount;
  MutexLock lock(mu_);
  max_ = max;
}

StatHttpc& GetInstanceStatHttpc() {
  static NoDestructor<StatHttpc> table(ProcessStatSeams());
  static std::once_flag observed;
  std::call_once(observed, [] {
    config::AddConfObserver("StatHttpc", config::MakeRunnable([] { table->Run(); }));
  });
  return *table;
}

}  // namespace tarvek::agent::stat
