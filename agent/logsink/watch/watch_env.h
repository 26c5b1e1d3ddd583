// What the log-file watcher reads and where its lines and packs go. ProcessWatchEnv wires the
// agent's: the configuration store, the system clock, the security master, the log-pack zip
// batcher and the sender it is given, and the agent log; tests hand in their own.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "agent/config/key_reader.h"
#include "agent/config/store.h"
#include "agent/logsink/zip/zip_send_proxy_thread.h"
#include "agent/secure/security_master.h"
#include "common/lang/pack/pack.h"
#include "common/util/dateutil/clock.h"

namespace tarvek::agent::data {
class Sender;
}  // namespace tarvek::agent::data

namespace tarvek::agent::logsink::watch {

class ParserSettingsSlot;

// One log line: the code and the whole text after it.
using LineFn = std::function<void(std::string_view code, std::string_view text)>;

struct WatchEnv {
  config::ConfigFn config;                  // the typed settings, read afresh at every use
  std::function<config::KeyReader()> keys;  // single keys (watchlog.<id>.*, FilterPrefix)
  dateutil::Clock* clock = nullptr;         // local clock (SystemNow) and waits; not owned
  // Project code, object id and object name of the packs.
  std::function<std::shared_ptr<const secure::MasterState>()> identity;
  std::function<void(pack::PackPtr)> zip_add;                 // the zip batcher's queue
  std::function<void(pack::PackPtr, bool flush)> send_flush;  // straight to the collector link
  LineFn print;  // print family: a code's repeats within the log interval are dropped
  LineFn info;   // info family: every line written
  // The app-log parser settings the watched logs read; set by the watcher to its own.
  const ParserSettingsSlot* parser = nullptr;
};

// The store, the master and the sender (whose SendFlush is send_flush) outlive the env; `zip` is
// shared with the env: it lives as long as the env does.
WatchEnv ProcessWatchEnv(config::ConfigStore& store, const secure::SecurityMaster& master,
                         std::shared_ptr<zip::ZipSendProxyThread> zip, data::Sender& sender);

}  // namespace tarvek::agent::logsink::watch
