#include "agent/net/link_settings.h"

#include "agent/config/key_reader.h"
#include "agent/config/store.h"

namespace tarvek::agent::net {

LinkSettings ConfiguredLinkSettings() {
  auto c = config::GetConfig();
  LinkSettings s;
  s.hosts = c->TarvekHost;
  s.access_key_name = config::FileKey("accesskey", c->AppType);
  s.port = c->TarvekPort;
  s.cypher_level = c->CypherLevel;
  s.greeting = c->NetKeyGreeting;
  s.tcp_connection_timeout = c->TcpConnectionTimeout;
  s.tcp_so_timeout = c->TcpSoTimeout;
  s.tcp_so_send_timeout = c->TcpSoSendTimeout;
  s.auto_oname_enabled = c->AutoOnameEnabled;
  s.auto_oname_prefix = c->AutoOnamePrefix;
  s.auto_oname_reset = c->AutoOnameReset;
  s.auto_oname_so_timeout = c->AutoOnameSoTimeout;
  s.tarvek_name_reset = c->TarvekNameReset;
  s.net_write_buffer_size = c->NetWriteBufferSize;
  s.net_write_lock_enabled = c->NetWriteLockEnabled;
  s.net_failover_retry_send_data_enabled = c->NetFailoverRetrySendDataEnabled;
  s.net_send_max_bytes = c->NetSendMaxBytes;
  s.net_send_queue1_size = c->NetSendQueue1Size;
  s.net_send_queue2_size = c->NetSendQueue2Size;
  s.queue_tcp_sender_thread_count = c->QueueTcpSenderThreadCount;
  s.time_sync_interval_ms = c->TimeSyncIntervalMs;
  s.meter_self_enabled = c->MeterSelfEnabled;
  s.queue_log_enabled = c->QueueLogEnabled;
  s.debug_tcpsend_enabled = c->DebugTcpSendEnabled;
  s.debug_tcpsend_timesync_enabled = c->DebugTcpSendTimeSyncEnabled;
  s.debug_tcpsend_packs = c->DebugTcpSendPacks;
  s.debug_tcp_failover_enabled = c->DebugTcpFailoverEnabled;
  s.debug_tcpread_enabled = c->DebugTcpReadEnabled;
  s.shutdown = c->Shutdown;
  return s;
}

}  // namespace tarvek::agent::net
