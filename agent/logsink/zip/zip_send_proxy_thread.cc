/*
 * Supplies the settings function, the send step and the log texts that make the shared ZipBatcher
 * into the batcher for log packs. Queueing, batching and compression run in that base class, which
 * gets everything here through the kKind table.
 */
#include "agent/logsink/zip/zip_send_proxy_thread.h"

#include <string>

#include "agent/data/send.h"
#include "common/lang/pack/pack.h"
#include "common/util/ansi/ansi_print.h"

namespace tarvek::agent::logsink::zip {
namespace {

// MaxWaitTime feeds both the idle wait and the batch age, but the floor in kKind is for the idle
// wait alone: with MaxWaitTime 0 the wait is 100 ms while the age limit stays 0.
data::ZipSettings LogSinkZipSettings(const config::Config& c) {
  return data::ZipSettings{
      .queue_size = c.LogSinkQueueSize,
      .queue_max_bytes = c.LogSinkQueueMaxBytes,
      .idle_wait = c.MaxWaitTime,
      .batch_age = c.MaxWaitTime,
      .max_buffer_size = c.MaxBufferSize,
      .min_size = c.LogSinkZipMinSize,
      .debug = c.DebugLogSinkZipEnabled,
      .debug_interval = 0,
  };
}

// The items "Zip status=", status, " records=", count, " | ", plain bytes, "=>", bytes sent,
// joined with a blank between any two and a line end after the last.
std::string Summary(const data::ZipProgress& p) {
  // Some literals end in a blank of their own, so the joining blank makes two: status 1, 3
  // records, 900 and 200 bytes give "Zip status= 1  records= 3  |  900 => 200".
  return "Zip status= " + std::to_string(p.status) + "  records= " + std::to_string(p.records) +
         "  |  " + std::to_string(p.raw) + " => " + std::to_string(p.stored) + "\n";
}

data::ZipLine ProgressLine(const data::ZipProgress& p) {
  return {
      .info = false, .code = "KX-LOGS-102", .text = "LogSink  " + ansi::Green(Summary(p)) + "\n"};
}

data::ZipLine FaultLine(const std::exception& fault) {
  return {
      .info = false, .code = "KX-LOGS-101", .text = std::string("Recover Append ") + fault.what()};
}

data::ZipLine DroppedLine(int64_t dropped, int64_t by_bytes) {
  return {.info = false,
          .code = "KX-LOGS-104",
          .text = "ZipSendProxyThread queue full, log packs dropped: " + std::to_string(dropped) +
                  " (by bytes " + std::to_string(by_bytes) + ")"};
}

// A batch leaves as any pack sent alone: high level, identity stamped.
void SendAlone(data::Sender& sender, pack::PackPtr zip) { sender.Send(std::move(zip)); }

}  // namespace

// Instances share this one table, so the functions in it keep no state and work only from their
// arguments.
const data::ZipBatcherKind ZipSendProxyThread::kKind = {
    .name = "ZipSendProxyThread",
    .task_name = "zip-send-proxy",
    .settings = &LogSinkZipSettings,
    .idle_wait_floor = kMinQueueWaitMs,
    .observe = false,
    .only_type = pack::PACK_LOGSINK,
    .refused = data::ZipRefused::kDrop,
    .send = &SendAlone,
    .fault_line = &FaultLine,
    .zip_error_code = "KX-LOGS-103",
    .zip_error_prefix = "Compress Error ",
    .progress_line = &ProgressLine,
    .dropped_line = &DroppedLine,
    .shutdown_code = "KX211-20",
    .shutdown_text = "Shutdown ZipSendProxyThread",
};

}  // namespace tarvek::agent::logsink::zip
