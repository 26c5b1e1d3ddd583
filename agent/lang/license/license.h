// The access key: pieces joined by "-", each a 64-bit number in base-32 text ("x..." base 32,
// "z..." its negative, plain digits decimal; hexa32::ToLong32). The pieces, each written as 8
// big-endian bytes one after another, form a buffer that holds
//
//   Decimal(project code)  Blob(secret key)  [anything, ignored]
//
// (the decimal and blob forms of io::DataOutputX).
#pragma once

#include <cstdint>
#include <string_view>

#include "common/base/bytes.h"

namespace tarvek::agent::license {

struct License {
  int64_t pcode = 0;
  Bytes secure_key;
};

// The project code and secret key of `access_key`. A buffer that ends before the secret key does
// raises the reader's fault ("KX003-01 Read Error ..."). The fault never carries the key text.
License Parse(std::string_view access_key);

}  // namespace tarvek::agent::license
