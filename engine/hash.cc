// Ordered hash tables: chained slots for look-up, a doubly linked list for insertion order.
// Each element (bucket) is allocated on its own and never moved, so the address of its data
// stays valid while the element lives; growing the table only relinks the slot chains.
// A persistent table allocates with malloc, any other from request memory.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "engine_internal.h"
#include "php.h"

namespace {

using tarvek::engine::internal::Fatal;

// The engine keeps the data size beside each bucket, so that an update of the same size
// rewrites the data in place.
struct BucketBox {
  // Must stay the first member: SetData casts a Bucket pointer straight back to its BucketBox to
  // reach data_size.
  Bucket b;
  uint data_size;
};

void* Alloc(const HashTable* ht, size_t size) {
  if (!ht->persistent) return emalloc(size);
  void* p = std::malloc(size);
  if (p == nullptr) Fatal("hash table: out of memory");
  return p;
}

// Picks its allocator by the same flag as Alloc, so ht->persistent must not change while the table
// holds any block.
void Free(const HashTable* ht, void* p) {
  if (ht->persistent) {
    std::free(p);
  } else {
    efree(p);
  }
}

// Pushes p onto the head of its slot's chain, overwriting both chain links, so stale links from an
// earlier layout do no harm. The mask must already match the slot array: with 8 slots (mask 7) h =
// 13 goes to slot 5, with 16 (mask 15) to slot 13.
void LinkSlot(HashTable* ht, Bucket* p) {
  uint index = static_cast<uint>(p->h) & ht->nTableMask;
  p->pLast = nullptr;
  p->pNext = ht->arBuckets[index];
  if (p->pNext != nullptr) p->pNext->pLast = p;
  ht->arBuckets[index] = p;
}

// Allocates the slots on the first insertion, or doubles them once there are as many elements as
// slots: a table of 8 takes eight elements and grows on the ninth insertion. The old array can be
// freed before the new one exists because the relinking walks the insertion list, not the old
// chains.
void EnsureSlots(HashTable* ht) {
  if (ht->arBuckets != nullptr) {
    if (ht->nNumOfElements < ht->nTableSize) return;
    // Grow: double the slots and relink every bucket; the buckets themselves stay put.
    Free(ht, ht->arBuckets);
    ht->nTableSize *= 2;
  }
  ht->nTableMask = ht->nTableSize - 1;
  size_t bytes = sizeof(Bucket*) * ht->nTableSize;
  ht->arBuckets = static_cast<Bucket**>(Alloc(ht, bytes));
  std::memset(ht->arBuckets, 0, bytes);
  for (Bucket* p = ht->pListHead; p != nullptr; p = p->pListNext) LinkSlot(ht, p);
}

// Integer keys are stored with nKeyLength 0, so an integer and a string key with equal h stay
// distinct. Comparing hash and length first leaves memcmp for likely matches.
Bucket* FindBucket(const HashTable* ht, const char* key, uint key_length, ulong h) {
  if (ht->arBuckets == nullptr) return nullptr;
  for (Bucket* p = ht->arBuckets[h & ht->nTableMask]; p != nullptr; p = p->pNext) {
    if (p->h != h || p->nKeyLength != key_length) continue;
    // An integer key has no bytes to compare, and key may be null for it.
    if (key_length == 0 || std::memcmp(p->arKey, key, key_length) == 0) return p;
  }
  return nullptr;
}

// Stores a copy of the data. A pointer-sized value goes into the bucket's own pDataPtr; other
// sizes get a separate block, reused when the size is unchanged. Hence pData == &pDataPtr means
// there is no block to free, a test that the removal code relies on too.
void SetData(HashTable* ht, Bucket* p, const void* data, uint size) {
  auto* box = reinterpret_cast<BucketBox*>(p);
  if (size == sizeof(void*)) {
    if (p->pData != &p->pDataPtr && p->pData != nullptr) Free(ht, p->pData);
    std::memcpy(&p->pDataPtr, data, sizeof(void*));
    p->pData = &p->pDataPtr;
  } else if (p->pData != nullptr && p->pData != &p->pDataPtr && box->data_size == size) {
    std::memcpy(p->pData, data, size);
  } else {
    if (p->pData != &p->pDataPtr && p->pData != nullptr) Free(ht, p->pData);
    // Zero-sized data still gets one byte, so pData is non-null for a stored element.
    p->pData = Alloc(ht, size == 0 ? 1 : size);
    if (size > 0) std::memcpy(p->pData, data, size);
    p->pDataPtr = nullptr;
  }
  box->data_size = size;
}

// Common path of the add, update and next-index calls. For an existing key it either fails without
// touching the element or, with update set, replaces the data in the same bucket, which keeps its
// place in the order. A new key is appended to the list and linked into its slot.
int Insert(HashTable* ht, const char* key, uint key_length, ulong h, void* data, uint size,
           void** dest, bool update) {
  Bucket* p = FindBucket(ht, key, key_length, h);
  if (p != nullptr) {
    if (!update) return FAILURE;
    // The destructor needs the old data, so it runs before SetData overwrites or frees it.
    if (ht->pDestructor != nullptr) ht->pDestructor(p->pData);
    SetData(ht, p, data, size);
    // Read after SetData, since a change of size can move the data to another address.
    if (dest != nullptr) *dest = p->pData;
    return SUCCESS;
  }
  // Must come before the new bucket joins the list: growing relinks all listed buckets, and
  // LinkSlot below would then link this one a second time.
  EnsureSlots(ht);
  auto* box = static_cast<BucketBox*>(Alloc(ht, sizeof(BucketBox) + key_length));
  // Clears the header so that SetData sees a null pData and does not try to free it. The key bytes
  // follow the header in the same block and are released with it.
  std::memset(box, 0, sizeof(BucketBox));
  p = &box->b;
  p->h = h;
  p->nKeyLength = key_length;
  if (key_length > 0) {
    char* copy = reinterpret_cast<char*>(box + 1);
    std::memcpy(copy, key, key_length);
    p->arKey = copy;
  }
  SetData(ht, p, data, size);
  p->pListLast = ht->pListTail;
  if (ht->pListTail != nullptr) ht->pListTail->pListNext = p;
  ht->pListTail = p;
  if (ht->pListHead == nullptr) ht->pListHead = p;
  // If the cursor was null, because the table was empty or the cursor had run off an end, the
  // appended element becomes current.
  if (ht->pInternalPointer == nullptr) ht->pInternalPointer = p;
  LinkSlot(ht, p);
  ht->nNumOfElements++;
  // The signed comparison keeps negative keys from moving the next free index: after key 7 in an
  // empty table it is 8, and a later -5 leaves it at 8. It stops at LONG_MAX instead of wrapping
  // to a negative key.
  if (key_length == 0 && static_cast<long>(h) >= static_cast<long>(ht->nNextFreeElement)) {
    ht->nNextFreeElement = static_cast<long>(h) < LONG_MAX ? h + 1 : LONG_MAX;
  }
  if (dest != nullptr) *dest = p->pData;
  return SUCCESS;
}

// Takes p out of the slot chain and the list before running the destructor, which therefore no
// longer finds the element in the table. The bucket is freed last because its data may lie inside
// it.
void RemoveBucket(HashTable* ht, Bucket* p) {
  if (p->pLast != nullptr) {
    p->pLast->pNext = p->pNext;
  } else {
    // A null pLast marks the head of a chain, so the slot itself has to be redirected.
    ht->arBuckets[p->h & ht->nTableMask] = p->pNext;
  }
  if (p->pNext != nullptr) p->pNext->pLast = p->pLast;
  if (p->pListLast != nullptr) {
    p->pListLast->pListNext = p->pListNext;
  } else {
    ht->pListHead = p->pListNext;
  }
  if (p->pListNext != nullptr) {
    p->pListNext->pListLast = p->pListLast;
  } else {
    ht->pListTail = p->pListLast;
  }
  // Only the table's own cursor is moved on; a HashPosition that a caller holds on p must be
  // advanced before the deletion.
  if (ht->pInternalPointer == p) ht->pInternalPointer = p->pListNext;
  ht->nNumOfElements--;
  if (ht->pDestructor != nullptr) ht->pDestructor(p->pData);
  if (p->pData != &p->pDataPtr) Free(ht, p->pData);
  Free(ht, p);
}

void DestroyElements(HashTable* ht) {
  Bucket* p = ht->pListHead;
  while (p != nullptr) {
    // Saved first, because p is freed before the loop steps on.
    Bucket* next = p->pListNext;
    if (ht->pDestructor != nullptr) ht->pDestructor(p->pData);
    if (p->pData != &p->pDataPtr) Free(ht, p->pData);
    Free(ht, p);
    p = next;
  }
  ht->pListHead = ht->pListTail = ht->pInternalPointer = nullptr;
  ht->nNumOfElements = 0;
  ht->nNextFreeElement = 0;
  // The slot array is kept at its present size for reuse, so its pointers to the freed buckets
  // must be cleared.
  if (ht->arBuckets != nullptr) std::memset(ht->arBuckets, 0, sizeof(Bucket*) * ht->nTableSize);
}

// A key names an integer when it is "0" or an optional "-" and digits without a leading zero,
// and the number fits a long.
bool NumericKey(const char* key, uint key_length, ulong* out) {
  if (key_length < 2) return false;  // counts the NUL
  const char* s = key;
  const char* end = key + key_length - 1;
  bool negative = *s == '-';
  if (negative) s++;
  if (s == end || *s < '0' || *s > '9') return false;
  // Rejects "007" and "-0", which would not come back as the same text if stored as numbers; they
  // remain string keys.
  if (*s == '0' && (end - s > 1 || negative)) return false;
  unsigned long value = 0;
  for (const char* c = s; c < end; c++) {
    if (*c < '0' || *c > '9') return false;
    unsigned long digit = static_cast<unsigned long>(*c - '0');
    // Tested before multiplying, so value cannot overflow. With a 64-bit long, 9223372036854775808
    // fails at its last digit, since 922337203685477580 exceeds (LONG_MAX - 8) / 10 =
    // 922337203685477579. With a minus sign the limit is one higher and the number is accepted as
    // LONG_MIN.
    if (value > (static_cast<unsigned long>(LONG_MAX) + (negative ? 1 : 0) - digit) / 10) {
      return false;
    }
    value = value * 10 + digit;
  }
  *out = negative ? static_cast<ulong>(0UL - value) : static_cast<ulong>(value);
  return true;
}

}  // namespace

extern "C" {

// Multiplies by 33 and adds each byte, wrapping on overflow. The one byte "a" gives 5381 * 33 + 97
// = 177670. The unsigned cast makes the result independent of whether char is signed.
ulong zend_hash_func(const char* arKey, uint nKeyLength) {
  ulong hash = 5381;
  for (uint i = 0; i < nKeyLength; i++) {
    hash = hash * 33 + static_cast<unsigned char>(arKey[i]);
  }
  return hash;
}

// Rounds the size up to a power of two, at least 8 and at most 2^30, so that size - 1 works as a
// slot mask: 100 becomes 128. No slots are allocated until the first insertion. pHashFunction is
// ignored; string keys go through zend_hash_func.
int zend_hash_init(HashTable* ht, uint nSize, hash_func_t pHashFunction, dtor_func_t pDestructor,
                   zend_bool persistent) {
  (void)pHashFunction;
  std::memset(ht, 0, sizeof(HashTable));
  uint size = 8;
  while (size < nSize && size < (1U << 30)) size <<= 1;
  ht->nTableSize = size;
  ht->pDestructor = pDestructor;
  ht->persistent = persistent;
  ht->bApplyProtection = 1;
  return SUCCESS;
}

// Releases the elements and slots but not the HashTable struct, which belongs to the caller.
void zend_hash_destroy(HashTable* ht) {
  DestroyElements(ht);
  if (ht->arBuckets != nullptr) Free(ht, ht->arBuckets);
  ht->arBuckets = nullptr;
}

void zend_hash_clean(HashTable* ht) { DestroyElements(ht); }

int zend_hash_add(HashTable* ht, const char* arKey, uint nKeyLength, void* pData, uint nDataSize,
                  void** pDest) {
  if (nKeyLength == 0) return zend_hash_index_update(ht, 0, pData, nDataSize, pDest);
  return Insert(ht, arKey, nKeyLength, zend_hash_func(arKey, nKeyLength), pData, nDataSize, pDest,
                false);
}

int zend_hash_update(HashTable* ht, const char* arKey, uint nKeyLength, void* pData, uint nDataSize,
                     void** pDest) {
  if (nKeyLength == 0) return zend_hash_index_update(ht, 0, pData, nDataSize, pDest);
  return Insert(ht, arKey, nKeyLength, zend_hash_func(arKey, nKeyLength), pData, nDataSize, pDest,
                true);
}

int zend_hash_index_update(HashTable* ht, ulong h, void* pData, uint nDataSize, void** pDest) {
  return Insert(ht, nullptr, 0, h, pData, nDataSize, pDest, true);
}

// Once LONG_MAX is taken the next free index stays there, so this finds the key occupied and
// returns FAILURE.
int zend_hash_next_index_insert(HashTable* ht, void* pData, uint nDataSize, void** pDest) {
  return Insert(ht, nullptr, 0, ht->nNextFreeElement, pData, nDataSize, pDest, false);
}

int zend_hash_find(const HashTable* ht, const char* arKey, uint nKeyLength, void** pData) {
  Bucket* p = FindBucket(ht, arKey, nKeyLength, zend_hash_func(arKey, nKeyLength));
  if (p == nullptr) return FAILURE;
  *pData = p->pData;
  return SUCCESS;
}

// Hands out the address of the stored data, not a copy; for a pointer-sized value that is a
// pointer to the stored pointer.
int zend_hash_index_find(const HashTable* ht, ulong h, void** pData) {
  Bucket* p = FindBucket(ht, nullptr, 0, h);
  if (p == nullptr) return FAILURE;
  *pData = p->pData;
  return SUCCESS;
}

int zend_hash_exists(const HashTable* ht, const char* arKey, uint nKeyLength) {
  return FindBucket(ht, arKey, nKeyLength, zend_hash_func(arKey, nKeyLength)) != nullptr;
}

int zend_hash_index_exists(const HashTable* ht, ulong h) {
  return FindBucket(ht, nullptr, 0, h) != nullptr;
}

int zend_hash_del(HashTable* ht, const char* arKey, uint nKeyLength) {
  Bucket* p = FindBucket(ht, arKey, nKeyLength, zend_hash_func(arKey, nKeyLength));
  if (p == nullptr) return FAILURE;
  RemoveBucket(ht, p);
  return SUCCESS;
}

int zend_hash_index_del(HashTable* ht, ulong h) {
  Bucket* p = FindBucket(ht, nullptr, 0, h);
  if (p == nullptr) return FAILURE;
  RemoveBucket(ht, p);
  return SUCCESS;
}

int zend_hash_num_elements(const HashTable* ht) { return static_cast<int>(ht->nNumOfElements); }

// Stores "12" under the integer key 12, while "012" stays a string. Look-ups must use
// zend_symtable_find, which applies the same conversion.
int zend_symtable_update(HashTable* ht, const char* arKey, uint nKeyLength, void* pData,
                         uint nDataSize, void** pDest) {
  ulong index;
  if (NumericKey(arKey, nKeyLength, &index)) {
    return zend_hash_index_update(ht, index, pData, nDataSize, pDest);
  }
  return zend_hash_update(ht, arKey, nKeyLength, pData, nDataSize, pDest);
}

int zend_symtable_find(const HashTable* ht, const char* arKey, uint nKeyLength, void** pData) {
  ulong index;
  if (NumericKey(arKey, nKeyLength, &index)) return zend_hash_index_find(ht, index, pData);
  return zend_hash_find(ht, arKey, nKeyLength, pData);
}

void zend_hash_internal_pointer_reset_ex(HashTable* ht, HashPosition* pos) {
  if (pos != nullptr) {
    *pos = ht->pListHead;
  } else {
    ht->pInternalPointer = ht->pListHead;
  }
}

void zend_hash_internal_pointer_end_ex(HashTable* ht, HashPosition* pos) {
  if (pos != nullptr) {
    *pos = ht->pListTail;
  } else {
    ht->pInternalPointer = ht->pListTail;
  }
}

// Moving off the last element still returns SUCCESS and leaves the position null; only the next
// call fails. A null position cannot step back, so it has to be set again by a reset or end call.
int zend_hash_move_forward_ex(HashTable* ht, HashPosition* pos) {
  HashPosition* current = pos != nullptr ? pos : &ht->pInternalPointer;
  if (*current == nullptr) return FAILURE;
  *current = (*current)->pListNext;
  return SUCCESS;
}

int zend_hash_move_backwards_ex(HashTable* ht, HashPosition* pos) {
  HashPosition* current = pos != nullptr ? pos : &ht->pInternalPointer;
  if (*current == nullptr) return FAILURE;
  *current = (*current)->pListLast;
  return SUCCESS;
}

int zend_hash_get_current_data_ex(HashTable* ht, void** pData, HashPosition* pos) {
  Bucket* p = pos != nullptr ? *pos : ht->pInternalPointer;
  if (p == nullptr) return FAILURE;
  *pData = p->pData;
  return SUCCESS;
}

// The reported length counts the terminating NUL, while the duplicate is made from one byte less
// and gets its own terminator. A duplicate is request memory that the caller must free; without
// duplication the pointer is into the bucket and lasts only as long as the element.
int zend_hash_get_current_key_ex(const HashTable* ht, char** str_index, uint* str_length,
                                 ulong* num_index, zend_bool duplicate, HashPosition* pos) {
  Bucket* p = pos != nullptr ? *pos : ht->pInternalPointer;
  if (p == nullptr) return HASH_KEY_NON_EXISTENT;
  if (p->nKeyLength == 0) {
    if (num_index != nullptr) *num_index = p->h;
    return HASH_KEY_IS_LONG;
  }
  if (str_index != nullptr) {
    *str_index = duplicate ? estrndup(p->arKey, p->nKeyLength - 1) : const_cast<char*>(p->arKey);
  }
  if (str_length != nullptr) *str_length = p->nKeyLength;
  return HASH_KEY_IS_STRING;
}

int zend_hash_get_current_key_type_ex(HashTable* ht, HashPosition* pos) {
  Bucket* p = pos != nullptr ? *pos : ht->pInternalPointer;
  if (p == nullptr) return HASH_KEY_NON_EXISTENT;
  return p->nKeyLength == 0 ? HASH_KEY_IS_LONG : HASH_KEY_IS_STRING;
}

}  // extern "C"

extern "C" {

// Sorts an array of bucket pointers, so compar receives pointers to Bucket pointers. With renumber
// set the keys become 0 to n - 1 in the new order.
int zend_hash_sort(HashTable* ht, sort_func_t sort_func, compare_func_t compar, int renumber) {
  if (ht == nullptr || sort_func == nullptr || compar == nullptr) return FAILURE;
  uint n = ht->nNumOfElements;
  // Renumbering cannot be skipped for short tables: a single element with key 5 must become key 0,
  // and an empty table gets its next free index set to 0.
  if (n <= 1 && !renumber) return SUCCESS;
  // The buckets in their present order, sorted, then relinked in the new order; the slot chains
  // do not depend on the order and stay unless the keys change.
  auto** order = static_cast<Bucket**>(Alloc(ht, sizeof(Bucket*) * (n == 0 ? 1 : n)));
  uint i = 0;
  for (Bucket* p = ht->pListHead; p != nullptr; p = p->pListNext) order[i++] = p;
  sort_func(order, n, sizeof(Bucket*), compar);
  ht->pListHead = n > 0 ? order[0] : nullptr;
  ht->pListTail = n > 0 ? order[n - 1] : nullptr;
  for (i = 0; i < n; i++) {
    order[i]->pListLast = i > 0 ? order[i - 1] : nullptr;
    order[i]->pListNext = i + 1 < n ? order[i + 1] : nullptr;
  }
  // The former current element may now be anywhere in the order, so the cursor restarts at the
  // head.
  ht->pInternalPointer = ht->pListHead;
  if (renumber) {
    for (i = 0; i < n; i++) {
      // A string key's bytes live in the bucket's own block and go with it.
      order[i]->h = i;
      order[i]->nKeyLength = 0;
      order[i]->arKey = nullptr;
    }
    ht->nNextFreeElement = n;
    if (ht->arBuckets != nullptr) {
      // The new h values belong to other slots. The old heads must be cleared first, or LinkSlot
      // would chain buckets to stale entries and could form a loop.
      std::memset(ht->arBuckets, 0, sizeof(Bucket*) * ht->nTableSize);
      for (Bucket* p = ht->pListHead; p != nullptr; p = p->pListNext) LinkSlot(ht, p);
    }
  }
  Free(ht, order);
  return SUCCESS;
}

}  // extern "C"
