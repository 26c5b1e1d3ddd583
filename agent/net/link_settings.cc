/*
 * Copies the link's values from a configuration object into a LinkSettings that later changes to
 * the numbers, flags and strings of that object do not reach. Values pass through unchecked: a
 * sender thread count of 0 stays 0 here, and TcpLink::Start raises it to 1. Every field is
 * assigned, so the defaults in the struct never show in the result, and a field added there
 * without a line here would silently keep its default.
 */
#include "agent/net/link_settings.h"

#include "agent/config/key_reader.h"
#include "agent/config/store.h"

namespace tarvek::agent::net {

LinkSettings ConfiguredLinkSettings(const config::Config& conf) {
  LinkSettings s;
  s.hosts = conf.TarvekHost;
  // The name of the key, which depends on the application type, not the key itself.
  s.access_key_name = config::FileKey("accesskey", conf.AppType);
  s.port = conf.TarvekPort;
  s.cypher_level = conf.CypherLevel;
  s.greeting = conf.NetKeyGreeting;
  s.tcp_connection_timeout = conf.TcpConnectionTimeout;
  s.tcp_so_timeout = conf.TcpSoTimeout;
  s.tcp_so_send_timeout = conf.TcpSoSendTimeout;
  s.auto_oname_enabled = conf.AutoOnameEnabled;
  s.auto_oname_prefix = conf.AutoOnamePrefix;
  s.auto_oname_reset = conf.AutoOnameReset;
  s.auto_oname_so_timeout = conf.AutoOnameSoTimeout;
  s.tarvek_name_reset = conf.TarvekNameReset;
  s.net_write_buffer_size = conf.NetWriteBufferSize;
  s.net_write_lock_enabled = conf.NetWriteLockEnabled;
  s.net_failover_retry_send_data_enabled = conf.NetFailoverRetrySendDataEnabled;
  s.net_send_max_bytes = conf.NetSendMaxBytes;
  s.net_send_queue1_size = conf.NetSendQueue1Size;
  s.net_send_queue2_size = conf.NetSendQueue2Size;
  s.queue_tcp_sender_thread_count = conf.QueueTcpSenderThreadCount;
  s.time_sync_interval_ms = conf.TimeSyncIntervalMs;
  s.meter_self_enabled = conf.MeterSelfEnabled;
  s.queue_log_enabled = conf.QueueLogEnabled;
  s.debug_tcpsend_enabled = conf.DebugTcpSendEnabled;
  s.debug_tcpsend_timesync_enabled = conf.DebugTcpSendTimeSyncEnabled;
  // Shares the set instead of copying it; null stays null.
  s.debug_tcpsend_packs = conf.DebugTcpSendPacks;
  s.debug_tcp_failover_enabled = conf.DebugTcpFailoverEnabled;
  s.debug_tcpread_enabled = conf.DebugTcpReadEnabled;
  s.shutdown = conf.Shutdown;
  return s;
}

}  // namespace tarvek::agent::net
