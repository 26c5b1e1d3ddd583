/*
 * Binds the control handler's callables to the running agent. Nothing is computed while the env is
 * built apart from the config reader and the clock pointer: each lambda keeps a reference to the
 * object it serves and asks it at the time of the call, so a command reads current state. Copies
 * of the env therefore drive the same link, store and sender.
 */
#include "agent/control/control_env.h"

#include "agent/active/active_tx.h"
#include "agent/counter/agent_boot_info.h"
#include "agent/data/send.h"
#include "agent/intake/udp_receiver.h"
#include "agent/meter/meter_self.h"
#include "agent/net/tcp_link.h"
#include "agent/util/logutil/logutil.h"
#include "common/base/env.h"
#include "common/util/cmdutil/cmdutil.h"

namespace tarvek::agent::control {

ControlEnv ProcessControlEnv(const ControlSources& sources) {
  // A by-reference capture of link or store binds to the object itself, not to this local name or
  // to the sources struct, so the struct may be a temporary while the objects it refers to must
  // outlive the env.
  net::TcpLink& link = sources.link;
  config::ConfigStore& store = sources.store;
  ControlEnv env;
  env.config = config::ReadFrom(store);
  env.clock = &dateutil::SystemClock();
  env.print = [](std::string_view code, std::string_view text) { logutil::Println(code, text); };
  env.info = [](std::string_view code, std::string_view text) { logutil::Infoln(code, text); };
  env.start_receiver = [&link] { link.Start(); };
  env.take = [&link](int64_t timeout_ms) { return link.TakeReceived(timeout_ms); };
  // Filling this optional member lets the handler use a long take wait, as a cancellation can then
  // cut the take short.
  env.release_take = [&link] { link.ReleaseReceivedTakers(); };
  env.send = [&sender = sources.sender](std::unique_ptr<pack::ParamPack> p) {
    sender.SendSecureFlush(std::move(p), true);
  };
  env.conf_file = [&store] { return store.GetConfFile(); };
  env.set_values = [&store](const std::map<std::string, std::string>& values) {
    store.SetValues(values);
  };
  env.replace_conf_text = [&store](std::string_view text) { return store.ReplaceConfText(text); };
  env.environ = [] { return Environ(); };
  env.boot_info = [&boot_info = sources.boot_info] { return boot_info.Get(); };
  env.php_info = [] { return cmdutil::GetPHPInfo(); };
  env.log_files = [] { return logutil::GetLogFiles(); };
  env.read_log = [](std::string_view name, int64_t position, int64_t length) {
    return logutil::Read(name, position, length);
  };
  env.active_tx_list = [&active = sources.active] { return active::GetActiveTxList(active); };
  // Detection runs when a request asks for it, in the task that serves the request.
  env.topology = [&detector = sources.detector] { return detector.Process()->ToBytes(); };
  env.self_stat = [&self = sources.self] { return self.GetStat(); };
  // The span owns nothing, so the caller's numbers must stay in place until the call returns.
  env.send_session = [&receiver = sources.receiver](int32_t code, int64_t id,
                                                    std::span<const int64_t> numbers) {
    receiver.SendSession(code, id, numbers);
  };
  env.php_modules = [] { return cmdutil::GetPHPModuleInfo(); };
  env.collect_modules = [&modules = sources.modules] { return modules.Collect(); };
  env.shell = [](std::string_view line) { return cmdutil::ExecuteShellCommand(line); };
  return env;
}

}  // namespace tarvek::agent::control
