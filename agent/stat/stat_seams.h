// The replaceable calls of the statistics tables and their flusher, and their production forms:
// the configuration, the clock, where a finished pack goes (the send entry point or the
// statistics zip batcher), the text dictionary and the log.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/config/store.h"
#include "agent/data/task_seams.h"
#include "agent/data/zip_pack_thread.h"
#include "common/lang/pack/pack.h"
#include "common/util/dateutil/clock.h"
#include "contract/text_kind.h"

namespace tarvek::agent::stat {

using PackFn = std::function<void(pack::PackPtr)>;
using HashTextFn =
    std::function<void(contract::TextKind kind, int32_t hash, std::string_view text)>;

struct StatSeams {
  config::ConfigFn config;           // required
  dateutil::Clock* clock = nullptr;  // required; not owned
  PackFn send;                       // Sender::Send
  PackFn zip;                        // the statistics zip batcher's Add
  HashTextFn send_hash_text;         // the text dictionary's SendHashText
  data::LogFn print;                 // logutil::Println
  data::LogFn info;                  // logutil::Infoln
};

// The agent's, reading `config`; packs alone go to `sender` (which outlives the seams), packs to
// zip to `zip` (shared), or alone while it is null; texts to `send_hash_text`.
StatSeams ProcessStatSeams(config::ConfigFn config, std::shared_ptr<data::ZipPackThread> zip,
                           HashTextFn send_hash_text, data::Sender& sender);

}  // namespace tarvek::agent::stat
