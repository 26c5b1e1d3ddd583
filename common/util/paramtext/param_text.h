// ParamText: a template such as "{type}-{ip2}" split into literal texts and named references
// between a start brace and an end brace, and filled from a map.
//
// Parsing walks the template: the text before the next start brace is a literal; a start brace
// with an end brace after it makes a reference whose key is the text between them, trimmed of
// white space (a start brace inside it is part of the key: "{a{b}" gives the key "a{b"); a start
// brace without an end brace after it makes the rest of the template one literal. The object is
// not changed after construction and nothing here throws.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarvek::paramtext {

class ParamText {
 public:
  // The tokens in order: a literal unchanged, a reference as the map's value for its key, or as
  // start brace, key, end brace when `values` is null or lacks the key.
  std::string ToStringMap(const std::map<std::string, std::string>* values) const;
  // The tokens in order, every reference replaced by `value`.
  std::string ToStringStr(std::string_view value) const;
  // The reference keys in order of appearance, repeats kept.
  const std::vector<std::string>& GetKeys() const { return key_list_; }
  const std::string& GetOriginal() const { return origin_; }

 private:
  friend ParamText NewParamTextBrace(std::string_view text, std::string_view start_brace,
                                     std::string_view end_brace);
  struct Token {
    std::string text;  // the literal, or the key of a reference
    bool ref = false;
  };
  ParamText() = default;

  std::string start_brace_;
  std::string end_brace_;
  std::vector<Token> token_list_;
  std::vector<std::string> key_list_;
  std::string origin_;
};

// Parses `text` with the given braces. An empty brace cannot delimit anything: the whole template
// is then one literal.
ParamText NewParamTextBrace(std::string_view text, std::string_view start_brace,
                            std::string_view end_brace);

}  // namespace tarvek::paramtext
