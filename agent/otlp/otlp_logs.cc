// The log handler, the log-sink hand-off and the request debug log.
//
// Every log record of a logs request becomes one "otel_log" pack: its attributes as text tags
// (passwords masked as in every attribute text), then "file" (the "log.file.name" attribute),
// "traceID" and "spanID", and the body as the content text. The body is the application's own
// log line and is kept as sent. A record without a time takes its observed time, so a record
// stamped only by the collecting side is not filed at 1970.
//
// Each handler applies the request debug log rule of its kind to the whole request (with
// attribute passwords masked) before it converts anything: with debug_otel_grpc_server_enabled
// on, the request's JSON goes to the agent log as a debug line, or, with
// debug_otel_request_log_enabled on as well, leaves as a "#TarvekSys" pack at most once per
// debug_otel_request_log_interval ms per kind (every request when the interval is below 1).
#include <google/protobuf/util/json_util.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "agent/otlp/attributes.h"
#include "agent/otlp/otlp_manager.h"
#include "common/base/base64.h"
#include "common/base/bytes.h"
#include "common/base/json.h"
#include "common/base/strconv.h"

namespace tarvek::agent::otlp {
namespace {

constexpr std::string_view kLogCategory = "otel_log";
constexpr std::string_view kDebugCategory = "#TarvekSys";
constexpr std::string_view kFileKey = "log.file.name";
constexpr size_t kTraceIdBytes = 16;
constexpr size_t kSpanIdBytes = 8;
constexpr uint64_t kNanosPerMilli = 1'000'000;
constexpr int64_t kDebugLevel = 10;
constexpr int64_t kDebugStatus = 1;

// Lowercase hex of an id of the expected length; empty when every byte is zero or the length is
// another (such an id names no trace or span).
std::string IdText(std::string_view bytes, size_t length) {
  if (bytes.size() != length) return std::string();
  return HexId(bytes);
}

// The record's time in ms: its own time, else the time it was observed; 0 when it has neither.
int64_t RecordMillis(const LogRecord& record) {
  const uint64_t nanos =
      record.time_unix_nano() != 0 ? record.time_unix_nano() : record.observed_time_unix_nano();
  return static_cast<int64_t>(nanos / kNanosPerMilli);
}

// The body as the pack's content text; a text body is moved out of the request.
std::string BodyText(AnyValue& body) {
  switch (body.value_case()) {
    case AnyValue::kStringValue:
      return std::move(*body.mutable_string_value());
    case AnyValue::kBoolValue:
      return body.bool_value() ? "true" : "false";
    case AnyValue::kIntValue:
      return FormatInt(body.int_value());
    case AnyValue::kDoubleValue: {
      // A lone NaN or infinity leaves as the encoder's complaint about it.
      Result<std::string> text = json::EncodeJson(json::Value(body.double_value()));
      return text.ok() ? std::move(text).value() : text.error();
    }
    case AnyValue::kArrayValue:
    case AnyValue::kKvlistValue: {
      // A NaN or infinity inside leaves the whole body empty.
      Result<std::string> text = ValueJson(body);
      return text.ok() ? std::move(text).value() : std::string();
    }
    case AnyValue::kBytesValue:
      return Base64Encode(AsBytes(body.bytes_value()));
    case AnyValue::VALUE_NOT_SET:
      break;
  }
  return std::string();
}

std::unique_ptr<pack::LogSinkPack> RecordPack(LogRecord& record) {
  std::unique_ptr<pack::LogSinkPack> p = pack::NewLogSinkPack();
  std::string file;
  const AttributeMap attributes(record.attributes());
  for (const auto& [key, value] : attributes.entries()) {
    std::string text = AttributeTextOf(key, *value);
    if (key == kFileKey) file = text;
    p->Tags->PutString(key, std::move(text));
  }
  p->SetTime(RecordMillis(record));
  p->Category = kLogCategory;
  // Each replaces an attribute of its name in place.
  p->Tags->PutString("file", std::move(file));
  p->Tags->PutString("traceID", IdText(record.trace_id(), kTraceIdBytes));
  p->Tags->PutString("spanID", IdText(record.span_id(), kSpanIdBytes));
  p->Content = BodyText(*record.mutable_body());
  return p;
}

// The request debug log rule of one kind: `line` writes the debug line of the kind, `last` is the
// kind's last-sent time (read and written by its worker only).
template <typename Req>
void RequestDebugLog(OTLPManager& m, const Req& req, const config::Config& conf,
                     const std::string& title, std::atomic<int64_t>& last,
                     const std::function<void(const std::string&)>& line) {
  if (!conf.DebugOtelGrpcServerEnabled) return;
  Req masked = req;
  MaskPasswords(masked);
  std::string json;
  if (!google::protobuf::util::MessageToJsonString(masked, &json).ok()) return;
  if (!conf.DebugOtelRequestLogEnabled) {
    line(json);
    return;
  }
  const int64_t interval = conf.DebugOtelRequestLogInterval;
  if (interval < 1) {
    m.SendDebugLog(title, json);
    return;
  }
  dateutil::Clock& clock = *m.env().trace->clock;
  if (last.load(std::memory_order_relaxed) + interval < clock.SystemNow()) {
    m.SendDebugLog(title, json);
    last.store(clock.SystemNow(), std::memory_order_relaxed);
  }
}

}  // namespace

void OTLPManager::HandleLogRequest(LogRequest& req, const config::Config& conf) {
  try {
    LogRequestDebugLog(req, conf);
    for (auto& rl : *req.mutable_resource_logs()) {
      for (auto& sl : *rl.mutable_scope_logs()) {
        for (LogRecord& record : *sl.mutable_log_records()) send(RecordPack(record));
      }
    }
  } catch (...) {
    Log().Println("KXOTLP0211", "panic ", CurrentFaultText(), ",stack \n", "");
  }
}

void OTLPManager::send(std::unique_ptr<pack::LogSinkPack> pack) {
  const std::shared_ptr<const config::Config> conf = env_.config();
  const std::string oname = env_.oname();
  if (!oname.empty()) pack->Tags->PutString("oname", oname);
  if (conf->OKIND != 0) pack->Tags->PutString("okindName", conf->OKIND_NAME);
  if (conf->ONODE != 0) pack->Tags->PutString("onodeName", conf->ONODE_NAME);
  log_thread_(std::move(pack));
}

void OTLPManager::SendDebugLog(const std::string& title, const std::string& content) {
  const std::shared_ptr<const config::Config> conf = env_.config();
  std::unique_ptr<pack::LogSinkPack> p = pack::NewLogSinkPack();
  p->Category = kDebugCategory;
  p->SetPCODE(conf->PCODE);
  p->SetOID(static_cast<int32_t>(static_cast<uint32_t>(conf->OID)));
  p->SetTime(env_.trace->clock->Now());
  p->Content = content;
  p->Tags->PutString("title", title);
  p->Tags->PutLong("level", kDebugLevel);
  p->Tags->PutLong("status", kDebugStatus);
  send(std::move(p));
}

void OTLPManager::TraceRequestDebugLog(const TraceRequest& req, const config::Config& conf) {
  RequestDebugLog(*this, req, conf, "OTLP TraceRequest", debug_log_last_time_trace_,
                  [this](const std::string& json) { Log().Debug("KXOTLP0203", "trace ", json); });
}

void OTLPManager::MetricRequestDebugLog(const MetricRequest& req, const config::Config& conf) {
  RequestDebugLog(*this, req, conf, "OTLP MetricRequest", debug_log_last_time_metric_,
                  [this](const std::string& json) { Log().Debugf("metric json=%s", json); });
}

void OTLPManager::LogRequestDebugLog(const LogRequest& req, const config::Config& conf) {
  RequestDebugLog(*this, req, conf, "OTLP LogRequest", debug_log_last_time_log_,
                  [this](const std::string& json) { Log().Debugf("log json=%s", json); });
}

}  // namespace tarvek::agent::otlp
