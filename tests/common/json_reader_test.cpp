/*
 * Feeds JSON texts to parse_json_text and compares either the fault it reports or the value it
 * returns. The parameterized suite fixes exact messages with line and column, while the plain
 * tests cover nesting depth, number kinds, escapes, repeated keys and random input. compact_json
 * turns some values back into text, so that key order and escaping can be compared as strings.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/json.h"

namespace lumenfold {
namespace {

struct FaultCase {
  std::string text;
  std::string message;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FaultCase for a failing case to be shown as its JSON text.
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.text; }

class JsonReaderFault : public testing::TestWithParam<FaultCase> {};

TEST_P(JsonReaderFault, DescribesFaultAndPlace) {
  auto parsed = parse_json_text(GetParam().text);
  ASSERT_FALSE(parsed.ok()) << GetParam().text;
  EXPECT_EQ(parsed.error().message(), GetParam().message) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Descriptions, JsonReaderFault,
    testing::Values(
        FaultCase{"hello", "expected value at line 1 column 1"},
        FaultCase{"[1, 2", "EOF while parsing a list at line 1 column 5"},
        FaultCase{"[", "EOF while parsing a list at line 1 column 1"},
        FaultCase{"{", "EOF while parsing an object at line 1 column 1"},
        FaultCase{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        FaultCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        FaultCase{"\"ab\\", "EOF while parsing a string at line 1 column 4"},
        FaultCase{"[1,", "EOF while parsing a value at line 1 column 3"},
        FaultCase{"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        FaultCase{"nul", "EOF while parsing a value at line 1 column 3"},
        FaultCase{"-", "EOF while parsing a value at line 1 column 1"},
        FaultCase{"1.", "EOF while parsing a value at line 1 column 2"},
        FaultCase{"1e", "EOF while parsing a value at line 1 column 2"},
        FaultCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        FaultCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        FaultCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        FaultCase{"nulx", "expected ident at line 1 column 4"},
        FaultCase{"trUe", "expected ident at line 1 column 3"},
        FaultCase{"\"a\\x\"", "invalid escape at line 1 column 4"},
        FaultCase{"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        FaultCase{"01", "invalid number at line 1 column 2"},
        FaultCase{"-a", "invalid number at line 1 column 2"},
        FaultCase{"1.x", "invalid number at line 1 column 3"},
        FaultCase{"1e+x", "invalid number at line 1 column 4"},
        FaultCase{"1e400", "number out of range at line 1 column 5"},
        FaultCase{"[-1e999]", "number out of range at line 1 column 7"},
        FaultCase{"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        FaultCase{"{1:2}", "key must be a string at line 1 column 2"},
        FaultCase{"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        FaultCase{"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        FaultCase{"[1,]", "trailing comma at line 1 column 4"},
        FaultCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        FaultCase{"{} {}", "trailing characters at line 1 column 4"},
        FaultCase{"1 x", "trailing characters at line 1 column 3"},
        FaultCase{"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
        FaultCase{"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        FaultCase{"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        FaultCase{"[\n1\n,]", "trailing comma at line 3 column 2"}));

TEST(JsonReader, NestingLimitIs127Levels) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_json_text(ok).ok());
  std::string deep = std::string(128, '[') + std::string(128, ']');
  auto parsed = parse_json_text(deep);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message(), "recursion limit exceeded at line 1 column 128");
  // Objects count as levels too, and a huge depth is refused without recursing.
  std::string mixed = std::string(64, '[') + std::string(64 * 5, ' ');
  // Each `{"a":` is five characters and overwrites five spaces, so later offsets stay right: slot
  // 0 starts at 64 and slot 63 at 379. After the 64 arrays, the last object opens level 128.
  for (int i = 0; i < 64; ++i) mixed.replace(64 + i * 5, 5, "{\"a\":");
  EXPECT_EQ(parse_json_text(mixed).error().description, "recursion limit exceeded");
  EXPECT_FALSE(parse_json_text(std::string(1000000, '[')).ok());
}

TEST(JsonReader, NumbersKeepTheirKind) {
  auto parse = [](const char* text) { return parse_json_text(text).value(); };
  EXPECT_TRUE(parse("0").is_number_unsigned());
  EXPECT_EQ(parse("18446744073709551615").get<uint64_t>(), UINT64_MAX);
  EXPECT_TRUE(parse("-1").is_number_integer());
  EXPECT_EQ(parse("-9223372036854775808").get<int64_t>(), INT64_MIN);
  // Beyond 64 bits an integer becomes a floating-point number, not an error.
  EXPECT_TRUE(parse("18446744073709551616").is_number_float());
  EXPECT_TRUE(parse("-9223372036854775809").is_number_float());
  EXPECT_DOUBLE_EQ(parse("123456789012345678901234567890").get<double>(), 1.2345678901234568e29);
  EXPECT_TRUE(parse("3.0").is_number_float());
  // An integer has no negative zero, so `-0` must become a floating-point number to keep its sign.
  EXPECT_TRUE(parse("-0").is_number_float());
  // Comparing with 0.0 would not do, since -0.0 equals it; the sign bit tells them apart.
  EXPECT_TRUE(std::signbit(parse("-0").get<double>()));
  EXPECT_EQ(parse("1e-400").get<double>(), 0.0);
  // Zero digits stay zero whatever the exponent, so this huge one must not count as out of range.
  EXPECT_EQ(parse("0e999999999999").get<double>(), 0.0);
  EXPECT_EQ(parse("2.5E+2").get<double>(), 250.0);
}

TEST(JsonReader, StringsAndObjects) {
  auto value = parse_json_text(" {\"a\":\"\\u00e9\\ud83d\\ude00\\/\\u0000\",\"b\":[true,false,null],\"a\":2}\r\n\t");
  ASSERT_TRUE(value.ok());
  // A repeated key replaces the value in its first place.
  EXPECT_EQ(compact_json(value.value()), "{\"a\":2,\"b\":[true,false,null]}");
  auto text = parse_json_text("\"\\u00e9\\ud83d\\ude00\\/\\u0000\"").value().get<std::string>();
  // The length is given because the text ends in a NUL: 2 bytes for U+00E9, 4 for the surrogate
  // pair d83d de00 joined into U+1F600, 1 for the slash and 1 for the NUL.
  EXPECT_EQ(text, std::string("\xC3\xA9\xF0\x9F\x98\x80/\0", 8));
  EXPECT_EQ(compact_json(std::string("\x01\x1f\b\"\\\xC3\xA9")), "\"\\u0001\\u001f\\b\\\"\\\\\xC3\xA9\"");
}

TEST(JsonReader, ManyKeysStayInOrder) {
  std::string text = "{";
  for (int i = 0; i < 20000; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  // k5 already holds the number 5, so this last member must change its value without adding a
  // 20001st entry.
  text += ",\"k5\":\"x\"}";
  auto value = parse_json_text(text);
  ASSERT_TRUE(value.ok());
  ASSERT_EQ(value.value().size(), 20000u);
  EXPECT_EQ(value.value().begin().key(), "k0");
  EXPECT_EQ(value.value()["k5"], "x");
}

TEST(JsonReader, RandomBytesNeverCrash) {
  uint32_t seed = 12345;
  const std::string alphabet = "[]{}\",:0123456789-+.eE\\u truefalsn";
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    int length = 1 + round % 40;
    for (int i = 0; i < length; ++i) {
      // The fixed seed and wrapping 32-bit arithmetic give the same texts on each run. The index
      // uses the upper bits, as the low bits of such a generator repeat after short periods.
      seed = seed * 1103515245u + 12345u;
      text += alphabet[(seed >> 16) % alphabet.size()];
    }
    auto parsed = parse_json_text(text);
    if (!parsed.ok()) {
      // The texts are never empty and the alphabet has no line break, so a fault's column must lie
      // between 1 and the text's length.
      EXPECT_GE(parsed.error().column, 1u) << text;
      EXPECT_LE(parsed.error().column, text.size()) << text;
    }
  }
}

TEST(JsonWriter, CompactWithKeysInOrder) {
  // The ordered variant is needed: plain nlohmann::json sorts its keys and would put a before b.
  auto value = nlohmann::ordered_json::parse(R"({ "b" : [1, 2], "a" : {"x": "y"} })");
  EXPECT_EQ(compact_json(value), R"({"b":[1,2],"a":{"x":"y"}})");
}

}  // namespace
}  // namespace lumenfold
