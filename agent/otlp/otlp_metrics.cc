// The metric handler: each metric of a metrics export request becomes open-metrics help records
// and samples (otel_metric_openmx_enabled on, the default) or one log-sink pack per data point
// (off). The samples of a request leave as one OpenMxHelpPack/OpenMxPack pair through the
// collector link, or as several pairs when the request holds more than one pack takes.
//
// Samples: a point's time in ms cut to whole seconds; labels are the point's attributes (each key
// once, its attribute text with passwords masked), then the series label ("le", "quantile"),
// then the builder's defaults "oname" and "hostname". A sample that would pass the wire's 255
// labels loses attribute labels; such samples are counted and logged once per request
// ("KXOTLP0212").
//
// Caps (otlp_limits.h): every sample of a point copies the point's labels, so a point of large
// attributes and many buckets would cost their product. A point's attribute labels are cut to
// kMaxSampleLabels labels and kMaxSampleLabelBytes bytes, its samples to kMaxPointSamples (the
// fixed ones kept, then the lowest buckets or the first quantiles), and a point whose samples
// would take the request past kMaxRequestLabelBytes of labels is dropped. What was cut is logged
// once per request ("KXOTLP0213"). The work of a request is so in proportion to its size.
//
// Explicit buckets: cumulative counts, "le" the bound with no decimals. An explicit bound of +Inf
// is the overflow bucket itself and gives no sample of its own: every point has one "+Inf"
// bucket, with the point's count.
//
// Exponential buckets: the bound of a bucket is factor x 2^(index x 2^-scale), the factor being
// the point's min when it is above 0, else 1; positive and negative buckets land on the same
// (positive) bounds, equal bounds are one bucket with the summed count, and zero_count is in no
// bucket. A bound that overflows to +Inf (or is NaN) is part of the "+Inf" bucket, which is
// written once with the point's count.
//
// Memory: besides the request itself (at most the receiver's message size encoded), the worker
// holds at most one chunk of each list of the builder (32767 records and 4 MiB of encoded
// records, openmx::kChunkBytes), plus the pack being built from it; an exponential point's
// buckets are merged in order by a few cursors, never collected. A fallback pack of an
// exponential point lists at most 32767 bucket counts per side, as many as the wire carries.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/otlp/attributes.h"
#include "agent/otlp/otlp_manager.h"
#include "common/base/format.h"
#include "common/lang/value/array_values.h"
#include "common/lang/value/number_values.h"
#include "common/lang/value/text_values.h"

namespace tarvek::agent::otlp {
namespace {

using openmx::Label;
using openmx::OpenMx;

constexpr uint64_t kNanosPerMilli = 1'000'000;
// Elements one array value carries on the wire.
constexpr int kMaxArrayElements = 32767;

int64_t PointMillis(uint64_t nanos) { return static_cast<int64_t>(nanos / kNanosPerMilli); }
int64_t SampleMillis(uint64_t nanos) { return PointMillis(nanos) / 1000 * 1000; }

// The attribute labels of a point: each key once, its attribute text masked, within the label
// caps: in order, at most kMaxSampleLabels, and each that still fits whole in kMaxSampleLabelBytes.
// `cut` tells whether any was left out.
std::vector<Label> AttributeLabels(const KeyValues& attributes, bool& cut) {
  const AttributeMap map(attributes);
  std::vector<Label> labels;
  labels.reserve(std::min(map.entries().size(), kMaxSampleLabels));
  size_t room = kMaxSampleLabelBytes;
  cut = false;
  for (const auto& [key, value] : map.entries()) {
    if (labels.size() == kMaxSampleLabels) {
      cut = true;
      break;
    }
    if (key.size() > room) {
      cut = true;
      continue;
    }
    std::string text = AttributeTextOf(key, *value);
    if (text.size() > room - key.size()) {
      cut = true;
      continue;
    }
    room -= key.size() + text.size();
    labels.emplace_back(std::string(key), std::move(text));
  }
  return labels;
}

// The labels of one point and how many bucket or quantile samples it gives besides its `fixed`
// ones, of the `series` it has (the caller counts a cut); none when the request's label bytes
// cannot take it.
struct PointPlan {
  std::vector<Label> labels;
  size_t series = 0;
};
std::optional<PointPlan> PlanPoint(MetricCuts& cuts, const openmx::OpenMetric& om,
                                   const std::string& name, const KeyValues& attributes,
                                   size_t fixed, size_t series) {
  bool labels_cut = false;
  PointPlan plan{AttributeLabels(attributes, labels_cut),
                 std::min(series, kMaxPointSamples - fixed)};
  // Label bytes of one sample: its name with a suffix, the labels, a series label, the defaults.
  constexpr int64_t kSuffixAndSeries = 40;
  int64_t per_sample = static_cast<int64_t>(name.size()) + kSuffixAndSeries;
  for (const Label& l : plan.labels)
    per_sample += static_cast<int64_t>(l.Key.size() + l.Value.size());
  for (const Label& l : om.labels())
    per_sample += static_cast<int64_t>(l.Key.size() + l.Value.size());
  const int64_t bytes = per_sample * static_cast<int64_t>(fixed + plan.series);
  if (bytes > cuts.label_bytes_left) {
    ++cuts.dropped_points;
    return std::nullopt;
  }
  cuts.label_bytes_left -= bytes;
  if (labels_cut) ++cuts.label_points;
  return plan;
}

// A sample of the point's labels (room made for the builder's default labels) and time.
OpenMx Sample(const openmx::OpenMetric& om, std::string name, const std::vector<Label>& labels,
              int64_t time, double value, size_t series = 0) {
  OpenMx m(std::move(name));
  m.label.reserve(labels.size() + series + om.labels().size());
  m.label.insert(m.label.end(), labels.begin(), labels.end());
  m.timestamp = time;
  m.val = value;
  return m;
}

// Adds a sample with one series label after the attribute labels.
void AddSeriesSample(openmx::OpenMetric& om, std::string name, const std::vector<Label>& labels,
                     std::string series_key, std::string series_value, int64_t time, double value) {
  OpenMx m = Sample(om, std::move(name), labels, time, value, 1);
  m.AddLabel(std::move(series_key), std::move(series_value));
  om.AddMetric(std::move(m), 1);
}

// The fallback pack of one point, before its fields: category, "type" tag, point time.
std::unique_ptr<pack::LogSinkPack> FallbackPack(const std::string& name, std::string_view kind,
                                                uint64_t time_nanos) {
  auto p = pack::NewLogSinkPack();
  p->Category = name;
  p->Tags->PutString("type", std::string(kind));
  p->SetTime(PointMillis(time_nanos));
  return p;
}

// The point's attributes as tags, passwords masked; a key already there (such as "type") takes
// the attribute's value in its place.
void PutAttributeTags(pack::LogSinkPack& p, const KeyValues& attributes) {
  KeyValues masked = attributes;
  MaskKeyValues(masked);
  const AttributeMap map(masked);
  for (const auto& [key, value] : map.entries()) p.Tags->Put(key, OTLPManager::ToValue(*value));
}

// The bucket counts as unsigned decimal texts, as many as the wire carries.
std::shared_ptr<value::TextArray> CountTexts(
    const google::protobuf::RepeatedField<uint64_t>& counts) {
  std::vector<std::string> texts;
  const int n = std::min(counts.size(), kMaxArrayElements);
  texts.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) texts.push_back(Sprintf("%d", counts[i]));
  return value::NewTextArray(std::move(texts));
}

// One stretch of the buckets of one side whose indexes move one way without wrapping: the
// bounds grow with the index, so a stretch walked towards higher indexes gives ascending bounds.
class BucketRun {
 public:
  // Buckets [lo, hi) of `counts`; bucket k has the index base + k (positive side) or
  // base - k - 1 (negative side), in 32-bit arithmetic.
  BucketRun(const google::protobuf::RepeatedField<uint64_t>& counts, int32_t base, bool negative,
            int64_t lo, int64_t hi)
      : counts_(&counts),
        base_(static_cast<uint32_t>(base)),
        negative_(negative),
        lo_(lo),
        hi_(hi) {}

  int32_t IndexOf(int64_t k) const {
    const uint32_t step = static_cast<uint32_t>(k);
    return static_cast<int32_t>(negative_ ? base_ - step - 1u : base_ + step);
  }
  uint64_t CountOf(int64_t k) const { return (*counts_)[static_cast<int>(k)]; }
  // Walk positions 0 .. size-1 in ascending index order.
  int64_t size() const { return hi_ - lo_; }
  int64_t KAt(int64_t pos) const { return negative_ ? hi_ - 1 - pos : lo_ + pos; }

 private:
  const google::protobuf::RepeatedField<uint64_t>* counts_;
  uint32_t base_;
  bool negative_;
  int64_t lo_, hi_;
};

// The runs of one side: one, or two where the index wraps around the 32-bit range.
void AddRuns(const google::protobuf::RepeatedField<uint64_t>& counts, int32_t offset, bool negative,
             std::vector<BucketRun>& runs) {
  const int64_t n = counts.size();
  if (n == 0) return;
  // The first k whose index has wrapped: past INT32_MAX going up, below INT32_MIN going down.
  const int64_t wrap = negative ? int64_t{offset} - INT32_MIN : int64_t{INT32_MAX} - offset + 1;
  if (wrap > 0 && wrap < n) {
    runs.emplace_back(counts, offset, negative, 0, wrap);
    runs.emplace_back(counts, offset, negative, wrap, n);
  } else {
    runs.emplace_back(counts, offset, negative, 0, n);
  }
}

// A run's walk that stops on finite bounds only.
struct Cursor {
  const BucketRun* run;
  int64_t pos = -1;
  double head = 0;  // the bound at pos while pos < size

  bool done() const { return pos >= run->size(); }
  void Advance(const std::function<double(int32_t)>& bound) {
    for (++pos; pos < run->size(); ++pos) {
      head = bound(run->IndexOf(run->KAt(pos)));
      if (std::isfinite(head)) return;
    }
  }
};

// The help record of a gauge or sum and one sample per point: its value as a double (0 when the
// point carries none).
void NumberPointsToOpenMx(const Metric& metric, const NumberDataPoints& points,
                          std::string_view type, openmx::OpenMetric& om, MetricCuts& cuts) {
  om.AddHelp(metric.name(), metric.description(), std::string(type));
  for (const NumberDataPoint& p : points) {
    const std::optional<PointPlan> plan = PlanPoint(cuts, om, metric.name(), p.attributes(), 1, 0);
    if (!plan) continue;
    const double v =
        p.value_case() == NumberDataPoint::kAsInt ? static_cast<double>(p.as_int()) : p.as_double();
    om.AddMetric(Sample(om, metric.name(), plan->labels, SampleMillis(p.time_unix_nano()), v));
  }
}

}  // namespace

value::ValuePtr OTLPManager::ToValue(std::string_view text) {
  return value::NewTextValue(std::string(text));
}
value::ValuePtr OTLPManager::ToValue(bool v) { return value::NewTextValue(ToText(v)); }
value::ValuePtr OTLPManager::ToValue(float v) { return value::NewFloatValue(v); }
value::ValuePtr OTLPManager::ToValue(double v) { return value::NewDoubleValue(v); }

value::ValuePtr OTLPManager::ToValue(const AnyValue& v) {
  switch (v.value_case()) {
    case AnyValue::kStringValue:
      return ToValue(std::string_view(v.string_value()));
    case AnyValue::kIntValue:
      return ToValue(v.int_value());
    case AnyValue::kDoubleValue:
      return ToValue(v.double_value());
    default:
      return value::NewTextValue(AttributeText(v));
  }
}

void OTLPManager::HandleMetricRequest(MetricRequest& req, const config::Config& conf) {
  openmx::OpenMetric om;
  metric_cuts_ = MetricCuts();
  try {
    MetricRequestDebugLog(req, conf);
    om.AddDefaultLabel("oname", conf.Oname);
    if (std::optional<std::string> host = env_.hostname ? env_.hostname() : std::nullopt) {
      om.AddDefaultLabel("hostname", std::move(*host));
    }
    const dateutil::Clock* clock = env_.trace->clock;
    om.SetChunking([clock] { return clock->Now(); }, env_.send_pack);
    for (const auto& rm : req.resource_metrics()) {
      for (const auto& sm : rm.scope_metrics()) {
        for (const Metric& metric : sm.metrics()) {
          const Metric::DataCase kind = metric.data_case();
          if (kind == Metric::DATA_NOT_SET) continue;
          // A reload between two metrics takes effect at the next one.
          const bool openmx = env_.config()->OtelMetricOpenMxEnabled;
          switch (kind) {
            case Metric::kGauge:
              openmx ? ConvertOpenMxForGauge(metric, om) : SendMetricGauge(metric);
              break;
            case Metric::kSum:
              openmx ? ConvertOpenMxForSum(metric, om) : SendMetricSum(metric);
              break;
            case Metric::kHistogram:
              openmx ? ConvertOpenMxForHistogram(metric, om) : SendMetricHistogram(metric);
              break;
            case Metric::kExponentialHistogram:
              openmx ? ConvertOpenMxForExponentialHistogram(metric, om)
                     : SendMetricExponentialHistogram(metric);
              break;
            case Metric::kSummary:
              openmx ? ConvertOpenMxForSummary(metric, om) : SendMetricSummary(metric);
              break;
            default:
              break;
          }
        }
      }
    }
    om.Send(clock->Now(), env_.send_pack);
  } catch (...) {
    Log().Println("KXOTLP0209", "panic ", CurrentFaultText(), ",stack \n", "");
  }
  if (om.CutSamples() > 0) {
    Log().Println("KXOTLP0212", "open-metrics samples over ", pack::open::kMaxLabels,
                  " labels, attribute labels dropped: ", om.CutSamples());
  }
  const MetricCuts& cuts = metric_cuts_;
  if (cuts.label_points > 0 || cuts.sample_points > 0 || cuts.dropped_points > 0) {
    Log().Println("KXOTLP0213", "open-metrics caps: points with attribute labels cut ",
                  cuts.label_points, ", points with samples cut ", cuts.sample_points,
                  ", points dropped for the request's label bytes ", cuts.dropped_points);
  }
}

void OTLPManager::ConvertOpenMxForGauge(const Metric& metric, openmx::OpenMetric& om) {
  NumberPointsToOpenMx(metric, metric.gauge().data_points(), "gauge", om, metric_cuts_);
}

void OTLPManager::ConvertOpenMxForSum(const Metric& metric, openmx::OpenMetric& om) {
  // Temporality and monotonicity are not looked at: a delta sum is a counter too.
  NumberPointsToOpenMx(metric, metric.sum().data_points(), "counter", om, metric_cuts_);
}

void OTLPManager::ConvertOpenMxForSummary(const Metric& metric, openmx::OpenMetric& om) {
  const std::string& name = metric.name();
  om.AddHelp(name, metric.description(), "summary");
  for (const SummaryDataPoint& p : metric.summary().data_points()) {
    const std::optional<PointPlan> plan =
        PlanPoint(metric_cuts_, om, name, p.attributes(), 2, p.quantile_values_size());
    if (!plan) continue;
    if (plan->series < static_cast<size_t>(p.quantile_values_size())) ++metric_cuts_.sample_points;
    const std::vector<Label>& labels = plan->labels;
    const int64_t t = SampleMillis(p.time_unix_nano());
    om.AddMetric(Sample(om, name + "_sum", labels, t, p.sum()));
    om.AddMetric(Sample(om, name + "_count", labels, t, static_cast<double>(p.count())));
    for (size_t i = 0; i < plan->series; ++i) {
      const auto& q = p.quantile_values(static_cast<int>(i));
      AddSeriesSample(om, name, labels, "quantile", Sprintf("%.2f", q.quantile()), t, q.value());
    }
  }
}

void OTLPManager::ConvertOpenMxForHistogram(const Metric& metric, openmx::OpenMetric& om) {
  const std::string& name = metric.name();
  om.AddHelp(name, metric.description(), "histogram");
  for (const HistogramDataPoint& p : metric.histogram().data_points()) {
    const size_t fixed = 2 + (p.has_max() ? 1 : 0) + (p.has_min() ? 1 : 0) + (p.has_sum() ? 1 : 0);
    const int buckets = std::min(p.explicit_bounds_size(), p.bucket_counts_size());
    const std::optional<PointPlan> plan =
        PlanPoint(metric_cuts_, om, name, p.attributes(), fixed, static_cast<size_t>(buckets));
    if (!plan) continue;
    if (plan->series < static_cast<size_t>(buckets)) ++metric_cuts_.sample_points;
    const std::vector<Label>& labels = plan->labels;
    const int64_t t = SampleMillis(p.time_unix_nano());
    if (p.has_max()) om.AddMetric(Sample(om, name + "_max", labels, t, p.max()));
    if (p.has_min()) om.AddMetric(Sample(om, name + "_min", labels, t, p.min()));
    if (p.has_sum()) om.AddMetric(Sample(om, name + "_sum", labels, t, p.sum()));
    om.AddMetric(Sample(om, name + "_count", labels, t, static_cast<double>(p.count())));
    const int n = static_cast<int>(plan->series);
    uint64_t total = 0;
    for (int i = 0; i < n; ++i) {
      total += p.bucket_counts(i);
      // An explicit bound of +Inf is the overflow bucket itself: the one "+Inf" sample below
      // covers it, so that the series is not written twice.
      if (p.explicit_bounds(i) == INFINITY) continue;
      AddSeriesSample(om, name + "_bucket", labels, "le", Sprintf("%.0f", p.explicit_bounds(i)), t,
                      static_cast<double>(total));
    }
    AddSeriesSample(om, name + "_bucket", labels, "le", "+Inf", t, static_cast<double>(p.count()));
  }
}

void OTLPManager::ConvertOpenMxForExponentialHistogram(const Metric& metric,
                                                       openmx::OpenMetric& om) {
  om.AddHelp(metric.name(), metric.description(), "histogram");
  for (const ExponentialHistogramDataPoint& p : metric.exponential_histogram().data_points()) {
    ExponentialHistogramToOpenMx(metric.name(), p, om);
  }
}

void OTLPManager::ExponentialHistogramToOpenMx(const std::string& name,
                                               const ExponentialHistogramDataPoint& point,
                                               openmx::OpenMetric& om) {
  const size_t buckets = static_cast<size_t>(point.positive().bucket_counts_size()) +
                         static_cast<size_t>(point.negative().bucket_counts_size());
  const std::optional<PointPlan> plan =
      PlanPoint(metric_cuts_, om, name, point.attributes(), 3, buckets);
  if (!plan) return;
  const std::vector<Label>& labels = plan->labels;
  const int64_t t = SampleMillis(point.time_unix_nano());
  const double factor = point.has_min() && point.min() > 0 ? point.min() : 1;
  const int32_t scale = point.scale();
  const std::string bucket = name + "_bucket";
  uint64_t total = 0;
  const bool whole = ExponentialBuckets(
      point, [scale, factor](int32_t index) { return IndexToUpperBound(index, scale, factor); },
      [&](double bound, uint64_t count) {
        total += count;
        AddSeriesSample(om, bucket, labels, "le", Sprintf("%.2f", bound), t,
                        static_cast<double>(total));
      },
      plan->series);
  if (!whole) ++metric_cuts_.sample_points;
  AddSeriesSample(om, bucket, labels, "le", "+Inf", t, static_cast<double>(point.count()));
  om.AddMetric(Sample(om, name + "_count", labels, t, static_cast<double>(point.count())));
  om.AddMetric(Sample(om, name + "_sum", labels, t, point.has_sum() ? point.sum() : 0));
}

double OTLPManager::IndexToUpperBound(int32_t index, int32_t scale, double factor) {
  const double step = std::pow(2.0, -static_cast<double>(scale));
  return factor * std::pow(2.0, static_cast<double>(index) * step);
}

bool OTLPManager::ExponentialBuckets(const ExponentialHistogramDataPoint& point,
                                     const std::function<double(int32_t index)>& bound,
                                     const std::function<void(double bound, uint64_t count)>& emit,
                                     size_t max) {
  std::vector<BucketRun> runs;
  AddRuns(point.positive().bucket_counts(), point.positive().offset(), false, runs);
  AddRuns(point.negative().bucket_counts(), point.negative().offset(), true, runs);

  // The merge below needs each run's finite bounds in ascending order. Powers give that; a bound
  // function that does not is served by a sorted map instead.
  bool ordered = true;
  for (const BucketRun& run : runs) {
    double last = -INFINITY;
    for (int64_t pos = 0; pos < run.size() && ordered; ++pos) {
      const double b = bound(run.IndexOf(run.KAt(pos)));
      if (!std::isfinite(b)) continue;
      ordered = b >= last;
      last = b;
    }
  }
  if (!ordered) {
    std::map<double, uint64_t> buckets;  // finite keys only: a strict order
    for (const BucketRun& run : runs) {
      for (int64_t pos = 0; pos < run.size(); ++pos) {
        const int64_t k = run.KAt(pos);
        const double b = bound(run.IndexOf(k));
        if (std::isfinite(b)) buckets[b] += run.CountOf(k);
      }
    }
    size_t emitted = 0;
    for (const auto& [b, count] : buckets) {
      if (emitted++ == max) return false;
      emit(b, count);
    }
    return true;
  }

  std::vector<Cursor> cursors;
  cursors.reserve(runs.size());
  for (const BucketRun& run : runs) {
    cursors.push_back(Cursor{&run});
    cursors.back().Advance(bound);
  }
  for (size_t emitted = 0;; ++emitted) {
    const Cursor* low = nullptr;
    for (const Cursor& c : cursors) {
      if (!c.done() && (low == nullptr || c.head < low->head)) low = &c;
    }
    if (low == nullptr) return true;
    if (emitted == max) return false;
    const double b = low->head;
    uint64_t count = 0;
    for (Cursor& c : cursors) {
      while (!c.done() && c.head == b) {
        count += c.run->CountOf(c.run->KAt(c.pos));
        c.Advance(bound);
      }
    }
    emit(b, count);
  }
}

void OTLPManager::SendMetricGauge(const Metric& metric) {
  SendNumberPoints(metric.name(), metric.gauge().data_points(), "Gauge");
}

void OTLPManager::SendMetricSum(const Metric& metric) {
  SendNumberPoints(metric.name(), metric.sum().data_points(), "Sum");
}

void OTLPManager::SendNumberPoints(const std::string& name, const NumberDataPoints& points,
                                   std::string_view kind) {
  for (const NumberDataPoint& p : points) {
    auto pack = FallbackPack(name, kind, p.time_unix_nano());
    if (p.value_case() == NumberDataPoint::kAsInt) {
      pack->Fields->Put("value.i", ToValue(p.as_int()));
    } else if (p.value_case() == NumberDataPoint::kAsDouble) {
      pack->Fields->Put("value.i", ToValue(p.as_double()));
    }
    PutAttributeTags(*pack, p.attributes());
    send(std::move(pack));
  }
}

void OTLPManager::SendMetricSummary(const Metric& metric) {
  for (const SummaryDataPoint& p : metric.summary().data_points()) {
    auto pack = FallbackPack(metric.name(), "Summary", p.time_unix_nano());
    value::MapValue& f = *pack->Fields;
    f.Put("count.i", ToValue(p.count()));
    f.Put("flags.i", ToValue(p.flags()));
    f.Put("sum.i", ToValue(p.sum()));
    // One pair of fields: the last quantile stands.
    for (const auto& q : p.quantile_values()) {
      f.Put("quantile.i", ToValue(q.quantile()));
      f.Put("value.i", ToValue(q.value()));
    }
    PutAttributeTags(*pack, p.attributes());
    send(std::move(pack));
  }
}

void OTLPManager::SendMetricHistogram(const Metric& metric) {
  for (const HistogramDataPoint& p : metric.histogram().data_points()) {
    auto pack = FallbackPack(metric.name(), "Histogram", p.time_unix_nano());
    if (p.has_max()) pack->Fields->Put("max.i", ToValue(p.max()));
    if (p.has_min()) pack->Fields->Put("min.i", ToValue(p.min()));
    if (p.has_sum()) pack->Fields->Put("sum.i", ToValue(p.sum()));
    PutAttributeTags(*pack, p.attributes());
    send(std::move(pack));
  }
}

void OTLPManager::SendMetricExponentialHistogram(const Metric& metric) {
  for (const ExponentialHistogramDataPoint& p : metric.exponential_histogram().data_points()) {
    auto pack = FallbackPack(metric.name(), "ExponentialHistogram", p.time_unix_nano());
    pack->Fields->Put("negative_bucket_count.i", CountTexts(p.negative().bucket_counts()));
    pack->Fields->Put("positive_bucket_count.i", CountTexts(p.positive().bucket_counts()));
    PutAttributeTags(*pack, p.attributes());
    send(std::move(pack));
  }
}

void OTLPManager::ProcessMetric2OpenMx(const Metric& metric) {
  std::string type;
  switch (metric.data_case()) {
    case Metric::kGauge:
      type = "gauge";
      break;
    case Metric::kSum:
      type = "counter";
      break;
    case Metric::kHistogram:
    case Metric::kExponentialHistogram:
      type = "histogram";
      break;
    case Metric::kSummary:
      type = "summary";
      break;
    default:
      break;
  }
  openmx::OpenMxHelp help(metric.name());
  help.Put("help", metric.description());
  if (!type.empty()) help.Put("type", std::move(type));
}

}  // namespace tarvek::agent::otlp
