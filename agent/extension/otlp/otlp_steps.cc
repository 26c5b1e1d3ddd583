/*
 * Defines the manager's span profiling and its four conversions from a span to a step, none of
 * which reads its arguments or touches shared state. Each conversion returns a null StepPtr, so a
 * caller has to test the result before it dereferences it or adds it to a list of steps. The
 * profiling call returns at once and leaves its context and nodes as they were.
 */
#include "agent/extension/otlp/otlp_manager.h"

namespace tarvek::agent::otlp {

void OTLPManager::profileSpan(const trace::TraceContextPtr& /*ctx*/,
                              const std::optional<std::vector<span::NodePtr>>& /*nodes*/,
                              const config::Config& /*conf*/) {}

step::StepPtr OTLPManager::SpanToSqlStep(const trace::TraceContextPtr& /*ctx*/,
                                         const otlp::Span& /*span*/,
                                         const config::Config& /*conf*/) {
  return nullptr;
}
step::StepPtr OTLPManager::SpanToHttpcStep(const trace::TraceContextPtr& /*ctx*/,
                                           const otlp::Span& /*span*/,
                                           const config::Config& /*conf*/) {
  return nullptr;
}
step::StepPtr OTLPManager::SpanToMsgStep(const trace::TraceContextPtr& /*ctx*/,
                                         const otlp::Span& /*span*/,
                                         const config::Config& /*conf*/) {
  return nullptr;
}
step::StepPtr OTLPManager::SpanToErrorStep(const trace::TraceContextPtr& /*ctx*/,
                                           const otlp::Span& /*span*/,
                                           const config::Config& /*conf*/) {
  return nullptr;
}

}  // namespace tarvek::agent::otlp
