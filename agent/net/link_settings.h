// LinkSettings: the configuration values the collector link reads, taken together at each use.
// The agent's link reads them from its configuration store; tests hand in their own provider.
// A provider hands out immutable snapshots: the same snapshot for as long as nothing changed, so
// that a reader per frame shares it instead of copying the values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "common/util/hmap/string_set.h"

namespace tarvek::agent::net {

struct LinkSettings {
  std::vector<std::string> hosts;
  // The access key's name as the configuration file writes it ("tarvek.accesskey" for PHP).
  std::string access_key_name = "accesskey";
  int32_t port = 6600;
  int32_t cypher_level = 128;
  std::string greeting = "hello";
  int32_t tcp_connection_timeout = 5000;
  int32_t tcp_so_timeout = 120000;
  int32_t tcp_so_send_timeout = 20000;
  bool auto_oname_enabled = false;
  std::string auto_oname_prefix = "agent";
  int32_t auto_oname_reset = 0;
  int32_t auto_oname_so_timeout = 8000;
  int32_t tarvek_name_reset = 0;
  int32_t net_write_buffer_size = 8388608;
  bool net_write_lock_enabled = true;
  bool net_failover_retry_send_data_enabled = false;
  int32_t net_send_max_bytes = 5242880;
  int32_t net_send_queue1_size = 512;
  int32_t net_send_queue2_size = 1024;
  int32_t queue_tcp_sender_thread_count = 2;
  int64_t time_sync_interval_ms = 30000;
  bool meter_self_enabled = true;
  bool queue_log_enabled = false;
  bool debug_tcpsend_enabled = false;
  bool debug_tcpsend_timesync_enabled = false;
  std::shared_ptr<const hmap::StringSet> debug_tcpsend_packs;  // pack type names; none when null
  bool debug_tcp_failover_enabled = false;
  bool debug_tcpread_enabled = false;
  bool shutdown = false;
};

using SettingsProvider = std::function<std::shared_ptr<const LinkSettings>()>;

// The values of `conf`.
LinkSettings ConfiguredLinkSettings(const config::Config& conf);

}  // namespace tarvek::agent::net
