// CounterPack1 (0x0201): the periodic counter pack (one per counter window) with the
// transaction, SQL and outbound-HTTP totals, the caller and host meters, and the host and process
// figures.
//
// Wire form: the common header, then one blob holding the body below, so that a reader can skip
// it whole. Encodings: dec = decimal, f = float, s = short, i = int, b = byte.
//    1 Duration dec                      2 Cputime HeapTot HeapUse HeapPerm
//                                          HeapPendingFinalization GcCount GcTime dec
//    3 ServiceCount ServiceError ServiceTime dec
//    4 SqlCount SqlError SqlTime SqlFetchCount SqlFetchTime dec
//    5 HttpcCount HttpcError HttpcTime dec      6 ActSvcCount dec     7 ActSvcSlice short list
//    8 Cpu CpuSys CpuUsr CpuWait CpuSteal CpuIrq CpuProc f           9 CpuCores dec
//   10 Mem Swap Disk f                   11 ThreadTotalStarted ThreadCount ThreadDaemon
//                                          ThreadPeakCount dec
//   12 pool block: 1 + the IntIntMap bodies of DbNumActive, DbNumIdle when both present, else 0
//   13 netstat block: 1 Est FinW CloW TimW dec (close-wait before time-wait), else 0
//   14 ProcFd dec   15 Tps f   16 RespTime dec   17 ApType s
//   18 web-socket block: 1 Count In Out dec, else 0
//   19 Starttime PackDropped HostIp MacHash dec
//   20 extra block: 1 + Extra as a typed value (81 and the int-map body), else 0
//   21 Pid i   22 ActiveStat short list   23 ThreadPoolActiveCount ThreadPoolQueueSize dec
//   24 TxcallerOidMeter  25 SqlMeter  26 HttpcMeter  27 TxcallerGroupMeter  (meter tables)
//   28 the retired per-kind table: dec 0
//   29 unknown-caller block: 2 Time Count Error Actx dec, else 0
//   30 ContainerKey dec   31 TxDbcTime TxSqlTime TxHttpcTime f   32 ApdexSatisfied
//      ApdexTolerated dec   33 ArrivalRate f   34 GcOldgenCount dec   35 Version b
//   36 HeapMax ProcFdMax dec   37 Metering f   38 ApdexTotal dec   39 TxcallerPOidMeter
//   40 Resp90 Resp95 TimeSqrSum dec
//
// Short list: a count byte and that many shorts. A list longer than 255 values is cut to its
// first 255 on the wire, so the count byte never wraps.
//
// Meter tables (24 to 27): an absent map is the single byte 0; otherwise the marker byte 9, the
// entry count as a decimal and the entries in insertion order:
//   TxcallerOidMeter, HttpcMeter   key i, Time Count Error Actx dec
//   SqlMeter                       key i, Time Count Error Actx FetchCount FetchTime dec
//   TxcallerGroupMeter             PCode OKind Time Count Error Actx dec
// The reader also takes the older layout, in which the first byte (1 to 8) is the length byte of
// the decimal count and the entries carry no Actx (group entries no kind either: kind 0).
// TxcallerPOidMeter (39) has no marker: the count as a decimal (0 for an absent map), then per
// entry PCode Oid Time Count Error Actx dec; a reader accepts a marker in front of the count and
// leaves the map absent for a count of 0.
//
// Reading keeps no pool, netstat or web-socket figures (those blocks are read and dropped), reads
// items 36 to 40 whatever the Version, and ignores bytes after item 40. Input that ends early, an
// unknown value code in the extra block, or a negative or impossible count raises a fault.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/lang/pack/abstract_pack.h"
#include "common/lang/pack/counter_meters.h"
#include "common/lang/value/int_map_value.h"
#include "common/util/hmap/int_int_map.h"
#include "common/util/hmap/int_key_linked_map.h"
#include "common/util/hmap/linked_map.h"

namespace tarvek::pack {

// Caller object id to meter.
using TxMeterIntMap = hmap::IntKeyLinkedMap<std::shared_ptr<TxMeter>>;
// POID or PKIND (common/lang/ref) to meter.
using TxMeterKeyMap = hmap::LinkedMap<std::shared_ptr<TxMeter>>;
// Connection hash to meter.
using SqlMeterMap = hmap::IntKeyLinkedMap<std::shared_ptr<SqlMeter>>;
// Host hash to meter.
using HttpcMeterMap = hmap::IntKeyLinkedMap<std::shared_ptr<HttpcMeter>>;

// The environment variable that NewCounterPack1 takes Starttime from.
inline constexpr char kCounterStartTimeEnv[] = "TARVEK.starttime";

class CounterPack1 final : public PackBase {
 public:
  // As NewCounterPack1.
  CounterPack1();

  static constexpr int16_t kType = PACK_COUNTER_1;

  static constexpr std::string_view kName = "CounterPack1";

  int16_t GetPackType() const override { return kType; }
  void Write(io::DataOutputX& out) const override;
  void Read(io::DataInputX& in) override;
  // The header fields and every field in wire order; absent blocks and tables as null.
  nlohmann::ordered_json ToJson() const override;

  // The sum of all values of DbNumActive and DbNumIdle (absent maps count 0).
  int64_t DbcCount() const;

  uint8_t Version = 0;
  int32_t Duration = 0;
  int64_t Cputime = 0;
  int64_t HeapTot = 0;
  int64_t HeapUse = 0;
  int64_t HeapPerm = 0;
  int32_t HeapPendingFinalization = 0;
  int64_t HeapMax = 0;
  int32_t GcCount = 0;
  int64_t GcTime = 0;
  int32_t GcOldgenCount = 0;
  int32_t ServiceCount = 0;
  int32_t ServiceError = 0;
  int64_t ServiceTime = 0;
  float TxDbcTime = 0;
  float TxSqlTime = 0;
  float TxHttpcTime = 0;
  int32_t SqlCount = 0;
  int32_t SqlError = 0;
  int64_t SqlTime = 0;
  int64_t SqlFetchCount = 0;
  int64_t SqlFetchTime = 0;
  int32_t HttpcCount = 0;
  int32_t HttpcError = 0;
  int64_t HttpcTime = 0;
  int32_t ActSvcCount = 0;
  std::vector<int16_t> ActSvcSlice;  // 3 zeros in a new pack
  float Cpu = 0;
  float CpuSys = 0;
  float CpuUsr = 0;
  float CpuWait = 0;
  float CpuSteal = 0;
  float CpuIrq = 0;
  float CpuProc = 0;
  int32_t CpuCores = 0;
  float Mem = 0;
  float Swap = 0;
  float Disk = 0;
  int64_t ThreadTotalStarted = 0;
  int32_t ThreadCount = 0;
  int32_t ThreadDaemon = 0;
  int32_t ThreadPeakCount = 0;
  int64_t Starttime = 0;
  int64_t PackDropped = 0;
  std::shared_ptr<hmap::IntIntMap> DbNumActive;
  std::shared_ptr<hmap::IntIntMap> DbNumIdle;
  std::optional<NETSTAT> Netstat;
  int32_t HostIp = 0;
  int32_t ProcFd = 0;
  int32_t ProcFdMax = 0;
  float Tps = 0;
  int32_t RespTime = 0;
  float ArrivalRate = 0;
  int16_t ApType = 0;
  std::optional<WEBSOCKET> Websocket;
  int32_t MacHash = 0;
  std::shared_ptr<value::IntMapValue> Extra;
  int32_t Pid = 0;
  std::vector<std::string> ActiveStatKeys;  // never written
  std::vector<int16_t> ActiveStat;          // 5 zeros in a new pack
  int32_t ThreadPoolActiveCount = 0;
  int32_t ThreadPoolQueueSize = 0;
  std::shared_ptr<TxMeterIntMap> TxcallerOidMeter;
  std::shared_ptr<TxMeterKeyMap> TxcallerPOidMeter;  // keys are ref::POID
  std::shared_ptr<SqlMeterMap> SqlMeter;
  std::shared_ptr<HttpcMeterMap> HttpcMeter;
  std::shared_ptr<TxMeterKeyMap> TxcallerGroupMeter;  // keys are ref::PKIND
  std::optional<TxMeter> TxcallerUnknown;
  int32_t ContainerKey = 0;
  int32_t ApdexSatisfied = 0;
  int32_t ApdexTolerated = 0;
  int32_t ApdexTotal = 0;
  float Metering = 0;
  int32_t Resp90 = 0;
  int32_t Resp95 = 0;
  int64_t TimeSqrSum = 0;
  int64_t CollectIntervalMs = 0;  // never written
};

// A new pack: every field zero or absent, ActSvcSlice 3 zeros, ActiveStatKeys "method", "sql",
// "httpc", "dbc", "socket", ActiveStat 5 zeros, and Starttime the base-10 integer in the
// environment variable TARVEK.starttime (0 when it is missing or not a number). Start-up exports
// the start time as tarvek.starttime, a different variable.
std::unique_ptr<CounterPack1> NewCounterPack1();

}  // namespace tarvek::pack
