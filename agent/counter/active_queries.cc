/*
 * Gives the process one ActiveTxQueries object whose implementation can be replaced while tasks
 * are using it. Callers may keep the reference from ProcessActiveTxQueries, since an install
 * changes what stands behind it and not the object itself.
 */
#include "agent/counter/active_queries.h"

#include <utility>

#include "common/base/mutex.h"
#include "common/base/no_destructor.h"
#include "common/base/thread_annotations.h"

namespace tarvek::agent::counter {
namespace {

// Stands in until an implementation is installed, so queries made before then do nothing.
class NoQueries final : public ActiveTxQueries {
 public:
  void QueryActiveStats() override {}
  void QueryDbConnPool() override {}
};

// Forwards every call to the installed implementation, read under the lock and called outside it.
class Forwarder final : public ActiveTxQueries {
 public:
  void QueryActiveStats() override { Current()->QueryActiveStats(); }
  void QueryDbConnPool() override { Current()->QueryDbConnPool(); }

  std::shared_ptr<ActiveTxQueries> Install(std::shared_ptr<ActiveTxQueries> next) EXCLUDES(mu_) {
    // Null uninstalls: the slot is never left empty, which is why the calls above need no null
    // check.
    if (next == nullptr) next = std::make_shared<NoQueries>();
    MutexLock lock(mu_);
    // After the swap next holds the former implementation. Returning it leaves its release to the
    // caller, outside the lock.
    installed_.swap(next);
    return next;
  }

 private:
  std::shared_ptr<ActiveTxQueries> Current() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    // The returned copy keeps the implementation alive for the length of a call, even if Install
    // replaces it meanwhile.
    return installed_;
  }

  Mutex mu_;
  std::shared_ptr<ActiveTxQueries> installed_ GUARDED_BY(mu_) = std::make_shared<NoQueries>();
};

Forwarder& GetForwarder() {
  static NoDestructor<Forwarder> forwarder;
  return *forwarder;
}

}  // namespace

std::shared_ptr<ActiveTxQueries> InstallActiveTxQueries(std::shared_ptr<ActiveTxQueries> queries) {
  return GetForwarder().Install(std::move(queries));
}

ActiveTxQueries& ProcessActiveTxQueries() { return GetForwarder(); }

}  // namespace tarvek::agent::counter
