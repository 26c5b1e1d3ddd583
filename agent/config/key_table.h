// The declarative key table of the configuration record.
//
// Each list below is one record (the main record Config, then its 13 sub-records, in the order of
// the apply pass). A row is
//
//   X(Field, Type, Reader, Key, Control, Default, Rule)
//
// - Field, Type: the record's field (declared from the row, zeroed in a new record). Types with a
//   comma or a long name have an alias (TextList, IntSetRef, StringSetRef, Millis, Seconds,
//   CloseAction).
// - Reader: how the key's text becomes a value (apply_rows.h): Bool, Int, Long, Float, Text,
//   List(delims), ListDef(delims), IntSetOf(delims), HashCodeSet(delims), HashSet, StringSetOf,
//   FloatText (a float whose malformed text keeps the previous value), ThreadCount (an Int of at
//   most kMaxThreadCount), CipherLevel (an Int among kCipherLevels), or Derived (no key; the rule
//   computes the field, and a derived row without a rule carries its field over unchanged).
//   A number that does not parse, or lies outside the reader's or an integer field's range, is
//   refused and logged, and the default taken (apply.h); a number becomes a duration of the
//   field's unit.
// - Key: the key text, or KeyFor(fn) for a key that depends on the record being built. Key texts
//   are what users write in their files, odd spellings included; never correct them.
// - Control: whether the collector's control requests may set the key (Settable) or only the
//   host's own file and environment may (HostOnly). HostOnly is the rule for every key that opens
//   or shapes a listener, names a path, host, port, peer, user, group, mode, process or command,
//   steers the open-source tool the agent starts, turns on the self-diagnostics, or holds a
//   secret; derived rows, which have no key, are HostOnly. The collector may not set the keys the
//   values of HostOnly keys refer to either (control_keys.h).
// - Default: a constant of the reader's default type (a text for text, list and set readers),
//   ByType(fn) computed from the record being built (earlier fields, the application type), or
//   ByPass(fn) computed with the pass's key reader.
// - Rule: None, Gated(fn) (the field is zero, its key unread, unless fn(record) holds), After(fn)
//   (runs after the field is read: clamps, derived fields, hand-offs), combined with "|".
//
// Rows are read in list order, which is the order of the pass: a row may depend on every row
// above it. Rule and default functions live in apply_rules.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/util/hmap/int_set.h"
#include "common/util/hmap/string_set.h"

namespace tarvek::agent::config {

using TextList = std::vector<std::string>;
using IntSetRef = std::shared_ptr<const hmap::IntSet>;
using StringSetRef = std::shared_ptr<const hmap::StringSet>;
using Millis = std::chrono::milliseconds;
using Seconds = std::chrono::seconds;
// Closes the collector connection it was registered for; set from outside the store.
using CloseAction = std::function<void()>;

// The most threads a thread-count key (reader ThreadCount) may ask for.
inline constexpr int32_t kMaxThreadCount = 64;
// The cipher levels of the collector link (reader CipherLevel): 0 (no cipher) and the AES key
// sizes in bits.
inline constexpr int32_t kCipherLevels[] = {0, 128, 192, 256};

// The Control column of a row.
enum class ControlAccess { kSettable, kHostOnly };
// These two aliases let a row write its Control column as a bare word. They live in this
// namespace, so an expansion that uses the column as an expression must stand inside it or bring
// the names into scope. A new row should take HostOnly whenever the key falls under one of the
// cases the Control rule lists, because the column decides whether a collector request can change
// the value remotely.
inline constexpr ControlAccess Settable = ControlAccess::kSettable;
inline constexpr ControlAccess HostOnly = ControlAccess::kHostOnly;

}  // namespace tarvek::agent::config

// clang-format off

// Main record: identity, run control, queues, collector link, intake, profiling, tracing, meters,
// log, diagnostics. Then the sub-records, in the order in which the pass applies them.
#define TARVEK_CONFIG_MAIN_KEYS(X)                                                                                                                                                                                                      \
  X(UseEnvFirst,                            bool,         Bool,             "use_env_first",                            Settable, false,                                                     After(BeginEnvFirst))                      \
  X(License,                                std::string,  Text,             "license",                                  HostOnly, "",                                                        None)                                      \
  X(AccessKey,                              std::string,  Text,             "accesskey",                                HostOnly, "",                                                        After(FallBackToLicense))                  \
  X(TarvekHost,                             TextList,     List("/:,"),      KeyFor(ServerHostKey),                      HostOnly, "",                                                        None)                                      \
  X(TarvekPort,                             int32_t,      Int,              KeyFor(ServerPortKey),                      HostOnly, 6600,                                                      None)                                      \
  X(ObjectName,                             std::string,  Text,             "object_name",                              Settable, ByType(ObjectNameDefault),                                 After(TakeTarvekName))                     \
  X(Oname,                                  std::string,  Text,             "tarvek.oname",                             Settable, ByType(OnameDefault),                                      None)                                      \
  X(AutoOnameEnabled,                       bool,         Bool,             "auto_oname_enabled",                       Settable, false,                                                     None)                                      \
  X(AutoOnamePrefix,                        std::string,  Text,             "auto_oname_prefix",                        Settable, "agent",                                                   None)                                      \
  X(AutoOnameReset,                         int32_t,      Int,              "auto_oname_reset",                         Settable, 0,                                                         None)                                      \
  X(TarvekNameReset,                        int32_t,      Int,              "tarvek_name_reset",                        Settable, 0,                                                         None)                                      \
  X(AppName,                                std::string,  Text,             "app_name",                                 Settable, ByType(AppNameDefault),                                    After(CutAppName))                         \
  X(AppProcessName,                         std::string,  Text,             "app_process_name",                         Settable, "",                                                        None)                                      \
  X(Shutdown,                               bool,         Bool,             "shutdown",                                 Settable, false,                                                     After(KeepShutdownSetOutside))             \
  X(ExitWithParentProcessEnabled,           bool,         Bool,             "exit_with_parent_process_enabled",         Settable, false,                                                     Gated(IfParentWatchType))                  \
  X(Enabled,                                bool,         Bool,             "enabled",                                  Settable, true,                                                      None)                                      \
  X(TransactionEnabled,                     bool,         Bool,             "transaction_enabled",                      Settable, true,                                                      Gated(IfEnabled))                          \
  X(QueueLogEnabled,                        bool,         Bool,             "queue_log_enabled",                        Settable, false,                                                     None)                                      \
  X(QueueYieldEnabled,                      bool,         Bool,             "queue_yield_enabled",                      Settable, false,                                                     None)                                      \
  X(QueueTcpEnabled,                        bool,         Bool,             "queue_tcp_enabled",                        Settable, true,                                                      None)                                      \
  X(QueueTcpSenderThreadCount,              int32_t,      ThreadCount,      "queue_tcp_sender_thread_count",            Settable, 2,                                                         None)                                      \
  X(QueueUdpEnabled,                        bool,         Bool,             "queue_udp_enabled",                        Settable, false,                                                     None)                                      \
  X(QueueUdpSize,                           int32_t,      Int,              "queue_udp_size",                           Settable, 2048,                                                      None)                                      \
  X(QueueUdpOverflowedSize,                 int32_t,      Int,              "queue_udp_overflowed_size",                Settable, 4096,                                                      None)                                      \
  X(QueueUdpReadThreadCount,                int32_t,      ThreadCount,      "queue_udp_read_thread_count",              Settable, 3,                                                         None)                                      \
  X(QueueUdpProcessThreadCount,             int32_t,      ThreadCount,      "queue_udp_process_thread_count",           Settable, 1,                                                         None)                                      \
  X(QueueProfileEnabled,                    bool,         Bool,             "queue_profile_enabled",                    Settable, false,                                                     None)                                      \
  X(QueueProfileSize,                       int32_t,      Int,              "queue_profile_size",                       Settable, 512,                                                       None)                                      \
  X(QueueProfileProcessThreadCount,         int32_t,      ThreadCount,      "queue_profile_process_thread_count",       Settable, 1,                                                         None)                                      \
  X(QueueTextEnabled,                       bool,         Bool,             "queue_text_enabled",                       Settable, false,                                                     None)                                      \
  X(QueueTextSize,                          int32_t,      Int,              "queue_text_size",                          Settable, 512,                                                       None)                                      \
  X(QueueTextProcessThreadCount,            int32_t,      ThreadCount,      "queue_text_process_thread_count",          Settable, 1,                                                         None)                                      \
  X(QueueControlEnabled,                    bool,         Bool,             "queue_control_enabled",                    Settable, false,                                                     None)                                      \
  X(QueueControlSize,                       int32_t,      Int,              "queue_control_size",                       Settable, 100,                                                       None)                                      \
  X(QueueControlProcessThreadCount,         int32_t,      ThreadCount,      "queue_control_process_thread_count",       Settable, 1,                                                         None)                                      \
  X(RealtimeUserEnabled,                    bool,         Bool,             "realtime_user_enabled",                    Settable, true,                                                      Gated(IfEnabled))                          \
  X(ActiveStackEnabled,                     bool,         Bool,             "active_stack_enabled",                     Settable, ByType(ActiveStackDefault),                                Gated(IfEnabled))                          \
  X(CypherLevel,                            int32_t,      CipherLevel,      "cypher_level",                             Settable, 128,                                                       None)                                      \
  X(EncryptLevel,                           int32_t,      Int,              "encrypt_level",                            Settable, 2,                                                         None)                                      \
  X(PodName,                                std::string,  Derived,          nullptr,                                    HostOnly, "",                                                        After(DerivePodName))                      \
  X(EnvOKind,                               std::string,  Derived,          nullptr,                                    HostOnly, "",                                                        After(DeriveEnvOKind))                     \
  X(TarvekMicroEnabled,                     bool,         Derived,          nullptr,                                    HostOnly, false,                                                     After(DeriveKindAndNode))                  \
  X(TcpSoTimeout,                           int32_t,      Int,              "tcp_so_timeout",                           Settable, 120000,                                                    None)                                      \
  X(TcpSoSendTimeout,                       int32_t,      Int,              "tcp_so_send_timeout",                      Settable, 20000,                                                     None)                                      \
  X(TcpConnectionTimeout,                   int32_t,      Int,              "tcp_connection_timeout",                   Settable, 5000,                                                      None)                                      \
  X(AutoOnameSoTimeout,                     int32_t,      Int,              "auto_oname_so_timeout",                    Settable, 8000,                                                      None)                                      \
  X(NetSendMaxBytes,                        int32_t,      Int,              "net_send_max_bytes",                       Settable, 5242880,                                                   None)                                      \
  X(NetSendBufferSize,                      int32_t,      Int,              "net_send_buffer_size",                     Settable, 1024,                                                      None)                                      \
  X(NetWriteBufferSize,                     int32_t,      Int,              "net_write_buffer_size",                    Settable, 8388608,                                                   None)                                      \
  X(NetSendQueue1Size,                      int32_t,      Int,              "net_send_queue1_size",                     Settable, 512,                                                       None)                                      \
  X(NetSendQueue2Size,                      int32_t,      Int,              "net_send_queue2_size",                     Settable, 1024,                                                      None)                                      \
  X(NetWriteLockEnabled,                    bool,         Bool,             "net_write_lock_enabled",                   Settable, true,                                                      None)                                      \
  X(NetKeyGreeting,                         std::string,  Text,             "net_key_greeting",                         Settable, "hello",                                                   None)                                      \
  X(NetUdpHost,                             std::string,  Text,             "net_udp_host",                             HostOnly, "127.0.0.1",                                               None)                                      \
  X(NetUdpPort,                             int32_t,      Int,              "net_udp_port",                             HostOnly, 6600,                                                      None)                                      \
  X(NetUdpListenHost,                       std::string,  Text,             "net_udp_listen_host",                      HostOnly, "127.0.0.1",                                               None)                                      \
  X(NetUdpReadBytes,                        int32_t,      Int,              "net_udp_read_bytes",                       Settable, 2097152,                                                   None)                                      \
  X(NetUdpRelayAllowedHosts,                TextList,     List(","),        "net_udp_relay_allowed_hosts",              HostOnly, "",                                                        None)                                      \
  X(UdpFlushStart,                          bool,         Bool,             "net_udp_flush_start",                      Settable, true,                                                      None)                                      \
  X(UdpFlushEnd,                            bool,         Bool,             "net_udp_flush_end",                        Settable, true,                                                      None)                                      \
  X(UdpFlushError,                          bool,         Bool,             "net_udp_flush_error",                      Settable, false,                                                     None)                                      \
  X(UdpProfileBaseTimeEnabled,              bool,         Bool,             "net_udp_profile_basetime_enabled",         Settable, false,                                                     None)                                      \
  X(UdpProfileBaseTime,                     int32_t,      Int,              "net_udp_profile_basetime",                 Settable, 200,                                                       None)                                      \
  X(UdpTraceIgnoreTimeEnabled,              bool,         Bool,             "net_udp_trace_ignoretime_enabled",         Settable, false,                                                     None)                                      \
  X(UdpTraceIgnoreTime,                     int32_t,      Int,              "net_udp_trace_ignoretime",                 Settable, 50,                                                        None)                                      \
  X(TxMaxCount,                             int32_t,      Int,              "tx_max_count",                             Settable, 5000,                                                      None)                                      \
  X(TxDefaultCapacity,                      int32_t,      Int,              "tx_default_capacity",                      Settable, 101,                                                       None)                                      \
  X(TxDefaultLoadFactor,                    float,        FloatText,        "tx_load_factor",                           Settable, "0.75",                                                    None)                                      \
  X(ProfileHttpHeaderEnabled,               bool,         Bool,             "profile_http_header_enabled",              Settable, false,                                                     None)                                      \
  X(ProfileHttpHeaderUrlPrefix,             std::string,  Text,             "profile_http_header_url_prefix",           Settable, "/",                                                       None)                                      \
  X(ProfileHttpHeaderIgnoreKeys,            StringSetRef, StringSetOf,      "profile_http_header_ignore_keys",          Settable, ByType(HttpHeaderIgnoreKeysDefault),                       None)                                      \
  X(ProfileHttpParameterEnabled,            bool,         Bool,             "profile_http_parameter_enabled",           Settable, false,                                                     None)                                      \
  X(ProfileHttpParameterUrlPrefix,          std::string,  Text,             "profile_http_parameter_url_prefix",        Settable, "/",                                                       None)                                      \
  X(ParamKeyDefault,                        std::string,  Text,             "paramkey_default",                         HostOnly, "PLUMBO",                                                  None)                                      \
  X(ProfileConnectionOpenEnabled,           bool,         Bool,             "profile_connection_open_enabled",          Settable, true,                                                      None)                                      \
  X(ProfileDbcClose,                        bool,         Bool,             "profile_dbc_close",                        Settable, false,                                                     None)                                      \
  X(ProfileStepNormalCount,                 int32_t,      Int,              "profile_step_normal_count",                Settable, 800,                                                       None)                                      \
  X(ProfileStepHeavyCount,                  int32_t,      Int,              "profile_step_heavy_count",                 Settable, 1000,                                                      None)                                      \
  X(ProfileStepMaxCount,                    int32_t,      Int,              "profile_step_max_count",                   Settable, 1024,                                                      None)                                      \
  X(ProfileStepHeavyTime,                   int32_t,      Int,              "profile_step_heavy_time",                  Settable, 100,                                                       After(ClampProfileSteps))                  \
  X(ProfileBasetime,                        int32_t,      Int,              "profile_basetime",                         Settable, 500,                                                       None)                                      \
  X(TraceSqlNormalizeEnabled,               bool,         Bool,             "trace_sql_normalize_enabled",              Settable, true,                                                      None)                                      \
  X(ProfileSqlParamEnabled,                 bool,         Bool,             "profile_sql_param_enabled",                Settable, ByType(SqlParamDefault),                                   After(KeepSqlNormalizeOn))                 \
  X(ProfileSqlResourceEnabled,              bool,         Bool,             "profile_sql_resource_enabled",             Settable, false,                                                     None)                                      \
  X(ProfileSqlCommentEnabled,               bool,         Bool,             "profile_sql_comment_enabled",              Settable, false,                                                     None)                                      \
  X(ProfileMethodResourceEnabled,           bool,         Bool,             "profile_method_resource_enabled",          Settable, false,                                                     None)                                      \
  X(ProfileHttpcResourceEnabled,            bool,         Bool,             "profile_httpc_resource_enabled",           Settable, false,                                                     None)                                      \
  X(ProfilePositionSqlHash,                 int32_t,      Int,              "_profile_position_sql_hash",               Settable, 0,                                                         None)                                      \
  X(ProfilePositionHttpcHash,               int32_t,      Int,              "_profile_position_httpc_hash",             Settable, 0,                                                         None)                                      \
  X(ProfilePositionMethodHash,              int32_t,      Int,              "_profile_position_method_hash",            Settable, 0,                                                         None)                                      \
  X(ProfilePositionSql,                     std::string,  Text,             "profile_position_sql",                     Settable, "",                                                        After(HashPositionSql))                    \
  X(ProfilePositionHttpc,                   std::string,  Text,             "profile_position_httpc",                   Settable, "",                                                        After(HashPositionHttpc))                  \
  X(ProfilePositionMethod,                  std::string,  Text,             "profile_position_method",                  Settable, "",                                                        After(HashPositionMethod))                 \
  X(ProfilePositionDepth,                   int32_t,      Int,              "profile_position_depth",                   Settable, 50,                                                        None)                                      \
  X(ProfileErrorSqlFetchMax,                int32_t,      Int,              "profile_error_sql_fetch_max",              Settable, 10000,                                                     None)                                      \
  X(ProfileErrorSqlTimeMax,                 int32_t,      Int,              "profile_error_sql_time_max",               Settable, 30000,                                                     None)                                      \
  X(ProfileHttpHostEnabled,                 bool,         Bool,             "profile_http_host_enabled",                Settable, false,                                                     None)                                      \
  X(TraceUserEnabled,                       bool,         Bool,             "trace_user_enabled",                       Settable, true,                                                      None)                                      \
  X(TraceUserUsingIp,                       bool,         Bool,             "trace_user_using_ip",                      Settable, false,                                                     None)                                      \
  X(TraceUserHeaderTicket,                  std::string,  Text,             "trace_user_header_ticket",                 Settable, "",                                                        None)                                      \
  X(TraceUserHeaderTicketEnabled,           bool,         Derived,          nullptr,                                    HostOnly, false,                                                     After(DeriveTraceUserHeaderTicketEnabled)) \
  X(TraceUserSetCookie,                     bool,         Bool,             "trace_user_set_cookie",                    Settable, false,                                                     None)                                      \
  X(TraceUserCookieLimit,                   int32_t,      Int,              "trace_user_cookie_limit",                  Settable, 2048,                                                      None)                                      \
  X(TraceUserCookieKeys,                    TextList,     List(","),        "trace_user_cookie_keys",                   Settable, "",                                                        None)                                      \
  X(TraceUserUsingType,                     int32_t,      Derived,          nullptr,                                    HostOnly, 0,                                                         After(DeriveTraceUserUsingType))           \
  X(TraceHttpClientIpHeaderKeyEnabled,      bool,         Bool,             "trace_http_client_ip_header_key_enabled",  Settable, true,                                                      None)                                      \
  X(TraceHttpClientIpHeaderKey,             std::string,  Text,             "trace_http_client_ip_header_key",          Settable, "",                                                        None)                                      \
  X(TraceAutoTransactionEnabled,            bool,         Bool,             "trace_auto_transaction_enabled",           Settable, false,                                                     None)                                      \
  X(TraceAutoTransactionBackstackEnabled,   bool,         Bool,             "trace_auto_transaction_backstack_enabled", Settable, true,                                                      None)                                      \
  X(TraceBackgroundSocketEnabled,           bool,         Bool,             "trace_background_socket_enabled",          Settable, false,                                                     None)                                      \
  X(TraceTransactionNameHeaderKey,          std::string,  Text,             "trace_transaction_name_header_key",        Settable, "",                                                        None)                                      \
  X(TraceTransactionNameKey,                std::string,  Text,             "trace_transaction_name_key",               Settable, "",                                                        None)                                      \
  X(TraceErrorCallstackDepth,               int32_t,      Int,              "trace_error_callstack_depth",              Settable, 50,                                                        None)                                      \
  X(TraceActiveCallstackDepth,              int32_t,      Int,              "trace_active_callstack_depth",             Settable, 50,                                                        None)                                      \
  X(TraceActiveTransactionSlowTime,         int64_t,      Long,             "trace_active_transaction_slow_time",       Settable, 3000,                                                      None)                                      \
  X(TraceActiveTransactionVerySlowTime,     int64_t,      Long,             "trace_active_transaction_very_slow_time",  Settable, 8000,                                                      None)                                      \
  X(TraceActiveTransactionLostTime,         int64_t,      Long,             "trace_active_transaction_lost_time",       Settable, 300000,                                                    None)                                      \
  X(TraceDbcLeakEnabled,                    bool,         Bool,             "trace_dbc_leak_enabled",                   Settable, false,                                                     None)                                      \
  X(TraceDbcLeakFullstackEnabled,           bool,         Bool,             "trace_dbc_leak_fullstack_enabled",         Settable, false,                                                     None)                                      \
  X(DebugDbcStackEnabled,                   bool,         Bool,             "debug_dbc_stack_enabled",                  Settable, false,                                                     None)                                      \
  X(TraceGtxRate,                           int32_t,      Int,              "trace_gtx_rate",                           Settable, 0,                                                         None)                                      \
  X(TraceGtxCallerKey,                      std::string,  Text,             "_trace_gtx_caller_key",                    Settable, "",                                                        None)                                      \
  X(WebStaticContentExtensions,             std::string,  Text,             "web_static_content_extensions",            Settable, "js, htm, html, gif, png, jpg, css, swf, ico",             None)                                      \
  X(TraceNormalizeEnabled,                  bool,         Bool,             "trace_normalize_enabled",                  Settable, true,                                                      None)                                      \
  X(TraceNormalizeUrls,                     std::string,  Text,             "trace_normalize_urls",                     Settable, "",                                                        None)                                      \
  X(TraceAutoNormalizeEnabled,              bool,         Bool,             "trace_auto_normalize_enabled",             Settable, true,                                                      None)                                      \
  X(StepOriginUrlEnabled,                   bool,         Bool,             "step_origin_url_enabled",                  Settable, false,                                                     None)                                      \
  X(TraceHttpcNormalizeEnabled,             bool,         Bool,             "trace_httpc_normalize_enabled",            Settable, true,                                                      None)                                      \
  X(TraceHttpcNormalizeUrls,                std::string,  Text,             "trace_httpc_normalize_urls",               Settable, "",                                                        None)                                      \
  X(TraceUserAgentEnabled,                  bool,         Bool,             "trace_useragent_enabled",                  Settable, false,                                                     None)                                      \
  X(TraceRefererEnabled,                    bool,         Bool,             "trace_referer_enabled",                    Settable, false,                                                     None)                                      \
  X(LogRotationEnabled,                     bool,         Bool,             "log_rotation_enabled",                     Settable, true,                                                      After(HandRotationToLog))                  \
  X(LogKeepDays,                            int64_t,      Int,              "log_keep_days",                            Settable, 7,                                                         After(HandKeepDaysToLog))                  \
  X(LogInterval,                            int64_t,      Int,              "_log_interval",                            Settable, 10,                                                        After(HandIntervalToLog))                  \
  X(LogStdoutEnabled,                       bool,         Bool,             "log_stdout_enabled",                       Settable, false,                                                     After(HandStdoutToLog))                    \
  X(HookSignature,                          int32_t,      Int,              "hook_signature",                           Settable, 1,                                                         None)                                      \
  X(ActiveStackSecond,                      int32_t,      Int,              "active_stack_second",                      Settable, 10,                                                        None)                                      \
  X(RealtimeUserThinktimeMax,               int64_t,      Int,              "realtime_user_thinktime_max",              Settable, 300000,                                                    None)                                      \
  X(TimeSyncIntervalMs,                     int64_t,      Long,             "time_sync_interval_ms",                    Settable, 30000,                                                     None)                                      \
  X(DetectDeadlockEnabled,                  bool,         Bool,             "detect_deadlock_enabled",                  Settable, false,                                                     None)                                      \
  X(TextReset,                              int32_t,      Int,              "text_reset",                               Settable, 0,                                                         None)                                      \
  X(QueryStringEnabled,                     bool,         Bool,             "query_string_enabled",                     Settable, false,                                                     None)                                      \
  X(QueryStringUrls,                        TextList,     List(","),        "query_string_urls",                        Settable, "",                                                        None)                                      \
  X(QueryStringKeys,                        TextList,     List(","),        "query_string_keys",                        Settable, "",                                                        None)                                      \
  X(ErrorSnapEnabled,                       bool,         Bool,             "error_snap_enabled",                       Settable, true,                                                      None)                                      \
  X(MtraceEnabled,                          bool,         Bool,             "mtrace_enabled",                           Settable, false,                                                     None)                                      \
  X(MtraceAutoInjectEnabled,                bool,         Bool,             "mtrace_auto_inject_enabled",               Settable, true,                                                      None)                                      \
  X(MtraceRate,                             int32_t,      Int,              "mtrace_rate",                              Settable, 10,                                                        After(ClampMtraceRate))                    \
  X(TraceMtraceCallerKey,                   std::string,  Text,             "mtrace_caller_key",                        Settable, "x-tvek-mst",                                              None)                                      \
  X(TraceMtraceCalleeKey,                   std::string,  Text,             "mtrace_callee_key",                        Settable, "x-tvek-tx",                                               None)                                      \
  X(TraceMtraceInfoKey,                     std::string,  Text,             "mtrace_info_key",                          Settable, "x-tvek-inf",                                              None)                                      \
  X(TraceMtracePoidKey,                     std::string,  Text,             "mtrace_poid_key",                          Settable, "x-tvek-po",                                               None)                                      \
  X(TraceMtraceSpecKey,                     std::string,  Text,             "mtrace_spec_key",                          Settable, "x-tvek-sp",                                               None)                                      \
  X(TraceMtraceSpecKey1,                    std::string,  Text,             "mtrace_spec_key1",                         Settable, "x-tvek-sp1",                                              None)                                      \
  X(TraceMtraceTraceparentKey,              std::string,  Text,             "mtrace_traceparent_key",                   Settable, "traceparent",                                             None)                                      \
  X(MtraceSendUrlLength,                    int32_t,      Int,              "mtrace_send_url_length",                   Settable, 80,                                                        None)                                      \
  X(MtraceSpec,                             std::string,  Text,             "mtrace_spec",                              Settable, "",                                                        After(NormalizeMtraceSpec))                \
  X(MtraceSpecHash,                         int32_t,      Derived,          nullptr,                                    HostOnly, 0,                                                         After(DeriveMtraceSpecHash))               \
  X(MtraceCalleeTxidEnabled,                bool,         Bool,             "mtrace_callee_txid_enabled",               Settable, false,                                                     None)                                      \
  X(MeterSelfEnabled,                       bool,         Bool,             "meter_self_enabled",                       Settable, true,                                                      None)                                      \
  X(MeterSelfInterval,                      int32_t,      Int,              "meter_self_interval",                      Settable, 300000,                                                    None)                                      \
  X(MeterSelfBufferMin,                     int32_t,      Int,              "meter_self_buffer_min",                    Settable, 100,                                                       None)                                      \
  X(MeterSelfBufferMax,                     int32_t,      Int,              "meter_self_buffer_max",                    Settable, 300,                                                       After(RaiseMeterSelfBufferMax))            \
  X(TxCallerMeterEnabled,                   bool,         Bool,             "tx_caller_meter_enabled",                  Settable, true,                                                      None)                                      \
  X(TxCallerMeterPKindEnabled,              bool,         Bool,             "tx_caller_meter_pkind_enabled",            Settable, true,                                                      None)                                      \
  X(SqlDbcMeterEnabled,                     bool,         Bool,             "sql_dbc_meter_enabled",                    Settable, true,                                                      None)                                      \
  X(HttpcHostMeterEnabled,                  bool,         Bool,             "httpc_host_meter_enabled",                 Settable, true,                                                      None)                                      \
  X(ActxMeterEnabled,                       bool,         Bool,             "actx_meter_enabled",                       Settable, true,                                                      None)                                      \
  X(TpsAvg30Enabled,                        bool,         Bool,             "service_metrics_spike_enabled",            Settable, false,                                                     None)                                      \
  X(TagCounterEnabled,                      bool,         Bool,             "tag_counter_enabled",                      Settable, true,                                                      Gated(IfEnabled))                          \
  X(TagCountInterval,                       int32_t,      Int,              "tag_counter_interval",                     Settable, 5000,                                                      None)                                      \
  X(TelegrafEnabled,                        bool,         Bool,             "telegraf_enabled",                         HostOnly, false,                                                     None)                                      \
  X(TelegrafPrefix,                         std::string,  Text,             "telegraf_prefix",                          Settable, "Telegraf.",                                               None)                                      \
  X(TelegrafMaxSize,                        int32_t,      Int,              "telegraf_max_size",                        Settable, 500,                                                       None)                                      \
  X(TelegrafTcpPort,                        int32_t,      Int,              "telegraf_tcp_port",                        HostOnly, 6600,                                                      None)                                      \
  X(TelegrafTcpSoTimeout,                   int32_t,      Int,              "telegraf_tcp_so_timeout",                  Settable, 60000,                                                     None)                                      \
  X(BizExceptions,                          IntSetRef,    HashCodeSet(","), "biz_exceptions",                           Settable, "",                                                        None)                                      \
  X(EnableBizExceptions_,                   bool,         Derived,          nullptr,                                    HostOnly, false,                                                     After(DeriveEnableBizExceptions))          \
  X(IgnoreExceptions,                       IntSetRef,    HashCodeSet(","), "ignore_exceptions",                        Settable, "",                                                        None)                                      \
  X(EnableIgnoreExceptions_,                bool,         Derived,          nullptr,                                    HostOnly, false,                                                     After(DeriveEnableIgnoreExceptions))       \
  X(TraceIgnoreUrlSet,                      IntSetRef,    HashSet,          "trace_ignore_url_set",                     Settable, "",                                                        None)                                      \
  X(TraceIgnoreUrlPrefix,                   std::string,  Text,             "trace_ignore_url_prefix",                  Settable, "",                                                        None)                                      \
  X(IsTraceIgnoreUrlPrefix,                 bool,         Derived,          nullptr,                                    HostOnly, false,                                                     After(DeriveIsTraceIgnoreUrlPrefix))       \
  X(HitMapVerEventEnabled,                  bool,         Bool,             "hitmap_ver_event_enabled",                 Settable, false,                                                     None)                                      \
  X(HitMapVerEventErrorOnly,                bool,         Bool,             "hitmap_ver_event_error_only",              Settable, false,                                                     None)                                      \
  X(HitMapVerEventDuration,                 int32_t,      Int,              "hitmap_ver_event_duration",                Settable, 30000,                                                     None)                                      \
  X(HitMapVerEventWarningPercent,           int32_t,      Int,              "hitmap_ver_event_warn_percent",            Settable, 70,                                                        After(ClampHitMapWarningPercent))          \
  X(HitMapVerEventFatalPercent,             int32_t,      Int,              "hitmap_ver_event_fatal_percent",           Settable, 90,                                                        After(ClampHitMapFatalPercent))            \
  X(HitMapVerEventInterval,                 int32_t,      Int,              "hitmap_ver_event_interval",                Settable, 300000,                                                    None)                                      \
  X(HitMapHorizEventEnabled,                bool,         Bool,             "hitmap_horiz_event_enabled",               Settable, false,                                                     None)                                      \
  X(HitMapHorizEventErrorOnly,              bool,         Bool,             "hitmap_horiz_event_error_only",            Settable, false,                                                     None)                                      \
  X(HitMapHorizEventBasetime,               int32_t,      Int,              "hitmap_hoirz_event_basetime",              Settable, 10000,                                                     None)                                      \
  X(HitMapHorizEventDuration,               int32_t,      Int,              "hitmap_horiz_event_duration",              Settable, 30000,                                                     None)                                      \
  X(HitMapHorizEventInterval,               int32_t,      Int,              "hitmap_horiz_event_interval",              Settable, 300000,                                                    After(SwitchOffPartnerMeters))             \
  X(PProfEnabled,                           bool,         Bool,             "pprof_enabled",                            HostOnly, false,                                                     None)                                      \
  X(PProfCpuEnabled,                        bool,         Bool,             "pprof_cpu_enabled",                        HostOnly, false,                                                     None)                                      \
  X(PProfHttpEnabled,                       bool,         Bool,             "pprof_http_enabled",                       HostOnly, false,                                                     None)                                      \
  X(PProfHttpAddress,                       std::string,  Text,             "pprof_http_address",                       HostOnly, "localhost:6600",                                          None)                                      \
  X(PProfInterval,                          int32_t,      Int,              "pprof_interval",                           HostOnly, 30000,                                                     None)                                      \
  X(PprofHttpRemoteAllowed,                 bool,         Bool,             "pprof_http_remote_allowed",                HostOnly, false,                                                     None)                                      \
  X(WmiEnabled,                             bool,         Bool,             "wmi.enabled",                              Settable, true,                                                      None)                                      \
  X(NativeAPIEnabled,                       bool,         Bool,             "native_api.enabled",                       Settable, false,                                                     None)                                      \
  X(ProcessFallback,                        bool,         Bool,             "processfallback",                          Settable, false,                                                     None)                                      \
  X(ActiveStatEnabled,                      bool,         Bool,             "active_stat_enabled",                      Settable, true,                                                      None)                                      \
  X(ActiveStatLogEnabled,                   bool,         Bool,             "active_stat_log_enabled",                  Settable, false,                                                     None)                                      \
  X(ActiveStatsResetDuration,               Millis,       Int,              "active_stat_reset_duration",               Settable, 100,                                                       None)                                      \
  X(ActiveStatResetInterval,                int32_t,      Int,              "active_stat_reset_interval",               Settable, 3600,                                                      None)                                      \
  X(ActiveStatResetIntervalByActiveTxCount, int32_t,      Int,              "active_stat_reset_interval_atc",           Settable, 1800,                                                      None)                                      \
  X(ActiveStatResetRateByActiveTxCount,     int32_t,      Int,              "active_stat_reset_rate_atc",               Settable, 150,                                                       None)                                      \
  X(ShmEnabled,                             bool,         Bool,             "shm_enabled",                              Settable, true,                                                      None)                                      \
  X(ShmKey,                                 int64_t,      Long,             "shm_key",                                  HostOnly, 6600,                                                      None)                                      \
  X(ShmSendMetricsEnabled,                  bool,         Bool,             "shm_send_metrics_enabled",                 Settable, false,                                                     None)                                      \
  X(ShmTxCounterEnabled,                    bool,         Bool,             "shm_tx_counter_enabled",                   Settable, false,                                                     None)                                      \
  X(ShmMode,                                std::string,  Text,             "shm_mode",                                 HostOnly, "0660",                                                    None)                                      \
  X(ShmGroup,                               std::string,  Text,             "shm_group",                                HostOnly, "",                                                        None)                                      \
  X(MasterAgentHost,                        std::string,  Text,             "master_agent_host",                        HostOnly, "tarvek-master-agent.tarvek-monitoring.svc.cluster.local", None)                                      \
  X(MasterAgentPort,                        uint16_t,     Long,             "master_agent_port",                        HostOnly, 6600,                                                      None)                                      \
  X(CorrectionFactorCpu,                    float,        Float,            "correction_factor_cpu",                    Settable, 1.0F,                                                      None)                                      \
  X(CorrectionFactorPCpu,                   float,        Float,            "correction_factor_pcpu",                   Settable, 1.0F,                                                      None)                                      \
  X(LogCoolTime,                            Seconds,      Int,              "log.cooltime",                             Settable, 180,                                                       None)                                      \
  X(PerfCounterEnabled,                     bool,         Bool,             "perfcounter.enabled",                      Settable, false,                                                     None)                                      \
  X(PerformanceCounterInterval,             int32_t,      Int,              "perfcounter.interval",                     Settable, 10,                                                        None)                                      \
  X(PerfCounterJsonPath,                    std::string,  Text,             "perfcounter_jason_path",                   HostOnly, ByType(PerfCounterJsonPathDefault),                        None)                                      \
  X(ServerProcessFDCheck,                   bool,         Bool,             "process.fdcheck",                          Settable, false,                                                     None)                                      \
  X(ApdexTime,                              int32_t,      Int,              "apdex_time",                               Settable, 1200,                                                      None)                                      \
  X(ApdexTime4T,                            int32_t,      Derived,          nullptr,                                    HostOnly, 0,                                                         After(DeriveApdexTime4T))                  \
  X(UnixSocketEnabled,                      bool,         Bool,             "unix_socket_enabled",                      HostOnly, false,                                                     None)                                      \
  X(UnixSocket,                             std::string,  Text,             "unix_socket",                              HostOnly, "tarvek.sock",                                             None)                                      \
  X(UnixSocketGroup,                        std::string,  Text,             "unix_socket_group",                        HostOnly, "",                                                        None)                                      \
  X(ActiveStackCount,                       int32_t,      Int,              "active_stack_count",                       Settable, 50,                                                        None)                                      \
  X(DebugTcpSendEnabled,                    bool,         Bool,             "debug_tcpsend_enabled",                    Settable, false,                                                     None)                                      \
  X(DebugTcpSendTimeSyncEnabled,            bool,         Bool,             "debug_tcpsend_timesync_enabled",           Settable, false,                                                     None)                                      \
  X(DebugTcpSendPacks,                      StringSetRef, StringSetOf,      "debug_tcpsend_packs",                      Settable, "CounterPack1",                                            None)                                      \
  X(DebugTcpReadEnabled,                    bool,         Bool,             "debug_tcpread_enabled",                    Settable, false,                                                     None)                                      \
  X(DebugCounterEnabled,                    bool,         Bool,             "debug_counter_enabled",                    Settable, false,                                                     None)                                      \
  X(DebugControlEnabled,                    bool,         Bool,             "debug_control_enabled",                    Settable, false,                                                     None)                                      \
  X(DebugUdpEnabled,                        bool,         Bool,             "debug_udp_enabled",                        Settable, false,                                                     None)                                      \
  X(DebugShmEnabled,                        bool,         Bool,             "debug_shm_enabled",                        Settable, false,                                                     None)                                      \
  X(DebugTxCounterEnabled,                  bool,         Bool,             "debug_tx_counter_enabled",                 Settable, false,                                                     None)                                      \
  X(DebugGCPercentLast,                     int32_t,      Derived,          nullptr,                                    HostOnly, 0,                                                         None)                                      \
  X(DebugGCPercent,                         int32_t,      Int,              "debug_gc_percent",                         Settable, 200,                                                       After(ApplyDebugGcPercent))                \
  X(NvidiasmiEnabled,                       bool,         Bool,             "nvidiasmi_enabled",                        Settable, false,                                                     None)                                      \
  X(PidLockEnabled,                         bool,         Bool,             "pidlock_enabled",                          Settable, false,                                                     None)                                      \
  X(CloudMetadataUrl,                       std::string,  Text,             "cloud_metadata_url",                       HostOnly, "http://169.254.169.254:80",                               None)                                      \
  X(IgnoreHttpMethod,                       TextList,     ListDef(","),     "ignore_http_method",                       Settable, "PATCH, OPTIONS, HEAD, TRACE",                             None)                                      \
  X(MeteringUseLinuxUUIDEnabled,            bool,         Bool,             "metering_use_linux_uuid_enabled",          Settable, false,                                                     None)                                      \
  X(AppContextEnabled,                      bool,         Bool,             "app_context_enabled",                      Settable, false,                                                     None)                                      \
  X(AppContextParser,                       std::string,  Text,             "app_context_parser",                       Settable, "default",                                                 None)                                      \
  X(AppContextParserReset,                  int32_t,      Int,              "app_context_parser_reset",                 Settable, 0,                                                         None)                                      \
  X(AppContextPathDepth,                    int32_t,      Int,              "app_context_path_depth",                   Settable, 1,                                                         None)                                      \
  X(AppContextPathSet,                      std::string,  Text,             "app_context_path_set",                     Settable, "",                                                        None)

// StatEnabled has to stay above the seven rows gated by IfStatEnabled, since a gate can rely only
// on what the pass has already filled in. The gates chain: when IfEnabled fails, StatEnabled is
// zero without its key being read, and a gate that tests it then zeroes its rows too, even if the
// file says "stat_zip_enabled=true". The stat_ipurl, stat_txstatus and stat_txgw switches and the
// count limits have no gate and keep what was read. Each row but the last needs its trailing
// backslash, and a "//" comment inside the list would swallow the rows after it.
#define TARVEK_CONF_STAT_KEYS(X)                                                                             \
  X(StatEnabled,           bool,    Bool, "stat_enabled",             Settable, true,  Gated(IfEnabled))     \
  X(StatZipEnabled,        bool,    Bool, "stat_zip_enabled",         Settable, true,  Gated(IfStatEnabled)) \
  X(Stat1MEnabled,         bool,    Bool, "stat_1m_enabled",          Settable, false, Gated(IfStatEnabled)) \
  X(StatIpEnabled,         bool,    Bool, "stat_ip_enabled",          Settable, true,  Gated(IfStatEnabled)) \
  X(StatIPURLEnabled,      bool,    Bool, "stat_ipurl_enabled",       Settable, false, None)                 \
  X(StatIPURLMaxCount,     int32_t, Int,  "stat_ipurl_max_count",     Settable, 10000, None)                 \
  X(StatDomainEnabled,     bool,    Bool, "stat_domain_enabled",      Settable, true,  Gated(IfStatEnabled)) \
  X(StatDomainMaxCount,    int32_t, Int,  "stat_domain_max_count",    Settable, 7000,  None)                 \
  X(StatMtraceEnabled,     bool,    Bool, "stat_mtrace_enabled",      Settable, false, Gated(IfStatEnabled)) \
  X(StatMtraceMaxCount,    int32_t, Int,  "stat_mtrace_max_count",    Settable, 7000,  None)                 \
  X(StatLoginEnabled,      bool,    Bool, "stat_login_enabled",       Settable, false, Gated(IfStatEnabled)) \
  X(StatLoginMaxCount,     int32_t, Int,  "stat_login_max_count",     Settable, 7000,  None)                 \
  X(StatRefererEnabled,    bool,    Bool, "stat_referer_enabled",     Settable, false, Gated(IfStatEnabled)) \
  X(StatRefererMaxCount,   int32_t, Int,  "stat_referer_max_count",   Settable, 7000,  None)                 \
  X(StatRefererFormat,     int32_t, Int,  "stat_referer_format",      Settable, 0,     None)                 \
  X(StatTxMaxCount,        int32_t, Int,  "stat_tx_max_count",        Settable, 5000,  None)                 \
  X(StatSqlMaxCount,       int32_t, Int,  "stat_sql_max_count",       Settable, 5000,  None)                 \
  X(StatHttpcMaxCount,     int32_t, Int,  "stat_httpc_max_count",     Settable, 5000,  None)                 \
  X(StatErrorMaxCount,     int32_t, Int,  "stat_error_max_count",     Settable, 1000,  None)                 \
  X(StatUseragentMaxCount, int32_t, Int,  "stat_useragent_max_count", Settable, 500,   None)                 \
  X(TxStatusMeterEnabled,  bool,    Bool, "tx_status_meter_enabled",  Settable, true,  None)                 \
  X(StatTxStatusEnabled,   bool,    Bool, "stat_txstatus_enabled",    Settable, true,  None)                 \
  X(StatTxStatusMaxCount,  int32_t, Int,  "stat_txstatus_max_count",  Settable, 10000, None)                 \
  X(TxGatewayMeterEnabled, bool,    Bool, "tx_gw_meter_enabled",      Settable, false, None)                 \
  X(StatTxGatewayEnabled,  bool,    Bool, "stat_txgw_enabled",        Settable, false, None)                 \
  X(StatTxGatewayMaxCount, int32_t, Int,  "stat_txgw_max_count",      Settable, 10000, None)

// No row here has a gate or an after-rule, so rows can be moved without changing a value. It also
// means that "enabled=false" zeroes none of these fields, and that a narrower switch does not
// follow its wider one: with "profile_file_enabled=false" and "profile_file_write_enabled=true"
// the record holds false and true as written. The dots belong to the key text; for type 4
// "ext.error_enabled" is looked up in the file as "tarvek.ext.error_enabled". The
// error_ignore_empty rows default to true except the one for Redis, so a default copied from a
// neighbouring group may not fit.
#define TARVEK_CONF_PHP_KEYS(X)                                                                                                      \
  X(ExtErrorEnabled,                    bool,         Bool,        "ext.error_enabled",                       Settable, true,  None) \
  X(ExtExceptionEnabled,                bool,         Bool,        "ext.exception_enabled",                   Settable, true,  None) \
  X(ProfileMethodEnabled,               bool,         Bool,        "profile_method_enabled",                  Settable, true,  None) \
  X(ProfileMethodStackEnabled,          bool,         Bool,        "profile_method_stack_enabled",            Settable, false, None) \
  X(ProfileMethodTime,                  int32_t,      Int,         "profile_method_time",                     Settable, 1000,  None) \
  X(ProfileInternalMethodEnabled,       bool,         Bool,        "profile_internal_method_enabled",         Settable, false, None) \
  X(ProfileInternalMethodParamEnabled,  bool,         Bool,        "profile_internal_method_param_enabled",   Settable, false, None) \
  X(ProfileInternalMethodTime,          int32_t,      Int,         "profile_internal_method_time",            Settable, 1000,  None) \
  X(ProfileCompileFileEnabled,          bool,         Bool,        "profile_compile_file_enabled",            Settable, false, None) \
  X(ProfileCompileFileBasetime,         int32_t,      Int,         "profile_compile_file_basetime",           Settable, 200,   None) \
  X(ProfileSessionEnabled,              bool,         Bool,        "profile_session_enabled",                 Settable, true,  None) \
  X(TraceDaemonEnabled,                 bool,         Bool,        "trace_daemon_enabled",                    Settable, false, None) \
  X(TraceDaemonUrls,                    StringSetRef, StringSetOf, "trace_daemon_urls",                       Settable, "",    None) \
  X(TraceCLIEnabled,                    bool,         Bool,        "trace_cli_enabled",                       Settable, true,  None) \
  X(ProfileCurlReturnEnabled,           bool,         Bool,        "profile_curl_return_enabled",             Settable, true,  None) \
  X(ProfileCurlErrorInfoEnabled,        bool,         Bool,        "profile_curl_error_info_enabled",         Settable, true,  None) \
  X(ProfileCurlErrorIgnoreEmpty,        bool,         Bool,        "profile_curl_error_ignore_empty",         Settable, true,  None) \
  X(ProfileMysqlReturnEnabled,          bool,         Bool,        "profile_mysql_return_enabled",            Settable, true,  None) \
  X(ProfileMysqlErrorInfoEnabled,       bool,         Bool,        "profile_mysql_error_info_enabled",        Settable, true,  None) \
  X(ProfileMysqlErrorIgnoreEmpty,       bool,         Bool,        "profile_mysql_error_ignore_empty",        Settable, true,  None) \
  X(ProfileMysqliReturnEnabled,         bool,         Bool,        "profile_mysqli_return_enabled",           Settable, true,  None) \
  X(ProfileMysqliErrorInfoEnabled,      bool,         Bool,        "profile_mysqli_error_info_enabled",       Settable, true,  None) \
  X(ProfileMysqliErrorIgnoreEmpty,      bool,         Bool,        "profile_mysqli_error_ignore_empty",       Settable, true,  None) \
  X(ProfilePDOReturnEnabled,            bool,         Bool,        "profile_pdo_return_enabled",              Settable, true,  None) \
  X(ProfilePDOErrorInfoEnabled,         bool,         Bool,        "profile_pdo_error_info_enabled",          Settable, true,  None) \
  X(ProfilePDOErrorIgnoreEmpty,         bool,         Bool,        "profile_pdo_error_ignore_empty",          Settable, true,  None) \
  X(ProfilePgsqlReturnEnabled,          bool,         Bool,        "profile_pgsql_return_enabled",            Settable, true,  None) \
  X(ProfilePgsqlErrorInfoEnabled,       bool,         Bool,        "profile_pgsql_error_info_enabled",        Settable, true,  None) \
  X(ProfilePgsqlErrorIgnoreEmpty,       bool,         Bool,        "profile_pgsql_error_ignore_empty",        Settable, true,  None) \
  X(ProfileOci8ReturnEnabled,           bool,         Bool,        "profile_oci8_return_enabled",             Settable, true,  None) \
  X(ProfileOci8ErrorInfoEnabled,        bool,         Bool,        "profile_oci8_error_info_enabled",         Settable, true,  None) \
  X(ProfileOci8ErrorIgnoreEmpty,        bool,         Bool,        "profile_oci8_error_ignore_empty",         Settable, true,  None) \
  X(ProfileMssqlReturnEnabled,          bool,         Bool,        "profile_mssql_return_enabled",            Settable, true,  None) \
  X(ProfileMssqlErrorInfoEnabled,       bool,         Bool,        "profile_mssql_error_info_enabled",        Settable, true,  None) \
  X(ProfileMssqlErrorIgnoreEmpty,       bool,         Bool,        "profile_mssql_error_ignore_empty",        Settable, true,  None) \
  X(ProfileSqlsrvReturnEnabled,         bool,         Bool,        "profile_sqlsrv_return_enabled",           Settable, true,  None) \
  X(ProfileSqlsrvErrorInfoEnabled,      bool,         Bool,        "profile_sqlsrv_error_info_enabled",       Settable, true,  None) \
  X(ProfileSqlsrvErrorIgnoreEmpty,      bool,         Bool,        "profile_sqlsrv_error_ignore_empty",       Settable, true,  None) \
  X(ProfileRedisReturnEnabled,          bool,         Bool,        "profile_redis_return_enabled",            Settable, true,  None) \
  X(ProfileRedisErrorInfoEnabled,       bool,         Bool,        "profile_redis_error_info_enabled",        Settable, true,  None) \
  X(ProfileRedisErrorIgnoreEmpty,       bool,         Bool,        "profile_redis_error_ignore_empty",        Settable, false, None) \
  X(ProfileCubridReturnEnabled,         bool,         Bool,        "profile_cubrid_return_enabled",           Settable, true,  None) \
  X(ProfileCubridErrorInfoEnabled,      bool,         Bool,        "profile_cubrid_error_info_enabled",       Settable, true,  None) \
  X(ProfileCubridErrorIgnoreEmpty,      bool,         Bool,        "profile_cubrid_error_ignore_empty",       Settable, true,  None) \
  X(ProfileOdbcReturnEnabled,           bool,         Bool,        "profile_odbc_return_enabled",             Settable, true,  None) \
  X(ProfileOdbcErrorInfoEnabled,        bool,         Bool,        "profile_odbc_error_info_enabled",         Settable, true,  None) \
  X(ProfileOdbcErrorIgnoreEmpty,        bool,         Bool,        "profile_odbc_error_ignore_empty",         Settable, true,  None) \
  X(ProfileFileEnabled,                 bool,         Bool,        "profile_file_enabled",                    Settable, true,  None) \
  X(ProfileFileReturnEnabled,           bool,         Bool,        "profile_file_return_enabled",             Settable, false, None) \
  X(ProfileFileWriteEnabled,            bool,         Bool,        "profile_file_write_enabled",              Settable, false, None) \
  X(ProfileFileWriteReturnEnabled,      bool,         Bool,        "profile_file_write_return_enabled",       Settable, false, None) \
  X(ProfileFileWriteRepeatCheckEnabled, bool,         Bool,        "profile_file_write_repeat_check_enabled", Settable, false, None) \
  X(ProfileFileReadEnabled,             bool,         Bool,        "profile_file_read_enabled",               Settable, false, None) \
  X(ProfileFileReadReturnEnabled,       bool,         Bool,        "profile_file_read_return_enabled",        Settable, false, None) \
  X(ProfileFileReadRepeatCheckEnabled,  bool,         Bool,        "profile_file_read_repeat_check_enabled",  Settable, false, None) \
  X(ExtTraceEnabled,                    bool,         Bool,        "ext.trace_enabled",                       Settable, true,  None) \
  X(ExtProfileEnabled,                  bool,         Bool,        "ext.profile_enabled",                     Settable, true,  None) \
  X(ExtProfileSqlEnabled,               bool,         Bool,        "ext.profile_sql_enabled",                 Settable, true,  None) \
  X(ExtProfileHttpcEnabled,             bool,         Bool,        "ext.profile_httpc_enabled",               Settable, true,  None) \
  X(ExtProfileSocketEnabled,            bool,         Bool,        "ext.profile_socket_enabled",              Settable, true,  None) \
  X(ExtActiveStackRespTimeEnabled,      bool,         Bool,        "ext.active_stack_resp_time_enabled",      Settable, true,  None) \
  X(ExtActiveStackClockEnabled,         bool,         Bool,        "ext.active_stack_clock_enabled",          Settable, true,  None) \
  X(ExtActiveStackShmTimeEnabled,       bool,         Bool,        "ext.active_stack_shm_time_enabled",       Settable, true,  None) \
  X(ExtActiveStackShmTimeInterval,      int32_t,      Int,         "ext.active_stack_shm_time_interval",      Settable, 200,   None) \
  X(ExtActiveStackExternalEnabled,      bool,         Bool,        "ext.active_stack_external_enabled",       Settable, true,  None) \
  X(ExtActiveStackInternalEnabled,      bool,         Bool,        "ext.active_stack_internal_enabled",       Settable, true,  None) \
  X(ExtActiveStackStartRespTime,        int32_t,      Int,         "ext.active_stack_start_resp_time",        Settable, 1000,  None) \
  X(ExtActiveStackInterval,             int32_t,      Int,         "ext.active_stack_interval",               Settable, 10000, None) \
  X(ExtActiveStackMaxCount,             int32_t,      Int,         "ext.active_stack_max_count",              Settable, 10000, None)

// The thirteen _counter_enabled_ rows are gated by IfEnabled and not by CounterEnabled, so
// "counter_enabled=false" does not zero them in this record. The gate looks at the main record,
// which is why that one must be applied before this list. CounterVersion is a one-byte field
// behind an Int reader: 255 fits, while 256 is refused and logged and gives the default 2 where a
// plain cast would give 0. The leading underscore of a key is part of its text; "counter_interval"
// without it does not set CountInterval. CounterTimeout passes through its clamp right after it is
// read, so later rows see the clamped value.
#define TARVEK_CONF_COUNTER_KEYS(X)                                                                                           \
  X(CounterEnabled,             bool,    Bool, "counter_enabled",                Settable, true,  Gated(IfEnabled))           \
  X(CounterVersion,             uint8_t, Int,  "counter_version",                Settable, 2,     None)                       \
  X(CounterTimeout,             int32_t, Int,  "counter_timeout",                Settable, 0,     After(ClampCounterTimeout)) \
  X(CounterLogEnabled,          bool,    Bool, "_counter_log_enabled",           Settable, false, None)                       \
  X(CounterEnabledTranx_,       bool,    Bool, "_counter_enabled_tranx",         Settable, true,  Gated(IfEnabled))           \
  X(CounterEnabledAct_,         bool,    Bool, "_counter_enabled_act",           Settable, true,  Gated(IfEnabled))           \
  X(CounterEnabledUser_,        bool,    Bool, "_counter_enabled_user",          Settable, true,  Gated(IfEnabled))           \
  X(CounterEnabledHttpc_,       bool,    Bool, "_counter_enabled_httpc",         Settable, true,  Gated(IfEnabled))           \
  X(CounterEnabledSql_,         bool,    Bool, "_counter_enabled_sql",           Settable, true,  Gated(IfEnabled))           \
  X(CounterEnabledAgentInfo_,   bool,    Bool, "_counter_enabled_agentinfo",     Settable, true,  Gated(IfEnabled))           \
  X(CounterEnabledHeap_,        bool,    Bool, "_counter_enabled_heap",          Settable, true,  Gated(IfEnabled))           \
  X(CounterEnabledProc_,        bool,    Bool, "_counter_enabled_proc",          Settable, true,  Gated(IfEnabled))           \
  X(CounterEnabledPackVer_,     bool,    Bool, "_counter_enabled_pack_ver",      Settable, true,  Gated(IfEnabled))           \
  X(CounterEnabledSysPerfKube_, bool,    Bool, "_counter_enabled_sys_perf_kube", Settable, true,  Gated(IfEnabled))           \
  X(CounterEnabledSysPerf_,     bool,    Bool, "_counter_enabled_sys_perf",      Settable, true,  Gated(IfEnabled))           \
  X(CounterEnabledActiveStats_, bool,    Bool, "_counter_enabled_act_stat",      Settable, true,  Gated(IfEnabled))           \
  X(CounterEnabledDBPool_,      bool,    Bool, "_counter_enabled_db_pool",       Settable, true,  Gated(IfEnabled))           \
  X(CountInterval,              int32_t, Int,  "_counter_interval",              Settable, 5000,  None)                       \
  X(CounterProcfdEnabled,       bool,    Bool, "counter_procfd_enabled",         Settable, false, None)                       \
  X(CounterNetstatEnabled,      bool,    Bool, "counter_netstat_enabled",        Settable, false, None)                       \
  X(ProcessPsutilEnabled,       bool,    Bool, "process_psutil_enabled",         Settable, false, None)                       \
  X(ProcessCacheReset,          int32_t, Int,  "process_cache_reset",            Settable, 0,     None)                       \
  X(CpuPsutilEnabled,           bool,    Bool, "cpu_psutil_enabled",             Settable, true,  None)

// Order matters around the two switches: LogSinkEnabled is read before WatchLogEnabled, whose
// after-rule runs with both known, and before LogSinkZipEnabled, which is zero with its key unread
// when IfLogSinkEnabled fails. The reader sets the range of a number: logsink_queue_max_bytes is
// Long and takes 4294967296, while logsink_queue_size is Int and refuses it. Its default 67108864
// is 64 * 1024 * 1024. The file list and the library path are HostOnly because they name paths.
// The "watchlog.<id>.file" keys have no row here, as their names vary; the control rules cover
// them apart from the table.
#define TARVEK_CONF_LOG_SINK_KEYS(X)                                                                                                \
  X(LogSinkFiles,           TextList,    List(","), "logsink.files",             HostOnly, "",       None)                          \
  X(LogSinkInterval,        int32_t,     Int,       "logsink_interval",          Settable, 1000,     None)                          \
  X(WatchLogCheckInterval,  int64_t,     Long,      "watchlog_check_interval",   Settable, 2000,     None)                          \
  X(WatchLogReadCount,      int32_t,     Int,       "watchlog_read_count",       Settable, 4,        After(RaiseWatchLogReadCount)) \
  X(WatchLogSendCount,      int32_t,     Int,       "watchlog_send_count",       Settable, 0,        None)                          \
  X(WatchLogBufferSize,     int32_t,     Int,       "watchlog_buffer_size",      Settable, 131072,   None)                          \
  X(WatchLogLineSize,       int32_t,     Int,       "watchlog_line_size",        Settable, 512,      None)                          \
  X(LogSinkEnabled,         bool,        Bool,      "logsink_enabled",           Settable, false,    None)                          \
  X(WatchLogEnabled,        bool,        Bool,      "watchlog_enabled",          Settable, false,    After(WatchLogWithLogSink))    \
  X(LogSinkQueueSize,       int32_t,     Int,       "logsink_queue_size",        Settable, 1000,     None)                          \
  X(LogSinkQueueMaxBytes,   int64_t,     Long,      "logsink_queue_max_bytes",   Settable, 67108864, None)                          \
  X(LogSinkLineSize,        int32_t,     Int,       "logsink_line_size",         Settable, 512,      None)                          \
  X(DebugLogSinkEnabled,    bool,        Bool,      "debug_logsink_enabled",     Settable, false,    None)                          \
  X(DebugLogSinkLineLimit,  int32_t,     Int,       "debug_logsink_line_limit",  Settable, 0,        None)                          \
  X(LogSinkZipEnabled,      bool,        Bool,      "logsink_zip_enabled",       Settable, true,     Gated(IfLogSinkEnabled))       \
  X(MaxBufferSize,          int32_t,     Int,       "max_buffer_size",           Settable, 65536,    None)                          \
  X(MaxWaitTime,            int32_t,     Int,       "max_wait_time",             Settable, 2000,     None)                          \
  X(LogSinkZipMinSize,      int32_t,     Int,       "logsink_zip_min_size",      Settable, 100,      None)                          \
  X(DebugLogSinkZipEnabled, bool,        Bool,      "debug_logsink_zip_enabled", Settable, false,    None)                          \
  X(LogSinkZipLibpath,      std::string, Text,      "logsink_zip_libpath",       HostOnly, "",       None)                          \
  X(TxIdTag,                std::string, Text,      "logsink_txidtag",           Settable, "",       None)                          \
  X(AppLogCategory,         std::string, Text,      "logsink_applogcategory",    Settable, "",       None)                          \
  X(AppLogPattern,          std::string, Text,      "logsink_applogpattern",     Settable, "",       None)                          \
  X(LogSendThreshold,       int32_t,     Int,       "logsink_sendthreshold",     Settable, 500,      None)                          \
  X(LogSinkStopInterval,    int64_t,     Long,      "logsink_stop_interval",     Settable, 1800000,  None)

// NetFailoverRetryCounterPackEnabled has neither a key nor a rule, so the pass carries its present
// value over and no line in the file can change it. It starts as false because a new record is
// zeroed; whatever sets it later does so outside the pass. Giving it a key would end that, since
// each pass would then overwrite the value with the key's text or its default. The two rows above
// it are plain switches, read afresh on each pass, and fall back to false once their line is
// removed from the file.
#define TARVEK_CONF_FAILOVER_KEYS(X)                                                                                  \
  X(NetFailoverRetrySendDataEnabled,    bool, Bool,    "net_failover_retry_send_data_enabled", Settable, false, None) \
  X(DebugTcpFailoverEnabled,            bool, Bool,    "debug_tcp_failover_enabled",           Settable, false, None) \
  X(NetFailoverRetryCounterPackEnabled, bool, Derived, nullptr,                                HostOnly, false, None)

// DebugCloseTcpFunc is not configuration but a callback registered from outside; as a derived row
// without a rule it is carried over, so applying the configuration again does not drop the
// registration. Its nullptr default is an empty std::function, and calling an empty one throws
// std::bad_function_call, so it has to be tested before use. The after-rule of DebugCloseTcp runs
// in each pass once the number is read, which makes reading this key an action and not just an
// assignment. With no line in the file the rule sees 0.
#define TARVEK_CONF_DEBUG_TEST_KEYS(X)                                                                        \
  X(DebugCloseTcp,     int32_t,     Int,     "debug_close_tcp", Settable, 0,       After(ActOnDebugCloseTcp)) \
  X(DebugCloseTcpFunc, CloseAction, Derived, nullptr,           HostOnly, nullptr, None)

// This record is expanded with WithApplyDefault, so a row added here also shows up in the listing
// of keys and default texts, and its default should read well as text. The two switches are zero
// with their keys unread when IfEnabled fails, whereas the interval and the timeout are read in
// either case and hold 5000 by default. A zero switch therefore does not prove that the file says
// false. The "go." in front belongs to the key and is not an application prefix: for type 21 the
// file key is "velkarune.go.counter_enabled".
#define TARVEK_CONF_GO_KEYS(X)                                                                      \
  X(GoSqlProfileEnabled, bool,    Bool, "go.sql_profile_enabled", Settable, true, Gated(IfEnabled)) \
  X(GoCounterEnabled,    bool,    Bool, "go.counter_enabled",     Settable, true, Gated(IfEnabled)) \
  X(GoCounterInterval,   int32_t, Int,  "go.counter_interval",    Settable, 5000, None)             \
  X(GoCounterTimeout,    int32_t, Int,  "go.counter_timeout",     Settable, 5000, None)

// GoGrpcProfileEnabled must come first, because IfGoGrpcProfileEnabled decides on the stream
// client, stream server and identify rows below it. The zero passes down: when IfEnabled fails the
// first switch is false, and a gate that tests it then leaves the three stream switches false
// without reading their keys. The two method lists are ungated and stay filled even then. Their
// default "" gives an empty list, not a list with one empty name. GoGrpcProfileStreamRate has a
// null key and no rule, so it is carried over, and an expansion that handles key texts must allow
// for nullptr.
#define TARVEK_CONF_GO_GRPC_KEYS(X)                                                                                                                 \
  X(GoGrpcProfileEnabled,             bool,     Bool,      "go.grpc_profile_enabled",               Settable, true,  Gated(IfEnabled))              \
  X(GoGrpcProfileStreamClientEnabled, bool,     Bool,      "go.grpc_profile_stream_client_enabled", Settable, true,  Gated(IfGoGrpcProfileEnabled)) \
  X(GoGrpcProfileStreamServerEnabled, bool,     Bool,      "go.grpc_profile_stream_server_enabled", Settable, true,  Gated(IfGoGrpcProfileEnabled)) \
  X(GoGrpcProfileIgnoreMethod,        TextList, List(","), "go.grpc_profile_ignore_method",         Settable, "",    None)                          \
  X(GoGrpcProfileStreamMethod,        TextList, List(","), "go.grpc_profile_stream_method",         Settable, "",    None)                          \
  X(GoGrpcProfileStreamIdentify,      bool,     Bool,      "go.grpc_profile_stream_identify",       Settable, false, Gated(IfGoGrpcProfileEnabled)) \
  X(GoGrpcProfileStreamRate,          int32_t,  Derived,   nullptr,                                 HostOnly, 0,     None)

// The rows are independent of each other: turning profile_missing_txid_enabled off leaves the
// maximum time and the interval as read, so a consumer has to test the switch itself. Nor does
// "enabled=false" in the main record zero anything here, as there is no gate. The two times use
// the Long reader on 64-bit fields and so accept values above 2147483647; no after-rule clamps
// them, which lets zero and negative numbers through to the code that uses them. A malformed text
// such as "30s" is refused and logged, and the default is taken.
#define TARVEK_CONF_PROFILE_KEYS(X)                                                                             \
  X(ProfileMissingTxidEnabled,      bool,    Bool, "profile_missing_txid_enabled",       Settable, true,  None) \
  X(ProfileMissingTxidMaxTime,      int64_t, Long, "profile_missing_txid_max_time",      Settable, 30000, None) \
  X(ProfileMissingTxidInterval,     int64_t, Long, "profile_missing_txid_interval",      Settable, 10000, None) \
  X(ProfileMissingTxidLogEnabled,   bool,    Bool, "profile_missing_txid_log_enabled",   Settable, false, None) \
  X(DebugProfileMissingTxidEnabled, bool,    Bool, "debug_profile_missing_txid_enabled", Settable, false, None)

// The keys lack an "r": "fowarder_enabled" is what the file must hold, and a line
// "forwarder_enabled=true" is simply never looked up. Three defaults come from ByType functions
// that see the record built so far, so the main record with its application type must already be
// filled in. net_ipc_port is one of the keys with an alias variable: TARVEK_NET_IPC_PORT counts
// when the file has no such line, or before the file when use_env_first is on. Just the debug
// switch is open to control requests, since the other rows open or direct a connection.
#define TARVEK_CONF_FORWARDER_KEYS(X)                                                                                  \
  X(ForwarderEnabled,        bool,        Bool, "fowarder_enabled",         HostOnly, ByType(ForwarderDefault),  None) \
  X(NetIPCHost,              std::string, Text, "net_ipc_host",             HostOnly, ByType(NetIpcHostDefault), None) \
  X(NetIPCPort,              int32_t,     Int,  "net_ipc_port",             HostOnly, ByType(NetIpcPortDefault), None) \
  X(DebugForwarderEnabled,   bool,        Bool, "debug_fowarder_enabled",   Settable, false,                     None) \
  X(ForwarderAllowedTargets, std::string, Text, "fowarder_allowed_targets", HostOnly, "",                        None)

// The four profile_step_ keys are also read by the main record, into 32-bit fields with the same
// defaults 800, 1000, 1024 and 100; change a default in both lists or the records disagree. Each
// record clamps its own copy, on the last of the four rows, when the other three are known.
// DeriveCollectingMode likewise follows the circular, large and split switches. An Int reader
// limits even a 64-bit field to 32 bits, so 3000000000 is refused for profile_zip_max_buffer_size.
// The derived rows after StatusIgnore have no rule and are carried over; their set pointers are
// null in a new record.
#define TARVEK_CONF_TRACE_KEYS(X)                                                                                                                      \
  X(TraceZipEnabled,                 bool,         Bool,          "profile_zip_enabled",             Settable, true,    None)                          \
  X(TraceZipQueueSize,               int64_t,      Int,           "profile_zip_queue_size",          Settable, 1000,    None)                          \
  X(TraceZipMaxWaitTime,             int64_t,      Int,           "profile_zip_max_wait_time",       Settable, 1000,    None)                          \
  X(TraceZipMaxWait2Time,            int64_t,      Int,           "profile_zip_max_wait2_time",      Settable, 5000,    None)                          \
  X(TraceZipMaxBufferSize,           int64_t,      Int,           "profile_zip_max_buffer_size",     Settable, 1048576, None)                          \
  X(TraceZipMinSize,                 int64_t,      Int,           "profile_zip_min_size",            Settable, 100,     None)                          \
  X(TraceTxSplitQueueSize,           int64_t,      Int,           "trace_txsplit_queue_size",        Settable, 1000,    None)                          \
  X(TraceStepNormalCount,            int64_t,      Int,           "profile_step_normal_count",       Settable, 800,     None)                          \
  X(TraceStepHeavyCount,             int64_t,      Int,           "profile_step_heavy_count",        Settable, 1000,    None)                          \
  X(TraceStepMaxCount,               int64_t,      Int,           "profile_step_max_count",          Settable, 1024,    None)                          \
  X(TraceStepHeavyTime,              int64_t,      Int,           "profile_step_heavy_time",         Settable, 100,     After(ClampTraceSteps))        \
  X(DebugTraceZipEnabled,            bool,         Bool,          "debug_profile_zip_enabled",       Settable, false,   None)                          \
  X(DebugTraceZipInterval,           int64_t,      Int,           "debug_profile_zip_interval",      Settable, 5000,    None)                          \
  X(CircularProfileEnabled,          bool,         Bool,          "circular_profile_enabled",        Settable, false,   None)                          \
  X(LargeProfileEnabled,             bool,         Bool,          "large_profile_enabled",           Settable, false,   None)                          \
  X(SplitProfileEnabled,             bool,         Bool,          "split_profile_enabled",           Settable, false,   None)                          \
  X(InternalTraceCollectingMode,     int64_t,      Derived,       nullptr,                           HostOnly, 0,       After(DeriveCollectingMode))   \
  X(TxTextTxnameEnabled,             bool,         Bool,          "txtext_txname_enabled",           Settable, true,    None)                          \
  X(TxTextErrorEnabled,              bool,         Bool,          "txtext_error_enabled",            Settable, true,    None)                          \
  X(TxTextErrorLength,               int64_t,      Int,           "txtext_error_length",             Settable, 128,     After(CheckTxTextErrorLength)) \
  X(TraceStatusErrorEnable,          bool,         Bool,          "transaction_status_error_enable", Settable, false,   None)                          \
  X(StatusIgnore,                    IntSetRef,    IntSetOf(","), "status_ignore",                   Settable, "",      None)                          \
  X(TraceStatusErrorMode,            int32_t,      Derived,       nullptr,                           HostOnly, 0,       None)                          \
  X(StatusIgnoreSet,                 StringSetRef, Derived,       nullptr,                           HostOnly, "",      None)                          \
  X(StatusAlertIgnore,               IntSetRef,    Derived,       nullptr,                           HostOnly, "",      None)                          \
  X(StatusAlertIgnoreSet,            StringSetRef, Derived,       nullptr,                           HostOnly, "",      None)                          \
  X(HttpStatusErrorEnabled,          bool,         Derived,       nullptr,                           HostOnly, false,   None)                          \
  X(HttpStatusErrorMode,             int32_t,      Derived,       nullptr,                           HostOnly, 0,       None)                          \
  X(HttpcStatusIgnore,               IntSetRef,    Derived,       nullptr,                           HostOnly, "",      None)                          \
  X(HttpcStatusAlertIgnore,          IntSetRef,    Derived,       nullptr,                           HostOnly, "",      None)                          \
  X(HttpcStatusURLIgnoreSet,         StringSetRef, Derived,       nullptr,                           HostOnly, "",      None)                          \
  X(HasHttpcStatusURLIgnoreSet,      bool,         Derived,       nullptr,                           HostOnly, false,   None)                          \
  X(HttpcStatusURLAlertIgnoreSet,    StringSetRef, Derived,       nullptr,                           HostOnly, "",      None)                          \
  X(HasHttpcStatusURLAlertIgnoreSet, bool,         Derived,       nullptr,                           HostOnly, false,   None)                          \
  X(HttpcStatusHostIgnoreSet,        StringSetRef, Derived,       nullptr,                           HostOnly, "",      None)                          \
  X(HasHttpcStatusHostIgnoreSet,     bool,         Derived,       nullptr,                           HostOnly, false,   None)

// The gRPC and HTTP server switches stand above the trace, metric and log rows because the gates
// of those rows look at them. With ListDef an empty line does not clear a list:
// "otel_attr_sql_keys=" gives the default names again, while a lone "," is not empty, yields no
// pieces and so gives an empty list. Pieces are trimmed, so the blank after "tyk.api.path" does no
// harm. The gRPC port default is ByPass since it needs the key reader itself, not just the record.
// Of the size limits, 4194304 is 4 MiB and 268435456 is 256 MiB.
#define TARVEK_CONF_OTEL_KEYS(X)                                                                                                                                                                                               \
  X(OtelGrpcServerEnabled,                 bool,        Bool,         "otel_grpc_server_enabled",                      HostOnly, ByType(OtelServerDefault),                                           Gated(IfEnabled))        \
  X(OtelGrpcServerPort,                    int32_t,     Int,          "otel_grpc_server_port",                         HostOnly, ByPass(OtelGrpcServerPortDefault),                                   None)                    \
  X(OtelGrpcServerGzipEnabled,             bool,        Bool,         "otel_grpc_server_gzip_enabled",                 Settable, true,                                                                None)                    \
  X(OtelGrpcServerListenHost,              std::string, Text,         "otel_grpc_server_listen_host",                  HostOnly, "127.0.0.1",                                                         None)                    \
  X(OtelGrpcServerMaxMessageSize,          int32_t,     Int,          "otel_grpc_server_max_message_size",             Settable, 4194304,                                                             None)                    \
  X(OtelHttpServerEnabled,                 bool,        Bool,         "otel_http_server_enabled",                      HostOnly, ByType(OtelServerDefault),                                           Gated(IfEnabled))        \
  X(OtelHttpServerPort,                    int32_t,     Int,          "otel_http_server_port",                         HostOnly, ByType(OtelHttpServerPortDefault),                                   None)                    \
  X(OtelHttpServerGzipEnabled,             bool,        Bool,         "otel_http_server_gzip_enabled",                 Settable, true,                                                                None)                    \
  X(OtelTraceServerEnabled,                bool,        Bool,         "otel_trace_server_enabled",                     Settable, true,                                                                Gated(IfOtelAnyServer))  \
  X(OtelMetricServerEnabled,               bool,        Bool,         "otel_metric_server_enabled",                    Settable, false,                                                               Gated(IfOtelGrpcServer)) \
  X(OtelLogServerEnabled,                  bool,        Bool,         "otel_log_server_enabled",                       Settable, false,                                                               Gated(IfOtelGrpcServer)) \
  X(OtelTraceQueueSize,                    int32_t,     Int,          "otel_trace_queue_size",                         Settable, 5000,                                                                None)                    \
  X(OtelMetricQueueSize,                   int32_t,     Int,          "otel_metric_queue_size",                        Settable, 5000,                                                                None)                    \
  X(OtelLogQueueSize,                      int32_t,     Int,          "otel_log_queue_size",                           Settable, 5000,                                                                None)                    \
  X(OtelSpanCollectorMax,                  int32_t,     Int,          "otel_span_collector_max",                       Settable, 100000,                                                              None)                    \
  X(OtelQueueMaxBytes,                     int64_t,     Long,         "otel_queue_max_bytes",                          Settable, 67108864,                                                            None)                    \
  X(OtelSpanCollectorMaxBytes,             int64_t,     Long,         "otel_span_collector_max_bytes",                 Settable, 268435456,                                                           None)                    \
  X(OtelAttrDBConKeys,                     TextList,    ListDef(","), "otel_attr_dbcon_keys",                          Settable, "sql.system, db.connection_string, db.system",                       None)                    \
  X(OtelAttrSqlKeys,                       TextList,    ListDef(","), "otel_attr_sql_keys",                            Settable, "db.statement, sql.query",                                           None)                    \
  X(OtelAttrHttpcKeys,                     TextList,    ListDef(","), "otel_attr_httpc_keys",                          Settable, "url.full, http.url, http.target, dns.record.domain, net.peer.name", None)                    \
  X(OtelAttrHttpcPortKeys,                 TextList,    ListDef(","), "otel_attr_httpc_port_keys",                     Settable, "net.peer.port, dns.record.port",                                    None)                    \
  X(OtelAttrTxUrlKeys,                     TextList,    ListDef(","), "otel_attr_tx_url_keys",                         Settable, "http.url, url.path",                                                None)                    \
  X(OtelAttrTxPathKeys,                    TextList,    ListDef(","), "otel_attr_tx_path_keys",                        Settable, "http.route, http.target, tyk.api.path ",                            None)                    \
  X(OtelAttrTxHostKeys,                    TextList,    ListDef(","), "otel_attr_tx_host_keys",                        Settable, "http.host",                                                         None)                    \
  X(OtelAttrTxMethodKeys,                  TextList,    ListDef(","), "otel_attr_tx_method_keys",                      Settable, "http.method, http.request.method",                                  None)                    \
  X(OtelAttrTxStatusKeys,                  TextList,    ListDef(","), "otel_attr_tx_status_keys",                      Settable, "http.status_code, http.response.status_code",                       None)                    \
  X(OtelAttrTxUAKeys,                      TextList,    ListDef(","), "otel_attr_tx_useragent_keys",                   Settable, "http.user_agent",                                                   None)                    \
  X(OtelAttrTxCIPKeys,                     TextList,    ListDef(","), "otel_attr_tx_clientip_keys",                    Settable, "net.peer.ip,net.socket.peer.addr",                                  None)                    \
  X(OtelAttrTxRfKeys,                      TextList,    ListDef(","), "otel_attr_tx_referer_keys",                     Settable, "",                                                                  None)                    \
  X(OtelAttrErrorKeys,                     TextList,    ListDef(","), "otel_attr_error_keys",                          Settable, "error, error.type",                                                 None)                    \
  X(OtelEventsErrorKeys,                   TextList,    ListDef(","), "otel_events_exception_keys",                    Settable, "exception.type",                                                    None)                    \
  X(OtelEventsErrorMessageKeys,            TextList,    ListDef(","), "otel_events_error_message_keys",                Settable, "exception.message",                                                 None)                    \
  X(OtelEventsErrorStackKeys,              TextList,    ListDef(","), "otel_events_error_stack_keys",                  Settable, "exception.stacktrace",                                              None)                    \
  X(OtelEventsErrorEscKeys,                TextList,    ListDef(","), "otel_events_error_esc_keys",                    Settable, "exception.escaped",                                                 None)                    \
  X(OtelTxPathSetByNameEnabled,            bool,        Bool,         "otel_tx_path_setby_name_enabled",               Settable, false,                                                               None)                    \
  X(OtelTxRootSpanEnabled,                 bool,        Bool,         "otel_tx_root_span_enabled",                     Settable, true,                                                                None)                    \
  X(OtelTxProcessServerSpanInOrderEnabled, bool,        Bool,         "otel_tx_process_server_span_in_order_enabled",  Settable, false,                                                               None)                    \
  X(OtelMtraceStepIDByTraceEnabled,        bool,        Bool,         "otel_mtrace_stepid_setby_trace_spanid_enabled", Settable, false,                                                               None)                    \
  X(OtelVirtualHttpcEnabled,               bool,        Bool,         "otel_virtual_httpc_enabled",                    Settable, false,                                                               None)                    \
  X(OtelVirtualHttpcName,                  std::string, Text,         "otel_virtual_httpc_name",                       Settable, "external http call",                                                None)                    \
  X(OtelReplaceTxRespTimeEnabled,          bool,        Bool,         "otel_replace_tx_resp_time_enabled",             Settable, false,                                                               None)                    \
  X(OtelAttrReplaceTxRespTimeKeys,         TextList,    ListDef(","), "otel_attr_replace_tx_resp_time_keys",           Settable, "duration.kong",                                                     None)                    \
  X(OtelGatewayEnabled,                    bool,        Bool,         "otel_gateway_enabled",                          Settable, false,                                                               None)                    \
  X(OtelAttrTxGWTimeKeys,                  TextList,    ListDef(","), "otel_attr_tx_gw_time_keys",                     Settable, "duration.kong",                                                     None)                    \
  X(OtelAttrTxAPITimeKeys,                 TextList,    ListDef(","), "otel_attr_tx_api_time_keys",                    Settable, "duration.proxy",                                                    None)                    \
  X(OtelF2OEnabled,                        bool,        Bool,         "otel_f2o_enabled",                              Settable, false,                                                               After(ForceF2O))         \
  X(OtelMetricOpenMxEnabled,               bool,        Bool,         "otel_metric_openmx_enabled",                    Settable, true,                                                                None)                    \
  X(OtelAttrToMessageMaxLength,            int32_t,     Int,          "otel_attr_to_message_max_length",               Settable, 1048576,                                                             None)                    \
  X(OtelAttrValueMaxLength,                int32_t,     Int,          "otel_attr_value_max_length",                    Settable, 16384,                                                               None)                    \
  X(OtelPrintSpanIDToNameEnabled,          bool,        Bool,         "otel_print_spanid_to_name_enabled",             Settable, false,                                                               None)                    \
  X(DebugOtelGrpcServerEnabled,            bool,        Bool,         "debug_otel_grpc_server_enabled",                Settable, false,                                                               None)                    \
  X(DebugOtelRequestLogEnabled,            bool,        Bool,         "debug_otel_request_log_enabled",                Settable, false,                                                               None)                    \
  X(DebugOtelRequestLogInterval,           int32_t,     Int,          "debug_otel_request_log_interval",               Settable, 300000,                                                              None)

// Two after-rules sit on rows that seem unrelated because of what follows them.
// RereadOssEnabledForLog runs once OSSReadConfigFileMax is read, directly before the gate of
// OSSLogEnabled, and RereadOssEnabledForSbom runs after OSSLogCommandInfo, directly before the
// gate of OSSSbomEnabled. Putting a row between, or moving one of the pair, changes what the gate
// sees. The whole list is HostOnly, since it decides which process is started and with which
// command and files; a new row belongs in the same column. The two name fields at the end have no
// key and are carried over from pass to pass.
#define TARVEK_CONF_OSS_KEYS(X)                                                                                                                 \
  X(OSSEnabled,            bool,        Bool,    "oss_enabled",               HostOnly, ByType(OssDefault),     Gated(IfEnabled))               \
  X(OSSReadConfigFileMax,  int64_t,     Long,    "oss_config_file_read_max",  HostOnly, 2097152,                After(RereadOssEnabledForLog))  \
  X(OSSLogEnabled,         bool,        Bool,    "oss_log_enabled",           HostOnly, ByType(OssLogDefault),  Gated(IfOssEnabled))            \
  X(OSSLogProcess,         std::string, Text,    "oss_log_process",           HostOnly, "",                     None)                           \
  X(OSSLogProcessPath,     std::string, Text,    "oss_log_process_path",      HostOnly, "",                     None)                           \
  X(OSSLogProcessRetryMax, int32_t,     Int,     "oss_log_process_retry_max", HostOnly, 3,                      None)                           \
  X(OSSLogConfig,          std::string, Text,    "oss_log_config",            HostOnly, "",                     None)                           \
  X(OSSLogConfigPath,      std::string, Text,    "oss_log_config_path",       HostOnly, "",                     None)                           \
  X(OSSLogCommandStart,    std::string, Text,    "oss_log_command_start",     HostOnly, "",                     None)                           \
  X(OSSLogCommandRestart,  std::string, Text,    "oss_log_command_restart",   HostOnly, "",                     None)                           \
  X(OSSLogCommandInfo,     std::string, Text,    "oss_log_command_info",      HostOnly, "",                     After(RereadOssEnabledForSbom)) \
  X(OSSSbomEnabled,        bool,        Bool,    "oss_sbom_enabled",          HostOnly, ByType(OssSbomDefault), Gated(IfOssEnabled))            \
  X(OSSSbomProcess,        std::string, Text,    "oss_sbom_process",          HostOnly, "",                     None)                           \
  X(OSSSbomProcessPath,    std::string, Text,    "oss_sbom_process_path",     HostOnly, "",                     None)                           \
  X(OSSSbomConfig,         std::string, Text,    "oss_sbom_config",           HostOnly, "",                     None)                           \
  X(OSSSbomConfigPath,     std::string, Text,    "oss_sbom_config_path",      HostOnly, "",                     None)                           \
  X(OSSSbomCommandRestart, std::string, Text,    "oss_sbom_command_restart",  HostOnly, "",                     None)                           \
  X(OSSSbomCommandStart,   std::string, Text,    "oss_sbom_command_start",    HostOnly, "",                     None)                           \
  X(OSSSbomCommandInfo,    std::string, Text,    "oss_log_command_info",      HostOnly, "",                     None)                           \
  X(OSSLogName,            std::string, Derived, nullptr,                     HostOnly, "",                     None)                           \
  X(OSSSbomName,           std::string, Derived, nullptr,                     HostOnly, "",                     None)

// Every sub-record as S(Record, KEYS, EXTRA), in the order of the pass. EXTRA declares members
// beyond Apply: WithApplyDefault adds the listing of the record's keys and default texts.
#define TARVEK_CONFIG_SUB_RECORDS(S)                            \
  S(ConfStat, TARVEK_CONF_STAT_KEYS, NoExtra)                   \
  S(ConfPHP, TARVEK_CONF_PHP_KEYS, NoExtra)                     \
  S(ConfCounter, TARVEK_CONF_COUNTER_KEYS, NoExtra)             \
  S(ConfLogSink, TARVEK_CONF_LOG_SINK_KEYS, NoExtra)            \
  S(ConfFailover, TARVEK_CONF_FAILOVER_KEYS, NoExtra)           \
  S(ConfDebugTest, TARVEK_CONF_DEBUG_TEST_KEYS, NoExtra)        \
  S(ConfGo, TARVEK_CONF_GO_KEYS, WithApplyDefault)              \
  S(ConfGoGrpc, TARVEK_CONF_GO_GRPC_KEYS, WithApplyDefault)     \
  S(ConfProfile, TARVEK_CONF_PROFILE_KEYS, NoExtra)             \
  S(ConfForwarder, TARVEK_CONF_FORWARDER_KEYS, NoExtra)         \
  S(ConfTrace, TARVEK_CONF_TRACE_KEYS, NoExtra)                 \
  S(ConfOtel, TARVEK_CONF_OTEL_KEYS, NoExtra)                   \
  S(ConfOSS, TARVEK_CONF_OSS_KEYS, WithApplyDefault)

// clang-format on
