/*
 * Holds the current session keys as an immutable snapshot: Replace swaps in a new one under the
 * lock, and snapshots already handed out stay valid.
 */
#include "agent/secure/security_session.h"

#include <memory>
#include <utility>

namespace tarvek::agent::secure {

SecuritySession::SecuritySession() : keys_(std::make_shared<const SessionKeys>()) {}

std::shared_ptr<const SessionKeys> SecuritySession::Get() const {
  MutexLock lock(mu_);
  return keys_;
}

void SecuritySession::Replace(SessionKeys keys) {
  auto next = std::make_shared<const SessionKeys>(std::move(keys));
  MutexLock lock(mu_);
  keys_ = std::move(next);
}

}  // namespace tarvek::agent::secure
