/*
 * Writes transaction records and service records to bytes and reads them back, and maps HTTP
 * method names to one-byte codes. A TxRecord goes out as a version byte and one blob, whose fields
 * follow a fixed order without tags; the optional groups and the extra fields are led by a byte
 * that tells the reader what follows. Service records have no such wrapper: ToObject picks the
 * class by a code byte, and WasService puts its own fields after those of AbstractService. Each
 * Write and its Read must keep the same order.
 */
#include "common/lang/tx_record.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "common/base/fault.h"
#include "common/lang/value/text_values.h"
#include "common/lang/value/value_json.h"
#include "common/util/hash/hash.h"

namespace tarvek::lang {
namespace {

constexpr uint8_t kMtidPresent = 1;
constexpr uint8_t kCallerFull = 6;

// Serves the 32-bit fields: the decimal is read as 64 bits and narrowed, which gives back the
// exact value when it was written from such a field.
int32_t ReadInt32Decimal(io::DataInputX& in) { return static_cast<int32_t>(in.ReadDecimal()); }

// The count in one byte, then the first kMaxTxFields entries in map order, all taken under the
// map's lock in one walk.
void WriteFields(io::DataOutputX& out, const value::MapValue* fields) {
  // The count is known only when the walk ends, so a 0 holds its place and is overwritten last.
  // Without a map that 0 stays and tells the reader that no fields follow.
  const size_t count_at = out.Length();
  out.WriteByte(0);
  if (fields == nullptr) return;
  int count = 0;
  fields->Visit([&](const std::string& key, const value::Value& v) {
    // Returning false stops the walk, so entries past the limit are left out without a fault. The
    // limit must not exceed 255, since the count has one byte.
    if (count == kMaxTxFields) return false;
    out.WriteText(key);
    value::WriteValue(out, v);
    ++count;
    return true;
  });
  out.SetByteAt(count_at, static_cast<uint8_t>(count));
}

// A name's position is its wire code: GET is 1, DELETE is 4, TRACE is 8. Moving an entry would
// change the meaning of records already written, so a new name belongs at the end. Position 0
// stands for a method not in the table.
constexpr std::array<const char*, 9> kMethods = {"",      "GET",     "POST", "PUT",  "DELETE",
                                                 "PATCH", "OPTIONS", "HEAD", "TRACE"};

}  // namespace

void TxRecord::Write(io::DataOutputX& out) const {
  out.WriteByte(kTxRecordVersion);
  // The returned mark is what EndBlob needs to close the blob. A field written after EndBlob would
  // lie outside it, where Read does not look for it.
  const size_t blob = out.BeginBlob();
  out.WriteLong(Txid);
  out.WriteDecimal(EndTime);
  out.WriteDecimal(Service);
  out.WriteDecimal(Elapsed);
  out.WriteDecimal(Error);
  out.WriteDecimal(CpuTime);
  out.WriteDecimal(Malloc);
  out.WriteDecimal(SqlCount);
  out.WriteDecimal(SqlTime);
  out.WriteDecimal(SqlFetchCount);
  out.WriteDecimal(SqlFetchTime);
  out.WriteDecimal(HttpcCount);
  out.WriteDecimal(HttpcTime);
  out.WriteBool(Active);
  out.WriteDecimal(StepsDataPos);
  out.WriteDecimal(Cipher);
  out.WriteInt(IpAddr);
  out.WriteDecimal(WClientId);
  out.WriteDecimal(UserAgent);
  out.WriteDecimal(Referer);
  out.WriteDecimal(Status);
  // Mtid decides for the whole group: when it is 0, a single 0 byte goes out and the values of
  // Mdepth and Mcaller are not sent.
  if (Mtid != 0) {
    out.WriteByte(kMtidPresent);
    out.WriteDecimal(Mtid);
    out.WriteDecimal(Mdepth);
    out.WriteDecimal(Mcaller);
  } else {
    out.WriteByte(0);
  }
  // McallerPcode decides in the same way for the caller's fields. Only form 6 is written, the
  // fullest of the forms that Read accepts.
  if (McallerPcode != 0) {
    out.WriteByte(kCallerFull);
    out.WriteDecimal(McallerPcode);
    out.WriteDecimal(McallerOkind);
    out.WriteDecimal(McallerOid);
    out.WriteDecimal(McallerSpec);
    out.WriteDecimal(McallerUrl);
    out.WriteDecimal(MthisSpec);
  } else {
    out.WriteByte(0);
  }
  out.WriteByte(HttpMethod);
  out.WriteDecimal(Domain);
  WriteFields(out, Fields.get());
  out.WriteDecimal(Login);
  out.WriteByte(ErrorLevel);
  out.WriteDecimal(Oid);
  out.WriteDecimal(Okind);
  out.WriteDecimal(Onode);
  out.WriteText(Uuid);
  out.WriteDecimal(DbcTime);
  out.WriteByte(Apdex);
  out.WriteDecimal(McallerStepId);
  out.WriteText(OriginUrl);
  out.WriteDecimal(StepSplitCount);
  out.WriteDecimal(MethodCount);
  out.WriteDecimal(MethodTime);
  out.WriteText(AppCtx);
  out.WriteText(TxName);
  out.WriteText(ErrorClass);
  out.WriteText(ErrorMessage);
  out.EndBlob(blob);
}

TxRecord& TxRecord::Read(io::DataInputX& outer) {
  // Only lower versions are refused; a higher one is read by the same layout.
  if (outer.ReadByte() < kTxRecordVersion) throw Fault("not supported version TxRecord");
  // Taking the whole blob at once moves the outer reader past the record whatever its length, so
  // extra fields at the end of the blob stay unread and do not disturb what follows the record.
  const Bytes blob = outer.ReadBlob();
  io::DataInputX in(blob);

  // Fields are assigned as they are read, so a fault part of the way through leaves the record
  // with a mix of new and earlier values.
  Txid = in.ReadLong();
  EndTime = in.ReadDecimal();
  Service = ReadInt32Decimal(in);
  Elapsed = ReadInt32Decimal(in);
  Error = in.ReadDecimal();
  CpuTime = ReadInt32Decimal(in);
  Malloc = in.ReadDecimal();
  SqlCount = ReadInt32Decimal(in);
  SqlTime = ReadInt32Decimal(in);
  SqlFetchCount = ReadInt32Decimal(in);
  SqlFetchTime = ReadInt32Decimal(in);
  HttpcCount = ReadInt32Decimal(in);
  HttpcTime = ReadInt32Decimal(in);
  Active = in.ReadBool();
  StepsDataPos = in.ReadDecimal();
  Cipher = ReadInt32Decimal(in);
  IpAddr = in.ReadInt();
  WClientId = in.ReadDecimal();
  UserAgent = ReadInt32Decimal(in);
  Referer = ReadInt32Decimal(in);
  Status = ReadInt32Decimal(in);

  // Any byte other than 0 announces the group. On 0 the three fields keep the values they had
  // before the call.
  if (in.ReadByte() != 0) {
    Mtid = in.ReadDecimal();
    Mdepth = ReadInt32Decimal(in);
    Mcaller = in.ReadDecimal();
  }

  const uint8_t caller = in.ReadByte();
  // The form number tells which fields come with McallerPcode. Form 1 has it alone; form 3 adds
  // McallerSpec and McallerUrl; form 4 adds MthisSpec after those; form 5 also puts McallerOid
  // before McallerSpec; form 6 also puts McallerOkind before McallerOid. For 0, 2 and numbers
  // above 6 nothing more is read in this group.
  if (caller == 1 || (caller >= 3 && caller <= 6)) {
    McallerPcode = in.ReadDecimal();
    if (caller == 6) McallerOkind = ReadInt32Decimal(in);
    if (caller >= 5) McallerOid = ReadInt32Decimal(in);
    if (caller >= 3) {
      McallerSpec = ReadInt32Decimal(in);
      McallerUrl = ReadInt32Decimal(in);
    }
    if (caller >= 4) MthisSpec = ReadInt32Decimal(in);
  }

  HttpMethod = in.ReadByte();
  Domain = ReadInt32Decimal(in);

  const uint8_t field_count = in.ReadByte();
  // The entries go into a new map that replaces Fields when complete, so a map held elsewhere is
  // not altered. With a count of 0, Fields stays as it was.
  if (field_count != 0) {
    auto fields = value::NewMapValue();
    for (int i = 0; i < field_count; ++i) {
      std::string key = in.ReadText();
      fields->Put(key, value::ReadValue(in));
    }
    Fields = std::move(fields);
  }

  Login = ReadInt32Decimal(in);
  ErrorLevel = in.ReadByte();
  // An error sent without a level gets one here: Error 5 with ErrorLevel 0 reads back with
  // kErrorLevelError, so such a record differs from the one written.
  if (ErrorLevel == 0 && Error != 0) ErrorLevel = kErrorLevelError;

  Oid = ReadInt32Decimal(in);
  Okind = ReadInt32Decimal(in);
  Onode = ReadInt32Decimal(in);
  Uuid = in.ReadText();
  DbcTime = ReadInt32Decimal(in);
  Apdex = in.ReadByte();
  McallerStepId = in.ReadDecimal();
  OriginUrl = in.ReadText();
  StepSplitCount = in.ReadDecimal();
  MethodCount = in.ReadDecimal();
  MethodTime = in.ReadDecimal();
  AppCtx = in.ReadText();
  TxName = in.ReadText();
  ErrorClass = in.ReadText();
  ErrorMessage = in.ReadText();
  return *this;
}

Bytes TxRecord::ToBytes() const {
  io::DataOutputX out;
  Write(out);
  return out.Release();
}

// Reads one record from the front of the bytes; whatever follows its blob is not looked at.
TxRecord& TxRecord::ToObject(ByteView bytes) {
  io::DataInputX in(bytes);
  return Read(in);
}

// Keeps Uuid and Mtid in agreement: Mtid is the 64-bit hash of the text. An empty text gives 0,
// which makes Write leave out the Mtid group. Assigning Uuid directly would leave Mtid at its
// earlier value.
int64_t TxRecord::SetUuid(std::string_view uuid) {
  Uuid = std::string(uuid);
  Mtid = uuid.empty() ? 0 : hash::Hash64Str(uuid);
  return Mtid;
}

nlohmann::ordered_json TxRecord::ToJson() const {
  nlohmann::ordered_json j;
  j["Txid"] = Txid;
  j["EndTime"] = EndTime;
  j["Service"] = Service;
  j["Elapsed"] = Elapsed;
  j["Error"] = Error;
  j["CpuTime"] = CpuTime;
  j["Malloc"] = Malloc;
  j["SqlCount"] = SqlCount;
  j["SqlTime"] = SqlTime;
  j["SqlFetchCount"] = SqlFetchCount;
  j["SqlFetchTime"] = SqlFetchTime;
  j["HttpcCount"] = HttpcCount;
  j["HttpcTime"] = HttpcTime;
  j["Active"] = Active;
  j["StepsDataPos"] = StepsDataPos;
  j["Cipher"] = Cipher;
  j["IpAddr"] = IpAddr;
  j["WClientId"] = WClientId;
  j["UserAgent"] = UserAgent;
  j["Referer"] = Referer;
  j["Status"] = Status;
  j["Mtid"] = Mtid;
  j["Mdepth"] = Mdepth;
  j["Mcaller"] = Mcaller;
  j["McallerPcode"] = McallerPcode;
  j["McallerOkind"] = McallerOkind;
  j["McallerOid"] = McallerOid;
  j["McallerSpec"] = McallerSpec;
  j["McallerUrl"] = McallerUrl;
  j["MthisSpec"] = MthisSpec;
  j["HttpMethod"] = HttpMethod;
  j["Domain"] = Domain;
  j["Fields"] = value::ValueToJson(Fields.get());
  j["Login"] = Login;
  j["ErrorLevel"] = ErrorLevel;
  j["Oid"] = Oid;
  j["Okind"] = Okind;
  j["Onode"] = Onode;
  j["Uuid"] = Uuid;
  j["DbcTime"] = DbcTime;
  j["Apdex"] = Apdex;
  j["McallerStepId"] = McallerStepId;
  j["OriginUrl"] = OriginUrl;
  j["StepSplitCount"] = StepSplitCount;
  j["MethodCount"] = MethodCount;
  j["MethodTime"] = MethodTime;
  j["AppCtx"] = AppCtx;
  j["TxName"] = TxName;
  j["ErrorClass"] = ErrorClass;
  j["ErrorMessage"] = ErrorMessage;
  return j;
}

// The comparison is exact, so "GET" gives 1 while "get" and an empty text give 0.
uint8_t WebMethodName(std::string_view method) {
  for (size_t code = 1; code < kMethods.size(); ++code) {
    if (method == kMethods[code]) return static_cast<uint8_t>(code);
  }
  return 0;
}

// Code 0 and codes from 9 up give an empty text, so the bound keeps a code read from the wire from
// reaching past the table.
std::string WebMethodValue(uint8_t code) { return code < kMethods.size() ? kMethods[code] : ""; }

// The order is not that of TxRecord: Malloc comes after the SQL numbers here and before them
// there, so the two layouts cannot share code for this stretch.
void AbstractService::Write(io::DataOutputX& out) const {
  out.WriteLong(Seq);
  out.WriteDecimal(EndTime);
  out.WriteDecimal(Service);
  out.WriteDecimal(Elapsed);
  out.WriteDecimal(Error);
  out.WriteDecimal(CpuTime);
  out.WriteDecimal(SqlCount);
  out.WriteDecimal(SqlTime);
  out.WriteDecimal(SqlFetchCount);
  out.WriteDecimal(SqlFetchTime);
  out.WriteDecimal(Malloc);
  out.WriteDecimal(HttpcCount);
  out.WriteDecimal(HttpcTime);
  out.WriteBool(Active);
  out.WriteDecimal(Steps_data_pos);
}

void AbstractService::Read(io::DataInputX& in) {
  Seq = in.ReadLong();
  EndTime = in.ReadDecimal();
  Service = ReadInt32Decimal(in);
  Elapsed = ReadInt32Decimal(in);
  Error = in.ReadDecimal();
  CpuTime = ReadInt32Decimal(in);
  SqlCount = ReadInt32Decimal(in);
  SqlTime = ReadInt32Decimal(in);
  SqlFetchCount = ReadInt32Decimal(in);
  SqlFetchTime = ReadInt32Decimal(in);
  Malloc = in.ReadDecimal();
  HttpcCount = ReadInt32Decimal(in);
  HttpcTime = ReadInt32Decimal(in);
  Active = in.ReadBool();
  Steps_data_pos = in.ReadDecimal();
}

void WasService::Write(io::DataOutputX& out) const {
  AbstractService::Write(out);
  out.WriteInt(IpAddr);
  // Fills a place that Read consumes and discards; without it WClientId and the fields after it
  // would be read one number off.
  out.WriteDecimal(0);
  out.WriteDecimal(WClientId);
  out.WriteDecimal(UserAgent);
  out.WriteDecimal(Referer);
  out.WriteDecimal(Status);
  out.WriteDecimal(Mtid);
  out.WriteDecimal(Mdepth);
  out.WriteDecimal(Mcaller);
}

void WasService::Read(io::DataInputX& in) {
  AbstractService::Read(in);
  IpAddr = in.ReadInt();
  in.ReadDecimal();
  WClientId = in.ReadDecimal();
  UserAgent = ReadInt32Decimal(in);
  Referer = ReadInt32Decimal(in);
  Status = ReadInt32Decimal(in);
  Mtid = in.ReadDecimal();
  Mdepth = ReadInt32Decimal(in);
  Mcaller = in.ReadDecimal();
}

std::shared_ptr<Service> ToObject(io::DataInputX& in) {
  std::shared_ptr<Service> s;
  // WasService::Write puts out no code byte, so the writer of a service must put it in front for
  // this function. An unknown code gives a null pointer with only that byte consumed, where
  // ReadStep for steps would raise a fault, so callers have to test the result.
  switch (in.ReadByte()) {
    case kWasService:
      s = std::make_shared<WasService>();
      break;
    case kAppService:
      s = std::make_shared<AppService>();
      break;
    case kWasService2:
      s = std::make_shared<WasService2>();
      break;
    default:
      return nullptr;
  }
  s->Read(in);
  return s;
}

}  // namespace tarvek::lang
