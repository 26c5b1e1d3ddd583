/*
 * Passes SQL calls and fetched rows to the base meter, which runs the lambdas given here under its
 * lock.
 */
#include "agent/meter/meter_sql.h"

#include "agent/util/logutil/logutil.h"
#include "common/base/arith.h"

namespace tarvek::agent::meter {

void MeterSQLTraits::InvalidKey(int32_t dbc_hash) {
  logutil::Println("KX431", "Invalid key value in dbc meter ", dbc_hash);
}

void MeterSQL::Add(int32_t dbc_hash, int32_t elapsed_ms, bool error) {
  // One lambda serves both targets because the window sums and a connection's entry are the same
  // type.
  const auto add = [&](SQLBucket& bucket) { AddCall(bucket, elapsed_ms, error); };
  Count(dbc_hash, add, add);
}

void MeterSQL::AddFetch(int32_t /*dbc_hash*/, int32_t rows, int64_t fetch_time_ms) {
  CountWindow([&](SQLBucket& bucket) {
    bucket.FetchCount = WrapAdd(bucket.FetchCount, int64_t{rows});
    bucket.FetchTime = WrapAdd(bucket.FetchTime, fetch_time_ms);
  });
}

}  // namespace tarvek::agent::meter
