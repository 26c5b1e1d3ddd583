// Request memory: every block is its own malloc with a header linking it into the calling
// thread's list of live blocks, so that usage is counted exactly, leaks are found at request
// end, and AddressSanitizer sees any use of a block after the engine freed it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine_internal.h"
#include "php.h"

namespace tarvek::engine::internal {
namespace {

void Link(ThreadState* t, BlockHeader* h) {
  if (t->blocks.next == nullptr) t->blocks.next = t->blocks.prev = &t->blocks;
  h->next = &t->blocks;
  h->prev = t->blocks.prev;
  t->blocks.prev->next = h;
  t->blocks.prev = h;
  t->live_blocks++;
  t->live_bytes += h->size;
  if (t->live_bytes > t->peak_bytes) t->peak_bytes = t->live_bytes;
}

void Unlink(ThreadState* t, BlockHeader* h) {
  h->prev->next = h->next;
  h->next->prev = h->prev;
  t->live_blocks--;
  t->live_bytes -= h->size;
}

// Marks a header as freed just before its memory goes back to malloc. The store is volatile so
// that the compiler cannot drop it as dead; a later efree of the same block then finds the mark
// (unless malloc has reused the memory meanwhile; AddressSanitizer catches every case).
void MarkFreed(BlockHeader* h) { *static_cast<volatile uint64_t*>(&h->magic) = kFreedMagic; }

BlockHeader* HeaderOf(void* ptr) {
  BlockHeader* h = static_cast<BlockHeader*>(ptr) - 1;
  if (h->magic != kBlockMagic) {
    Fatal("request memory: %p is not a live block (freed twice, or not from emalloc)", ptr);
  }
  return h;
}

}  // namespace

void FreeAllBlocks(ThreadState* t, size_t* blocks, size_t* bytes) {
  *blocks = t->live_blocks;
  *bytes = t->live_bytes;
  if (t->blocks.next == nullptr) return;
  BlockHeader* h = t->blocks.next;
  while (h != &t->blocks) {
    BlockHeader* next = h->next;
    MarkFreed(h);
    std::free(h);
    h = next;
  }
  t->blocks.next = t->blocks.prev = &t->blocks;
  t->live_blocks = 0;
  t->live_bytes = 0;
}

void ResetPeak(ThreadState* t) { t->peak_bytes = t->live_bytes; }

std::vector<LeakedBlock> ListBlocks(ThreadState* t, size_t max) {
  std::vector<LeakedBlock> out;
  if (t->blocks.next == nullptr) return out;
  for (BlockHeader* h = t->blocks.next; h != &t->blocks && out.size() < max; h = h->next) {
    const char* data = reinterpret_cast<const char*>(h + 1);
    size_t n = 0;
    while (n < h->size && n < kLeakTextMax && data[n] != '\0') n++;
    out.push_back(LeakedBlock{h->size, std::string(data, n)});
  }
  return out;
}

}  // namespace tarvek::engine::internal

using tarvek::engine::internal::BlockHeader;
using tarvek::engine::internal::Current;
using tarvek::engine::internal::Fatal;

extern "C" {

void* emalloc(size_t size) {
  auto* t = Current();
  if (size > SIZE_MAX - sizeof(BlockHeader)) Fatal("request memory: %zu bytes is too large", size);
  auto* h = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (h == nullptr) Fatal("request memory: out of memory allocating %zu bytes", size);
  h->size = size;
  h->magic = tarvek::engine::internal::kBlockMagic;
  tarvek::engine::internal::Link(t, h);
  return h + 1;
}

void* ecalloc(size_t nmemb, size_t size) {
  if (size != 0 && nmemb > SIZE_MAX / size)
    Fatal("request memory: %zu x %zu overflows", nmemb, size);
  void* p = emalloc(nmemb * size);
  std::memset(p, 0, nmemb * size);
  return p;
}

void* safe_emalloc(size_t nmemb, size_t size, size_t offset) {
  if (size != 0 && nmemb > (SIZE_MAX - offset) / size) {
    Fatal("request memory: %zu x %zu + %zu overflows", nmemb, size, offset);
  }
  return emalloc(nmemb * size + offset);
}

void* erealloc(void* ptr, size_t size) {
  if (ptr == nullptr) return emalloc(size);
  auto* t = Current();
  BlockHeader* old = tarvek::engine::internal::HeaderOf(ptr);
  void* fresh = emalloc(size);
  std::memcpy(fresh, ptr, old->size < size ? old->size : size);
  tarvek::engine::internal::Unlink(t, old);
  tarvek::engine::internal::MarkFreed(old);
  std::free(old);
  return fresh;
}

void efree(void* ptr) {
  if (ptr == nullptr) return;
  auto* t = Current();
  BlockHeader* h = tarvek::engine::internal::HeaderOf(ptr);
  tarvek::engine::internal::Unlink(t, h);
  tarvek::engine::internal::MarkFreed(h);
  std::free(h);
}

char* estrdup(const char* s) { return estrndup(s, static_cast<zend_uint>(std::strlen(s))); }

char* estrndup(const char* s, zend_uint length) {
  auto* p = static_cast<char*>(emalloc(static_cast<size_t>(length) + 1));
  if (length > 0) std::memcpy(p, s, length);
  p[length] = '\0';
  return p;
}

size_t zend_memory_usage(int real_usage) {
  auto* t = Current();
  return t->live_bytes + (real_usage ? t->live_blocks * sizeof(BlockHeader) : 0);
}

size_t zend_memory_peak_usage(int real_usage) {
  auto* t = Current();
  // The peak of the real size counts the headers of the blocks live now; the engine keeps no
  // separate peak of block counts.
  return t->peak_bytes + (real_usage ? t->live_blocks * sizeof(BlockHeader) : 0);
}

}  // extern "C"
