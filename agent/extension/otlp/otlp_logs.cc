// The log handler, the log-sink hand-off and the request debug log (being built).
#include <google/protobuf/util/json_util.h>

#include <string>

#include "agent/extension/otlp/attributes.h"
#include "agent/extension/otlp/otlp_manager.h"

namespace tarvek::agent::otlp {

void OTLPManager::HandleLogRequest(LogRequest& req, const config::Config& conf) {
  logRequestDebugLog(req, conf);
}

void OTLPManager::send(std::shared_ptr<pack::LogSinkPack> pack) { logThread(std::move(pack)); }

void OTLPManager::sendDebugLog(const std::string&, const std::string&) {}

void OTLPManager::traceRequestDebugLog(const TraceRequest& req, const config::Config& conf) {
  if (!conf.DebugOtelGrpcServerEnabled) return;
  if (conf.DebugOtelRequestLogEnabled) return;
  // Masking edits the message it is given and req is const, so a copy is masked instead. The JSON
  // has to be built from that copy, not from req. The copy comes after both early returns, so a
  // request that gets no line costs none.
  TraceRequest masked = req;
  MaskPasswords(masked);
  std::string json;
  // A message that cannot be turned into JSON gets no debug line, and the caller is not told.
  if (!google::protobuf::util::MessageToJsonString(masked, &json).ok()) return;
  Log().Debug("KXOTLP0203", "trace ", json);
}

void OTLPManager::metricRequestDebugLog(const MetricRequest&, const config::Config&) {}
void OTLPManager::logRequestDebugLog(const LogRequest&, const config::Config&) {}

}  // namespace tarvek::agent::otlp
