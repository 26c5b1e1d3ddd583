// SqlRec: the statistics of one SQL text on one connection over one period, carried by
// StatSqlPack.
//
// Body: Dbc (4), Sql (4), SqlCrud (1), CountTotal, CountError, form marker -1 (01 FF), TimeSum,
// TimeStd, TimeMin, TimeMax, FetchCount, FetchTime, UpdateCount, Service (decimal each).
// The reader takes the marker's low 32 bits as signed: below 0 Service follows; 0 or more is the
// older form, which ends after UpdateCount with Service 0. The writer always writes -1.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>

#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"

namespace tarvek::service {

struct SqlRec {
  // Dbc in the high 32 bits, Sql (unsigned) in the low 32 bits.
  int64_t Key() const;
  SqlRec& SetDbcSql(int32_t dbc, int32_t sql) {
    Dbc = dbc;
    Sql = sql;
    return *this;
  }
  double GetDeviation() const;
  // Counts, sums and fetch/update figures added; TimeMax the larger, TimeMin the smaller; Service
  // taken from other only while this one's is 0; the key fields stay.
  void Merge(const SqlRec& other);
  void Write(io::DataOutputX& out) const;
  SqlRec& Read(io::DataInputX& in);
  nlohmann::ordered_json ToJson() const;

  int32_t Dbc = 0;
  int32_t Sql = 0;
  uint8_t SqlCrud = 0;
  int32_t CountTotal = 0;
  int32_t CountError = 0;
  int64_t TimeSum = 0;
  int64_t TimeStd = 0;
  int32_t TimeMin = 0;  // the tables start it at 2147483647
  int32_t TimeMax = 0;
  int64_t FetchCount = 0;
  int64_t FetchTime = 0;
  int64_t UpdateCount = 0;
  int32_t Service = 0;
};

}  // namespace tarvek::service
