// The receiver's wire scan (ScanRequest) against the protobuf parser, on untrusted bytes. Input:
// one byte choosing the request type (trace, metrics, logs), then the bytes. Checked: bytes the
// scan refuses never parse; for bytes that parse, the scan counts the spans, data points and log
// records the parsed request holds, and its memory figure is at least what the parsed request
// takes by its own reckoning (SpaceUsedLong).
#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "agent/otlp/otlp_proto.h"
#include "agent/otlp/request_scan.h"

namespace {

using namespace tarvek::agent::otlp;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// The spans, points and records of a parsed message, found through its reflection.
void Count(const Message& m, RequestShape& shape) {
  const auto* type = m.GetDescriptor();
  if (type == Span::descriptor()) ++shape.spans;
  if (type == LogRecord::descriptor()) ++shape.records;
  if (type == NumberDataPoint::descriptor() || type == HistogramDataPoint::descriptor() ||
      type == ExponentialHistogramDataPoint::descriptor() ||
      type == SummaryDataPoint::descriptor()) {
    ++shape.points;
  }
  const auto* reflection = m.GetReflection();
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* field = type->field(i);
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      for (int k = 0; k < reflection->FieldSize(m, field); ++k) {
        Count(reflection->GetRepeatedMessage(m, field, k), shape);
      }
    } else if (reflection->HasField(m, field)) {
      Count(reflection->GetMessage(m, field), shape);
    }
  }
}

template <typename Req>
void Check(std::string_view bytes) {
  const std::optional<RequestShape> shape = ScanRequest(*Req::descriptor(), bytes);
  Req request;
  if (!request.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return;
  if (!shape) std::abort();  // refused what parses
  RequestShape counted;
  Count(request, counted);
  // A singular message field given twice is one message parsed, two scanned.
  if (shape->spans < counted.spans || shape->points < counted.points ||
      shape->records < counted.records) {
    std::abort();
  }
  if (shape->memory < static_cast<int64_t>(request.SpaceUsedLong())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      Check<TraceRequest>(bytes);
      break;
    case 1:
      Check<MetricRequest>(bytes);
      break;
    default:
      Check<LogRequest>(bytes);
      break;
  }
  return 0;
}
