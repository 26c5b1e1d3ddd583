// Conversions between JSON values and request values, shared by the request runner and the fake
// modules.
#pragma once

#include "php.h"
#include "script.h"

namespace tarvek::host {

// A new value (refcount 1, request memory) for a JSON value: objects become arrays keyed by the
// symbol-table rule, arrays become lists; integers beyond a long become doubles. `depth` starts
// at 0; nesting deeper than 64 becomes null.
zval* JsonToZval(const Json& value, int depth);

// The JSON form of a value: arrays with keys 0..n-1 as JSON arrays, other arrays as objects,
// resources and objects as their type name. `depth` starts at 0.
Json ZvalToJson(const zval* z, int depth);

}  // namespace tarvek::host
