#include "common/lang/pack/udp/connection_mask.h"

#include <array>
#include <cstddef>

#include "contract/connection_mask.h"

namespace tarvek::pack::udp {
namespace {

// A process sees few distinct connection texts, and every SQL packet carries one: each thread
// keeps the last few texts it masked with their results (the masking is a pure function of the
// text), replaced in turn.
constexpr size_t kRememberedTexts = 8;
constexpr size_t kRememberedBytes = 1024;  // longer texts are masked every time

struct Remembered {
  std::array<std::string, kRememberedTexts> text;
  std::array<std::string, kRememberedTexts> masked;
  size_t used = 0;
  size_t next = 0;
};

}  // namespace

std::string MaskConnectionString(std::string_view text) {
  if (text.empty()) return std::string();
  if (text.size() > kRememberedBytes) return contract::MaskConnectionString(text);
  thread_local Remembered memo;
  for (size_t i = 0; i < memo.used; ++i) {
    if (memo.text[i] == text) return memo.masked[i];
  }
  std::string masked = contract::MaskConnectionString(text);
  memo.text[memo.next] = std::string(text);
  memo.masked[memo.next] = masked;
  memo.next = (memo.next + 1) % kRememberedTexts;
  if (memo.used < kRememberedTexts) ++memo.used;
  return masked;
}

}  // namespace tarvek::pack::udp
