#include "pellor_tessel/core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "pellor_tessel/core/errors.hpp"

namespace pellor_tessel::json {
namespace {

// Only ParseError is caught, so a refusal by another exception type fails the calling test instead
// of passing as a message.
std::string feed_error(std::string_view raw) {
  try {
    strict_json_loads(raw);
  } catch (const json::ParseError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(StrictJsonReader, RefusalsCarryTheirExactMessages) {
  struct Case {
    std::string input;
    std::string message;
  } cases[] = {
      {"\xEF\xBB\xBF{}",
       "invalid JSON: Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
      {"{\"a\": 1, \"a\": 1}", "duplicate JSON key rejected: a"},
      {"{\"x\": {\"b\": 1, \"b\": 2}}", "duplicate JSON key rejected: b"},
      {"{\"a\": 1, \"a\": 2, \"c\": {\"d\": 1, \"d\": 1}}", "duplicate JSON key rejected: a"},
      {"[NaN]", "non-finite JSON number rejected: NaN"},
      {"Infinity", "non-finite JSON number rejected: Infinity"},
      {"{\"v\": -Infinity}", "non-finite JSON number rejected: -Infinity"},
      {"[1, 2,]",
       "invalid JSON: Illegal trailing comma before end of array: line 1 column 6 (char 5)"},
      {"{\"a\": 1,}",
       "invalid JSON: Illegal trailing comma before end of object: line 1 column 8 (char 7)"},
      {"// c\n{}", "invalid JSON: Expecting value: line 1 column 1 (char 0)"},
      {"{'a': 1}",
       "invalid JSON: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"", "invalid JSON: Expecting value: line 1 column 1 (char 0)"},
      {"{} x", "invalid JSON: Extra data: line 1 column 4 (char 3)"},
      {"\"a\tb\"", "invalid JSON: Invalid control character at: line 1 column 3 (char 2)"},
      {"\"\xC3\"", "JSON must be valid UTF-8"},
      {"\"\xED\xA0\x80\"", "JSON must be valid UTF-8"},      // encoded surrogate
      {"\"\xC0\xAF\"", "JSON must be valid UTF-8"},          // overlong
      {"\"\xF4\x90\x80\x80\"", "JSON must be valid UTF-8"},  // above U+10FFFF
      {"[\n  \"\xC3\xA9\", x]", "invalid JSON: Expecting value: line 2 column 8 (char 9)"},
  };
  for (const auto& c : cases) EXPECT_EQ(feed_error(c.input), c.message) << c.input;
}

// 100000 levels must end in a message rather than exhaust the stack, while exactly MAX_DEPTH
// levels still pass.
TEST(StrictJsonReader, DeepNestingFailsInAnOrderlyWay) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_NE(feed_error(deep).find("invalid JSON: Nesting deeper than 512 levels"),
            std::string::npos);
  const std::string ok = std::string(MAX_DEPTH, '[') + std::string(MAX_DEPTH, ']');
  EXPECT_EQ(feed_error(ok), "(accepted)");
}

TEST(StrictJsonReader, ManyMembersAreCheckedForDuplicatesInLinearTime) {
  // Hundreds of thousands of members: a pairwise duplicate test would take many minutes here.
  constexpr int COUNT = 400000;
  std::string doc = "{";
  for (int i = 0; i < COUNT; ++i) doc += "\"k" + std::to_string(i) + "\":0,";
  // doc keeps its trailing comma: the valid text drops it, and the duplicate text below uses it to
  // append one more member.
  const std::string unique = doc.substr(0, doc.size() - 1) + "}";
  const Value read = strict_json_loads(unique);
  EXPECT_EQ(read.size(), static_cast<std::size_t>(COUNT));
  EXPECT_EQ(feed_error(doc + "\"k399999\":1}"), "duplicate JSON key rejected: k399999");
  // Below the hashing threshold the same rule holds; a long repeated name is shown cut.
  EXPECT_EQ(feed_error(R"({"a":0,"b":0,"a":1})"), "duplicate JSON key rejected: a");
  const std::string name(1000, 'n');
  EXPECT_EQ(feed_error("{\"" + name + "\":0,\"" + name + "\":0}"),
            "duplicate JSON key rejected: " + name.substr(0, MAX_SHOWN_NAME_BYTES) + "...");
}

// Every value counts once, the document itself and each member's value included (a key is not
// a value); a document at its budget is read, one value more is refused, and the refusal comes
// at that value: nothing after it is read, not even a fault.
TEST(StrictJsonReader, AValueBudgetRefusesTheFirstValuePastIt) {
  struct Case {
    std::string input;
    std::size_t values;  // what the document holds
  } cases[] = {
      {"0", 1},
      {"[]", 1},
      {"{}", 1},
      {"[0,\"s\",true,false,null,-1.5]", 7},
      {R"({"a":{"b":[[],{}]},"c":"x"})", 6},
      {"[[[[[[[[]]]]]]]]", 8},
  };
  for (const auto& c : cases) {
    EXPECT_NO_THROW(strict_json_loads(c.input, c.values)) << c.input;
    try {
      strict_json_loads(c.input, c.values - 1);
      ADD_FAILURE() << c.input << " was read past its budget";
    } catch (const TooManyValuesError& e) {
      EXPECT_EQ(std::string(e.what()),
                "JSON document holds more than " + std::to_string(c.values - 1) + " values");
    }
  }
  // The refusal comes at the first value past the budget: what follows is never read.
  EXPECT_THROW(strict_json_loads("[0,0,0,x", 3), TooManyValuesError);
  // A fault within the budget is reported as it is.
  try {
    strict_json_loads("[0,x,0,0]", 3);
    ADD_FAILURE() << "accepted";
  } catch (const TooManyValuesError&) {
    ADD_FAILURE() << "a fault within the budget is not a budget refusal";
  } catch (const ParseError& e) {
    EXPECT_EQ(std::string(e.what()), "invalid JSON: Expecting value: line 1 column 4 (char 3)");
  }
}

TEST(StrictJsonReader, ValuesAndExactIntegers) {
  EXPECT_EQ(strict_json_loads(" 42 ").as_int(), 42);
  EXPECT_EQ(strict_json_loads("\"x\"").as_string(), "x");
  EXPECT_TRUE(strict_json_loads("[1]").is_array());
  // This is 2^63, one above the largest int64, so the value stays an integer but is read through
  // its digits.
  const Value big = strict_json_loads("9223372036854775808");
  EXPECT_TRUE(big.is_integer());
  EXPECT_FALSE(big.is_int64());
  EXPECT_EQ(big.integer_text(), "9223372036854775808");
  // A fraction or an exponent makes a double even when the value is whole.
  EXPECT_TRUE(strict_json_loads("5.0").is_double());
  EXPECT_TRUE(strict_json_loads("1e3").is_double());
  EXPECT_EQ(strict_json_loads("\"\\ud83d\\ude00\"").as_string(), "\xF0\x9F\x98\x80");
  // Names need to be unique only within one object.
  EXPECT_EQ(feed_error("[{\"a\":1},{\"a\":1}]"), "(accepted)");
}

TEST(JsonValue, CopiesMovesAndAssignmentsKeepEveryKind) {
  const Value original = strict_json_loads(
      R"({"n":null,"b":true,"i":-7,"big":18446744073709551615,"d":2.5,"s":"text that is long )"
      R"(enough to live on the heap","a":[1,[2,{"x":"y"}]],"o":{"k":{"k":[]}}})");
  Value copy = original;
  EXPECT_EQ(copy, original);
  Value moved = std::move(copy);
  EXPECT_EQ(moved, original);
  EXPECT_TRUE(copy.is_null());  // NOLINT(bugprone-use-after-move): moved-from values are null
  // Assigning a value its own member (which the assignment destroys) and over other kinds.
  Value nested = original;
  nested = nested["o"];
  EXPECT_EQ(canonical_json_bytes(nested), R"({"k":{"k":[]}})");
  nested = std::move(nested["k"]);
  EXPECT_EQ(canonical_json_bytes(nested), R"({"k":[]})");
  for (const char* name : {"n", "b", "i", "big", "d", "s", "a", "o"}) {
    Value target = original;
    // target starts as an object, so each pass replaces a full set of members with the kind under
    // test.
    target = *original.find(name);
    EXPECT_EQ(target, *original.find(name)) << name;
    EXPECT_EQ(canonical_json_bytes(target), canonical_json_bytes(*original.find(name))) << name;
  }
  // A null value becomes an object at the first key lookup and an array at the first push_back.
  Value grown;
  grown["list"].push_back(1);
  grown["list"].push_back("two");
  EXPECT_EQ(canonical_json_bytes(grown), R"({"list":[1,"two"]})");
}

TEST(CanonicalJson, LayoutsAndEscapes) {
  // Keys sort by code point, so U+FF01 comes before U+1F600; by UTF-16 units the latter's D83D
  // would come first. The 0x1b byte is escaped, while é, the slash and 0x7F stand as they are.
  const Value v{{"b", 1},
                {"a", Value(Array{Value(), true, 0.5})},
                {"\xEF\xBC\x81", "x"},
                {"\xF0\x9F\x98\x80", "y"},
                {"e", "\x1b\xC3\xA9/\x7F\"\\\n"}};
  EXPECT_EQ(canonical_json_bytes(v),
            "{\"a\":[null,true,0.5],\"b\":1,\"e\":\"\\u001b\xC3\xA9/\x7F\\\"\\\\\\n\","
            "\"\xEF\xBC\x81\":\"x\",\"\xF0\x9F\x98\x80\":\"y\"}");
  EXPECT_EQ(console_json_line(Value{{"b", Value::object()}, {"a", Value::array()}}),
            "{\"a\": [], \"b\": {}}");
  EXPECT_EQ(readable_json(Value{{"a", Value(Array{1, 2})}, {"b", Value::object()}}),
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}");
  // NaN has no JSON form, so the writer throws rather than emit text the strict reader would
  // refuse.
  EXPECT_THROW(canonical_json_bytes(Value(std::nan(""))), std::domain_error);
}

TEST(CanonicalJson, StringsReadAsTheyStoodAreCopiedUntilChanged) {
  // A string read without escapes is copied by the writers; one read with escapes, or changed
  // after reading, is written as its text requires.
  Value v = strict_json_loads(
      "{\"plain\": \"a/b \xC3\xA9\x7F\", \"escaped\": \"a\\/b\\u0022\\t\", \"changed\": \"abc\"}");
  EXPECT_TRUE(v.find("plain")->is_plain_string());
  EXPECT_FALSE(v.find("escaped")->is_plain_string());
  // The change goes through the reference from as_string(), and the value must then stop counting
  // as plain: copied unescaped, the new quote would end the string early.
  v.find("changed")->as_string() += "\"\n";
  EXPECT_FALSE(v.find("changed")->is_plain_string());
  const Value copy = v;
  EXPECT_TRUE(copy.find("plain")->is_plain_string());
  EXPECT_EQ(
      canonical_json_bytes(copy),
      "{\"changed\":\"abc\\\"\\n\",\"escaped\":\"a/b\\\"\\t\",\"plain\":\"a/b \xC3\xA9\x7F\"}");
}

// Exponents appear from 1e16 upward and at 1e-05, while 1e15 and 0.0001 are written out in digits.
// Whole numbers keep .0 so that they read back as doubles, and -0.0 keeps its sign.
TEST(CanonicalJson, DoublesUseTheShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {{60.0, "60.0"},
               {0.1, "0.1"},
               {1e-05, "1e-05"},
               {0.0001, "0.0001"},
               {1e15, "1000000000000000.0"},
               {1e16, "1e+16"},
               {1.2345678901234568e+17, "1.2345678901234568e+17"},
               {-0.0, "-0.0"},
               {123.456, "123.456"},
               {5e-324, "5e-324"},
               {1.7976931348623157e308, "1.7976931348623157e+308"}};
  for (const auto& c : cases) EXPECT_EQ(format_double(c.value), c.text);
}

TEST(RawText, UndecodableBytesRoundTripAsSurrogateEscapes) {
  struct Case {
    std::string raw;
    std::string written;
  } cases[] = {
      {"name-\xFF\xC3-\xC3\xA9", R"("name-\udcff\udcc3-)"
                                 "\xC3\xA9\""},
      // A real private-use character is written as itself and never meets a raw byte.
      {"n\xF4\x8F\xBE\xA9.com", "\"n\xF4\x8F\xBE\xA9.com\""},
      {"n\xA9.com", R"("n\udca9.com")"},
      {"\xED\xA0\x80", R"("\udced\udca0\udc80")"},  // an encoded surrogate is not UTF-8
  };
  for (const auto& c : cases) {
    const std::string written = canonical_json_bytes(Value(c.raw));
    EXPECT_EQ(written, c.written);
    EXPECT_TRUE(is_valid_utf8(written));
    EXPECT_EQ(strict_json_loads(written).as_string(), c.raw);
    EXPECT_EQ(
        strict_json_loads(readable_json(Value(Array{Value(c.raw)}))).as_array()[0].as_string(),
        c.raw);
  }
  // Escapes that stand for no byte stay refused.
  for (const char* text : {R"("\udc7f")", R"("\udc00")", R"("\ud800")", R"("\udcff\ud800")"})
    EXPECT_THROW(strict_json_loads(text), ParseError) << text;
}

}  // namespace
}  // namespace pellor_tessel::json
