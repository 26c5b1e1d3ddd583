#include "tarvek_util.h"

#include <pthread.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

#include "contract/connection_mask.h"
#include "php.h"

namespace {

bool IsWhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The bytes [*begin, *end) trimmed as tarvek_util_trim trims a text, without writing into them.
void TrimView(const char** begin, const char** end) {
  while (*end > *begin && (*end)[-1] == ' ') --*end;
  const char* p = *begin;
  while (p < *end && IsWhite(*p)) ++p;
  if (p < *end) *begin = p;  // white space only: kept as given
}

constexpr std::array<int32_t, 256> MakeCrcTable() {
  std::array<int32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = static_cast<int32_t>(c);
  }
  return table;
}
// The standard table of the reflected IEEE polynomial, one signed entry per byte value.
constexpr std::array<int32_t, 256> tarvek_hash_table = MakeCrcTable();
static_assert(tarvek_hash_table[1] == 0x77073096 && tarvek_hash_table[255] == 0x2D02EF8D);

int Base32Value(unsigned char c) {
  if (c >= '1' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'v') return c - 'a' + 10;
  return 0;
}

// The process's and the thread's kernel ids, asked of the kernel once per thread and again in a
// forked child: a fork bumps the generation, in the child only. Without the fork handler (its
// registration failed) they are asked every time.
std::atomic<uint32_t> fork_generation{1};

void OnForkChild() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct KernelIds {
  uint32_t generation = 0;
  int64_t pid = 0;
  int64_t tid = 0;
};

const KernelIds& CurrentIds() {
  static const bool watching = pthread_atfork(nullptr, nullptr, &OnForkChild) == 0;
  thread_local KernelIds ids;
  const uint32_t generation = fork_generation.load(std::memory_order_relaxed);
  if (!watching || ids.generation != generation) {
    ids.pid = static_cast<int64_t>(getpid());
    ids.tid = static_cast<int64_t>(syscall(SYS_gettid));
    ids.generation = generation;
  }
  return ids;
}

// The thread's id generator. Seeded from the kernel's random source on first use, and again when
// the process id changes, so forked children never share their parent's sequence.
struct KeySource {
  std::mt19937_64 engine;
  pid_t seeded_for = 0;
};

void Seed(KeySource& source) {
  std::array<uint32_t, 8> words{};
  size_t got = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(words.data());
  while (got < sizeof(words)) {
    ssize_t n = getrandom(bytes + got, sizeof(words) - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < sizeof(words)) {
    // No kernel source: mix what differs between threads and processes.
    struct timespec now = {};
    tarvek_sys_clock_gettime(CLOCK_MONOTONIC, &now);
    const auto tid = std::hash<std::thread::id>{}(std::this_thread::get_id());
    words[0] ^= static_cast<uint32_t>(now.tv_nsec);
    words[1] ^= static_cast<uint32_t>(now.tv_sec);
    words[2] ^= static_cast<uint32_t>(tid);
    words[3] ^= static_cast<uint32_t>(static_cast<uint64_t>(tid) >> 32);
    words[4] ^= static_cast<uint32_t>(getpid());
    words[5] ^= static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&source));
  }
  std::seed_seq seq(words.begin(), words.end());
  source.engine.seed(seq);
  source.seeded_for = static_cast<pid_t>(tarvek_process_id());
}

int64_t DrawKey() {
  // On the heap: the generator's 2.5 KB would make the module's thread-local block too large for
  // the loader to place it among the static ones, and every access to the request globals would
  // then take the slow dynamic path.
  thread_local std::unique_ptr<KeySource> held;
  if (held == nullptr) held = std::make_unique<KeySource>();
  KeySource& source = *held;
  if (source.seeded_for != static_cast<pid_t>(tarvek_process_id())) Seed(source);
  uint64_t key = 0;
  while (key == 0) {  // two zero draws in a row would give a key that is not positive
    const uint64_t r1 = source.engine() & 0x7FFFFFFFu;
    const uint64_t r2 = source.engine() & 0x7FFFFFFFu;
    key = (r1 << 32) | r2;
  }
  return static_cast<int64_t>(key);
}

}  // namespace

char* tarvek_util_ltrim(char* text) {
  if (text == nullptr) return nullptr;
  char* p = text;
  while (IsWhite(*p)) ++p;
  return *p == '\0' ? text : p;
}

char* tarvek_util_rtrim(char* text) {
  if (text == nullptr) return nullptr;
  size_t len = strlen(text);
  while (len > 0 && text[len - 1] == ' ') text[--len] = '\0';
  return text;
}

char* tarvek_util_trim(char* text) { return tarvek_util_ltrim(tarvek_util_rtrim(text)); }

int tarvek_str_exists(const char* list, char* target) {
  if (list == nullptr || target == nullptr) return 0;
  const char* want = tarvek_util_trim(target);
  const size_t want_len = strlen(want);
  const char* p = list;
  while (true) {
    const char* comma = strchr(p, ',');
    const char* stop = comma != nullptr ? comma : p + strlen(p);
    if (stop > p) {
      const char* begin = p;
      const char* end = stop;
      TrimView(&begin, &end);
      if (static_cast<size_t>(end - begin) == want_len && memcmp(begin, want, want_len) == 0) {
        return 1;
      }
    }
    if (comma == nullptr) return 0;
    p = comma + 1;
  }
}

int tarvek_starts_with(const char* text, const char* prefix) {
  if (text == nullptr || prefix == nullptr) return 0;
  return strncmp(text, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

char* tarvek_add_prefix(const char* text, const char* prefix) {
  if (text == nullptr || prefix == nullptr) return nullptr;
  const size_t prefix_len = strlen(prefix);
  const size_t text_len = strlen(text);
  auto* out = static_cast<char*>(emalloc(prefix_len + text_len + 1));
  memcpy(out, prefix, prefix_len);
  memcpy(out + prefix_len, text, text_len + 1);
  return out;
}

void tarvek_str_header(char* text) {
  if (text == nullptr || text[0] == '\0') return;
  for (char* p = text + 1; *p != '\0'; ++p) {
    if (*p >= 'a' && *p <= 'z') {
      *p = static_cast<char>(*p - 'a' + 'A');
    } else if (*p == '-') {
      *p = '_';
    }
  }
}

void tarvek_set_text(char** text, const char* source, size_t length) {
  if (source != nullptr) {
    length = strnlen(source, length);
    // `*text` is NUL-terminated: equal first `length` bytes mean it is at least that long.
    if (*text != nullptr && strncmp(*text, source, length) == 0 && (*text)[length] == '\0') {
      return;
    }
  }
  if (*text != nullptr) efree(*text);
  *text = source != nullptr ? estrndup(source, static_cast<uint>(length)) : nullptr;
}

char* tarvek_get_header_ticket(const char* name) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  char* ticket = tarvek_add_prefix(name, "HTTP_");
  tarvek_str_header(ticket);
  return ticket;
}

char* tarvek_int64_to_hexa32_str(int64_t value) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
  char reversed[16];
  size_t n = 0;
  // Truncating division keeps every step in range, the smallest value included.
  while (value < -31 || value > 31) {
    const int64_t rem = value % 32;
    reversed[n++] = kDigits[rem < 0 ? -rem : rem];
    value /= 32;
  }
  reversed[n++] = kDigits[value < 0 ? -value : value];
  auto* out = static_cast<char*>(emalloc(n + 1));
  for (size_t i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
  out[n] = '\0';
  return out;
}

int64_t tarvek_hexa32_str_to_int64(const char* text) {
  if (text == nullptr) return 0;
  uint64_t sum = 0;
  unsigned position = 0;
  for (size_t i = strlen(text); i > 0; --i, ++position) {
    const uint64_t value =
        static_cast<uint64_t>(Base32Value(static_cast<unsigned char>(text[i - 1])));
    if (value != 0 && position < 13) sum += value << (5 * position);  // 32^13 = 0 modulo 2^64
  }
  return static_cast<int64_t>(sum);
}

char* tarvek_int64_to_hexstr(int64_t value) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto* out = static_cast<char*>(emalloc(17));
  uint64_t bits = static_cast<uint64_t>(value);
  for (int i = 15; i >= 0; --i, bits >>= 4) out[i] = kHex[bits & 0xF];
  out[16] = '\0';
  return out;
}

int64_t tarvek_hexstr_to_int64(const char* text) {
  if (text == nullptr) return 0;
  errno = 0;
  const unsigned long long value = strtoull(text, nullptr, 16);
  if (errno == ERANGE) return 0;
  return static_cast<int64_t>(static_cast<uint64_t>(value));
}

int64_t tarvek_process_id() { return CurrentIds().pid; }

int64_t tarvek_thread_id() { return CurrentIds().tid; }

int64_t tarvek_keygen(int64_t /*pid*/) { return DrawKey(); }

int64_t tarvek_keygen_next() { return DrawKey(); }

int32_t tarvek_hash(const char* text) {
  if (text == nullptr) return 0;
  uint32_t state = 0xFFFFFFFFu;
  for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    state = static_cast<uint32_t>(tarvek_hash_table[(state ^ *p) & 0xFF]) ^ (state >> 8);
  }
  return static_cast<int32_t>(~state);
}

void tarvek_llist_push(tarvek_llist_node** list, void* data) {
  if (list == nullptr) return;
  auto* node = static_cast<tarvek_llist_node*>(emalloc(sizeof(tarvek_llist_node)));
  node->data = data;
  node->next = *list;
  *list = node;
}

void tarvek_llist_remove_last(tarvek_llist_node** list, tarvek_llist_dtor dtor) {
  if (list == nullptr || *list == nullptr) return;
  tarvek_llist_node** link = list;
  while ((*link)->next != nullptr) link = &(*link)->next;
  tarvek_llist_node* tail = *link;
  *link = nullptr;
  if (dtor != nullptr) dtor(tail);
  efree(tail);
}

void tarvek_llist_remove(tarvek_llist_node** list, tarvek_llist_node* node,
                         tarvek_llist_dtor dtor) {
  if (list == nullptr || node == nullptr) return;
  for (tarvek_llist_node** link = list; *link != nullptr; link = &(*link)->next) {
    if (*link == node) {
      *link = node->next;
      if (dtor != nullptr) dtor(node);
      efree(node);
      return;
    }
  }
}

void tarvek_llist_free(tarvek_llist_node** list, tarvek_llist_dtor dtor) {
  if (list == nullptr) return;
  tarvek_llist_node* node = *list;
  *list = nullptr;
  while (node != nullptr) {
    tarvek_llist_node* next = node->next;
    if (node->data != nullptr && dtor != nullptr) dtor(node);
    efree(node);
    node = next;
  }
}

char* tarvek_url_strip_userinfo(const char* text) {
  if (text == nullptr) return nullptr;
  const std::string stripped = tarvek::contract::DropUrlUserinfo(text);
  return estrndup(stripped.data(), static_cast<uint>(stripped.size()));
}
