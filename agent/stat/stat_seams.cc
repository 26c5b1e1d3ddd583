/*
 * Binds the statistics code's outward calls to the process's clock and log and to the sender,
 * batcher and functions passed in.
 */
#include "agent/stat/stat_seams.h"

#include <utility>

#include "agent/data/send.h"

namespace tarvek::agent::stat {

StatSeams ProcessStatSeams(config::ConfigFn config, std::shared_ptr<data::ZipPackThread> zip,
                           HashTextFn send_hash_text, data::Sender& sender) {
  StatSeams s;
  s.config = std::move(config);
  s.clock = &dateutil::SystemClock();
  s.send = [&sender](pack::PackPtr pack) { sender.Send(std::move(pack)); };
  // The closure shares ownership of the batcher, keeping it alive; whether packs are batched is
  // settled by the pointer given here.
  s.zip = [zip = std::move(zip), &sender](pack::PackPtr pack) {
    if (zip == nullptr) {
      sender.Send(std::move(pack));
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
