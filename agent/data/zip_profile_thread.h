// ZipProfileThread: the profile zip batcher, the ZipBatcher (zip_pack_thread.h) that packs
// ProfilePacks, the continuation chunks and the virtual child transactions into ZipPacks. Its
// callers hand each pack over with Add and leave the pack's identity header at 0: the ZipPack
// header carries the agent's identity.
//
// Against the statistics batcher it differs in: observer "ZipProfileThread", task "zip-profile",
// idle wait profile_zip_max_wait_time (1000 ms, at least 1 ms: a batch leaves about a second
// after its last pack), shutdown line "KX211-13" "Shutdown ZipProfileThread", and the progress
// lines (whole text in the code position of the info log):
//   interval >= 1:  "PROFILE " ESC "[32m" "zip_sent=" N " records=" N " | " raw "=>" stored
//                   " queue=" N [" no_zip_sent=" N] ESC "[0m"
//   interval <= 0:  "PROFILE " then ansi::Green of
//                   " status=" S " records=" N " | " raw "=>" stored " queue=" N
#pragma once

#include <utility>

#include "agent/data/zip_pack_thread.h"

namespace tarvek::agent::data {

class ZipProfileThread final : public ZipBatcher {
 public:
  using Options = ZipBatcher::Options;
  static const ZipBatcherKind kKind;
  explicit ZipProfileThread(Options options) : ZipBatcher(kKind, std::move(options)) {}
};

}  // namespace tarvek::agent::data
