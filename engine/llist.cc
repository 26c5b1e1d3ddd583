/*
 * Keeps a doubly linked list whose elements hold a byte copy of the caller's data behind their
 * links. The allocator is chosen once, at init, and used for both allocating and freeing: malloc
 * for a persistent list, request memory otherwise. Walking goes through a position given by the
 * caller or, when that is NULL, through the one kept in the list, so nested walks need their own.
 */
#include <cstdlib>
#include <cstring>

#include "php.h"

namespace {

void* Allocate(size_t bytes, bool persistent) {
  return persistent ? std::malloc(bytes) : emalloc(bytes);
}

void Release(void* p, bool persistent) {
  if (persistent) {
    std::free(p);
  } else {
    efree(p);
  }
}

}  // namespace

void zend_llist_init(zend_llist* l, size_t size, llist_dtor_func_t dtor, unsigned char persistent) {
  l->head = nullptr;
  l->tail = nullptr;
  l->count = 0;
  l->size = size;
  l->dtor = dtor;
  l->persistent = persistent;
  l->traverse_ptr = nullptr;
}

void zend_llist_add_element(zend_llist* l, void* element) {
  // The element struct already counts one byte of `data`, hence the `- 1`.
  auto* e = static_cast<zend_llist_element*>(
      Allocate(sizeof(zend_llist_element) - 1 + l->size, l->persistent != 0));
  e->next = nullptr;
  e->prev = l->tail;
  std::memcpy(e->data, element, l->size);
  if (l->tail != nullptr) {
    l->tail->next = e;
  } else {
    l->head = e;
  }
  l->tail = e;
  ++l->count;
}

void zend_llist_destroy(zend_llist* l) {
  zend_llist_element* e = l->head;
  while (e != nullptr) {
    // Read before the element is released.
    zend_llist_element* next = e->next;
    if (l->dtor != nullptr) l->dtor(e->data);
    Release(e, l->persistent != 0);
    e = next;
  }
  l->head = nullptr;
  l->tail = nullptr;
  l->count = 0;
  l->traverse_ptr = nullptr;
}

size_t zend_llist_count(zend_llist* l) { return l->count; }

void* zend_llist_get_first_ex(zend_llist* l, zend_llist_position* pos) {
  zend_llist_position* current = pos != nullptr ? pos : &l->traverse_ptr;
  *current = l->head;
  return *current != nullptr ? (*current)->data : nullptr;
}

void* zend_llist_get_next_ex(zend_llist* l, zend_llist_position* pos) {
  zend_llist_position* current = pos != nullptr ? pos : &l->traverse_ptr;
  // A finished walk stays finished until get_first restarts it.
  if (*current == nullptr) return nullptr;
  *current = (*current)->next;
  return *current != nullptr ? (*current)->data : nullptr;
}
