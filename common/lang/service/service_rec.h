// ServiceRec: the older per-service statistics record, carried by StatServicePack. Nothing in
// the agent fills one; it has a writer and no reader.
//
// Body: Hash (4), Profiled (1), then 26 decimals: Count, Error, Actived, TimeSum, TimeStd,
// TimeMin, TimeMax, SqlCount, SqlTime, SqlFetch, SqlFetchTime, SqlUpdateRecord, SqlCommitCount,
// SqlSelect, SqlUpdate, SqlDelete, SqlInsert, SqlOthers, HttpcCount, HttpcTime, MallocSum, CpuSum,
// Status200, Status300, Status400, Status500; then SqlMap and HttpcMap (time_count.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/io/data_output_x.h"
#include "common/lang/service/time_count.h"

namespace tarvek::service {

struct ServiceRec {
  ServiceRec& SetUrlHash(int32_t hash) {
    Hash = hash;
    return *this;
  }
  // Profiled becomes true when either is; every count and sum is added; TimeMin the smaller,
  // TimeMax the larger; the maps are folded.
  void Merge(const ServiceRec& other);
  void Write(io::DataOutputX& out) const;
  // "ServiceRec [hash=..., ...]"
  std::string ToString() const;

  int32_t Hash = 0;
  bool Profiled = false;
  int32_t Count = 0;
  int32_t Error = 0;
  int32_t Actived = 0;
  int64_t TimeSum = 0;
  int64_t TimeStd = 0;
  int32_t TimeMin = 0;
  int32_t TimeMax = 0;
  int32_t SqlCount = 0;
  int64_t SqlTime = 0;
  int32_t SqlFetch = 0;
  int64_t SqlFetchTime = 0;
  int32_t SqlUpdateRecord = 0;
  int32_t SqlCommitCount = 0;
  int32_t SqlSelect = 0;
  int32_t SqlUpdate = 0;
  int32_t SqlDelete = 0;
  int32_t SqlInsert = 0;
  int32_t SqlOthers = 0;
  int32_t HttpcCount = 0;
  int64_t HttpcTime = 0;
  int64_t MallocSum = 0;
  int64_t CpuSum = 0;
  int32_t Status200 = 0;
  int32_t Status300 = 0;
  int32_t Status400 = 0;
  int32_t Status500 = 0;
  std::shared_ptr<TimeCountMap> SqlMap;
  std::shared_ptr<TimeCountMap> HttpcMap;
};

}  // namespace tarvek::service
