// The steps of child spans: each span the span tree hands back becomes a SQL, DB-connection,
// HTTP-call or message step of its transaction, numbered as the tree numbered its node.
#include <any>
#include <exception>
#include <string>
#include <utility>

#include "agent/otlp/attributes.h"
#include "agent/otlp/otlp_manager.h"
#include "common/base/format.h"
#include "common/base/strconv.h"

namespace tarvek::agent::otlp {
namespace {

// Turns the nodes taken out of the span collector into steps of one transaction. ProfileSpan walks
// them in the order given, unwraps the span of each and offers it to the converters, where a null
// result means the span has nothing for that kind of step. The converters keep nothing between
// calls: they read the span, its attribute map and the configuration, and build the step through
// the transaction. Finished steps gather in a local list that is appended once, after the last
// node.
constexpr int64_t kNanosPerMilli = 1'000'000;

// Start in epoch ms and elapsed ms of a span: nanoseconds truncated to ms, the elapsed time a
// truncating 32-bit difference (negative when the clocks disagree).
struct SpanTimes {
  int64_t start = 0;
  int32_t elapsed = 0;
};

SpanTimes TimesOf(const Span& span) {
  const auto start = static_cast<int64_t>(span.start_time_unix_nano() / kNanosPerMilli);
  const auto end = static_cast<int64_t>(span.end_time_unix_nano() / kNanosPerMilli);
  // The subtraction is unsigned so that an end before the start wraps instead of overflowing:
  // start 8 and end 5 come out as -3 after the narrowing. Both ends are cut to ms first, so
  // 1,999,999 ns to 2,000,000 ns counts as 1 ms.
  return {start, static_cast<int32_t>(static_cast<uint64_t>(end) - static_cast<uint64_t>(start))};
}

// The span a node carries, or null when its data is not a waiting span.
const CustomScopeSpan* SpanOf(const span::Node& node) {
  // The pointer form of any_cast gives null for an empty or differently typed value, where the
  // reference form would throw. It matches the exact type only, so PutChildSpan must store a
  // CustomScopeSpanPtr. The result is borrowed from the node.
  if (const auto* p = std::any_cast<CustomScopeSpanPtr>(&node.Data)) return p->get();
  return nullptr;
}

std::string MessageTitle(const Span& span, const config::Config& conf) {
  // With the option on, the title reads "name [span id, parent:parent id]" in hex; an all-zero or
  // absent parent id leaves nothing after "parent:".
  if (!conf.OtelPrintSpanIDToNameEnabled) return span.name();
  return Sprintf("%s [%s, parent:%s]", span.name(), HexId(span.span_id()),
                 HexId(span.parent_span_id()));
}

std::string KindName(int kind) {
  // A proto3 enum field can hold a number that has no name, and the generated name function
  // returns an empty text for it; the log then shows the number.
  if (!proto_trace::Span_SpanKind_IsValid(kind)) return FormatInt(kind);
  return proto_trace::Span_SpanKind_Name(static_cast<proto_trace::Span_SpanKind>(kind));
}

}  // namespace

void OTLPManager::ProfileSpan(const trace::TraceContextPtr& ctx,
                              const std::optional<std::vector<span::NodePtr>>& nodes,
                              const config::Config& conf) {
  trace::api::TraceApi::PrivateTx tx(*env().api, ctx);
  ProfileSpan(tx, nodes, conf);
}

void OTLPManager::ProfileSpan(trace::api::TraceApi::PrivateTx& tx,
                              const std::optional<std::vector<span::NodePtr>>& nodes,
                              const config::Config& conf) {
  if (!nodes) return;
  // A fault must not reach the caller: SendTraceEnd still has to record its fields and end the
  // transaction, with or without these steps.
  try {
    step::StepList steps;
    steps.reserve(nodes->size());
    for (const span::NodePtr& node : *nodes) {
      if (!node) continue;
      if (conf.DebugOtelGrpcServerEnabled) {
        Log().Debug("KXOTLP0205", "profileSpan node ID=", node->ID, ",PID=", node->PID,
                    ",child=", node->HasChild(), ",next=", node->HasNext(), ",idx=", node->StepID,
                    ",parent=", node->PStepID);
      }
      const CustomScopeSpan* scoped = SpanOf(*node);
      if (scoped == nullptr) continue;
      const Span& span = scoped->Span();
      if (conf.DebugOtelGrpcServerEnabled) {
        Log().Debug("KXOTLP0206", "profileSpan span ID=", HexId(span.trace_id()),
                    ",PID=", HexId(span.parent_span_id()), ",Spanid=", HexId(span.span_id()),
                    ",name=", span.name(), ", span.kind=", KindName(span.kind()));
      }
      const AttributeMap attrs(span.attributes());
      step::StepPtr step;
      // The order decides when a span fits several kinds: one with both a SQL text and a URL
      // becomes a SQL step. The message step comes last because it asks for no particular
      // attribute. Spans of other kinds become messages even when they carry SQL or URL
      // attributes.
      if (span.kind() == Span::SPAN_KIND_INTERNAL || span.kind() == Span::SPAN_KIND_CLIENT) {
        step = SpanToSqlStep(tx, span, attrs, conf);
        if (!step) step = SpanToHttpcStep(tx, span, attrs, conf);
        if (!step) step = SpanToMsgStep(tx, span, attrs, conf);
      } else {
        step = SpanToMsgStep(tx, span, attrs, conf);
      }
      if (!step) continue;
      // The tree's numbering stands: the collector keeps an index and parent given with this bit.
      step->SetIndex(static_cast<int32_t>(node->StepID));
      step->SetParent(static_cast<int32_t>(node->PStepID));
      step->SetTrue(step::kOptIndexSupplied);
      steps.push_back(std::move(step));
    }
    // A fault while converting a node skips this call, so none of the steps gathered before it are
    // added.
    tx.AppendSteps(steps);
  } catch (const std::exception& fault) {
    Log().Println("KXOTLP020501", "panic ", fault.what(), ",stack \n", "");
  } catch (...) {
    Log().Println("KXOTLP020501", "panic ", "unknown fault", ",stack \n", "");
  }
}

step::StepPtr OTLPManager::SpanToSqlStep(trace::api::TraceApi::PrivateTx& tx,
                                         const otlp::Span& span, const AttributeMap& map,
                                         const config::Config& conf) {
  const std::string sql = GetSqlQuery(map, conf);
  const std::string connection = GetDBConn(map, conf);
  // Null lets ProfileSpan try the HTTP step next. A connection without SQL text is enough for a
  // step of its own, the DB-connection step below.
  if (sql.empty() && connection.empty()) return nullptr;
  const trace::api::OptError error = GetEventError(span.events(), conf);
  const SpanTimes t = TimesOf(span);
  if (!sql.empty()) return tx.GetProfileSqlStep(t.start, connection, sql, "", t.elapsed, error);
  return tx.GetProfileDBCStep(t.start, connection, t.elapsed, error);
}

step::StepPtr OTLPManager::SpanToHttpcStep(trace::api::TraceApi::PrivateTx& tx,
                                           const otlp::Span& span, const AttributeMap& map,
                                           const config::Config& conf) {
  const std::string url = HttpCallUrlText(map, conf);
  if (url.empty()) return nullptr;
  trace::api::OptError error = GetEventError(span.events(), conf);
  const int32_t status = ParseDecimal32(GetHttpStatusCode(map, conf));
  // The step id comes from the span's own id. A server span that names this span as its parent
  // takes its caller step id from the same id in SendTraceEnd.
  const int64_t step_id = IdNumber(span.span_id());
  // An error found in the span's events wins over the status. Without one, 404 gives "Status Code:
  // 404", while 399 leaves the step without an error.
  if (!error && status >= 400) {
    trace::api::Error status_error;
    status_error.ClassName = "status error";
    status_error.Message = Sprintf("Status Code: %d", status);
    error = std::move(status_error);
  }
  const SpanTimes t = TimesOf(span);
  trace::api::HttpcStepPtr step = tx.GetProfileHttpcStep(t.start, url, t.elapsed, step_id, error);
  // The transaction API takes the status without storing it; the step carries the response
  // status the span reports.
  if (step) step->Status = status;
  return step;
}

step::StepPtr OTLPManager::SpanToMsgStep(trace::api::TraceApi::PrivateTx& tx,
                                         const otlp::Span& span, const AttributeMap& map,
                                         const config::Config& conf) {
  // An attribute map without a JSON form (a NaN or infinite double) gives an empty text.
  const Result<std::string> json = AttributesJson(map);
  // The text is only a view, so the JSON stays in a named local until the step has been made.
  const std::string_view text =
      json.ok() ? CutUtf8(json.value(), conf.OtelAttrToMessageMaxLength) : std::string_view();
  const SpanTimes t = TimesOf(span);
  return tx.GetProfileMsgStep(t.start, MessageTitle(span, conf), text, t.elapsed, 0);
}

step::StepPtr OTLPManager::SpanToErrorStep(trace::api::TraceApi::PrivateTx& tx,
                                           const otlp::Span& span, const config::Config& conf) {
  const AttributeMap map(span.attributes());
  const std::optional<exception::CustomException> e = GetEventException(span.events(), conf);
  std::string text = e ? e->Error() : std::string();
  const Result<std::string> json = AttributesJson(map);
  // The attributes follow the exception text on a new line. Without an exception the text starts
  // with that line break, and without a JSON form the exception text stands alone.
  if (json.ok()) text = Sprintf("%s\nattrs:%s", text, json.value());
  const SpanTimes t = TimesOf(span);
  return tx.GetProfileMsgStep(t.start, MessageTitle(span, conf), text, t.elapsed, 0);
}

}  // namespace tarvek::agent::otlp
