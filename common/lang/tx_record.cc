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

int32_t ReadInt32Decimal(io::DataInputX& in) { return static_cast<int32_t>(in.ReadDecimal()); }

// The count in one byte, then the first kMaxTxFields entries in map order, all taken under the
// map's lock in one walk.
void WriteFields(io::DataOutputX& out, const value::MapValue* fields) {
  if (fields == nullptr) {
    out.WriteByte(0);
    return;
  }
  io::DataOutputX entries;
  int count = 0;
  fields->Visit([&](const std::string& key, const value::Value& v) {
    if (count == kMaxTxFields) return false;
    entries.WriteText(key);
    value::WriteValue(entries, v);
    ++count;
    return true;
  });
  out.WriteByte(static_cast<uint8_t>(count));
  out.WriteBytes(entries.ToByteArray());
}

constexpr std::array<const char*, 9> kMethods = {"",      "GET",     "POST", "PUT",  "DELETE",
                                                 "PATCH", "OPTIONS", "HEAD", "TRACE"};

}  // namespace

void TxRecord::Write(io::DataOutputX& out) const {
  io::DataOutputX body;
  body.WriteLong(Txid);
  body.WriteDecimal(EndTime);
  body.WriteDecimal(Service);
  body.WriteDecimal(Elapsed);
  body.WriteDecimal(Error);
  body.WriteDecimal(CpuTime);
  body.WriteDecimal(Malloc);
  body.WriteDecimal(SqlCount);
  body.WriteDecimal(SqlTime);
  body.WriteDecimal(SqlFetchCount);
  body.WriteDecimal(SqlFetchTime);
  body.WriteDecimal(HttpcCount);
  body.WriteDecimal(HttpcTime);
  body.WriteBool(Active);
  body.WriteDecimal(StepsDataPos);
  body.WriteDecimal(Cipher);
  body.WriteInt(IpAddr);
  body.WriteDecimal(WClientId);
  body.WriteDecimal(UserAgent);
  body.WriteDecimal(Referer);
  body.WriteDecimal(Status);
  if (Mtid != 0) {
    body.WriteByte(kMtidPresent);
    body.WriteDecimal(Mtid);
    body.WriteDecimal(Mdepth);
    body.WriteDecimal(Mcaller);
  } else {
    body.WriteByte(0);
  }
  if (McallerPcode != 0) {
    body.WriteByte(kCallerFull);
    body.WriteDecimal(McallerPcode);
    body.WriteDecimal(McallerOkind);
    body.WriteDecimal(McallerOid);
    body.WriteDecimal(McallerSpec);
    body.WriteDecimal(McallerUrl);
    body.WriteDecimal(MthisSpec);
  } else {
    body.WriteByte(0);
  }
  body.WriteByte(HttpMethod);
  body.WriteDecimal(Domain);
  WriteFields(body, Fields.get());
  body.WriteDecimal(Login);
  body.WriteByte(ErrorLevel);
  body.WriteDecimal(Oid);
  body.WriteDecimal(Okind);
  body.WriteDecimal(Onode);
  body.WriteText(Uuid);
  body.WriteDecimal(DbcTime);
  body.WriteByte(Apdex);
  body.WriteDecimal(McallerStepId);
  body.WriteText(OriginUrl);
  body.WriteDecimal(StepSplitCount);
  body.WriteDecimal(MethodCount);
  body.WriteDecimal(MethodTime);
  body.WriteText(AppCtx);
  body.WriteText(TxName);
  body.WriteText(ErrorClass);
  body.WriteText(ErrorMessage);

  out.WriteByte(kTxRecordVersion);
  out.WriteBlob(body.ToByteArray());
}

TxRecord& TxRecord::Read(io::DataInputX& outer) {
  if (outer.ReadByte() < kTxRecordVersion) throw Fault("not supported version TxRecord");
  const Bytes blob = outer.ReadBlob();
  io::DataInputX in(blob);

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

  if (in.ReadByte() != 0) {
    Mtid = in.ReadDecimal();
    Mdepth = ReadInt32Decimal(in);
    Mcaller = in.ReadDecimal();
  }

  const uint8_t caller = in.ReadByte();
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
  return out.ToByteArray();
}

TxRecord& TxRecord::ToObject(ByteView bytes) {
  io::DataInputX in(bytes);
  return Read(in);
}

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

uint8_t WebMethodName(std::string_view method) {
  for (size_t code = 1; code < kMethods.size(); ++code) {
    if (method == kMethods[code]) return static_cast<uint8_t>(code);
  }
  return 0;
}

std::string WebMethodValue(uint8_t code) { return code < kMethods.size() ? kMethods[code] : ""; }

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
