// The declarative key table of the configuration record.
//
// Each list below is one record (the main record Config, then its 13 sub-records, in the order of
// the apply pass). A row is
//
//   X(Field, Type, Reader, Key, Default, Rule)
//
// - Field, Type: the record's field (declared from the row, zeroed in a new record). Types with a
//   comma need an alias (TextList, IntSetRef, StringSetRef).
// - Reader: how the key's text becomes a value (apply_rows.h): Bool, Int, Long, Float, Text,
//   List(delims), ListDef(delims), IntSetOf(delims), HashCodeSet(delims), HashSet, StringSetOf,
//   FloatText (a float whose malformed text keeps the previous value), or Derived (no key; the
//   rule computes the field). A read value narrower or wider than the field is converted (integers
//   wrap).
// - Key: the key text, or KeyFor(fn) for a key that depends on the record being built.
// - Default: a constant of the reader's default type (a text for text, list and set readers), or
//   ByType(fn) computed from the record being built (earlier fields, the application type).
// - Rule: None, Gated(fn) (the field is zero, its key unread, unless fn(record) holds), After(fn)
//   (runs after the field is read: clamps, derived fields, hand-offs), combined with "|".
//
// Rows are read in list order, which is the order of the pass: a row may depend on every row
// above it. Rule and default functions live in apply_rules.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/util/hmap/int_set.h"
#include "common/util/hmap/string_set.h"

namespace tarvek::agent::config {

using TextList = std::vector<std::string>;
using IntSetRef = std::shared_ptr<const hmap::IntSet>;
using StringSetRef = std::shared_ptr<const hmap::StringSet>;

}  // namespace tarvek::agent::config

// clang-format off

// Main record: identity, run control, collector link, intake, log, tracing.
#define TARVEK_CONFIG_MAIN_KEYS(X)                                                                                                                \
  X(UseEnvFirst,            bool,        Bool,        "use_env_first",           false,                      After(BeginEnvFirst))                \
  X(AccessKey,              std::string, Text,        "accesskey",               "",                         None)                                \
  X(TarvekHost,             TextList,    List("/:,"), KeyFor(ServerHostKey),     "",                         None)                                \
  X(TarvekPort,             int32_t,     Int,         KeyFor(ServerPortKey),     6600,                       None)                                \
  X(Shutdown,               bool,        Bool,        "shutdown",                false,                      After(KeepShutdownSetOutside))       \
  X(Enabled,                bool,        Bool,        "enabled",                 true,                       None)                                \
  X(TransactionEnabled,     bool,        Bool,        "transaction_enabled",     true,                       Gated(IfEnabled))                    \
  X(ActiveStackEnabled,     bool,        Bool,        "active_stack_enabled",    ByType(ActiveStackDefault), Gated(IfEnabled))                    \
  X(NetUdpPort,             int32_t,     Int,         "net_udp_port",            6600,                       None)                                \
  X(TxDefaultLoadFactor,    float,       FloatText,   "tx_load_factor",          "0.75",                     None)                                \
  X(LogRotationEnabled,     bool,        Bool,        "log_rotation_enabled",    true,                       After(HandRotationToLog))            \
  X(LogKeepDays,            int64_t,     Int,         "log_keep_days",           7,                          After(HandKeepDaysToLog))            \
  X(LogInterval,            int64_t,     Int,         "_log_interval",           10,                         After(HandIntervalToLog))            \
  X(LogStdoutEnabled,       bool,        Bool,        "log_stdout_enabled",      false,                      After(HandStdoutToLog))              \
  X(TraceIgnoreUrlSet,      IntSetRef,   HashSet,     "trace_ignore_url_set",    "",                         None)                                \
  X(TraceIgnoreUrlPrefix,   std::string, Text,        "trace_ignore_url_prefix", "",                         None)                                \
  X(IsTraceIgnoreUrlPrefix, bool,        Derived,     nullptr,                   false,                      After(DeriveIsTraceIgnoreUrlPrefix))

// Sub-records, in the order in which the pass applies them.
#define TARVEK_CONF_STAT_KEYS(X)                                                                                                                  \
  X(StatEnabled,            bool,        Bool,        "stat_enabled",            true,                       Gated(IfEnabled))                    \
  X(StatZipEnabled,         bool,        Bool,        "stat_zip_enabled",        true,                       Gated(IfStatEnabled))
#define TARVEK_CONF_PHP_KEYS(X)
#define TARVEK_CONF_COUNTER_KEYS(X)
#define TARVEK_CONF_LOG_SINK_KEYS(X)
#define TARVEK_CONF_FAILOVER_KEYS(X)
#define TARVEK_CONF_DEBUG_TEST_KEYS(X)
#define TARVEK_CONF_GO_KEYS(X)
#define TARVEK_CONF_GO_GRPC_KEYS(X)
#define TARVEK_CONF_PROFILE_KEYS(X)
#define TARVEK_CONF_FOWARDER_KEYS(X)
#define TARVEK_CONF_TRACE_KEYS(X)
#define TARVEK_CONF_OTEL_KEYS(X)
#define TARVEK_CONF_OSS_KEYS(X)

// Every sub-record as S(Record, KEYS), in the order of the pass.
#define TARVEK_CONFIG_SUB_RECORDS(S)               \
  S(ConfStat, TARVEK_CONF_STAT_KEYS)               \
  S(ConfPHP, TARVEK_CONF_PHP_KEYS)                 \
  S(ConfCounter, TARVEK_CONF_COUNTER_KEYS)         \
  S(ConfLogSink, TARVEK_CONF_LOG_SINK_KEYS)        \
  S(ConfFailover, TARVEK_CONF_FAILOVER_KEYS)       \
  S(ConfDebugTest, TARVEK_CONF_DEBUG_TEST_KEYS)    \
  S(ConfGo, TARVEK_CONF_GO_KEYS)                   \
  S(ConfGoGrpc, TARVEK_CONF_GO_GRPC_KEYS)          \
  S(ConfProfile, TARVEK_CONF_PROFILE_KEYS)         \
  S(ConfFowarder, TARVEK_CONF_FOWARDER_KEYS)       \
  S(ConfTrace, TARVEK_CONF_TRACE_KEYS)             \
  S(ConfOtel, TARVEK_CONF_OTEL_KEYS)               \
  S(ConfOSS, TARVEK_CONF_OSS_KEYS)

// clang-format on
