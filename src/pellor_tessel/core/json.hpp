// JSON values, the strict reader used for every document the program reads back, and the
// writers: canonical bytes (signed, authenticated, committed to), readable documents, one-line
// console records and compact NDJSON lines. Every writer sorts keys by code point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellor_tessel::json {

enum class Type { Null, Bool, Integer, Double, String, Array, Object };

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

// One JSON value. Objects keep their members in insertion order; writers sort on output.
// Integers are exact: values outside int64 keep their decimal text.
class Value {
 public:
  // Constructors are defined after Member, which must be complete for the object storage.
  Value();
  Value(std::nullptr_t);
  Value(bool b);
  Value(int i);
  Value(long i);
  Value(long long i);
  Value(unsigned i);
  Value(unsigned long i);
  Value(unsigned long long i);
  Value(double d);
  Value(const char* s);
  Value(std::string s);
  Value(std::string_view s);
  Value(Array a);
  Value(Object o);
  Value(std::initializer_list<Member> members);
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  // An integer given by its decimal text (optional '-', digits), kept exactly.
  static Value integer_from_text(std::string_view digits);
  static Value array();
  static Value object();

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  bool is_bool() const { return type_ == Type::Bool; }
  bool is_integer() const { return type_ == Type::Integer; }
  bool is_double() const { return type_ == Type::Double; }
  bool is_number() const { return is_integer() || is_double(); }
  bool is_string() const { return type_ == Type::String; }
  bool is_array() const { return type_ == Type::Array; }
  bool is_object() const { return type_ == Type::Object; }
  // True for integers that fit in int64.
  bool is_int64() const { return type_ == Type::Integer && !big_; }
  // True for a string the reader took as it stood, without any escape: it holds no character
  // that a writer escapes, so writers copy it. Cleared once the text is handed out for change.
  bool is_plain_string() const { return type_ == Type::String && plain_; }

  // Accessors; each throws std::logic_error when the type does not match.
  bool as_bool() const;
  int64_t as_int() const;    // also throws for integers outside int64
  double as_double() const;  // integers convert
  const std::string& as_string() const;
  std::string& as_string();  // the text may change: no longer known to be plain
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();
  // Decimal text of an integer (exact for big ones).
  std::string integer_text() const;

  // Object helpers: find returns nullptr when absent or when this is not an object.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Returns the member, appending a null one when absent (turns null into an empty object).
  Value& operator[](std::string_view key);
  // Replaces an existing member or appends it.
  void set(std::string_view key, Value value);
  // Removes a member; returns whether it existed.
  bool erase(std::string_view key);
  // Appends to an array (turns null into an empty array).
  void push_back(Value value);
  std::size_t size() const;

  // Equality by value; object members compare regardless of order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  // One member of the union is alive, chosen by type_ (text_ also for big integers): a value
  // takes 40 bytes, which matters for documents of thousands of small objects.
  void destroy() noexcept;
  void copy_from(const Value& other);
  void move_from(Value&& other) noexcept;
  template <typename Source>
  void take_from(Source&& other);

  friend class Reader;

  Type type_ = Type::Null;
  bool big_ = false;
  bool plain_ = false;
  union {
    bool bool_;
    int64_t int_;
    double double_;
    std::string text_;  // string value, or the digits of a big integer
    Array array_;
    Object object_;
  };
};

struct Member {
  std::string key;
  Value value;
};

inline Value::Value() : int_(0) {}
inline Value::Value(std::nullptr_t) : int_(0) {}
inline Value::Value(bool b) : type_(Type::Bool), bool_(b) {}
inline Value::Value(int i) : type_(Type::Integer), int_(i) {}
inline Value::Value(long i) : type_(Type::Integer), int_(i) {}
inline Value::Value(long long i) : type_(Type::Integer), int_(i) {}
inline Value::Value(unsigned i) : type_(Type::Integer), int_(i) {}
inline Value::Value(double d) : type_(Type::Double), double_(d) {}
inline Value::Value(const char* s) : type_(Type::String), text_(s) {}
inline Value::Value(std::string s) : type_(Type::String), text_(std::move(s)) {}
inline Value::Value(std::string_view s) : type_(Type::String), text_(s) {}
inline Value::Value(const Value& other) : int_(0) {
  copy_from(other);
}
inline Value::Value(Value&& other) noexcept : int_(0) {
  move_from(std::move(other));
}
inline Value::~Value() {
  destroy();
}
inline Value Value::array() {
  return Value(Array{});
}
inline Value Value::object() {
  return Value(Object{});
}

// A refusal of the strict reader. Callers restate it in their own terms (the feed as FeedError,
// the vault as QuarantineError, ...); its message is the reader's fixed text.
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A document that holds more values than its reader's budget. Each reader restates it in its
// own terms, as it does a document past its byte bound.
class TooManyValuesError : public ParseError {
 public:
  explicit TooManyValuesError(std::size_t max_values);
};

// No value budget: for text the program made itself or a tool was handed, never for a file
// the program reads back.
inline constexpr std::size_t UNLIMITED_VALUES = SIZE_MAX;

// Strict reading: UTF-8 validated first, then RFC 8259 with duplicate keys, non-finite words,
// a leading byte-order mark, comments and trailing data refused. Fails with ParseError.
//
// max_values is the reader's budget: the most values (of every type, at every depth, the
// document itself included; a member counts as its value) the document may hold. Reading stops
// with TooManyValuesError at the first value past it, before that value is built, so a document
// costs at most its text plus a few dozen bytes for each value of the budget. Every file the
// program reads has a budget beside its byte bound, decided with the largest document its
// writer makes: without one, a file of a few megabytes of "[[],[],..." takes 40 bytes of
// memory for every 3 bytes of text.
Value strict_json_loads(std::string_view raw, std::size_t max_values = UNLIMITED_VALUES);

// Maximum nesting of arrays and objects the reader accepts.
inline constexpr int MAX_DEPTH = 512;

// Canonical bytes: sorted keys, no white space, UTF-8. Throws std::domain_error for a
// non-finite double.
std::string canonical_json_bytes(const Value& value);
// The same bytes written into out, replacing its content but keeping its storage, so a caller
// can hand over a large buffer it no longer needs (such as the text the value was read from).
void write_canonical_json(const Value& value, std::string& out);
// Readable document: two-space indent, ": " after keys, no final line feed.
std::string readable_json(const Value& value);
// One-line record with ", " and ": " separators (watch console lines), no final line feed.
std::string console_json_line(const Value& value);
// Compact one-line record (NDJSON): the canonical layout.
inline std::string compact_json_line(const Value& value) {
  return canonical_json_bytes(value);
}

// Strings hold raw bytes. Where they are not UTF-8 (file names on POSIX systems), every writer
// puts each undecodable byte XX as the escape \udcXX and the reader turns that escape back into
// the byte, so such names survive a trip through JSON exactly and never collide with a name
// that really holds some character.
// Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// A member name as a message shows it: names longer than MAX_SHOWN_NAME_BYTES are cut (never
// inside a character) and end in "...", so a hostile document cannot make a huge message.
inline constexpr std::size_t MAX_SHOWN_NAME_BYTES = 256;
std::string shown_name(std::string_view name);
// Shortest round-trip form of a double as the writers print it (60.0, 1e-05, 1e+16).
std::string format_double(double value);

}  // namespace pellor_tessel::json
