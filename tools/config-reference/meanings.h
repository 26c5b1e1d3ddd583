// The one-line meanings of the configuration reference, by key as the key table names it (without
// the application prefix). A key without a line here has only what the table itself says (type,
// default, gate). config_reference refuses a line for a key the table does not have.
#pragma once

#include <map>
#include <string>

namespace tarvek::tools {

// Supplies the prose for the Meaning column of the generated reference, looked up by exact key
// text. Main in config_reference.cc goes through it twice. It first checks that each key here is
// also the key of some table row, and exits with 1 before printing if one is not, so renaming a
// key in the table means renaming it here too. Then it looks up each row's key and puts the gate
// and after-read notes behind the meaning, parted by one space. A row gated by IfEnabled with the
// meaning "Transactions are traced." would print "Transactions are traced. Read only while
// `enabled` is true."
inline const std::map<std::string, std::string>& KeyMeanings() {
  // Built on the first call and shared by later ones. The map sorts by key, so the order of
  // entries here has no effect on the output, where rows follow the key table. If a key is listed
  // twice, the first text stays and the second is dropped without an error, since the check in
  // Main sees only the keys that remain. Texts become markdown table cells: Cell turns "a|b" into
  // "a\|b", but backquotes pass through as code spans and a line feed would break the row. Keys
  // must be spelt as application type 3 writes them, because Row::key holds that form.
  static const std::map<std::string, std::string> meanings{
      {"use_env_first", "Environment variables win over the file (else the file wins)."},
      {"license", "Older name of the access key; used when `accesskey` is blank."},
      {"accesskey", "The collector project's access key: project code and secret key."},
      {"tarvek.server.host", "The collector: its host names or addresses."},
      {"tarvek.server.port", "The collector's TCP port."},
      {"object_name",
       "Pattern of the agent's object name at the collector (`{ip2}`, `{pid}`, ...)."},
      {"tarvek.oname", "A fixed object name; replaces the pattern when not blank."},
      {"app_name", "The application name the collector shows (cut before byte 50)."},
      {"shutdown", "`true` stops the agent."},
      {"enabled", "Master switch of the monitoring; the keys gated by it read false when off."},
      {"transaction_enabled", "Transactions are traced."},
      {"cypher_level", "Cipher of the collector link: 0 (none) or AES 128, 192 or 256 bits."},
      {"tcp_so_timeout", "Read timeout of the collector link, in ms."},
      {"tcp_so_send_timeout", "Write timeout of the collector link, in ms."},
      {"tcp_connection_timeout", "Connect timeout of the collector link, in ms."},
      {"net_send_max_bytes", "A pack larger than this is reported as oversized."},
      {"net_udp_host", "Address the language side sends its datagrams to."},
      {"net_udp_port", "UDP port the agent receives the datagrams on."},
      {"net_udp_listen_host", "Address the datagram listener binds to (0.0.0.0 or :: for all)."},
      {"net_udp_relay_allowed_hosts", "Senders besides loopback whose relayed packs are taken."},
      {"tx_max_count", "Most open transactions held at once; the oldest leaves first."},
      {"tx_load_factor", "Load factor of the open-transaction table."},
      {"paramkey_default", "Key that hides bound SQL parameters on their way to the collector."},
      {"profile_sql_param_enabled", "Bound SQL parameters travel with the profile (hidden)."},
      {"shm_enabled", "The agent keeps the record it shares with the PHP processes."},
      {"shm_key", "SysV key of the shared record; equal to the extension's `tarvek.shm_key`."},
      {"shm_mode", "Octal mode of the shared record; PHP's user needs read and write."},
      {"shm_group", "Group of the shared record (default: the agent's group)."},
      {"unix_socket_enabled", "Receive the datagrams on a unix socket in place of UDP."},
      {"unix_socket", "File name of that unix socket, in the agent's home."},
      {"unix_socket_group", "Group of that unix socket."},
      {"log_keep_days", "Days the agent's log files are kept."},
      {"log_rotation_enabled", "One log file per day."},
      {"log_stdout_enabled", "The log also goes to standard output."},
      {"fowarder_enabled", "Relay mode: the agent only forwards its clients' TCP traffic."},
      {"otel_grpc_server_enabled", "The OTLP gRPC receiver runs."},
      {"otel_grpc_server_listen_host",
       "Address of the OTLP gRPC receiver (0.0.0.0 or :: for all)."},
      {"otel_grpc_server_port", "Port of the OTLP gRPC receiver."},
      {"otel_grpc_server_max_message_size", "Largest OTLP request, in bytes, once decompressed."},
      {"otel_http_server_enabled", "The OTLP HTTP receiver runs."},
      {"otel_http_server_port", "Port of the OTLP HTTP receiver."},
      {"otel_queue_max_bytes", "Most bytes of parsed OTLP requests one queue holds."},
      {"otel_span_collector_max_bytes", "Most bytes of spans the span collector keeps."},
      {"logsink_enabled", "The log sink sends watched log files to the collector."},
      {"logsink_queue_size", "Most log packs waiting for the zip batcher (read at start)."},
      {"logsink_queue_max_bytes", "Most bytes of log packs waiting (read at start)."},
      {"mtrace_enabled", "Multi-service trace headers are read and sent on."},
      {"net_udp_read_bytes", "Receive buffer the datagram socket asks for, in bytes."},
      {"pidlock_enabled", "A relative pid file name is also locked under the home."},
      {"trace_active_transaction_lost_time",
       "An open transaction with no end is closed after this, in ms."},
      {"active_stack_second",
       "How often open transactions' stacks are asked for, in s (at least 2)."},
      {"net_ipc_host", "Relay mode: address the relay listens on."},
      {"net_ipc_port", "Relay mode: port the relay listens on."},
      {"fowarder_allowed_targets",
       "Relay mode: `host:port` targets allowed besides the collector."},
      {"watchlog_enabled", "The log-file watcher runs (lines leave as plain log packs)."},
      {"logsink.files", "Log files to watch, comma-separated paths (date names allowed)."},
      {"logsink_interval", "How often each watched file is checked, in ms."},
      {"otel_metric_server_enabled", "The OTLP receiver takes metrics too."},
      {"otel_log_server_enabled", "The OTLP receiver takes logs too."},
  };
  // Returned by reference so that each call gives the same map. Main compares an iterator from one
  // call's find() with end() from another call, which is valid only within a single container;
  // returning a copy would make that comparison undefined and leave the iterator dangling. The map
  // is const, so callers must use find() or at(), and a lookup can't add an empty entry.
  return meanings;
}

}  // namespace tarvek::tools
