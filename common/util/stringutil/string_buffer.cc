/*
 * Builds text in one growing string: tabs go in once per Append call, so line feeds inside the
 * passed text get none after them.
 */
#include "common/util/stringutil/string_buffer.h"

namespace tarvek::stringutil {

StringBuffer& StringBuffer::Append(std::string_view text) {
  for (int64_t i = 0; i < indent_; ++i) content_.push_back('\t');
  content_.append(text);
  return *this;
}

StringBuffer& StringBuffer::AppendLine(std::string_view text) {
  Append(text);
  content_.push_back('\n');
  return *this;
}

void StringBuffer::Clear() {
  content_.clear();
  indent_ = 0;
}

}  // namespace tarvek::stringutil
