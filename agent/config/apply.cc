/*
 * Builds a configuration record by expanding the key table's rows into ApplyRow calls, first for
 * the main keys and then for the sub-records. The rows share one ApplyPass, which carries the
 * record under construction, the key reader, the log settings and the refused values. Rows write
 * straight into the record, so their order is part of the behaviour: gates, computed keys and
 * defaults read what earlier rows stored. The file also composes the warning for unprefixed keys
 * and the default texts of some sub-records.
 */
#include "agent/config/apply.h"

#include <set>
#include <string_view>
#include <utility>

#include "agent/config/apply_rows.h"
#include "agent/config/apply_rules.h"
#include "agent/config/control_keys.h"
#include "common/base/format.h"

namespace tarvek::agent::config {

// The reader takes its application type from `next` here, so AppType has to be set before the pass
// is constructed. It starts with use_env_first off, and BeginEnvFirst later copies the record's
// setting into it.
ApplyPass::ApplyPass(Config& next, const Config& previous, std::shared_ptr<const Properties> table,
                     ConfigLog& log, bool shutdown_set_outside, logutil::LogSettings log_settings,
                     LogHandOff hand_off, RefusedValues refused_before)
    : next_(next),
      previous_(previous),
      reader_(std::move(table), /*use_env_first=*/false, next.AppType, log),
      log_(log),
      shutdown_set_outside_(shutdown_set_outside),
      log_settings_(std::move(log_settings)),
      hand_off_(std::move(hand_off)),
      refused_before_(std::move(refused_before)) {}

void ApplyPass::HandLogSettings() {
  // An empty hand_off is allowed: the settings are still collected in the pass but go nowhere.
  if (hand_off_) hand_off_(log_settings_);
}

void ApplyPass::Refuse(std::string_view code, const std::string& key, const std::string& given,
                       std::string_view why, std::string_view used) {
  // A key can be read twice in one pass, as oss_enabled is for types 31 and 32; the same bad text
  // then logs once.
  if (const auto it = refused_.find(key); it != refused_.end() && it->second == given) return;
  // Stored before the look at the previous pass's refusals. If a repeated refusal were left out of
  // refused_, the next pass would not know of it and would log the same text again, so the line
  // would return on every second pass.
  refused_[key] = given;
  if (const auto it = refused_before_.find(key);
      it != refused_before_.end() && it->second == given) {
    return;
  }
  // The cut is made before quoting, so the limit counts bytes of the given text: 70 bytes show as
  // the first 64 followed by "...".
  std::string shown = given.substr(0, kMaxRefusedTextBytes);
  if (shown.size() < given.size()) shown += "...";
  log_.Infoln(code, Join("Config: ", key, "=", Sprintf("%q", shown), " ", std::string(why),
                         ", using ", std::string(used)));
}

// Expands to a call that needs a variable named `pass` and the names of namespace rows in scope.
// Field is resolved on the record under construction; Type and Control play no part here.
#define TARVEK_APPLY_ROW(Field, Type, Reader, Key, Control, Default, Rule) \
  ApplyRow(pass, pass.next().Field, Reader, Key, Default, Rule);

// Defines one Apply member per sub-record from that record's key list. A list without rows leaves
// `pass` unused, which the attribute permits.
#define TARVEK_DEFINE_SUB_RECORD_APPLY(Record, KEYS, EXTRA) \
  void Record::Apply([[maybe_unused]] ApplyPass& pass) {    \
    using namespace rows;                                   \
    KEYS(TARVEK_APPLY_ROW)                                  \
  }
TARVEK_CONFIG_SUB_RECORDS(TARVEK_DEFINE_SUB_RECORD_APPLY)
#undef TARVEK_DEFINE_SUB_RECORD_APPLY

std::string UnprefixedKeysWarning(const Properties& table, int32_t app_type) {
  // An empty key name yields the bare prefix of this application type.
  const std::string prefixed = FileKey("", app_type);
  if (prefixed.empty()) return "";
  std::set<std::string_view> known;
  for (const TableKey& row : TableKeys()) known.insert(row.key);
  std::string listed;
  for (const std::string& key : table.Keys()) {
    if (key.starts_with(prefixed) || !known.contains(key)) continue;
    listed += (listed.empty() ? "" : ", ") + key + " (write " + prefixed + key + ")";
  }
  if (listed.empty()) return "";
  return "Keys without the " + prefixed + " prefix are ignored by an application type " +
         std::to_string(app_type) + " agent: " + listed;
}

void RunApplyPass(ApplyPass& pass) {
  using namespace rows;
  pass.log().Println("KX216", Join("APP_TYPE", pass.next().AppType));
  // A pass may run without a table; the prefix check is then skipped and the rows are still
  // applied.
  if (const std::shared_ptr<const Properties>& table = pass.reader().table()) {
    const std::string warning = UnprefixedKeysWarning(*table, pass.next().AppType);
    if (!warning.empty()) pass.log().Println("KX216-01", warning);
  }
  // Main keys come before the sub-records, so a sub-record's gates and defaults can rely on main
  // fields of this pass rather than values copied from the previous record.
  TARVEK_CONFIG_MAIN_KEYS(TARVEK_APPLY_ROW)
#define TARVEK_APPLY_SUB_RECORD(Record, KEYS, EXTRA) Record::Apply(pass);
  TARVEK_CONFIG_SUB_RECORDS(TARVEK_APPLY_SUB_RECORD)
#undef TARVEK_APPLY_SUB_RECORD
}

#undef TARVEK_APPLY_ROW

// Plain assignment: an entry already in the map under one of these keys is overwritten.
void ConfGo::ApplyDefault(std::map<std::string, std::string>& defaults) {
  defaults["go.sql_profile_enabled"] = "true";
  defaults["go.counter_enabled"] = "true";
  defaults["go.counter_interval"] = "5000";
  defaults["go.counter_timeout"] = "5000";
}

void ConfGoGrpc::ApplyDefault(std::map<std::string, std::string>& defaults) {
  defaults["go.grpc_profile_enabled"] = "true";
  defaults["go.grpc_profile_stream_client_enabled"] = "true";
  defaults["go.grpc_profile_stream_server_enabled"] = "true";
  defaults["go.grpc_profile_ignore_method"] = "";
  defaults["go.grpc_profile_stream_method"] = "";
  defaults["go.grpc_profile_stream_identify"] = "false";
}

// The listing keeps its own texts: "oss_read_file_max" names the limit that the pass reads as
// oss_config_file_read_max, and oss_sbom_enabled is listed "true" (its default for type 32).
void ConfOSS::ApplyDefault(std::map<std::string, std::string>& defaults) {
  defaults["oss_enabled"] = "false";
  defaults["oss_read_file_max"] = "2097152";
  defaults["oss_log_enabled"] = "false";
  for (const char* key : {"oss_log_process", "oss_log_process_path", "oss_log_config",
                          "oss_log_config_path", "oss_log_command_restart"}) {
    defaults[key] = "";
  }
  defaults["oss_sbom_enabled"] = "true";
  for (const char* key : {"oss_sbom_process", "oss_sbom_process_path", "oss_sbom_config",
                          "oss_sbom_config_path", "oss_sbom_command_restart"}) {
    defaults[key] = "";
  }
}

}  // namespace tarvek::agent::config
