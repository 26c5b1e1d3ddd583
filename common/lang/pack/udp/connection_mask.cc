#include "common/lang/pack/udp/connection_mask.h"

#include <array>
#include <cstddef>
#include <functional>

#include "contract/connection_mask.h"

namespace tarvek::pack::udp {
namespace {

// A process sees few distinct connection texts (one or a few per application and database), and
// every SQL packet carries one: each thread keeps the last texts it masked with their results (the
// masking is a pure function of the text), replaced in turn. A text is looked up by its hash first,
// so a miss costs no text comparison.
constexpr size_t kRememberedTexts = 64;
constexpr size_t kRememberedBytes = 1024;  // longer texts are masked every time

struct Remembered {
  std::array<size_t, kRememberedTexts> hash{};
  std::array<std::string, kRememberedTexts> text;
  std::array<std::string, kRememberedTexts> masked;
  size_t used = 0;
  size_t next = 0;
};

}  // namespace

namespace {

// The masked form of `text` from this thread's memory, or masked now and remembered.
const std::string& Masked(std::string_view text, std::string& scratch) {
  if (text.size() > kRememberedBytes) {
    scratch = contract::MaskConnectionString(text);
    return scratch;
  }
  thread_local Remembered memo;
  const size_t hash = std::hash<std::string_view>{}(text);
  for (size_t i = 0; i < memo.used; ++i) {
    if (memo.hash[i] == hash && memo.text[i] == text) return memo.masked[i];
  }
  const size_t slot = memo.next;
  memo.hash[slot] = hash;
  memo.text[slot].assign(text);
  memo.masked[slot] = contract::MaskConnectionString(text);
  memo.next = (memo.next + 1) % kRememberedTexts;
  if (memo.used < kRememberedTexts) ++memo.used;
  return memo.masked[slot];
}

}  // namespace

std::string MaskConnectionString(std::string_view text) {
  if (text.empty()) return std::string();
  std::string scratch;
  return Masked(text, scratch);
}

void MaskConnectionStringInPlace(std::string& text) {
  if (text.empty()) return;
  std::string scratch;
  const std::string& masked = Masked(text, scratch);
  // Most connection texts carry no password: then nothing is copied.
  if (masked != text) text = masked;
}

}  // namespace tarvek::pack::udp
