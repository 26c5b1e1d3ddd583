/*
 * Cuts a template into literal and reference tokens once, then builds the filled text from those
 * tokens. The parser shortens `rest` from the front until it is empty or can hold no further
 * reference. The two fill methods are const and walk the tokens in order, so one parsed template
 * serves many sets of values.
 */
#include "common/util/paramtext/param_text.h"

#include "common/base/unicode.h"

namespace tarvek::paramtext {

ParamText NewParamTextBrace(std::string_view text, std::string_view start_brace,
                            std::string_view end_brace) {
  ParamText p;
  p.start_brace_ = std::string(start_brace);
  p.end_brace_ = std::string(end_brace);
  p.origin_ = std::string(text);
  if (start_brace.empty() || end_brace.empty()) {
    if (!text.empty()) p.token_list_.push_back({std::string(text), false});
    return p;
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t start = rest.find(start_brace);
    if (start == std::string_view::npos) {
      p.token_list_.push_back({std::string(rest), false});
      break;
    }
    if (start > 0) {
      p.token_list_.push_back({std::string(rest.substr(0, start)), false});
      rest = rest.substr(start);
    }
    // The search starts past the start brace, so both braces may be the same text: "%a%" with "%"
    // on each side gives the key "a".
    const size_t end = rest.find(end_brace, start_brace.size());
    if (end == std::string_view::npos) {
      p.token_list_.push_back({std::string(rest), false});
      break;
    }
    std::string key(TrimSpace(rest.substr(start_brace.size(), end - start_brace.size())));
    p.key_list_.push_back(key);
    p.token_list_.push_back({std::move(key), true});
    rest = rest.substr(end + end_brace.size());
  }
  return p;
}

std::string ParamText::ToStringMap(const std::map<std::string, std::string>* values) const {
  std::string out;
  for (const Token& token : token_list_) {
    if (!token.ref) {
      out.append(token.text);
      continue;
    }
    if (values != nullptr) {
      if (const auto it = values->find(token.text); it != values->end()) {
        out.append(it->second);
        continue;
      }
    }
    // The key was trimmed while parsing, so an unresolved "{ a }" comes back as "{a}".
    out.append(start_brace_).append(token.text).append(end_brace_);
  }
  return out;
}

std::string ParamText::ToStringStr(std::string_view value) const {
  std::string out;
  for (const Token& token : token_list_)
    out.append(token.ref ? std::string_view(value) : token.text);
  return out;
}

}  // namespace tarvek::paramtext
