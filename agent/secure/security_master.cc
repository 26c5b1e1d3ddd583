/*
 * Turns the access key into a project code and master cipher, settles the agent's name and OID,
 * and applies key replies to the session. Writers hold write_mu_ and publish a new MasterState
 * through Change, which holds state_mu_ just for the swap, while readers take a snapshot with Get.
 * A master cipher exists only after an access key has parsed, and WaitForInit lets tasks block
 * until then. The naming step passes its inputs through environment variables before expanding the
 * pattern.
 */
#include "agent/secure/security_master.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "agent/config/key_reader.h"
#include "agent/config/store.h"
#include "agent/lang/license/license.h"
#include "agent/secure/key_reply.h"
#include "agent/util/logutil/logutil.h"
#include "common/base/arith.h"
#include "common/base/check.h"
#include "common/base/env.h"
#include "common/base/fault.h"
#include "common/base/format.h"
#include "common/util/cmdutil/cmdutil.h"
#include "common/util/hash/hash.h"
#include "common/util/iputil/iputil.h"
#include "common/util/stringutil/stringutil.h"

namespace tarvek::agent::secure {
namespace {

// Longest single wait in WaitForInitFor: with no notification, 2.5 s is waited as 1000, 1000 and
// 500 ms.
constexpr int64_t kInitStepMs = 1000;

std::string HostName() {
  // Zeroed, with one byte held back, so the text is terminated even if gethostname cuts a long
  // name without ending it.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

// The host lookups happen here, so DecideAgentOnameOid does not make them under write_mu_.
NameSettings CurrentNameSettings(const config::Config& conf) {
  NameSettings settings;
  settings.oname = conf.Oname;
  settings.pattern = conf.ObjectName;
  settings.app_name = conf.AppName;
  settings.process_name = conf.AppProcessName;
  settings.hostname = HostName();
  settings.docker_id = cmdutil::GetDockerFullId();
  settings.ips = iputil::GetIPsToString();
  return settings;
}

std::string GetLinuxProductUUID(const std::string& path) {
  const Result<cmdutil::PipelineOutput> result = cmdutil::Pipeline({{"cat", {path}}});
  if (!result.ok()) return "";
  return std::string(AsText(result.value().output));
}

SecurityMaster::Options ProcessSecurityMasterOptions(SecuritySession& session,
                                                     oidutil::OidParam& oid_param,
                                                     config::ConfigStore& store) {
  SecurityMaster::Options o;
  o.config = config::ReadFrom(store);
  o.clock = &dateutil::SystemClock();
  o.session = &session;
  o.oid_param = &oid_param;
  o.print = [](std::string_view code, std::string_view text) { logutil::Println(code, text); };
  o.info = [](std::string_view code, std::string_view text) { logutil::Infoln(code, text); };
  o.product_uuid = [] { return GetLinuxProductUUID(); };
  o.set_pcode = [&store](int64_t pcode) { store.SetPcode(pcode); };
  o.set_oid = [&store](int64_t oid) { store.SetOid(oid); };
  o.set_values = [&store](const std::map<std::string, std::string>& values) {
    store.SetValues(values);
  };
  return o;
}

namespace {

// Returns its argument so that the check can run inside the initialiser list, ahead of the first
// dereference.
const SecurityMaster::Options& Checked(const SecurityMaster::Options& o) {
  CHECK(o.config && o.clock && o.session && o.oid_param && o.print && o.info && o.product_uuid &&
        o.set_pcode && o.set_oid && o.set_values)
      << "a SecurityMaster needs every seam (ProcessSecurityMasterOptions has the process ones)";
  return o;
}

}  // namespace

// Members are initialised in declaration order: clock_ comes first and triggers the check, and
// options_ comes last, so `options` is moved from only after the three pointers have been read.
SecurityMaster::SecurityMaster(Options options)
    : clock_(*Checked(options).clock),
      session_(*options.session),
      oid_param_(*options.oid_param),
      options_(std::move(options)),
      state_(std::make_shared<const MasterState>()) {}

std::shared_ptr<const MasterState> SecurityMaster::Get() const {
  MutexLock lock(state_mu_);
  return state_;
}

// Edits a private copy and then swaps the pointer, so a reader keeps a consistent old snapshot.
// The writer lock must span the copy and the swap; otherwise two writers could start from the same
// snapshot and one would lose its fields.
template <typename F>
void SecurityMaster::Change(F&& change) {
  auto next = std::make_shared<MasterState>(*Get());
  change(*next);
  // Read before the move below leaves `next` null.
  const bool initialised = next->Cypher != nullptr;
  {
    MutexLock lock(state_mu_);
    state_ = std::move(next);
  }
  // Sent after state_mu_ is released, so a woken waiter can take it. Waiters test the cipher
  // again, so repeated notifications do no harm.
  if (initialised) init_cv_.NotifyAll();
}

void SecurityMaster::Update() {
  // Holding one record keeps the key, level and application type from the same configuration.
  const std::shared_ptr<const config::Config> conf = options_.config();
  Update(conf->AccessKey, conf->CypherLevel, config::FileKey("accesskey", conf->AppType));
}

// The UUID command runs between two separate holds of write_mu_, so other writers are not blocked
// while it runs. ResetLicense takes that lock itself and must be called without it.
void SecurityMaster::Update(const std::string& access_key, int32_t cypher_level,
                            std::string_view key_name) {
  ResetLicense(access_key, cypher_level, key_name);
  const std::string uuid = options_.product_uuid();
  {
    MutexLock lock(write_mu_);
    Change([&](MasterState& s) { s.MeterIP = uuid; });
  }
  SetEnv("tarvek.linux_uuid", uuid);
}

void SecurityMaster::ResetLicense(const std::string& access_key, int32_t cypher_level,
                                  std::string_view key_name) {
  const int32_t level = crypto::CypherLevelInForce(cypher_level, options_.print);
  MutexLock lock(write_mu_);
  // key_seen_ tells "no key yet" from an empty key. Without it, an empty key on the first call
  // would equal the initial last_access_key_ and never be reported.
  if (key_seen_ && access_key == last_access_key_) {
    MasterCypherLocked(level);  // the same key at another level
    return;
  }
  key_seen_ = true;
  last_access_key_ = access_key;

  std::string problem;
  license::License parsed;
  if (stringutil::TrimEmpty(access_key).empty()) {
    problem = std::string(key_name) + " is not set";
  } else {
    try {
      parsed = license::Parse(access_key);
    } catch (const std::exception& e) {
      // The reader's fault names sizes only, never the key text.
      problem = std::string(key_name) + " is invalid: " + e.what();
    }
  }
  if (!problem.empty()) {
    // The name, OID and addresses stay. From here MasterCypher returns null until another key
    // parses.
    Change([](MasterState& s) {
      s.PCODE = 0;
      s.SECURE_KEY.clear();
      s.Cypher = nullptr;
    });
    options_.set_pcode(0);
    options_.print("KX173-00", problem);
    return;
  }
  auto cypher = crypto::NewCypherLevel(parsed.secure_key, 0, level, options_.print);
  Change([&](MasterState& s) {
    s.PCODE = parsed.pcode;
    s.SECURE_KEY = parsed.secure_key;
    s.Cypher = std::move(cypher);
  });
  options_.set_pcode(parsed.pcode);
}

void SecurityMaster::AutoAgentNameOrPattern(const std::string& ip, const NameSettings& settings) {
  SetEnv("tarvek.ip", ip);
  SetEnv("tarvek.port", "");
  SetEnv("tarvek.hostname", settings.hostname);
  SetEnv("tarvek.type", settings.app_name);
  SetEnv("tarvek.process", settings.process_name);
  SetEnv("tarvek.docker", settings.docker_id);
  SetEnv("tarvek.ips", settings.ips);
  SetEnv("tarvek.name", settings.pattern);
}

void SecurityMaster::DecideAgentOnameOid(const std::string& ip, const NameSettings& settings) {
  AutoAgentNameOrPattern(ip, settings);
  const int32_t address = iputil::TextToInt(ip);

  MutexLock lock(write_mu_);
  // Trimming only decides the branch; the hash covers the untrimmed name, so its blanks count
  // towards the OID. Unlike the pattern branch, this one leaves last_oid alone and does not call
  // set_values.
  if (!stringutil::TrimEmpty(settings.oname).empty()) {
    const std::string& oname = settings.oname;  // blanks kept
    const int32_t oid = hash::HashStr(oname);
    Change([&](MasterState& s) {
      s.OID = oid;
      s.ONAME = oname;
      s.IP = address;
    });
    options_.set_oid(oid);
    SetEnv("tarvek.oid", std::to_string(oid));
    SetEnv("tarvek.oname", oname);
    options_.info("OID: ", Sprintf("%d ONAME: %s IP: %s PID: %d", oid, oname,
                                   iputil::ToStringInt(address), static_cast<int64_t>(::getpid())));
    return;
  }

  // The pattern values are read back from the environment, their single source.
  oid_param_.SetIp(GetEnv("tarvek.ip"));
  oid_param_.Set("port", GetEnv("tarvek.port"));
  oid_param_.Set("hostname", GetEnv("tarvek.hostname"));
  oid_param_.Set("type", GetEnv("tarvek.type"));
  oid_param_.Set("process", GetEnv("tarvek.process"));
  oid_param_.SetDocker(GetEnv("tarvek.docker"));
  oid_param_.SetIps(GetEnv("tarvek.ips"));
  // Expanded after the inputs above are set, so that the name reflects this connection's values.
  const std::string oname = oid_param_.MakeOname(GetEnv("tarvek.name"));
  const int32_t oid = hash::HashStr(oname);
  Change([&](MasterState& s) {
    s.OID = oid;
    s.ONAME = oname;
    s.IP = address;
    s.last_oid = oid;
  });
  options_.set_oid(oid);
  SetEnv("tarvek.oid", std::to_string(oid));
  SetEnv("tarvek.oname", oname);
  options_.set_values({{"OID", std::to_string(oid)}});
}

// With no cipher there is no secret key to build from, so null is returned as it is. The caller's
// hold on write_mu_ keeps the secret key from changing between Get and Change.
std::shared_ptr<const crypto::Cypher> SecurityMaster::MasterCypherLocked(int32_t level) {
  const std::shared_ptr<const MasterState> state = Get();
  if (state->Cypher == nullptr || state->Cypher->level() == level) return state->Cypher;
  auto cypher = crypto::NewCypherLevel(state->SECURE_KEY, 0, level, options_.print);
  Change([&](MasterState& s) { s.Cypher = cypher; });
  return cypher;
}

std::shared_ptr<const crypto::Cypher> SecurityMaster::MasterCypher(int32_t cypher_level) {
  const int32_t level = crypto::CypherLevelInForce(cypher_level, options_.print);
  // The usual case needs no writer lock. When the level differs, MasterCypherLocked reads the
  // state again under the lock, since another task may have rebuilt the cipher meanwhile.
  if (const std::shared_ptr<const MasterState> state = Get();
      state->Cypher == nullptr || state->Cypher->level() == level) {
    return state->Cypher;
  }
  MutexLock lock(write_mu_);
  return MasterCypherLocked(level);
}

void SecurityMaster::UpdateNetCypherKey(ByteView payload, int32_t cypher_level) {
  const int32_t level = crypto::CypherLevelInForce(cypher_level, options_.print);
  // Fetched before write_mu_ is taken below, because MasterCypher may take it itself. The local
  // reference keeps the cipher alive through decoding even if a reload replaces it.
  const std::shared_ptr<const crypto::Cypher> master = MasterCypher(level);
  Result<KeyReply> reply = DecodeKeyReply(payload, level, master.get(), options_.print);
  if (!reply.ok()) throw Fault("key reply refused: " + reply.error());

  MutexLock lock(write_mu_);
  session_.Replace(std::move(reply.value().keys));
  // Only `keys` was moved out above, so public_ip is still valid.
  Change([&](MasterState& s) { s.PUBLIC_IP = reply.value().public_ip; });
}

// The cipher is tested before the deadline, so a wait of 0 seconds simply reports the present
// state.
bool SecurityMaster::WaitForInitFor(double seconds) {
  const int64_t deadline = WrapAdd(clock_.SystemNow(), FloatToInt64(seconds * 1000.0));
  MutexLock lock(state_mu_);
  while (state_->Cypher == nullptr) {
    const int64_t left = WrapSub(deadline, clock_.SystemNow());
    if (left <= 0) return false;
    clock_.WaitFor(lock, init_cv_, std::min(left, kInitStepMs));
  }
  return true;
}

// The configuration is fetched anew after each one-second wait, so a shutdown is noticed within
// about a second.
bool SecurityMaster::WaitForInit() {
  while (!WaitForInitFor(1.0)) {
    if (options_.config()->Shutdown) return false;
  }
  return true;
}

void ObserveSecurityMaster(SecurityMaster& master, config::ObserverRegistry& observers) {
  // A failed first update is caught here so that the observer is still registered and a later
  // reload can try again.
  try {
    master.Update();
  } catch (const std::exception& e) {
    logutil::Println("KX10500", " Recover ", e.what());
  }
  observers.Add("SecurityMaster", config::MakeRunnable([&master] { master.Update(); }));
}

}  // namespace tarvek::agent::secure
