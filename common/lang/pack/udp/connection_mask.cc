#include "common/lang/pack/udp/connection_mask.h"

#include <array>
#include <cstddef>

#include "common/base/unicode.h"
#include "common/util/paramtext/param_kv.h"

namespace tarvek::pack::udp {
namespace {

constexpr std::string_view kMask = "#";
constexpr std::string_view kPasswordKeys[] = {"password", "pwd", "passwd"};

bool IsPasswordKey(std::string_view key) {
  const std::string folded = ToLower(key);
  for (std::string_view k : kPasswordKeys) {
    if (folded == k) return true;
  }
  return false;
}

// One pass over the items that `separator` cuts. A password value becomes "#"; when the value
// runs on past the other pass's separator into further key=value items (as "password=x;host=db"
// seen by the blank pass), those items are kept rather than swallowed by the mask.
std::string MaskPairs(std::string_view text, std::string_view separator,
                      std::string_view other_separator) {
  paramtext::ParamKV kv = paramtext::NewParamKVSeparate(text, separator, "=");
  for (const std::string& key : kv.GetKeys()) {
    if (!IsPasswordKey(key)) continue;
    const std::string value = kv.GetValue(key);
    std::string masked(kMask);
    if (const size_t cut = value.find(other_separator);
        cut != std::string::npos && value.find('=', cut) != std::string::npos) {
      masked.append(value, cut);
    }
    kv.ToStringStr(key, masked);
  }
  return kv.ToString();
}

std::string MaskText(std::string_view text) {
  return MaskUrlPasswords(MaskPairs(MaskPairs(text, " ", ";"), ";", " "));
}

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

std::string MaskUrlPasswords(std::string_view text) {
  std::string out;
  size_t done = 0;  // text[0, done) is already in out
  size_t pos = 0;
  while ((pos = text.find("://", pos)) != std::string_view::npos) {
    const size_t start = pos + 3;
    size_t end = text.find_first_of("/?# \t\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view authority = text.substr(start, end - start);
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const size_t colon = authority.substr(0, at).find(':');
      if (colon != std::string_view::npos && authority.substr(colon + 1, at - colon - 1) != kMask) {
        out.append(text.substr(done, start + colon + 1 - done)).append(kMask);
        done = start + at;
      }
    }
    pos = end;
  }
  if (done == 0) return std::string(text);
  out.append(text.substr(done));
  return out;
}

std::string MaskConnectionString(std::string_view text) {
  if (text.empty()) return std::string();
  if (text.size() > kRememberedBytes) return MaskText(text);
  thread_local Remembered memo;
  for (size_t i = 0; i < memo.used; ++i) {
    if (memo.text[i] == text) return memo.masked[i];
  }
  std::string masked = MaskText(text);
  memo.text[memo.next] = std::string(text);
  memo.masked[memo.next] = masked;
  memo.next = (memo.next + 1) % kRememberedTexts;
  if (memo.used < kRememberedTexts) ++memo.used;
  return masked;
}

}  // namespace tarvek::pack::udp
