// Reading a span's attributes: the attribute map, the text and JSON forms of attribute values,
// the lookups by configurable key lists, the error of a span's exception events, and hex ids.
//
// Attribute text (how a value reads as a getter result and as an extra field):
//   text         unchanged
//   int          decimal
//   bool         "true" / "false"
//   double       shortest text that reads back to the same double, exponent form ("1e+06",
//                "1e-05") when the decimal exponent is below -4 or 6 and more
//   array        "[" elements' texts separated by one blank "]"
//   kvlist       "map[" key ":" text pairs in ascending key order, separated by one blank "]"
//   bytes        "[" byte values in decimal separated by one blank "]"
//   empty        "<nil>"
// Database connection strings never leave in the clear: the value of an attribute named
// "db.connection_string" is masked (pack::udp::MaskConnectionString) in every form read here.
// The texts of every other attribute lose the user information of every URL in them
// (MaskUrlUserinfo), as the URL split drops it: a URL that carries "user:secret@" leaves with
// neither the user name nor the password.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/config/config.h"
#include "agent/otlp/otlp_proto.h"
#include "agent/trace/api/trace_api.h"
#include "common/base/result.h"
#include "common/util/exception/exception.h"

namespace tarvek::agent::otlp {

// The attributes of a span or an event: each key once, at the place of its first appearance in
// the list, with the value of its last appearance. Borrows the values from the message, which
// must outlive the map.
class AttributeMap {
 public:
  AttributeMap() = default;
  explicit AttributeMap(const KeyValues& list);

  // The value under the key, or null when absent (a key listed without a value gives the empty
  // AnyValue, which reads "<nil>").
  const AnyValue* Find(std::string_view key) const;
  bool empty() const { return entries_.empty(); }
  // In list order of first appearance.
  const std::vector<std::pair<std::string_view, const AnyValue*>>& entries() const {
    return entries_;
  }

 private:
  std::vector<std::pair<std::string_view, const AnyValue*>> entries_;
};

// The key of attributes that hold a database connection string.
inline constexpr std::string_view kConnectionStringKey = "db.connection_string";

// The user information of every URL in the text dropped with its '@' ("scheme://user:secret@host"
// gives "scheme://host"), found by the rule of the connection masking and the URL split
// (contract::UserinfoEnd). Other texts come back unchanged.
std::string MaskUrlUserinfo(std::string_view text);

// Every password in the attributes masked as in the attribute texts: a connection string's value
// becomes its masked text, URL user information anywhere inside a value is dropped.
void MaskKeyValues(KeyValues& list);
// MaskKeyValues on every attribute list of the request (resources, spans, events, links).
void MaskPasswords(TraceRequest& req);
// MaskKeyValues on every attribute list of the request: resources, the data points of every
// metric kind and their exemplars.
void MaskPasswords(MetricRequest& req);
// MaskKeyValues on every attribute list of the request: resources and log records. Log bodies
// stay as the application wrote them.
void MaskPasswords(LogRequest& req);

// The text cut to at most `max_bytes` bytes when `max_bytes` is above 0 and the text is longer;
// a cut that would split a UTF-8 sequence backs off to its first byte.
std::string_view CutUtf8(std::string_view text, int64_t max_bytes);

// The attribute text of a value, unmasked.
std::string AttributeText(const AnyValue& value);
// The attribute text of the value under `key`: every text in it masked, with
// MaskConnectionString for a connection string and MaskUrlUserinfo for any other key.
std::string AttributeTextOf(std::string_view key, const AnyValue& value);
// The JSON object of the map: keys in ascending byte order, texts escaped with "<>&" and U+2028,
// U+2029 as \u escapes, numbers as JSON numbers, bytes as padded base64, empty values null,
// arrays and key-value lists nested. Fails when a double is NaN or infinite.
Result<std::string> AttributesJson(const AttributeMap& map);
// The JSON text of one value in the form of AttributesJson, with no text masked (a log body as
// the application wrote it). Fails when a double anywhere in it is NaN or infinite.
Result<std::string> ValueJson(const AnyValue& value);

// The attribute text of the first key of `keys` present in the map; empty when none is (or the
// map or the list is empty).
std::string GetAttrByKeys(const AttributeMap& map, const std::vector<std::string>& keys);
// The same operation, for the attributes of span events.
std::string GetEventsByKeys(const AttributeMap& map, const std::vector<std::string>& keys);

// GetAttrByKeys with the key list of a setting.
std::string GetHttpMethod(const AttributeMap& map, const config::Config& conf);
std::string GetHttpStatusCode(const AttributeMap& map, const config::Config& conf);
std::string GetHttpHost(const AttributeMap& map, const config::Config& conf);
std::string GetHttpPath(const AttributeMap& map, const config::Config& conf);
std::string GetHttpUrl(const AttributeMap& map, const config::Config& conf);
std::string GetRemoteIP(const AttributeMap& map, const config::Config& conf);
std::string GetError(const AttributeMap& map, const config::Config& conf);
std::string GetSqlQuery(const AttributeMap& map, const config::Config& conf);
std::string GetDBConn(const AttributeMap& map, const config::Config& conf);
std::string GetHttpCallUrl(const AttributeMap& map, const config::Config& conf);
std::string GetHttpCallUrlPort(const AttributeMap& map, const config::Config& conf);
std::string GetEventsErrorType(const AttributeMap& map, const config::Config& conf);
std::string GetEventsErrorMessage(const AttributeMap& map, const config::Config& conf);
std::string GetEventsErrorStack(const AttributeMap& map, const config::Config& conf);
std::string GetEventsErrorEsc(const AttributeMap& map, const config::Config& conf);

// The URL text of the HTTP-call step of a span: GetHttpCallUrl parsed as a urlutil::URL, its
// port text replaced by GetHttpCallUrlPort when that is present, rebuilt as protocol "://" (when
// there is one), host, ":" port (when there is a port text), the decoded path, "?" the decoded
// query (when there is one), with URL passwords masked. Empty when the span names no URL.
std::string HttpCallUrlText(const AttributeMap& map, const config::Config& conf);

// The first event whose type text is not empty, as an exception (type, message, stack, escaped);
// none when no event has one.
std::optional<exception::CustomException> GetEventException(const SpanEvents& events,
                                                            const config::Config& conf);
// GetEventException as a custom error for the transaction API (class = type, message, stack).
trace::api::OptError GetEventError(const SpanEvents& events, const config::Config& conf);

// Lowercase hex of the id's bytes in order; empty when every byte is zero (or there are none).
std::string HexId(std::string_view bytes);
// A hex text read as an unsigned 64-bit number, kept as its bit pattern; 0 when it does not read
// (empty, not hex, or more than 16 digits).
int64_t ParseHexId(std::string_view hex);
// ParseHexId(HexId(bytes)) without the text: the bytes read as a big-endian number, 0 for more
// than 8 of them.
int64_t IdNumber(std::string_view bytes);
// A decimal 32-bit integer, strictly: optional sign and digits only; 0 when it does not read or
// is out of range.
int32_t ParseDecimal32(std::string_view text);
// The same for a 64-bit integer.
int64_t ParseDecimal64(std::string_view text);

}  // namespace tarvek::agent::otlp
