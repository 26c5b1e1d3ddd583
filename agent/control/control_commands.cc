/*
 * Carries out one control request. RunCommand wraps the request pack in a Command, whose Run picks
 * the action by the pack's Id and writes the answer into that same pack. The result is false for a
 * tool file that is switched off and for work handed to send_session alone, and true otherwise.
 * The configuration record is fetched once, when the Command is built, so its checks of switches,
 * paths and application type all read the same record.
 */
#include "agent/control/control_commands.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/config/config_log.h"
#include "agent/config/control_keys.h"
#include "agent/config/key_reader.h"
#include "agent/config/properties.h"
#include "common/lang/value/bytes_values.h"
#include "common/util/fileutil/fileutil.h"

namespace tarvek::agent::control {
namespace {

using config::Join;

constexpr std::string_view kRefusedReference = "the value holds a reference (${...})";

// One of the open-source tool's configuration files.
struct ToolFile {
  bool enabled = false;
  std::string path;
  std::string restart_command;
};

// An empty result means that the type names no tool file, and the caller goes on to its other
// forms. A tool that is switched off still gives a ToolFile, with enabled false, which ends the
// request.
std::optional<ToolFile> ToolFileFor(const config::Config& c, std::string_view type) {
  if (type == "log") {
    return ToolFile{c.OSSEnabled && c.OSSLogEnabled, JoinPath(c.OSSLogConfigPath, c.OSSLogConfig),
                    c.OSSLogCommandRestart};
  }
  if (type == "sbom") {
    return ToolFile{c.OSSEnabled && c.OSSSbomEnabled,
                    JoinPath(c.OSSSbomConfigPath, c.OSSSbomConfig), c.OSSSbomCommandRestart};
  }
  return std::nullopt;
}

// The configuration file's text; empty when it cannot be read (a rewrite then fails as well).
std::string CurrentConfText(const std::string& conf_file) {
  try {
    return config::ReadPropertiesFile(conf_file);
  } catch (const std::exception&) {
    return std::string();
  }
}

std::shared_ptr<value::MapValue> ToMapValue(const std::map<std::string, std::string>& entries) {
  auto map = std::make_shared<value::MapValue>();
  for (const auto& [key, text] : entries) map->PutString(key, text);
  return map;
}

// Lives for one RunCommand call and holds references to the caller's env and pack, so it must not
// outlive them. conf_ must stay declared before debug_, which is initialised from it.
class Command {
 public:
  Command(const ControlEnv& env, pack::ParamPack& p)
      : env_(env), p_(p), conf_(env.config()), debug_(conf_->DebugControlEnabled) {}

  bool Run() {
    switch (p_.Id) {
      case kConfigureGet:
        return ConfigureGet();
      case kGetEnv:
        Debug("GET_ENV");
        p_.Put("env", Environment());
        return true;
      case kSetConfig:
        return SetConfig();
      case kAgentLogList:
        Debug("AGENT_LOG_LIST");
        p_.Put("files", env_.log_files());
        return true;
      case kAgentLogRead:
        return AgentLogRead();
      case kGetActiveTransactionList:
        Debug("GET_ACTIVE_TRANSACTION_LIST");
        p_.Put("active", env_.active_tx_list());
        return true;
      case kGetActiveTransactionDetail: {
        Debug("GET_ACTIVE_TRANSACTION_DETAIL");
        const std::array<int64_t, 2> numbers = {p_.GetLong("thread_id"), p_.GetLong("profile")};
        env_.send_session(kGetActiveTransactionDetail, p_.Request, numbers);
        return false;
      }
      case kGetTopology:
        Debug("GET_TOPOLOGY ");
        p_.Put("node", std::make_shared<value::BlobValue>(env_.topology()));
        return true;
      case kAgentStat:
        Debug("AGENT_STAT ");
        p_.Put("stat", env_.self_stat());
        return true;
      case kModuleDependency:
        return ModuleDependency();
      // An unknown Id leaves the pack as it came and still returns true.
      default:
        return true;
    }
  }

 private:
  void Debug(std::string_view text) const {
    if (debug_) env_.info("[DEBUG]", text);
  }

  // Reads a file into "contents" (null when it cannot be read); `mask` hides the secret keys.
  void ReadContents(std::string_view type, const std::string& path, std::string_view fail_code,
                    bool mask) {
    fileutil::ReadFileResult read = fileutil::ReadFile(path, conf_->OSSReadConfigFileMax);
    if (read.error) {
      p_.Put("contents", nullptr);
      env_.print(fail_code, Join("CONFIGURE_GET", "open_type=", type, ",read file=", path,
                                 ",e=", read.error->message));
      return;
    }
    std::string text(read.bytes.begin(), read.bytes.end());
    p_.PutString("contents", mask ? config::MaskSecretLines(text) : std::move(text));
    Debug(Join("CONFIGURE_GET", "open_type=", type, ",read file=", path, ",size=", read.count));
  }

  bool ConfigureGet() {
    const std::string type = p_.GetString("config_type");
    Debug("CONFIGURE_GET config_type=" + type);
    // Tool files are looked up first, then the whole text, and any other config_type falls through
    // to the list of single keys.
    if (std::optional<ToolFile> tool = ToolFileFor(*conf_, type)) {
      if (!tool->enabled) return false;
      ReadContents(type, tool->path, type == "log" ? "KX211-05" : "KX211-06", false);
      return true;
    }
    if (type == "text") {
      ReadContents(type, env_.conf_file(), "KX211-04", true);
      return true;
    }
    // Nothing here catches a failed load; the exception goes on to RunCommand's caller.
    const config::Properties table = config::Properties::Load(env_.conf_file());
    for (const std::string& key : table.Keys()) {
      const char first = key.front();
      const bool word = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') ||
                        (first >= '0' && first <= '9') || first == '_';
      // Keys such as .x or -x are left out, and so is one with OID anywhere in it, such as MY_OID.
      // The test is case-sensitive: my_oid is listed.
      if (!word || key.find("OID") != std::string::npos) continue;
      // As written: a reference is shown as such, never its expansion.
      const std::string value = table.GetRaw(key).value_or("");
      // A value read as C:\logs goes out as C:\\logs; a masked one skips the doubling.
      p_.PutString(key, config::IsMaskedConfigKey(key) ? config::MaskedValue(value)
                                                       : DoubleBackslashes(value));
    }
    return true;
  }

  std::shared_ptr<value::MapValue> Environment() const {
    auto env = std::make_shared<value::MapValue>();
    for (const auto& [name, value] : env_.environ()) {
      env->PutString(name, config::MaskEnvValue(name, value));
    }
    if (std::shared_ptr<const pack::ParamPack> boot = env_.boot_info()) {
      env->PutString("tarvek.agent_version", boot->GetString("tarvek.agent_version"));
      env->PutString("tarvek.agent_buildno", boot->GetString("tarvek.agent_buildno"));
    }
    const int32_t app_type = conf_->AppType;
    if (app_type == 4 || app_type == 21) {
      for (const auto& [name, value] : env_.php_info()) {
        env->PutString(name, config::MaskEnvValue(name, value));
      }
    }
    if (app_type == 7 || app_type == 22) {
      env->PutString("framework.version", "");
      env->PutString("iis.version", "");
    }
    return env;
  }

  bool SetConfig() {
    const std::string type = p_.GetString("config_type");
    Debug("SET_CONFIG config_type=" + type);
    if (std::optional<ToolFile> tool = ToolFileFor(*conf_, type)) {
      if (!tool->enabled) return false;
      ReplaceToolFile(type, *tool);
      return true;
    }
    if (type == "text") {
      config::TextReplacement done = env_.replace_conf_text(p_.GetString("contents"));
      if (done.error) env_.print("KX211-07", Join("SET_CONFIG", "open_type=", type));
      // Runs after an error as well, so refused keys are reported whether or not the text was
      // written.
      Refuse(type, done.refused);
      return true;
    }
    if (std::shared_ptr<value::MapValue> entries = p_.GetMap("config")) {
      // Built once from the file as it stands before the rewrite, so every key of the request is
      // judged against the same text.
      const config::ControlGate gate(CurrentConfText(env_.conf_file()));
      std::map<std::string, std::string> values;
      std::vector<std::string> refused;
      for (auto keys = entries->Keys(); keys->HasMoreElements();) {
        const std::string key = keys->NextString();
        const std::string file_key = config::FileKey(key, conf_->AppType);
        // Both spellings are tested, since a key that is free as sent may be host-only once
        // FileKey has adapted it to the application type. Such keys are dropped without an entry
        // in the refusal list.
        if (gate.HostOnly(key) || gate.HostOnly(file_key)) continue;
        std::string value = entries->GetString(key);
        if (gate.NewReference(file_key, value)) {
          // Listed under the key as sent, so the reply uses the sender's own names, while the
          // check above uses the file's spelling.
          refused.push_back(key);
          continue;
        }
        values[key] = std::move(value);
      }
      // When every entry was dropped, no rewrite is asked for.
      if (!values.empty()) env_.set_values(values);
      Refuse(type, refused);
    }
    return true;
  }

  // Names the keys whose sent values were not written for bringing in a reference: in the reply's
  // "refused" map (key -> reason) and in one log line.
  void Refuse(std::string_view type, const std::vector<std::string>& keys) {
    if (keys.empty()) return;
    auto refused = std::make_shared<value::MapValue>();
    std::string names;
    for (const std::string& key : keys) {
      refused->PutString(key, std::string(kRefusedReference));
      names += (names.empty() ? "" : ",") + key;
    }
    p_.Put("refused", refused);
    env_.print("KX211-30",
               Join("SET_CONFIG", "open_type=", type, ",refused reference in keys=", names));
  }

  void ReplaceToolFile(std::string_view type, const ToolFile& tool) {
    const bool log = type == "log";
    // The restart is reached only after the new file is in place, so a failed replacement leaves
    // the running tool alone. Failures go to the log, not into the pack, and SetConfig returns
    // true in either case.
    if (std::optional<fileutil::Error> failed =
            fileutil::ReplaceFileWithOldBackup(tool.path, p_.GetString("contents"))) {
      env_.print(log ? "KX211-08" : "KX211-09",
                 log ? Join("SET_CONFIG", "open_type=", type, ",e=", failed->message)
                     : Join("SET_CONFIG", "open_type=", type));
      return;
    }
    const Result<std::string> run = env_.shell(tool.restart_command);
    if (!run.ok()) {
      env_.print("KX211-09", Join("SET_CONFIG", "open_type=", type, ",e=", run.error()));
      return;
    }
    Debug(Join("SET_CONFIG", "open_type=", type, ",run restart command , result=", run.value()));
  }

  bool AgentLogRead() {
    const std::string file = p_.GetString("file");
    const int64_t pos = p_.GetLong("pos");
    // A length above kMaxLogReadLength is cut to it; the debug line shows the cut length.
    const int64_t length = std::min(p_.GetLong("length"), kMaxLogReadLength);
    Debug(Join("AGENT_LOG_READ ", file, ", ", pos, ", ", length));
    // Without a piece the pack gets none of the three fields, and the result is still true.
    if (std::optional<logutil::LogData> piece = env_.read_log(file, pos, length)) {
      p_.PutLong("before", piece->Before);
      p_.PutLong("next", piece->Next);
      p_.PutString("text", std::move(piece->Text));
    }
    return true;
  }

  bool ModuleDependency() {
    Debug("MODULE_DEPENDENCY");
    // Types 4 and 21 put their list into the pack, 8 and 23 add nothing, 7 and 22 use both the
    // session and the pack, and the rest use the session alone.
    switch (conf_->AppType) {
      case 4:
      case 21:
        p_.Put("module", ToMapValue(env_.php_modules()));
        return true;
      case 8:
      case 23:
        return true;
      case 7:
      case 22:
        env_.send_session(kModuleDependency, p_.Request, {});
        p_.Put("module", ToMapValue(env_.collect_modules()));
        return true;
      default:
        env_.send_session(kModuleDependency, p_.Request, {});
        return false;
    }
  }

  const ControlEnv& env_;
  pack::ParamPack& p_;
  const std::shared_ptr<const config::Config> conf_;
  const bool debug_;
};

}  // namespace

bool RunCommand(const ControlEnv& env, pack::ParamPack& p) { return Command(env, p).Run(); }

// Leaves one slash at the joint: /etc/tool// and /log.yml lose their slashes there and give
// /etc/tool/log.yml. If one part is empty, the other is returned unchanged.
std::string JoinPath(std::string_view dir, std::string_view file) {
  if (dir.empty()) return std::string(file);
  if (file.empty()) return std::string(dir);
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  // A directory of slashes only has been cut down to /, which already ends in the slash needed: /
  // and a give /a, not //a.
  if (out != "/") out += '/';
  while (file.starts_with('/')) file.remove_prefix(1);
  return out + std::string(file);
}

// Each backslash is written twice: a\b, three characters, becomes a\\b, four. The reserved size is
// therefore only a lower bound.
std::string DoubleBackslashes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '\\') out += '\\';
  }
  return out;
}

}  // namespace tarvek::agent::control
