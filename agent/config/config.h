// Config: the agent's configuration record, made from the key table (key_table.h).
//
// The record embeds its 13 sub-records as bases, so their fields read like the record's own
// (config.StatEnabled). A record is a plain value: the store builds a new one for every applied
// change and publishes it as std::shared_ptr<const Config>; a published record never changes.
// The identity fields and AppType have no key: AppType is fixed at the store's first use and set
// once more by the program entry, PCODE and OID are set by the collector link, the kind and node
// fields are derived by the apply pass. All of them carry over from record to record.
#pragma once

#include <cstdint>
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

#define TARVEK_CONFIG_DECLARE_FIELD(Field, Type, Reader, Key, Default, Rule) Type Field{};

// Each sub-record: its fields and Apply, which reads its keys into the record being built.
#define TARVEK_CONFIG_DECLARE_SUB_RECORD(Record, KEYS) \
  struct Record {                                      \
    KEYS(TARVEK_CONFIG_DECLARE_FIELD)                  \
    static void Apply(ApplyPass& pass);                \
  };
TARVEK_CONFIG_SUB_RECORDS(TARVEK_CONFIG_DECLARE_SUB_RECORD)
#undef TARVEK_CONFIG_DECLARE_SUB_RECORD

#define TARVEK_CONFIG_SUB_RECORD_BASE(Record, KEYS) , public Record
struct Config : public ConfigIdentity TARVEK_CONFIG_SUB_RECORDS(TARVEK_CONFIG_SUB_RECORD_BASE) {
  TARVEK_CONFIG_MAIN_KEYS(TARVEK_CONFIG_DECLARE_FIELD)
};
#undef TARVEK_CONFIG_SUB_RECORD_BASE
#undef TARVEK_CONFIG_DECLARE_FIELD

}  // namespace tarvek::agent::config
