/*
 * Turns one large set of performance counters into bytes and back, and shows it as JSON. Write
 * puts the common header straight on the output, then gathers the counters in a buffer and sends
 * that as one blob; Read unwraps the blob and takes the fields in the same order. Nothing names a
 * field on the wire, so a field added, moved or resized in one must change likewise in the other.
 * Meter tables go through helpers that tell an absent table and two entry layouts apart by the
 * first byte. Some sections are read past without being kept.
 */
#include "common/lang/pack/counter_pack1.h"

#include <algorithm>
#include <utility>

#include "common/base/env.h"
#include "common/base/fault.h"
#include "common/base/format.h"
#include "common/base/strconv.h"
#include "common/lang/ref/pkind.h"
#include "common/lang/ref/poid.h"
#include "common/lang/value/value_json.h"

namespace tarvek::pack {
namespace {

// The first byte of a meter table in the current layout; no decimal length byte (0 to 8) is 9.
constexpr uint8_t kTableMarker = 9;
// A table's first byte above this selects the current layout; up to this it is the length of the
// count that follows.
constexpr uint8_t kLargestDecimalTag = 8;
// A short list's count is one byte.
constexpr size_t kMaxShortList = 255;

// ---- Writing

void WriteShortList(io::DataOutputX& out, const std::vector<int16_t>& list) {
  // The count must fit its byte, so a longer list loses its tail: of 300 entries the first 255 are
  // written, and the count says 255.
  const size_t n = std::min(list.size(), kMaxShortList);
  out.WriteByte(static_cast<uint8_t>(n));
  for (size_t i = 0; i < n; ++i) out.WriteShort(list[i]);
}

void WriteMeter(io::DataOutputX& out, const TxMeter* m) {
  // A null meter goes out as four zeros. The key before it is already written, and the reader
  // expects a full meter after each key.
  const TxMeter zero;
  const TxMeter& v = m != nullptr ? *m : zero;
  out.WriteDecimal(v.Time);
  out.WriteDecimal(v.Count);
  out.WriteDecimal(v.Error);
  out.WriteDecimal(v.Actx);
}

// Marker, count and entries of an int-keyed table; write_value writes what follows each key.
template <typename Map, typename WriteValue>
void WriteIntKeyTable(io::DataOutputX& out, const Map* map, WriteValue write_value) {
  // A null map becomes a single zero, which ReadTableHead takes as absent. An empty map becomes
  // the marker and a count of 0, so it comes back as an empty map and not as null.
  if (map == nullptr) {
    out.WriteDecimal(0);
    return;
  }
  // Count and entries come from one key list, so they agree. For two keys the table is 9, decimal
  // 2, then twice a 4-byte key with its value.
  const auto keys = map->KeyArray();
  out.WriteByte(kTableMarker);
  out.WriteDecimal(static_cast<int64_t>(keys.size()));
  for (int32_t k : keys) {
    out.WriteInt(k);
    write_value(map->Get(k).get());
  }
}

// PCode and second field of a caller key; a key of another type (a caller's error) as (0, 0).
std::pair<int64_t, int32_t> CallerKeyFields(const hmap::LinkedKeyPtr& key) {
  // The second field is an Oid or an OKind depending on the key's type. The wire does not say
  // which; the reader knows it from the table it is reading.
  if (const auto* p = dynamic_cast<const ref::POID*>(key.get())) return {p->PCode, p->Oid};
  if (const auto* k = dynamic_cast<const ref::PKIND*>(key.get())) return {k->PCode, k->OKind};
  return {0, 0};
}

void WriteKeyEntries(io::DataOutputX& out, const TxMeterKeyMap& map,
                     const std::vector<hmap::LinkedKeyPtr>& keys) {
  // Writes neither marker nor count, because the two tables that use this differ in their heads.
  // The caller writes the head first and must pass the same key list that it counted.
  for (const auto& key : keys) {
    const auto [pcode, second] = CallerKeyFields(key);
    out.WriteDecimal(pcode);
    out.WriteDecimal(second);
    WriteMeter(out, map.Get(key).get());
  }
}

// ---- Reading

std::vector<int16_t> ReadShortList(io::DataInputX& in) {
  const uint8_t n = in.ReadByte();
  std::vector<int16_t> out;
  out.reserve(n);
  // The count is at most 255, so the one-byte index reaches it and stops before it could wrap.
  for (uint8_t i = 0; i < n; ++i) out.push_back(in.ReadShort());
  return out;
}

// A count read from the data; every entry takes at least one byte.
int64_t CheckCount(io::DataInputX& in, int64_t count, const char* what) {
  // The count's own bytes are consumed by now, so Available is what is left for the entries. With
  // 20 bytes left, 20 passes while 21 and -1 throw, before a loop starts on a count the data
  // cannot hold.
  if (count < 0 || count > in.Available()) {
    throw Fault(Sprintf("%s count out of range: %d", what, count));
  }
  return count;
}

// Keeps the low 32 bits of the 64-bit decimal without a range check, so 4294967296 gives 0.
int32_t ReadDec32(io::DataInputX& in) { return static_cast<int32_t>(in.ReadDecimal()); }

// Counterpart of WriteMeter. Without with_actx the data holds just three decimals and Actx stays
// 0; reading a fourth there would eat into the next entry.
std::shared_ptr<TxMeter> ReadMeter(io::DataInputX& in, bool with_actx) {
  auto m = std::make_shared<TxMeter>();
  m->Time = in.ReadDecimal();
  m->Count = ReadDec32(in);
  m->Error = ReadDec32(in);
  if (with_actx) m->Actx = ReadDec32(in);
  return m;
}

// The head of a meter table (24 to 27): nothing for an absent table, else the entry count and
// whether the entries carry the current layout.
struct TableHead {
  int64_t count = 0;
  bool current = false;
};
std::optional<TableHead> ReadTableHead(io::DataInputX& in) {
  const uint8_t first = in.ReadByte();
  if (first == 0) return std::nullopt;
  TableHead head;
  // After the marker the count is an ordinary decimal. Otherwise the byte just read was the
  // count's own length: a first byte of 1 means a one-byte count follows, and the entries lack the
  // fields that the current layout added.
  if (first > kLargestDecimalTag) {
    head.count = in.ReadDecimal();
    head.current = true;
  } else {
    head.count = in.ReadDecimalLen(first);
  }
  CheckCount(in, head.count, "meter table");
  return head;
}

// Rebuilds an int-keyed table, or gives null for an absent one. The meter is filled here and not
// by ReadMeter, which makes a plain TxMeter that could not hold the SQL figures; a change to the
// meter's wire order has to be made in both.
template <typename Meter>
std::shared_ptr<hmap::IntKeyLinkedMap<std::shared_ptr<Meter>>> ReadIntKeyTable(io::DataInputX& in) {
  const auto head = ReadTableHead(in);
  if (!head) return nullptr;
  auto map = std::make_shared<hmap::IntKeyLinkedMap<std::shared_ptr<Meter>>>();
  for (int64_t i = 0; i < head->count; ++i) {
    const int32_t key = in.ReadInt();
    auto m = std::make_shared<Meter>();
    m->Time = in.ReadDecimal();
    m->Count = ReadDec32(in);
    m->Error = ReadDec32(in);
    if (head->current) m->Actx = ReadDec32(in);
    // Decided at compile time, because the other meter types have no such members. These two
    // decimals come after Actx, or right after Error where the layout has no Actx.
    if constexpr (std::is_same_v<Meter, SqlMeter>) {
      m->FetchCount = in.ReadDecimal();
      m->FetchTime = in.ReadDecimal();
    }
    map->Put(key, std::move(m));
  }
  return map;
}

std::shared_ptr<TxMeterKeyMap> ReadGroupTable(io::DataInputX& in) {
  const auto head = ReadTableHead(in);
  if (!head) return nullptr;
  auto map = std::make_shared<TxMeterKeyMap>();
  for (int64_t i = 0; i < head->count; ++i) {
    // The key fields are read into locals first. C++ leaves the evaluation order of arguments
    // open, so reading them inside the Put call could take the meter's bytes before the key's.
    const int64_t pcode = in.ReadDecimal();
    // The other layout has neither a kind nor Actx, so its entries are keyed with kind 0.
    const int32_t okind = head->current ? ReadDec32(in) : 0;
    map->Put(ref::NewPKIND(pcode, okind), ReadMeter(in, head->current));
  }
  return map;
}

std::shared_ptr<TxMeterKeyMap> ReadPOidTable(io::DataInputX& in) {
  const uint8_t first = in.ReadByte();
  // Write puts a plain decimal count here with no marker, though the entries do carry Actx, so the
  // head cannot be read by ReadTableHead; a marked head is accepted as well. A count of 0 gives
  // null, so an empty map is not told apart from an absent one.
  const int64_t count = CheckCount(
      in, first > kLargestDecimalTag ? in.ReadDecimal() : in.ReadDecimalLen(first), "meter table");
  if (count == 0) return nullptr;
  auto map = std::make_shared<TxMeterKeyMap>();
  for (int64_t i = 0; i < count; ++i) {
    const int64_t pcode = in.ReadDecimal();
    const int32_t oid = ReadDec32(in);
    map->Put(ref::NewPOID(pcode, oid), ReadMeter(in, true));
  }
  return map;
}

void SkipDecimals(io::DataInputX& in, int n) {
  for (int i = 0; i < n; ++i) (void)in.ReadDecimal();
}

// An IntIntMap body, dropped.
void SkipIntIntMap(io::DataInputX& in) {
  // Each entry is two decimals, so a count of 3 means six to pass over. They must be consumed for
  // the next field to start at the right byte.
  const int64_t count = CheckCount(in, in.ReadDecimal(), "pool map");
  for (int64_t i = 0; i < count; ++i) SkipDecimals(in, 2);
}

// ---- JSON

nlohmann::ordered_json ShortsJson(const std::vector<int16_t>& v) {
  return nlohmann::ordered_json(v);
}

template <typename Map>
nlohmann::ordered_json IntKeyTableJson(const Map* map) {
  // JSON null stands for an absent table and [] for an empty one. Entries form an array in the
  // order of KeyArray, and an entry whose meter is null shows only its key.
  if (map == nullptr) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (int32_t k : map->KeyArray()) {
    const auto m = map->Get(k);
    nlohmann::ordered_json e = {{"Key", k}};
    if (m != nullptr) e.update(m->ToJson());
    out.push_back(std::move(e));
  }
  return out;
}

// The argument second is the label for the key's other field, since the key's two possible types
// share one output shape: {"PCode", second, then the meter's fields}.
nlohmann::ordered_json KeyTableJson(const TxMeterKeyMap* map, const char* second) {
  if (map == nullptr) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& key : map->KeyArray()) {
    const auto [pcode, v2] = CallerKeyFields(key);
    nlohmann::ordered_json e = {{"PCode", pcode}, {second, v2}};
    if (const auto m = map->Get(key)) e.update(m->ToJson());
    out.push_back(std::move(e));
  }
  return out;
}

nlohmann::ordered_json IntIntMapJson(const hmap::IntIntMap* map) {
  if (map == nullptr) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // JSON object names must be strings, so the key 7 is shown as "7".
  for (int32_t k : map->KeyArray()) out[std::to_string(k)] = map->Get(k);
  return out;
}

}  // namespace

// Sizes the short lists so that a fresh pack writes 3 and 5 zeros. ActiveStatKeys names the slots
// of ActiveStat by position and is not written, so the two orders must stay in step.
CounterPack1::CounterPack1()
    : ActSvcSlice(3, 0),
      ActiveStatKeys{"method", "sql", "httpc", "dbc", "socket"},
      ActiveStat(5, 0) {
  // A value that does not parse as a decimal number gives 0; without the variable Starttime keeps
  // its declared default.
  const auto text = LookupEnv(kCounterStartTimeEnv);
  if (text) Starttime = ParseInt(*text, 10, 64).Or(0);
}

std::unique_ptr<CounterPack1> NewCounterPack1() { return std::make_unique<CounterPack1>(); }

// Adds the active and idle connections of every pool. A null map counts as nothing, and the sum is
// 64-bit so that many 32-bit values cannot overflow it.
int64_t CounterPack1::DbcCount() const {
  int64_t sum = 0;
  for (const auto* map : {DbNumActive.get(), DbNumIdle.get()}) {
    if (map == nullptr) continue;
    for (int32_t v : map->ValueArray()) sum += v;
  }
  return sum;
}

void CounterPack1::Write(io::DataOutputX& out) const {
  header.Write(out);
  // The body is built apart because it travels as one blob, which can only be written once
  // complete. The header stays outside, so it can be read without opening the body.
  io::DataOutputX b;
  b.WriteDecimal(Duration);
  // A braced list in a range-for needs elements of one type, hence the explicit widening of the
  // 32-bit fields. The order of the names is the wire order.
  for (int64_t v :
       {Cputime, HeapTot, HeapUse, HeapPerm, int64_t{HeapPendingFinalization}, int64_t{GcCount},
        GcTime, int64_t{ServiceCount}, int64_t{ServiceError}, ServiceTime, int64_t{SqlCount},
        int64_t{SqlError}, SqlTime, SqlFetchCount, SqlFetchTime, int64_t{HttpcCount},
        int64_t{HttpcError}, HttpcTime, int64_t{ActSvcCount}}) {
    b.WriteDecimal(v);
  }
  WriteShortList(b, ActSvcSlice);
  for (float v : {Cpu, CpuSys, CpuUsr, CpuWait, CpuSteal, CpuIrq, CpuProc}) b.WriteFloat(v);
  b.WriteDecimal(CpuCores);
  for (float v : {Mem, Swap, Disk}) b.WriteFloat(v);
  for (int64_t v : {ThreadTotalStarted, int64_t{ThreadCount}, int64_t{ThreadDaemon},
                    int64_t{ThreadPeakCount}}) {
    b.WriteDecimal(v);
  }
  // One flag covers both maps, so they go out together or not at all: with only one of them set, a
  // 0 is written and that one is left out.
  if (DbNumActive != nullptr && DbNumIdle != nullptr) {
    b.WriteByte(1);
    DbNumActive->ToBytes(b);
    DbNumIdle->ToBytes(b);
  } else {
    b.WriteByte(0);
  }
  if (Netstat) {
    b.WriteByte(1);
    // CloW goes before TimW here, unlike in the struct's declaration; the wire order is this one.
    for (int32_t v : {Netstat->Est, Netstat->FinW, Netstat->CloW, Netstat->TimW}) {
      b.WriteDecimal(v);
    }
  } else {
    b.WriteByte(0);
  }
  b.WriteDecimal(ProcFd);
  b.WriteFloat(Tps);
  b.WriteDecimal(RespTime);
  b.WriteShort(ApType);
  if (Websocket) {
    b.WriteByte(1);
    b.WriteDecimal(Websocket->Count);
    b.WriteDecimal(Websocket->In);
    b.WriteDecimal(Websocket->Out);
  } else {
    b.WriteByte(0);
  }
  for (int64_t v : {Starttime, PackDropped, int64_t{HostIp}, int64_t{MacHash}}) b.WriteDecimal(v);
  // A presence byte comes first, as for the other optional sections; the reader looks for a value
  // behind it only when it is 1.
  if (Extra != nullptr) {
    b.WriteByte(1);
    Extra->WriteValue(b);
  } else {
    b.WriteByte(0);
  }
  b.WriteInt(Pid);
  WriteShortList(b, ActiveStat);
  b.WriteDecimal(ThreadPoolActiveCount);
  b.WriteDecimal(ThreadPoolQueueSize);

  WriteIntKeyTable(b, TxcallerOidMeter.get(), [&](const TxMeter* m) { WriteMeter(b, m); });
  // Inside the class SqlMeter and HttpcMeter name the member maps, so the types need the pack::
  // qualifier. The fetch figures are zeros for a null meter, like the rest of it.
  WriteIntKeyTable(b, SqlMeter.get(), [&](const pack::SqlMeter* m) {
    WriteMeter(b, m);
    b.WriteDecimal(m != nullptr ? m->FetchCount : 0);
    b.WriteDecimal(m != nullptr ? m->FetchTime : 0);
  });
  WriteIntKeyTable(b, HttpcMeter.get(), [&](const pack::HttpcMeter* m) { WriteMeter(b, m); });
  if (TxcallerGroupMeter == nullptr) {
    b.WriteDecimal(0);
  } else {
    // Same head as WriteIntKeyTable, but each key is two decimals and not a 4-byte integer.
    const auto keys = TxcallerGroupMeter->KeyArray();
    b.WriteByte(kTableMarker);
    b.WriteDecimal(static_cast<int64_t>(keys.size()));
    WriteKeyEntries(b, *TxcallerGroupMeter, keys);
  }
  b.WriteDecimal(0);  // the retired per-kind table
  // The flag tells the reader about the layout too: 0 is no meter, 1 a meter without Actx, and
  // above 1 one with it. WriteMeter writes Actx, so the flag has to be 2.
  if (TxcallerUnknown) {
    b.WriteByte(2);
    WriteMeter(b, &*TxcallerUnknown);
  } else {
    b.WriteByte(0);
  }
  b.WriteDecimal(ContainerKey);
  for (float v : {TxDbcTime, TxSqlTime, TxHttpcTime}) b.WriteFloat(v);
  b.WriteDecimal(ApdexSatisfied);
  b.WriteDecimal(ApdexTolerated);
  b.WriteFloat(ArrivalRate);
  b.WriteDecimal(GcOldgenCount);
  b.WriteByte(Version);
  b.WriteDecimal(HeapMax);
  b.WriteDecimal(ProcFdMax);
  b.WriteFloat(Metering);
  b.WriteDecimal(ApdexTotal);
  // A null map and an empty one both come out as a zero count. No marker precedes the count,
  // unlike in the other meter tables.
  if (TxcallerPOidMeter == nullptr) {
    b.WriteDecimal(0);
  } else {
    const auto keys = TxcallerPOidMeter->KeyArray();
    b.WriteDecimal(static_cast<int64_t>(keys.size()));
    WriteKeyEntries(b, *TxcallerPOidMeter, keys);
  }
  b.WriteDecimal(Resp90);
  b.WriteDecimal(Resp95);
  b.WriteDecimal(TimeSqrSum);

  out.WriteBlob(b.ToByteArray());
}

// Overwrites the object field by field as the data comes in, so a throw part way leaves a mix of
// new and old values. Optional sections are cleared before their flag is read, so nothing from an
// earlier use of the object survives in them.
void CounterPack1::Read(io::DataInputX& outer) {
  header.Read(outer);
  const Bytes body = outer.ReadBlob();
  io::DataInputX in(body);

  Duration = ReadDec32(in);
  Cputime = in.ReadDecimal();
  HeapTot = in.ReadDecimal();
  HeapUse = in.ReadDecimal();
  HeapPerm = in.ReadDecimal();
  HeapPendingFinalization = ReadDec32(in);
  GcCount = ReadDec32(in);
  GcTime = in.ReadDecimal();
  ServiceCount = ReadDec32(in);
  ServiceError = ReadDec32(in);
  ServiceTime = in.ReadDecimal();
  SqlCount = ReadDec32(in);
  SqlError = ReadDec32(in);
  SqlTime = in.ReadDecimal();
  SqlFetchCount = in.ReadDecimal();
  SqlFetchTime = in.ReadDecimal();
  HttpcCount = ReadDec32(in);
  HttpcError = ReadDec32(in);
  HttpcTime = in.ReadDecimal();
  ActSvcCount = ReadDec32(in);
  ActSvcSlice = ReadShortList(in);
  // Looping over pointers lets one statement fill the fields in wire order; the list has to match
  // the one in Write.
  for (float* f : {&Cpu, &CpuSys, &CpuUsr, &CpuWait, &CpuSteal, &CpuIrq, &CpuProc}) {
    *f = in.ReadFloat();
  }
  CpuCores = ReadDec32(in);
  for (float* f : {&Mem, &Swap, &Disk}) *f = in.ReadFloat();
  ThreadTotalStarted = in.ReadDecimal();
  ThreadCount = ReadDec32(in);
  ThreadDaemon = ReadDec32(in);
  ThreadPeakCount = ReadDec32(in);

  // The pool maps are passed over and not kept, so both fields are null after a read: DbcCount
  // then gives 0, and writing the pack again puts a 0 flag here.
  DbNumActive = nullptr;
  DbNumIdle = nullptr;
  if (in.ReadByte() == 1) {
    SkipIntIntMap(in);
    SkipIntIntMap(in);
  }
  Netstat.reset();
  // The four connection states are consumed only to reach ProcFd; Netstat stays empty. Websocket
  // below is handled the same way with its three decimals.
  if (in.ReadByte() == 1) SkipDecimals(in, 4);
  ProcFd = ReadDec32(in);
  Tps = in.ReadFloat();
  RespTime = ReadDec32(in);
  ApType = in.ReadShort();
  Websocket.reset();
  if (in.ReadByte() == 1) SkipDecimals(in, 3);
  Starttime = in.ReadDecimal();
  PackDropped = in.ReadDecimal();
  HostIp = ReadDec32(in);
  MacHash = ReadDec32(in);
  Extra = nullptr;
  if (in.ReadByte() == 1) {
    // The value is read whole whatever its type, which keeps the later fields aligned. If it is
    // not an IntMapValue, the cast gives null and Extra stays unset.
    Extra = std::dynamic_pointer_cast<value::IntMapValue>(value::ReadValue(in));
  }
  Pid = in.ReadInt();
  ActiveStat = ReadShortList(in);
  ThreadPoolActiveCount = ReadDec32(in);
  ThreadPoolQueueSize = ReadDec32(in);

  TxcallerOidMeter = ReadIntKeyTable<TxMeter>(in);
  SqlMeter = ReadIntKeyTable<pack::SqlMeter>(in);
  HttpcMeter = ReadIntKeyTable<pack::HttpcMeter>(in);
  TxcallerGroupMeter = ReadGroupTable(in);
  // Write puts a count of 0 here, so the loop runs only for data that still has entries: a 4-byte
  // key and three decimals each, all dropped.
  const int64_t retired = CheckCount(in, in.ReadDecimal(), "meter table");
  for (int64_t i = 0; i < retired; ++i) {
    (void)in.ReadInt();
    SkipDecimals(in, 3);
  }
  TxcallerUnknown.reset();
  if (const uint8_t unknown = in.ReadByte(); unknown != 0) {
    // ReadMeter returns a shared pointer; the meter is copied out of it into the optional. The
    // flag chooses whether a fourth decimal is read.
    TxcallerUnknown = *ReadMeter(in, unknown > 1);
  }
  ContainerKey = ReadDec32(in);
  for (float* f : {&TxDbcTime, &TxSqlTime, &TxHttpcTime}) *f = in.ReadFloat();
  ApdexSatisfied = ReadDec32(in);
  ApdexTolerated = ReadDec32(in);
  ArrivalRate = in.ReadFloat();
  GcOldgenCount = ReadDec32(in);
  Version = in.ReadByte();
  HeapMax = in.ReadDecimal();
  ProcFdMax = ReadDec32(in);
  Metering = in.ReadFloat();
  ApdexTotal = ReadDec32(in);
  TxcallerPOidMeter = ReadPOidTable(in);
  Resp90 = ReadDec32(in);
  Resp95 = ReadDec32(in);
  TimeSqrSum = in.ReadDecimal();
}

// Shows the fields in the order they are added, since ordered_json keeps insertion order. Absent
// tables and optional records appear as null and not as missing names, so the set of names is the
// same for every pack.
nlohmann::ordered_json CounterPack1::ToJson() const {
  nlohmann::ordered_json o = header.ToJson();
  o["Duration"] = Duration;
  o["Cputime"] = Cputime;
  o["HeapTot"] = HeapTot;
  o["HeapUse"] = HeapUse;
  o["HeapPerm"] = HeapPerm;
  o["HeapPendingFinalization"] = HeapPendingFinalization;
  o["GcCount"] = GcCount;
  o["GcTime"] = GcTime;
  o["ServiceCount"] = ServiceCount;
  o["ServiceError"] = ServiceError;
  o["ServiceTime"] = ServiceTime;
  o["SqlCount"] = SqlCount;
  o["SqlError"] = SqlError;
  o["SqlTime"] = SqlTime;
  o["SqlFetchCount"] = SqlFetchCount;
  o["SqlFetchTime"] = SqlFetchTime;
  o["HttpcCount"] = HttpcCount;
  o["HttpcError"] = HttpcError;
  o["HttpcTime"] = HttpcTime;
  o["ActSvcCount"] = ActSvcCount;
  o["ActSvcSlice"] = ShortsJson(ActSvcSlice);
  o["Cpu"] = Cpu;
  o["CpuSys"] = CpuSys;
  o["CpuUsr"] = CpuUsr;
  o["CpuWait"] = CpuWait;
  o["CpuSteal"] = CpuSteal;
  o["CpuIrq"] = CpuIrq;
  o["CpuProc"] = CpuProc;
  o["CpuCores"] = CpuCores;
  o["Mem"] = Mem;
  o["Swap"] = Swap;
  o["Disk"] = Disk;
  o["ThreadTotalStarted"] = ThreadTotalStarted;
  o["ThreadCount"] = ThreadCount;
  o["ThreadDaemon"] = ThreadDaemon;
  o["ThreadPeakCount"] = ThreadPeakCount;
  o["DbNumActive"] = IntIntMapJson(DbNumActive.get());
  o["DbNumIdle"] = IntIntMapJson(DbNumIdle.get());
  // Both branches must have one type, so the absent case is a default-constructed ordered_json,
  // which is JSON null.
  o["Netstat"] = Netstat ? nlohmann::ordered_json{{"Est", Netstat->Est},
                                                  {"FinW", Netstat->FinW},
                                                  {"CloW", Netstat->CloW},
                                                  {"TimW", Netstat->TimW}}
                         : nlohmann::ordered_json();
  o["ProcFd"] = ProcFd;
  o["Tps"] = Tps;
  o["RespTime"] = RespTime;
  o["ApType"] = ApType;
  o["Websocket"] = Websocket ? nlohmann::ordered_json{{"Count", Websocket->Count},
                                                      {"In", Websocket->In},
                                                      {"Out", Websocket->Out}}
                             : nlohmann::ordered_json();
  o["Starttime"] = Starttime;
  o["PackDropped"] = PackDropped;
  o["HostIp"] = HostIp;
  o["MacHash"] = MacHash;
  o["Extra"] = value::ValueToJson(Extra.get());
  o["Pid"] = Pid;
  o["ActiveStat"] = ShortsJson(ActiveStat);
  o["ThreadPoolActiveCount"] = ThreadPoolActiveCount;
  o["ThreadPoolQueueSize"] = ThreadPoolQueueSize;
  o["TxcallerOidMeter"] = IntKeyTableJson(TxcallerOidMeter.get());
  o["SqlMeter"] = IntKeyTableJson(SqlMeter.get());
  o["HttpcMeter"] = IntKeyTableJson(HttpcMeter.get());
  // The label names what the second key field holds in this table: OKind here, Oid for
  // TxcallerPOidMeter below.
  o["TxcallerGroupMeter"] = KeyTableJson(TxcallerGroupMeter.get(), "OKind");
  o["TxcallerUnknown"] = TxcallerUnknown ? TxcallerUnknown->ToJson() : nlohmann::ordered_json();
  o["ContainerKey"] = ContainerKey;
  o["TxDbcTime"] = TxDbcTime;
  o["TxSqlTime"] = TxSqlTime;
  o["TxHttpcTime"] = TxHttpcTime;
  o["ApdexSatisfied"] = ApdexSatisfied;
  o["ApdexTolerated"] = ApdexTolerated;
  o["ArrivalRate"] = ArrivalRate;
  o["GcOldgenCount"] = GcOldgenCount;
  o["Version"] = Version;
  o["HeapMax"] = HeapMax;
  o["ProcFdMax"] = ProcFdMax;
  o["Metering"] = Metering;
  o["ApdexTotal"] = ApdexTotal;
  o["TxcallerPOidMeter"] = KeyTableJson(TxcallerPOidMeter.get(), "Oid");
  o["Resp90"] = Resp90;
  o["Resp95"] = Resp95;
  o["TimeSqrSum"] = TimeSqrSum;
  return o;
}

}  // namespace tarvek::pack
