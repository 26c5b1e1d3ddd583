// The module-dependency hand-over between the datagram intake and the control handler.
//
// A .NET side answers the collector's module-dependency request with parameter datagrams whose
// text is a list of "name version" lines. The intake offers each answer to a bounded queue
// without waiting (Send); the control handler, after asking the side, collects whatever arrives
// during a fixed window and merges it (Collect). The agent makes one channel and hands it to both.
//
// - A line is cut at every single blank; with two fields or more the first is the name and the
//   second the version (further fields are ignored, two blanks in a row give an empty field); a
//   line with fewer fields is ignored. A later line with the same name replaces the version.
// - An answer is offered even when its map is empty; when the queue holds its capacity (100) the
//   new answer is dropped without notice.
// - A collection always lasts its whole window and also takes answers queued before it began.
//   Collections that overlap share the answers: each answer goes to exactly one of them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/util/dateutil/clock.h"
#include "common/util/queue/request_queue.h"

namespace tarvek::agent::dotnet {

// One answer of a .NET side: module name to version.
struct ModuleDependencyData {
  std::map<std::string, std::string> Modules;
};

class ModuleDependencyChannel {
 public:
  static constexpr int kCapacity = 100;
  static constexpr int64_t kCollectMs = 3000;

  // `clock` (required) measures and performs the collection window; not owned, must outlive
  // the channel.
  explicit ModuleDependencyChannel(dateutil::Clock* clock, int64_t collect_ms = kCollectMs);

  // Builds the answer from `lines` and offers it without waiting; false when it was dropped.
  bool Send(const std::vector<std::string>& lines);
  // Merges every answer that is queued or arrives within the window; the newer version of a
  // name wins.
  std::map<std::string, std::string> Collect();
  int Size() const { return queue_.Size(); }

 private:
  dateutil::Clock& clock_;
  const int64_t collect_ms_;
  queue::RequestQueue<std::shared_ptr<const ModuleDependencyData>> queue_;
};

// The answer that the lines describe (see the file comment).
ModuleDependencyData ParseModuleLines(const std::vector<std::string>& lines);

}  // namespace tarvek::agent::dotnet
