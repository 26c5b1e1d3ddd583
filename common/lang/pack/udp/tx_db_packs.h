// The database step packets: UdpTxDbcPack (2, connection), UdpTxSqlPack (4, statement),
// UdpTxSqlParamPack (14, statement with bound parameters) and UdpTxResultSetPack (15, fetch
// count). Each body is the prefix, then texts and number texts (body_codec.h) by version;
// EES = ErrorType ErrorMessage Stack:
//
// Dbc (2):      Dbc, then EES for 50001-60000, 30001-40000 and 10105-20000.
// Sql (4):      Dbc Sql, then above 60000 Fetch | 50001-60000 EES | 40001-50000 nothing |
//               30001-40000 EES | 20001-30000 Fetch from 20102 on | up to 20000 EES from 10105 on.
// SqlParam (14): Dbc Sql Param EES at every version.
// ResultSet (15): Dbc Sql Fetch at every version.
//
// Process hides the password of every connection text (connection_mask.h), whatever the
// version, and marks an SQL text of 32768 bytes or more by putting "[QUERY TOO LONG]\r\n" in
// front of it (nothing is cut) for versions up to 20000 and 50001-60000. ToString shows the
// connection text masked also before Process has run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "common/lang/pack/udp/abstract_pack.h"

namespace tarvek::pack::udp {

inline constexpr size_t kLongSqlBytes = 32768;
inline constexpr std::string_view kLongSqlMark = "[QUERY TOO LONG]\r\n";

struct UdpTxDbcFields {
  std::string Dbc;
  std::string ErrorType;
  std::string ErrorMessage;
  std::string Stack;
};

struct UdpTxSqlFields {
  std::string Dbc;
  std::string Sql;
  std::string ErrorType;
  std::string ErrorMessage;
  std::string Stack;
  int32_t Fetch = 0;

  static constexpr auto kTexts =
      std::make_tuple(&UdpTxSqlFields::Dbc, &UdpTxSqlFields::Sql, &UdpTxSqlFields::ErrorType,
                      &UdpTxSqlFields::ErrorMessage, &UdpTxSqlFields::Stack);
};

struct UdpTxSqlParamFields {
  std::string Dbc;
  std::string Sql;
  std::string Param;
  std::string ErrorType;
  std::string ErrorMessage;
  std::string Stack;
};

struct UdpTxResultSetFields {
  std::string Dbc;
  std::string Sql;
  int32_t Fetch = 0;
};

class UdpTxDbcPack final : public UdpPackBase<kTypeTxDbc, UdpTxDbcFields, false> {
 public:
  void Process() override;
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;
};

class UdpTxSqlPack final : public UdpPackBase<kTypeTxSql, UdpTxSqlFields, false> {
 public:
  void Process() override;
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;
};

class UdpTxSqlParamPack final : public UdpPackBase<kTypeTxSqlParam, UdpTxSqlParamFields, false> {
 public:
  void Process() override;
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;
};

// Not pooled: CreatePack makes a new one each time.
class UdpTxResultSetPack final : public UdpPackBase<kTypeTxResultSet, UdpTxResultSetFields, false> {
 public:
  void Process() override;
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;
};

inline std::unique_ptr<UdpTxDbcPack> NewUdpTxDbcPack() { return std::make_unique<UdpTxDbcPack>(); }
inline std::unique_ptr<UdpTxSqlPack> NewUdpTxSqlPack() { return std::make_unique<UdpTxSqlPack>(); }
inline std::unique_ptr<UdpTxSqlParamPack> NewUdpTxSqlParamPack() {
  return std::make_unique<UdpTxSqlParamPack>();
}

}  // namespace tarvek::pack::udp
