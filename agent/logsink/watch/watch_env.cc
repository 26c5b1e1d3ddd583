#include "agent/logsink/watch/watch_env.h"

#include "agent/data/send.h"
#include "agent/logsink/zip/zip_send_proxy_thread.h"
#include "agent/util/logutil/logutil.h"

namespace tarvek::agent::logsink::watch {

WatchEnv ProcessWatchEnv(config::ConfigStore& store, const secure::SecurityMaster& master) {
  WatchEnv env;
  env.config = config::ReadFrom(store);
  env.keys = [&store] { return store.Reader(); };
  env.clock = &dateutil::SystemClock();
  env.identity = [&master] { return master.Get(); };
  env.zip_add = [](pack::PackPtr pack) { zip::GetInstance().Add(std::move(pack)); };
  env.send_flush = [](pack::PackPtr pack, bool flush) { data::SendFlush(std::move(pack), flush); };
  env.print = [](std::string_view code, std::string_view text) { logutil::Println(code, text); };
  env.info = [](std::string_view code, std::string_view text) { logutil::Infoln(code, text); };
  return env;
}

}  // namespace tarvek::agent::logsink::watch
