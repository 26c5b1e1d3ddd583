// SecurityMaster: who the agent is to the collector and how it proves it.
//
// - Access key (Update / ResetLicense, on start and on every applied reload): when the key text
//   changed it is parsed into the project code and the secret key, and the master cipher is built
//   from the secret key with hide key 0. A blank key or one that does not parse leaves the
//   identity without project code, secret key and master cipher, so that nothing is sent under a
//   stale identity. The key text never reaches a log line.
// - Master cipher level: the master cipher follows the level in force. An update at another
//   level with the same key rebuilds it, and MasterCypher(level) gives the cipher at the level a
//   connection uses, rebuilding it when it was made at another one; so a key request is never
//   enciphered at a level the connection does not speak. A level that is not a cipher level is
//   logged ("KX811") and 128 taken.
// - Product UUID (every update): MeterIP = what `cat /sys/class/dmi/id/product_uuid` prints,
//   trailing line end included (empty when the command fails), also exported as
//   "tarvek.linux_uuid".
// - Name decision (DecideAgentOnameOid, at every connection, before the key exchange): exports the
//   pattern inputs (tarvek.ip, .port, .hostname, .type, .process, .docker, .ips, .name); IP = the
//   dotted address as four big-endian bytes (0 for anything else). A configured object name that
//   is not blank is taken as it is (blanks kept); otherwise the name is the pattern expanded from
//   the values read back from the environment, and "OID" is written into the configuration file.
//   OID is the CRC-32 of the name; both branches set the configuration's OID and export
//   "tarvek.oid" and "tarvek.oname".
// - Key update (UpdateNetCypherKey, the payload of the collector's key reply, see key_reply.h):
//   the session keys and cipher go into the SecuritySession and the public address into
//   PUBLIC_IP. A refused reply (not whole blocks, a field past the end, a known session key)
//   raises a fault "key reply refused: <why>" and changes nothing.
//
// The identity is one immutable snapshot (MasterState) replaced whole by the writers (the reload
// task and the collector keeper, one write at a time under the writer lock); any task reads it
// with Get().
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "agent/config/store.h"
#include "agent/secure/security_session.h"
#include "agent/util/crypto/cypher.h"
#include "agent/util/oidutil/oidutil.h"
#include "common/base/bytes.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/util/dateutil/clock.h"

namespace tarvek::agent::secure {

struct MasterState {
  int64_t PCODE = 0;
  int32_t OID = 0;
  std::string ONAME;
  int32_t IP = 0;
  Bytes SECURE_KEY;
  std::shared_ptr<const crypto::Cypher> Cypher;  // null until an access key was parsed
  int32_t PUBLIC_IP = 0;
  int64_t last_oid = 0;
  std::string MeterIP;
};

// What the name decision takes from the configuration and the host.
struct NameSettings {
  std::string oname;         // configured fixed object name (tarvek.oname)
  std::string pattern;       // object-name pattern (object_name, or tarvek.name when set)
  std::string app_name;      // fills {type}
  std::string process_name;  // fills {process}
  std::string hostname;
  std::string docker_id;  // container id, empty outside a container
  std::string ips;        // comma-joined addresses of the host's interfaces
};

// The values of `conf` and the host's facts, gathered now.
NameSettings CurrentNameSettings(const config::Config& conf);

// The product UUID as `cat <path>` prints it, or empty text when the command fails.
std::string GetLinuxProductUUID(const std::string& path = "/sys/class/dmi/id/product_uuid");

class SecurityMaster {
 public:
  using LogFn = std::function<void(std::string_view code, std::string_view text)>;

  // Every seam is required (the constructor checks them); ProcessSecurityMasterOptions wires the
  // agent's.
  struct Options {
    config::ConfigFn config;                 // the configuration record
    dateutil::Clock* clock = nullptr;        // not owned
    SecuritySession* session = nullptr;      // not owned
    oidutil::OidParam* oid_param = nullptr;  // not owned
    LogFn print;                             // coded lines of the print family (rate-limited)
    LogFn info;                              // coded lines of the info family
    std::function<std::string()> product_uuid;
    // Hand-offs to the configuration.
    std::function<void(int64_t)> set_pcode;
    std::function<void(int64_t)> set_oid;
    std::function<void(const std::map<std::string, std::string>&)> set_values;
  };

  explicit SecurityMaster(Options options);

  // The pattern values of the name decision.
  oidutil::OidParam& oid_param() const { return oid_param_; }
  // The session keys that key updates replace.
  SecuritySession& session() const { return session_; }

  // The current identity; never null.
  std::shared_ptr<const MasterState> Get() const EXCLUDES(state_mu_);

  // The update with the configured access key and cypher_level.
  void Update();
  // Re-parses `access_key` when it differs from the key last seen, then refreshes MeterIP.
  // `key_name`: the access key's name as the file writes it, for the lines that report it.
  void Update(const std::string& access_key, int32_t cypher_level,
              std::string_view key_name = "accesskey") EXCLUDES(write_mu_);
  void ResetLicense(const std::string& access_key, int32_t cypher_level,
                    std::string_view key_name = "accesskey") EXCLUDES(write_mu_);

  void DecideAgentOnameOid(const std::string& ip, const NameSettings& settings) EXCLUDES(write_mu_);
  // The first step of the decision: exports the pattern inputs.
  void AutoAgentNameOrPattern(const std::string& ip, const NameSettings& settings);

  // The master cipher at `cypher_level` (a level that is not a cipher level is refused: logged,
  // 128 taken), made anew from the secret key when the one in force was made at another level;
  // null while no access key is parsed.
  std::shared_ptr<const crypto::Cypher> MasterCypher(int32_t cypher_level) EXCLUDES(write_mu_);

  // Applies a key reply read at `cypher_level` (refused as in MasterCypher when unknown), with
  // the master cipher at that level.
  void UpdateNetCypherKey(ByteView payload, int32_t cypher_level) EXCLUDES(write_mu_);

  // Waits in steps of at most 1 s until the master cipher exists: true once it does, false when
  // `seconds` have passed first.
  bool WaitForInitFor(double seconds) EXCLUDES(state_mu_);
  // The same without a time limit, giving up (false) once the configuration's shutdown is set.
  // A task that holds a lock waits with WaitForInitFor.
  bool WaitForInit();

 private:
  // Copies, changes and publishes the snapshot.
  template <typename F>
  void Change(F&& change) REQUIRES(write_mu_);
  // MasterCypher for a level known to be a cipher level.
  std::shared_ptr<const crypto::Cypher> MasterCypherLocked(int32_t level) REQUIRES(write_mu_);

  dateutil::Clock& clock_;
  SecuritySession& session_;
  oidutil::OidParam& oid_param_;
  Options options_;

  // One writer at a time; taken before the snapshot's lock and the session keys' lock.
  Mutex write_mu_ ACQUIRED_BEFORE(state_mu_, session_.mu_);
  bool key_seen_ GUARDED_BY(write_mu_) = false;
  std::string last_access_key_ GUARDED_BY(write_mu_);  // never logged

  mutable Mutex state_mu_;
  CondVar init_cv_;  // notified when a master cipher is published
  std::shared_ptr<const MasterState> state_ GUARDED_BY(state_mu_);
};

// The agent's seams: the system clock, `session`, the pattern values `oid_param`, the agent log,
// the product UUID file and `store` (all of which must outlive the master).
SecurityMaster::Options ProcessSecurityMasterOptions(SecuritySession& session,
                                                     oidutil::OidParam& oid_param,
                                                     config::ConfigStore& store);
// Runs `master`'s Update (a failure is logged) and registers it in `observers` as the
// configuration observer "SecurityMaster", so that every applied reload runs Update again. The
// master must outlive the registry's passes.
void ObserveSecurityMaster(SecurityMaster& master, config::ObserverRegistry& observers);

}  // namespace tarvek::agent::secure
