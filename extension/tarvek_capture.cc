#include "tarvek_capture.h"

#include <string.h>

#include "php.h"
#include "tarvek_util.h"

namespace {

// The string value stored under `key` in the server array, or none.
zval* ServerString(const char* key) {
  zval* server = PG(http_globals)[TRACK_VARS_SERVER];
  if (key == nullptr || server == nullptr || Z_TYPE_P(server) != IS_ARRAY) return nullptr;
  zval** entry = nullptr;
  if (zend_hash_find(Z_ARRVAL_P(server), key, strlen(key) + 1, reinterpret_cast<void**>(&entry)) !=
          SUCCESS ||
      entry == nullptr || Z_TYPE_PP(entry) != IS_STRING) {
    return nullptr;
  }
  return *entry;
}

}  // namespace

char* tarvek_get_header(const char* name) {
  char* key = tarvek_get_header_ticket(name);
  if (key == nullptr) return nullptr;
  zval* value = ServerString(key);
  efree(key);
  return value == nullptr ? nullptr : estrndup(Z_STRVAL_P(value), Z_STRLEN_P(value));
}
