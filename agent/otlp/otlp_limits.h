// The receiver's fixed limits on what one export request may cost, whatever the configuration
// says. A request's size on the wire says little about its cost: an empty span is 2 bytes on the
// wire and a few hundred parsed, and a bucket of a metric point is 1 byte on the wire but becomes
// a sample carrying a copy of every label of the point.
//
// Refused before parsing, with RESOURCE_EXHAUSTED (request_scan.h reads the counts and the memory
// from the wire bytes):
//   more than kMaxRequestSpans spans, kMaxRequestPoints data points or kMaxRequestLogRecords log
//   records, or more than kMaxRequestMemory bytes once parsed (estimated).
//
// Cut while converting metrics to open-metrics samples (counted, and logged once per request):
//   a sample carries at most kMaxSampleLabels attribute labels of at most kMaxSampleLabelBytes
//   bytes together (keys and values); the attributes of a point are taken in order, and one that
//   does not fit whole in what is left is dropped;
//   a point gives at most kMaxPointSamples samples: its fixed samples (_max, _min, _sum, _count
//   and the "+Inf" bucket) always, then its buckets from the lowest bound, or its quantiles in
//   order, as many as fit (the dropped buckets fall into "+Inf");
//   the samples of one request carry at most kMaxRequestLabelBytes label bytes together (default
//   labels included): the points that would pass it are dropped whole.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvek::agent::otlp {

inline constexpr int64_t kMaxRequestSpans = 65536;
inline constexpr int64_t kMaxRequestPoints = 65536;
inline constexpr int64_t kMaxRequestLogRecords = 65536;
inline constexpr int64_t kMaxRequestMemory = int64_t{64} << 20;

inline constexpr size_t kMaxSampleLabels = 64;
inline constexpr size_t kMaxSampleLabelBytes = 4096;
inline constexpr size_t kMaxPointSamples = 1024;
inline constexpr int64_t kMaxRequestLabelBytes = int64_t{64} << 20;

}  // namespace tarvek::agent::otlp
