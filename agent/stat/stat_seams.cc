#include "agent/stat/stat_seams.h"

#include <utility>

#include "agent/data/data_text.h"
#include "agent/data/send.h"

namespace tarvek::agent::stat {

StatSeams ProcessStatSeams(config::ConfigFn config, std::shared_ptr<data::ZipPackThread> zip) {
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
  s.send_hash_text = [](contract::TextKind kind, int32_t hash, std::string text) {
    data::SendHashText(kind, hash, std::move(text));
  };
  s.print = data::ProcessPrintln();
  s.info = data::ProcessInfoln();
  return s;
}

}  // namespace tarvek::agent::stat
