// The SQL literal normaliser: one left-to-right pass over the bytes of an SQL text that replaces
// every literal by a substitute and keeps the literals apart, so that one statement counts once
// whatever its values.
//
// Outputs of Process:
//   GetParsedSql  the text with each number replaced by `substitute_num` ("#"), each single-quoted
//                 literal by "'" + `substitute` + "'" ("'#'"), and, for application types 4 and 21,
//                 each double-quoted literal by `substitute` ("#"); comments are kept only with
//                 SetIncludeComment(true). Bind parameters (:name, :1) stay in the text.
//   GetParameter  the literals in order of appearance, quotes included, separated by ",".
//   SqlType       0 until the first word; then 'S', 'U', 'I' or 'D' when that word begins with that
//                 letter in either case, else '*'.
//
// Double quotes and backslashes are special only for application types 4 and 21 (backslash
// escapes inside literals); for every other type they are ordinary bytes. A literal still open at
// the end of the text stays in the parameters without its closing quote and gets no substitute.
//
// Cost: one pass, at most one byte of look-ahead; a run of bytes that needs no rule of its own
// (words and what lies between them, a literal's body, a comment) goes over in one append. Both
// outputs are reserved once at the length of the input and grow past it only where a substitute or
// a separator is longer than what it stands for. The normaliser views the text: the text must
// outlive Process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tarvek::agent::sqlutil {

class EscapeLiteralSQL {
 public:
  // Substitutes "#", string mode off, comments copied, both outputs empty. `app_type` is the
  // application type of the configuration, fixed for the normaliser's life.
  EscapeLiteralSQL(std::string_view sql, int32_t app_type);

  // Points the normaliser at `sql` of application type `app_type`, keeping its settings and the
  // room of its outputs, so that one normaliser serves many texts without allocating anew.
  EscapeLiteralSQL& Reset(std::string_view sql, int32_t app_type);

  // `substitute` = text; `substitute_num` = text, or "'" + text + "'" in string mode.
  EscapeLiteralSQL& SetSubstitute(std::string_view text);
  // When the mode changes, `substitute_num` becomes "'" + `substitute` + "'" (on) or
  // `substitute` (off).
  EscapeLiteralSQL& SetSubstituteStringMode(bool on);
  // Whether comments are copied into the normalised text.
  EscapeLiteralSQL& SetIncludeComment(bool on);

  // Runs the pass over the whole text. A second call starts afresh and gives the same outputs.
  EscapeLiteralSQL& Process();

  const std::string& GetParsedSql() const { return parsed_sql_; }
  const std::string& GetParameter() const { return param_; }
  // Moves the parameters out (the normaliser's own become empty).
  std::string TakeParameter() { return std::move(param_); }
  uint8_t SqlType() const { return sql_type_; }

 private:
  enum Status : uint8_t {
    kNormal = 1,
    kComment = 2,       // inside a block comment
    kWord = 3,          // inside a name or keyword
    kNumber = 4,        // inside a number
    kSingleQuoted = 5,  // inside a single-quoted literal
    kBindParam = 6,     // just after a colon
    kDoubleQuoted = 7,  // inside a double-quoted literal
  };

  // Takes the run from pos_ that needs no rule of its own and moves pos_ past it: words and the
  // plain bytes between them (copied to the text; the state and the statement's kind follow),
  // comment bytes up to a '*', digits of a number, quoted bytes up to a quote or an escape
  // (kept as the literal).
  void TakeRun();
  void Other(char c);
  void Digit(char c);
  void SingleQuote();
  void DoubleQuote();
  void Backslash();
  void Asterisk();
  void Slash();
  void Minus();
  void Dot();
  void Colon();

  bool HasNext() const { return pos_ + 1 < length_; }
  char Next() const { return sql_[pos_ + 1]; }
  void Copy(char c) { parsed_sql_.push_back(c); }
  void Keep(char c) { param_.push_back(c); }
  void CommentCopy(char c) {
    if (include_comment_) parsed_sql_.push_back(c);
  }
  void OpenParameter(char c) {
    // The parameters never outgrow the text: one allocation at the first of them.
    if (param_.capacity() < length_) param_.reserve(length_);
    if (!param_.empty()) param_.push_back(',');
    param_.push_back(c);
  }
  bool InLiteral() const { return status_ == kSingleQuoted || status_ == kDoubleQuoted; }

  std::string substitute_ = "#";
  std::string substitute_num_ = "#";
  bool substitute_str_mode_ = false;
  std::string_view sql_;
  size_t pos_ = 0;
  size_t length_;
  std::string parsed_sql_;
  std::string param_;
  Status status_ = kNormal;
  uint8_t sql_type_ = 0;
  bool include_comment_ = true;
  // Double quotes and backslashes have handlers of their own (application types 4 and 21).
  bool quotes_escape_;
  // What each byte is to TakeRun in this quoting mode (a table of 256).
  const uint8_t* byte_classes_;
};

}  // namespace tarvek::agent::sqlutil
