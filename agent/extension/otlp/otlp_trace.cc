#include "agent/extension/otlp/otlp_manager.h"

namespace tarvek::agent::otlp {

void OTLPManager::HandleTraceRequest(TraceRequest& /*req*/, const config::Config& /*conf*/) {}

void OTLPManager::SendTraceEnd(const otlp::Span& /*span*/, const config::Config& /*conf*/) {}

int64_t CreateMtid(std::string_view /*hex_trace_id*/) { return 0; }

}  // namespace tarvek::agent::otlp
