/*
 * Checks the exact words in which command arguments are refused, and how a call's raw body becomes
 * those arguments. The Args tests build `fw::CallArgs` by hand from a JSON value and a bytes flag
 * and give them to the typed readers; the CallBody tests go through `fw::read_call_body` first. A
 * body that can't be read fails as a whole, with a text that names no argument. A repeated key is
 * different: the body still reads, and the refusal comes only when the argument holding it is
 * asked for.
 */
#include <gtest/gtest.h>

#include "framework/args.h"

namespace fw = lumenfold::framework;
using Json = fw::Json;

TEST(Args, RefusalTexts) {
  fw::CallArgs empty;
  // An array holds no named keys, so it is refused with the same missing-key text as no arguments
  // at all.
  fw::CallArgs not_object{Json::array(), false};
  // The json is an empty object here too, but the bytes flag wins: the refusal names the payload
  // instead of a missing key.
  fw::CallArgs bytes{Json::object(), true};
  // Nothing is converted to the type asked for: the string "7" is not parsed as a number, and 1
  // does not count as true.
  fw::CallArgs wrong{Json{{"docId", "7"}, {"tab", 5}, {"ready", 1}}, false};

  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {fw::arg_u64(empty, "render", "docId").error(),
       "invalid args `docId` for command `render`: command render missing required key docId"},
      {fw::arg_u64(not_object, "render", "docId").error(),
       "invalid args `docId` for command `render`: command render missing required key docId"},
      {fw::arg_u64(bytes, "render", "docId").error(),
       "invalid args `docId` for command `render`: command render expected a value for key docId but the IPC "
       "call used a bytes payload"},
      {fw::arg_u64(wrong, "render", "docId").error(),
       "invalid args `docId` for command `render`: invalid type: string \"7\", expected u64"},
      {fw::arg_optional_string(wrong, "show_settings", "tab").error(),
       "invalid args `tab` for command `show_settings`: invalid type: integer `5`, expected a string"},
      {fw::arg_bool(wrong, "set_update_ready", "ready").error(),
       "invalid args `ready` for command `set_update_ready`: invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Args, OptionalArgumentsReadNullAndAbsentAsNone) {
  fw::CallArgs args{Json{{"tab", nullptr}, {"limit", 5}, {"ignored", true}}, false};
  // The arrow looks through the result and `has_value` asks the optional inside it, so null and
  // absent both succeed with nothing in them.
  EXPECT_FALSE(fw::arg_optional_string(args, "show_settings", "tab")->has_value());
  EXPECT_FALSE(fw::arg_optional_u64(args, "mcp_log", "missing")->has_value());
  EXPECT_EQ(fw::arg_optional_u64(args, "mcp_log", "limit")->value(), 5u);
  // A negative number is not an unsigned integer.
  fw::CallArgs negative{Json{{"limit", -1}}, false};
  EXPECT_FALSE(fw::arg_optional_u64(negative, "mcp_log", "limit").ok());
  EXPECT_FALSE(fw::arg_u64(fw::CallArgs{Json{{"docId", 1.5}}, false}, "render", "docId").ok());
}

TEST(Args, NegativeIntegersAreValuesOutOfRangeForUnsignedArguments) {
  // An integer has the right type but the wrong range, so the text says "invalid value" where a
  // string or a fraction is an "invalid type".
  fw::CallArgs negative{Json{{"docId", -1}, {"limit", -7}}, false};
  EXPECT_EQ(fw::arg_u64(negative, "render", "docId").error(),
            "invalid args `docId` for command `render`: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(fw::arg_optional_u64(negative, "mcp_log", "limit").error(),
            "invalid args `limit` for command `mcp_log`: invalid value: integer `-7`, expected u64");
}

TEST(CallBody, NestingBeyondTheLimitIsRefusedWithoutBuildingIt) {
  // Two levels of "[" and "]" give "[[]]", with nothing inside the innermost pair.
  const auto nested = [](int levels, const std::string& open, const std::string& close) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += open;
    for (int i = 0; i < levels; ++i) text += close;
    return text;
  };
  const std::string refusal = "the call's arguments nest deeper than 128 levels";
  // The body's own object is the first level.
  EXPECT_TRUE(fw::read_call_body("{\"x\":" + nested(127, "[", "]") + "}").ok());
  // The outer object adds one: 127 brackets make 128 levels and are read, 128 make 129 and are
  // refused.
  EXPECT_EQ(fw::read_call_body("{\"x\":" + nested(128, "[", "]") + "}").error(), refusal);
  // The innermost object has a key without a value, so this is not JSON either; the depth refusal
  // has to come first.
  EXPECT_EQ(fw::read_call_body(nested(129, "{\"a\":", "}")).error(), refusal);
  // Far deeper than any thread's stack could walk recursively, even inside an ignored key.
  EXPECT_EQ(fw::read_call_body("{\"x\":" + nested(60000, "[", "]") + "}").error(), refusal);
  // No bracket is ever closed, yet the answer is the depth text and not the syntax one.
  EXPECT_EQ(fw::read_call_body(std::string(1000000, '[')).error(), refusal);
  // Brackets inside strings are text, not levels.
  EXPECT_TRUE(fw::read_call_body("{\"x\":\"" + std::string(500, '[') + "\"}").ok());
}

TEST(CallBody, TheBodyIsReadAsBefore) {
  // An empty body stands for a call without arguments and is no syntax error.
  EXPECT_EQ(fw::read_call_body("")->json, Json::object());
  EXPECT_EQ(fw::read_call_body("{\"docId\":3,\"tab\":null}")->json, (Json{{"docId", 3}, {"tab", nullptr}}));
  // An array passes at this stage; it is the typed readers that later find no key in it.
  EXPECT_EQ(fw::read_call_body("[1,2]")->json, Json::array({1, 2}));
  // In turn: an object left open, text after the end, a byte that is not UTF-8, and a number too
  // large for a double.
  for (const char* bad : {"{", "{\"a\":1}x", "{\"a\":\"\xFF\"}", "{\"a\":1e999}"})
    EXPECT_EQ(fw::read_call_body(bad).error(), "the call's arguments are not JSON") << bad;
}

TEST(CallBody, ARepeatedKeyRefusesTheArgumentThatHoldsIt) {
  struct Case {
    const char* body;
    const char* key;
    const char* want;  // nullptr: read as usual
  };
  // The text names the argument asked for and the first key repeated anywhere inside it, arrays
  // included. In the fourth row `b` repeats within `a` before `c` does, so `b` is named.
  const Case cases[] = {
      {R"({"settings":{"levels":null,"levels":4}})", "settings",
       "invalid args `settings` for command `render`: duplicate field `levels`"},
      {R"({"settings":{"resize":[{"a":1,"a":2}]}})", "settings",
       "invalid args `settings` for command `render`: duplicate field `a`"},
      {R"({"docId":1,"docId":2})", "docId", "invalid args `docId` for command `render`: duplicate field `docId`"},
      {R"({"docId":1,"settings":{"a":{"b":1,"b":2},"c":1,"c":2}})", "settings",
       "invalid args `settings` for command `render`: duplicate field `b`"},
      // Other arguments, and keys that repeat only across objects, are read as usual.
      {R"({"docId":1,"settings":{"a":1,"a":2}})", "docId", nullptr},
      {R"({"settings":[{"a":1},{"a":2}],"x":{"a":1}})", "settings", nullptr},
  };
  for (const Case& c : cases) {
    auto args = fw::read_call_body(c.body);
    ASSERT_TRUE(args.ok()) << c.body;
    auto required = fw::required_arg(*args, "render", c.key);
    // The optional reader must refuse a repeated key too, in the same words, rather than treat the
    // argument as absent.
    auto optional = fw::optional_arg(*args, "render", c.key);
    if (c.want) {
      EXPECT_EQ(required.error(), c.want) << c.body;
      EXPECT_EQ(optional.error(), c.want) << c.body;
    } else {
      EXPECT_TRUE(required.ok() && optional.ok()) << c.body;
    }
  }
  // A repeated null is still a repeated key.
  auto null_twice = fw::read_call_body(R"({"tab":null,"tab":null})");
  // A single null would read as none, so the repeat has to be noticed before the value is looked
  // at.
  EXPECT_EQ(fw::arg_optional_string(*null_twice, "show_settings", "tab").error(),
            "invalid args `tab` for command `show_settings`: duplicate field `tab`");
}
