/*
 * Defines the key of an outgoing call and counts calls into the record found by it. AddHttpcTime
 * builds the key; Update finds the record, or makes it through NewRec, and runs AddElapsed on it
 * under the table's lock. The service is not part of the key, so a record keeps that of its latest
 * call.
 */
#include "agent/stat/stat_httpc.h"

#include <exception>
#include <memory>
#include <string>

#include "agent/stat/timing_sender.h"
#include "common/base/format.h"

namespace tarvek::agent::stat {

bool HTTPC::Equals(const hmap::LinkedKey& other) const {
  if (&other == this) return true;
  const auto* o = dynamic_cast<const HTTPC*>(&other);
  return o != nullptr && o->url == url && o->host == host && o->port == port;
}

uint64_t HTTPC::Hash() const {
  // Host 1, port 80, url -5 give 961 + 2480 - 5 + 29791 = 33227.
  const uint64_t h = static_cast<uint64_t>(int64_t{host}) * 961 +
                     static_cast<uint64_t>(int64_t{port}) * 31 +
                     static_cast<uint64_t>(int64_t{url}) + 29791;
  return h;
}

std::string HTTPC::ToString() const { return Sprintf("[%d, %d, %d]", url, host, port); }

std::shared_ptr<service::HttpcRec> StatHttpcTraits::NewRec(const Key& key) {
  auto rec = std::make_shared<Rec>();
  rec->SetUrlHostPort(key.url, key.host, key.port);
  // The largest int32_t, so the first call's elapsed time becomes the minimum.
  rec->TimeMin = 2147483647;
  return rec;
}

void StatHttpc::AddHttpcTime(int32_t service, int32_t url, int32_t host, int32_t port,
                             int32_t elapsed, bool error) {
  if (url == 0) return;
  try {
    Update(HTTPC(url, host, port),
           [&](service::HttpcRec& rec) { AddElapsed(rec, service, elapsed, error); });
  } catch (const std::exception& fault) {
    seams().print("KX521", std::string("StatHttpc.AddHttpcTime Error") + fault.what());
  }
}

}  // namespace tarvek::agent::stat
