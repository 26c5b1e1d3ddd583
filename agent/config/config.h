// Config: the agent's configuration record, made from the key table (key_table.h).
//
// The record embeds its 13 sub-records as bases, so their fields read like the record's own
// (config.StatEnabled). A record is a plain value: the store builds a new one for every applied
// change and publishes it as std::shared_ptr<const Config>; a published record never changes.
// The identity fields and AppType have no key: AppType is fixed at the store's first use and set
// once more by the program entry, PCODE and OID are set by the collector link, the kind and node
// fields are derived by the apply pass. All of them carry over from record to record, as does
// the close action of ConfDebugTest (DebugCloseTcpFunc), which the collector link sets.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "agent/config/key_table.h"

namespace tarvek::agent::config {

class ApplyPass;

struct ConfigIdentity {
  int64_t PCODE = 0;
  int64_t OID = 0;
  int32_t OKIND = 0;
  std::string OKIND_NAME;
  int32_t ONODE = 0;
  std::string ONODE_NAME;
  int16_t AppType = 0;
};

#define TARVEK_CONFIG_DECLARE_FIELD(Field, Type, Reader, Key, Control, Default, Rule) Type Field{};

// The members beyond Apply that a sub-record's EXTRA names (key_table.h).
#define TARVEK_CONFIG_EXTRA_NoExtra
// Puts the record's keys with their default texts into `defaults` (a listing; the apply pass
// does not use it).
#define TARVEK_CONFIG_EXTRA_WithApplyDefault \
  static void ApplyDefault(std::map<std::string, std::string>& defaults);

// Each sub-record: its fields and Apply, which reads its keys into the record being built.
#define TARVEK_CONFIG_DECLARE_SUB_RECORD(Record, KEYS, EXTRA) \
  struct Record {                                             \
    KEYS(TARVEK_CONFIG_DECLARE_FIELD)                         \
    static void Apply(ApplyPass& pass);                       \
    TARVEK_CONFIG_EXTRA_##EXTRA                               \
  };
TARVEK_CONFIG_SUB_RECORDS(TARVEK_CONFIG_DECLARE_SUB_RECORD)
#undef TARVEK_CONFIG_DECLARE_SUB_RECORD

#define TARVEK_CONFIG_SUB_RECORD_BASE(Record, KEYS, EXTRA) , public Record
struct Config : public ConfigIdentity TARVEK_CONFIG_SUB_RECORDS(TARVEK_CONFIG_SUB_RECORD_BASE) {
  TARVEK_CONFIG_MAIN_KEYS(TARVEK_CONFIG_DECLARE_FIELD)
};
#undef TARVEK_CONFIG_SUB_RECORD_BASE
#undef TARVEK_CONFIG_DECLARE_FIELD

}  // namespace tarvek::agent::config
