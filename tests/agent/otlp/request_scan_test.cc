#include "agent/otlp/request_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/otlp/otlp_proto.h"
#include "tests/agent/otlp/wire_fixture.h"

namespace tarvek::agent::otlp {
namespace {

using testing::AllocatedBytes;
using testing::kSanitized;
using testing::Ld;

// What parsing `wire` really takes from the allocator.
template <typename Req>
int64_t ParsedBytes(const std::string& wire) {
  EXPECT_TRUE(Req().ParseFromString(wire));  // whatever the parser sets up once is set up
  const int64_t before = AllocatedBytes();
  auto request = std::make_unique<Req>();
  EXPECT_TRUE(request->ParseFromString(wire));
  return AllocatedBytes() - before;
}

void Attr(KeyValues* list, const std::string& key, const std::string& value) {
  KeyValue* kv = list->Add();
  kv->set_key(key);
  kv->mutable_value()->set_string_value(value);
}

struct Case {
  const char* name;
  std::function<std::string()> wire;
  const google::protobuf::Descriptor* type;
  std::function<int64_t(const std::string&)> parsed;
  RequestShape counts;  // memory unused
};

std::string EmptySpans(int n) {
  TraceRequest req;
  auto* ss = req.add_resource_spans()->add_scope_spans();
  for (int i = 0; i < n; ++i) ss->add_spans();
  return req.SerializeAsString();
}

std::string RealisticSpans(int n) {
  TraceRequest req;
  auto* rs = req.add_resource_spans();
  Attr(rs->mutable_resource()->mutable_attributes(), "service.name", "shop");
  auto* ss = rs->add_scope_spans();
  ss->mutable_scope()->set_name("otlp-test");
  for (int i = 0; i < n; ++i) {
    Span* s = ss->add_spans();
    s->set_trace_id(std::string(16, '\x01'));
    s->set_span_id(std::string(8, '\x02'));
    s->set_parent_span_id(std::string(8, '\x03'));
    s->set_name("SELECT shop.cart");
    for (int a = 0; a < 8; ++a) {
      Attr(s->mutable_attributes(), "attribute.key." + std::to_string(a), "v" + std::to_string(i));
    }
    s->add_events()->set_name("exception");
  }
  return req.SerializeAsString();
}

std::string Metrics() {
  MetricRequest req;
  auto* sm = req.add_resource_metrics()->add_scope_metrics();
  Metric* e = sm->add_metrics();
  e->set_name("e");
  for (int p = 0; p < 50; ++p) {
    auto* point = e->mutable_exponential_histogram()->add_data_points();
    Attr(point->mutable_attributes(), "route", "/a/long/route/name/" + std::to_string(p));
    for (int k = 0; k < 300; ++k) point->mutable_positive()->add_bucket_counts(k % 3);
  }
  Metric* h = sm->add_metrics();
  h->set_name("h");
  for (int p = 0; p < 50; ++p) {
    auto* point = h->mutable_histogram()->add_data_points();
    for (int k = 0; k < 100; ++k) {
      point->add_explicit_bounds(k);
      point->add_bucket_counts(k);
    }
  }
  Metric* s = sm->add_metrics();
  s->set_name("s");
  for (int p = 0; p < 50; ++p) {
    auto* point = s->mutable_summary()->add_data_points();
    for (int k = 0; k < 20; ++k) point->add_quantile_values()->set_value(k);
  }
  Metric* g = sm->add_metrics();
  g->set_name("g");
  for (int p = 0; p < 1000; ++p) g->mutable_gauge()->add_data_points()->set_as_int(p);
  return req.SerializeAsString();
}

std::string Logs() {
  LogRequest req;
  auto* sl = req.add_resource_logs()->add_scope_logs();
  for (int i = 0; i < 500; ++i) {
    LogRecord* r = sl->add_log_records();
    r->mutable_body()->set_string_value(std::string(100, 'x'));
    Attr(r->mutable_attributes(), "log.file.name", "/var/log/app.log");
  }
  return req.SerializeAsString();
}

// Fields the types do not have, and a known field with the wrong wire type, after a request.
std::string WithUnknownFields(std::string wire) {
  for (int i = 0; i < 1000; ++i) wire += std::string("\x78\x01", 2);  // field 15 varint
  for (int i = 0; i < 100; ++i) wire += std::string("\x7a\x14", 2) + std::string(20, 'u');
  wire += std::string("\x0d\x01\x02\x03\x04", 5);  // field 1 (a message) as fixed32
  return wire;
}

TEST(RequestScanTest, CountsAndMemoryOfWhatTheParsedRequestHolds) {
  const Case cases[] = {
      {"200000 empty spans",
       [] { return EmptySpans(200000); },
       TraceRequest::descriptor(),
       ParsedBytes<TraceRequest>,
       {200000, 0, 0, 0}},
      {"2000 spans with attributes and an event",
       [] { return RealisticSpans(2000); },
       TraceRequest::descriptor(),
       ParsedBytes<TraceRequest>,
       {2000, 0, 0, 0}},
      {"every metric kind",
       Metrics,
       MetricRequest::descriptor(),
       ParsedBytes<MetricRequest>,
       {0, 1150, 0, 0}},
      {"log records", Logs, LogRequest::descriptor(), ParsedBytes<LogRequest>, {0, 0, 500, 0}},
      {"unknown fields",
       [] { return WithUnknownFields(EmptySpans(10)); },
       TraceRequest::descriptor(),
       ParsedBytes<TraceRequest>,
       {10, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wire = c.wire();
    const std::optional<RequestShape> shape = ScanRequest(*c.type, wire);
    ASSERT_TRUE(shape.has_value());
    EXPECT_EQ(shape->spans, c.counts.spans);
    EXPECT_EQ(shape->points, c.counts.points);
    EXPECT_EQ(shape->records, c.counts.records);
    if (kSanitized) continue;  // the sanitizer's allocator keeps its own books
    const int64_t parsed = c.parsed(wire);
    // Never below what parsing takes, and not far above it.
    EXPECT_GE(shape->memory, parsed) << "wire " << wire.size();
    EXPECT_LE(shape->memory, 2 * parsed + 4096) << "wire " << wire.size();
  }
  // An empty span costs a hundred times its two wire bytes.
  const std::optional<RequestShape> empty =
      ScanRequest(*TraceRequest::descriptor(), EmptySpans(1000));
  ASSERT_TRUE(empty.has_value());
  EXPECT_GT(empty->memory, 100 * 2 * 1000);
}

TEST(RequestScanTest, BoundsEndTheWalkEarly) {
  const std::string wire = EmptySpans(100000);
  const std::optional<RequestShape> counted =
      ScanRequest(*TraceRequest::descriptor(), wire, ScanBounds{.spans = 1000});
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(counted->spans, 1001);
  const std::optional<RequestShape> by_memory =
      ScanRequest(*TraceRequest::descriptor(), wire, ScanBounds{.memory = 10000});
  ASSERT_TRUE(by_memory.has_value());
  EXPECT_GT(by_memory->memory, 10000);
  EXPECT_LT(by_memory->spans, 1000);
}

// An attribute value nested `depth` array values deep, in a resource of a trace request.
std::string NestedValue(int depth) {
  std::string value;
  for (int i = 0; i < depth; ++i) value = Ld(5, Ld(1, value));  // AnyValue{array{values}}
  return Ld(1, Ld(1, Ld(1, Ld(2, value))));  // resource_spans{resource{attributes{value}}}
}

// What the scan refuses, the parser refuses too: a request is never answered as unparsable when
// it would parse.
TEST(RequestScanTest, MalformedWireIsRefusedAsTheParserRefusesIt) {
  struct Bad {
    const char* name;
    const google::protobuf::Descriptor* type;
    std::string wire;
  };
  const auto* trace = TraceRequest::descriptor();
  const Bad cases[] = {
      {"truncated message", trace, std::string("\x0a\x05\x12\x00", 4)},
      {"length past the end", trace, std::string("\x0a\x7f", 2)},
      {"zero tag", trace, std::string("\x00\x01", 2)},
      {"unexpected end of group", trace, std::string("\x0c", 1)},
      {"truncated varint", trace, std::string("\x78\xff", 2)},
      {"nesting past the depth", trace, NestedValue(70)},
      {"tag in six bytes", trace, std::string("\xf8\x80\x80\x80\x80\x00\x01", 7)},
      {"length in six bytes", trace, std::string("\x7a\x80\x80\x80\x80\x80\x00", 7)},
      {"group closed by another field", trace, std::string("\x7b\x08\x01\x74", 4)},
      {"group never closed", trace, std::string("\x7b\x08\x01", 3)},
      // resource_metrics{scope_metrics{metrics{histogram{data_points{bucket_counts: 3 bytes}}}}}
      {"packed fixed64 not a multiple of 8", MetricRequest::descriptor(),
       Ld(1, Ld(2, Ld(2, Ld(9, Ld(1, Ld(6, std::string(3, '\0')))))))},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ScanRequest(*c.type, c.wire).has_value());
    std::unique_ptr<google::protobuf::Message> parsed(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(c.type)->New());
    EXPECT_FALSE(parsed->ParseFromString(c.wire));
  }
  // Within the depth, and an empty request: requests.
  EXPECT_TRUE(TraceRequest().ParseFromString(NestedValue(40)));
  EXPECT_TRUE(ScanRequest(*trace, NestedValue(40)).has_value());
  const std::string group("\x7b\x08\x01\x7b\x7c\x7c", 6);  // a group holding a group
  EXPECT_TRUE(TraceRequest().ParseFromString(group));
  EXPECT_TRUE(ScanRequest(*trace, group).has_value());
  EXPECT_TRUE(ScanRequest(*trace, "").has_value());
}

}  // namespace
}  // namespace tarvek::agent::otlp
