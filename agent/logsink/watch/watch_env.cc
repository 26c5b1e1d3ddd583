/*
 * Ties the watcher's hooks to the agent's live objects through closures that ask the store or the
 * master anew when called, instead of keeping values read at start.
 */
#include "agent/logsink/watch/watch_env.h"

#include "agent/data/send.h"
#include "agent/util/logutil/logutil.h"

namespace tarvek::agent::logsink::watch {

WatchEnv ProcessWatchEnv(config::ConfigStore& store, const secure::SecurityMaster& master,
                         std::shared_ptr<zip::ZipSendProxyThread> zip, data::Sender& sender) {
  WatchEnv env;
  env.config = config::ReadFrom(store);
  env.keys = [&store] { return store.Reader(); };
  env.clock = &dateutil::SystemClock();
  env.identity = [&master] { return master.Get(); };
  // The closure owns a share of the batcher, so copies of the env feed the same one.
  env.zip_add = [zip = std::move(zip)](pack::PackPtr pack) { zip->Add(std::move(pack)); };
  env.send_flush = [&sender](pack::PackPtr pack, bool flush) {
    sender.SendFlush(std::move(pack), flush);
  };
  env.print = [](std::string_view code, std::string_view text) { logutil::Println(code, text); };
  env.info = [](std::string_view code, std::string_view text) { logutil::Infoln(code, text); };
  // parser is still null here; WatchLog dereferences it unchecked when it sends a line, so it must
  // be set before then.
  return env;
}

}  // namespace tarvek::agent::logsink::watch
