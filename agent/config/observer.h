// Configuration observers: components that react to an applied change of the configuration file
// register a named Runnable; the reload calls every Run after it has applied a changed file.
//
// Registering a name that is present replaces the earlier entry; nothing is ever removed. A pass
// calls the observers outside the registry's lock (an observer may register others, read the
// configuration or rewrite the file). A failure raised by one Run ends the pass: it is logged and
// the observers not yet called wait for the next pass. The order within a pass is the order of the
// names.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "agent/config/config_log.h"
#include "common/base/mutex.h"

namespace tarvek::agent::config {

class Runnable {
 public:
  virtual ~Runnable() = default;
  virtual void Run() = 0;
};

// A Runnable that calls `run`.
std::shared_ptr<Runnable> MakeRunnable(std::function<void()> run);

class ObserverRegistry {
 public:
  void Add(const std::string& name, std::shared_ptr<Runnable> runnable);
  // One observer pass; failures are logged to `log`.
  void RunAll(ConfigLog& log);
  size_t size() const;

 private:
  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<Runnable>> observers_ GUARDED_BY(mu_);
};

}  // namespace tarvek::agent::config
