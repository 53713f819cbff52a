/*
 * Tests the JSON reader and writer, together by round trips and apart by exact output, by how
 * numbers and object members are read, and by what each side must refuse. The refusal tests also
 * check the error code, since callers may compare it.
 */
#include "platform/foundation/json.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/foundation/foundation_errors.h"

namespace platform {
namespace {

// Writes one value under each mix of the two formatting options and reads it back with default
// options, so neither option may change the meaning of the text.
TEST(JSON, RoundTripsEveryJSONKind) {
  Value v = Value::map({
      {"null", Value()},
      {"bools", Value::list({true, false})},
      {"ints", Value::list({0, -1, INT64_MAX, INT64_MIN})},
      {"reals", Value::list({0.5, -2.25e-8, 1e300})},
      // Doubles whose shortest form has no fraction: each must come back a double, not an
      // integer, and negative zero with its sign (checked below, as -0.0 == 0.0).
      {"integral reals", Value::list({1.0, -0.0, 0.0, -5.0, 1e16, 9007199254740992.0,
                                      123456789012345680.0, -1e21, 18446744073709551616.0})},
      {"text", "quote \" backslash \\ slash / tab \t nl \n bell \x07 \xE2\x82\xAC"},
      {"nested",
       Value::map({{"empty list", Value::emptyList()}, {"empty map", Value::emptyMap()}})},
  });
  for (bool pretty : {false, true}) {
    for (bool slashes : {false, true}) {
      JSONWriteOptions o;
      o.prettyPrinted = pretty;
      o.escapeSlashes = slashes;
      ErrorPtr error;
      auto text = dataWithJSONObject(v, &error, o);
      // The error is read only when the assertion fails, which is when it has been set.
      ASSERT_TRUE(text) << error->localizedDescription();
      const auto back = JSONObjectWithData(*text);
      ASSERT_TRUE(back) << *text;
      EXPECT_EQ(*back, v) << *text;
      for (const Value& real : back->find("integral reals")->asList())
        EXPECT_TRUE(real.isDouble()) << real.debugString() << " in " << *text;
      const Value& negativeZero = back->find("integral reals")->asList()[1];
      EXPECT_TRUE(std::signbit(negativeZero.asDouble())) << *text;
    }
  }
}

// Compares whole strings, because a round trip would not notice a change in key order, spacing or
// number format.
TEST(JSON, ExactOutput) {
  struct Case {
    Value value;
    JSONWriteOptions options;
    std::string expected;
  };
  JSONWriteOptions slashes;
  slashes.escapeSlashes = true;
  JSONWriteOptions pretty;
  pretty.prettyPrinted = true;
  JSONWriteOptions fragment;
  fragment.allowFragments = true;
  // The first case gives its keys as b, a and expects a, b, the order of the map.
  // 9007199254740993.0 is 2^53 + 1, which no double can hold; the literal already rounds to 2^53,
  // hence the ending 992.0. Exponents have at least two digits, so 2.5e-7 is written as 2.5e-07.
  const Case cases[] = {
      {Value::map({{"b", 1}, {"a", "x/y"}}), {}, R"({"a":"x/y","b":1})"},
      {Value::map({{"a", "x/y"}}), slashes, R"({"a":"x\/y"})"},
      {Value::list({3.0, 0.1, -0.0, 1e21, 2.5e-7, 9007199254740993.0, -7.0, 1e16}),
       {},
       "[3.0,0.1,-0.0,1e+21,2.5e-07,9007199254740992.0,-7.0,1e+16]"},
      {Value::list({0, -1, 3}), {}, "[0,-1,3]"},
      {Value::list({std::string("\x01\x1f"), "\xC3\xA9"}), {}, "[\"\\u0001\\u001f\",\"\xC3\xA9\"]"},
      {Value::map({{"k", Value::list({1, 2})}, {"e", Value::emptyList()}}), pretty,
       "{\n  \"e\" : [],\n  \"k\" : [\n    1,\n    2\n  ]\n}"},
      {Value("alone"), fragment, "\"alone\""},
  };
  for (const Case& c : cases) {
    ErrorPtr error;
    auto text = dataWithJSONObject(c.value, &error, c.options);
    ASSERT_TRUE(text) << c.value.debugString();
    EXPECT_EQ(*text, c.expected);
  }
}

// The spelling decides the kind: 1 is an integer but 1.0 and 1e2 are doubles, and -0 is the
// integer 0 while -0.0 keeps its sign as a double. The integer 2^64 - 1 does not fit in 64 signed
// bits and so becomes a double, whereas INT64_MIN just fits.
TEST(JSON, NumbersKeepTheirKindOnReading) {
  auto v = JSONObjectWithData(
      R"([1, 1.0, -0, 1e2, 18446744073709551615, -9223372036854775808, -0.0, -0e0])");
  ASSERT_TRUE(v);
  const auto& l = v->asList();
  EXPECT_EQ(l[0], Value(1));
  EXPECT_EQ(l[1], Value(1.0));
  EXPECT_EQ(l[2], Value(0));
  EXPECT_EQ(l[3], Value(100.0));
  EXPECT_EQ(l[4], Value(18446744073709551615.0));
  EXPECT_EQ(l[5], Value(INT64_MIN));
  // A zero with a fraction or an exponent is the double, its sign kept.
  for (const Value& zero : {l[6], l[7]}) {
    ASSERT_TRUE(zero.isDouble()) << zero.debugString();
    EXPECT_TRUE(std::signbit(zero.asDouble()));
  }
}

// Members come in any order and a repeated key keeps its last value, in nested objects too; an
// object of many members in descending order reads whole.
TEST(JSON, ObjectsTakeMembersInAnyOrder) {
  auto v = JSONObjectWithData(
      R"({"b": 1, "a": {"y": 2, "x": 3, "y": 4}, "b": 5, "c": [{"z": 0, "a": 1}]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, Value::map({{"a", Value::map({{"x", 3}, {"y", 4}})},
                            {"b", 5},
                            {"c", Value::list({Value::map({{"a", 1}, {"z", 0}})})}}));

  std::string text = "{";
  // The keys run from "120000" down to "100001". Adding 100000 gives them all six digits, so their
  // order as strings matches their order as numbers and the smallest must come first in the map.
  for (int i = 20000; i > 0; --i)
    text += "\"" + std::to_string(100000 + i) + "\":" + std::to_string(i) + (i > 1 ? "," : "}");
  auto big = JSONObjectWithData(text);
  ASSERT_TRUE(big);
  ASSERT_EQ(big->size(), 20000u);
  EXPECT_EQ(big->asMap().begin()->first, Value("100001"));
  EXPECT_EQ(*big->find("120000"), Value(20000));
}

TEST(JSON, RefusesNestingPastTheBoundAndMalformedInput) {
  JSONReadOptions o;
  o.maxDepth = 10;
  // Ten brackets sit exactly on the bound and must pass; eleven are one too many.
  std::string ok(10, '['), deep(11, '[');
  ok += std::string(10, ']');
  deep += std::string(11, ']');
  EXPECT_TRUE(JSONObjectWithData(ok, nullptr, o));
  ErrorPtr error;
  EXPECT_FALSE(JSONObjectWithData(deep, &error, o));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, kPropertyListReadCorruptError);
  // The default bound stops a hostile document long before the stack would.
  EXPECT_FALSE(JSONObjectWithData(std::string(1000000, '[')));

  JSONReadOptions small;
  // The text has 7 bytes, over the limit of 4, though it is well-formed.
  small.maxBytes = 4;
  EXPECT_FALSE(JSONObjectWithData("[1,2,3]", nullptr, small));

  // The bare string and the 7 are well-formed JSON and fail only because fragments are off by
  // default. The others break the grammar, hold invalid UTF-8 (0xC3 followed by an ordinary byte)
  // or overflow a double (1e999).
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "[1] x", "\"fragment\"", "7",
                          "[\"\xC3\x28\"]", "[1e999]", "{'a':1}", "[01]", "[NaN]"}) {
    ErrorPtr e;
    EXPECT_FALSE(JSONObjectWithData(bad, &e)) << bad;
    ASSERT_TRUE(e) << bad;
    EXPECT_EQ(e->code, kPropertyListReadCorruptError) << bad;
  }
  JSONReadOptions fragments;
  fragments.allowFragments = true;
  // The same text that was refused above is accepted once fragments are allowed.
  EXPECT_EQ(JSONObjectWithData("\"fragment\"", nullptr, fragments), Value("fragment"));
}

TEST(JSON, RefusesValuesWithoutAJSONForm) {
  // Most of the bad values sit inside a list, because a bare one would already be refused by the
  // top-level check and never reach the writer. The last value is there to test that check itself.
  for (const Value& v :
       {Value::list({Bytes{1}}), Value::list({Value::date(0)}), Value::map({{1, 2}}),
        Value::list({std::nan("")}), Value::list({HUGE_VAL}), Value::list({std::string("\xFF")}),
        Value::list({Value(Int32List{1})}), Value("top-level string")}) {
    ErrorPtr error;
    EXPECT_FALSE(dataWithJSONObject(v, &error)) << v.debugString();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kPropertyListWriteInvalidError);
    // The validity check must agree with the writer on each refused value.
    EXPECT_FALSE(isValidJSONObject(v));
  }
}

}  // namespace
}  // namespace platform
