// SqlStepX (code 18): an SQL statement.
//
// Wire form after the common part:
//   0             1 byte, the layout number (always written 0; read and not kept)
//   Hash, Elapsed, Error                 a decimal each
//   Xtype         1 byte
//   Dbc           decimal
//   P1, P2        a blob each
//   Pcrc          1 byte
//   StartCpu, StartMem                   a decimal each
//   Stack         int array (16-bit count, 4 bytes per hash)
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/base/bytes.h"
#include "common/lang/step/step.h"

namespace tarvek::step {

// Statement kinds of Xtype, from the first letter of the statement.
inline constexpr uint8_t kXtypeSelect = 0x30;
inline constexpr uint8_t kXtypeUpdate = 0x20;
inline constexpr uint8_t kXtypeOther = 0x10;

class SqlStepX final : public AbstractStep {
 public:
  uint8_t GetStepType() const override { return kSqlX; }
  int32_t GetElapsed() const override { return Elapsed; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  nlohmann::ordered_json ToJson() const override;

  int32_t Hash = 0;     // hash of the normalised SQL text
  int32_t Elapsed = 0;  // ms
  int64_t Error = 0;    // hash of the error, 0 for none
  uint8_t Xtype = 0;    // kXtypeSelect, kXtypeUpdate or kXtypeOther
  int32_t Dbc = 0;      // hash of the connection text
  Bytes P1;             // literals taken out of the SQL text, hidden with the parameter key
  Bytes P2;             // bound parameters, hidden the same way
  uint8_t Pcrc = 0;     // exclusive-or of all bytes of both parameter texts before hiding
  int32_t StartCpu = 0;
  int64_t StartMem = 0;
  std::vector<int32_t> Stack;  // hashes of the stack lines
};

std::shared_ptr<SqlStepX> NewSqlStepX();

}  // namespace tarvek::step
