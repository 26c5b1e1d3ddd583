// ZipSendProxyThread: the log-pack zip batcher. The log sink's producers (the OTLP log path, the
// log-file watcher) put LogSinkPacks on its queue with Add; its task gathers them into batches
// that leave as one ZipPack each through the sender's Send (high level, identity stamped there; the
// packs inside keep the headers their producers gave them).
//
// It is the ZipBatcher of agent/data/zip_pack_thread.h with the kind below, so its steps are
// those of that code: ZipBatcher::Append puts a queued pack into the open batch and closes it by
// size or age, ZipBatcher::SendAndClear turns the open batch into the ZipPack and sends it, and
// ZipBatcher::DoZip compresses it. The kind:
//   - queue: logsink_queue_size packs and logsink_queue_max_bytes serialised bytes, both read
//     once at creation (no configuration observer); packs of any type but LogSinkPack are
//     ignored; a refused pack is dropped, counted, and logged once per log interval:
//     "KX-LOGS-104" "ZipSendProxyThread queue full, log packs dropped: N (by bytes M)" (print);
//   - batch: closed after max_wait_time ms without a pack (100 ms when max_wait_time is 0 or
//     less), at max_buffer_size bytes, or by a pack max_wait_time ms or more after the first one
//     (the value as it is, also 0 or less); compressed from logsink_zip_min_size bytes on;
//   - with debug_logsink_zip_enabled, one print line per batch: "KX-LOGS-102"
//     "LogSink  " ESC "[32m" "Zip status= S  records= N  |  raw => stored" LF ESC "[0m" LF;
//   - a failed compression: "KX-LOGS-103" "Compress Error <error>" (print), the batch leaves
//     plain; a fault of a turn: "KX-LOGS-101" "Recover Append <fault>" (print), the task goes on;
//   - task "zip-send-proxy", ended by Stop or the configuration's shutdown flag with "KX211-20"
//     "Shutdown ZipSendProxyThread" (info); the open batch and the queued packs are dropped.
// The agent makes one, without its task, for the parts that feed it; the part that runs starts
// and stops it.
#pragma once

#include <cstdint>
#include <utility>

#include "agent/data/zip_pack_thread.h"
#include "common/lang/pack/pack.h"

namespace tarvek::agent::logsink::zip {

class ZipSendProxyThread final : public data::ZipBatcher {
 public:
  using Options = data::ZipBatcher::Options;
  static const data::ZipBatcherKind kKind;
  // The idle wait when max_wait_time is 0 or less.
  static constexpr int64_t kMinQueueWaitMs = 100;
  explicit ZipSendProxyThread(Options options) : ZipBatcher(kKind, std::move(options)) {}
};

}  // namespace tarvek::agent::logsink::zip
