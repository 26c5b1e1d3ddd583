// The metric handler (being built).
#include "agent/extension/otlp/otlp_manager.h"

namespace tarvek::agent::otlp {

void OTLPManager::HandleMetricRequest(MetricRequest& req, const config::Config& conf) {
  metricRequestDebugLog(req, conf);
}

}  // namespace tarvek::agent::otlp
