// OpenMetric: one batch of open-metrics data on its way to the collector: help records (metric
// name, help text, type), samples with their labels, and default labels that every sample added
// afterwards receives as copies after its own. Send hands the batch to a send function as two
// packs, first an OpenMxHelpPack of every help record, then an OpenMxPack of every sample, and
// empties both lists (the default labels stay).
//
// Wire limits: a pack holds at most 32767 records and a sample at most 255 labels.
// - Chunking (SetChunking): a builder given a clock and a send function sends the batch on its
//   own, as one help/sample pair, when either list is full (it holds the record limit, or one
//   more record would take its encoded records past the byte limit) and another record comes for
//   it; a batch that fits in one pair still leaves as exactly one pair, from the owner's Send.
//   So a chunking builder never holds more than one pack's worth of either list (a single record
//   larger than the byte limit leaves alone). The sample list is also full when its records'
//   memory (estimated from their sizes and the heap blocks of their texts and labels) would pass
//   the memory limit: samples of many short labels take far more memory than wire bytes. A builder
//   without chunking never sends by itself (a list past the record limit is cut by the pack).
// - Labels: AddMetric keeps a sample within 255 labels by dropping attribute labels from the end
//   of the sample's own labels; the trailing series labels the caller names (a bucket's "le", a
//   quantile) and the default labels always stay. Samples cut so are counted (CutSamples).
//
// A builder belongs to the task that made it; nothing locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/lang/pack/open/open_mx.h"
#include "common/lang/pack/open/open_mx_pack.h"
#include "common/lang/pack/pack.h"

namespace tarvek::openmx {

using pack::open::Label;
using pack::open::OpenMx;
using pack::open::OpenMxHelp;

// Takes one pack; the builder neither looks at nor keeps it afterwards.
using SendFunc = std::function<void(pack::PackPtr)>;

// The encoded records one list of a chunking builder holds at most (far under the collector's
// 8 MiB frame even before compression).
inline constexpr size_t kChunkBytes = size_t{4} << 20;
// The estimated memory of the samples a chunking builder holds at most.
inline constexpr size_t kChunkMemory = size_t{64} << 20;

class OpenMetric {
 public:
  OpenMetric() = default;

  // From now on, before a record is added to a full list (`limit` records, or `max_bytes` of
  // encoded records or, for samples, `max_memory` of their memory that the new one would pass),
  // Send(now(), send).
  void SetChunking(std::function<int64_t()> now, SendFunc send,
                   size_t limit = pack::open::kMaxRecords, size_t max_bytes = kChunkBytes,
                   size_t max_memory = kChunkMemory);

  // Appends {name; "help" = help, "type" = type}.
  void AddHelp(std::string name, std::string help, std::string type);
  // Appends the record unchanged.
  void AddHelpObject(OpenMxHelp help);
  // Appends the sample after its labels got copies of the default labels, in order. The last
  // `series_labels` of the sample's own labels belong to the series and are never dropped for
  // the label limit (see the file comment).
  void AddMetric(OpenMx sample, size_t series_labels = 0);
  void AddDefaultLabel(std::string key, std::string value);
  // Appends the labels after the present default labels; nothing is removed.
  void SetDefaultLabels(std::vector<Label> labels);
  // Returns the former default labels; the given ones (possibly none) replace them.
  std::vector<Label> ResetDefaultLabels(std::vector<Label> labels = {});

  // SendOpenMxHelpPack then SendOpenMxPack, with the same time and function.
  void Send(int64_t time, const SendFunc& send);
  // A pack of the list (its Time set) to `send`, then the list emptied.
  void SendOpenMxHelpPack(int64_t time, const SendFunc& send);
  void SendOpenMxPack(int64_t time, const SendFunc& send);
  // A pack of the list (Time 0), the list emptied.
  std::unique_ptr<pack::open::OpenMxHelpPack> GetOpenMxHelpPack();
  std::unique_ptr<pack::open::OpenMxPack> GetOpenMxPack();
  // The list, emptied.
  std::vector<OpenMxHelp> ResetOpenMxHelp();
  std::vector<OpenMx> ResetOpenMx();

  const std::vector<OpenMxHelp>& helps() const { return helps_; }
  const std::vector<OpenMx>& metrics() const { return metrics_; }
  const std::vector<Label>& labels() const { return labels_; }
  // Samples whose attribute labels were cut to the label limit, since the builder was made.
  int64_t CutSamples() const { return cut_samples_; }

 private:
  // Sends the batch first when chunking is on and the list (`count` records of `bytes`, taking
  // `memory`) cannot take a record of `adding` bytes taking `adding_memory`.
  void MaybeSendChunk(size_t count, size_t bytes, size_t adding, size_t memory = 0,
                      size_t adding_memory = 0);

  std::vector<OpenMxHelp> helps_;
  std::vector<OpenMx> metrics_;
  std::vector<Label> labels_;
  int64_t cut_samples_ = 0;
  // Encoded bytes of the records in each list (counted while chunking).
  size_t help_bytes_ = 0;
  size_t metric_bytes_ = 0;
  size_t metric_memory_ = 0;  // estimated

  std::function<int64_t()> chunk_now_;
  SendFunc chunk_send_;
  size_t chunk_limit_ = 0;
  size_t chunk_bytes_ = 0;
  size_t chunk_memory_ = 0;
};

}  // namespace tarvek::openmx
