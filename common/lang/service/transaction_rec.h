// TransactionRec: the statistics of one service over one period, carried by
// StatTransactionPack1.
//
// Body at record version v (WriteTransactionRec):
//   Hash (4 bytes), v (1 byte), Count, Error, TimeSum, TimeMax, SqlCount, SqlTime, SqlFetch,
//   SqlFetchTime, HttpcCount, HttpcTime, MallocSum, CpuSum (decimal each), SqlMap, HttpcMap
//   (time_count.h), then from v 3 on ApdexSatisfied, ApdexTolerated, from v 4 on TimeMin, TimeStd
//   (decimal each).
// Version 2 is the base form; a version above 4 reads and writes as 4, its version byte included
// (the byte is 4). The reader refuses a version below 2 ("not supported for a old version"); so
// that every record written can be read, the writer writes a version below 2 as 2. Profiled stays
// in memory and is never written.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"
#include "common/lang/service/time_count.h"

namespace tarvek::service {

struct TransactionRec {
  TransactionRec& SetUrlHash(int32_t hash) {
    Hash = hash;
    return *this;
  }
  // Profiled becomes true when either is; Count, Error, TimeSum, the SQL and outbound figures,
  // MallocSum and CpuSum are added; TimeMax takes the larger; the maps are folded. The apdex
  // counts, TimeMin and TimeStd stay as they are.
  void Merge(const TransactionRec& other);
  // As Merge without Profiled and without the maps.
  void MergeForStat(const TransactionRec& other);
  // "TransactionRec [hash=..., ...]"
  std::string ToString() const;
  nlohmann::ordered_json ToJson() const;

  int32_t Hash = 0;
  bool Profiled = false;
  int32_t Count = 0;
  int32_t Error = 0;
  int64_t TimeSum = 0;
  int32_t TimeMax = 0;
  int32_t SqlCount = 0;
  int64_t SqlTime = 0;
  int32_t SqlFetch = 0;
  int64_t SqlFetchTime = 0;
  int32_t HttpcCount = 0;
  int64_t HttpcTime = 0;
  int64_t MallocSum = 0;
  int64_t CpuSum = 0;
  std::shared_ptr<TimeCountMap> SqlMap;    // absent unless filled
  std::shared_ptr<TimeCountMap> HttpcMap;  // absent unless filled
  int32_t ApdexSatisfied = 0;              // version 3 on
  int32_t ApdexTolerated = 0;              // version 3 on
  int32_t TimeMin = 0;                     // version 4 on; 0 while no time was added
  int64_t TimeStd = 0;                     // version 4 on; sum of squared times
};

// The newest layout, and the version the agent writes.
inline constexpr uint8_t kTransactionRecVersion = 4;

void WriteTransactionRec(io::DataOutputX& out, const TransactionRec& rec, uint8_t version);
// A new record of any version from 2 up; faults on an older version and on short input.
std::shared_ptr<TransactionRec> ReadTransactionRec(io::DataInputX& in);

}  // namespace tarvek::service
