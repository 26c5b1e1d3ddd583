/*
 * Opens, keeps and closes one TCP link to a collector host, and writes and reads frames over it. A
 * keeper task steps through phases that open the link, poll it and close it when a reset setting
 * changes. An opening dials the next host, may ask for an agent name, exchanges keys, readies the
 * writer, resends the retry queue and publishes the connection in client_ last. Sends and reads
 * take a shared reference from Client() and, on failure, close the link only if it is still that
 * one. session_mu_ covers an opening, state_mu_ the published connection, send_mu_ the buffered
 * writer, stop_mu_ the stop signal.
 */
#include "agent/net/tcp_session.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "agent/config/store.h"
#include "agent/util/crypto/cypher.h"
#include "agent/util/logutil/logutil.h"
#include "agent/util/oidutil/oidutil.h"
#include "common/base/check.h"
#include "common/base/env.h"
#include "common/base/fault.h"
#include "common/base/format.h"
#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"
#include "common/util/stringutil/stringutil.h"

namespace tarvek::agent::net {
namespace {

// The dotted IPv4 address as four big-endian bytes; 0 for anything else.
int32_t Ipv4Int(const std::string& ip) {
  unsigned a, b, c, d;
  char tail;
  if (std::sscanf(ip.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 ||
      c > 255 || d > 255) {
    return 0;
  }
  return static_cast<int32_t>((a << 24) | (b << 16) | (c << 8) | d);
}

// Works on the half-open range [b, e); for an all-blank string b reaches e and the result is
// empty. The casts are needed because isspace is undefined for a negative char.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Why a name assigned by the collector cannot be taken, or "" when it can: it names the agent in
// every later key request and in the log, so it is bounded and has no control characters.
std::string AssignedOnameProblem(std::string_view name) {
  if (name.size() > kMaxAssignedOname) {
    return Sprintf("%d bytes, more than %d", static_cast<int64_t>(name.size()),
                   static_cast<int64_t>(kMaxAssignedOname));
  }
  for (char ch : name) {
    // Compared unsigned: where char is signed, a UTF-8 byte such as 0xE3 would be negative, fall
    // below 0x20 and be refused as a control character.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return "control characters";
  }
  return "";
}

}  // namespace

bool IsHostEntry(const std::string& entry) {
  std::string t = Trim(entry);
  if (t.empty()) return false;
  return !std::all_of(t.begin(), t.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

TcpSession::Options ProcessTcpSessionOptions(config::ConfigStore& store,
                                             secure::SecurityMaster& master) {
  TcpSession::Options o;
  // The settings are made anew only when the store publishes another record; the cache holds the
  // record it was made from, so that a record at the same address is never taken for it.
  struct Cache {
    Mutex mu;
    std::shared_ptr<const config::Config> conf GUARDED_BY(mu);
    std::shared_ptr<const LinkSettings> settings GUARDED_BY(mu);
  };
  // The cache is held by a shared_ptr so that copies of this function share it. The lambda keeps a
  // reference to the store, which must outlive the options and any session made from them.
  o.settings = [&store, cache = std::make_shared<Cache>()] {
    std::shared_ptr<const config::Config> conf = store.Get();
    MutexLock lock(cache->mu);
    if (conf != cache->conf) {
      cache->settings = std::make_shared<const LinkSettings>(ConfiguredLinkSettings(*conf));
      cache->conf = std::move(conf);
    }
    return cache->settings;
  };
  o.clock = &dateutil::SystemClock();
  o.master = &master;
  o.keys = &o.master->session();
  o.set_close_hook = [&store](std::function<void()> f) { store.SetDebugCloseTcpFunc(f); };
  o.name_settings = [&store] { return secure::CurrentNameSettings(*store.Get()); };
  return o;
}

namespace {

const TcpSession::Options& Checked(const TcpSession::Options& options) {
  // Hands the options back so that the constructor can run the check inside a member initializer.
  CHECK(options.settings && options.clock && options.master && options.keys &&
        options.set_close_hook && options.name_settings && options.meter_packet)
      << "a TcpSession needs every seam (ProcessTcpSessionOptions has the process ones)";
  return options;
}

// The provider's settings with a cypher_level that is not a cipher level refused (logged, 128
// taken), so that the frame codes, cipher descriptors, padding and ciphers of the link all work
// at one known level.
SettingsProvider LevelChecked(SettingsProvider provider) {
  // The check runs at each read of the settings, so a bad level published later is caught too. A
  // record with a valid level is passed on as it is; otherwise a copy is changed, because the
  // provider's record is const and shared.
  return [provider = std::move(provider)]() -> std::shared_ptr<const LinkSettings> {
    std::shared_ptr<const LinkSettings> s = provider();
    CHECK(s != nullptr) << "the link settings provider handed out none";
    const int32_t level = crypto::CypherLevelInForce(
        s->cypher_level,
        [](std::string_view code, std::string_view text) { logutil::Println(code, text); });
    if (level == s->cypher_level) return s;
    auto checked = std::make_shared<LinkSettings>(*s);
    checked->cypher_level = level;
    return checked;
  };
}

}  // namespace

// The pack is serialized here, so the element holds a plain stream and not the pack. Enciphering
// is left to the time of sending, which lets SendFailover encode the same stream again under the
// keys of a later link.
TcpSendPtr NewTcpSend(SecurityFlag flag, const pack::Pack& pack, bool flush, bool oversize_report) {
  return std::make_unique<TcpSend>(
      TcpSend{flag, PackStream(pack), pack.GetPackType(), flush, oversize_report});
}

TcpSession::TcpSession(Options options)
    : settings_(LevelChecked(Checked(options).settings)),
      clock_(*options.clock),
      master_(*options.master),
      keys_(*options.keys),
      set_close_hook_(std::move(options.set_close_hook)),
      name_settings_(std::move(options.name_settings)),
      meter_packet_(std::move(options.meter_packet)),
      retry_ms_(options.retry_ms),
      keeper_poll_ms_(options.keeper_poll_ms),
      connection_poll_ms_(options.connection_poll_ms) {
  // Starts from the current value, so that the first opening does not take an unchanged setting
  // for a name reset and clear the exported names.
  tarvek_name_reset_ = settings_()->tarvek_name_reset;
  // Last, because the keeper's turns use the members set above.
  if (options.start_keeper) Start();
}

void TcpSession::Start() {
  // A second call does nothing, so one session has at most one keeper.
  if (keeper_) return;
  {
    task::TaskOptions keeper;
    keeper.name = "net-keeper";
    keeper.clock = &clock_;
    keeper.turn = [this] { return KeeperTurn(); };
    // A fault in a turn does not end the keeper: it starts over at kHead after retry_ms_, where
    // the stop check comes first.
    keeper.on_fault = [this](const std::exception& e) {
      logutil::Println("KX211-17-04", " Recover ", e.what());
      keeper_phase_ = KeeperPhase::kHead;
      return task::Next::Wait(retry_ms_);
    };
    keeper.on_exit = [this] { KeeperExit(); };
    keeper_ = std::make_unique<task::PeriodicTask>(std::move(keeper));
    keeper_->Start();
  }
}

TcpSession::~TcpSession() { Stop(); }

void TcpSession::Stop() {
  {
    // The flag is set under the mutex Pause waits with. Otherwise Pause could read false, miss the
    // notification and sleep its full time.
    MutexLock lock(stop_mu_);
    stop_.store(true);
  }
  stop_cv_.NotifyAll();
  // The keeper is joined before the link is closed; the other way round, a turn still running
  // could open the link again after Close.
  if (keeper_) {
    keeper_->Stop();
    keeper_->Join();
  }
  Close();
  DropWriter();
}

// Either this session's own stop or the shutdown setting. Pause looks at stop_ alone, so a
// shutdown by setting is noticed after the pause in progress.
bool TcpSession::Stopping() const { return stop_.load() || settings_()->shutdown; }

void TcpSession::Pause(int64_t ms) {
  MutexLock lock(stop_mu_);
  int64_t start = clock_.SystemNow();
  while (!stop_.load()) {
    // Worked out anew after each wake, so an early wake does not shorten the pause: for 100 ms, a
    // wake after 30 leaves 70.
    int64_t left = ms - (clock_.SystemNow() - start);
    if (left <= 0) break;
    clock_.WaitFor(lock, stop_cv_, left);
  }
}

// The copied reference keeps the connection object alive for the caller even when another task
// closes the link meanwhile.
std::shared_ptr<LinkConn> TcpSession::Client() const {
  MutexLock lock(state_mu_);
  return client_;
}

bool TcpSession::IsOpen() const { return Client() != nullptr; }

void TcpSession::Close() {
  std::shared_ptr<LinkConn> conn;
  {
    MutexLock lock(state_mu_);
    // Taken out under the lock and shut down after it, so Client() and IsOpen() never wait for a
    // shutdown. Of two closers one gets the connection; the other gets null, and ShutDown does
    // nothing.
    conn.swap(client_);
    last_connected_.store(0);
  }
  ShutDown(std::move(conn));
}

// For a task whose read or write failed: it passes the connection it used, so a late failure on an
// old link cannot close its successor.
void TcpSession::CloseFailed(const std::shared_ptr<LinkConn>& failed) {
  std::shared_ptr<LinkConn> conn;
  {
    MutexLock lock(state_mu_);
    // Anything else was closed already, and perhaps the link opened anew since.
    if (client_ != failed) return;
    conn.swap(client_);
    last_connected_.store(0);
  }
  ShutDown(std::move(conn));
}

// A fault in the shutdown is logged and goes no further, so closing does not disturb the caller's
// own error path.
void TcpSession::ShutDown(std::shared_ptr<LinkConn> conn) {
  if (conn) {
    logutil::Infoln("KX181", " Close TCP connection");
    try {
      conn->Shutdown();
    } catch (const std::exception& e) {
      logutil::Println("KX181-01", " Close Recover", e.what());
    }
  }
}

void TcpSession::DropWriter() {
  MutexLock lock(send_mu_);
  // Bytes still in the buffer are discarded, not flushed, and the writer's reference to the
  // connection is let go. A later WriteLocked reports a closed writer.
  writer_ = Writer{};
}

// Returns when the link is open and also when the session is stopping, without telling which, so a
// caller has to look again afterwards.
void TcpSession::WaitForConnection() {
  for (;;) {
    if (IsOpen()) return;
    if (Stopping()) {
      logutil::Infoln("KX211-17-03", "Shutdown net.TcpSession WaitForConnection");
      DropWriter();
      return;
    }
    Pause(connection_poll_ms_);
  }
}

// One phase per turn: kHead to kOpening, which repeats until the link opens, then kOpen and kLook
// in alternation until the link is gone, then kHead again. Waits are returned to the task and not
// slept here.
task::Next TcpSession::KeeperTurn() {
  switch (keeper_phase_) {
    case KeeperPhase::kHead:
      if (Stopping()) return KeeperEnd("KX211-17");
      keeper_phase_ = KeeperPhase::kOpening;
      return task::Next::Now();
    case KeeperPhase::kOpening:
      if (!Open()) {
        if (Stopping()) return KeeperEnd("KX211-17-01");
        // The phase stays kOpening, so the next turn tries again, with the next host of the list.
        return task::Next::Wait(retry_ms_);
      }
      tarvek_name_reset_ = settings_()->tarvek_name_reset;
      keeper_phase_ = KeeperPhase::kOpen;
      return task::Next::Now();
    case KeeperPhase::kOpen:
      if (!IsOpen()) {
        keeper_phase_ = KeeperPhase::kHead;
        return task::Next::Now();
      }
      if (Stopping()) return KeeperEnd("KX211-17-02");
      keeper_phase_ = KeeperPhase::kLook;
      return task::Next::Wait(keeper_poll_ms_);
    case KeeperPhase::kLook: {
      // A copy, because the shared_ptr returned by settings_() is gone at the end of this
      // statement and a reference into it would dangle.
      const LinkSettings s = *settings_();
      // OpenLocked asks for a name only while tarvek.oname is blank and the two reset values
      // differ. So the variable is cleared here, while auto_oname_reset_ is left for the opening
      // to record.
      if (s.auto_oname_enabled && auto_oname_reset_ != s.auto_oname_reset) {
        UnsetEnv("tarvek.oname");
        assigned_oname_.clear();
        Close();
      }
      // Only closes; the opening that follows clears the names, since it still sees the
      // difference. Harmless after the Close above, which leaves client_ null.
      if (tarvek_name_reset_ != s.tarvek_name_reset) Close();
      keeper_phase_ = KeeperPhase::kOpen;
      return task::Next::Now();
    }
  }
  return task::Next::Now();
}

// Keeps the code for KeeperExit, which writes the closing line, so that an end from within a turn
// is logged once and with its own code.
task::Next TcpSession::KeeperEnd(const char* code) {
  keeper_exit_code_ = code;
  return task::Next::End();
}

void TcpSession::KeeperExit() {
  const char* code = keeper_exit_code_;
  if (code == nullptr) {
    // Stopped between turns: the line the phase would have reached.
    switch (keeper_phase_) {
      case KeeperPhase::kHead:
        code = "KX211-17";
        break;
      case KeeperPhase::kOpening:
        code = "KX211-17-01";
        break;
      case KeeperPhase::kOpen:
      case KeeperPhase::kLook:
        // Follows what a kOpen turn would do: an open link ends there, a closed one goes back to
        // kHead and ends with that code.
        code = IsOpen() ? "KX211-17-02" : "KX211-17";
        break;
    }
  }
  logutil::Infoln(code, "Shutdown net.TcpSession.open");
  DropWriter();
}

// session_mu_ is held through dialing and the key exchange, so openings never overlap. Faults
// thrown on the way end here as false, which the keeper answers by waiting retry_ms_.
bool TcpSession::Open() {
  MutexLock session_lock(session_mu_);
  try {
    return OpenLocked();
  } catch (const std::exception& e) {
    logutil::Println("KX172", e.what());
    Close();
    return false;
  }
}

bool TcpSession::OpenLocked() {
  if (IsOpen()) return true;
  // One record serves the whole opening, so the key request and the session keys made from its
  // reply are at the same cypher_level even if the configuration changes meanwhile.
  const std::shared_ptr<const LinkSettings> settings = settings_();
  const LinkSettings& s = *settings;
  // Without an access key there is nothing to exchange keys with; retried by the keeper.
  if (!master_.Get()->Cypher) {
    logutil::Println("KX173-00", s.access_key_name, " is not set");
    Close();
    return false;
  }
  set_close_hook_([this] {
    // Runs under the configuration's lock: only wake the link; the tasks that use it close it.
    if (auto conn = Client()) conn->Shutdown();
  });
  std::vector<std::string> hosts;
  for (const auto& h : s.hosts) {
    if (IsHostEntry(h)) hosts.push_back(Trim(h));
  }
  if (hosts.empty()) {
    std::string list;
    for (const auto& h : s.hosts) list += (list.empty() ? "" : ",") + h;
    logutil::Println("KX173-01", "tarvek.server.host is not set. value is ", list);
    Close();
    return false;
  }
  // Moves on at each attempt, after a success as well as a failure. With three hosts, 2 becomes 3
  // and wraps to 0; the same test brings the index back into range when the list has become
  // shorter.
  dest_ = dest_ + 1;
  if (dest_ >= static_cast<int32_t>(hosts.size())) dest_ = 0;
  Result<std::shared_ptr<LinkConn>> dialed =
      LinkConn::Dial(hosts[dest_], s.port, s.tcp_connection_timeout);
  if (!dialed.ok()) {
    logutil::Println("KX173", "Connection error. (invalid tarvek.server.host key error.) ",
                     dialed.error());
    Close();
    return false;
  }
  std::shared_ptr<LinkConn> conn = std::move(dialed).value();
  std::string local = conn->LocalAddr();
  std::string local_ip = local.substr(0, local.find(':'));

  secure::NameSettings names = name_settings_();
  // Runs on the new connection ahead of the key request, under a deadline of its own; the one for
  // the key exchange is set further down.
  if (s.auto_oname_enabled && Trim(GetEnv("tarvek.oname")).empty() &&
      auto_oname_reset_ != s.auto_oname_reset) {
    conn->SetDeadline(s.auto_oname_so_timeout);
    std::string assigned = PrepareAutoOnameByServer(*conn, local_ip, names.hostname, s);
    if (!assigned.empty()) assigned_oname_ = assigned;
    // Recorded even when no name came back, so a refused or failed exchange is not repeated until
    // the setting changes again.
    auto_oname_reset_ = s.auto_oname_reset;
  }
  if (tarvek_name_reset_ != s.tarvek_name_reset) {
    UnsetEnv("tarvek.name");
    UnsetEnv("tarvek.oname");
    UnsetEnv("tarvek.oid");
    assigned_oname_.clear();
    // Recorded at once, so that a retry after a failed key exchange does not clear the names a
    // second time.
    tarvek_name_reset_ = s.tarvek_name_reset;
  }
  // The decision exports its own result under tarvek.oname, so the assigned name would be lost
  // unless it takes the place of the (blank) configured name.
  if (Trim(names.oname).empty() && !assigned_oname_.empty()) names.oname = assigned_oname_;
  // Must come before the key request, which carries the ONAME, PCODE and OID in force;
  // ReadKeyReset then compares the reply with the same PCODE and OID.
  master_.DecideAgentOnameOid(local_ip, names);
  conn->SetDeadline(s.tcp_so_timeout);

  Bytes request = KeyRequest(s);
  if (Result<void> written = conn->WriteAll(request); !written.ok()) {
    throw Fault("key request write error: " + written.error());
  }
  Bytes reply = ReadKeyReset(*conn);
  // The session keys are replaced before client_ is published, so a task that finds the link open
  // also finds the keys belonging to it.
  master_.UpdateNetCypherKey(reply, s.cypher_level);

  {
    MutexLock lock(send_mu_);
    // A fresh writer: bytes left over from the previous link were framed for its keys and must not
    // reach this one.
    writer_ = Writer{};
    writer_.conn = conn;
    // A size of 0 or less gives 4096 bytes; 8192 is taken as it is.
    writer_.cap = s.net_write_buffer_size < 1 ? 4096 : static_cast<size_t>(s.net_write_buffer_size);
  }
  auto m = master_.Get();
  logutil::Infoln("KX171", "PCODE=", m->PCODE, " OID=", m->OID, " ONAME=", m->ONAME);
  logutil::Infoln("KX174", "Net TCP: Connect to ", conn->RemoteAddr());
  last_connected_.store(clock_.SystemNow());
  // Done while client_ is still null, when Deliver refuses new frames, so the kept elements go out
  // first. The result does not decide the opening, and the queue is emptied next in either case.
  if (s.net_failover_retry_send_data_enabled) SendFailover();
  retry_queue_.Clear();
  {
    MutexLock lock(state_mu_);
    // From here IsOpen() is true and waiting senders go on, so everything they need has to be in
    // place by now.
    client_ = conn;
  }
  return true;
}

// Sends the name prefix and the local address and reads the name the collector assigns. An empty
// result stands for any failure, and the caller then keeps the name it had.
std::string TcpSession::PrepareAutoOnameByServer(LinkConn& conn, const std::string& local_ip,
                                                 const std::string& hostname,
                                                 const LinkSettings& s) {
  try {
    std::string prefix = s.auto_oname_prefix;
    // A prefix with a brace is a pattern, filled in from the address and host name; one without
    // goes out unchanged.
    if (prefix.find('{') != std::string::npos) {
      oidutil::OidParam& param = master_.oid_param();
      param.SetIp(local_ip);
      param.Set("hostname", hostname);
      prefix = param.MakeOname(prefix);
    }
    io::DataOutputX body;
    body.WriteText(prefix);
    body.WriteInt(Ipv4Int(local_ip));
    Bytes payload = body.ToByteArray();
    auto m = master_.Get();
    std::shared_ptr<const crypto::Cypher> master;
    if (s.cypher_level > 0) {
      master = master_.MasterCypher(s.cypher_level);
      if (master == nullptr) return "";  // never a plain request at a level above 0
      payload = master->Encrypt(payload);
    }
    // The object id is 0 because the OID for this connection is decided only after the name
    // exchange.
    Bytes frame = MakeFrame(NET_AUTO_ONAME, m->PCODE, 0,
                            CipherDescriptor(NET_AUTO_ONAME, s.cypher_level), payload);
    if (!conn.WriteAll(frame).ok()) return "";
    io::DataInputX in(conn);
    RawFrame reply = ReadRawFrame(in, kMaxFramePayload);
    Bytes data = reply.data;
    // master is set exactly when the request was enciphered, so request and reply are handled
    // alike.
    if (master != nullptr) data = master->Decrypt(data);
    // Braces, since with parentheses this line would declare a function. The input reads from
    // data, which therefore has to stay in place.
    io::DataInputX din{ByteView(data)};
    Bytes name = din.ReadBlob();
    std::string oname(name.begin(), name.end());
    if (const std::string why = AssignedOnameProblem(oname); !why.empty()) {
      // Limited per code like every print line; the line's formatting escapes and cuts the name.
      logutil::Println("TcpPre-01", "AUTO ONAME refused (", why, "): ", oname);
      return "";
    }
    // Reached only after the name passed the check. While the variable is not blank, later
    // openings skip the exchange.
    SetEnv("tarvek.oname", oname);
    SetEnv("tarvek.autoname", "true");
    logutil::Infoln("TcpPre", "AUTO ONAME : ", oname);
    return oname;
  } catch (const std::exception&) {
    // A failed name exchange leaves the configured naming in place.
    return "";
  }
}

// The body is the greeting, the ONAME and the IP, in that order; at level 0 it goes out plain. The
// frame code and the cipher descriptor both follow the level, so they must come from the same
// settings as the cipher.
Bytes TcpSession::KeyRequest(const LinkSettings& s) {
  try {
    auto m = master_.Get();
    io::DataOutputX body;
    body.WriteText(s.greeting);
    body.WriteText(m->ONAME);
    body.WriteInt(m->IP);
    Bytes payload = body.ToByteArray();
    if (s.cypher_level > 0) {
      // Enciphered at the level of this connection, whatever level the access key was parsed at.
      std::shared_ptr<const crypto::Cypher> master = master_.MasterCypher(s.cypher_level);
      if (master == nullptr) throw Fault("no master cipher: the access key is not parsed");
      payload = master->Encrypt(payload);
    }
    uint8_t code = KeyRequestCode(s.cypher_level);
    return MakeFrame(code, m->PCODE, m->OID, CipherDescriptor(code, s.cypher_level), payload);
  } catch (const std::exception& e) {
    // The opening fails on it as on any failure after connecting.
    logutil::Println("KX175", "Recover ", e.what());
    throw;
  }
}

Bytes TcpSession::ReadKeyReset(LinkConn& conn) {
  RawFrame f;
  try {
    io::DataInputX in(conn);
    f = ReadRawFrame(in, kMaxKeyReplyPayload);
  } catch (const std::exception& e) {
    throw Fault(std::string("invalid license key error.  ") + e.what() + "\n");
  }
  auto m = master_.Get();
  // Checked before the caller takes session keys from the data, so a reply meant for another
  // object cannot replace them.
  if (f.pcode != m->PCODE || f.oid != m->OID) {
    throw Fault(Sprintf("key reply refused: for another object (pcode %d, oid %d)",
                        static_cast<int64_t>(f.pcode), static_cast<int64_t>(f.oid)));
  }
  // The move is needed: returning a member of a local object would copy it.
  return std::move(f.data);
}

// Success means accepted, not sent. With a cap of 4096 and 4000 bytes buffered, 200 more flush the
// 4000 first and are then buffered; 5000 more flush them and go straight to the connection.
Result<void> TcpSession::WriteLocked(ByteView bytes) {
  Writer& w = writer_;
  if (!w.conn) return Result<void>::Failure("writer is closed");
  if (w.buf.size() + bytes.size() > w.cap && !w.buf.empty()) {
    Result<int64_t> flushed = FlushLocked();
    if (!flushed.ok()) return Result<void>::Failure(flushed.error());
  }
  // Cannot overtake earlier bytes: a piece this large exceeds the cap together with anything
  // buffered, so the buffer was flushed above.
  if (bytes.size() >= w.cap) return w.conn->WriteAll(bytes);
  w.buf.insert(w.buf.end(), bytes.begin(), bytes.end());
  return {};
}

Result<void> TcpSession::WriteFrameLocked(uint8_t code, int64_t pcode, int32_t oid, int32_t key,
                                          ByteView payload) {
  uint8_t header[kFrameHeaderSize];
  PutFrameHeader(header, code, pcode, oid, key, static_cast<int32_t>(payload.size()));
  Writer& w = writer_;
  // The connection is tested here because this path bypasses WriteLocked; without it, frames would
  // pile up in a closed writer and be reported as written.
  if (w.conn && w.buf.size() + sizeof(header) + payload.size() <= w.cap) {
    // The common case: the whole frame fits the buffer.
    w.buf.insert(w.buf.end(), header, header + sizeof(header));
    w.buf.insert(w.buf.end(), payload.begin(), payload.end());
    return {};
  }
  Result<void> written = WriteLocked(ByteView(header, sizeof(header)));
  if (!written.ok()) return written;
  return WriteLocked(payload);
}

// Fills in the header in the room kept at the front of the frame, so the payload is not copied to
// join it. The frame must be at least kFrameHeaderSize long, which SendFrame checks; the length in
// the header leaves the header out.
Result<void> TcpSession::WriteBuiltFrameLocked(uint8_t code, int64_t pcode, int32_t oid,
                                               int32_t key, std::span<uint8_t> frame) {
  PutFrameHeader(frame.first<kFrameHeaderSize>(), code, pcode, oid, key,
                 static_cast<int32_t>(frame.size() - kFrameHeaderSize));
  return WriteLocked(frame);
}

Result<int64_t> TcpSession::FlushLocked() {
  Writer& w = writer_;
  if (!w.conn) return Result<int64_t>::Failure("writer is closed");
  const int64_t n = static_cast<int64_t>(w.buf.size());
  if (n == 0) return int64_t{0};
  Result<void> written = w.conn->WriteAll(w.buf);
  // Emptied after a failure too: part of it may already be out, and writing it again would repeat
  // those bytes in the stream.
  w.buf.clear();
  if (!written.ok()) return Result<int64_t>::Failure(written.error());
  return n;
}

Result<int64_t> TcpSession::Flush() {
  MutexLock lock(send_mu_);
  return FlushLocked();
}

bool TcpSession::Send(uint8_t code, ByteView payload, bool flush) {
  return Send(code, payload, flush, *settings_());
}

bool TcpSession::Send(uint8_t code, ByteView payload, bool flush, const LinkSettings& s) {
  return Deliver(code, payload, {}, flush, s, keys_.Get()->TRANSFER_KEY);
}

// Takes the session keys from the caller, so the key in the header belongs to the set the caller
// chose, even if the current keys have been replaced since.
bool TcpSession::SendFrame(uint8_t code, std::span<uint8_t> frame, bool flush,
                           const LinkSettings& s, const secure::SessionKeys& keys) {
  CHECK(frame.size() >= static_cast<size_t>(kFrameHeaderSize))
      << "a frame of " << frame.size() << " bytes has no room for its header";
  return Deliver(code, {}, frame, flush, s, keys.TRANSFER_KEY);
}

// Takes either a payload or a built frame; an empty built selects the payload. True means the
// frame is in the buffer or, with flush, handed to the connection. Once a connection was found,
// each failure closes it through CloseFailed.
bool TcpSession::Deliver(uint8_t code, ByteView payload, std::span<uint8_t> built, bool flush,
                         const LinkSettings& s, int32_t key) {
  std::shared_ptr<LinkConn> conn = Client();
  if (!conn) {
    logutil::Println("KX176-01", " this.client is nil ");
    return false;
  }
  try {
    auto m = master_.Get();
    conn->SetWriteDeadline(s.tcp_so_send_timeout);
    int64_t flushed = 0;  // -1 when the frame did not get out
    {
      // The writer is shared by every task, so it is always written under sendLock;
      // net_write_lock_enabled only names the log line.
      MutexLock lock(send_mu_);
      if (writer_.conn != conn) {
        flushed = -1;  // the link was closed since, and perhaps opened anew
      } else if (Result<void> written =
                     built.empty() ? WriteFrameLocked(code, m->PCODE, m->OID, key, payload)
                                   : WriteBuiltFrameLocked(code, m->PCODE, m->OID, key, built);
                 !written.ok()) {
        logutil::Println(s.net_write_lock_enabled ? "KX179-0201" : "KX179-02",
                         s.net_write_lock_enabled ? " Write Lock Error" : " Write Error",
                         written.error());
        flushed = -1;
      } else if (flush) {
        Result<int64_t> done = FlushLocked();
        flushed = done.ok() ? done.value() : -1;
        if (!done.ok()) logutil::Println("KX179-03", " Flush Error", done.error());
      }
    }
    // After the block, so send_mu_ is free again while the link is shut down.
    if (flushed < 0) {
      CloseFailed(conn);
      return false;
    }
    if (flush) {
      // The count covers the whole buffer, including frames that earlier calls left there without
      // a flush.
      if (s.meter_self_enabled && flushed > 0) meter_packet_(flushed);
      if (s.debug_tcpsend_enabled || s.debug_tcp_failover_enabled) {
        logutil::Infoln("KX174-D-03", "flush=", flushed,
                        ", retry queue reset sz=", retry_queue_.Size());
      }
      // The flush took out everything buffered, so the elements held for resending are no longer
      // needed. A send without flush leaves them, as its bytes may still be lost with the link.
      retry_queue_.Clear();
    }
    return true;
  } catch (const std::exception& e) {
    logutil::Println("KX176", " Send Recover ", e.what());
    CloseFailed(conn);
    return false;
  }
}

// An empty result has three causes: no link, a frame for another object, or a fault. Only the
// fault closes the link; after a foreign frame the next read goes on with the following one.
TcpReturn TcpSession::Read() {
  std::shared_ptr<LinkConn> conn = Client();
  if (!conn) return TcpReturn{};
  try {
    const std::shared_ptr<const LinkSettings> settings = settings_();
    const LinkSettings& s = *settings;
    conn->SetReadDeadline(s.tcp_so_timeout);
    io::DataInputX in(*conn);
    RawFrame f = ReadRawFrame(in, kMaxFramePayload);
    if (s.debug_tcpread_enabled) {
      logutil::Infoln("KX182-02", "Tcp Receive ", static_cast<int>(f.source), ", ",
                      static_cast<int>(f.code), ", ", f.pcode, ", ", f.oid, ", ", f.key);
    }
    auto m = master_.Get();
    if (f.pcode != m->PCODE || f.oid != m->OID) return TcpReturn{};
    return TcpReturn{f.code, std::move(f.data), f.key};
  } catch (const std::exception& e) {
    logutil::Println("KX183 Read Recover ", e.what());
    CloseFailed(conn);
    return TcpReturn{};
  }
}

// Resends what the retry queue holds over the link being opened. It writes to writer_ directly
// because Deliver would find no client yet.
bool TcpSession::SendFailover() {
  const std::shared_ptr<const LinkSettings> settings = settings_();
  const LinkSettings& s = *settings;
  // Fixes the length of this pass; elements queued during it are not waited for.
  int n = retry_queue_.Size();
  if (s.debug_tcp_failover_enabled) logutil::Infoln("KX174-D-01", "Open retry queue sz=", n);
  if (n == 0) return true;
  auto m = master_.Get();
  auto keys = keys_.Get();
  MutexLock lock(send_mu_);
  for (int i = 0; i < n; ++i) {
    TcpSendPtr e = retry_queue_.GetNoWait();
    if (!e) continue;
    // Enciphered anew from the plain stream: the keys of the link the element was first sent on
    // are no longer in force.
    Bytes payload = EncodePayload(e->flag, e->stream, s.cypher_level, *keys);
    Result<void> written =
        WriteFrameLocked(FrameCode(e->flag), m->PCODE, m->OID, keys->TRANSFER_KEY, payload);
    if (!written.ok()) {
      logutil::Println(s.net_write_lock_enabled ? "KX174-0301" : "KX174-03",
                       s.net_write_lock_enabled ? "Error Write Lock Retry " : "Error Write Retry ",
                       "t=", pack::GetPackTypeString(e->pack_type), ", n=", payload.size(), ",",
                       written.error());
      return false;
    }
  }
  // Without it the resent frames could stay in the buffer, and the caller clears the retry queue
  // right after this.
  Result<int64_t> done = FlushLocked();
  if (!done.ok()) {
    logutil::Println("KX174-04", "Error Flush Retry ", ",", done.error());
    return false;
  }
  const int64_t flushed = done.value();
  if (s.meter_self_enabled && flushed > 0) meter_packet_(flushed);
  if (s.debug_tcp_failover_enabled) {
    logutil::Infoln("KX174-D-04", "Open retry counter ", "flush=", flushed);
  }
  return true;
}

}  // namespace tarvek::agent::net
