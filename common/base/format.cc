/*
 * Expands a printf-like format over typed arguments into one string. Run parses the flags, width
 * and precision of a directive into f_ and passes the argument to PrintArg, which chooses a Print
 * method by kind; that method chooses a Fmt method by verb, and the result is padded into buf_.
 * The Fmt methods read f_ directly, so code that changes a flag for a nested call must put it back
 * afterwards. A mistake in the format does not fail the call but shows up in the output as a "%!"
 * note.
 */
#include "common/base/format.h"

#include <cstdio>

#include "common/base/strconv.h"
#include "common/base/unicode.h"

namespace tarvek {
namespace {

// Indexes 0 to 15 are the digits; index 16 is the letter of the hex prefix, so its case follows
// that of the digits.
constexpr char kLowerDigits[] = "0123456789abcdefx";
constexpr char kUpperDigits[] = "0123456789ABCDEFX";
constexpr int kMaxSize = 1000000;  // widths and precisions beyond this are refused

// Widths count runes, not bytes, so a two-byte letter takes one column. The loop relies on
// DecodeRune returning a size of at least 1.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += DecodeRune(s, i).size) ++n;
  return n;
}

void AppendHexByte(std::string& out, unsigned char c) {
  out.push_back(kLowerDigits[c >> 4]);
  out.push_back(kLowerDigits[c & 0xF]);
}

// The order of the tests matters: the quote and the backslash are printable, so they must be
// escaped before the printable test lets them through. What is left gets a short escape if it has
// one, and otherwise a hex form.
void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHexByte(out, static_cast<unsigned char>(r));
    return;
  }
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  int shift = 12;
  if (r < 0x10000) {
    out += "\\u";
  } else {
    out += "\\U";
    shift = 28;
  }
  for (; shift >= 0; shift -= 4) out.push_back(kLowerDigits[(r >> shift) & 0xF]);
}

std::string Quote(std::string_view s, bool ascii_only) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    // The size tells a byte that could not be decoded from a kRuneError that really stands in the
    // text. The bad byte is written by its value, such as \xff, so it stays recognizable.
    if (d.size == 1 && d.rune == kRuneError) {
      out += "\\x";
      AppendHexByte(out, static_cast<unsigned char>(s[i]));
    } else {
      AppendEscapedRune(out, d.rune, '"', ascii_only);
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

std::string QuoteRune(char32_t r, bool ascii_only) {
  // Done here as well because AppendEscapedRune replaces such values only after its printable
  // test.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'', ascii_only);
  out.push_back('\'');
  return out;
}

// Text between backquotes has no escapes, so each rune must be able to stand as it is. Control
// characters other than tab, the backquote itself, undecodable bytes and the invisible byte order
// mark 0xFEFF rule it out.
bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    i += d.size;
    if (d.size > 1) {
      if (d.rune == 0xFEFF) return false;
      continue;
    }
    if (d.rune == kRuneError) return false;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

std::string TypeName(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kNil:
      return "<nil>";
    case FmtArg::Kind::kBool:
      return "bool";
    case FmtArg::Kind::kInt:
      return "int" + std::to_string(a.bits());
    case FmtArg::Kind::kUint:
      return "uint" + std::to_string(a.bits());
    case FmtArg::Kind::kFloat32:
      return "float32";
    case FmtArg::Kind::kFloat64:
      return "float64";
    case FmtArg::Kind::kText:
      return "string";
    case FmtArg::Kind::kBytes:
      return "[]uint8";
    case FmtArg::Kind::kStringer:
      return "object";
  }
  return "<nil>";
}

// Settings of one directive, reset by Run before each. A width or precision needs its own
// "present" flag because 0 is a valid value: precision 0 differs from no precision. sharp_v keeps
// the '#' of %v apart from sharp, so that formatters do not take it for their own '#'.
struct Flags {
  bool wid_present = false;
  bool prec_present = false;
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool plus_v = false;
  bool sharp_v = false;
  int wid = 0;
  int prec = 0;
};

// Formats one argument list; mirrors the verb semantics described in format.h.
class Printer {
 public:
  std::string Run(std::string_view format, std::span<const FmtArg> args);

 private:
  void WritePadding(int n);
  void Pad(std::string_view s);
  void PadText(std::string_view s);
  void FmtInteger(uint64_t u, int base, bool is_signed, const char* digits);
  void FmtFloat(double v, int size, char verb, int prec);
  void FmtS(std::string_view s);
  void FmtSbx(std::string_view s, const char* digits);
  void FmtQ(std::string_view s);
  void FmtC(uint64_t c);
  void FmtQc(uint64_t c);
  std::string_view Truncate(std::string_view s) const;

  void PrintArg(const FmtArg& a, char32_t verb);
  void PrintInteger(uint64_t v, bool is_signed, char32_t verb);
  void PrintFloat(double v, int size, char32_t verb);
  void PrintString(std::string_view s, char32_t verb);
  void PrintBytes(std::span<const uint8_t> b, char32_t verb);
  void BadVerb(char32_t verb);
  void AppendVerb(char32_t verb) { AppendRune(buf_, verb); }

  // Run moves this out at its end, so a Printer serves one call.
  std::string buf_;
  Flags f_;
  // Not owned; set by PrintArg on entry so that BadVerb can describe the value without having it
  // passed down.
  const FmtArg* arg_ = nullptr;
};

void Printer::WritePadding(int n) {
  if (n <= 0) return;
  buf_.append(static_cast<size_t>(n), f_.zero ? '0' : ' ');
}

void Printer::Pad(std::string_view s) {
  if (!f_.wid_present || f_.wid == 0) {
    buf_.append(s);
    return;
  }
  // A text wider than the field makes this negative, which WritePadding ignores, so nothing is
  // ever cut here.
  int width = f_.wid - static_cast<int>(RuneCount(s));
  if (!f_.minus) {
    WritePadding(width);
    buf_.append(s);
  } else {
    buf_.append(s);
    WritePadding(width);
  }
}

// Texts are padded with blanks only: the '0' flag is for numbers.
void Printer::PadText(std::string_view s) {
  bool old_zero = f_.zero;
  f_.zero = false;
  Pad(s);
  f_.zero = old_zero;
}

// Precision counts runes and the cut falls between them: %.2s of "héy" gives the three bytes of
// "hé".
std::string_view Printer::Truncate(std::string_view s) const {
  if (f_.prec_present) {
    int n = f_.prec;
    for (size_t i = 0; i < s.size(); i += DecodeRune(s, i).size) {
      if (--n < 0) return s.substr(0, i);
    }
  }
  return s;
}

void Printer::FmtInteger(uint64_t u, int base, bool is_signed, const char* digits) {
  const bool negative = is_signed && static_cast<int64_t>(u) < 0;
  // Negating in the unsigned type also works for INT64_MIN, whose magnitude 2^63 does not fit in
  // int64_t.
  if (negative) u = uint64_t{0} - u;
  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    if (prec == 0 && u == 0) {  // precision 0 and value 0 print nothing but padding
      bool old_zero = f_.zero;
      f_.zero = false;
      WritePadding(f_.wid);
      f_.zero = old_zero;
      return;
    }
  } else if (f_.zero && f_.wid_present) {
    // Zero padding becomes a minimum number of digits, which puts the zeros after the sign: %05d
    // of -42 has prec 4, digits 0042, and prints -0042. An explicit precision takes precedence,
    // and the width is then filled with blanks.
    prec = f_.wid;
    if (negative || f_.plus || f_.space) --prec;  // room for the sign
  }
  std::string num;  // built right to left
  const uint64_t ubase = static_cast<uint64_t>(base);
  // Runs at least once, so that 0 still gets a digit.
  do {
    num.push_back(digits[u % ubase]);
    u /= ubase;
  } while (u != 0);
  while (static_cast<int>(num.size()) < prec) num.push_back('0');
  // Prefixes are appended backwards like the digits. They come after the zeros and do not count
  // toward the zero-filled width: %#06x of 255 prints 0x0000ff. Octal adds its 0 only when the
  // leading digit is not already one.
  if (f_.sharp) {
    switch (base) {
      case 2:
        num += "b0";
        break;
      case 8:
        if (num.back() != '0') num.push_back('0');
        break;
      case 16:
        num.push_back(digits[16]);
        num.push_back('0');
        break;
      default:
        break;
    }
  }
  if (negative) {
    num.push_back('-');
  } else if (f_.plus) {
    num.push_back('+');
  } else if (f_.space) {
    num.push_back(' ');
  }
  std::string text(num.rbegin(), num.rend());
  bool old_zero = f_.zero;
  f_.zero = false;  // zero padding was done above as precision
  Pad(text);
  f_.zero = old_zero;
}

void Printer::FmtFloat(double v, int size, char verb, int prec) {
  if (f_.prec_present) prec = f_.prec;
  // From here on num[0] holds a sign and the digits start at num[1], whether or not FormatFloat
  // wrote a sign itself. The tests below depend on that layout.
  std::string num = "+" + FormatFloat(v, verb, prec, size);
  if (num[1] == '-' || num[1] == '+') {
    num.erase(0, 1);
  }
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  if (num[1] == 'I' || num[1] == 'N') {
    // Infinities and NaN are not numbers to pad with zeros.
    bool old_zero = f_.zero;
    f_.zero = false;
    // An infinity keeps its plus sign even when none was asked for; NaN loses it.
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    Pad(num);
    f_.zero = old_zero;
    return;
  }
  if (f_.sharp) {
    // '#' forces a decimal point and, for %g, keeps trailing zeros up to the precision.
    int digits = 0;
    // Counts the significant digits still missing; leading zeros do not count. For %#g of 1.5 it
    // starts at 6, the digits 1 and 5 leave 4, and four zeros give 1.50000. An exponent is cut off
    // into tail first, so that the zeros go before it. For the other verbs the count starts at 0
    // and nothing is added.
    if (verb == 'g' || verb == 'G') digits = prec == -1 ? 6 : prec;
    std::string tail;
    bool has_point = false;
    bool saw_nonzero = false;
    for (size_t i = 1; i < num.size(); ++i) {
      char c = num[i];
      if (c == '.') {
        has_point = true;
      } else if (c == 'e' || c == 'E') {
        tail = num.substr(i);
        num.resize(i);
        break;
      } else {
        if (c != '0') saw_nonzero = true;
        if (saw_nonzero) --digits;
      }
    }
    if (!has_point) {
      if (num.size() == 2 && num[1] == '0') --digits;  // a lone leading 0 counts once
      num.push_back('.');
    }
    while (digits > 0) {
      num.push_back('0');
      --digits;
    }
    num += tail;
  }
  if (f_.plus || num[0] != '+') {
    // With zero padding the sign goes before the zeros.
    if (f_.zero && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      // For %06.2f of -1.5, num is "-1.50", five characters, so one zero follows the sign: -01.50.
      buf_.push_back(num[0]);
      WritePadding(f_.wid - static_cast<int>(num.size()));
      buf_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  // A plus sign that nobody asked for was only there to keep the layout uniform, so it is dropped.
  Pad(std::string_view(num).substr(1));
}

void Printer::FmtS(std::string_view s) { PadText(Truncate(s)); }

void Printer::FmtSbx(std::string_view s, const char* digits) {
  int length = static_cast<int>(s.size());
  // Precision limits the input bytes, not the hex digits: %.2x of "abc" prints 6162.
  if (f_.prec_present && f_.prec < length) length = f_.prec;
  // The hex text goes straight into buf_ instead of through Pad, so its width is worked out
  // beforehand. With both ' ' and '#', two bytes need 2*2*2 + 1 = 9 columns, as in "0x61 0x62".
  int width = 2 * length;
  bool old_zero = f_.zero;
  f_.zero = false;
  if (width > 0) {
    if (f_.space) {
      if (f_.sharp) width *= 2;  // each byte gets its own 0x
      width += length - 1;       // and a separating blank
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    if (f_.wid_present) WritePadding(f_.wid);
    f_.zero = old_zero;
    return;
  }
  if (f_.wid_present && f_.wid > width && !f_.minus) WritePadding(f_.wid - width);
  if (f_.sharp) {
    buf_.push_back('0');
    buf_.push_back(digits[16]);
  }
  for (int i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      buf_.push_back(' ');
      if (f_.sharp) {
        buf_.push_back('0');
        buf_.push_back(digits[16]);
      }
    }
    unsigned char c = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    buf_.push_back(digits[c >> 4]);
    buf_.push_back(digits[c & 0xF]);
  }
  if (f_.wid_present && f_.wid > width && f_.minus) WritePadding(f_.wid - width);
  f_.zero = old_zero;
}

void Printer::FmtQ(std::string_view s) {
  s = Truncate(s);
  // A text that cannot stand between backquotes falls through to the escaped form, where '+'
  // limits the output to ASCII.
  if (f_.sharp && CanBackquote(s)) {
    PadText("`" + std::string(s) + "`");
    return;
  }
  PadText(Quote(s, f_.plus));
}

void Printer::FmtC(uint64_t c) {
  // The range is tested before narrowing, which would otherwise turn 0x100000041 into 'A'. A
  // negative argument arrives as a huge unsigned value and becomes kRuneError too.
  char32_t r = c > 0x10FFFF ? kRuneError : static_cast<char32_t>(c);
  std::string text;
  AppendRune(text, r);
  Pad(text);
}

void Printer::FmtQc(uint64_t c) {
  char32_t r = c > 0x10FFFF ? kRuneError : static_cast<char32_t>(c);
  Pad(QuoteRune(r, f_.plus));
}

// Writes the verb, type and value, so %d of the text "hi" gives %!d(string=hi). The value is
// printed with 'v', which every kind accepts, so this cannot call itself again without end. The
// directive's width and flags still apply to the value.
void Printer::BadVerb(char32_t verb) {
  buf_ += "%!";
  AppendVerb(verb);
  buf_.push_back('(');
  if (arg_ != nullptr && arg_->kind() != FmtArg::Kind::kNil) {
    const FmtArg* a = arg_;
    buf_ += TypeName(*a);
    buf_.push_back('=');
    PrintArg(*a, 'v');
    // Printing a byte array leaves arg_ pointing at an element that is gone by now, so it is set
    // back.
    arg_ = a;
  } else {
    buf_ += "<nil>";
  }
  buf_.push_back(')');
}

void Printer::PrintInteger(uint64_t v, bool is_signed, char32_t verb) {
  switch (verb) {
    case 'v':
      // Unsigned values print as hex under %#v, 255 as 0xff, while signed ones stay decimal. Run
      // has cleared sharp for %v, so it is raised here to get the prefix.
      if (f_.sharp_v && !is_signed) {
        bool old_sharp = f_.sharp;
        f_.sharp = true;
        FmtInteger(v, 16, false, kLowerDigits);
        f_.sharp = old_sharp;
      } else {
        FmtInteger(v, 10, is_signed, kLowerDigits);
      }
      break;
    case 'd':
      FmtInteger(v, 10, is_signed, kLowerDigits);
      break;
    case 'b':
      FmtInteger(v, 2, is_signed, kLowerDigits);
      break;
    case 'o':
      FmtInteger(v, 8, is_signed, kLowerDigits);
      break;
    case 'x':
      FmtInteger(v, 16, is_signed, kLowerDigits);
      break;
    case 'X':
      FmtInteger(v, 16, is_signed, kUpperDigits);
      break;
    case 'c':
      FmtC(v);
      break;
    case 'q':
      FmtQc(v);
      break;
    default:
      BadVerb(verb);
      break;
  }
}

// The last argument is only a default: FmtFloat replaces it with the directive's precision if
// there is one. -1 stands for no fixed precision.
void Printer::PrintFloat(double v, int size, char32_t verb) {
  switch (verb) {
    case 'v':
      FmtFloat(v, size, 'g', -1);
      break;
    case 'g':
    case 'G':
      FmtFloat(v, size, static_cast<char>(verb), -1);
      break;
    case 'f':
    case 'e':
    case 'E':
      FmtFloat(v, size, static_cast<char>(verb), 6);
      break;
    case 'F':
      FmtFloat(v, size, 'f', 6);
      break;
    default:
      BadVerb(verb);
      break;
  }
}

void Printer::PrintString(std::string_view s, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v) {
        FmtQ(s);
      } else {
        FmtS(s);
      }
      break;
    case 's':
      FmtS(s);
      break;
    case 'x':
      FmtSbx(s, kLowerDigits);
      break;
    case 'X':
      FmtSbx(s, kUpperDigits);
      break;
    case 'q':
      FmtQ(s);
      break;
    default:
      BadVerb(verb);
      break;
  }
}

void Printer::PrintBytes(std::span<const uint8_t> b, char32_t verb) {
  std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  switch (verb) {
    case 's':
      FmtS(text);
      return;
    case 'x':
      FmtSbx(text, kLowerDigits);
      return;
    case 'X':
      FmtSbx(text, kUpperDigits);
      return;
    case 'q':
      FmtQ(text);
      return;
    // Prints where the bytes are, not what they hold.
    case 'p': {
      char addr[32];
      std::snprintf(addr, sizeof addr, "0x%llx",
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(b.data())));
      Pad(addr);
      return;
    }
    default:
      break;
  }
  // The bytes 1 and 255 print as []byte{0x1, 0xff}.
  if ((verb == 'v' || verb == 'd') && f_.sharp_v) {
    buf_ += "[]byte{";
    for (size_t i = 0; i < b.size(); ++i) {
      if (i > 0) buf_ += ", ";
      bool old_sharp = f_.sharp;
      f_.sharp = true;
      FmtInteger(b[i], 16, false, kLowerDigits);
      f_.sharp = old_sharp;
    }
    buf_.push_back('}');
    return;
  }
  // Every other verb applies to each element, as for any list of numbers.
  buf_.push_back('[');
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0) buf_.push_back(' ');
    // Each element goes through PrintArg with the same flags, so a width applies to each number
    // and not to the list: %2d of 1 and 2 prints "[ 1  2]". An unsuitable verb is likewise noted
    // once per element.
    FmtArg element(b[i]);
    PrintArg(element, verb);
  }
  buf_.push_back(']');
}

void Printer::PrintArg(const FmtArg& a, char32_t verb) {
  arg_ = &a;
  // Handled before the switch, since nil has no value to format: a verb other than T and v gives a
  // note such as %!d(<nil>).
  if (a.kind() == FmtArg::Kind::kNil) {
    if (verb == 'T' || verb == 'v') {
      Pad("<nil>");
    } else {
      BadVerb(verb);
    }
    return;
  }
  if (verb == 'T') {
    FmtS(TypeName(a));
    return;
  }
  switch (a.kind()) {
    case FmtArg::Kind::kBool:
      if (verb == 't' || verb == 'v') {
        Pad(a.bool_value() ? "true" : "false");
      } else {
        BadVerb(verb);
      }
      break;
    case FmtArg::Kind::kInt:
      PrintInteger(static_cast<uint64_t>(a.int_value()), true, verb);
      break;
    case FmtArg::Kind::kUint:
      PrintInteger(a.uint_value(), false, verb);
      break;
    case FmtArg::Kind::kFloat32:
      PrintFloat(a.float_value(), 32, verb);
      break;
    case FmtArg::Kind::kFloat64:
      PrintFloat(a.float_value(), 64, verb);
      break;
    case FmtArg::Kind::kText:
      PrintString(a.text(), verb);
      break;
    case FmtArg::Kind::kBytes:
      PrintBytes(a.bytes(), verb);
      break;
    case FmtArg::Kind::kStringer:
      // Such an object has only a text, so just the text verbs apply; %d gives a note with the
      // type name "object".
      switch (verb) {
        case 'v':
        case 's':
        case 'x':
        case 'X':
        case 'q':
          PrintString(a.stringer_text(), verb);
          break;
        default:
          BadVerb(verb);
          break;
      }
      break;
    case FmtArg::Kind::kNil:
      break;
  }
}

// Reads a decimal number at format[i...]; returns false (and i at the end) when it is too large.
bool ParseNum(std::string_view format, size_t& i, int& num, bool& present) {
  num = 0;
  present = false;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    // Tested before each further digit, so num is at most 1000000 when multiplied and cannot
    // exceed 10000009, well within int.
    if (num > kMaxSize) {
      num = 0;
      present = false;
      // Moving to the end makes Run write the NOVERB note and stop, so the rest of the format is
      // not printed.
      i = format.size();
      return false;
    }
    num = num * 10 + (format[i] - '0');
    present = true;
    ++i;
  }
  return true;
}

// An integer argument used as '*' width or precision.
bool IntFromArg(std::span<const FmtArg> args, size_t& arg_num, int& num) {
  num = 0;
  if (arg_num >= args.size()) return false;
  // The argument is used up even when it turns out not to be a usable integer, so later directives
  // keep their places.
  const FmtArg& a = args[arg_num++];
  bool is_int = false;
  if (a.kind() == FmtArg::Kind::kInt) {
    // The cast can drop high bits, so the range is checked on the full value: 2^32 + 5 narrows to
    // 5 but is refused, and num goes back to 0.
    num = static_cast<int>(a.int_value());
    is_int = a.int_value() >= -kMaxSize && a.int_value() <= kMaxSize;
  } else if (a.kind() == FmtArg::Kind::kUint) {
    num = static_cast<int>(a.uint_value());
    is_int = a.uint_value() <= static_cast<uint64_t>(kMaxSize);
  }
  if (!is_int) num = 0;
  return is_int;
}

std::string Printer::Run(std::string_view format, std::span<const FmtArg> args) {
  size_t arg_num = 0;
  const size_t end = format.size();
  size_t i = 0;
  while (i < end) {
    size_t last = i;
    while (i < end && format[i] != '%') ++i;
    if (i > last) buf_.append(format.substr(last, i - last));
    if (i >= end) break;
    ++i;  // past '%'

    f_ = Flags{};
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        // Together with the reset under '-', this lets '-' win over '0' in either order.
        f_.zero = !f_.minus;  // zero padding only on the left
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        break;
      }
    }

    if (i < end && format[i] == '*') {
      ++i;
      f_.wid_present = IntFromArg(args, arg_num, f_.wid);
      if (!f_.wid_present) buf_ += "%!(BADWIDTH)";
      // A negative '*' width means left alignment: -5 with 42 prints 42 and three blanks.
      // IntFromArg bounds the value, so the negation cannot overflow.
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
    } else {
      ParseNum(format, i, f_.wid, f_.wid_present);
    }

    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (format[i] == '*') {
        ++i;
        f_.prec_present = IntFromArg(args, arg_num, f_.prec);
        // Unlike a negative width, a negative precision has no meaning; it counts as absent and
        // gets the BADPREC note.
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) buf_ += "%!(BADPREC)";
      } else {
        ParseNum(format, i, f_.prec, f_.prec_present);
        // A dot without digits means precision 0, so %.f of 3.7 prints 4.
        if (!f_.prec_present) {
          f_.prec = 0;
          f_.prec_present = true;
        }
      }
    }

    if (i >= end) {
      buf_ += "%!(NOVERB)";
      break;
    }

    char32_t verb = static_cast<unsigned char>(format[i]);
    size_t size = 1;
    // Decoded as a whole rune, so that a note about an unknown verb shows the full character and
    // the scan resumes after it.
    if (verb >= 0x80) {
      DecodedRune d = DecodeRune(format, i);
      verb = d.rune;
      size = d.size;
    }
    i += size;

    if (verb == '%') {
      buf_.push_back('%');  // takes no argument; width and precision are ignored
    } else if (arg_num >= args.size()) {
      buf_ += "%!";
      AppendVerb(verb);
      buf_ += "(MISSING)";
    } else {
      // Under %v these flags do not have their numeric meaning, so they are taken away from the
      // formatters: %+v of 5 prints 5, not +5.
      if (verb == 'v') {
        f_.sharp_v = f_.sharp;
        f_.sharp = false;
        f_.plus_v = f_.plus;
        f_.plus = false;
      }
      PrintArg(args[arg_num], verb);
      ++arg_num;
    }
  }

  if (arg_num < args.size()) {
    // Cleared so that the last directive's width and flags do not shape the leftover values. "%d"
    // with 1 and "a" gives 1%!(EXTRA string=a).
    f_ = Flags{};
    buf_ += "%!(EXTRA ";
    for (size_t k = arg_num; k < args.size(); ++k) {
      if (k > arg_num) buf_ += ", ";
      if (args[k].kind() == FmtArg::Kind::kNil) {
        buf_ += "<nil>";
      } else {
        buf_ += TypeName(args[k]);
        buf_.push_back('=');
        PrintArg(args[k], 'v');
      }
    }
    buf_.push_back(')');
  }
  // A member is not moved implicitly on return, so without std::move the text would be copied.
  return std::move(buf_);
}

}  // namespace

std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args) {
  // A fresh Printer for each call keeps calls, and threads, from sharing any formatting state.
  Printer p;
  return p.Run(format, args);
}

}  // namespace tarvek
