// TxRecord: the summary of one finished transaction that heads every profile; the HTTP method
// codes of its method byte; and the service records, a smaller form of the transaction head.
//
// TxRecord on the wire: the version byte 10, then one blob holding the fields below in this
// order (forms of DataOutputX; "dec" is the decimal form):
//   Txid (long 8), EndTime, Service, Elapsed, Error, CpuTime, Malloc, SqlCount, SqlTime,
//   SqlFetchCount, SqlFetchTime, HttpcCount, HttpcTime (dec each), Active (bool),
//   StepsDataPos, Cipher (dec), IpAddr (int 4), WClientId, UserAgent, Referer, Status (dec),
//   multi-trace block:  0, or 1 then Mtid, Mdepth, Mcaller (dec) when Mtid != 0
//   caller block:       0, or 6 then McallerPcode, McallerOkind, McallerOid, McallerSpec,
//                       McallerUrl, MthisSpec (dec) when McallerPcode != 0
//   HttpMethod (byte), Domain (dec),
//   Fields:             0 when absent or empty, else the entry count (1 byte; entries past the
//                       255th are left out) and per entry the key (text) and the value
//                       (WriteValue)
//   Login (dec), ErrorLevel (byte), Oid, Okind, Onode (dec), Uuid (text), DbcTime (dec),
//   Apdex (byte), McallerStepId (dec), OriginUrl (text), StepSplitCount, MethodCount,
//   MethodTime (dec), AppCtx, TxName, ErrorClass, ErrorMessage (text).
//
// The reader refuses a version byte below 10 ("not supported version TxRecord"), parses the
// fields from the blob alone and ignores what a newer writer appended after them. Any
// multi-trace marker but 0 announces the block. The caller marker announces, in wire order:
//   1: McallerPcode                3: McallerPcode, McallerSpec, McallerUrl
//   4: as 3, then MthisSpec        5: McallerPcode, McallerOid, McallerSpec, McallerUrl, MthisSpec
//   6: all six as written          any other: none
// A field count of 0 leaves Fields as it was; an error level of 0 with a non-zero Error reads
// as 20.
//
// The record has no lock: the profile sender fills it, hands it to one pack and leaves it
// alone. Fields is shared with the transaction context, which no longer changes it then.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "common/base/bytes.h"
#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"
#include "common/lang/value/map_value.h"

namespace tarvek::lang {

inline constexpr uint8_t kTxRecordVersion = 10;
// The field count travels in one byte: the writer writes the first kMaxTxFields entries in map
// order and leaves out the rest.
inline constexpr int kMaxTxFields = 255;
// The error level of an error (a business error is 10); also what a read record gets when it
// has an Error but level 0.
inline constexpr uint8_t kErrorLevelError = 20;

class TxRecord {
 public:
  // Version byte and blob. Never fails.
  void Write(io::DataOutputX& out) const;
  // Reads one record into this one and returns it. Raises "not supported version TxRecord"
  // for a version below 10 (nothing more is read), and the reader's faults for data that ends
  // early or an unknown value code in Fields; the fields read so far stay set.
  TxRecord& Read(io::DataInputX& in);
  Bytes ToBytes() const;
  // Read from `bytes`; returns this record.
  TxRecord& ToObject(ByteView bytes);
  // Stores uuid and sets Mtid to Hash64Str(uuid) (0 for the empty text); returns Mtid.
  int64_t SetUuid(std::string_view uuid);

  // Every field by name in wire order; Fields as a JSON object, null when absent.
  nlohmann::ordered_json ToJson() const;

  int64_t Txid = 0;
  int64_t EndTime = 0;  // ms since the epoch
  int32_t Service = 0;  // hash of the service name
  int32_t Elapsed = 0;
  int64_t Error = 0;    // hash of the error, 0 for none
  int32_t CpuTime = 0;  // -1 when not measured
  int64_t Malloc = 0;   // -1 when not measured
  int32_t SqlCount = 0;
  int32_t SqlTime = 0;
  int32_t SqlFetchCount = 0;
  int32_t SqlFetchTime = 0;
  int32_t HttpcCount = 0;
  int32_t HttpcTime = 0;
  bool Active = false;  // stack samples were taken
  int64_t StepsDataPos = 0;
  int32_t Cipher = 0;  // hash of the parameter key that hid the steps' parameters
  int32_t IpAddr = 0;  // IPv4 of the client, first address byte most significant
  int64_t WClientId = 0;
  int32_t UserAgent = 0;
  int32_t Referer = 0;
  int32_t Status = 0;
  int64_t Mtid = 0;  // multi-service trace id; 0 leaves out Mdepth and Mcaller
  int32_t Mdepth = 0;
  int64_t Mcaller = 0;
  int64_t McallerPcode = 0;  // 0 leaves out every caller field below
  int32_t McallerOkind = 0;
  int32_t McallerOid = 0;
  int32_t McallerSpec = 0;
  int32_t McallerUrl = 0;
  int32_t MthisSpec = 0;
  uint8_t HttpMethod = 0;                   // WebMethodName code
  int32_t Domain = 0;                       // hash of the HTTP host
  std::shared_ptr<value::MapValue> Fields;  // nullptr: absent
  int32_t Login = 0;
  uint8_t ErrorLevel = 0;
  int32_t Oid = 0;
  int32_t Okind = 0;
  int32_t Onode = 0;
  std::string Uuid;
  int32_t DbcTime = 0;
  uint8_t Apdex = 0;  // 2 satisfied, 1 tolerated, 0 otherwise
  int64_t McallerStepId = 0;
  std::string OriginUrl;
  int64_t StepSplitCount = 0;
  int64_t MethodCount = 0;
  int64_t MethodTime = 0;
  std::string AppCtx;
  std::string TxName;
  std::string ErrorClass;
  std::string ErrorMessage;
};

// HTTP method codes: "GET" 1, "POST" 2, "PUT" 3, "DELETE" 4, "PATCH" 5, "OPTIONS" 6, "HEAD" 7,
// "TRACE" 8, matched exactly (upper case); any other text gives 0.
uint8_t WebMethodName(std::string_view method);
// The text of a code; the empty text for any code outside 1..8.
std::string WebMethodValue(uint8_t code);

// Service records: codes 1 WasService, 2 AppService, 3 WasService2.
//
// Common part (AbstractService), in write order: Seq (long 8), EndTime, Service, Elapsed,
// Error, CpuTime, SqlCount, SqlTime, SqlFetchCount, SqlFetchTime, Malloc, HttpcCount, HttpcTime
// (dec each), Active (bool), Steps_data_pos (dec).
// WasService and WasService2 then add IpAddr (int 4), a decimal 0 (read and not kept),
// WClientId, UserAgent, Referer, Status, Mtid, Mdepth, Mcaller (dec each).
// Write and Read handle the body alone; the type byte is ToObject's.
inline constexpr uint8_t kWasService = 1;
inline constexpr uint8_t kAppService = 2;
inline constexpr uint8_t kWasService2 = 3;

class Service {
 public:
  virtual ~Service() = default;
  virtual uint8_t GetServiceType() const = 0;
  virtual void Read(io::DataInputX& in) = 0;
  virtual void Write(io::DataOutputX& out) const = 0;
};

class AbstractService : public Service {
 public:
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;

  int64_t Seq = 0;
  int64_t EndTime = 0;
  int32_t Service = 0;
  int32_t Elapsed = 0;
  int64_t Error = 0;
  int32_t CpuTime = 0;
  int32_t SqlCount = 0;
  int32_t SqlTime = 0;
  int32_t SqlFetchCount = 0;
  int32_t SqlFetchTime = 0;
  int64_t Malloc = 0;
  int32_t HttpcCount = 0;
  int32_t HttpcTime = 0;
  bool Active = false;
  int64_t Steps_data_pos = 0;
  // Not written by the common part; WasService writes them.
  int64_t Mtid = 0;
  int32_t Mdepth = 0;
  int64_t Mcaller = 0;

 protected:
  AbstractService() = default;
};

class AppService final : public AbstractService {
 public:
  uint8_t GetServiceType() const override { return kAppService; }
};

class WasService : public AbstractService {
 public:
  uint8_t GetServiceType() const override { return kWasService; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;

  int32_t IpAddr = 0;
  int64_t WClientId = 0;
  int32_t UserAgent = 0;
  int32_t Referer = 0;
  int32_t Status = 0;
};

class WasService2 final : public WasService {
 public:
  uint8_t GetServiceType() const override { return kWasService2; }
};

// Reads a type byte; for 1, 2 or 3 a new record of that kind with its body read, for any other
// byte nullptr and nothing more is read. Raises the reader's faults.
std::shared_ptr<Service> ToObject(io::DataInputX& in);

}  // namespace tarvek::lang
