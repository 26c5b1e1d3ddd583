/*
 * Both casts end in the low 32 bits: 4294967297 gives 1, and 2147483648 gives -2147483648.
 */
#include "common/util/castutil/castutil.h"

#include "common/base/strconv.h"

namespace tarvek::castutil {

int32_t CInt(std::string_view text) { return CInt(ParseInt(text, 10, 64).Or(0)); }

int32_t CInt(int64_t value) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

}  // namespace tarvek::castutil
