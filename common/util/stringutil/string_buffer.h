// StringBuffer: a text builder with an indent level. Every Append puts `indent` tab characters in
// front of its text. The level starts at the value given to the constructor (0 by default) and
// Clear resets it to 0; nothing else changes it. A builder belongs to one task and has no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/format.h"

namespace tarvek::stringutil {

class StringBuffer {
 public:
  explicit StringBuffer(int64_t indent = 0) : indent_(indent) {}

  // Appends the indent and `text`.
  StringBuffer& Append(std::string_view text);
  // Appends, like Append, the arguments formatted by the printf-style `format` (tarvek::Sprintf).
  template <typename... Args>
  StringBuffer& AppendFormat(std::string_view format, const Args&... args) {
    return Append(Sprintf(format, args...));
  }
  // Append of `text` followed by a line feed.
  StringBuffer& AppendLine(std::string_view text);
  // Empties the content and sets the indent level to 0.
  void Clear();
  std::string ToString() const { return content_; }

 private:
  std::string content_;
  int64_t indent_;
};

// A new empty builder with indent level 0.
inline StringBuffer NewStringBuffer() { return StringBuffer(); }

}  // namespace tarvek::stringutil
