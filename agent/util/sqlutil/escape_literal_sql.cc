/*
 * Splits a SQL text into the statement with its literals replaced by a substitute (parsed_sql_)
 * and the literals themselves (param_). Process walks the bytes under a state, status_: TakeRun
 * moves a run that needs no decision, then the byte that stopped it goes to a handler, which acts
 * by the state and may set the next one. All of them share pos_; a handler leaves it on the last
 * byte it used and the loop steps past that. Substitute and comment options must be set before
 * Process, which starts over at each call.
 */
#include "agent/util/sqlutil/escape_literal_sql.h"

namespace tarvek::agent::sqlutil {
namespace {

// Digits are left out because their meaning depends on the state: part of a word in "col1", the
// start of a number in "= 1". Bytes of 0x80 and above count as plain.
constexpr bool IsWordByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// What a byte is to the runs of Process: a byte that some state handles by a rule of its own
// (quotes, comment and number starts, dots, colons, and with escaping quotes the backslash and
// the double quote), a word byte, a digit, or any other byte.
enum ByteClass : uint8_t { kPlain = 0, kWordByte = 1, kDigitByte = 2, kSpecial = 3 };

struct ByteClasses {
  uint8_t of[256];
};

// Built at compile time, one table for each quoting rule, so that TakeRun classifies a byte with a
// single lookup. The counter is an int because a uint8_t would wrap before reaching 256.
constexpr ByteClasses MakeClasses(bool quotes_escape) {
  ByteClasses t{};
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    ByteClass k = kPlain;
    if (IsWordByte(c)) k = kWordByte;
    if (c >= '0' && c <= '9') k = kDigitByte;
    switch (c) {
      case '\'':
      case '*':
      case '-':
      case '.':
      case '/':
      case ':':
        k = kSpecial;
        break;
      case '"':
      case '\\':
        if (quotes_escape) k = kSpecial;
        break;
      default:
        break;
    }
    t.of[b] = static_cast<uint8_t>(k);
  }
  return t;
}

constexpr ByteClasses kPlainQuotes = MakeClasses(false);
constexpr ByteClasses kEscapingQuotes = MakeClasses(true);

// The kind is judged by the first letter of the first word alone: "select" and "show" both give
// 'S', "with" gives '*'. The result is never 0, which sql_type_ uses for "no word seen yet", so
// later words cannot change it.
uint8_t KindOf(char first) {
  const char upper = (first >= 'a' && first <= 'z') ? static_cast<char>(first - 'a' + 'A') : first;
  switch (upper) {
    case 'S':
    case 'U':
    case 'I':
    case 'D':
      return static_cast<uint8_t>(upper);
    default:
      return '*';
  }
}

}  // namespace

EscapeLiteralSQL::EscapeLiteralSQL(std::string_view sql, int32_t app_type)
    : sql_(sql),
      length_(sql.size()),
      quotes_escape_(app_type == 4 || app_type == 21),
      byte_classes_(quotes_escape_ ? kEscapingQuotes.of : kPlainQuotes.of) {
  // Only a head start: the statement can outgrow the input when the substitute is longer than the
  // literal it replaces.
  parsed_sql_.reserve(length_);
  param_.reserve(length_);
}

// Makes the object ready for another text and drops the old results at once; Process must run
// again to get new ones. The substitute, its string mode and the comment switch stay in force.
EscapeLiteralSQL& EscapeLiteralSQL::Reset(std::string_view sql, int32_t app_type) {
  sql_ = sql;
  length_ = sql.size();
  pos_ = 0;
  quotes_escape_ = app_type == 4 || app_type == 21;
  byte_classes_ = quotes_escape_ ? kEscapingQuotes.of : kPlainQuotes.of;
  parsed_sql_.clear();
  param_.clear();
  parsed_sql_.reserve(length_);
  return *this;
}

EscapeLiteralSQL& EscapeLiteralSQL::SetSubstitute(std::string_view text) {
  substitute_.assign(text);
  // Numbers have a substitute of their own: with "#" and string mode on, 42 becomes '#' in quotes,
  // otherwise a bare #. Both setters rebuild it, so they may be called in either order.
  substitute_num_ = substitute_str_mode_ ? "'" + substitute_ + "'" : substitute_;
  return *this;
}

EscapeLiteralSQL& EscapeLiteralSQL::SetSubstituteStringMode(bool on) {
  if (on != substitute_str_mode_) {
    substitute_str_mode_ = on;
    substitute_num_ = on ? "'" + substitute_ + "'" : substitute_;
  }
  return *this;
}

EscapeLiteralSQL& EscapeLiteralSQL::SetIncludeComment(bool on) {
  include_comment_ = on;
  return *this;
}

EscapeLiteralSQL& EscapeLiteralSQL::Process() {
  parsed_sql_.clear();
  param_.clear();
  status_ = kNormal;
  sql_type_ = 0;
  for (pos_ = 0; pos_ < length_; ++pos_) {
    // Bytes that need no rule of their own go over in one piece.
    TakeRun();
    // The run may have used up the text; there is then no byte left to dispatch.
    if (pos_ == length_) break;
    const char c = sql_[pos_];
    switch (c) {
      case '"':
        if (quotes_escape_) {
          DoubleQuote();
        } else {
          Other(c);
        }
        break;
      case '\\':
        if (quotes_escape_) {
          Backslash();
        } else {
          Other(c);
        }
        break;
      case '\'':
        SingleQuote();
        break;
      case '*':
        Asterisk();
        break;
      case '-':
        Minus();
        break;
      case '.':
        Dot();
        break;
      case '/':
        Slash();
        break;
      case ':':
        Colon();
        break;
      default:
        if (c >= '0' && c <= '9') {
          Digit(c);
        } else {
          Other(c);
        }
    }
  }
  return *this;
}

// Does for a whole run what Other, Digit and the comment and literal branches would do byte by
// byte, so a change to one of those rules has to be made here too. It may move nothing, and then
// the handler takes the byte at pos_.
void EscapeLiteralSQL::TakeRun() {
  // The cast matters where char is signed: a byte of 0x80 or above would otherwise give a negative
  // index.
  const auto class_at = [&](size_t i) { return byte_classes_[static_cast<uint8_t>(sql_[i])]; };
  size_t i = pos_;
  switch (status_) {
    case kNormal:
    case kWord: {
      // Words and what lies between them are copied alike; only the state at the end and the
      // statement's kind (its first word) are kept track of. A digit outside a word starts a
      // number and ends the run.
      Status state = status_;
      for (; i < length_; ++i) {
        const uint8_t k = class_at(i);
        if (k == kPlain) {
          state = kNormal;
        } else if (k == kWordByte) {
          if (state != kWord && sql_type_ == 0) sql_type_ = KindOf(sql_[i]);
          state = kWord;
        } else if (k != kDigitByte || state != kWord) {
          break;
        }
      }
      parsed_sql_.append(sql_.substr(pos_, i - pos_));
      status_ = state;
      break;
    }
    case kNumber:
      while (i < length_ && class_at(i) == kDigitByte) ++i;
      param_.append(sql_.substr(pos_, i - pos_));
      break;
    // Only an asterisk can lead to the end of a block comment, so quotes and dashes in it are
    // passed over.
    case kComment:
      while (i < length_ && sql_[i] != '*') ++i;
      if (include_comment_) parsed_sql_.append(sql_.substr(pos_, i - pos_));
      break;
    case kSingleQuoted:
      while (i < length_ && sql_[i] != '\'' && !(quotes_escape_ && sql_[i] == '\\')) ++i;
      param_.append(sql_.substr(pos_, i - pos_));
      break;
    // This state is entered only with escaping quotes, so the backslash stops the run without a
    // test of quotes_escape_.
    case kDoubleQuoted:
      while (i < length_ && sql_[i] != '"' && sql_[i] != '\\') ++i;
      param_.append(sql_.substr(pos_, i - pos_));
      break;
    // What follows a colon is decided byte by byte in the handlers.
    case kBindParam:
      break;
  }
  pos_ = i;
}

void EscapeLiteralSQL::Other(char c) {
  switch (status_) {
    case kNormal:
    case kBindParam:
      if (IsWordByte(c)) {
        status_ = kWord;
        if (sql_type_ == 0) sql_type_ = KindOf(c);
      } else {
        status_ = kNormal;
      }
      Copy(c);
      break;
    case kComment:
      CommentCopy(c);
      break;
    case kWord:
      Copy(c);
      if (!IsWordByte(c)) status_ = kNormal;
      break;
    // The substitute was written at the first digit, so the end of a number only needs the ending
    // byte copied.
    case kNumber:
      Copy(c);
      status_ = kNormal;
      break;
    case kSingleQuoted:
    case kDoubleQuoted:
      Keep(c);
      break;
  }
}

void EscapeLiteralSQL::Digit(char c) {
  switch (status_) {
    case kNormal:
      OpenParameter(c);
      // Written at once because a number has no closing byte; one that ends the text is complete
      // as well. "id = 42" gives "id = #" while 4 and 2 go to the parameters.
      parsed_sql_ += substitute_num_;
      status_ = kNumber;
      break;
    case kComment:
      CommentCopy(c);
      break;
    // Keeps "col1" whole and leaves the number of a bind parameter such as ":12" in the statement.
    case kWord:
    case kBindParam:
      Copy(c);
      break;
    case kNumber:
    case kSingleQuoted:
    case kDoubleQuoted:
      Keep(c);
      break;
  }
}

void EscapeLiteralSQL::SingleQuote() {
  switch (status_) {
    case kNormal:
      OpenParameter('\'');
      status_ = kSingleQuoted;
      break;
    case kComment:
      CommentCopy('\'');
      break;
    case kWord:
    case kNumber:
      Copy('\'');
      status_ = kSingleQuoted;
      break;
    case kBindParam:
      break;
    case kDoubleQuoted:
      Keep('\'');
      break;
    case kSingleQuoted:
      // A doubled quote is a quote inside the literal. 'it''s' stays one parameter and puts a
      // single '#' into the statement; ending at the first of the two would make two literals of
      // it.
      if (HasNext() && Next() == '\'') {
        Keep('\'');
        Keep('\'');
        ++pos_;
      } else {
        Keep('\'');
        parsed_sql_.push_back('\'');
        parsed_sql_ += substitute_;
        parsed_sql_.push_back('\'');
        status_ = kNormal;
      }
      break;
  }
}

void EscapeLiteralSQL::DoubleQuote() {
  switch (status_) {
    case kNormal:
      OpenParameter('"');
      status_ = kDoubleQuoted;
      break;
    case kComment:
      CommentCopy('"');
      break;
    case kWord:
    case kNumber:
      Copy('"');
      status_ = kDoubleQuoted;
      break;
    case kSingleQuoted:
      Keep('"');
      break;
    case kBindParam:
      break;
    case kDoubleQuoted:
      Keep('"');
      parsed_sql_ += substitute_;
      status_ = kNormal;
      break;
  }
}

void EscapeLiteralSQL::Backslash() {
  switch (status_) {
    case kComment:
      CommentCopy('\\');
      break;
    case kSingleQuoted:
    case kDoubleQuoted:
      // An escaped byte stays inside the literal, so \' does not end it.
      if (HasNext() && Next() != '\0') {
        // Both bytes are used up together, so in a literal ending with two backslashes the second
        // one cannot escape the closing quote.
        Keep('\\');
        Keep(Next());
        ++pos_;
      }
      break;
    case kNormal:
    case kWord:
    case kNumber:
    case kBindParam: {
      if (!HasNext()) break;
      const char next = Next();
      ++pos_;
      if (next == '"') {
        Keep(next);
        status_ = kDoubleQuoted;
      } else if (next == '\'') {
        Keep(next);
        status_ = kSingleQuoted;
      } else {
        Copy(next);
      }
      break;
    }
  }
}

void EscapeLiteralSQL::Asterisk() {
  switch (status_) {
    case kComment:
      CommentCopy('*');
      if (HasNext() && Next() == '/') {
        CommentCopy('/');
        // The slash is consumed here; left to Slash, it could open a new comment with a following
        // asterisk.
        ++pos_;
        status_ = kNormal;
      }
      break;
    case kSingleQuoted:
    case kDoubleQuoted:
      Keep('*');
      break;
    default:
      Copy('*');
      status_ = kNormal;
  }
}

void EscapeLiteralSQL::Slash() {
  if (status_ == kComment) {
    CommentCopy('/');
  } else if (InLiteral()) {
    Keep('/');
  } else if (HasNext() && Next() == '*') {
    CommentCopy('/');
    CommentCopy('*');
    ++pos_;
    status_ = kComment;
  } else {
    Copy('/');
    status_ = kNormal;
  }
}

void EscapeLiteralSQL::Minus() {
  if (status_ == kComment) {
    CommentCopy('-');
  } else if (InLiteral()) {
    Keep('-');
  } else if (HasNext() && Next() == '-') {
    // A line comment runs to the line feed, which it consumes, or to the end of the text.
    CommentCopy('-');
    // The first step lands on the second dash. Without a line feed pos_ ends at length_, and the
    // further step of the loop in Process still fails its `<` test.
    while (++pos_ < length_) {
      CommentCopy(sql_[pos_]);
      if (sql_[pos_] == '\n') break;
    }
    status_ = kNormal;
  } else {
    // A sign is never part of the number: "-5" becomes "-#" with the parameter 5.
    Copy('-');
    status_ = kNormal;
  }
}

void EscapeLiteralSQL::Dot() {
  switch (status_) {
    case kNormal:
      Copy('.');
      break;
    case kComment:
      CommentCopy('.');
      break;
    case kWord:
      Copy('.');
      // Ends the word, so that the part behind the dot is judged afresh.
      status_ = kNormal;
      break;
    case kNumber:
    case kSingleQuoted:
    case kDoubleQuoted:
      // The dot stays in an open number, so 3.14 is one parameter; ".5", with no digit before the
      // dot, becomes ".#".
      Keep('.');
      break;
    case kBindParam:
      break;
  }
}

void EscapeLiteralSQL::Colon() {
  if (status_ == kComment) {
    CommentCopy(':');
  } else if (InLiteral()) {
    Keep(':');
  } else {
    Copy(':');
    // Keeps the digits of ":1" from being taken for a literal. In ":name" the first letter turns
    // the state into a word, and a blank returns it to normal.
    status_ = kBindParam;
  }
}

}  // namespace tarvek::agent::sqlutil
