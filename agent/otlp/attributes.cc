#include "agent/otlp/attributes.h"

#include <algorithm>
#include <cstddef>
#include <unordered_map>

#include "common/base/bytes.h"
#include "common/base/json.h"
#include "common/base/strconv.h"
#include "common/lang/pack/udp/connection_mask.h"
#include "common/util/urlutil/url.h"
#include "contract/connection_mask.h"

namespace tarvek::agent::otlp {
namespace {

// Up to this many entries the map is deduplicated by a plain scan; longer lists use a hash index,
// so a request with very many attributes costs linear time.
constexpr size_t kScanLimit = 32;

// What a text leaf of a value goes through before it is written.
using MaskFn = std::string (*)(std::string_view);

std::string KeepText(std::string_view text) { return std::string(text); }

MaskFn MaskFor(std::string_view key) {
  if (key == kConnectionStringKey) return &pack::udp::MaskConnectionString;
  return &MaskUrlUserinfo;
}

// The entries of a key-value list, each key once (the last value given for it), in ascending key
// order.
std::vector<std::pair<std::string_view, const AnyValue*>> SortedEntries(const KeyValues& list) {
  std::vector<std::pair<std::string_view, const AnyValue*>> entries = AttributeMap(list).entries();
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return entries;
}

void AppendText(std::string& out, const AnyValue& value, MaskFn mask) {
  switch (value.value_case()) {
    case AnyValue::kStringValue:
      out += mask(value.string_value());
      return;
    case AnyValue::kBoolValue:
      out += value.bool_value() ? "true" : "false";
      return;
    case AnyValue::kIntValue:
      out += FormatInt(value.int_value());
      return;
    case AnyValue::kDoubleValue:
      out += FormatFloat(value.double_value(), 'g', -1);
      return;
    case AnyValue::kArrayValue: {
      out += '[';
      bool first = true;
      for (const AnyValue& element : value.array_value().values()) {
        if (!first) out += ' ';
        first = false;
        AppendText(out, element, mask);
      }
      out += ']';
      return;
    }
    case AnyValue::kKvlistValue: {
      out += "map[";
      bool first = true;
      for (const auto& [key, element] : SortedEntries(value.kvlist_value().values())) {
        if (!first) out += ' ';
        first = false;
        out.append(key).append(":");
        AppendText(out, *element, mask);
      }
      out += ']';
      return;
    }
    case AnyValue::kBytesValue: {
      out += '[';
      bool first = true;
      for (unsigned char byte : value.bytes_value()) {
        if (!first) out += ' ';
        first = false;
        out += FormatInt(byte);
      }
      out += ']';
      return;
    }
    case AnyValue::VALUE_NOT_SET:
      break;
  }
  out += "<nil>";
}

json::Value ToJson(const AnyValue& value, MaskFn mask) {
  switch (value.value_case()) {
    case AnyValue::kStringValue:
      return json::Value(mask(value.string_value()));
    case AnyValue::kBoolValue:
      return json::Value(value.bool_value());
    case AnyValue::kIntValue:
      return json::Value(int64_t{value.int_value()});
    case AnyValue::kDoubleValue:
      return json::Value(value.double_value());
    case AnyValue::kArrayValue: {
      json::Array array;
      array.reserve(static_cast<size_t>(value.array_value().values_size()));
      for (const AnyValue& element : value.array_value().values()) {
        array.push_back(ToJson(element, mask));
      }
      return json::Value(std::move(array));
    }
    case AnyValue::kKvlistValue: {
      // The encoder sorts the keys and keeps the last value of a repeated one.
      json::Object object;
      object.reserve(static_cast<size_t>(value.kvlist_value().values_size()));
      for (const KeyValue& kv : value.kvlist_value().values()) {
        object.emplace_back(kv.key(), ToJson(kv.value(), mask));
      }
      return json::Value(std::move(object));
    }
    case AnyValue::kBytesValue: {
      const ByteView bytes = AsBytes(value.bytes_value());
      return json::Value(Bytes(bytes.begin(), bytes.end()));
    }
    case AnyValue::VALUE_NOT_SET:
      break;
  }
  return json::Value();
}

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the UTF-8 sequence a lead byte announces; 0 for a byte that leads none.
size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

AttributeMap::AttributeMap(const KeyValues& list) {
  entries_.reserve(static_cast<size_t>(list.size()));
  if (static_cast<size_t>(list.size()) <= kScanLimit) {
    for (const KeyValue& kv : list) {
      auto same = std::find_if(entries_.begin(), entries_.end(),
                               [&kv](const auto& e) { return e.first == kv.key(); });
      if (same != entries_.end()) {
        same->second = &kv.value();
      } else {
        entries_.emplace_back(kv.key(), &kv.value());
      }
    }
    return;
  }
  std::unordered_map<std::string_view, size_t> index;
  index.reserve(static_cast<size_t>(list.size()));
  for (const KeyValue& kv : list) {
    auto [it, added] = index.emplace(kv.key(), entries_.size());
    if (added) {
      entries_.emplace_back(kv.key(), &kv.value());
    } else {
      entries_[it->second].second = &kv.value();
    }
  }
}

const AnyValue* AttributeMap::Find(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return v;
  }
  return nullptr;
}

std::string MaskUrlUserinfo(std::string_view text) { return contract::DropUrlUserinfo(text); }

std::string_view CutUtf8(std::string_view text, int64_t max_bytes) {
  if (max_bytes <= 0 || static_cast<uint64_t>(max_bytes) >= text.size()) return text;
  const size_t cut = static_cast<size_t>(max_bytes);
  if (!IsContinuation(static_cast<unsigned char>(text[cut]))) return text.substr(0, cut);
  // The byte after the cut continues a sequence: find where that sequence starts (at most three
  // bytes back) and cut before it when it is a real sequence left unfinished by the cut.
  for (size_t back = 1; back <= 3 && back <= cut; ++back) {
    const unsigned char byte = static_cast<unsigned char>(text[cut - back]);
    if (IsContinuation(byte)) continue;
    if (SequenceLength(byte) > back) return text.substr(0, cut - back);
    break;
  }
  return text.substr(0, cut);
}

std::string AttributeText(const AnyValue& value) {
  std::string out;
  AppendText(out, value, &KeepText);
  return out;
}

std::string AttributeTextOf(std::string_view key, const AnyValue& value) {
  // A text is its masked form as it stands: no second copy into the result.
  if (value.value_case() == AnyValue::kStringValue) return MaskFor(key)(value.string_value());
  std::string out;
  AppendText(out, value, MaskFor(key));
  return out;
}

Result<std::string> AttributesJson(const AttributeMap& map) {
  // The object is written as the encoder writes one (its keys are unique here), in ascending
  // key order; texts, integers, booleans and empty values directly, any other value through the
  // encoder, so a map of plain values builds no value tree.
  std::vector<std::pair<std::string_view, const AnyValue*>> entries = map.entries();
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "{";
  for (const auto& [key, value] : entries) {
    if (out.size() > 1) out.push_back(',');
    json::AppendString(out, key);
    out.push_back(':');
    switch (value->value_case()) {
      case AnyValue::kStringValue:
        json::AppendString(out, MaskFor(key)(value->string_value()));
        break;
      case AnyValue::kIntValue:
        out += FormatInt(value->int_value());
        break;
      case AnyValue::kBoolValue:
        out += value->bool_value() ? "true" : "false";
        break;
      case AnyValue::VALUE_NOT_SET:
        out += "null";
        break;
      default: {
        Result<std::string> nested = json::EncodeJson(ToJson(*value, MaskFor(key)));
        if (!nested.ok()) return nested;
        out += nested.value();
      }
    }
  }
  out.push_back('}');
  return out;
}

Result<std::string> ValueJson(const AnyValue& value) {
  return json::EncodeJson(ToJson(value, &KeepText));
}

std::string GetAttrByKeys(const AttributeMap& map, const std::vector<std::string>& keys) {
  if (map.empty()) return std::string();
  for (const std::string& key : keys) {
    if (key.empty()) continue;
    if (const AnyValue* value = map.Find(key)) return AttributeTextOf(key, *value);
  }
  return std::string();
}

std::string GetEventsByKeys(const AttributeMap& map, const std::vector<std::string>& keys) {
  return GetAttrByKeys(map, keys);
}

std::string GetHttpMethod(const AttributeMap& map, const config::Config& conf) {
  return GetAttrByKeys(map, conf.OtelAttrTxMethodKeys);
}
std::string GetHttpStatusCode(const AttributeMap& map, const config::Config& conf) {
  return GetAttrByKeys(map, conf.OtelAttrTxStatusKeys);
}
std::string GetHttpHost(const AttributeMap& map, const config::Config& conf) {
  return GetAttrByKeys(map, conf.OtelAttrTxHostKeys);
}
std::string GetHttpPath(const AttributeMap& map, const config::Config& conf) {
  return GetAttrByKeys(map, conf.OtelAttrTxPathKeys);
}
std::string GetHttpUrl(const AttributeMap& map, const config::Config& conf) {
  return GetAttrByKeys(map, conf.OtelAttrTxUrlKeys);
}
std::string GetRemoteIP(const AttributeMap& map, const config::Config& conf) {
  return GetAttrByKeys(map, conf.OtelAttrTxCIPKeys);
}
std::string GetError(const AttributeMap& map, const config::Config& conf) {
  return GetAttrByKeys(map, conf.OtelAttrErrorKeys);
}
std::string GetSqlQuery(const AttributeMap& map, const config::Config& conf) {
  return GetAttrByKeys(map, conf.OtelAttrSqlKeys);
}
std::string GetDBConn(const AttributeMap& map, const config::Config& conf) {
  return GetAttrByKeys(map, conf.OtelAttrDBConKeys);
}
std::string GetHttpCallUrl(const AttributeMap& map, const config::Config& conf) {
  return GetAttrByKeys(map, conf.OtelAttrHttpcKeys);
}
std::string GetHttpCallUrlPort(const AttributeMap& map, const config::Config& conf) {
  return GetAttrByKeys(map, conf.OtelAttrHttpcPortKeys);
}
std::string GetEventsErrorType(const AttributeMap& map, const config::Config& conf) {
  return GetEventsByKeys(map, conf.OtelEventsErrorKeys);
}
std::string GetEventsErrorMessage(const AttributeMap& map, const config::Config& conf) {
  return GetEventsByKeys(map, conf.OtelEventsErrorMessageKeys);
}
std::string GetEventsErrorStack(const AttributeMap& map, const config::Config& conf) {
  return GetEventsByKeys(map, conf.OtelEventsErrorStackKeys);
}
std::string GetEventsErrorEsc(const AttributeMap& map, const config::Config& conf) {
  return GetEventsByKeys(map, conf.OtelEventsErrorEscKeys);
}

std::string HttpCallUrlText(const AttributeMap& map, const config::Config& conf) {
  const std::string url = GetHttpCallUrl(map, conf);
  if (url.empty()) return std::string();
  const urlutil::URL parsed = urlutil::NewURL(url);
  std::string port = GetHttpCallUrlPort(map, conf);
  if (port.empty()) port = parsed.RawPort;
  std::string out;
  if (!parsed.Protocol.empty()) out.append(parsed.Protocol).append("://");
  out += parsed.Host;
  if (!port.empty()) out.append(":").append(port);
  out += parsed.Path;
  if (!parsed.Query.empty()) out.append("?").append(parsed.Query);
  // The decoded path and query may spell out an authority the encoded text hid.
  return MaskUrlUserinfo(out);
}

std::optional<exception::CustomException> GetEventException(const SpanEvents& events,
                                                            const config::Config& conf) {
  for (const Span::Event& event : events) {
    const AttributeMap map(event.attributes());
    std::string type = GetEventsErrorType(map, conf);
    if (type.empty()) continue;
    return exception::NewCustomException(std::move(type), GetEventsErrorMessage(map, conf),
                                         GetEventsErrorStack(map, conf),
                                         GetEventsErrorEsc(map, conf));
  }
  return std::nullopt;
}

trace::api::OptError GetEventError(const SpanEvents& events, const config::Config& conf) {
  std::optional<exception::CustomException> e = GetEventException(events, conf);
  if (!e) return std::nullopt;
  trace::api::Error error;
  error.ClassName = std::move(e->ErrorClassName);
  error.Message = std::move(e->ErrorMessage);
  error.Stack = std::move(e->ErrorStack);
  error.Custom = true;
  return error;
}

std::string HexId(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; })) return std::string();
  std::string out(bytes.size() * 2, '\0');
  char* p = out.data();
  for (unsigned char byte : bytes) {
    *p++ = kDigits[byte >> 4];
    *p++ = kDigits[byte & 0x0F];
  }
  return out;
}

int64_t ParseHexId(std::string_view hex) {
  if (hex.empty() || hex.size() > 16) return 0;
  return static_cast<int64_t>(ParseUint(hex, 16, 64).Or(0));
}

int64_t IdNumber(std::string_view bytes) {
  if (bytes.size() > 8) return 0;
  uint64_t v = 0;
  for (unsigned char byte : bytes) v = (v << 8) | byte;
  return static_cast<int64_t>(v);
}

int32_t ParseDecimal32(std::string_view text) {
  return static_cast<int32_t>(ParseInt(text, 10, 32).Or(0));
}

int64_t ParseDecimal64(std::string_view text) { return ParseInt(text, 10, 64).Or(0); }

namespace {

// Passwords anywhere inside a value (key-value lists and arrays): URL user information here,
// connection strings under their key.
void MaskValue(AnyValue& value) {
  if (value.has_string_value()) {
    std::string masked = MaskUrlUserinfo(value.string_value());
    if (masked != value.string_value()) value.set_string_value(std::move(masked));
  } else if (value.has_kvlist_value()) {
    MaskKeyValues(*value.mutable_kvlist_value()->mutable_values());
  } else if (value.has_array_value()) {
    for (AnyValue& element : *value.mutable_array_value()->mutable_values()) MaskValue(element);
  }
}

}  // namespace

void MaskKeyValues(KeyValues& list) {
  for (KeyValue& kv : list) {
    if (kv.key() == kConnectionStringKey) {
      // Whatever its kind, the value leaves only as its masked text.
      std::string masked = AttributeTextOf(kv.key(), kv.value());
      kv.mutable_value()->set_string_value(std::move(masked));
    } else {
      MaskValue(*kv.mutable_value());
    }
  }
}

void MaskPasswords(TraceRequest& req) {
  for (auto& rs : *req.mutable_resource_spans()) {
    MaskKeyValues(*rs.mutable_resource()->mutable_attributes());
    for (auto& ss : *rs.mutable_scope_spans()) {
      for (otlp::Span& span : *ss.mutable_spans()) {
        MaskKeyValues(*span.mutable_attributes());
        for (auto& event : *span.mutable_events()) MaskKeyValues(*event.mutable_attributes());
        for (auto& link : *span.mutable_links()) MaskKeyValues(*link.mutable_attributes());
      }
    }
  }
}

namespace {

template <typename Points>
void MaskPoints(Points& points) {
  for (auto& point : points) {
    MaskKeyValues(*point.mutable_attributes());
    for (auto& exemplar : *point.mutable_exemplars()) {
      MaskKeyValues(*exemplar.mutable_filtered_attributes());
    }
  }
}

}  // namespace

// The masked copy of a request is only written out, so an absent resource stays absent.
void MaskPasswords(MetricRequest& req) {
  for (auto& rm : *req.mutable_resource_metrics()) {
    if (rm.has_resource()) MaskKeyValues(*rm.mutable_resource()->mutable_attributes());
    for (auto& sm : *rm.mutable_scope_metrics()) {
      for (Metric& metric : *sm.mutable_metrics()) {
        switch (metric.data_case()) {
          case Metric::kGauge:
            MaskPoints(*metric.mutable_gauge()->mutable_data_points());
            break;
          case Metric::kSum:
            MaskPoints(*metric.mutable_sum()->mutable_data_points());
            break;
          case Metric::kHistogram:
            MaskPoints(*metric.mutable_histogram()->mutable_data_points());
            break;
          case Metric::kExponentialHistogram:
            MaskPoints(*metric.mutable_exponential_histogram()->mutable_data_points());
            break;
          case Metric::kSummary:
            for (auto& point : *metric.mutable_summary()->mutable_data_points()) {
              MaskKeyValues(*point.mutable_attributes());
            }
            break;
          case Metric::DATA_NOT_SET:
            break;
        }
      }
    }
  }
}

void MaskPasswords(LogRequest& req) {
  for (auto& rl : *req.mutable_resource_logs()) {
    if (rl.has_resource()) MaskKeyValues(*rl.mutable_resource()->mutable_attributes());
    for (auto& sl : *rl.mutable_scope_logs()) {
      for (LogRecord& record : *sl.mutable_log_records()) {
        MaskKeyValues(*record.mutable_attributes());
      }
    }
  }
}

}  // namespace tarvek::agent::otlp
