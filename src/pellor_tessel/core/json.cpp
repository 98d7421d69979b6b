#include "pellor_tessel/core/json.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>
#include <unordered_set>

#include "pellor_tessel/core/text.hpp"

namespace pellor_tessel::json {

// ---------------------------------------------------------------------------------------------
// Value

Value::Value(unsigned long i) : type_(Type::Integer), int_(0) {
  if (i > static_cast<unsigned long>(std::numeric_limits<int64_t>::max())) {
    big_ = true;
    new (&text_) std::string(std::to_string(i));
  } else {
    int_ = static_cast<int64_t>(i);
  }
}
Value::Value(unsigned long long i) : Value(static_cast<unsigned long>(i)) {}
Value::Value(Array a) : type_(Type::Array), array_(std::move(a)) {}
Value::Value(Object o) : type_(Type::Object), object_(std::move(o)) {}
Value::Value(std::initializer_list<Member> members) : type_(Type::Object), object_(members) {}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);  // other may live inside this value
    destroy();
    move_from(std::move(copy));
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    Value taken(std::move(other));  // other may live inside this value
    destroy();
    move_from(std::move(taken));
  }
  return *this;
}

void Value::destroy() noexcept {
  if (type_ == Type::String || (type_ == Type::Integer && big_)) {
    text_.~basic_string();
  } else if (type_ == Type::Array) {
    array_.~Array();
  } else if (type_ == Type::Object) {
    object_.~Object();
  }
  type_ = Type::Null;
  big_ = false;
  plain_ = false;
  int_ = 0;
}

template <typename Source>
void Value::take_from(Source&& other) {
  // This value is null here. A const source is copied, a temporary one moved.
  if (other.type_ == Type::String || (other.type_ == Type::Integer && other.big_)) {
    new (&text_) std::string(std::forward<Source>(other).text_);
  } else if (other.type_ == Type::Array) {
    new (&array_) Array(std::forward<Source>(other).array_);
  } else if (other.type_ == Type::Object) {
    new (&object_) Object(std::forward<Source>(other).object_);
  } else if (other.type_ == Type::Double) {
    double_ = other.double_;
  } else if (other.type_ == Type::Bool) {
    bool_ = other.bool_;
  } else {
    int_ = other.int_;
  }
  type_ = other.type_;
  big_ = other.big_;
  plain_ = other.plain_;
}

void Value::copy_from(const Value& other) {
  take_from(other);
}

void Value::move_from(Value&& other) noexcept {
  take_from(std::move(other));
  other.destroy();  // NOLINT(bugprone-use-after-move): its storage was moved, it is left null
}

Value Value::integer_from_text(std::string_view digits) {
  Value v;
  v.type_ = Type::Integer;
  int64_t parsed = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
  if (ec == std::errc() && ptr == digits.data() + digits.size()) {
    v.int_ = parsed;
  } else {
    new (&v.text_) std::string(digits);
    v.big_ = true;
  }
  return v;
}

namespace {
[[noreturn]] void type_mismatch(const char* wanted) {
  throw std::logic_error(std::string("JSON value is not ") + wanted);
}
}  // namespace

bool Value::as_bool() const {
  if (type_ != Type::Bool) type_mismatch("a boolean");
  return bool_;
}
int64_t Value::as_int() const {
  if (type_ != Type::Integer || big_) type_mismatch("a 64-bit integer");
  return int_;
}
double Value::as_double() const {
  if (type_ == Type::Double) return double_;
  if (type_ == Type::Integer) return big_ ? std::strtod(text_.c_str(), nullptr) : double(int_);
  type_mismatch("a number");
}
const std::string& Value::as_string() const {
  if (type_ != Type::String) type_mismatch("a string");
  return text_;
}
std::string& Value::as_string() {
  if (type_ != Type::String) type_mismatch("a string");
  plain_ = false;
  return text_;
}
const Array& Value::as_array() const {
  if (type_ != Type::Array) type_mismatch("an array");
  return array_;
}
Array& Value::as_array() {
  if (type_ != Type::Array) type_mismatch("an array");
  return array_;
}
const Object& Value::as_object() const {
  if (type_ != Type::Object) type_mismatch("an object");
  return object_;
}
Object& Value::as_object() {
  if (type_ != Type::Object) type_mismatch("an object");
  return object_;
}
std::string Value::integer_text() const {
  if (type_ != Type::Integer) type_mismatch("an integer");
  return big_ ? text_ : std::to_string(int_);
}

const Value* Value::find(std::string_view key) const {
  if (type_ != Type::Object) return nullptr;
  for (const auto& m : object_)
    if (m.key == key) return &m.value;
  return nullptr;
}
Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}
Value& Value::operator[](std::string_view key) {
  if (type_ == Type::Null) *this = Value::object();
  if (Value* v = find(key)) return *v;
  as_object().push_back(Member{std::string(key), Value()});
  return object_.back().value;
}
void Value::set(std::string_view key, Value value) {
  (*this)[key] = std::move(value);
}
bool Value::erase(std::string_view key) {
  if (type_ != Type::Object) return false;
  auto it =
      std::find_if(object_.begin(), object_.end(), [&](const Member& m) { return m.key == key; });
  if (it == object_.end()) return false;
  object_.erase(it);
  return true;
}
void Value::push_back(Value value) {
  if (type_ == Type::Null) *this = Value::array();
  as_array().push_back(std::move(value));
}
std::size_t Value::size() const {
  if (type_ == Type::Array) return array_.size();
  if (type_ == Type::Object) return object_.size();
  return 0;
}

bool operator==(const Value& a, const Value& b) {
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case Type::Null:
      return true;
    case Type::Bool:
      return a.bool_ == b.bool_;
    case Type::Integer:
      return a.big_ == b.big_ && (a.big_ ? a.text_ == b.text_ : a.int_ == b.int_);
    case Type::Double:
      return a.double_ == b.double_;
    case Type::String:
      return a.text_ == b.text_;
    case Type::Array:
      return a.array_ == b.array_;
    case Type::Object: {
      if (a.object_.size() != b.object_.size()) return false;
      for (const auto& m : a.object_) {
        const Value* other = b.find(m.key);
        if (!other || !(*other == m.value)) return false;
      }
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// UTF-8

bool is_valid_utf8(std::string_view bytes) {
  return text::is_valid_utf8(bytes);
}

std::string shown_name(std::string_view name) {
  if (name.size() <= MAX_SHOWN_NAME_BYTES) return std::string(name);
  std::size_t cut = MAX_SHOWN_NAME_BYTES;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut)) + "...";
}

// ---------------------------------------------------------------------------------------------
// Runs of plain bytes, found sixteen bytes at a time (strings are most of a document's bytes)

namespace {

// Sixteen bytes compared lane by lane: GCC and Clang, which build the program on every system,
// turn these into the target's vector instructions (or into plain words where it has none).
using Bytes16 = unsigned char __attribute__((vector_size(16)));

// Where the first of the sixteen bytes at `at` that ends a plain run is (16 when none does): a
// quote, a backslash or a control character, and with ascii_only any byte above 0x7F.
unsigned first_run_stop(const char* at, bool ascii_only) {
  Bytes16 bytes;
  std::memcpy(&bytes, at, sizeof bytes);
  auto stops = (bytes == '"') | (bytes == '\\') | (bytes < 0x20);
  if (ascii_only) stops |= bytes > 0x7F;
  uint64_t halves[2];  // each byte 0x00 or 0xFF, in the order of the bytes in memory
  std::memcpy(halves, &stops, sizeof halves);
  const auto first = [](uint64_t marks) {
    if constexpr (std::endian::native == std::endian::little)
      return static_cast<unsigned>(std::countr_zero(marks)) / 8;
    else
      return static_cast<unsigned>(std::countl_zero(marks)) / 8;
  };
  if (halves[0] != 0) return first(halves[0]);
  if (halves[1] != 0) return 8 + first(halves[1]);
  return 16;
}

// The end of the run from `at` of bytes a JSON string holds as they are: no quote, backslash
// or control character; with ascii_only, no byte above 0x7F either.
std::size_t plain_run_end(std::string_view s, std::size_t at, bool ascii_only) {
  const char* const data = s.data();
  std::size_t i = at;
  for (; s.size() - i >= 16; i += 16)
    if (const unsigned stop = first_run_stop(data + i, ascii_only); stop < 16) return i + stop;
  for (; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(data[i]);
    if (b == '"' || b == '\\' || b < 0x20 || (ascii_only && b >= 0x80)) break;
  }
  return i;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reader

namespace {

// Reads the text of a JSON number (already checked against the grammar) as the nearest double.
// Standard libraries without floating-point from_chars (libc++ before 20, Xcode's included)
// get strtod, which rounds as correctly in the C locale, and the program never leaves the C
// locale it starts in; either way the result and the error codes are from_chars's.
template <typename Double>
std::from_chars_result parse_double(const char* first, const char* last, Double& value) {
  if constexpr (requires { std::from_chars(first, last, value); }) {
    return std::from_chars(first, last, value);
  } else {
    const std::string copy(first, last);
    char* end = nullptr;
    errno = 0;
    value = std::strtod(copy.c_str(), &end);
    const std::size_t used = static_cast<std::size_t>(end - copy.c_str());
    if (used == 0) return {first, std::errc::invalid_argument};
    return {first + used, errno == ERANGE ? std::errc::result_out_of_range : std::errc()};
  }
}

// The keys of the object being read, for the duplicate test: a scan of the few members of a
// small object, a hash set once it grows, so that a hostile document with many members is
// refused (or read) in linear time. The members read so far are stack[base..].
class KeyIndex {
 public:
  KeyIndex(const std::vector<Member>& stack, std::size_t base) : stack_(stack), base_(base) {}

  // Whether key is new to the object; if so it is recorded as the next member's key.
  bool insert(const std::string& key) {
    if (stack_.size() - base_ < LINEAR_LIMIT) {
      for (std::size_t i = base_; i < stack_.size(); ++i)
        if (stack_[i].key == key) return false;
      return true;
    }
    if (seen_.empty())
      for (std::size_t i = base_; i < stack_.size(); ++i) seen_.insert(stack_[i].key);
    return seen_.insert(key).second;
  }

 private:
  static constexpr std::size_t LINEAR_LIMIT = 16;
  const std::vector<Member>& stack_;
  std::size_t base_;
  std::unordered_set<std::string> seen_;
};

}  // namespace

// Named outside the unnamed namespace: values let it mark the strings it read as plain.
class Reader {
 public:
  Reader(std::string_view text, std::size_t max_values) : s_(text), max_values_(max_values) {}

  Value parse_document() {
    if (s_.size() >= 3 && s_.substr(0, 3) == "\xEF\xBB\xBF")
      fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
    skip_ws();
    Value v = parse_value(0);
    skip_ws();
    if (pos_ != s_.size()) fail("Extra data", pos_);
    return v;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t max_values_;
  std::size_t values_ = 0;  // begun so far
  // The items and members of the arrays and objects being read, innermost last: each array
  // or object is then stored once at its final size.
  std::vector<Value> items_;
  std::vector<Member> members_;

  [[noreturn]] void fail(const std::string& what, std::size_t at) const {
    // Line and column count from 1, the offset from 0, all in characters as a reader of the
    // decoded text sees them.
    std::size_t line = 1, column = 1, chars = 0;
    for (std::size_t i = 0; i < at && i < s_.size(); ++i) {
      const auto b = static_cast<unsigned char>(s_[i]);
      if ((b & 0xC0) == 0x80) continue;  // continuation byte
      ++chars;
      if (b == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    throw ParseError("invalid JSON: " + what + ": line " + std::to_string(line) + " column " +
                     std::to_string(column) + " (char " + std::to_string(chars) + ")");
  }

  void skip_ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  bool starts_with(std::string_view word) const { return s_.substr(pos_, word.size()) == word; }

  // Counts one more value against the budget, before the value is built.
  void begin_value() {
    if (++values_ > max_values_) throw TooManyValuesError(max_values_);
  }

  Value parse_value(int depth) {
    if (pos_ >= s_.size()) fail("Expecting value", pos_);
    const char c = s_[pos_];
    switch (c) {
      case '{':
        begin_value();
        return parse_object(depth + 1);
      case '[':
        begin_value();
        return parse_array(depth + 1);
      case '"': {
        begin_value();
        bool plain = false;
        Value text(parse_string(&plain));
        text.plain_ = plain;
        return text;
      }
      case 't':
        if (starts_with("true")) {
          begin_value();
          pos_ += 4;
          return Value(true);
        }
        break;
      case 'f':
        if (starts_with("false")) {
          begin_value();
          pos_ += 5;
          return Value(false);
        }
        break;
      case 'n':
        if (starts_with("null")) {
          begin_value();
          pos_ += 4;
          return Value(nullptr);
        }
        break;
      case 'N':
        if (starts_with("NaN")) throw ParseError("non-finite JSON number rejected: NaN");
        break;
      case 'I':
        if (starts_with("Infinity")) throw ParseError("non-finite JSON number rejected: Infinity");
        break;
      case '-':
        if (starts_with("-Infinity"))
          throw ParseError("non-finite JSON number rejected: -Infinity");
        begin_value();
        return parse_number();
      default:
        if (c >= '0' && c <= '9') {
          begin_value();
          return parse_number();
        }
    }
    fail("Expecting value", pos_);
  }

  Value parse_number() {
    const std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') fail("Expecting value", start);
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    bool is_float = false;
    if (pos_ < s_.size() && s_[pos_] == '.' && pos_ + 1 < s_.size() && s_[pos_ + 1] >= '0' &&
        s_[pos_ + 1] <= '9') {
      is_float = true;
      ++pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      std::size_t p = pos_ + 1;
      if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) ++p;
      if (p < s_.size() && s_[p] >= '0' && s_[p] <= '9') {
        is_float = true;
        while (p < s_.size() && s_[p] >= '0' && s_[p] <= '9') ++p;
        pos_ = p;
      }
    }
    const std::string_view text = s_.substr(start, pos_ - start);
    if (!is_float) return Value::integer_from_text(text);
    double d = 0;
    auto [ptr, ec] = parse_double(text.data(), text.data() + text.size(), d);
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as zero, as every mainstream reader does; overflow has no finite value.
      const std::string copy(text);
      d = std::strtod(copy.c_str(), nullptr);
      if (!std::isfinite(d)) fail("Number out of range", start);
    } else if (ec != std::errc() || ptr != text.data() + text.size()) {
      fail("Expecting value", start);
    }
    return Value(d);
  }

  unsigned parse_hex4(std::size_t at) {
    if (at + 4 > s_.size()) fail("Invalid \\uXXXX escape", at - 1);
    unsigned v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = s_[at + k];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= unsigned(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= unsigned(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= unsigned(c - 'A' + 10);
      else
        fail("Invalid \\uXXXX escape", at - 1);
    }
    return v;
  }

  // With `plain`, tells whether the string was read without any escape.
  std::string parse_string(bool* plain = nullptr) {
    const std::size_t start = pos_;
    ++pos_;  // opening quote
    std::string out;
    if (plain) *plain = true;
    while (true) {
      if (pos_ >= s_.size()) fail("Unterminated string starting at", start);
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) fail("Invalid control character at", pos_);
      if (c != '\\') {
        // Copy the run of plain bytes in one go.
        const std::size_t end = plain_run_end(s_, pos_ + 1, false);
        out.append(s_.substr(pos_, end - pos_));
        pos_ = end;
        continue;
      }
      const std::size_t esc = pos_;
      if (plain) *plain = false;
      if (pos_ + 1 >= s_.size()) fail("Unterminated string starting at", start);
      const char e = s_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t cp = parse_hex4(pos_);
          pos_ += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              const unsigned low = parse_hex4(pos_ + 2);
              if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                pos_ += 6;
                text::append_utf8(out, cp);
                break;
              }
            }
            fail("Unpaired surrogate escape", esc);
          }
          if (cp >= 0xDC80 && cp <= 0xDCFF) {
            // A byte that is not UTF-8 (a file name on a POSIX system), as the writers put it.
            out += static_cast<char>(cp - 0xDC00);
            break;
          }
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("Unpaired surrogate escape", esc);
          text::append_utf8(out, cp);
          break;
        }
        default:
          fail("Invalid \\escape", esc);
      }
    }
  }

  Value parse_array(int depth) {
    if (depth > MAX_DEPTH)
      fail("Nesting deeper than " + std::to_string(MAX_DEPTH) + " levels", pos_);
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return Value::array();
    }
    const std::size_t base = items_.size();
    while (true) {
      skip_ws();
      Value item = parse_value(depth);
      items_.push_back(std::move(item));
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == ']')
          fail("Illegal trailing comma before end of array", pos_ - 1);
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        const auto first = items_.begin() + static_cast<std::ptrdiff_t>(base);
        Array items(std::make_move_iterator(first), std::make_move_iterator(items_.end()));
        items_.erase(first, items_.end());
        return Value(std::move(items));
      }
      fail("Expecting ',' delimiter", pos_);
    }
  }

  Value parse_object(int depth) {
    if (depth > MAX_DEPTH)
      fail("Nesting deeper than " + std::to_string(MAX_DEPTH) + " levels", pos_);
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return Value::object();
    }
    const std::size_t base = members_.size();
    KeyIndex keys(members_, base);
    while (true) {
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != '"')
        fail("Expecting property name enclosed in double quotes", pos_);
      std::string key = parse_string();
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') fail("Expecting ':' delimiter", pos_);
      ++pos_;
      skip_ws();
      Value value = parse_value(depth);
      if (!keys.insert(key)) throw ParseError("duplicate JSON key rejected: " + shown_name(key));
      members_.push_back(Member{std::move(key), std::move(value)});
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == '}')
          fail("Illegal trailing comma before end of object", pos_ - 1);
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        const auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
        Object members(std::make_move_iterator(first), std::make_move_iterator(members_.end()));
        members_.erase(first, members_.end());
        return Value(std::move(members));
      }
      fail("Expecting ',' delimiter", pos_);
    }
  }
};

TooManyValuesError::TooManyValuesError(std::size_t max_values)
    : ParseError("JSON document holds more than " + std::to_string(max_values) + " values") {}

Value strict_json_loads(std::string_view raw, std::size_t max_values) {
  if (!is_valid_utf8(raw)) throw ParseError("JSON must be valid UTF-8");
  return Reader(raw, max_values).parse_document();
}

// ---------------------------------------------------------------------------------------------
// Writers

std::string format_double(double value) {
  if (!std::isfinite(value)) throw std::domain_error("non-finite number cannot be written as JSON");
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form, e.g. "1.2345e+17".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  const int exponent = std::stoi(std::string(sci.substr(e_pos + 1)));
  const bool negative = mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  std::string out = negative ? "-" : "";
  const int decpt = exponent + 1;  // position of the decimal point relative to the digits
  if (decpt <= -4 || decpt > 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const int a = exponent < 0 ? -exponent : exponent;
    if (a < 10) out += '0';
    out += std::to_string(a);
  } else if (decpt <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-decpt), '0');
    out += digits;
  } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(decpt) - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(decpt));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(decpt));
  }
  return out;
}

namespace {

void write_string(std::string& out, const std::string& raw) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < raw.size()) {
    // Printable ASCII other than the quote and the backslash goes out as one run.
    const std::size_t plain = plain_run_end(raw, i, true);
    if (plain != i) {
      out.append(raw, i, plain - i);
      i = plain;
      continue;
    }
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c >= 0x80) {
      if (const auto ch = text::decode_utf8(raw, i)) {
        out.append(raw, i, ch->length);
        i += ch->length;
      } else {
        // An undecodable byte (file names are bytes on POSIX systems) becomes the lone
        // surrogate escape that the reader, and other JSON readers with os.fsencode-style
        // decoding, turn back into the same byte.
        out += "\\udc";
        out += hex[c >> 4];
        out += hex[c & 0xF];
        ++i;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// The members of an object in key order, in `small` when they fit (most objects are small, and
// a document can hold thousands of them). Byte order of UTF-8 equals code-point order.
constexpr std::size_t SMALL_OBJECT = 16;
std::span<const Member*> sorted_members(const Object& object, const Member* (&small)[SMALL_OBJECT],
                                        std::vector<const Member*>& large) {
  const Member** members = small;
  if (object.size() > SMALL_OBJECT) {
    large.resize(object.size());
    members = large.data();
  }
  const auto less = [](const Member* a, const Member* b) { return a->key < b->key; };
  if (object.size() > SMALL_OBJECT) {
    for (std::size_t i = 0; i < object.size(); ++i) members[i] = &object[i];
    std::stable_sort(members, members + object.size(), less);
  } else {
    // Insertion, which keeps equal keys in order and needs no buffer.
    for (std::size_t i = 0; i < object.size(); ++i) {
      std::size_t at = i;
      for (; at > 0 && less(&object[i], members[at - 1]); --at) members[at] = members[at - 1];
      members[at] = &object[i];
    }
  }
  return {members, object.size()};
}

struct Layout {
  int indent;            // < 0: single line
  const char* item_sep;  // between members on one line
  const char* key_sep;
};

void write_value(std::string& out, const Value& v, const Layout& layout, int level) {
  auto newline = [&](int lvl) {
    out += '\n';
    out.append(static_cast<std::size_t>(lvl) * static_cast<std::size_t>(layout.indent), ' ');
  };
  switch (v.type()) {
    case Type::Null:
      out += "null";
      break;
    case Type::Bool:
      out += v.as_bool() ? "true" : "false";
      break;
    case Type::Integer:
      out += v.integer_text();
      break;
    case Type::Double:
      out += format_double(v.as_double());
      break;
    case Type::String:
      if (v.is_plain_string()) {
        out += '"';
        out += v.as_string();
        out += '"';
      } else {
        write_string(out, v.as_string());
      }
      break;
    case Type::Array: {
      const Array& a = v.as_array();
      if (a.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) out += layout.indent >= 0 ? "," : layout.item_sep;
        if (layout.indent >= 0) newline(level + 1);
        write_value(out, a[i], layout, level + 1);
      }
      if (layout.indent >= 0) newline(level);
      out += ']';
      break;
    }
    case Type::Object: {
      const Object& o = v.as_object();
      if (o.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      const Member* small[SMALL_OBJECT];
      std::vector<const Member*> large;
      for (const Member* m : sorted_members(o, small, large)) {
        if (!first) out += layout.indent >= 0 ? "," : layout.item_sep;
        first = false;
        if (layout.indent >= 0) newline(level + 1);
        write_string(out, m->key);
        out += layout.key_sep;
        write_value(out, m->value, layout, level + 1);
      }
      if (layout.indent >= 0) newline(level);
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string canonical_json_bytes(const Value& value) {
  std::string out;
  write_canonical_json(value, out);
  return out;
}

void write_canonical_json(const Value& value, std::string& out) {
  out.clear();
  write_value(out, value, Layout{-1, ",", ":"}, 0);
}

std::string readable_json(const Value& value) {
  std::string out;
  write_value(out, value, Layout{2, ",", ": "}, 0);
  return out;
}

std::string console_json_line(const Value& value) {
  std::string out;
  write_value(out, value, Layout{-1, ", ", ": "}, 0);
  return out;
}

}  // namespace pellor_tessel::json
