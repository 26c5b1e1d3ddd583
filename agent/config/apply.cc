#include "agent/config/apply.h"

#include <utility>

#include "agent/config/apply_rows.h"
#include "agent/config/apply_rules.h"

namespace tarvek::agent::config {

ApplyPass::ApplyPass(Config& next, const Config& previous, std::shared_ptr<const Properties> table,
                     ConfigLog& log, bool shutdown_set_outside, logutil::LogSettings log_settings,
                     LogHandOff hand_off)
    : next_(next),
      previous_(previous),
      reader_(std::move(table), /*use_env_first=*/false, next.AppType, log),
      log_(log),
      shutdown_set_outside_(shutdown_set_outside),
      log_settings_(std::move(log_settings)),
      hand_off_(std::move(hand_off)) {}

void ApplyPass::HandLogSettings() {
  if (hand_off_) hand_off_(log_settings_);
}

#define TARVEK_APPLY_ROW(Field, Type, Reader, Key, Default, Rule) \
  ApplyRow(pass, pass.next().Field, Reader, Key, Default, Rule);

#define TARVEK_DEFINE_SUB_RECORD_APPLY(Record, KEYS)     \
  void Record::Apply([[maybe_unused]] ApplyPass& pass) { \
    using namespace rows;                                \
    KEYS(TARVEK_APPLY_ROW)                               \
  }
TARVEK_CONFIG_SUB_RECORDS(TARVEK_DEFINE_SUB_RECORD_APPLY)
#undef TARVEK_DEFINE_SUB_RECORD_APPLY

void RunApplyPass(ApplyPass& pass) {
  using namespace rows;
  pass.log().Println("KX216", Join("APP_TYPE", pass.next().AppType));
  TARVEK_CONFIG_MAIN_KEYS(TARVEK_APPLY_ROW)
#define TARVEK_APPLY_SUB_RECORD(Record, KEYS) Record::Apply(pass);
  TARVEK_CONFIG_SUB_RECORDS(TARVEK_APPLY_SUB_RECORD)
#undef TARVEK_APPLY_SUB_RECORD
}

#undef TARVEK_APPLY_ROW

}  // namespace tarvek::agent::config
