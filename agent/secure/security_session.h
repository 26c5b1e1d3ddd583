// SecuritySession: the keys of the current collector connection, handed out by the collector in
// the key exchange: the transfer key stamped into every data frame, the session key and hide key,
// and the session cipher built from those two. All zero or empty until the first exchange; each
// exchange replaces all four at once.
//
// The keys are one immutable snapshot: the keeper replaces it whole, and any task may read it at
// any time (Get) without seeing a half-written exchange.
//
// The session is handed to the master that writes it and to the link that reads it; the
// agent's lives beside the agent's master (SecurityMaster::session()).
#pragma once

#include <cstdint>
#include <memory>

#include "agent/util/crypto/cypher.h"
#include "common/base/bytes.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"

namespace tarvek::agent::secure {

struct SessionKeys {
  int32_t TRANSFER_KEY = 0;
  Bytes SECURE_KEY;
  int32_t HIDE_KEY = 0;
  std::shared_ptr<const crypto::Cypher> Cypher;  // null until the first exchange
};

class SecuritySession {
 public:
  SecuritySession();

  // The current keys; never null.
  std::shared_ptr<const SessionKeys> Get() const EXCLUDES(mu_);
  void Replace(SessionKeys keys) EXCLUDES(mu_);

 private:
  friend class SecurityMaster;  // names mu_ in its lock order
  mutable Mutex mu_;
  std::shared_ptr<const SessionKeys> keys_ GUARDED_BY(mu_);
};

}  // namespace tarvek::agent::secure
