#include "agent/stat/stat_seams.h"

#include <utility>

#include "agent/data/send.h"

namespace tarvek::agent::stat {

StatSeams ProcessStatSeams(config::ConfigFn config, std::shared_ptr<data::ZipPackThread> zip,
                           HashTextFn send_hash_text) {
  StatSeams s;
  s.config = std::move(config);
  s.clock = &dateutil::SystemClock();
  s.send = [](pack::PackPtr pack) { data::Send(std::move(pack)); };
  s.zip = [zip = std::move(zip)](pack::PackPtr pack) {
    if (zip == nullptr) {
      data::Send(std::move(pack));
    } else {
      zip->Add(std::move(pack));
    }
  };
  s.send_hash_text = std::move(send_hash_text);
  s.print = data::ProcessPrintln();
  s.info = data::ProcessInfoln();
  return s;
}

}  // namespace tarvek::agent::stat
