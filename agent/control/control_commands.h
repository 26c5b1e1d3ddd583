// The command table of the control handler. Parameters and results are entries of the request's
// own map; a parameter of the wrong type reads as the empty text or 0.
//
//   Id  command                        parameters                          results
//    4  CONFIGURE_GET                  "config_type"                       "contents", or the
//                                                                          file's entries
//   12  GET_ENV                                                            "env" (map)
//   14  SET_CONFIG                     "config_type", "contents", "config"  (echo)
//   22  AGENT_LOG_LIST                                                     "files" (map)
//   23  AGENT_LOG_READ                 "file", "pos", "length"             "before", "next", "text"
//   25  GET_ACTIVE_TRANSACTION_LIST                                        "active" (map)
//   26  GET_ACTIVE_TRANSACTION_DETAIL  "thread_id", "profile"              none (the language side
//                                                                          answers)
//   27  GET_TOPOLOGY                                                       "node" (blob)
//   35  AGENT_STAT                                                         "stat" (map)
//  101  MODULE_DEPENDENCY                                                  "module" (map), or none
//  any other                                                               (echo)
//
// CONFIGURE_GET and SET_CONFIG by "config_type": "log" and "sbom" are the open-source tool's own
// configuration files (oss_*_config_path joined with oss_*_config), served only while that mode
// is on (else no reply); "text" is the agent's configuration file as a whole; anything else reads
// the file's entries (word-character keys without "OID", values as written with backslashes
// doubled) or writes the "config" map through SetValues. What the collector may see and set is
// ruled by control_keys.h: secret values come back masked, host-only keys are never written (a
// "config" entry is dropped, a "text" keeps the file's own lines for them), a value that would
// bring in a reference is refused (named in the reply's "refused" map, key -> reason, and logged
// "KX211-30"), and the commands run after a "log" or "sbom" replacement are always the configured
// ones.
//
// Commands 26 and 101 reach the language side as text commands over the transport it uses
// (SendSession), so a unix-socket agent is asked as well as a datagram one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/control/control_env.h"
#include "common/lang/pack/param_pack.h"

namespace tarvek::agent::control {

enum CommandId : int32_t {
  kConfigureGet = 4,
  kGetEnv = 12,
  kSetConfig = 14,
  kAgentLogList = 22,
  kAgentLogRead = 23,
  kGetActiveTransactionList = 25,
  kGetActiveTransactionDetail = 26,
  kGetTopology = 27,
  kAgentStat = 35,
  kModuleDependency = 101,
};

// AGENT_LOG_READ reads at most this many bytes.
inline constexpr int64_t kMaxLogReadLength = 8000;

// Runs the command named by p.Id, adding its results to p; true when p is to be sent back as the
// reply. Faults of the command reach the caller.
bool RunCommand(const ControlEnv& env, pack::ParamPack& p);

// `dir` and `file` joined with one "/" (either alone when the other is empty).
std::string JoinPath(std::string_view dir, std::string_view file);

// `text` with every backslash doubled.
std::string DoubleBackslashes(std::string_view text);

}  // namespace tarvek::agent::control
