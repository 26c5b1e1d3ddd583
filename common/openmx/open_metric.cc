/*
 * Collects help records and metric samples and passes them on as packs, either when asked or in
 * chunks while records are being added. With chunking on, each add first estimates the new
 * record's size, lets MaybeSendChunk send what is held if the record would not fit, then stores
 * it. The running totals must match the lists, so whatever empties a list also zeroes its totals.
 * Default labels are copied into a sample when it is added, so later changes to them do not reach
 * stored samples.
 */
#include "common/openmx/open_metric.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "common/io/data_output_x.h"

namespace tarvek::openmx {
namespace {

// Bytes of a text in its record form: the blob length prefix (1, 3 or 5 bytes) and the bytes.
size_t TextBytes(const std::string& text) {
  // A text of 253 bytes takes 254, one of 254 bytes takes 257, and one of 65536 bytes takes 65541.
  const size_t n = text.size();
  if (n <= 253) return 1 + n;
  return (n <= 65535 ? 3 : 5) + n;
}

// Bytes of a sample in its record form (only the labels the record writes count).
size_t SampleBytes(const OpenMx& sample) {
  size_t bytes = 1 + TextBytes(sample.Metric) + 1 + 8 + 8;
  const size_t n = std::min(sample.label.size(), pack::open::kMaxLabels);
  for (size_t i = 0; i < n; ++i) {
    bytes += TextBytes(sample.label[i].Key) + TextBytes(sample.label[i].Value);
  }
  return bytes;
}

// The heap block of a text (none while it fits in the string itself), with the allocator's
// own bookkeeping.
size_t TextHeap(const std::string& text) {
  constexpr size_t kInline = 15;
  return text.capacity() > kInline ? text.capacity() + 1 + 16 : 0;
}

// The memory a sample takes in the list: the record, its label array and the texts' blocks.
size_t SampleMemory(const OpenMx& sample) {
  // Uses the label array's capacity, not its size, because spare slots occupy memory too.
  size_t bytes =
      sizeof(OpenMx) + TextHeap(sample.Metric) + 16 + sample.label.capacity() * sizeof(Label);
  for (const Label& l : sample.label) bytes += TextHeap(l.Key) + TextHeap(l.Value);
  return bytes;
}

// Measures by writing the record into a temporary buffer, so each call costs a full serialisation.
size_t HelpBytes(const OpenMxHelp& help) {
  io::DataOutputX out;
  help.Write(out);
  return static_cast<size_t>(out.Size());
}

template <typename T>
std::vector<T> TakeList(std::vector<T>& list) {
  // A moved-from vector has no guaranteed content; the clear makes the list surely empty and ready
  // for reuse.
  std::vector<T> taken = std::move(list);
  list.clear();
  return taken;
}

}  // namespace

void OpenMetric::SetChunking(std::function<int64_t()> now, SendFunc send, size_t limit,
                             size_t max_bytes, size_t max_memory) {
  chunk_now_ = std::move(now);
  chunk_send_ = std::move(send);
  // A limit of 0 is raised to 1, which means that each add first sends the record before it.
  chunk_limit_ = std::max<size_t>(limit, 1);
  chunk_bytes_ = max_bytes;
  chunk_memory_ = max_memory;
  help_bytes_ = 0;
  metric_bytes_ = 0;
  metric_memory_ = 0;
  // Adds do not count sizes while chunking is off, so the totals are rebuilt from the records
  // already held.
  for (const OpenMxHelp& h : helps_) help_bytes_ += HelpBytes(h);
  for (const OpenMx& m : metrics_) {
    metric_bytes_ += SampleBytes(m);
    metric_memory_ += SampleMemory(m);
  }
}

void OpenMetric::MaybeSendChunk(size_t count, size_t bytes, size_t adding, size_t memory,
                                size_t adding_memory) {
  // The count check keeps a record that alone exceeds a limit from triggering a send of its empty
  // list; it is stored and leaves with a later send.
  if (!chunk_send_ || count == 0) return;
  // Count is tested before the new record joins, sizes with it included. With a byte limit of 1000
  // and 900 held, adding 100 stays and adding 150 sends first.
  if (count >= chunk_limit_ || bytes + adding > chunk_bytes_ ||
      memory + adding_memory > chunk_memory_) {
    // Sends both lists, whichever of them reached its limit, so help records leave ahead of the
    // samples.
    Send(chunk_now_(), chunk_send_);
  }
}

void OpenMetric::AddHelp(std::string name, std::string help, std::string type) {
  OpenMxHelp record(std::move(name));
  record.Put("help", std::move(help));
  record.Put("type", std::move(type));
  AddHelpObject(std::move(record));
}

void OpenMetric::AddHelpObject(OpenMxHelp help) {
  if (chunk_send_) {
    const size_t bytes = HelpBytes(help);
    // Must come before the addition below: a send zeroes help_bytes_, and the new record then
    // counts towards the next chunk.
    MaybeSendChunk(helps_.size(), help_bytes_, bytes);
    help_bytes_ += bytes;
  }
  helps_.push_back(std::move(help));
}

// Expects the sample's own labels with attribute labels first and the last series_labels entries
// being series labels; default labels are appended after them. When the total is too large, only
// attribute labels are given up.
void OpenMetric::AddMetric(OpenMx sample, size_t series_labels) {
  std::vector<Label>& own = sample.label;
  series_labels = std::min(series_labels, own.size());
  const size_t total = own.size() + labels_.size();
  if (total > pack::open::kMaxLabels) {
    // Room for attribute labels once the series and default labels are in.
    const size_t attributes = own.size() - series_labels;
    const size_t fixed = series_labels + labels_.size();
    // If the limit were 10, with 7 attribute, 2 series and 3 default labels, fixed is 5 and keep
    // is 5, so own[5] and own[6] are erased. When the fixed labels alone fill the limit, all
    // attribute labels go.
    const size_t keep =
        fixed >= pack::open::kMaxLabels ? 0 : std::min(attributes, pack::open::kMaxLabels - fixed);
    if (keep < attributes) {
      own.erase(own.begin() + static_cast<std::ptrdiff_t>(keep),
                own.begin() + static_cast<std::ptrdiff_t>(attributes));
      ++cut_samples_;
    }
  }
  own.reserve(own.size() + labels_.size());
  for (const Label& l : labels_) own.emplace_back(l.Key, l.Value);
  // Measured after cutting and appending, so that the totals describe the sample as it is stored.
  if (chunk_send_) {
    const size_t bytes = SampleBytes(sample);
    const size_t memory = SampleMemory(sample);
    MaybeSendChunk(metrics_.size(), metric_bytes_, bytes, metric_memory_, memory);
    metric_bytes_ += bytes;
    metric_memory_ += memory;
  }
  metrics_.push_back(std::move(sample));
}

void OpenMetric::AddDefaultLabel(std::string key, std::string value) {
  labels_.emplace_back(std::move(key), std::move(value));
}

void OpenMetric::SetDefaultLabels(std::vector<Label> labels) {
  // Appends to the labels already set; ResetDefaultLabels is the call that replaces them.
  for (Label& l : labels) labels_.push_back(std::move(l));
}

// Returns the former labels, so a caller can install a temporary set and later put the old one
// back.
std::vector<Label> OpenMetric::ResetDefaultLabels(std::vector<Label> labels) {
  std::vector<Label> former = std::move(labels_);
  labels_ = std::move(labels);
  return former;
}

void OpenMetric::Send(int64_t time, const SendFunc& send) {
  SendOpenMxHelpPack(time, send);
  SendOpenMxPack(time, send);
}

void OpenMetric::SendOpenMxHelpPack(int64_t time, const SendFunc& send) {
  auto p = pack::open::NewOpenMxHelpPack();
  p->reset(helps_);
  p->SetTime(time);
  send(std::move(p));
  // The list and its total are reset together, once send has returned.
  helps_.clear();
  help_bytes_ = 0;
}

void OpenMetric::SendOpenMxPack(int64_t time, const SendFunc& send) {
  auto p = pack::open::NewOpenMxPack();
  p->reset(metrics_);
  p->SetTime(time);
  send(std::move(p));
  metrics_.clear();
  metric_bytes_ = 0;
  metric_memory_ = 0;
}

// Empties the list into the pack but sets no time, unlike the Send path.
std::unique_ptr<pack::open::OpenMxHelpPack> OpenMetric::GetOpenMxHelpPack() {
  auto p = pack::open::NewOpenMxHelpPack();
  p->SetRecords(ResetOpenMxHelp());
  return p;
}

std::unique_ptr<pack::open::OpenMxPack> OpenMetric::GetOpenMxPack() {
  auto p = pack::open::NewOpenMxPack();
  p->SetRecords(ResetOpenMx());
  return p;
}

std::vector<OpenMxHelp> OpenMetric::ResetOpenMxHelp() {
  help_bytes_ = 0;
  return TakeList(helps_);
}

std::vector<OpenMx> OpenMetric::ResetOpenMx() {
  // Both sample totals go back to zero with the list; otherwise the next add would be measured
  // against records already handed out.
  metric_bytes_ = 0;
  metric_memory_ = 0;
  return TakeList(metrics_);
}

}  // namespace tarvek::openmx
