// MtraceKEY: the key of the caller table of multi-service traces: the calling side's project,
// kind, spec hash and URL hash, and the called URL hash.
//
// Hash, in 32-bit arithmetic that wraps: h = the low 32 bits of CallerPcode XOR (CallerPcode
// shifted right by 32 as unsigned); then h = h x 31 + CallerOkind, CallerSpec, CallerUrl and Url
// in turn; finally h + 28629151. The result is cached and returned sign-extended to 64 bits; a
// cached 0 is computed again. Keys are equal when they are the same object or both MtraceKEY with
// all five fields equal. Set the fields before the key is first hashed: the cache keeps the first
// result.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/util/hmap/linked_key.h"

namespace tarvek::agent::stat {

class MtraceKEY final : public hmap::LinkedKey {
 public:
  MtraceKEY() = default;
  MtraceKEY(int64_t caller_pcode, int32_t caller_okind, int32_t caller_spec, int32_t caller_url,
            int32_t url)
      : CallerPcode(caller_pcode),
        CallerOkind(caller_okind),
        CallerSpec(caller_spec),
        CallerUrl(caller_url),
        Url(url) {}
  MtraceKEY(const MtraceKEY& other);
  MtraceKEY& operator=(const MtraceKEY& other);

  uint64_t Hash() const override;
  bool Equals(const hmap::LinkedKey& other) const override;
  // "[<caller_pcode>, <caller_okind>, <caller_spec>, <caller_url>, <url>]"
  std::string ToString() const override;

  int64_t CallerPcode = 0;
  int32_t CallerOkind = 0;
  int32_t CallerSpec = 0;
  int32_t CallerUrl = 0;
  int32_t Url = 0;

 private:
  // 0 until computed; an atomic, since any task holding the key may ask first.
  mutable std::atomic<int32_t> hash_{0};
};

}  // namespace tarvek::agent::stat
