#include "agent/data/zip_profile_thread.h"

#include <string>

#include "common/util/ansi/ansi_print.h"

namespace tarvek::agent::data {
namespace {

std::string ProfileLine(const ZipProgress& p) {
  if (!p.summary) {
    return "PROFILE " + ansi::Green(" status=" + std::to_string(p.status) + ZipFigures(p));
  }
  std::string line = "PROFILE \x1b[32mzip_sent=" + std::to_string(p.zip_sent) + ZipFigures(p);
  if (p.no_zip_sent > 0) line += " no_zip_sent=" + std::to_string(p.no_zip_sent);
  return line + "\x1b[0m";
}

}  // namespace

const ZipBatcherKind ZipProfileThread::kKind = {
    .name = "ZipProfileThread",
    .task_name = "zip-profile",
    .settings =
        [](const config::Config& c) {
          return internal::ProfileZipSettings(c, c.TraceZipMaxWaitTime);
        },
    .idle_wait_floor = 1,
    .observe = true,
    .only_type = 0,
    .refused = ZipRefused::kSendAlone,
    .send = &internal::QueueLowPlain,
    .fault_line = &internal::FaultKX111,
    .zip_error_code = "KX11111",
    .zip_error_prefix = "Error dozip ",
    .progress_line =
        [](const ZipProgress& p) {
          return ZipLine{.info = true, .code = ProfileLine(p), .text = ""};
        },
    .dropped_line = nullptr,
    .shutdown_code = "KX211-13",
    .shutdown_text = "Shutdown ZipProfileThread",
};

ZipProfileThread& GetInstanceZipProfileThread() { return ProcessZipBatcher<ZipProfileThread>(); }

}  // namespace tarvek::agent::data
