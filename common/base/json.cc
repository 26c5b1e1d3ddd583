#include "common/base/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <system_error>

#include "common/base/base64.h"
#include "common/base/check.h"
#include "common/base/unicode.h"

namespace tarvek::json {
namespace {

// ASCII bytes that a JSON string carries as they are.
constexpr std::array<bool, 128> kPlainAscii = [] {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 128; ++c) {
    t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  auto flush = [&] { out.append(s.data() + run, i - run); };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kPlainAscii[c]) {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      run = ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.size == 1) {
      flush();
      out.append("\\ufffd");
      run = ++i;
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      flush();
      out.append(d.rune == 0x2028 ? "\\u2028" : "\\u2029");
      run = i += d.size;
    } else {
      i += d.size;
    }
  }
  flush();
  out.push_back('"');
}

namespace {

// A finite double. The shortest round-trip digits come from to_chars in exponent form; the plain
// form is laid out from them, so large values keep only those digits ("1152921504606847000" for
// 2^60, not its exact "1152921504606846976").
void AppendDouble(std::string& out, double v) {
  if (v == 0) {
    out.append(std::signbit(v) ? "-0" : "0");
    return;
  }
  char buf[32];
  const std::to_chars_result r =
      std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  CHECK(r.ec == std::errc()) << "to_chars of " << v;
  const std::string_view sci(buf, r.ptr - buf);
  const size_t e = sci.find('e');
  const double mag = std::fabs(v);
  if (mag < 1e-6 || mag >= 1e21) {
    // "e-07" loses its leading exponent zero; "e+21" and "e-100" stay.
    if (sci.size() - e == 4 && sci[e + 1] == '-' && sci[e + 2] == '0') {
      out.append(sci.substr(0, e + 2));
      out.push_back(sci[e + 3]);
    } else {
      out.append(sci);
    }
    return;
  }
  // Digits d1 d2 .. dn and exponent x: the value is d1.d2..dn times ten to the x, -6 <= x <= 20.
  char digits[20];
  int n = 0;
  for (size_t i = 0; i < e; ++i) {
    if (sci[i] >= '0' && sci[i] <= '9') digits[n++] = sci[i];
  }
  int x = 0;
  std::from_chars(sci.data() + e + 2, sci.data() + sci.size(), x);
  if (sci[e + 1] == '-') x = -x;
  if (v < 0) out.push_back('-');
  if (x < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-x - 1), '0');
    out.append(digits, n);
  } else if (x >= n - 1) {
    out.append(digits, n);
    out.append(static_cast<size_t>(x - (n - 1)), '0');
  } else {
    out.append(digits, x + 1);
    out.push_back('.');
    out.append(digits + x + 1, n - x - 1);
  }
}

// Writes a value tree depth-first without recursion, so no nesting depth can exhaust the stack.
// The sorted member views of all open objects share one vector, used as a stack.
class Encoder {
 public:
  Result<std::string> Run(const Value& root) {
    if (!Open(root)) return Fail();
    while (!frames_.empty()) {
      Frame& f = frames_.back();
      const bool is_object = f.container->kind() == Value::Kind::kObject;
      if (f.next == f.end) {
        out_.push_back(is_object ? '}' : ']');
        if (is_object) members_.resize(f.first);
        frames_.pop_back();
        continue;
      }
      if (f.next != f.first) out_.push_back(',');
      const Value* child;
      if (is_object) {
        const Member* m = members_[f.next++];
        AppendString(out_, m->first);
        out_.push_back(':');
        child = &m->second;
      } else {
        child = &f.container->array()[f.next++];
      }
      if (!Open(*child)) return Fail();  // may grow frames_: f is not used after this
    }
    return std::move(out_);
  }

 private:
  // An array being written walks its elements [first, end); an object its sorted member views
  // members_[first, end).
  struct Frame {
    const Value* container;
    size_t first;
    size_t next;
    size_t end;
  };

  // Writes a scalar whole, or the opening of an array or object and pushes its frame. False for
  // a NaN or infinite double, which is left in bad_.
  bool Open(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kNull:
        out_.append("null");
        return true;
      case Value::Kind::kBool:
        out_.append(v.bool_value() ? "true" : "false");
        return true;
      case Value::Kind::kInt: {
        char buf[24];
        const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v.int_value());
        out_.append(buf, r.ptr);
        return true;
      }
      case Value::Kind::kDouble:
        if (!std::isfinite(v.double_value())) {
          bad_ = v.double_value();
          return false;
        }
        AppendDouble(out_, v.double_value());
        return true;
      case Value::Kind::kText:
        AppendString(out_, v.text());
        return true;
      case Value::Kind::kBytes:
        out_.push_back('"');
        AppendBase64(out_, v.bytes());
        out_.push_back('"');
        return true;
      case Value::Kind::kArray:
        out_.push_back('[');
        frames_.push_back({&v, 0, 0, v.array().size()});
        return true;
      case Value::Kind::kObject:
        out_.push_back('{');
        frames_.push_back({&v, members_.size(), members_.size(), SortMembers(v.object())});
        return true;
    }
    CHECK(false) << "json value kind " << static_cast<int>(v.kind());
    return false;
  }

  // Pushes views of the members in ascending key order, one per key (the last given), and
  // returns the new end of members_.
  size_t SortMembers(const Object& object) {
    const size_t first = members_.size();
    for (const Member& m : object) members_.push_back(&m);
    // Equal keys keep their given order (members are contiguous, so address order is it).
    std::sort(members_.begin() + static_cast<ptrdiff_t>(first), members_.end(),
              [](const Member* a, const Member* b) {
                if (a->first != b->first) return a->first < b->first;
                return std::less<const Member*>()(a, b);
              });
    size_t kept = first;
    for (size_t i = first; i < members_.size(); ++i) {
      if (i + 1 < members_.size() && members_[i + 1]->first == members_[i]->first) continue;
      members_[kept++] = members_[i];
    }
    members_.resize(kept);
    return kept;
  }

  Result<std::string> Fail() const {
    const char* name = std::isnan(bad_) ? "NaN" : bad_ > 0 ? "+Inf" : "-Inf";
    return Result<std::string>::Failure(std::string("json: unsupported value: ") + name);
  }

  std::string out_;
  std::vector<const Member*> members_;
  std::vector<Frame> frames_;
  double bad_ = 0;
};

template <typename T, typename V>
const T& Get(const V& v, const char* kind) {
  const T* p = std::get_if<T>(&v);
  CHECK(p != nullptr) << "json value is not " << kind;
  return *p;
}

}  // namespace

bool Value::bool_value() const { return Get<bool>(v_, "a boolean"); }
int64_t Value::int_value() const { return Get<int64_t>(v_, "an integer"); }
double Value::double_value() const { return Get<double>(v_, "a double"); }
const std::string& Value::text() const { return Get<std::string>(v_, "a text"); }
const Bytes& Value::bytes() const { return Get<Bytes>(v_, "bytes"); }
const Array& Value::array() const { return Get<Array>(v_, "an array"); }
Array& Value::array() { return const_cast<Array&>(std::as_const(*this).array()); }
const Object& Value::object() const { return Get<Object>(v_, "an object"); }
Object& Value::object() { return const_cast<Object&>(std::as_const(*this).object()); }

Result<std::string> EncodeJson(const Value& v) { return Encoder().Run(v); }

}  // namespace tarvek::json
