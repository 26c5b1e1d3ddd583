// ErrorRec: the occurrences of one error class in one service over one period, carried by
// StatErrorPack.
//
// Body: ClassHash (4), Service (4), SnapSeq (8), Msg, Count (decimal each).
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>

#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"

namespace tarvek::service {

struct ErrorRec {
  // ClassHash in the high 32 bits, Service (unsigned) in the low 32 bits.
  int64_t GetKey() const;
  ErrorRec& SetClassAndTxUrl(int32_t class_hash, int32_t service) {
    ClassHash = class_hash;
    Service = service;
    return *this;
  }
  // Count is added; the other fields stay.
  void Merge(const ErrorRec& other);
  void Write(io::DataOutputX& out) const;
  ErrorRec& Read(io::DataInputX& in);
  nlohmann::ordered_json ToJson() const;

  int32_t ClassHash = 0;
  int32_t Service = 0;
  int64_t SnapSeq = 0;  // the error-snapshot pack of the first occurrence; 0 when none
  int32_t Msg = 0;
  int32_t Count = 0;
};

}  // namespace tarvek::service
