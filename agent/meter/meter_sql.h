// MeterSQL: SQL executions and fetches of one counter window, in total and per database
// connection.
//
// Add counts one execution into the window bucket and, with sql_dbc_meter_enabled and a
// connection hash other than 0, into that connection's entry of the per-connection table.
// AddFetch adds fetched rows and fetch time to the window bucket only.
//
// A WindowMeter (window_meter.h): the per-connection table holds at most 107 connections; a
// connection found holding no entry is logged "KX431".
#pragma once

#include <cstdint>

#include "agent/config/config.h"
#include "agent/meter/meter_options.h"
#include "agent/meter/window_meter.h"

namespace tarvek::agent::meter {

// The window sums; a per-connection entry uses Count, Time and Error only.
struct SQLBucket {
  int32_t Count = 0;       // executions (wraps)
  int64_t Time = 0;        // ms
  int32_t Error = 0;       // failed executions (wraps)
  int64_t FetchCount = 0;  // rows
  int64_t FetchTime = 0;   // ms
};

struct MeterSQLTraits {
  using Window = SQLBucket;
  using Bucket = SQLBucket;
  static constexpr bool kZeroIsKey = false;
  static bool Enabled(const config::Config& config) { return config.SqlDbcMeterEnabled; }
  static void InvalidKey(int32_t dbc_hash);
};

class MeterSQL final : public WindowMeter<MeterSQLTraits> {
 public:
  using WindowMeter::WindowMeter;

  void Add(int32_t dbc_hash, int32_t elapsed_ms, bool error);
  // The connection hash is not used: fetches are counted in the window bucket only.
  void AddFetch(int32_t dbc_hash, int32_t rows, int64_t fetch_time_ms);
};

}  // namespace tarvek::agent::meter
