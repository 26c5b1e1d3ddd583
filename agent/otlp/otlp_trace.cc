// The trace handler: server spans (and, by default, spans without a parent) become transactions
// through the transaction API; every other span waits in the span collector until the
// transaction of its server span takes it out as a step.
//
// A server span's transaction is built whole by the trace worker alone (TraceApi::PrivateTx): its
// context never enters the open-transaction table, so building it takes no trace lock, no other
// task can read it half made and the lost-transaction sweep never meets it; its end hands it to
// the road in one step under the trace lock. A failure before the end drops the context (back to
// the pool) and nothing of it reaches the profile queue.
#include <google/protobuf/unknown_field_set.h>

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/otlp/attributes.h"
#include "agent/otlp/otlp_manager.h"
#include "common/lang/pack/udp/connection_mask.h"
#include "common/lang/value/number_values.h"
#include "common/util/hash/hash.h"
#include "common/util/iputil/iputil.h"
#include "common/util/urlutil/url.h"

namespace tarvek::agent::otlp {
namespace {

constexpr size_t kTraceIdBytes = 16;
constexpr size_t kSpanIdBytes = 8;
constexpr int64_t kNanosPerMilli = 1'000'000;

bool AllZero(std::string_view bytes) {
  for (char b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

// A trace id of 16 bytes, a span id of 8 and a parent id of none or 8.
bool WellFormedIds(const otlp::Span& span) {
  const size_t parent = span.parent_span_id().size();
  return span.trace_id().size() == kTraceIdBytes && span.span_id().size() == kSpanIdBytes &&
         (parent == 0 || parent == kSpanIdBytes);
}

bool HasParent(const otlp::Span& span) { return !AllZero(span.parent_span_id()); }

// What a span parsed on the heap takes from the allocator, worked out from its parts (the
// reflection's SpaceUsedLong says the same at several times the cost): objects with the
// allocator's 16 bytes, a string object (with those) for each text and its characters beyond the
// 15 held inline, 16 for each slot of a repeated field, and what the parser kept aside.
constexpr int64_t kHeapBlock = 16;
constexpr int64_t kSlot = 16;

// Whether the parser kept fields aside for a message, read from the generated class's own record
// (a member of its base class): the reflection's answer costs a descriptor look-up per call, and
// this runs for every attribute of every span.
struct KeptAside : google::protobuf::MessageLite {
  static bool Any(const google::protobuf::MessageLite& m) {
    return (m.*(&KeptAside::_internal_metadata_)).have_unknown_fields();
  }
};

template <typename M>
int64_t ObjectMemory(const M& m) {
  int64_t aside = 0;
  if (KeptAside::Any(m)) {
    const google::protobuf::UnknownFieldSet& unknown = m.GetReflection()->GetUnknownFields(m);
    aside = unknown.empty() ? 0 : unknown.SpaceUsedExcludingSelfLong();
  }
  return static_cast<int64_t>(sizeof(M)) + kHeapBlock + aside;
}

int64_t TextMemory(const std::string& text) {
  if (text.empty()) return 0;
  const int64_t object = static_cast<int64_t>(sizeof(std::string)) + kHeapBlock;
  return object +
         (text.capacity() > 15 ? static_cast<int64_t>(text.capacity()) + 1 + kHeapBlock : 0);
}

int64_t AttributesMemory(const KeyValues& list);

int64_t ValueMemory(const AnyValue& value) {
  int64_t bytes = ObjectMemory(value);
  switch (value.value_case()) {
    case AnyValue::kStringValue:
      bytes += TextMemory(value.string_value());
      break;
    case AnyValue::kBytesValue:
      bytes += TextMemory(value.bytes_value());
      break;
    case AnyValue::kArrayValue:
      bytes += ObjectMemory(value.array_value());
      for (const AnyValue& v : value.array_value().values()) bytes += kSlot + ValueMemory(v);
      break;
    case AnyValue::kKvlistValue:
      bytes += ObjectMemory(value.kvlist_value()) + AttributesMemory(value.kvlist_value().values());
      break;
    default:
      break;
  }
  return bytes;
}

int64_t AttributesMemory(const KeyValues& list) {
  int64_t bytes = 0;
  for (const KeyValue& kv : list) {
    bytes += kSlot + ObjectMemory(kv) + TextMemory(kv.key());
    if (kv.has_value()) bytes += ValueMemory(kv.value());
  }
  return bytes;
}

int64_t SpanMemory(const otlp::Span& span) {
  int64_t bytes = ObjectMemory(span) + TextMemory(span.trace_id()) + TextMemory(span.span_id()) +
                  TextMemory(span.trace_state()) + TextMemory(span.parent_span_id()) +
                  TextMemory(span.name()) + AttributesMemory(span.attributes());
  for (const auto& event : span.events()) {
    bytes += kSlot + ObjectMemory(event) + TextMemory(event.name()) +
             AttributesMemory(event.attributes());
  }
  for (const auto& link : span.links()) {
    bytes += kSlot + ObjectMemory(link) + TextMemory(link.trace_id()) + TextMemory(link.span_id()) +
             TextMemory(link.trace_state()) + AttributesMemory(link.attributes());
  }
  if (span.has_status()) bytes += ObjectMemory(span.status()) + TextMemory(span.status().message());
  return bytes;
}

// What a heap span holding only its ids would take (as SpanMemory counts it): the estimate of a
// root node, whose span is never read and so is not kept.
int64_t IdsOnlyMemory(const otlp::Span& span) {
  // A text copied into a span of its own has the capacity of its length.
  const auto id = [](size_t length) -> int64_t {
    if (length == 0) return 0;
    const int64_t object = static_cast<int64_t>(sizeof(std::string)) + kHeapBlock;
    return object + (length > 15 ? static_cast<int64_t>(length) + 1 + kHeapBlock : 0);
  };
  return static_cast<int64_t>(sizeof(otlp::Span)) + kHeapBlock + id(span.trace_id().size()) +
         id(span.span_id().size()) + id(span.parent_span_id().size());
}

// The hex text of an id (HexId) held in place: no heap text for a key that is only looked up.
class HexText {
 public:
  // `bytes`: at most kTraceIdBytes of them.
  explicit HexText(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    if (AllZero(bytes) || bytes.size() > kTraceIdBytes) return;  // HexId's empty text
    for (unsigned char byte : bytes) {
      text_[size_++] = kDigits[byte >> 4];
      text_[size_++] = kDigits[byte & 0x0F];
    }
  }
  std::string_view view() const { return {text_, size_}; }
  bool empty() const { return size_ == 0; }

 private:
  char text_[2 * kTraceIdBytes];
  size_t size_ = 0;
};

int64_t Millis(uint64_t nanos) { return static_cast<int64_t>(nanos / kNanosPerMilli); }

// A slash path cleaned: runs of '/' as one, "." segments gone, ".." taking the segment before it
// (kept at the start of a relative path, dropped at the root), no trailing '/'; "." when
// nothing is left of a relative path.
std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> segments;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(pos, end - pos);
    pos = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty() && segments.back() != "..") {
        segments.pop_back();
      } else if (!rooted) {
        segments.push_back(segment);
      }
      continue;
    }
    segments.push_back(segment);
  }
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (rooted || i > 0) out.push_back('/');
    out.append(segments[i]);
  }
  if (out.empty()) out.push_back(rooted ? '/' : '.');
  return out;
}

// The non-empty segments joined with '/' and cleaned; empty when every segment is.
std::string JoinPath(std::initializer_list<std::string_view> segments) {
  std::string joined;
  for (std::string_view segment : segments) {
    if (segment.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += segment;
  }
  return joined.empty() ? joined : CleanPath(joined);
}

// A decimal 32-bit integer (optional sign and digits only, in range), or none.
std::optional<int32_t> ReadDecimal32(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
    if (v > int64_t{INT32_MAX} + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(v);
}

}  // namespace

void OTLPManager::HandleTraceRequest(TraceRequest& req, const config::Config& conf) {
  std::vector<std::shared_ptr<CustomScopeSpan>> lent;
  try {
    int spans = 0;
    for (const auto& rs : req.resource_spans()) {
      for (const auto& ss : rs.scope_spans()) spans += ss.spans_size();
    }
    lent.reserve(static_cast<size_t>(spans));
    TraceRequestDebugLog(req, conf);
    const bool in_order = conf.OtelTxProcessServerSpanInOrderEnabled;
    const bool root = conf.OtelTxRootSpanEnabled;
    // Spans that make transactions once every child span of the request waits in the collector.
    // They stay in the request, which outlives this function's use of them.
    std::vector<const otlp::Span*> servers;
    for (auto& rs : *req.mutable_resource_spans()) {
      for (auto& ss : *rs.mutable_scope_spans()) {
        std::shared_ptr<const InstrumentationScope> scope;  // made for the first child span
        for (otlp::Span& span : *ss.mutable_spans()) {
          if (!WellFormedIds(span)) {
            bad_id_spans_.fetch_add(1);
            continue;
          }
          const bool orphan = root && !HasParent(span);
          if (!in_order && orphan) {
            servers.push_back(&span);
            continue;
          }
          const int kind = span.kind();
          if (kind == otlp::Span::SPAN_KIND_SERVER) {
            if (in_order) {
              SendTraceEnd(span, conf);
            } else {
              servers.push_back(&span);
            }
            continue;
          }
          if (kind < otlp::Span::SPAN_KIND_UNSPECIFIED || kind > otlp::Span::SPAN_KIND_CONSUMER) {
            Log().Println("KXOTLP0204", "Unknown kind of span, ", otlp::Span::SpanKind_Name(kind));
            continue;
          }
          if (in_order && orphan) {
            SendTraceEnd(span, conf);
            continue;
          }
          if (!scope) scope = std::make_shared<const InstrumentationScope>(ss.scope());
          PutChildSpan(scope, span, lent);
        }
      }
    }
    for (const otlp::Span* span : servers) SendTraceEnd(*span, conf);
  } catch (...) {
    Log().Println("KXOTLP0202", "panic ", CurrentFaultText(), ",stack \n", "");
  }
  // The spans still waiting outlive the request: they keep what they borrowed from it. The rest
  // were taken out (or pushed out) and are gone with their nodes.
  for (const std::shared_ptr<CustomScopeSpan>& span : lent) {
    if (span.use_count() > 1) span->Keep();
  }
}

void OTLPManager::PutChildSpan(const std::shared_ptr<const InstrumentationScope>& scope,
                               otlp::Span& span,
                               std::vector<std::shared_ptr<CustomScopeSpan>>& lent) {
  const HexText trace_id(span.trace_id());
  // No transaction can take a span of a zero trace id out of the collector.
  if (trace_id.empty()) {
    bad_id_spans_.fetch_add(1);
    return;
  }
  auto node = std::make_shared<span::Node>();
  node->PID = HexId(span.parent_span_id());
  node->ID = HexId(span.span_id());
  node->PStepID = -1;
  node->StartTimestamp = span.start_time_unix_nano();
  node->EndTimestamp = span.end_time_unix_nano();
  node->DataBytes = SpanMemory(span);
  auto data = std::make_shared<CustomScopeSpan>(scope, &span);
  lent.push_back(data);
  node->Data = CustomScopeSpanPtr(std::move(data));
  span_collector_.Put(trace_id.view(), std::move(node));
}

void OTLPManager::SendTraceEnd(const otlp::Span& span, const config::Config& conf) {
  const trace::TraceEnv& tenv = *env_.trace;
  trace::api::TraceApi& api = *env_.api;
  const bool debug = conf.DebugOtelGrpcServerEnabled;
  const AttributeMap attrs(span.attributes());
  const std::string trace_id = HexId(span.trace_id());
  const std::string span_id = HexId(span.span_id());
  const std::string parent_id = HexId(span.parent_span_id());

  trace::TraceContextPtr ctx = tenv.pool->Take();
  ctx->Txid = env_.next_txid();
  int64_t caller_step_id = 0;
  if (!parent_id.empty()) {
    caller_step_id = ParseHexId(parent_id);
    if (debug) {
      Log().Debug("KXOT020701", "Set callerStepId parent= ", parent_id,
                  ", mcallerStepId=", caller_step_id);
    }
  }

  // The request fields, all known before the transaction opens.
  const int64_t start_time = Millis(span.start_time_unix_nano());
  const int64_t end_time = Millis(span.end_time_unix_nano());
  ctx->StartTime = start_time;
  ctx->EndTime = end_time;
  ctx->Elapsed = static_cast<int32_t>(end_time - start_time);
  ctx->Mtid = CreateMtid(trace_id);
  std::string url_text;
  if (conf.OtelTxPathSetByNameEnabled) {
    url_text = JoinPath({GetHttpHost(attrs, conf), "/", span.name()});
    if (debug) Log().Debug("KXOT020702", "Set Tx path by name= ", span.name(), ", url=", url_text);
  } else {
    url_text = GetHttpUrl(attrs, conf);
    if (url_text.empty()) {
      std::string path = GetHttpPath(attrs, conf);
      if (path.empty()) path = span.name();
      url_text = JoinPath({GetHttpHost(attrs, conf), "/", path});
    }
  }
  const urlutil::URL service_url = urlutil::NewURL(url_text);
  ctx->ServiceURL = service_url;
  const std::string remote_ip = GetRemoteIP(attrs, conf);
  ctx->RemoteIp = iputil::TextToInt(remote_ip);
  ctx->HttpMethod = GetHttpMethod(attrs, conf);
  ctx->WClientId = hash::HashStr(remote_ip);

  // What the transaction records once its steps are in, worked out before it opens.
  const int32_t status = ParseDecimal32(GetHttpStatusCode(attrs, conf));
  const int64_t max_text = conf.OtelAttrValueMaxLength;
  std::vector<std::pair<std::string_view, std::string>> attr_fields;
  attr_fields.reserve(attrs.entries().size());
  for (const auto& [key, value] : attrs.entries()) {
    if (value->value_case() == AnyValue::VALUE_NOT_SET) continue;
    std::string text = AttributeTextOf(key, *value);
    if (text.empty()) continue;
    text.resize(CutUtf8(text, max_text).size());
    attr_fields.emplace_back(key, std::move(text));
  }

  trace::api::TraceApi::PrivateTx tx(api, std::move(ctx));
  const trace::TraceContextPtr& c = tx.ctx();
  tx.StartTx();

  // A zero trace or span id finds no child, and its root could never be taken out again.
  if (!trace_id.empty() && !span_id.empty()) {
    auto root = std::make_shared<span::Node>();
    root->PID = parent_id;
    root->ID = span_id;
    root->PStepID = -1;
    root->StartTimestamp = span.start_time_unix_nano();
    root->EndTimestamp = span.end_time_unix_nano();
    // Nothing reads a root's span (the root is not among the nodes taken out, and leaves its
    // tree at once): it carries none, and counts as a span holding only its ids would.
    root->DataBytes = IdsOnlyMemory(span);
    span_collector_.PutRoot(trace_id, std::move(root));
    ProfileSpan(tx, span_collector_.GetAndClear(trace_id, span_id), conf);
  }

  if (conf.OtelMtraceStepIDByTraceEnabled) {
    const int64_t own_step_id = ParseHexId(span_id);
    if (conf.OtelVirtualHttpcEnabled) {
      const int32_t api_ms = ParseDecimal32(GetAttrByKeys(attrs, conf.OtelAttrTxAPITimeKeys));
      const std::string name = service_url.Path + "-" + conf.OtelVirtualHttpcName + " ";
      tx.ProfileHttpc(end_time - api_ms, name, api_ms, own_step_id, std::nullopt);
      if (debug) {
        Log().Debug("KXOT020703", "Add virtual http call ", conf.OtelVirtualHttpcName,
                    ", stepid by spanid = ", span_id, ", stepid=", own_step_id);
      }
    }
  }

  c->McallerStepId = caller_step_id;
  c->Status = status;
  c->SetExtraFieldString("extern_platform", "otelcol");
  c->SetExtraFieldString("x-trace-id", trace_id);
  c->SetExtraFieldString("x-span-id", span_id);
  c->SetExtraFieldString("x-parent-id", parent_id);
  c->SetExtraField("x-parent-id1", value::NewDecimalValue(caller_step_id));
  for (auto& [key, text] : attr_fields) c->SetExtraFieldString(key, std::move(text));

  const std::string error = GetError(attrs, conf);
  if (!error.empty()) {
    trace::api::Error plain;
    plain.Message = error;
    tx.ProfileError(plain);
  }

  int32_t elapsed = c->Elapsed;
  const int64_t error_id = c->Error;
  const int32_t url_hash = hash::HashStr(service_url.Path);
  if (conf.OtelGatewayEnabled) {
    const int32_t api_ms = ParseDecimal32(GetAttrByKeys(attrs, conf.OtelAttrTxAPITimeKeys));
    const int32_t gw_ms = ParseDecimal32(GetAttrByKeys(attrs, conf.OtelAttrTxGWTimeKeys));
    env_.meter_gateway->Add(0, elapsed, gw_ms, api_ms, error_id);
    env_.stat_gateway->Add(url_hash, status, elapsed, gw_ms, api_ms, error_id);
    if (conf.OtelReplaceTxRespTimeEnabled) {
      const std::optional<int32_t> replaced =
          ReadDecimal32(GetAttrByKeys(attrs, conf.OtelAttrReplaceTxRespTimeKeys));
      if (replaced) {
        elapsed = *replaced;
        c->Elapsed = elapsed;
      }
    }
  }
  if (conf.TxStatusMeterEnabled) tenv.meter_status->Add(status, elapsed);
  if (conf.StatTxStatusEnabled) tenv.stat_tranx_status->Add(status, url_hash, elapsed, error_id);

  tx.EndTx();
}

int64_t CreateMtid(std::string_view hex_trace_id) {
  if (hex_trace_id.size() != 2 * kTraceIdBytes) return 0;
  return ParseHexId(hex_trace_id.substr(2 * kSpanIdBytes));
}

}  // namespace tarvek::agent::otlp
