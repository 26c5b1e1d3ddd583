/*
 * Keeps a map of named callbacks and runs them as one pass: the shared pointers are copied under
 * the lock and called after it is released, so a callback may call Add or size without waiting on
 * a lock its own pass holds.
 */
#include "agent/config/observer.h"

#include <exception>
#include <utility>
#include <vector>

namespace tarvek::agent::config {
namespace {

class FunctionRunnable final : public Runnable {
 public:
  explicit FunctionRunnable(std::function<void()> run) : run_(std::move(run)) {}
  void Run() override {
    if (run_) run_();
  }

 private:
  std::function<void()> run_;
};

}  // namespace

std::shared_ptr<Runnable> MakeRunnable(std::function<void()> run) {
  return std::make_shared<FunctionRunnable>(std::move(run));
}

void ObserverRegistry::Add(const std::string& name, std::shared_ptr<Runnable> runnable) {
  MutexLock lock(mu_);
  observers_[name] = std::move(runnable);
}

size_t ObserverRegistry::size() const {
  MutexLock lock(mu_);
  return observers_.size();
}

void ObserverRegistry::RunAll(ConfigLog& log) {
  // The copies also keep a runnable alive when Add replaces its entry during the pass; the
  // replacement is first called in the next pass.
  std::vector<std::shared_ptr<Runnable>> pass;
  {
    MutexLock lock(mu_);
    pass.reserve(observers_.size());
    for (const auto& [name, runnable] : observers_) pass.push_back(runnable);
  }
  try {
    for (const auto& runnable : pass) {
      if (runnable) runnable->Run();
    }
  } catch (const std::exception& failure) {
    log.Println("KX10500", Join(" Recover", failure.what()));
  } catch (...) {
    log.Println("KX10500", Join(" Recover", "unknown failure"));
  }
}

}  // namespace tarvek::agent::config
