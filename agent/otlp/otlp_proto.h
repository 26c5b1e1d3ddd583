// The OpenTelemetry protocol's message types the receiver uses, under short names.
#pragma once

#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace tarvek::agent::otlp {

namespace proto_common = ::opentelemetry::proto::common::v1;
namespace proto_trace = ::opentelemetry::proto::trace::v1;
namespace proto_metrics = ::opentelemetry::proto::metrics::v1;
namespace proto_logs = ::opentelemetry::proto::logs::v1;
namespace proto_collector_trace = ::opentelemetry::proto::collector::trace::v1;
namespace proto_collector_metrics = ::opentelemetry::proto::collector::metrics::v1;
namespace proto_collector_logs = ::opentelemetry::proto::collector::logs::v1;

using TraceRequest = proto_collector_trace::ExportTraceServiceRequest;
using TraceResponse = proto_collector_trace::ExportTraceServiceResponse;
using MetricRequest = proto_collector_metrics::ExportMetricsServiceRequest;
using MetricResponse = proto_collector_metrics::ExportMetricsServiceResponse;
using LogRequest = proto_collector_logs::ExportLogsServiceRequest;
using LogResponse = proto_collector_logs::ExportLogsServiceResponse;

using AnyValue = proto_common::AnyValue;
using KeyValue = proto_common::KeyValue;
using KeyValues = ::google::protobuf::RepeatedPtrField<KeyValue>;
using InstrumentationScope = proto_common::InstrumentationScope;
using Span = proto_trace::Span;
using SpanEvents = ::google::protobuf::RepeatedPtrField<Span::Event>;
using Metric = proto_metrics::Metric;
using NumberDataPoint = proto_metrics::NumberDataPoint;
using NumberDataPoints = ::google::protobuf::RepeatedPtrField<NumberDataPoint>;
using HistogramDataPoint = proto_metrics::HistogramDataPoint;
using ExponentialHistogramDataPoint = proto_metrics::ExponentialHistogramDataPoint;
using SummaryDataPoint = proto_metrics::SummaryDataPoint;
using LogRecord = proto_logs::LogRecord;

}  // namespace tarvek::agent::otlp
