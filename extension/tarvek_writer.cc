#include "tarvek_writer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

#include "php.h"
#include "tarvek_clock.h"

int tarvek_sock_fd = -1;
struct sockaddr_in tarvek_si_other = {};
int tarvek_sock_fd_len = sizeof(struct sockaddr_in);

namespace {

constexpr int kSendBufferSize = 2097152;
constexpr uint32_t kTextMax = 65535;  // what a uint16 length can hold
constexpr uint32_t kNoCap = 0xffffffffu;
// Bytes kept free after a text for the fixed fields that may follow it. The most any packet
// writes after its first text, its later texts being empty, is 234 bytes (the 254 packet: ten
// length fields, five 64-bit number texts of up to 22 bytes and eight 32-bit ones of up to 13).
constexpr int kTailReserve = 256;
constexpr size_t kLogLine = 255;

// Formats one line into a 255-byte buffer (longer lines are cut) and writes it to PHP's error log.
__attribute__((format(printf, 1, 2))) void tarvek_log(const char* format, ...) {
  char line[kLogLine];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  php_log_err(line);
}

// Big-endian integers, one store each.
void put_be64(unsigned char* buf, int offset, uint64_t value) {
  value = __builtin_bswap64(value);
  memcpy(buf + offset, &value, sizeof(value));
}

void put_be32(unsigned char* buf, int offset, uint32_t value) {
  value = __builtin_bswap32(value);
  memcpy(buf + offset, &value, sizeof(value));
}

void put_be16(unsigned char* buf, int offset, uint16_t value) {
  value = __builtin_bswap16(value);
  memcpy(buf + offset, &value, sizeof(value));
}

uint64_t get_be(const unsigned char* buf, int offset, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | buf[offset + i];
  return value;
}

int put_text(unsigned char* buf, int offset, const char* text, uint32_t length) {
  put_be16(buf, offset, static_cast<uint16_t>(length));
  if (length > 0) memcpy(buf + offset + 2, text, length);
  return offset + 2 + static_cast<int>(length);
}

// A text of a packet being built in the staging area: cut to `cap` as its field says, and beyond
// that to 65535 bytes and to the room left in the packet, which a logged "KX218" line reports.
int put_bounded_text(unsigned char* buf, int offset, const char* text, uint32_t cap, int type) {
  if (text == nullptr) return put_text(buf, offset, nullptr, 0);
  const size_t length = strlen(text);
  const size_t wanted = std::min<size_t>(length, cap);
  const int room_left = TARVEK_PACKET_MAX_SIZE - kTailReserve - offset - 2;
  const size_t room = std::min<size_t>(kTextMax, room_left > 0 ? room_left : 0);
  if (wanted <= room) return put_text(buf, offset, text, static_cast<uint32_t>(wanted));
  tarvek_log("KX218 iid=%lld, type=%d, text cut %u to %u", static_cast<long long>(TARVEK_REQ(iid)),
             type, static_cast<unsigned>(length), static_cast<unsigned>(room));
  return put_text(buf, offset, text, static_cast<uint32_t>(room));
}

// The packet being encoded for one tarvek_socket_send_type call.
// `g` is the calling thread's globals, read once per packet: each read of the thread's pointer
// costs a TLS descriptor call in a module loaded at run time.
struct Stage {
  unsigned char* buf;
  int offset;
  int type;  // the type asked for, named in "KX218" lines
  zend_tarvek_globals* g;

  void Int64(int64_t v) { offset = tarvek_int64_to_uchar_array(buf, offset, v); }
  void Int32(int32_t v) { offset = tarvek_int_to_uchar_array(buf, offset, v); }
  void Text(const char* text, uint32_t cap = kNoCap) {
    offset = put_bounded_text(buf, offset, text, cap, type);
  }
  void Number(int32_t v) { offset = tarvek_write_int_to_str(buf, offset, v); }
  void Number64(int64_t v) { offset = tarvek_write_int64_to_str(buf, offset, v); }
};

enum class IndexSource { kRequest, kStep, kStepAdvance };

// The step prefix after `iid`: the meter's times, memory and CPU, pid, tid, then index and parent
// from the request (advancing it), from the step itself, or from the step while still advancing the
// request's index.
void put_step_prefix(Stage& s, const tarvek_profile_res& res, IndexSource source, int32_t index,
                     int32_t parent, bool zero_elapsed = false) {
  tarvek_request& req = s.g->tarvek_req;
  s.Int64(res.begin_time);
  s.Int32(zero_elapsed ? 0 : res.elapsed_time);
  s.Int64(res.begin_ru);
  s.Int64(res.begin_mem);
  s.Int32(static_cast<int32_t>(req.pid));
  s.Int64(req.tid);
  if (source == IndexSource::kRequest) {
    s.Int32(req.step_index);
    s.Int32(req.step_parent);
  } else {
    s.Int32(index);
    s.Int32(parent);
  }
  if (source != IndexSource::kStep) ++req.step_index;
}

// The prefix of the request packets (1, 254, 255) after `iid`, index and parent from the request.
void put_request_prefix(Stage& s, int64_t time, int32_t elapsed, int64_t cpu, int64_t mem,
                        bool advance) {
  tarvek_request& req = s.g->tarvek_req;
  s.Int64(time);
  s.Int32(elapsed);
  s.Int64(cpu);
  s.Int64(mem);
  s.Int32(static_cast<int32_t>(req.pid));
  s.Int64(req.tid);
  s.Int32(req.step_index);
  s.Int32(req.step_parent);
  if (advance) ++req.step_index;
}

void put_request_texts(Stage& s) {
  const tarvek_request& req = s.g->tarvek_req;
  s.Text(req.host);
  s.Text(req.uri);
  s.Text(req.remote_ip);
  s.Text(req.user_agent);
  s.Text(req.referer);
  s.Text(req.userid);
  s.Text(req.method);
}

// The end counters: response code, the caller's step and trace ids, peak memory, CPU and counts.
void put_end_counters(Stage& s) {
  const tarvek_request& req = s.g->tarvek_req;
  const tarvek_counter& counter = s.g->counter;
  s.Number(req.response_code);
  s.Number64(req.mtrace.mcaller_step_id);
  s.Text(req.mtrace.mcaller_trace_id);
  s.Number64(counter.peak_memory);
  s.Number(counter.elapsed_utime);
  s.Number(counter.elapsed_stime);
  s.Number(counter.efunc_count);
  s.Number(counter.prof_efunc_count);
  s.Number(counter.ifunc_count);
  s.Number(counter.prof_ifunc_count);
}

void put_errors(Stage& s, const char* type, const char* message, const char* stack) {
  if (type != nullptr) s.g->tarvek_req.error_flag = 1;
  s.Text(type);
  s.Text(message);
  s.Text(stack);
}

void put_httpc(Stage& s) {
  const tarvek_request& req = s.g->tarvek_req;
  const tarvek_httpc_step& step = req.httpc_step;
  s.Text(step.httpc_url, 32768);
  s.Number64(req.mtrace.step_id);
  put_errors(s, step.error_type, step.error_message, step.error_stack);
}

void free_text(char*& text) {
  if (text != nullptr) efree(text);
  text = nullptr;
}

bool send_datagram(tarvek_packet& p) {
  const ssize_t n =
      sendto(tarvek_sock_fd, p.body, p.offset, 0,
             reinterpret_cast<const struct sockaddr*>(&tarvek_si_other), tarvek_sock_fd_len);
  return n >= 0;
}

}  // namespace

int tarvek_socket_connect() {
  tarvek_sock_fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (tarvek_sock_fd < 0) {
    tarvek_log("KX201 iid=%lli, Error Socket fd=%d", static_cast<long long>(TARVEK_REQ(iid)),
               tarvek_sock_fd);
    tarvek_sock_fd = -1;
    return -1;
  }
  int size = 0;
  socklen_t size_len = sizeof(size);
  if (getsockopt(tarvek_sock_fd, SOL_SOCKET, SO_SNDBUF, &size, &size_len) == 0 &&
      size < kSendBufferSize) {
    size = kSendBufferSize;
    setsockopt(tarvek_sock_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  }
  memset(&tarvek_si_other, 0, sizeof(tarvek_si_other));
  tarvek_sock_fd_len = sizeof(tarvek_si_other);
  tarvek_si_other.sin_family = AF_INET;
  tarvek_si_other.sin_port = htons(static_cast<uint16_t>(TARVEK_G(udp_port)));
  const char* host = TARVEK_G(udp_host);
  if (host == nullptr || inet_aton(host, &tarvek_si_other.sin_addr) == 0) {
    tarvek_log("KX203-001 iid=%lli, inet_aton/inet_addr failed",
               static_cast<long long>(TARVEK_REQ(iid)));
    // No usable address: port 0 makes every later send fail (and be logged) instead of reaching
    // whatever listens on this host.
    memset(&tarvek_si_other, 0, sizeof(tarvek_si_other));
    return -1;
  }
  return 0;
}

int tarvek_socket_close() {
  if (tarvek_sock_fd >= 0) close(tarvek_sock_fd);
  tarvek_sock_fd = -1;
  return 0;
}

void tarvek_socket_init() {
  tarvek_packet& p = TARVEK_G(tarvek_send_packet);
  memset(p.body, 0, p.offset);  // past the pending bytes the body was never written, or cleared
  p.offset = 0;
  p.count = 0;
  p.sent = 0;
  p.last_time = tarvek_time_of_day_ms();
}

void tarvek_packet_init() {
  tarvek_packet& p = TARVEK_G(tarvek_send_packet);
  memset(p.body, 0, p.offset);  // only the pending bytes were ever written since the last reset
  p.offset = 0;
  p.count = 0;
  p.sent += 1;
  p.last_time = tarvek_time_of_day_ms();
}

namespace {

// Appends the packet of `size` bytes that stands encoded right after the pending bytes, and
// applies the flush rules (tarvek_socket_send).
int append_encoded(zend_tarvek_globals* g, uint32_t size, int force) {
  tarvek_packet& p = g->tarvek_send_packet;
  int result = 0;
  // Pending bytes leave first when this packet would take them past the aggregation bound; the
  // packet then moves to the front. With nothing pending there is nothing to send.
  if (p.offset > 0 && p.offset + size > TARVEK_PACKET_PRESEND_SIZE) {
    const uint32_t pending = p.offset;
    if (!send_datagram(p)) {
      tarvek_log("KX206 iid=%lld, Error Pre send fd=%d, offset=%u, send_size=%d, error=%d",
                 static_cast<long long>(g->tarvek_req.iid), tarvek_sock_fd, p.offset, -1, errno);
      result = -1;
    }
    tarvek_packet_init();
    memmove(p.body, p.body + pending, size);
    memset(p.body + size, 0, pending);
  }
  p.offset += size;
  p.count += 1;

  bool send_now = force != 0;
  if (!send_now) {
    const int64_t count_limit = g->udp_send_count_limit;
    const int64_t time_limit = g->udp_send_time_limit;
    if (count_limit == 1 || (count_limit != 0 && count_limit <= static_cast<int64_t>(p.count))) {
      send_now = true;
    } else if (time_limit == 1) {
      send_now = true;
    } else if (time_limit != 0) {
      send_now = tarvek_time_of_day_ms() - p.last_time >= time_limit;
    }
  }
  if (send_now && tarvek_socket_flush() != 0) result = -1;
  return result;
}

}  // namespace

int tarvek_socket_send(const unsigned char* packet, uint32_t size, int force) {
  zend_tarvek_globals* g = tarvek_globals_ptr();
  tarvek_packet& p = g->tarvek_send_packet;
  if (size > TARVEK_PACKET_SIZE) return -1;
  memcpy(p.body + p.offset, packet, size);
  return append_encoded(g, size, force);
}

int tarvek_socket_flush() {
  tarvek_packet& p = TARVEK_G(tarvek_send_packet);
  if (p.offset == 0) return 0;
  int result = 0;
  if (!send_datagram(p)) {
    tarvek_log("KX208 iid=%lld, Error Force send fd=%d, offset=%u, send_size=%d, error=%d",
               static_cast<long long>(TARVEK_REQ(iid)), tarvek_sock_fd, p.offset, -1, errno);
    result = -1;
  }
  tarvek_packet_init();
  return result;
}

namespace {

// The end-of-request packet (type 255 asked): the ignore mode sends nothing, the base-time mode one
// start-and-end packet 254 in place of everything pending, otherwise the end packet 255. Returns
// the wire type written (0 for nothing) and sets `force`.
int put_request_end(Stage& s, int& force) {
  zend_tarvek_globals* g = s.g;
  tarvek_request& req = g->tarvek_req;
  const int64_t start_ms = tarvek_timeval_ms(req.begin_tp);
  const int64_t end_ms = tarvek_timeval_ms(req.end_tp);
  const int32_t elapsed = static_cast<int32_t>(end_ms - start_ms);
  const bool short_mode_open =
      req.error_flag == 0 && g->tarvek_send_packet.sent == 0 && !g->udp_flush_start;
  if (g->udp_trace_ignoretime_enabled && short_mode_open && elapsed < g->udp_trace_ignoretime) {
    req.ignore_flag = 1;
    // The record's sum is unsigned: a wall clock set back during the request counts 0.
    req.ignore_resp_sum = elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
    tarvek_socket_init();
    return 0;
  }
  if (g->udp_profile_basetime_enabled && short_mode_open && elapsed < g->udp_profile_basetime) {
    req.basetime_flag = 1;
    tarvek_socket_init();
    put_request_prefix(s, start_ms, elapsed,
                       tarvek_cpu_ms(req.end_ru) - tarvek_cpu_ms(req.begin_ru),
                       req.end_mem - req.begin_mem, true);
    put_request_texts(s);
    s.offset = tarvek_write_mtrace(s.buf, s.offset, &req.mtrace, s.type);
    put_end_counters(s);
    force = 1;
    return PACKET_REQUEST_START_END;
  }
  put_request_prefix(s, end_ms, elapsed, tarvek_cpu_ms(req.end_ru), req.end_mem, true);
  s.Text(req.host);
  s.Text(req.uri);
  s.offset = tarvek_write_mtrace(s.buf, s.offset, &req.mtrace, s.type);
  put_end_counters(s);
  force = g->udp_flush_end;
  return PACKET_REQUEST_END;
}

// The "KX" line of a failed append, by the type asked for.
void log_send_failure(int type, int wire_type, int length) {
  const long long iid = static_cast<long long>(TARVEK_REQ(iid));
  const int fd = tarvek_sock_fd;
  switch (type) {
    case PACKET_REQUEST:
      tarvek_log("KX209 iid=%lli, PACKET_REQUEST Error send fd=%d, length=%d", iid, fd, length);
      break;
    case PACKET_REQUEST_END:
      if (wire_type == PACKET_REQUEST_START_END) {
        tarvek_log("KX209 iid=%lli, PACKET_REQUEST Error send fd=%d, length=%d", iid, fd, length);
      } else {
        tarvek_log("KX210 iid=%lli, PACKET_REQUEST END Error send fd=%d, length=%d", iid, fd,
                   length);
      }
      break;
    case PACKET_DB_SQL:
      tarvek_log("KX211 iid=%lli, PACKET_DB_SQL END Error send fd=%d, length=%d", iid, fd, length);
      break;
    case PACKET_HTTPC:
      tarvek_log("KX212 iid=%lli, PACKET_HTTPC END Error send fd=%d, length=%d", iid, fd, length);
      break;
    case PACKET_HTTPC_MULTI:
      tarvek_log("KX212 iid=%lld, PACKET_HTTPC END Error send fd=%d, length=%d", iid, fd, length);
      break;
    case PACKET_ERROR:
      tarvek_log("KX213 PACKET_ERROR END Error send fd=%d, length=%d", fd, length);
      break;
    case PACKET_MESSAGE:
      tarvek_log("KX214  iid=%lld, PACKET_MESSAGE END Error send fd=%d, length=%d", iid, fd,
                 length);
      break;
    case PACKET_SECURE_MESSAGE:
      tarvek_log("KX214 iid=%lld, PACKET_SECURE_MESSAGE END Error send fd=%d, length=%d", iid, fd,
                 length);
      break;
    case PACKET_METHOD:
      tarvek_log("KX21401 iid=%lld, PACKET_METHOD END Error send fd=%d, length=%d", iid, fd,
                 length);
      break;
    case PACKET_INTERNAL_METHOD:
      tarvek_log("KX21401_01 iid=%lld, PACKET_INTERNAL_METHOD END Error send fd=%d, length=%d", iid,
                 fd, length);
      break;
    case PACKET_SESSION_METHOD:
      tarvek_log("KX21401_01 iid=%lld, PACKET_SESSION_METHOD END Error send fd=%d, length=%d", iid,
                 fd, length);
      break;
    case PACKET_DB_CONN:
      tarvek_log("KX21402 iid=%lld, PACKET_DB_CONN END Error send fd=%d, length=%d", iid, fd,
                 length);
      break;
    case PACKET_ACTIVE_STACK_1:
      tarvek_log("KX21402 iid=%lld, PACKET_ACTIVE_STACK END Error send fd=%d, length=%d", iid, fd,
                 length);
      break;
    default:
      break;
  }
}

}  // namespace

int tarvek_socket_send_type(int type) {
  zend_tarvek_globals* g = tarvek_globals_ptr();
  tarvek_request& req = g->tarvek_req;
  tarvek_packet& p = g->tarvek_send_packet;
  // The packet is encoded in place after the pending bytes (the header last); the buffer has room
  // for the largest packet there.
  const uint32_t at = p.offset;
  unsigned char* stage = p.body + at;
  Stage s{stage, TARVEK_PACKET_HEADER_SIZE, type, g};
  s.Int64(req.iid);
  int wire_type = type;
  int force = 0;

  switch (type) {
    case PACKET_REQUEST:
      put_request_prefix(s, tarvek_timeval_ms(req.begin_tp), 0, tarvek_cpu_ms(req.begin_ru),
                         req.begin_mem, false);
      put_request_texts(s);
      force = g->udp_flush_start;
      break;
    case PACKET_DB_CONN: {
      const tarvek_db_step& step = req.db_step;
      put_step_prefix(s, step.res, IndexSource::kRequest, 0, 0);
      s.Text(step.con_str);
      put_errors(s, step.error_type, step.error_message, step.error_stack);
      break;
    }
    case PACKET_DB_SQL: {
      const tarvek_sql_step& step = req.sql_step;
      wire_type = step.param_flag ? PACKET_SQL_PARAM : PACKET_DB_SQL;
      put_step_prefix(s, step.res, IndexSource::kRequest, 0, 0);
      s.Text(step.db_connection, 4096);
      s.Text(step.sql, 32768);
      if (wire_type == PACKET_SQL_PARAM) s.Text(step.param_str);
      put_errors(s, step.error_type, step.error_message, step.error_stack);
      break;
    }
    case PACKET_HTTPC:
      put_step_prefix(s, req.httpc_step.res, IndexSource::kRequest, 0, 0);
      put_httpc(s);
      break;
    case PACKET_HTTPC_MULTI:
      wire_type = PACKET_HTTPC;
      put_step_prefix(s, req.curl_multi_step.res, IndexSource::kRequest, 0, 0);
      put_httpc(s);
      break;
    case PACKET_ERROR: {
      const tarvek_error_step& step = req.error_step;
      req.error_flag = 1;
      put_step_prefix(s, step.res, IndexSource::kRequest, 0, 0, /*zero_elapsed=*/true);
      s.Text(step.error_type);
      s.Text(step.error_message, 32768);
      force = g->udp_flush_error;
      break;
    }
    case PACKET_MESSAGE:
    case PACKET_SECURE_MESSAGE: {
      const tarvek_msg_step& step = req.msg_step;
      put_step_prefix(s, step.res, IndexSource::kRequest, 0, 0);
      s.Text(step.msg);
      s.Text(nullptr);
      s.Text(step.msg_desc, 32768);
      break;
    }
    case PACKET_METHOD: {
      const tarvek_method_step& step = req.external_method_step;
      put_step_prefix(s, step.res, IndexSource::kStep, step.step_index, step.step_parent);
      s.Text(step.name);
      s.Text(step.stack, 32768);
      break;
    }
    case PACKET_INTERNAL_METHOD: {
      const tarvek_method_step& step = req.internal_method_step;
      wire_type = PACKET_METHOD;
      put_step_prefix(s, step.res, IndexSource::kRequest, 0, 0);
      s.Text(step.name);
      s.Text(nullptr);
      break;
    }
    case PACKET_SESSION_METHOD: {
      const tarvek_method_step& step = req.session_method_step;
      wire_type = PACKET_METHOD;
      put_step_prefix(s, step.res, IndexSource::kStepAdvance, step.step_index, step.step_parent);
      s.Text(step.name);
      s.Text(nullptr);
      break;
    }
    case PACKET_ACTIVE_STACK_1: {
      put_request_prefix(s, req.active_stack.begin_time, 0, 0, 0, true);
      s.Text(req.active_stack.stack);
      break;
    }
    case PACKET_REQUEST_END:
      wire_type = put_request_end(s, force);
      break;
    default:
      wire_type = 0;
      break;
  }
  if (wire_type == 0) {
    memset(stage, 0, static_cast<size_t>(s.offset));  // nothing goes: the body past it stays zero
    return 0;
  }

  stage[0] = static_cast<unsigned char>(wire_type);
  tarvek_int_to_uchar_array(stage, 1, TARVEK_PACKET_VERSION);
  tarvek_int_to_uchar_array(stage, 5, s.offset - TARVEK_PACKET_HEADER_SIZE);
  if (p.offset != at) {
    // The base-time mode dropped what was pending: the packet moves to the buffer's front.
    memmove(p.body + p.offset, stage, static_cast<size_t>(s.offset));
    memset(p.body + p.offset + s.offset, 0, at - p.offset);
  }
  const int result = append_encoded(g, static_cast<uint32_t>(s.offset), force);

  if (type == PACKET_HTTPC_MULTI) free_text(req.httpc_step.httpc_url);
  if (result == -1) {
    log_send_failure(type, wire_type, s.offset);
    return -1;
  }
  switch (type) {
    case PACKET_MESSAGE:
    case PACKET_SECURE_MESSAGE:
      memset(&req.msg_step.res, 0, sizeof(req.msg_step.res));
      free_text(req.msg_step.msg);
      free_text(req.msg_step.msg_desc);
      break;
    case PACKET_ACTIVE_STACK_1:
      free_text(req.active_stack.stack);
      break;
    default:
      break;
  }
  return 0;
}

int tarvek_int64_to_uchar_array(unsigned char* buf, int offset, int64_t value) {
  put_be64(buf, offset, static_cast<uint64_t>(value));
  return offset + 8;
}

int tarvek_int_to_uchar_array(unsigned char* buf, int offset, int32_t value) {
  put_be32(buf, offset, static_cast<uint32_t>(value));
  return offset + 4;
}

int tarvek_short_to_uchar_array(unsigned char* buf, int offset, int16_t value) {
  put_be16(buf, offset, static_cast<uint16_t>(value));
  return offset + 2;
}

int tarvek_uchar_array_to_uchar_array(unsigned char* buf, int offset, const unsigned char* src,
                                      int src_offset, int size) {
  if (size <= 0) return offset;
  memcpy(buf + offset, src + src_offset, static_cast<size_t>(size));
  return offset + size;
}

int tarvek_write_str(unsigned char* buf, int offset, const char* text) {
  return tarvek_write_str_max(buf, offset, text, static_cast<int>(kTextMax));
}

int tarvek_write_str_max(unsigned char* buf, int offset, const char* text, int cap) {
  const size_t length = text != nullptr ? strlen(text) : 0;
  const size_t bound = std::min<size_t>(kTextMax, cap > 0 ? static_cast<size_t>(cap) : 0);
  return put_text(buf, offset, text, static_cast<uint32_t>(std::min(length, bound)));
}

int tarvek_write_int_to_str(unsigned char* buf, int offset, int32_t value) {
  char text[12] = {};
  if (value != 0) snprintf(text, sizeof(text), "%d", value);
  return tarvek_write_str(buf, offset, text);
}

int tarvek_write_int64_to_str(unsigned char* buf, int offset, int64_t value) {
  char text[24] = {};
  if (value != 0) snprintf(text, sizeof(text), "%lld", static_cast<long long>(value));
  return tarvek_write_str(buf, offset, text);
}

int tarvek_write_mtrace(unsigned char* buf, int offset, const tarvek_mtrace* mtrace, int type) {
  offset = tarvek_write_int64_to_str(buf, offset, mtrace->mtid);
  offset = tarvek_write_int_to_str(buf, offset, mtrace->mdepth);
  offset = tarvek_write_int64_to_str(buf, offset, mtrace->mcaller_txid);
  offset = tarvek_write_int64_to_str(buf, offset, mtrace->mcaller_pcode);
  offset = put_bounded_text(buf, offset, mtrace->mcaller_spec, kNoCap, type);
  offset = put_bounded_text(buf, offset, mtrace->mcaller_url, kNoCap, type);
  return put_bounded_text(buf, offset, mtrace->mcaller_poid_key, kNoCap, type);
}

int tarvek_uchar_array_to_int64(const unsigned char* buf, int offset, int64_t* out) {
  *out = static_cast<int64_t>(get_be(buf, offset, 8));
  return offset + 8;
}

int tarvek_uchar_array_to_int64_5(const unsigned char* buf, int offset, int64_t* out) {
  *out = static_cast<int64_t>(get_be(buf, offset, 5));
  return offset + 5;
}

int tarvek_uchar_array_to_int(const unsigned char* buf, int offset, int32_t* out) {
  *out = static_cast<int32_t>(static_cast<uint32_t>(get_be(buf, offset, 4)));
  return offset + 4;
}

int tarvek_uchar_array_to_int_3(const unsigned char* buf, int offset, int32_t* out) {
  *out = static_cast<int32_t>(get_be(buf, offset, 3));
  return offset + 3;
}

int tarvek_uchar_array_to_short(const unsigned char* buf, int offset, int16_t* out) {
  *out = static_cast<int16_t>(static_cast<uint16_t>(get_be(buf, offset, 2)));
  return offset + 2;
}
